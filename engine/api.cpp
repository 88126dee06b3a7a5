#include "engine/api.h"

#include "engine/errors.h"
#include "engine/log.h"

namespace vl_cep_engine {

Api::Api(EngineFiles files, ApiSeams seams)
    : _files(std::move(files)), _state(_files.state_dir, _files.state_file), _seams(std::move(seams)) {
  if (!_seams.job_service) _seams.job_service = JobService::for_api(*this);
  if (!_seams.account_sync) _seams.account_sync = [this] { return _client.sync(); };
  {
    vl_platform::MutexLock hold(_lock);
    _done = nullptr;
    _quote = nullptr;
  }
  _worker_thread = std::thread([this] { _worker(); });
}

Api::~Api() {
  {
    vl_platform::MutexLock hold(_jobs_lock);
    _stopping = true;
    _jobs.clear();
  }
  _jobs_cv.notify_all();
  if (_worker_thread.joinable()) _worker_thread.join();
}

void Api::_need_auth() const {
  auto token = _client.token();
  if (!token || token->empty()) throw SignInRequired();
}

Value Api::_submit(const std::string& label, std::function<Value()> fn) {
  _need_auth();
  {
    vl_platform::MutexLock hold(_lock);
    if (!_busy.empty()) return refusal(_busy + " is still running.");
    _busy = label;
    _done = nullptr;
    _lines = {};
  }
  _say("\u2192 " + label);
  _enqueue(Job{label, std::move(fn), Job::Kind::user});
  Record ok;
  ok["ok"] = true;
  return ok;
}

void Api::_say(std::string_view line) {
  std::string text(line);
  vl_platform::MutexLock hold(_lock);
  _lines.push_back(std::move(text));
}

std::string Api::_busy_label() const {
  vl_platform::MutexLock hold(_lock);
  return _busy;
}

void Api::_enqueue(Job job) {
  {
    vl_platform::MutexLock hold(_jobs_lock);
    _jobs.push_back(std::move(job));
  }
  _jobs_cv.notify_one();
}

void Api::_log(std::string_view message) const noexcept {
  append_log(_files.state_dir, _files.log_file, message);
}

}  // namespace vl_cep_engine
