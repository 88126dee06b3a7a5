// The loopback server's request reader with the /call handler behind it: any bytes a local
// program may send to the engine's port.
//
// The input is sent as it is on a connection of its own to a server bound in this process
// (real handler, real method table, real Api), and the connection's sending side is then
// closed. The server must answer within its limits and close, and its answer must be HTTP/1.0
// with the status's own reason phrase, the headers Server, Date, Content-Type
// "application/json; charset=utf-8" and a Content-Length that is the body's length (a HEAD
// answer has no body), and a body that is one JSON object in the wire form, of a status and a
// form the protocol allows: 200 {"result"}, 400 "bad request: ", 403 "bad token", 404 "not
// found" or "no such method: ", 500 with its log entry, and 501 only for another method than
// POST. Only a connection that sent nothing may be closed without an answer.
//
// The server's head limit and body limit are lowered to HEAD_LIMIT_HERE and BODY_LIMIT_HERE,
// and the run's longest input (-max_len in http_request_fuzz.flags) is above both, so that
// heads and trailers past the limit and bodies on either side of it are reached in every run.
#include <pthread.h>
#include <signal.h>

#include <boost/beast/http/status.hpp>
#include <fstream>
#include <thread>

#include "engine/http_server.h"
#include "fuzz/call_rules.h"
#include "fuzz/loopback_exchange.h"

namespace {

constexpr std::uint32_t HEAD_LIMIT_HERE = 8 * 1024;
constexpr std::uint64_t BODY_LIMIT_HERE = 16 * 1024;

// libFuzzer's SIGALRM is to reach the thread that runs the inputs, never the server's threads,
// whose blocking reads it would cut short: the server and its threads are made with the signal
// blocked, which every thread they start inherits.
class AlarmBlocked {
 public:
  AlarmBlocked() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before_);
  }
  ~AlarmBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

struct Server {
  vl_cep_engine::LoopbackServer server;
  static vl_cep_engine::ServerLimits limits() {
    vl_cep_engine::ServerLimits l;
    l.head_timeout = std::chrono::milliseconds(3000);
    l.body_idle_timeout = std::chrono::milliseconds(3000);
    l.write_timeout = std::chrono::milliseconds(3000);
    l.head_limit = HEAD_LIMIT_HERE;
    l.body_limit = BODY_LIMIT_HERE;
    return l;
  }
  explicit Server(vl_cep_engine::CallHandler& handler) : server(handler, 0, limits()) {
    std::thread([this] { server.serve(); }).detach();
  }
  static Server& get() {
    static Server* s = [] {
      vl_cep_engine::CallHandler& handler = *vl_fuzz::EngineWorld::get().handler;  // the Api's threads as they are
      AlarmBlocked blocked;
      return new Server(handler);
    }();
    return *s;
  }
};

// The threads of this process, from /proc/self/status.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Waits, for at most a few seconds, until the request threads that served the input have ended.
// A request thread may outlive the answer by design (it waits for the client to close before it
// closes, when the request left bytes unread), and objects on its stack would then count as
// leaks in libFuzzer's check between inputs. The server starts some threads of its own when it
// first needs them; a count that does not come down in time is taken as the new idle count.
void wait_for_request_threads() {
  static int idle = threads_now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int now = threads_now();
  while (now > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    now = threads_now();
  }
  idle = now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl_fuzz;
  EngineWorld& world = EngineWorld::get();
  Server& server = Server::get();
  world.sign_in(size > 0 && data[size - 1] % 2 == 1);
  const std::string request(reinterpret_cast<const char*>(data), size);

  struct AfterTheInput {
    ~AfterTheInput() { wait_for_request_threads(); }
  } after_the_input;
  const std::size_t log_at = world.log_size();
  // Thousands of connections a second, each leaving its address pair in TIME_WAIT for a
  // minute: spread over many source hosts, they never run out of local ports.
  static int source = 0;
  const Exchange exchanged =
      exchange(server.server.port(), 2 + source++ % 200, request, std::chrono::milliseconds(15000));
  VL_FUZZ_CHECK(exchanged.connected, "could not connect to the server");
  const vl_test::HttpReply& reply = exchanged.reply;
  const std::string what = printable(reply.raw, 800) + "\nfor " + printable(request, 800);

  VL_FUZZ_CHECK(reply.closed, "the connection stayed open: " + what);
  if (!reply.answered) {
    VL_FUZZ_CHECK(request.empty(), "closed without an answer: " + what);
    return 0;
  }
  const std::string reason(
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(reply.status))));
  VL_FUZZ_CHECK(reply.status_line == "HTTP/1.0 " + std::to_string(reply.status) + " " + reason, what);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < reply.header_block.size();) {
    std::size_t end = reply.header_block.find("\r\n", at);
    if (end == std::string::npos) end = reply.header_block.size();
    names.push_back(reply.header_block.substr(at, reply.header_block.find(':', at) - at));
    at = end + 2;
  }
  VL_FUZZ_CHECK(names == (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}), what);
  VL_FUZZ_CHECK(reply.headers.at("content-type") == "application/json; charset=utf-8", what);
  const bool head_request = starts_with(request, "HEAD ");
  if (head_request && reply.status == 501) {
    VL_FUZZ_CHECK(reply.body.empty(), what);
    return 0;
  }
  VL_FUZZ_CHECK(reply.headers.at("content-length") == std::to_string(reply.body.size()), what);
  vl_cep_engine::Value payload;
  try {
    payload = vl_cep_engine::from_json_text(reply.body);
  } catch (const vl_cep_engine::JsonTextError& e) {
    VL_FUZZ_CHECK(false, std::string(e.what()) + ": " + what);
  }
  VL_FUZZ_CHECK(vl_cep_engine::to_wire(payload) == reply.body, "not in the wire form: " + what);
  if (reply.status == 501) VL_FUZZ_CHECK(!starts_with(request, "POST "), what);
  check_any_answer(reply.status, payload, world.log_from(log_at), request);
  return 0;
}
