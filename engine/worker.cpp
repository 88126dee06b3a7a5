#include "engine/worker.h"

#include "platform/automation.h"

namespace vl_cep_engine {

Worker::Worker(std::function<void(Job&)> run) : _run(std::move(run)) {
  _thread = std::thread([this] { loop(); });
}

Worker::~Worker() {
  {
    vl_platform::MutexLock hold(_lock);
    _stopping = true;
    _jobs.clear();
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Worker::enqueue(Job job) {
  {
    vl_platform::MutexLock hold(_lock);
    _jobs.push_back(std::move(job));
  }
  _wake.notify_one();
}

void Worker::loop() {
  vl_platform::automation::thread_init();
  for (;;) {
    Job job;
    {
      vl_platform::MutexLock hold(_lock);
      _wake.wait(_lock, [this]() VL_REQUIRES(_lock) { return _stopping || !_jobs.empty(); });
      if (_stopping) return;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    _run(job);
  }
}

}  // namespace vl_cep_engine
