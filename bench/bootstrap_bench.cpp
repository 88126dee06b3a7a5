// The start-up record against poll, as the panel calls them: one engine with no remembered
// session, and a client that makes each call on a connection of its own (the engine answers
// HTTP/1.0 and closes), waiting for each answer before the next call.
//
//   bootstrap_bench            (ROUNDS, default 7; CALLS per method and round, default 2000)
//
// Two figures, each the median over the rounds of bootstrap's mean time divided by poll's, the
// two methods taking turns within every round so that drifts of this shared machine's loopback
// hit both alike:
//   - the whole call: connect, send, answer read to the close; what the panel waits for;
//   - the answer alone: from the first byte sent on a connection already set up.
// Exits non-zero when the whole call's ratio is above 1.5.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string request_for(const std::string& method) {
  std::string body = "{\"method\": \"" + method + "\", \"args\": []}";
  return "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VL-Token: bench\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One call on a new connection; answers the whole answer. `answer_only` starts the clock once
// the connection is set up. Adds the elapsed time to `total`.
std::string call(asio::io_context& io, int port, const std::string& request, bool answer_only,
                 Clock::duration& total) {
  auto start = Clock::now();
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  if (answer_only) start = Clock::now();
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the close
  total += Clock::now() - start;
  return answer;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  const int rounds = env_int("ROUNDS", 7);
  const int calls = env_int("CALLS", 2000);

  // A home of its own: no state file, so no session to restore.
  char home_template[] = "/tmp/vl-bootstrap-bench-XXXXXX";
  if (!mkdtemp(home_template)) return 1;
  const std::filesystem::path home = home_template;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "LOCALAPPDATA" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME" &&
        name != "VL_BASE_URL") {
      env_text.push_back(entry);
    }
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("LOCALAPPDATA=" + (home / "AppData" / "Local").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env_text.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string engine = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vellora-engine").string();
  std::vector<std::string> arg_text = {engine, "--token", "bench"};
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", engine.c_str());
    return 1;
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  int port = 0;
  std::sscanf(line.c_str(), "VL_ENGINE_READY %d", &port);
  int status = 0;
  auto finish = [&](int code) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return code;
  };
  if (port <= 0) {
    std::fprintf(stderr, "the engine did not announce itself\n");
    return finish(1);
  }

  asio::io_context io;
  const std::string poll = request_for("poll");
  const std::string bootstrap = request_for("bootstrap");
  Clock::duration ignored{};
  const std::string record = call(io, port, bootstrap, false, ignored);
  if (record.find("\"account\": null") == std::string::npos) {
    std::fprintf(stderr, "bootstrap did not answer a record without a session\n");
    return finish(1);
  }
  const std::size_t record_bytes = record.size() - record.find("\r\n\r\n") - 4;
  // Warm both paths up.
  for (int i = 0; i < 200; ++i) {
    call(io, port, poll, false, ignored);
    call(io, port, bootstrap, false, ignored);
  }

  std::vector<double> whole_ratios, answer_ratios;
  for (int round = 0; round < rounds; ++round) {
    double mean_us[2][2] = {};  // [poll, bootstrap][whole, answer only]
    for (int turn = 0; turn < 2; ++turn) {
      for (int k = 0; k < 2; ++k) {
        // Odd rounds start with bootstrap.
        const int which = (k + round) % 2;
        Clock::duration total{};
        for (int i = 0; i < calls; ++i) call(io, port, which ? bootstrap : poll, turn == 1, total);
        mean_us[which][turn] = std::chrono::duration<double, std::micro>(total).count() / calls;
      }
    }
    whole_ratios.push_back(mean_us[1][0] / mean_us[0][0]);
    answer_ratios.push_back(mean_us[1][1] / mean_us[0][1]);
    std::printf("round %d: whole call poll %.1f us, bootstrap %.1f us (%.2f); answer alone poll %.1f us, "
                "bootstrap %.1f us (%.2f)\n",
                round + 1, mean_us[0][0], mean_us[1][0], whole_ratios.back(), mean_us[0][1], mean_us[1][1],
                answer_ratios.back());
  }
  const double whole = median(whole_ratios);
  const double answer = median(answer_ratios);
  std::printf("bootstrap record: %zu bytes\n", record_bytes);
  std::printf("bootstrap / poll, whole call: %.2f (bound 1.5); answer alone: %.2f\n", whole, answer);
  return finish(whole <= 1.5 ? 0 : 2);
}
