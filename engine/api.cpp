#include "engine/api.h"

#include "engine/errors.h"
#include "engine/job_runner.h"
#include "engine/log.h"

namespace vl_cep_engine {

Api::Api(EngineFiles files, ApiSeams seams)
    : _files(std::move(files)),
      _state(_files.state_dir, _files.state_file),
      _seams(std::move(seams)),
      _worker([this](Job& job) { run_job(job, _board, [this](std::string_view line) { _log(line); }); }) {
  if (!_seams.job_service) _seams.job_service = std::make_shared<ClientJobService>(_client);
  if (!_seams.account_sync) _seams.account_sync = [this] { return _client.sync(); };
}

Api::~Api() = default;

void Api::_need_auth() const {
  auto token = _client.token();
  if (!token || token->empty()) throw SignInRequired();
}

Value Api::_submit(const std::string& label, std::function<Value()> fn) {
  _need_auth();
  const std::string busy = _board.begin(label);
  if (!busy.empty()) return refusal(busy + " is still running.");
  _say("\u2192 " + label);
  _enqueue(Job{label, std::move(fn), Job::Kind::user});
  Value ok;
  ok["ok"] = true;
  return ok;
}

void Api::_say(std::string_view line) { _board.say(line); }

std::string Api::_busy_label() const { return _board.busy_label(); }

void Api::_enqueue(Job job) { _worker.enqueue(std::move(job)); }

Value Api::_refresh_after_job() {
  return _seams.refresh_after_job ? _seams.refresh_after_job() : refresh_account();
}

void Api::_log(std::string_view message) const noexcept {
  append_log(_files.state_dir, _files.log_file, message);
}

}  // namespace vl_cep_engine
