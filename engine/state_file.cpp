#include "engine/state_file.h"

#include <fstream>
#include <iterator>

#include "engine/engine_files.h"
#include "engine/wire.h"
#include "platform/files.h"

namespace vl_cep_engine {

StateFile::StateFile(std::filesystem::path dir, std::filesystem::path file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

Value StateFile::read_locked() {
  try {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return Value::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Value::object();
    Value v = from_json_text(text);
    return v.is_object() ? v : Value::object();
  } catch (...) {
    return Value::object();
  }
}

Value StateFile::load() {
  vl_platform::MutexLock hold(lock_);
  return read_locked();
}

void StateFile::save(const Value& patch) {
  try {
    vl_platform::MutexLock hold(lock_);
    Value state = read_locked();
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) state[it.key()] = it.value();
    }
    create_state_folder(dir_);
    vl_platform::files::replace_atomically(file_, to_wire(state), /*durable=*/true);
  } catch (...) {
    // Dropped without a word, as promised.
  }
}

}  // namespace vl_cep_engine
