#include "engine/job_service.h"

namespace vl_cep_engine {

namespace fs = std::filesystem;

vl_client::JobPayload ClientJobService::run_action(const fs::path& capture, const ActionSpec& action,
                                                   const vl_client::StatusFn& on_status) {
  vl_client::RunOptions options;
  options.provider = action.provider.value_or("");
  options.model = action.model.value_or("");
  options.tool_id = action.tool_id;
  options.options = action.options.value_or(Value::object());
  options.on_status = on_status;
  return client_.run_action(capture, action.prompt, action.operation_type, options);
}

void ClientJobService::save_result(const std::string& result, const fs::path& out) {
  client_.save_result(result, out);
}

void ClientJobService::ack_recovery(const std::string& recovery_id) { client_.ack_recovery(recovery_id); }

vl_client::FontResult ClientJobService::generate_font(const fs::path& image, const vl_client::StatusFn& on_status) {
  return client_.generate_font(image, on_status);
}

}  // namespace vl_cep_engine
