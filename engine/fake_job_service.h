// FakeJobService: the unit tests' JobService. Each call goes to the function the test set for
// it. A call whose function the test did not set is a fault of the test: it throws
// std::logic_error naming the call, which fails the job as an unexpected failure.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/job_service.h"

namespace vl_cep_engine {

class FakeJobService final : public JobService {
 public:
  std::function<vl_client::JobPayload(const std::filesystem::path& capture, const ActionSpec& action,
                                      const vl_client::StatusFn& on_status)>
      on_run_action;
  std::function<void(const std::string& result, const std::filesystem::path& out)> on_save_result;
  std::function<void(const std::string& recovery_id)> on_ack_recovery;
  std::function<vl_client::FontResult(const std::filesystem::path& image, const vl_client::StatusFn& on_status)>
      on_generate_font;

  vl_client::JobPayload run_action(const std::filesystem::path& capture, const ActionSpec& action,
                                   const vl_client::StatusFn& on_status) override {
    return needed(on_run_action, "run_action")(capture, action, on_status);
  }
  void save_result(const std::string& result, const std::filesystem::path& out) override {
    needed(on_save_result, "save_result")(result, out);
  }
  void ack_recovery(const std::string& recovery_id) override {
    needed(on_ack_recovery, "ack_recovery")(recovery_id);
  }
  vl_client::FontResult generate_font(const std::filesystem::path& image,
                                      const vl_client::StatusFn& on_status) override {
    return needed(on_generate_font, "generate_font")(image, on_status);
  }

 private:
  template <class Fn>
  static const Fn& needed(const Fn& fn, const char* call) {
    if (!fn) throw std::logic_error(std::string("the fake service has no ") + call);
    return fn;
  }
};

}  // namespace vl_cep_engine
