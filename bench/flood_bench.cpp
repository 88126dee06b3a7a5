// The panel's poll while a local process floods the engine with silent connections, against the
// same engine with no flood, measured in one run.
//
//   flood_bench      ROUNDS (default 5), SECONDS per phase (default 12), CONNECTIONS (default 2000)
//   ENGINE=<path>    measures another build of the engine (default: vellora-engine beside this)
//   NOFILE=<s>:<h>   starts the engine with these descriptor limits, through prlimit
//
// One engine, with no remembered session. Each round has two phases of SECONDS each: a quiet
// one, and one in which CONNECTIONS connections are held open without a byte sent; whenever
// the engine closes one (at its head deadline, or to make room), it is opened again at once.
// Throughout both phases a client polls as the panel does, each call on a connection of its own
// and the next one sent once the answer is read, and records each call's time (connect, send,
// answer read to the close). The figure is the median over the rounds of the 99th percentile of
// a round's flooded phase divided by that of its quiet phase (the two phases of a round are
// next to each other, so a change in this shared machine's load meets both alike); the
// program exits non-zero above 2, or when a poll failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One poll on a new connection; answers its time in microseconds, or -1 when it failed.
double timed_poll(int port, const std::string& request) {
  auto start = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return -1;
  timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (!ok || answer.rfind("HTTP/1.0 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Holds `count` silent connections open until `stop`, opening a new one for each the engine
// closes. Counts the renewals.
void flood(int port, int count, const std::atomic<bool>& stop, long& renewed) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({connect_to(port), POLLIN, 0});
  while (!stop.load()) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      char c;
      if (recv(p.fd, &c, 1, MSG_DONTWAIT) > 0) continue;  // an answer: not expected, ignored
      close(p.fd);
      p.fd = connect_to(port);
      ++renewed;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
}

}  // namespace

int main() {
  const int rounds = env_int("ROUNDS", 5);
  const int seconds = env_int("SECONDS", 12);
  const int connections = env_int("CONNECTIONS", 2000);
  const std::uint64_t own_limit = vl_platform::resources::raise_descriptor_limit();
  if (own_limit != 0 && own_limit < static_cast<std::uint64_t>(connections) + 100) {
    std::fprintf(stderr, "this program may open only %llu descriptors\n", static_cast<unsigned long long>(own_limit));
    return 1;
  }

  char home_template[] = "/tmp/vl-flood-bench-XXXXXX";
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

  const char* engine_env = std::getenv("ENGINE");
  const std::string engine = engine_env && *engine_env
                                 ? std::string(engine_env)
                                 : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vellora-engine").string();
  std::vector<std::string> arg_text;
  if (const char* nofile = std::getenv("NOFILE"); nofile && *nofile) {
    arg_text = {"/usr/bin/prlimit", std::string("--nofile=") + nofile, "--"};
  }
  arg_text.insert(arg_text.end(), {engine, "--token", "bench"});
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
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return 1;
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  int port = 0;
  std::sscanf(line.c_str(), "VL_ENGINE_READY %d", &port);
  auto finish = [&](int code) {
    int status = 0;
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

  const std::string body = "{\"method\": \"poll\", \"args\": []}";
  const std::string request = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VL-Token: bench\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < 200; ++i) timed_poll(port, request);

  std::vector<double> quiet, flooded, ratios;
  long failed[2] = {0, 0};
  long renewed = 0;
  auto measure = [&](std::vector<double>& into, long& failures) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      double us = timed_poll(port, request);
      if (us < 0) {
        ++failures;
      } else {
        into.push_back(us);
      }
    }
  };
  for (int round = 0; round < rounds; ++round) {
    const size_t quiet_from = quiet.size(), flooded_from = flooded.size();
    measure(quiet, failed[0]);

    std::atomic<bool> stop{false};
    long renewed_now = 0;
    std::thread flooder([&] { flood(port, connections, stop, renewed_now); });
    // The connections are all opened before the phase is timed: the figure is the poll's while
    // they are held and renewed, not while the first ones are being set up.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(flooded, failed[1]);
    stop.store(true);
    flooder.join();
    renewed += renewed_now;

    std::vector<double> q(quiet.begin() + quiet_from, quiet.end()), f(flooded.begin() + flooded_from, flooded.end());
    ratios.push_back(percentile(f, 0.99) / std::max(1.0, percentile(q, 0.99)));
    std::printf("round %d: quiet %zu polls, p50 %.0f us, p99 %.0f us; flooded %zu polls, p50 %.0f us, p99 %.0f us, "
                "max %.0f us, %ld connections renewed; p99 ratio %.2f\n",
                round + 1, q.size(), percentile(q, 0.5), percentile(q, 0.99), f.size(), percentile(f, 0.5),
                percentile(f, 0.99), percentile(f, 1.0), renewed_now, ratios.back());
  }
  std::printf("quiet: %zu polls, p99 %.0f us (%ld failed); flooded by %d silent connections: %zu polls, p99 %.0f us, "
              "max %.0f us (%ld failed, %ld renewed)\n",
              quiet.size(), percentile(quiet, 0.99), failed[0], connections, flooded.size(), percentile(flooded, 0.99),
              percentile(flooded, 1.0), failed[1], renewed);
  const double ratio = percentile(ratios, 0.5);
  std::printf("poll p99, flooded / quiet, median of %d rounds: %.2f (bound 2)\n", rounds, ratio);
  return finish(ratio > 0 && ratio <= 2 && failed[1] == 0 ? 0 : 2);
}
