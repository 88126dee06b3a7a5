// The panel's poll while a local process that holds no token floods the engine with
// connections, against the same engine with no flood, measured in one run; and what the engine
// holds once each flood is over.
//
//   flood_bench      ROUNDS (default 5), SECONDS per phase (default 12), CONNECTIONS (default 2000)
//   KINDS=<k,...>    the floods to measure, of silent, heads, slowloris (default: all three)
//   RATE             new connections a second of the heads flood (default 7800)
//   ENGINE=<path>    measures another build of the engine (default: vellora-engine beside this)
//   NOFILE=<s>:<h>   starts the engine with these descriptor limits, through prlimit
//
// One engine, with no remembered session. For each kind of flood, each round has two phases of
// SECONDS each: a quiet one, and one in which CONNECTIONS connections are held open; whenever
// the engine closes one, it is opened again at once. The kinds: silent (not a byte sent),
// heads (a whole POST head announcing a body, without the token, the body never sent; RATE new
// ones a second, each held until the engine closes it, at most CONNECTIONS at once) and
// slowloris (the first bytes of a head, never the rest). Throughout both phases a client polls
// as the panel does, each call on a connection of its own and the next one sent once the
// answer is read, and records each call's time (connect, send, answer read to the close). The
// figure is the median over the rounds of the 99th percentile of a round's flooded phase
// divided by that of its quiet phase (the two phases of a round are next to each other, so a
// change in this shared machine's load meets both alike).
//
// After each kind's rounds the flood ends, and once the engine is idle again its threads,
// descriptors and resident memory are compared with those it had idle before the first flood;
// the same after 100 concurrent save_prefs of 5 MiB each. The program exits non-zero when a
// poll failed, a p99 ratio is above 2, the threads or descriptors are not back to idle, or the
// resident memory is above 1.5 times the idle one.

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
#include <deque>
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

// What a flooding connection sends once connected.
std::string first_bytes(const std::string& kind) {
  if (kind == "heads") return "POST /call HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
  if (kind == "slowloris") return "POST /call HTTP/1.0\r\nX-";
  return "";
}

int flood_connection(int port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd >= 0 && !bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Holds `count` connections of `kind` open until `stop`. Silent and slowloris connections are
// opened again at once whenever the engine closes one. Heads are answered at once, so they come
// at `rate` a second instead, each held until the engine closes it or, past `count` held, the
// oldest is closed. Counts the renewals.
void flood(int port, const std::string& kind, int count, int rate, const std::atomic<bool>& stop, long& renewed) {
  const std::string bytes = first_bytes(kind);
  const bool paced = kind == "heads";
  std::deque<pollfd> fds;
  if (!paced) {
    for (int i = 0; i < count; ++i) fds.push_back({flood_connection(port, bytes), POLLIN, 0});
  }
  const auto started = Clock::now();
  long opened = 0;
  while (!stop.load()) {
    if (paced) {
      const long due = static_cast<long>(std::chrono::duration<double>(Clock::now() - started).count() * rate);
      for (; opened < due; ++opened) {
        fds.push_back({flood_connection(port, bytes), POLLIN, 0});
        ++renewed;
        if (static_cast<int>(fds.size()) > count) {
          close(fds.front().fd);
          fds.pop_front();
        }
      }
    }
    std::vector<pollfd> ready(fds.begin(), fds.end());
    if (poll(ready.data(), ready.size(), paced ? 1 : 50) <= 0) continue;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      if (ready[i].revents == 0) continue;
      char buffer[512];
      if (recv(ready[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;  // an answer: read to the close
      if (paced) continue;  // kept until it is the oldest
      close(ready[i].fd);
      fds[i].fd = flood_connection(port, bytes);
      ++renewed;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
}

// A figure of /proc/<pid>/status ("Threads", "VmRSS"), or -1.
long status_figure(pid_t pid, const std::string& name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, (name + ":").c_str(), name.size() + 1) == 0) value = std::atol(line + name.size() + 1);
  }
  std::fclose(f);
  return value;
}

long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Held {
  long threads, descriptors, rss_kib;
};

Held held_by(pid_t pid) { return {status_figure(pid, "Threads"), descriptors(pid), status_figure(pid, "VmRSS")}; }

}  // namespace

int main() {
  const int rounds = env_int("ROUNDS", 5);
  const int seconds = env_int("SECONDS", 12);
  const int connections = env_int("CONNECTIONS", 2000);
  const int rate = env_int("RATE", 7800);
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

  // Idle: what the engine holds once it has served, and waits.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Held idle = held_by(pid);
  std::printf("idle: %ld threads, %ld descriptors, %ld KiB resident\n", idle.threads, idle.descriptors, idle.rss_kib);
  bool ok = true;

  // Waits until the engine is idle again (its descriptors back to the idle count, or 30 s),
  // then a little more, and compares what it holds with `idle`.
  auto after = [&](const std::string& what) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && descriptors(pid) > idle.descriptors) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Held now = held_by(pid);
    const double rss = static_cast<double>(now.rss_kib) / static_cast<double>(std::max(1L, idle.rss_kib));
    std::printf("after %s: %ld threads, %ld descriptors, %ld KiB resident (%.2fx idle; bound 1.5)\n", what.c_str(),
                now.threads, now.descriptors, now.rss_kib, rss);
    if (now.threads > idle.threads || now.descriptors > idle.descriptors || rss > 1.5) ok = false;
  };

  std::vector<std::string> kinds = {"silent", "heads", "slowloris"};
  if (const char* k = std::getenv("KINDS"); k && *k) {
    kinds.clear();
    std::string text = k;
    for (std::size_t from = 0; from <= text.size();) {
      std::size_t comma = text.find(',', from);
      if (comma == std::string::npos) comma = text.size();
      if (comma > from) kinds.push_back(text.substr(from, comma - from));
      from = comma + 1;
    }
  }
  for (const std::string& kind : kinds) {
    std::vector<double> quiet, flooded, ratios;
    long failed[2] = {0, 0};
    long renewed = 0;
    long flood_threads = 0;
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
      std::thread flooder([&] { flood(port, kind, connections, rate, stop, renewed_now); });
      // The connections are all opened before the phase is timed: the figure is the poll's while
      // they are held and renewed, not while the first ones are being set up.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      measure(flooded, failed[1]);
      flood_threads = std::max(flood_threads, status_figure(pid, "Threads"));
      stop.store(true);
      flooder.join();
      renewed += renewed_now;

      std::vector<double> q(quiet.begin() + quiet_from, quiet.end()), f(flooded.begin() + flooded_from, flooded.end());
      ratios.push_back(percentile(f, 0.99) / std::max(1.0, percentile(q, 0.99)));
      std::printf("%s round %d: quiet %zu polls, p50 %.0f us, p99 %.0f us; flooded %zu polls, p50 %.0f us, p99 %.0f us, "
                  "max %.0f us, %ld connections renewed; p99 ratio %.2f\n",
                  kind.c_str(), round + 1, q.size(), percentile(q, 0.5), percentile(q, 0.99), f.size(),
                  percentile(f, 0.5), percentile(f, 0.99), percentile(f, 1.0), renewed_now, ratios.back());
    }
    std::printf("%s: quiet: %zu polls, p99 %.0f us (%ld failed); flooded by %d connections: %zu polls, p99 %.0f us, "
                "max %.0f us (%ld failed, %ld renewed, %ld threads at the end of a flood)\n",
                kind.c_str(), quiet.size(), percentile(quiet, 0.99), failed[0], connections, flooded.size(),
                percentile(flooded, 0.99), percentile(flooded, 1.0), failed[1], renewed, flood_threads);
    const double ratio = percentile(ratios, 0.5);
    std::printf("%s: poll p99, flooded / quiet, median of %d rounds: %.2f (bound 2)\n", kind.c_str(), rounds, ratio);
    if (!(ratio > 0 && ratio <= 2) || failed[1] != 0) ok = false;
    after(kind + " flood");
  }

  // 100 concurrent save_prefs of 5 MiB each.
  {
    const std::string prefs = "{\"method\": \"save_prefs\", \"args\": [{\"note\": \"" + std::string(5 * 1024 * 1024, 'p') + "\"}]}";
    const std::string save = "POST /call HTTP/1.0\r\nX-VL-Token: bench\r\nContent-Length: " + std::to_string(prefs.size()) +
                             "\r\n\r\n" + prefs;
    std::atomic<int> saved{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < 100; ++i) {
      savers.emplace_back([&] {
        if (timed_poll(port, save) >= 0) ++saved;
      });
    }
    for (auto& t : savers) t.join();
    std::printf("save_prefs of 5 MiB: %d of 100 answered 200\n", saved.load());
    if (saved.load() != 100) ok = false;
    after("100 concurrent save_prefs of 5 MiB");
  }
  return finish(ok ? 0 : 2);
}
