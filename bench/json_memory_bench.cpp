// What a parsed answer or request body costs in memory, against its size, with the reader that
// came before as the baseline in the same run.
//
//   build/release/bin/json_memory_bench            the cases below
//   build/release/bin/json_memory_bench --quick    bodies a tenth the size
//
// Each measurement runs in a child process of its own, so that one's heap never lends its
// freed pages to the next: the child builds the body, reads it, drops what it read and the
// body, and reports VmHWM (the peak resident memory of its life, the body included) and VmRSS
// once all is dropped (what a process keeps while idle after such an exchange). The baseline is
// the JSON library's own reader (nlohmann::ordered_json::parse), which read every service
// answer before; its children run under a 4 GiB address-space limit so that a runaway read
// ends in that child alone. Cases:
//   - a sync answer of `{}, ` items (300 MiB; 26 KB as zstd on the wire), read by the
//     service's lenient rules, once directly and once through the client over the fake backend;
//   - a panel body of `{}` items (99 MiB), read by the strict rules;
//   - a finished job whose result is a 100 MB data URL, read by the lenient rules.

#include "engine/wire.h"
#include "json/read.h"
#include "service/client.h"
#include "service/values.h"
#include "platform/fake_http_backend.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

std::string items(const std::string& head, const std::string& item, const std::string& sep, std::size_t bytes,
                  const std::string& tail) {
  std::string s;
  s.reserve(bytes + head.size() + tail.size() + item.size() + sep.size());
  s += head;
  while (s.size() < bytes) {
    if (s.size() > head.size()) s += sep;
    s += item;
  }
  s += tail;
  return s;
}

std::string sync_answer(std::size_t bytes) {
  return items(R"({"user": {"email": "a@example.test", "credits": 5, "history": [)", "{}", ", ", bytes, "]}}");
}
std::string panel_body(std::size_t bytes) { return items(R"({"method": "poll", "args": [)", "{}", ",", bytes, "]}"); }
std::string data_url_answer(std::size_t bytes) {
  std::string s = R"({"status": "completed", "result": "data:image/png;base64,)";
  s.reserve(s.size() + bytes + 2);
  s.append(bytes, 'A');
  s += "\"}";
  return s;
}

enum class Outcome { read, refused, out_of_memory };
const char* outcome_name(int code) {
  switch (code) {
    case 0: return "read";
    case 1: return "refused";
    case 2: return "bad_alloc";
    default: return "killed";
  }
}

struct Figures {
  int code = -1;  // an Outcome, or -1 when the child died (its signal in `signal`)
  int signal = 0;
  long peak_kb = 0;
  long idle_kb = 0;
};

// Runs `reader` on the body made by `make` in a child; a limit of 0 leaves memory unlimited.
Figures measure(const std::function<std::string()>& make, const std::function<Outcome(std::string&)>& reader,
                rlim_t limit) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (limit) {
      rlimit r{limit, limit};
      setrlimit(RLIMIT_AS, &r);
    }
    Figures f;
    {
      std::string body = make();
      try {
        f.code = static_cast<int>(reader(body));
      } catch (const std::bad_alloc&) {
        f.code = static_cast<int>(Outcome::out_of_memory);
      }
    }
    f.peak_kb = status_kb("VmHWM");
    f.idle_kb = status_kb("VmRSS");
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got) {
    f = {};
    f.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return f;
}

void row(const char* what, const char* reader, std::size_t body_bytes, const Figures& f) {
  if (f.code < 0) {
    std::printf("| %s | %s | %.0f | died (signal %d) | | |\n", what, reader, body_bytes / kMiB, f.signal);
    return;
  }
  std::printf("| %s | %s | %.0f | %s | %.0f (%.1fx) | %.0f |\n", what, reader, body_bytes / kMiB, outcome_name(f.code),
              f.peak_kb / 1024.0, f.peak_kb * 1024.0 / body_bytes, f.idle_kb / 1024.0);
}

Outcome library_reader(std::string& body) {
  vl_json::Value v = vl_json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Outcome::refused : Outcome::read;
}
Outcome lenient_reader(std::string& body) {
  return vl_client::parse_answer(body).is_discarded() ? Outcome::refused : Outcome::read;
}
Outcome strict_reader(std::string& body) {
  try {
    vl_cep_engine::from_json_text(body);
    return Outcome::read;
  } catch (const vl_json::JsonTextError&) {
    return Outcome::refused;
  }
}

// The sync through the client, its session over the fake backend: the body travels as the
// backend's answer, the session's response and the client's answer, as over a socket.
Outcome client_sync(std::string& body) {
  vl_test::FakeHttpBackend http;
  http.reply("GET", "/api/user/sync", vl_test::FakeReply::answer(200, std::move(body)));
  body = std::string();
  vl_client::ClientSettings s;
  s.http_backend = http.factory();
  vl_client::VelloraClient client("https://svc.test", s);
  client.set_token("t");
  try {
    client.sync();
    return Outcome::read;
  } catch (const vl_client::VLError&) {
    return Outcome::refused;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t scale = quick ? 10 : 1;
  const rlim_t kBaselineLimit = rlim_t(4) << 30;
  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::size_t bytes;
  };
  const std::size_t sync_bytes = 300 * 1024 * 1024 / scale;
  const std::size_t panel_bytes = 99 * 1024 * 1024 / scale;
  const std::size_t url_bytes = 100 * 1000 * 1000 / scale;
  std::printf("| body | reader | body MiB | outcome | peak RSS MiB (x body) | idle-after RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|\n");
  row("nothing read: the bench's own size", "none", 1, measure([] { return std::string(); },
                                                                 [](std::string&) { return Outcome::read; }, 0));
  for (std::size_t bytes : {sync_bytes / 30, sync_bytes}) {
    auto make = [bytes] { return sync_answer(bytes); };
    row("sync answer of {}, items", "library (before)", bytes, measure(make, library_reader, kBaselineLimit));
    row("sync answer of {}, items", "lenient", bytes, measure(make, lenient_reader, 0));
    row("sync answer of {}, items", "client sync, fake backend", bytes, measure(make, client_sync, 0));
  }
  {
    // The largest answer of such items that is still read: just under the value bound.
    const std::size_t bytes = 4 * (vl_json::MAX_JSON_VALUES - 10);
    auto make = [bytes] { return sync_answer(bytes); };
    row("sync answer of {}, items, at the bound", "library (before)", bytes,
        measure(make, library_reader, kBaselineLimit));
    row("sync answer of {}, items, at the bound", "lenient", bytes, measure(make, lenient_reader, 0));
  }
  for (std::size_t bytes : {panel_bytes / 10, panel_bytes}) {
    auto make = [bytes] { return panel_body(bytes); };
    row("panel body of {} items", "library (before)", bytes, measure(make, library_reader, kBaselineLimit));
    row("panel body of {} items", "strict", bytes, measure(make, strict_reader, 0));
  }
  for (std::size_t bytes : {url_bytes / 10, url_bytes}) {
    auto make = [bytes] { return data_url_answer(bytes); };
    row("finished job, data URL", "library (before)", bytes, measure(make, library_reader, kBaselineLimit));
    row("finished job, data URL", "lenient", bytes, measure(make, lenient_reader, 0));
  }
  return 0;
}
