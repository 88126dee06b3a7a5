#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32_text.h"
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/child_process_posix.h"
#endif

#include "platform/paths.h"
#include "platform/process_info.h"
#include "tests/support/wait.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_platform::child_process::Child;
using vl_platform::child_process::Command;
using vl_platform::child_process::Exit;
using vl_platform::child_process::Killed;
using vl_platform::child_process::Output;
using vl_platform::child_process::StartFailed;

namespace {

// The children of these tests are this test program itself, started with a filter that runs only
// the helper below. The helper reads its orders from the arguments after "--helper" and carries
// them out one after the other:
//   emit=HEX        write the bytes to standard error
//   out=HEX         write the bytes to standard output
//   env=NAME        write "NAME=value" or "NAME unset" and a line feed to standard output
//   stdout-absent   exit with 3 unless the program has no standard output from its parent
//   repeat=N:HEX    write the bytes to standard error N times
//   sleep=MS        sleep; "sleep=forever" never returns
//   work=MS         keep the processor busy for MS milliseconds
//   args-to=FILE    write every argument received after "--helper" to FILE, one per line
//   cwd-to=FILE     write the working folder to FILE
//   pid-to=FILE     write the own process id to FILE
//   close-stderr    close standard error
//   spawn=FILE      start a child of its own that writes its id to FILE and then sleeps for ever
//   fd-closed=N     exit with 3 unless descriptor N is closed (POSIX)
//   fds-to=FILE     write the numbers of the open descriptors to FILE, one a line (POSIX)
//   socket-absent=N:PORT  exit with 3 when socket N is bound to PORT (Windows)
//   exit=CODE       end with CODE
std::string hex_of(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) vl_text::put_hex(out, c, 2);
  return out;
}

std::string bytes_of(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::path partial = file;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary);
    out << text;
  }
  fs::rename(partial, file);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Command helper(std::vector<std::string> orders) {
  Command command;
  command.program = vl_platform::paths::program_path();
  command.args = {"--gtest_filter=ChildHelper.DISABLED_Run", "--gtest_also_run_disabled_tests",
                  "--helper"};
  command.args.insert(command.args.end(), orders.begin(), orders.end());
  return command;
}

// The arguments as the child received them, in UTF-8. On Windows the C runtime's narrow argv is
// in the ANSI code page, so the wide command line is split instead, by the same rules.
std::vector<std::string> received_arguments() {
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(vl_platform::win32::narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
#else
  return ::testing::internal::GetArgvs();
#endif
}

TEST(ChildHelper, DISABLED_Run) {
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);  // the bytes exactly as ordered, without CR insertion
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> argv = received_arguments();
  std::size_t i = 0;
  while (i < argv.size() && argv[i] != "--helper") ++i;
  std::vector<std::string> orders(argv.begin() + static_cast<long>(i < argv.size() ? i + 1 : i),
                                  argv.end());
  std::vector<std::unique_ptr<Child>> children;
  for (const std::string& order : orders) {
    auto eq = order.find('=');
    std::string verb = order.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : order.substr(eq + 1);
    if (verb == "emit") {
      std::string bytes = bytes_of(value);
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    } else if (verb == "out") {
      std::string bytes = bytes_of(value);
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "env") {
      std::optional<std::string> text = vl_platform::paths::env_text(value.c_str());
      std::string line = text ? value + "=" + *text + "\n" : value + " unset\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "stdout-absent") {
#ifdef _WIN32
      // A console program that its parent gave no standard output may be handed a console of
      // its own instead, which nobody reads; whatever else it holds came from the parent.
      HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
      DWORD mode = 0;
      if (out != nullptr && out != INVALID_HANDLE_VALUE && !GetConsoleMode(out, &mode)) std::_Exit(3);
#else
      if (::fcntl(1, F_GETFD) != -1) std::_Exit(3);
#endif
    } else if (verb == "repeat") {
      auto colon = value.find(':');
      std::string bytes = bytes_of(value.substr(colon + 1));
      for (long n = std::stol(value.substr(0, colon)); n > 0; --n) {
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      }
      std::fflush(stderr);
    } else if (verb == "sleep") {
      if (value == "forever") {
        for (;;) std::this_thread::sleep_for(1h);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (verb == "work") {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(value));
      volatile unsigned long sink = 0;
      while (std::chrono::steady_clock::now() < until) {
        for (int k = 0; k < 100000; ++k) sink = sink + static_cast<unsigned long>(k);
      }
    } else if (verb == "args-to") {
      std::string text;
      for (const auto& a : orders) text += a + "\n";
      write_file(vl_text::path_from_utf8(value), text);
    } else if (verb == "cwd-to") {
      write_file(vl_text::path_from_utf8(value), vl_text::utf8_of(fs::current_path()));
    } else if (verb == "pid-to") {
      write_file(vl_text::path_from_utf8(value), std::to_string(vl_platform::process_info::own_pid()));
    } else if (verb == "close-stderr") {
      std::fclose(stderr);
    } else if (verb == "spawn") {
      children.push_back(std::make_unique<Child>(helper({"pid-to=" + value, "sleep=forever"})));
    } else if (verb == "fd-closed") {
#ifndef _WIN32
      if (::fcntl(std::stoi(value), F_GETFD) != -1) std::_Exit(3);
#endif
    } else if (verb == "socket-absent") {
#ifdef _WIN32
      // A handle of that number may name something else of this process; only the listening
      // socket bound to that port is the parent's.
      auto colon = value.find(':');
      SOCKET s = static_cast<SOCKET>(std::stoull(value.substr(0, colon)));
      int port = std::stoi(value.substr(colon + 1));
      WSADATA data;
      if (WSAStartup(MAKEWORD(2, 2), &data) == 0) {
        sockaddr_in address{};
        int size = sizeof address;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            ntohs(address.sin_port) == port) {
          std::_Exit(3);
        }
      }
#endif
    } else if (verb == "fds-to") {
#ifndef _WIN32
      // Counted before the file is opened, by asking for each number below the limit.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      std::string text;
      for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 1000000; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) text += std::to_string(fd) + "\n";
      }
      write_file(vl_text::path_from_utf8(value), text);
#endif
    } else if (verb == "exit") {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(std::stoi(value));
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              vl_text::path_from_utf8("vl child " + std::to_string(random()) + " \xc3\xa9t\xc3\xa9");
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string file(const std::string& name) { return vl_text::utf8_of(folder_ / name); }

  // Standard output read to its end, on a thread of its own, as the seam's contract asks.
  class OutputReader {
   public:
    explicit OutputReader(Child& child)
        : thread_([this, &child] {
            while (auto bytes = child.read_stdout()) text_ += *bytes;
          }) {}
    // Waits for the end of the output and answers all of it.
    std::string text() {
      if (thread_.joinable()) thread_.join();
      return text_;
    }
    ~OutputReader() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::string text_;
    std::thread thread_;
  };

  static std::string all_stderr(Child& child) {
    std::string text;
    while (auto bytes = child.read_stderr()) text += *bytes;
    return text;
  }

  static std::vector<std::string> all_lines(Child& child) {
    std::vector<std::string> lines;
    while (auto line = child.read_line()) lines.push_back(*line);
    return lines;
  }

  // Waits for a file that another process writes (see vl_test::wait_until) and answers its text.
  static std::string await_file(const fs::path& path) {
    vl_test::wait_until([&path] { return fs::exists(path); }, "the file " + vl_text::utf8_of(path), 10ms);
    return read_file(path);
  }

  fs::path folder_;
};

TEST_F(ChildProcess, SplitsStandardErrorAtEveryLineEnding) {
  // The second emit starts with the LF of a CR LF whose CR ended the first read.
  Command command = helper({"emit=" + hex_of("one\ntwo\r\nthree\rfour\r\n\r\n\xff\xfe bytes\r"),
                            "sleep=100", "emit=" + hex_of("\nlast without ending"), "exit=0"});
  command.read_stderr = true;
  Child child(command);
  EXPECT_EQ(all_lines(child), (std::vector<std::string>{"one", "two", "three", "four", "",
                                                        "\xff\xfe bytes", "last without ending"}));
  EXPECT_EQ(child.wait().code, 0);
}

TEST_F(ChildProcess, CutsAnOverlongLineAndKeepsTheNext) {
  const std::size_t max = vl_platform::child_process::MAX_LINE_BYTES;
  Command command = helper({"repeat=" + std::to_string(3 * max / 4) + ":" + hex_of("abcd"),
                            "emit=" + hex_of("\nnext\n")});
  command.read_stderr = true;
  Child child(command);
  auto lines = all_lines(child);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), max);
  EXPECT_EQ(lines[0].substr(0, 8), "abcdabcd");
  EXPECT_EQ(lines[1], "next");
}

// The same stream cut into pieces anywhere gives the same lines, also when a CR LF or an
// overlong line is split between two pieces.
TEST(LineSplitter, ThePiecesDoNotChangeTheLines) {
  using vl_platform::child_process::LineSplitter;
  const std::size_t max = vl_platform::child_process::MAX_LINE_BYTES;
  const std::string stream = "a\r\nb\rc\n\n" + std::string(max + 5, 'x') + "\r\r\nend";
  const std::vector<std::string> expected = {"a", "b", "c", "", std::string(max, 'x'), "", "end"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, max - 1, stream.size()}) {
    LineSplitter lines;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      lines.feed(std::string_view(stream).substr(at, piece));
      while (auto line = lines.next()) got.push_back(*line);
    }
    lines.finish();
    while (auto line = lines.next()) got.push_back(*line);
    EXPECT_TRUE(lines.done());
    EXPECT_EQ(got, expected) << "pieces of " << piece;
  }
}

TEST_F(ChildProcess, PassesArgumentsUnchangedAndReportsTheExitCode) {
  const std::vector<std::string> tricky = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\slashes \\\" both",
      "caf\xc3\xa9 \xe2\x86\x92 \xe6\x97\xa5\xe6\x9c\xac", "tab\there", "-s", "4"};
  std::vector<std::string> orders = {"args-to=" + file("args.txt")};
  orders.insert(orders.end(), tricky.begin(), tricky.end());
  orders.push_back("exit=7");
  Command command = helper(orders);
  Child child(command);
  EXPECT_EQ(child.read_line(), std::nullopt);  // standard error is not read
  Exit exit = child.wait();
  EXPECT_EQ(exit.code, 7);
  EXPECT_EQ(exit.killed, Killed::no);
  std::string expected;
  for (const auto& o : orders) expected += o + "\n";
  EXPECT_EQ(read_file(folder_ / "args.txt"), expected);
  EXPECT_EQ(child.wait().code, 7);  // a second wait answers the same
}

TEST_F(ChildProcess, RunsInTheGivenWorkingFolder) {
  fs::path work = folder_ / vl_text::path_from_utf8("work folder \xc3\xa9");
  fs::create_directories(work);
  Command command = helper({"cwd-to=" + file("cwd.txt")});
  command.working_folder = work;
  Child child(command);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_TRUE(fs::equivalent(vl_text::path_from_utf8(read_file(folder_ / "cwd.txt")), work));
}

TEST_F(ChildProcess, RefusalsToStartCarryTheSystemsWords) {
  struct Case {
    const char* what;
    Command command;
  };
  Command missing;
  missing.program = folder_ / "no-such-program";
  Command a_folder;
  a_folder.program = folder_;
  Command bad_folder = helper({});
  bad_folder.working_folder = folder_ / "no-such-folder";
  for (const Case& c : {Case{"missing program", missing}, Case{"a folder", a_folder},
                        Case{"missing working folder", bad_folder}}) {
    try {
      Child child(c.command);
      ADD_FAILURE() << c.what << ": started";
    } catch (const StartFailed& e) {
      EXPECT_FALSE(std::string(e.what()).empty()) << c.what;
    }
  }
}

TEST_F(ChildProcess, KillsAChildPastItsTimeLimit) {
  Command command = helper({"sleep=forever"});
  command.time_limit = 300ms;
  auto begun = std::chrono::steady_clock::now();
  Child child(command);
  Exit exit = child.wait();
  EXPECT_EQ(exit.killed, Killed::time_limit);
  EXPECT_NE(exit.code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

TEST_F(ChildProcess, SilenceLimitCountsFromTheLastLine) {
  // Lines closer together than the limit keep the child alive.
  std::vector<std::string> chatty;
  for (int i = 0; i < 5; ++i) {
    chatty.push_back("emit=" + hex_of(std::to_string(i) + "%\n"));
    chatty.push_back("sleep=100");
  }
  Command lively = helper(chatty);
  lively.read_stderr = true;
  lively.silence_limit = 3000ms;
  Child first(lively);
  EXPECT_EQ(all_lines(first).size(), 5u);
  EXPECT_EQ(first.wait().killed, Killed::no);

  // A line, then silence: killed, with the line already handed out.
  Command stuck = helper({"emit=" + hex_of("0.00%\n"), "sleep=forever"});
  stuck.read_stderr = true;
  stuck.silence_limit = 300ms;
  Child second(stuck);
  EXPECT_EQ(all_lines(second), std::vector<std::string>{"0.00%"});
  EXPECT_EQ(second.wait().killed, Killed::silence_limit);

  // Closing standard error does not stop the clock.
  Command closed = helper({"close-stderr", "sleep=forever"});
  closed.read_stderr = true;
  closed.silence_limit = 300ms;
  Child third(closed);
  EXPECT_TRUE(all_lines(third).empty());
  EXPECT_EQ(third.wait().killed, Killed::silence_limit);
}

TEST_F(ChildProcess, SilenceLimitSparesAChildThatUsesTheProcessor) {
  // Silent but working, longer than the limit, before and after its only line: not killed.
  Command busy = helper({"work=1500", "emit=" + hex_of("50.00%\n"), "work=1500", "exit=0"});
  busy.read_stderr = true;
  busy.silence_limit = 400ms;
  auto begun = std::chrono::steady_clock::now();
  Child child(busy);
  EXPECT_EQ(all_lines(child), std::vector<std::string>{"50.00%"});
  Exit exit = child.wait();
  EXPECT_EQ(exit.killed, Killed::no);
  EXPECT_EQ(exit.code, 0);

  // Working, then silent and idle: killed once a whole limit has passed without either.
  Command stops = helper({"work=1000", "sleep=forever"});
  stops.read_stderr = true;
  stops.silence_limit = 400ms;
  Child second(stops);
  EXPECT_TRUE(all_lines(second).empty());
  EXPECT_EQ(second.wait().killed, Killed::silence_limit);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

TEST_F(ChildProcess, AGrandchildDoesNotOutliveItsParent) {
  fs::path pid_file = folder_ / "grandchild.pid";
  std::int64_t grandchild = 0;
  {
    Child child(helper({"spawn=" + file("grandchild.pid"), "sleep=forever"}));
    std::string text = await_file(pid_file);
    ASSERT_FALSE(text.empty());
    grandchild = std::stoll(text);
    EXPECT_TRUE(vl_platform::process_info::is_alive(grandchild));
  }  // the child is killed here, without a word to its own child
  vl_test::wait_until([grandchild] { return !vl_platform::process_info::is_alive(grandchild); },
                      "the grandchild to end", 10ms);
}

TEST_F(ChildProcess, HandsOutBothStreamsAsTheyCame) {
  // The child's standard output ends with these bytes; the test program's own start-up text
  // may come before them.
  const std::string out = "one\r\ntwo\n\xff three";
  const std::string err = "a\r\nb\rc\n\xfe";
  Command command = helper({"out=" + hex_of(out.substr(0, 5)), "emit=" + hex_of(err.substr(0, 4)),
                            "sleep=50", "out=" + hex_of(out.substr(5)),
                            "emit=" + hex_of(err.substr(4)), "exit=5"});
  command.read_stderr = true;
  command.standard_output = Output::pipe;
  Child child(command);
  OutputReader stdout_reader(child);
  EXPECT_EQ(all_stderr(child), err);
  const std::string text = stdout_reader.text();
  ASSERT_GE(text.size(), out.size());
  EXPECT_EQ(text.substr(text.size() - out.size()), out);
  EXPECT_EQ(child.read_stdout(), std::nullopt);
  EXPECT_EQ(child.wait().code, 5);
}

TEST_F(ChildProcess, SendsStandardOutputWhereTheCommandSays) {
  const std::pair<Output, int> cases[] = {
      {Output::null_device, 3},
      {Output::pipe, 3},
      {Output::none, 0},  // the helper exits 0 only when it has no standard output
  };
  for (const auto& [output, code] : cases) {
    Command command = helper({"stdout-absent"});
    command.standard_output = output;
    Child child(command);
    OutputReader stdout_reader(child);
    EXPECT_EQ(child.wait().code, code) << static_cast<int>(output);
  }
  // Standard output that is not on a pipe reads as ended at once.
  Child child(helper({"out=" + hex_of("dropped")}));
  EXPECT_EQ(child.read_stdout(), std::nullopt);
  EXPECT_EQ(child.wait().code, 0);
}

void set_own_variable(const char* name, const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(),
                          std::wstring(value, value + std::strlen(value)).c_str());
#else
  ::setenv(name, value, 1);
#endif
}

TEST_F(ChildProcess, SetsTheCommandsVariablesAndInheritsTheOthers) {
  set_own_variable("VL_CHILD_TEST_KEPT", "kept");
  set_own_variable("VL_CHILD_TEST_REPLACED", "old");
  Command command = helper({"env=VL_CHILD_TEST_KEPT", "env=VL_CHILD_TEST_REPLACED",
                            "env=VL_CHILD_TEST_NEW", "env=VL_CHILD_TEST_EMPTY",
                            "env=VL_CHILD_TEST_UNSET"});
  command.standard_output = Output::pipe;
  command.environment = {{"VL_CHILD_TEST_REPLACED", "new"},
                         {"VL_CHILD_TEST_NEW", "caf\xc3\xa9 \xe2\x86\x92"},
                         {"VL_CHILD_TEST_EMPTY", ""}};
  Child child(command);
  OutputReader stdout_reader(child);
  EXPECT_EQ(child.wait().code, 0);
  const std::string expected =
      "VL_CHILD_TEST_KEPT=kept\nVL_CHILD_TEST_REPLACED=new\n"
      "VL_CHILD_TEST_NEW=caf\xc3\xa9 \xe2\x86\x92\nVL_CHILD_TEST_EMPTY=\nVL_CHILD_TEST_UNSET unset\n";
  const std::string text = stdout_reader.text();
  ASSERT_GE(text.size(), expected.size()) << text;
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);

#ifdef _WIN32
  // The system ignores the letter case of names: a variable set in another case replaces the
  // engine's own rather than standing beside it.
  Command other_case = helper({"env=VL_CHILD_TEST_REPLACED"});
  other_case.standard_output = Output::pipe;
  other_case.environment = {{"vl_child_test_replaced", "newer"}};
  Child second(other_case);
  OutputReader second_reader(second);
  EXPECT_EQ(second.wait().code, 0);
  const std::string replaced = second_reader.text();
  EXPECT_NE(replaced.find("VL_CHILD_TEST_REPLACED=newer\n"), std::string::npos) << replaced;
#endif
}

TEST_F(ChildProcess, AKillEndsTheChildAndEveryReadAtOnce) {
  Command command = helper({"pid-to=" + file("child.pid"), "sleep=forever"});
  command.read_stderr = true;
  command.standard_output = Output::pipe;
  Child child(command);
  OutputReader stdout_reader(child);
  const std::string written = await_file(folder_ / "child.pid");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(child.pid(), std::stoll(written));
  auto begun = std::chrono::steady_clock::now();
  std::thread killer([&child] {
    std::this_thread::sleep_for(100ms);
    child.kill();
  });
  EXPECT_EQ(child.read_stderr(), std::nullopt);  // blocked until the kill
  stdout_reader.text();
  killer.join();
  Exit exit = child.wait();
  EXPECT_EQ(exit.killed, Killed::on_request);
  EXPECT_NE(exit.code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_FALSE(vl_platform::process_info::is_alive(std::stoll(written)));
  child.kill();  // harmless once the child has ended
  EXPECT_EQ(child.wait().killed, Killed::on_request);
}

// A socket made as the server makes its own: inheritable on Windows, where Winsock makes every
// socket so, and without close-on-exec on POSIX. Closed when the object goes.
class PlainSocket {
 public:
  PlainSocket() {
#ifdef _WIN32
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) handle_ = 0;
    else handle_ = static_cast<std::uintptr_t>(socket_);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    handle_ = fd < 0 ? 0 : static_cast<std::uintptr_t>(fd);
#endif
  }
  ~PlainSocket() {
#ifdef _WIN32
    if (handle_ != 0) ::closesocket(socket_);
    if (started_) WSACleanup();
#else
    if (handle_ != 0) ::close(static_cast<int>(handle_));
#endif
  }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  // Binds the socket to a free port of 127.0.0.1 and listens there; answers the port, 0 when
  // the system refused.
  int listen_on_loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int size = sizeof address;
    SOCKET s = socket_;
#else
    socklen_t size = sizeof address;
    const int s = static_cast<int>(handle_);
#endif
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return 0;
    }
    return ntohs(address.sin_port);
  }
  // The native handle; 0 when the system made no socket.
  std::uintptr_t handle() const { return handle_; }
  // True when a process started with inheritance would receive the socket.
  bool passed_on() const {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle_), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    return (::fcntl(static_cast<int>(handle_), F_GETFD) & FD_CLOEXEC) == 0;
#endif
  }

 private:
#ifdef _WIN32
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
#endif
  std::uintptr_t handle_ = 0;
};

TEST(KeepFromChildren, ASocketIsNoLongerPassedOn) {
  PlainSocket socket;
  ASSERT_NE(socket.handle(), 0u);
  ASSERT_TRUE(socket.passed_on()) << "the system's default, which the engine must change";
  EXPECT_TRUE(vl_platform::child_process::keep_from_children(socket.handle()));
  EXPECT_FALSE(socket.passed_on());
  EXPECT_TRUE(vl_platform::child_process::keep_from_children(socket.handle())) << "twice is harmless";
  EXPECT_FALSE(socket.passed_on());
}

#ifdef _WIN32
// A child gets its own pipes and nothing else, also not a listening socket, which Winsock made
// inheritable.
TEST_F(ChildProcess, InheritsNoOtherHandle) {
  PlainSocket socket;
  ASSERT_NE(socket.handle(), 0u);
  ASSERT_TRUE(socket.passed_on());
  const int port = socket.listen_on_loopback();
  ASSERT_NE(port, 0);
  Command command = helper({"socket-absent=" + std::to_string(socket.handle()) + ":" + std::to_string(port)});
  command.read_stderr = true;
  Child child(command);
  while (child.read_line()) {
  }
  EXPECT_EQ(child.wait().code, 0);
}
#endif

#ifndef _WIN32
TEST_F(ChildProcess, InheritsNoOtherDescriptor) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  Child child(helper({"fd-closed=" + std::to_string(leaked)}));
  EXPECT_EQ(child.wait().code, 0);
  ::close(leaked);
}

// Where the kernel refuses close_range (Linux before 5.11), the child sweeps its descriptors one
// by one: from the listing of /proc/self/fd, or without /proc up to the soft limit.
TEST_F(ChildProcess, InheritsNoOtherDescriptorWithoutCloseRange) {
  using vl_platform::child_process::posix::DescriptorSweep;
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  int high = ::fcntl(leaked, F_DUPFD, 200);  // further up, also without close-on-exec
  ASSERT_GE(high, 200);
  const std::pair<const char*, DescriptorSweep> sweeps[] = {
      {"close_range", DescriptorSweep::automatic},
      {"/proc/self/fd", DescriptorSweep::without_close_range},
      {"soft limit", DescriptorSweep::without_close_range_or_proc},
  };
  for (const auto& [what, sweep] : sweeps) {
    vl_platform::child_process::posix::set_descriptor_sweep(sweep);
    fs::path report = folder_ / "fds.txt";
    Command command = helper({"fds-to=" + file("fds.txt")});
    command.read_stderr = true;  // one more pipe the child must not keep beyond its stderr
    Child child(command);
    while (child.read_line()) {
    }
    EXPECT_EQ(child.wait().code, 0) << what;
    EXPECT_EQ(read_file(report), "0\n1\n2\n") << what;
    fs::remove(report);
  }
  vl_platform::child_process::posix::set_descriptor_sweep(DescriptorSweep::automatic);
  ::close(high);
  ::close(leaked);
}
#endif

}  // namespace
