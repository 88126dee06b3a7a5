// A viewer that the desktop's opener leaves running holds nothing of the engine: no socket (the
// listening one would keep the engine's port taken after the engine ends) and no file.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The viewer process that the opener below leaves behind; killed when the object goes.
class LeftViewer {
 public:
  explicit LeftViewer(const fs::path& pid_file) : pid_file_(pid_file) {}
  ~LeftViewer() {
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
  // Waits for the opener to name the viewer (see vl_test::wait_until); 0 when it never did.
  long pid() {
    vl_test::wait_until(
        [this] {
          std::string text = vl_test::read_file(pid_file_);
          if (!text.empty() && text.back() == '\n') pid_ = std::stol(text);
          return pid_ > 0;
        },
        "the opener to name the viewer", 10ms);
    return pid_;
  }

 private:
  fs::path pid_file_;
  long pid_ = 0;
};

// Each descriptor of a process with what it names, one a line: "3 -> socket:[1234]".
std::string descriptors_of(long pid) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    out += entry.path().filename().string() + " -> " +
           fs::read_symlink(entry.path(), link_ec).string() + "\n";
  }
  return out;
}

// How the desktop's opener may hand the path on; either way a process of it stays running.
struct OpenerKind {
  const char* what;
  // The script's body after "#!/bin/sh": it writes the id of the process that stays to the
  // file named by $PID_FILE, in one rename.
  const char* body;
};

TEST(HeldPort, AnOpenerLeftRunningHoldsNoSocketAndTheNextEngineGetsThePort) {
  const OpenerKind kinds[] = {
      // As xdg-open is: it starts the viewer in the background and ends at once.
      {"a viewer left behind",
       "sleep 600 </dev/null >/dev/null 2>&1 &\n"
       "echo $! > \"$PID_FILE.part\" && mv \"$PID_FILE.part\" \"$PID_FILE\"\n"},
      // As a desktop is that keeps the opener until the viewer ends.
      {"the opener itself",
       "echo $$ > \"$PID_FILE.part\" && mv \"$PID_FILE.part\" \"$PID_FILE\"\n"
       "exec sleep 600\n"},
  };
  for (const OpenerKind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    vl_test::TempFolder home;
    const fs::path opener = home / "opener.sh";
    const fs::path pid_file = home / "viewer.pid";
    vl_test::write_file(opener, std::string("#!/bin/sh\n") + kind.body);
    fs::permissions(opener, fs::perms::owner_all);
    LeftViewer viewer(pid_file);

    int port = 0;
    {
      vl_test::StartedEngine first(home.path(), {"--token", "t", "--port", "0"},
                                   {{"VL_SHELL_OPEN", vl_text::utf8_of(opener)}, {"PID_FILE", vl_text::utf8_of(pid_file)}});
      ASSERT_NE(first.port(), 0) << first.process().stderr_text();
      port = first.port();
      EXPECT_EQ(vl_test::call(port, "t", "open_results").body, R"({"result": {"ok": true}})");
      ASSERT_GT(viewer.pid(), 0);
      // Only the standard streams the engine gave the opener, all on the null device.
      EXPECT_EQ(descriptors_of(viewer.pid()), "0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n");
      // The engine ends alone, as when the panel ends it: a kill of its process group would
      // take the viewer along, which the user keeps.
      ::kill(static_cast<pid_t>(first.process().pid()), SIGKILL);
      ASSERT_TRUE(first.process().wait(vl_test::TEST_WAIT).has_value());
    }

    vl_test::StartedEngine next(home.path(), {"--token", "t", "--port", std::to_string(port)});
    ASSERT_EQ(next.port(), port) << "exit " << next.process().wait(5s).value_or(-1) << ": "
                                 << next.process().stderr_text();
    EXPECT_EQ(vl_test::call(port, "t", "poll").status, 200);
  }
}

}  // namespace
