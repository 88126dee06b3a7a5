// ApiTestPeer: the one way the engine's unit tests reach inside an Api, beyond what every
// caller has: the private steps, each under its own name without the leading underscore and
// with the same contract (api.h), and a change of the seams. Nothing outside the tests includes
// this header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/api.h"

namespace vl_cep_engine {

class ApiTestPeer {
 public:
  static Value submit(Api& api, const std::string& label, std::function<Value()> fn) {
    return api._submit(label, std::move(fn));
  }
  static void say(Api& api, std::string_view line) { api._say(line); }
  static void enqueue(Api& api, Job job) { api._enqueue(std::move(job)); }
  static Value probe(Api& api, std::function<Value()> fn,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return api._probe(std::move(fn), timeout);
  }
  static std::shared_ptr<const KeptCapture> kept_capture(const Api& api) { return api._kept_capture(); }
  static void keep_capture(Api& api, KeptCapture capture) { api._keep_capture(std::move(capture)); }
  static double place_scale(const illustrator_com::CaptureInfo& info, const std::filesystem::path& image_path) {
    return Api::_place_scale(info, image_path);
  }
  static bool confirm_price(Api& api, const std::filesystem::path& capture, const ActionSpec& action) {
    return api._confirm_price(capture, action);
  }
  static Value load_state(Api& api) { return api._load_state(); }
  static void save_state(Api& api, const Value& patch) { api._save_state(patch); }

  // Applies `change` to the seams the Api was built with, on its worker thread, behind the jobs
  // already queued, and waits until it has been applied: no job reads the seams while they
  // change, and every job queued later sees the change. The test owns the rest of the timing:
  // no request of this Api runs on another thread meanwhile, and the worker must reach the
  // change (no job of the test may wait for the test). Throws std::runtime_error when the
  // change was not applied within a minute.
  static void change_seams(Api& api, std::function<void(ApiSeams&)> change) {
    auto applied = std::make_shared<std::promise<void>>();
    std::future<void> done = applied->get_future();
    api._enqueue(Job{"change seams",
                     [&seams = api._seams, change = std::move(change), applied]() -> Value {
                       change(seams);
                       applied->set_value();
                       return Value();
                     },
                     Job::Kind::illustrator_request});
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      throw std::runtime_error("the worker did not reach the change of the seams within a minute");
    }
  }
};

}  // namespace vl_cep_engine
