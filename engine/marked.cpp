// Marked-region runs: removing, or extracting, the part of the artwork that the user points at
// by painting over it in red. The Api side: annotate_capture, annotate_run and the
// marked-region job; the modes, their prompts and the run's files are in marked_modes.h.
//
// A run takes two calls of the panel. annotate_capture rasterises the selection (or the active
// artboard), by default at 72 ppi, on the worker thread, keeps what it captured and hands the
// picture to the panel as a PNG data URL. The panel shows it, the user marks the region, and
// annotate_run receives the marked picture, writes it into the results folder on its request
// thread and queues a user job that sends it to the web service with a fixed provider, server,
// operation and prompt, and places the result over the captured rectangle.
//
// The kept capture lives from a successful annotate_capture until the next successful one or
// the end of the process; a failed capture and sign-out leave it as it is. Of two captures the
// one the worker took last is kept, whichever request thread answers last. Runs read it and
// leave it in place, so several runs can use one capture, each with the rectangle and width the
// capture had when it was taken.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/marked_modes.h"
#include "engine/params.h"
#include "engine/result_files.h"
#include "illustrator/place.h"
#include "service/base64.h"
#include "service/data_url.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;

// The whole file as the text of a PNG data URL. The file is read in pieces whose lengths are
// divisible by 3, so that their Base64 texts join into the text of the whole. Fails with
// std::filesystem::filesystem_error when the file cannot be read.
std::string png_data_url(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw fs::filesystem_error("cannot read the capture file", file, ec);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open the capture file", file, std::make_error_code(std::errc::io_error));
  std::string out;
  out.reserve(MARKED_IMAGE_PREFIX.size() + vl_client::base64_encoded_size(size));
  out += MARKED_IMAGE_PREFIX;
  std::string piece(3 * 1024 * 1024, '\0');
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) vl_client::base64_append(out, std::string_view(piece.data(), got));
    if (in.eof()) break;
    if (!in) throw fs::filesystem_error("cannot read the capture file", file, std::make_error_code(std::errc::io_error));
  }
  return out;
}

}  // namespace

// ---- The kept capture ----

std::shared_ptr<const KeptCapture> Api::_kept_capture() const { return _kept.get(); }

void Api::_keep_capture(KeptCapture capture) { _kept.keep(std::move(capture)); }

// ---- annotate_capture ----

Value Api::annotate_capture(const Value& params) {
  const Value p = params_object(params);
  const int ppi = ppi_param(p, MARKED_DEFAULT_PPI);
  const bool whole = is_set(p, "whole");
  const fs::path results = files().result_dir;
  const fs::path path = results / vl_text::path_from_utf8(marked_capture_name(reserve_run_stamp(results, marked_capture_kind(), _seams.stamp_clock())));

  // Shared with the probe's job, which may still run after this request stopped waiting; a
  // late capture still writes its file, but what it stores here is never read. The job numbers
  // the capture on the worker, where captures run one at a time, so the numbers follow the
  // order in which they were taken.
  auto captured = std::make_shared<KeptCapture>();
  captured->path = path;
  try {
    _probe([this, results, path, ppi, whole, captured]() -> Value {
      fs::create_directories(results);
      captured->info =
          whole ? illustrator_com::capture_document(path, ppi) : illustrator_com::capture_selection(path, ppi);
      captured->taken = _kept.next_taken();
      return nullptr;
    });
  } catch (const illustrator_com::IllustratorError& e) {
    return refusal(e.what());
  } catch (const RequestRefused& e) {
    return refusal(e.what());
  }
  const illustrator_com::CaptureInfo info = captured->info;
  _keep_capture(*captured);

  Value answer;
  answer["ok"] = true;
  answer["image"] = png_data_url(path);
  answer["w"] = info.width_px;
  answer["h"] = info.height_px;
  answer["shrunk"] = info.shrunk;
  return answer;
}

// ---- annotate_run ----

Value Api::annotate_run(const Value& params) {
  // The parameters may hold a marked picture of tens of megabytes: they are read in place, and
  // the picture's text is never copied.
  static const Value no_params = Value::object();
  const Value& p = params.is_object() ? params : (params_object(params), no_params);
  auto field = [&p](const char* key) -> const Value* {
    auto it = p.find(key);
    return it == p.end() ? nullptr : &*it;
  };

  const Value* mode_value = field("mode");
  const MarkedMode& mode = marked_mode(mode_value ? *mode_value : Value());
  std::shared_ptr<const KeptCapture> kept = _kept_capture();
  if (!kept) return refusal("Capture the selection first.");

  static const std::string no_image;
  const std::string* image = &no_image;
  std::string converted;
  if (const Value* v = field("image"); v && is_set(*v)) {
    if (v->is_string()) {
      image = &v->get_ref<const std::string&>();
    } else {
      converted = as_text(*v);
      image = &converted;
    }
  }
  if (image->compare(0, MARKED_IMAGE_PREFIX.size(), MARKED_IMAGE_PREFIX) != 0) {
    return refusal("The marked image was not received.");
  }
  const bool reveal = switch_default_on(p, "reveal");

  const MarkedFiles run_files = reserve_marked_files(files().result_dir, mode.name, result_stamp(_seams.stamp_clock()));
  try {
    vl_client::decode_image(*image, run_files.marked);
  } catch (const vl_client::Base64Error& e) {
    throw RequestRefused(std::string("The marked image could not be decoded. ") + e.what());
  }

  const MarkedMode* chosen = &mode;
  return _submit(mode.label, [this, chosen, run_files, info = kept->info, reveal] {
    return _marked_job(*chosen, run_files, info, reveal);
  });
}

// ---- The job ----

Value Api::_marked_job(const MarkedMode& mode, const MarkedFiles& run_files, const illustrator_com::CaptureInfo& info,
                       bool reveal) {
  _say("Running the action\u2026");
  // The run's fixed fields travel in the form the service calls take; no options are sent.
  ActionSpec action;
  action.label = mode.label;
  action.operation_type = mode.operation_type;
  action.tool_id = mode.tool_id;
  action.prompt = *mode.prompt;
  action.provider = std::string(MARQUEE_PROVIDER);
  action.model = std::string(MARQUEE_SERVER);
  vl_client::JobPayload payload =
      _seams.job_service->run_action(run_files.marked, action, [this](const std::string& line) { _say(line); });

  _say("Placing the result back\u2026");
  _seams.job_service->save_result(payload.result, run_files.result);
  illustrator_com::PlaceOptions place;
  place.name = mode.placed_name;
  place.reveal_all = reveal;
  place.scale = _place_scale(info, run_files.result);
  illustrator_com::place_image(run_files.result, info.bounds, place);

  _seams.job_service->ack_recovery(payload.recovery_id);
  const Value refreshed = _refresh_after_job();
  const std::string saved = vl_text::utf8_of(run_files.result);
  _say("Done. Result placed. Saved: " + saved);

  Value result;
  result["files"] = Value::array({saved});
  result["layers"] = 0;
  // A refresh that failed, or found nobody signed in, answers no account.
  Value account;
  if (refreshed.is_object()) {
    if (auto it = refreshed.find("account"); it != refreshed.end()) account = *it;
  }
  result["account"] = std::move(account);
  return result;
}

void register_marked_methods(MethodTable& table) {
  table.add({"annotate_capture", Access::signed_in, {with_default("params", nullptr)},
             [](Api& api, Args& a) { return api.annotate_capture(a[0]); }});
  table.add({"annotate_run", Access::signed_in, {with_default("params", nullptr)},
             [](Api& api, Args& a) { return api.annotate_run(a[0]); }});
}

}  // namespace vl_cep_engine
