// The state file, state.json, as a later start finds it (another program, a disk, a person may
// have written anything there), and the protected session token read out of it.
//
// The input's first part is a patch, its rest the file's bytes. Rules:
// - load() answers the file's object when the file holds a JSON object (UTF-8, within the depth
//   limit), as the JSON library reads it, else an empty object;
// - save(patch) leaves a file in the wire form (ASCII, read back the same, written again the
//   same) holding the loaded object with every key of the patch set in place and every other
//   key, known to the engine or not, kept with its value in its place; no temporary file stays
//   in the folder, and on POSIX only the user may read the file;
// - the token store's unprotect() answers "" for a token it did not write (it never throws),
//   and gives back a token that protect() wrapped;
// - the name reader of the writers' temporary files finds the process id exactly in names of
//   the form "<target>.tmp-<pid>-<counter>".
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <optional>

#include "engine/state_file.h"
#include "engine/wire.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "service/secure_store.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using vl_cep_engine::Value;
using vl_fuzz::printable;

Value patch_from(FuzzedDataProvider& p) {
  Value patch = Value::object();
  static const char* const known[] = {"token", "email", "prefs", "zoom", ""};
  int n = p.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n; ++i) {
    std::string key = p.ConsumeBool() ? known[p.ConsumeIntegralInRange<int>(0, 4)] : p.ConsumeRandomLengthString(6);
    switch (p.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: patch[key] = p.ConsumeRandomLengthString(24); break;
      case 1: patch[key] = p.ConsumeIntegral<std::int64_t>(); break;
      case 2:
        patch[key] = Value::object({{"tab", p.ConsumeIntegral<int>()}, {"k", p.ConsumeRandomLengthString(6)}});
        break;
      case 3: patch[key] = nullptr; break;
      default: patch[key] = Value::array({p.ConsumeBool(), p.ConsumeProbability<double>()}); break;
    }
  }
  return patch;
}

// The object that the file holds when the JSON library reads it within the depth limit; absent
// when it holds no object.
std::optional<Value> object_in(const std::string& text) {
  try {
    Value v = vl_cep_engine::from_json_text(text);
    if (!v.is_object()) return std::nullopt;
    // The engine's reader and the library's agree on every text both read (see the wire
    // target); a text only the engine reads holds numbers beyond a double's range.
    try {
      Value library = Value::parse(text);
      VL_FUZZ_CHECK(library == v, printable(text));
    } catch (const Value::out_of_range&) {
    }
    return v;
  } catch (const vl_cep_engine::JsonTextError&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> owner_by_the_rules(std::string_view name) {
  std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + 5);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view d) -> std::optional<std::int64_t> {
    if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(d));
  };
  if (!number(rest.substr(dash + 1))) return std::nullopt;
  return number(rest.substr(0, dash));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider p(data, size);
  const Value patch = patch_from(p);
  const std::string name = p.ConsumeRandomLengthString(40);
  const std::string token = p.ConsumeRandomLengthString(40);
  const std::string text = p.ConsumeRemainingBytesAsString();

  const fs::path dir = vl_fuzz::scratch_folder() / "state";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path file = dir / "state.json";
  vl_fuzz::write_bytes(file, text);

  vl_cep_engine::StateFile state(dir, file);
  const Value loaded = state.load();
  const std::optional<Value> held = object_in(text);
  VL_FUZZ_CHECK(loaded == (held ? *held : Value::object()),
                "loaded " + vl_fuzz::dumped(loaded) + " from " + printable(text));

  state.save(patch);
  Value merged = loaded;
  for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
  const std::string written = vl_fuzz::read_bytes(file);
  VL_FUZZ_CHECK(vl_fuzz::is_ascii(written), printable(written));
  const std::optional<Value> back = object_in(written);
  VL_FUZZ_CHECK(back.has_value(), "not an object: " + printable(written));
  VL_FUZZ_CHECK(vl_cep_engine::to_wire(*back) == written, printable(written));
  // The engine writes every text it holds as UTF-8, so the file reads back as the merge of what
  // was held with the patch, keys in place.
  VL_FUZZ_CHECK(*back == vl_cep_engine::from_json_text(vl_cep_engine::to_wire(merged)),
                printable(written) + " is not " + vl_fuzz::dumped(merged));
  VL_FUZZ_CHECK(state.load() == *back, printable(written));
  for (const auto& entry : fs::directory_iterator(dir)) {
    VL_FUZZ_CHECK(entry.path().filename() == "state.json", "left in the folder: " + entry.path().string());
  }
  struct stat st {};
  VL_FUZZ_CHECK(::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) == 0, "others may read state.json");

  // The token as a later start reads it from the file.
  if (auto t = back->find("token"); t != back->end() && t->is_string()) {
    const std::string& stored = t->get_ref<const std::string&>();
    std::string plain = secure_store::unprotect(stored);
    VL_FUZZ_CHECK(plain.empty() || vl_text::is_valid_utf8(plain), printable(plain));
  }
  std::string plain = secure_store::unprotect(token);
  VL_FUZZ_CHECK(plain.empty(), "unwrapped a blob it never wrote: " + printable(token));
  if (!token.empty() && vl_text::is_valid_utf8(token)) {
    VL_FUZZ_CHECK(secure_store::unprotect(secure_store::protect(token)) == token, printable(token));
  }

  VL_FUZZ_CHECK(vl_platform::files::temporary_file_owner(name) == owner_by_the_rules(name), printable(name));
  const std::int64_t pid = p.ConsumeIntegralInRange<std::int64_t>(0, 4194304);
  const std::string target = name.empty() || name.find('/') != std::string::npos ? "state.json" : name;
  VL_FUZZ_CHECK(vl_platform::files::temporary_file_owner(target + ".tmp-" + std::to_string(pid) + "-7") == pid,
                printable(target));
  return 0;
}
