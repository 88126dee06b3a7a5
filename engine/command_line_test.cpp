#include "engine/command_line.h"

#include <gtest/gtest.h>

#include <climits>

namespace vl_cep_engine {
namespace {

ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vellora-engine");
  return parse_command_line(args);
}

TEST(CommandLine, TakesValuesAsTheNextArgumentOrAfterEquals) {
  auto p = parse({"--token", "t", "--port=5000", "--parent-pid", "42", "--ready-file=C:\\r f.txt"});
  ASSERT_TRUE(p.line);
  EXPECT_EQ(p.line->token, "t");
  EXPECT_EQ(p.line->port, 5000);
  EXPECT_EQ(p.line->parent_pid, 42);
  EXPECT_EQ(p.line->ready_file, "C:\\r f.txt");

  auto defaults = parse({"--token=t"});
  ASSERT_TRUE(defaults.line);
  EXPECT_EQ(defaults.line->port, 0);
  EXPECT_EQ(defaults.line->parent_pid, 0);
  EXPECT_EQ(defaults.line->ready_file, "");

  // After "=" the value is whatever follows the sign, also nothing; the next argument is then
  // an argument of its own.
  auto empty_after_equals = parse({"--ready-file=", "--token", "t"});
  ASSERT_TRUE(empty_after_equals.line);
  EXPECT_EQ(empty_after_equals.line->token, "t");
  EXPECT_EQ(empty_after_equals.line->ready_file, "");
  auto last_wins = parse({"--token=", "--token", "u", "--port=1", "--port", "2"});
  ASSERT_TRUE(last_wins.line);
  EXPECT_EQ(last_wins.line->token, "u");
  EXPECT_EQ(last_wins.line->port, 2);
  // A value is the next argument whatever it looks like.
  auto dashes = parse({"--token", "--port", "--ready-file", "--", "--parent-pid", "-3"});
  ASSERT_TRUE(dashes.line);
  EXPECT_EQ(dashes.line->token, "--port");
  EXPECT_EQ(dashes.line->ready_file, "--");
  EXPECT_EQ(dashes.line->parent_pid, -3);

  // Out-of-range ports are for the binding to refuse; negative numbers are numbers.
  auto out_of_range = parse({"--token", "t", "--port", "70000", "--parent-pid=-7"});
  ASSERT_TRUE(out_of_range.line);
  EXPECT_EQ(out_of_range.line->port, 70000);
  EXPECT_EQ(out_of_range.line->parent_pid, -7);
}

TEST(CommandLine, ErrorsExitWithCode2AndTheUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--port", "1"},
      {"--token"},
      {"--token", ""},
      {"--token", "t", "--port", "abc"},
      {"--token", "t", "--port", "1.5"},
      {"--token", "t", "--port", "0x10"},
      {"--token", "t", "--parent-pid", ""},
      {"--token", "t", "extra"},
      {"--token", "t", "--unknown", "1"},
      {"--tok", "t"},
      {"-t", "t"},
      {"--token=", "t"},
      {"--token", "t", "--"},
      {"--", "--token", "t"},
  };
  for (const auto& args : bad) {
    auto p = parse(args);
    EXPECT_FALSE(p.line) << testing::PrintToString(args);
    EXPECT_EQ(p.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(p.to_stderr.find("--ready-file"), std::string::npos) << "the usage follows the error";
    EXPECT_EQ(p.to_stdout, "");
  }
}

TEST(CommandLine, HelpPrintsTheUsageAndExits0) {
  for (const char* flag : {"--help", "-h"}) {
    auto p = parse({flag});
    EXPECT_FALSE(p.line);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_NE(p.to_stdout.find("--parent-pid"), std::string::npos);
    EXPECT_EQ(p.to_stderr, "");
  }
}

TEST(CommandLine, WholeNumbers) {
  EXPECT_EQ(parse_whole_number(" 12 "), 12);
  EXPECT_EQ(parse_whole_number("+3"), 3);
  EXPECT_EQ(parse_whole_number("-0"), 0);
  EXPECT_EQ(parse_whole_number("007"), 7);
  EXPECT_EQ(parse_whole_number("99999999999999999999999"), LLONG_MAX);
  for (const char* bad : {"", " ", "-", "1e3", "12a", "0x1f", "1 2"}) {
    EXPECT_FALSE(parse_whole_number(bad)) << bad;
  }
}

}  // namespace
}  // namespace vl_cep_engine
