// JobService: what the run and font jobs ask of the web service, one member per call.
//
// The engine's own, ClientJobService, hands each call to the service client it was made with;
// unit tests give a fake (fake_job_service.h) where the service must fail or answer in a way
// that cannot be arranged through a real exchange. The Api calls a JobService on the worker
// thread only, one call at a time.
#pragma once

#include <filesystem>
#include <string>

#include "engine/run_request.h"
#include "service/client.h"

namespace vl_cep_engine {

class JobService {
 public:
  virtual ~JobService() = default;

  // Uploads the capture with the action's prompt, operation type, tool id, provider, model and
  // options, follows the job to its end and answers the finished payload.
  virtual vl_client::JobPayload run_action(const std::filesystem::path& capture, const ActionSpec& action,
                                           const vl_client::StatusFn& on_status) = 0;
  // Writes one result (the payload's result or a layer's image) to `out`.
  virtual void save_result(const std::string& result, const std::filesystem::path& out) = 0;
  // Acknowledges a recoverable run; nothing for an empty id, and never fails for the service.
  virtual void ack_recovery(const std::string& recovery_id) = 0;
  // Uploads the picture of lettering, follows the font job and downloads the font.
  virtual vl_client::FontResult generate_font(const std::filesystem::path& image,
                                              const vl_client::StatusFn& on_status) = 0;
};

// The real service: every call goes to `client`, which must outlive this object. A provider or
// model that the action leaves absent is sent as an empty text, and absent options as an empty
// object.
class ClientJobService final : public JobService {
 public:
  explicit ClientJobService(vl_client::VelloraClient& client) : client_(client) {}

  vl_client::JobPayload run_action(const std::filesystem::path& capture, const ActionSpec& action,
                                   const vl_client::StatusFn& on_status) override;
  void save_result(const std::string& result, const std::filesystem::path& out) override;
  void ack_recovery(const std::string& recovery_id) override;
  vl_client::FontResult generate_font(const std::filesystem::path& image,
                                      const vl_client::StatusFn& on_status) override;

 private:
  vl_client::VelloraClient& client_;
};

}  // namespace vl_cep_engine
