// A mutex that clang's thread-safety analysis understands, and its scoped holder.
//
// std::mutex carries no capability annotation in libstdc++, so members guarded by one could not
// be checked. These wrappers add the annotations and nothing else; a condition variable waits on
// them through std::condition_variable_any.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace vl_platform {

class VL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VL_ACQUIRE() { m_.lock(); }
  void unlock() VL_RELEASE() { m_.unlock(); }
  bool try_lock() VL_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the life of the object.
class VL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` until `ready()` holds; the mutex is released while waiting and held again
  // when this returns, so to the analysis it stays held throughout.
  template <typename Predicate>
  void wait(std::condition_variable_any& cv, Predicate ready) {
    cv.wait(m_, ready);
  }

  // As wait(), giving up at `deadline`; answers ready() as last seen.
  template <typename TimePoint, typename Predicate>
  bool wait_until(std::condition_variable_any& cv, const TimePoint& deadline, Predicate ready) {
    return cv.wait_until(m_, deadline, ready);
  }

 private:
  Mutex& m_;
};

}  // namespace vl_platform
