// Worker: the one thread that runs every job of the engine, one at a time in arrival order,
// and the queue that feeds it.
//
// Threads and locks: enqueue() may be called from any thread. The queue's lock guards the
// queue and the stop flag and is the lock of the condition that wakes the thread; it is held
// only to push or pop a job, never while a job runs, and never together with another lock.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "engine/value.h"
#include "platform/message_wait.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

// A piece of work for the worker thread. Its body takes no arguments, runs on the worker thread
// only, and answers its result record (an object Value) or null for nothing.
struct Job {
  enum class Kind {
    // Queued by Api::_submit: sets the busy label and ends in a DoneRecord (records.h).
    user,
    // A short Illustrator request ("status", "probe"): queued directly, never touches the
    // busy label, the finished record or the progress lines; its failures are discarded.
    illustrator_request,
  };
  std::string label;
  std::function<Value()> body;
  Kind kind = Kind::user;
};

class Worker {
 public:
  // Starts the thread. It initialises automation for itself once, then hands each queued job
  // to `run`, which must not throw. While idle it waits on the queue; on Windows that wait goes
  // on serving the window messages of the thread's apartment (platform/message_wait.h), so that
  // a program broadcasting to every window is not held up by an idle engine.
  explicit Worker(std::function<void(Job&)> run);
  // Drops the queued jobs, waits until the job that runs (if any) has ended, and joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Appends `job` at the end of the queue and wakes the thread.
  void enqueue(Job job) VL_EXCLUDES(_lock);

 private:
  void loop() VL_EXCLUDES(_lock);

  const std::function<void(Job&)> _run;
  vl_platform::Mutex _lock;
  vl_platform::MessageWaitCondition _wake;
  std::deque<Job> _jobs VL_GUARDED_BY(_lock);
  bool _stopping VL_GUARDED_BY(_lock) = false;
  // Started last, after every field above is set.
  std::thread _thread;
};

}  // namespace vl_cep_engine
