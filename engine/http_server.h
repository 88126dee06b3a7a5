// The loopback HTTP server: bound to 127.0.0.1 only, it answers in HTTP/1.0, closes every
// connection after one request, and serves each request on a thread of its own, so that a
// status check waiting 30 s or a capture waiting 180 s never holds up the panel's polling.
// There is no fixed pool and no per-request log.
//
// The thread that runs serve() accepts connections and reads their request heads, all of them
// at once, without blocking: a connection costs a thread only once its head has arrived whole.
// One more thread of the server starts the request threads, since that costs more than all
// else done for a request and would otherwise hold up the reading of other heads.
// So a local process that opens many connections and says nothing on them holds no thread and
// cannot keep the panel's requests from being read.
//
// POST requests go to the /call handler (call_handler.h). Every other method is answered here
// with 501 and never reaches the handler (nor resets the idle clock). A request whose head
// cannot be read is answered 400 {"error": "bad request: ..."}; when it is a POST it passes
// through the handler, which resets the idle clock first.
//
// Limits, so that no client can hold a thread, the descriptors or the memory for ever:
//   * the request head (request line and headers) must arrive within HEAD_TIMEOUT of the
//     connection being accepted and be at most HEAD_LIMIT bytes; a connection that sends nothing
//     in that time is closed without an answer, one that sent part of a head gets a 400;
//   * at most `unfinished_limit` connections may be open that have not finished their head (or
//     are being refused for one that could not be read); one more, or a connection that cannot
//     be accepted for want of descriptors or socket buffers, closes the oldest of them without
//     an answer;
//   * the body is read only once the token and the path have passed, and may pause for at most
//     BODY_IDLE_TIMEOUT between two arrivals of bytes; a body that stalls longer, or ends before
//     its Content-Length, gets a 400;
//   * a body announced (or found, when sent in chunks) larger than BODY_LIMIT is not read and
//     gets a 400; the server goes on serving;
//   * writing the answer may take at most WRITE_TIMEOUT.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "engine/call_handler.h"

namespace vl_cep_engine {

inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds BODY_IDLE_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{30'000};
inline constexpr std::uint64_t BODY_LIMIT = 128ull * 1024 * 1024;  // 128 MiB
inline constexpr std::uint32_t HEAD_LIMIT = 64 * 1024;             // 64 KiB
inline constexpr std::size_t UNFINISHED_LIMIT = 4096;

struct ServerLimits {
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_idle_timeout = BODY_IDLE_TIMEOUT;
  std::chrono::milliseconds write_timeout = WRITE_TIMEOUT;
  std::uint64_t body_limit = BODY_LIMIT;
  std::uint32_t head_limit = HEAD_LIMIT;
  std::size_t unfinished_limit = UNFINISHED_LIMIT;  // at least 1
};

// The limit on unfinished connections for a process that may hold `descriptor_limit`
// descriptors (0: no limit known): UNFINISHED_LIMIT, but never more than three quarters of the
// descriptors, so that the requests being served, the state and log files and the service
// client's connections always find one free.
std::size_t unfinished_limit_for(std::uint64_t descriptor_limit);

// The port given cannot be a TCP port.
class PortOutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1:`port` (0 lets the system pick a free port) and starts listening at once.
  // Throws PortOutOfRange for a port outside 0..65535 and boost::system::system_error when the
  // port cannot be bound (already taken, for instance).
  LoopbackServer(CallHandler& handler, long long port, ServerLimits limits = {});
  // Stops accepting, closes the unfinished connections and waits for the requests being
  // served. Call only once serve() has returned (or was never called). The engine never
  // destroys its server; tests do.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The bound port, never 0.
  int port() const;

  // Accepts connections and reads their heads on the calling thread until stop(); each request
  // whose head arrived is served on a new thread, which a launcher thread of the server starts.
  // Returns once the launcher has started a thread for every such request.
  void serve();

  // Makes serve() return once it has closed the listening socket and the unfinished
  // connections; safe from any thread, also before serve() runs.
  void stop();

  // The server's inner workings, defined in http_server.cpp only.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vl_cep_engine
