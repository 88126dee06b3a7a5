// The engine's command line: any argument list a program may start the engine with.
//
// The input's first byte chooses how it is read. Either the rest is an argument list as it is,
// its arguments parted by NUL bytes (no argument can hold one); or it is made into a well-formed
// line: pieces parted by NUL bytes, each piece's first byte choosing one of the four options,
// whether its value follows as the next argument or after "=", and whether --help is put before
// it, and the rest of the piece being the value. The rules:
//   * the outcome is one of three: the engine starts (exit code 0, nothing written); the usage,
//     which names the four options, on standard output alone with exit code 0; or on standard
//     error alone "vellora-engine: ", the error and the usage, with exit code 2;
//   * the engine starts only on a line that reads, by the rules, as options each followed by its
//     value (the next argument, or the text after "="), with --token among them; the values
//     started with are the last given for each option, the token not empty and the numbers
//     whole decimal numbers, the defaults (port 0, no parent, no ready file) for the others;
//   * a well-formed line starts the engine exactly when it has a token that is not empty and
//     numbers that are whole numbers, and with the values given; one that also holds --help
//     (or -h) never starts it, and answers the usage when it would start it without.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

using vl_cep_engine::CommandLine;
using vl_cep_engine::ParsedCommandLine;
using vl_fuzz::printable;

const char* const OPTIONS[] = {"--token", "--port", "--parent-pid", "--ready-file"};

std::vector<std::string> parted(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t nul = text.find('\0', at);
    parts.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) return parts;
    at = nul + 1;
  }
}

std::string listed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "[" : ", ") + ("\"" + printable(a, 200) + "\"");
  return out + "]";
}

// The line's values as the rules read it: every argument an option name followed by its value as
// the next argument, or a name, "=" and the value; the last value of an option counts. Absent
// when some argument is not read so, or the token is missing, empty, or a number is not whole.
std::optional<CommandLine> read_by_the_rules(const std::vector<std::string>& args) {
  std::optional<std::string> values[4];
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t equals = a.find('=');
    const std::string name = a.substr(0, equals);
    int which = -1;
    for (int k = 0; k < 4; ++k) {
      if (name == OPTIONS[k]) which = k;
    }
    if (which < 0) return std::nullopt;
    if (equals != std::string::npos) {
      values[which] = a.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      values[which] = args[++i];
    } else {
      return std::nullopt;
    }
  }
  if (!values[0] || values[0]->empty()) return std::nullopt;
  CommandLine line;
  line.token = *values[0];
  if (values[1]) {
    auto n = vl_cep_engine::parse_whole_number(*values[1]);
    if (!n) return std::nullopt;
    line.port = *n;
  }
  if (values[2]) {
    auto n = vl_cep_engine::parse_whole_number(*values[2]);
    if (!n) return std::nullopt;
    line.parent_pid = *n;
  }
  if (values[3]) line.ready_file = *values[3];
  return line;
}

bool same(const CommandLine& a, const CommandLine& b) {
  return a.token == b.token && a.port == b.port && a.parent_pid == b.parent_pid && a.ready_file == b.ready_file;
}

std::string shown(const ParsedCommandLine& p) {
  if (p.line) {
    return "started with token \"" + printable(p.line->token) + "\", port " + std::to_string(p.line->port) +
           ", parent " + std::to_string(p.line->parent_pid) + ", ready file \"" + printable(p.line->ready_file) + "\"";
  }
  return "exit " + std::to_string(p.exit_code) + ", stdout " + printable(p.to_stdout, 100) + ", stderr " +
         printable(p.to_stderr, 200);
}

// The three outcomes and their forms.
void check_form(const ParsedCommandLine& p, const std::string& what) {
  auto usage = [](const std::string& text) {
    for (const char* o : OPTIONS) {
      if (text.find(o) == std::string::npos) return false;
    }
    return true;
  };
  if (p.line) {
    VL_FUZZ_CHECK(p.exit_code == 0 && p.to_stdout.empty() && p.to_stderr.empty(), what);
  } else if (p.exit_code == 0) {
    VL_FUZZ_CHECK(usage(p.to_stdout) && p.to_stderr.empty(), what);
  } else {
    VL_FUZZ_CHECK(p.exit_code == 2, what);
    VL_FUZZ_CHECK(vl_fuzz::starts_with(p.to_stderr, "vellora-engine: ") && usage(p.to_stderr), what);
    VL_FUZZ_CHECK(p.to_stdout.empty(), what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool well_formed = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> args{"vellora-engine"};
  std::vector<std::string> without_help;  // a well-formed line as it would be without --help
  bool help = false;
  if (!well_formed) {
    for (auto& a : parted(rest)) args.push_back(std::move(a));
  } else {
    for (const std::string& piece : parted(rest)) {
      if (piece.empty()) continue;
      const auto how = static_cast<std::uint8_t>(piece[0]);
      const std::string value = piece.substr(1);
      const char* option = OPTIONS[how & 3];
      if (how & 8) {
        args.push_back(how & 16 ? "-h" : "--help");
        help = true;
      }
      if (how & 4) {
        args.push_back(std::string(option) + "=" + value);
        without_help.push_back(args.back());
      } else {
        args.push_back(option);
        args.push_back(value);
        without_help.insert(without_help.end(), {option, value});
      }
    }
  }
  const std::vector<std::string> given(args.begin() + 1, args.end());
  const ParsedCommandLine parsed = vl_cep_engine::parse_command_line(args);
  const std::string what = shown(parsed) + " for " + listed(given);
  check_form(parsed, what);

  const std::optional<CommandLine> by_the_rules = read_by_the_rules(given);
  if (parsed.line) {
    VL_FUZZ_CHECK(by_the_rules && same(*parsed.line, *by_the_rules), what);
  }
  if (well_formed) {
    if (help) {
      VL_FUZZ_CHECK(!parsed.line, what);
      if (read_by_the_rules(without_help)) VL_FUZZ_CHECK(parsed.exit_code == 0, what);
    } else {
      VL_FUZZ_CHECK(parsed.line.has_value() == by_the_rules.has_value(), what);
    }
  }
  return 0;
}
