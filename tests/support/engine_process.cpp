#include "tests/support/engine_process.h"

#include <cctype>

#include "text/path_utf8.h"

namespace fs = std::filesystem;

namespace vl_test {


ChildOptions engine_options(const fs::path& home, std::vector<std::string> args,
                            std::map<std::string, std::string> environment) {
  ChildOptions o;
  o.args = std::move(args);
  o.environment["HOME"] = vl_text::utf8_of(home);
  o.environment["USERPROFILE"] = vl_text::utf8_of(home);
  o.environment["LOCALAPPDATA"] = vl_text::utf8_of(home / "AppData" / "Local");
  o.environment["XDG_CONFIG_HOME"] = vl_text::utf8_of(home / ".config");
  for (auto& [k, v] : environment) o.environment[k] = v;
  return o;
}

fs::path engine_state_dir(const fs::path& home) {
  return home / "AppData" / "Local" / "VelloraIllustratorCEP";
}

std::optional<int> read_ready_port(ChildProcess& engine, std::chrono::milliseconds timeout) {
  auto line = engine.read_raw_line(timeout);
  const std::string prefix = "VL_ENGINE_READY ";
  if (!line || line->rfind(prefix, 0) != 0 || line->size() < prefix.size() + 2) return std::nullopt;
  if (line->substr(line->size() - 2) != "\r\n") return std::nullopt;
  std::string digits = line->substr(prefix.size(), line->size() - prefix.size() - 2);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  int port = std::stoi(digits);
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

StartedEngine::StartedEngine(const fs::path& home, std::vector<std::string> args,
                             std::map<std::string, std::string> environment)
    : process_(std::make_unique<ChildProcess>(engine_program(),
                                              engine_options(home, std::move(args), std::move(environment)))) {
  port_ = read_ready_port(*process_).value_or(0);
}

}  // namespace vl_test
