// The marked-region capture that annotate_capture keeps for the runs, and the slot that holds
// it.
//
// Threads and locks: get() and keep() may be called from any thread; the slot's lock is held
// only to read or swap the pointer, never together with another lock. next_taken() belongs to
// the worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "illustrator/capture.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

// The capture record, the capture file's path, and the place of the capture in the order in
// which the worker took captures (from 1).
struct KeptCapture {
  illustrator_com::CaptureInfo info;
  std::filesystem::path path;
  std::uint64_t taken = 0;
};

class KeptCaptureSlot {
 public:
  // The kept capture; null before the first one is kept. A reader sees the old record or the
  // new one, whole.
  std::shared_ptr<const KeptCapture> get() const VL_EXCLUDES(_lock);
  // Keeps `capture` unless the one kept was taken later by the worker (a larger `taken`): the
  // request of an earlier capture can answer after that of a later one.
  void keep(KeptCapture capture) VL_EXCLUDES(_lock);
  // The number of the capture the worker takes now: one more than the one before. Worker
  // thread only, so the numbers follow the order in which the captures ran.
  std::uint64_t next_taken() { return ++_taken; }

 private:
  mutable vl_platform::Mutex _lock;
  std::shared_ptr<const KeptCapture> _kept VL_GUARDED_BY(_lock);
  std::uint64_t _taken = 0;
};

}  // namespace vl_cep_engine
