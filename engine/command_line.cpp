#include "engine/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

namespace vl_cep_engine {

std::optional<long long> parse_whole_number(const std::string& text) {
  std::size_t i = 0;
  std::size_t end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < end && blank(text[i])) ++i;
  while (end > i && blank(text[end - 1])) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == end) return std::nullopt;
  unsigned long long value = 0;
  bool saturated = false;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  if (saturated) return negative ? LLONG_MIN : LLONG_MAX;
  long long v = static_cast<long long>(value);
  return negative ? -v : v;
}

namespace {

const char* const VALUE_OPTIONS[] = {"--token", "--port", "--parent-pid", "--ready-file"};

bool takes_a_value(const std::string& arg) {
  return std::find(std::begin(VALUE_OPTIONS), std::end(VALUE_OPTIONS), arg) != std::end(VALUE_OPTIONS);
}

// The arguments with every "--name=value" of the four options written as "--name" and "value",
// or the argument that the rules refuse and the parser would let through. The parser reads
// "--name=" with nothing after the sign as "--name" and takes the next argument for its value,
// and it takes "--" for the end of the options; by the rules the first is the empty value and
// the second an argument like any other, which is an error.
std::vector<std::string> spelled_out(const std::vector<std::string>& args, std::string& refused) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takes_a_value(arg)) {
      out.push_back(arg);
      if (i + 1 < args.size()) out.push_back(args[++i]);
      continue;
    }
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos && takes_a_value(arg.substr(0, equals))) {
      out.push_back(arg.substr(0, equals));
      out.push_back(arg.substr(equals + 1));
      continue;
    }
    if (arg == "--") {
      refused = arg;
      return {};
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  CommandLine line;
  std::string port_text = "0";
  std::string pid_text = "0";

  CLI::App app("The local engine of the Vellora panel: serves the panel over HTTP on 127.0.0.1.",
               "vellora-engine");
  app.add_option("--token", line.token, "loopback token that every request must carry")
      ->required()
      ->type_name("TEXT");
  app.add_option("--port", port_text, "loopback port to bind; 0 picks a free one")
      ->type_name("N")
      ->default_str("0");
  app.add_option("--parent-pid", pid_text, "process id of the panel; 0 means no watch")
      ->type_name("N")
      ->default_str("0");
  app.add_option("--ready-file", line.ready_file, "file that receives the bound port")
      ->type_name("PATH");
  for (CLI::Option* o : app.get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  auto usage_error = [&](const std::string& message) {
    out.exit_code = 2;
    out.to_stderr = "vellora-engine: " + message + "\n\n" + app.help();
    return out;
  };

  std::string refused;
  std::vector<std::string> reversed =
      spelled_out(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(), args.end()), refused);
  if (!refused.empty()) return usage_error("The following argument was not expected: " + refused);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out.exit_code = 0;
    out.to_stdout = app.help();
    return out;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  auto port = parse_whole_number(port_text);
  if (!port) return usage_error("--port: \"" + port_text + "\" is not a whole number");
  auto pid = parse_whole_number(pid_text);
  if (!pid) return usage_error("--parent-pid: \"" + pid_text + "\" is not a whole number");
  if (line.token.empty()) return usage_error("--token: the token must not be empty");
  line.port = *port;
  line.parent_pid = *pid;
  out.line = line;
  return out;
}

}  // namespace vl_cep_engine
