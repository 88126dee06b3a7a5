// state.json: the one file that outlives a launch. It holds one JSON object (the saved session
// token as protected by the token store, the last signed-in email, the panel's preferences, and
// any other key found there, which survives every rewrite), in the wire form, with keys in the
// order in which they were first written.
#pragma once

#include <filesystem>

#include "engine/value.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

class StateFile {
 public:
  StateFile(std::filesystem::path dir, std::filesystem::path file);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The object held in the file; an empty object when the file is missing, unreadable, not
  // UTF-8, not JSON, or JSON but not an object. Reads under the state lock, so it never sees a
  // file that a save is still writing.
  Value load() VL_EXCLUDES(lock_);

  // Sets every key of `patch` (an object) on the stored object: a shallow merge, so a nested
  // object such as "prefs" is replaced whole. The read, the merge and the write happen under
  // one holding of the state lock, so concurrent saves never lose each other's keys. The file
  // is rewritten whole through a temporary file renamed over it (mode 0600 on POSIX), so a
  // crash mid-write leaves the old content. A failure to write is ignored: the update is lost
  // and the caller is not told. Never throws.
  void save(const Value& patch) VL_EXCLUDES(lock_);

  const std::filesystem::path& path() const { return file_; }

 private:
  Value read_locked() VL_REQUIRES(lock_);

  const std::filesystem::path dir_;
  const std::filesystem::path file_;
  vl_platform::Mutex lock_;
};

}  // namespace vl_cep_engine
