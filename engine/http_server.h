// The loopback HTTP server: bound to 127.0.0.1 only, it answers in HTTP/1.0 and closes every
// connection after one request. There is no per-request log.
//
// One thread, the one that runs serve(), accepts the connections, reads their request heads,
// all of them at once and without blocking, and answers there every request it can refuse from
// its head alone:
//   * a method other than POST: 501, never reaching the /call handler (nor resetting the idle
//     clock);
//   * a head that cannot be read: 400 {"error": "bad request: ..."}; for a POST through the
//     handler, which resets the idle clock first;
//   * a wrong or missing token, a wrong path: the handler's 403 or 404 (call_handler.h), which
//     reset the idle clock too;
//   * a body announced larger than BODY_LIMIT: 400.
// Such an answer is followed by the end of our side and at most DRAIN_TIMEOUT of reading what the
// client still sends (so that it is not reset before it has read the answer), then the close.
// Only a request that passed all of this is given a request thread (http_server_requests.h),
// whose number is bounded; the body is read there. So a local process that has no token holds
// no thread however many connections it opens, and what it holds otherwise is bounded below.
//
// Limits, so that no client can hold a thread, the descriptors or the memory for ever:
//   * the request head (request line and headers) must arrive within HEAD_TIMEOUT of the
//     connection being accepted and be at most HEAD_LIMIT bytes; a connection that sends nothing
//     in that time is closed without an answer, one that sent part of a head gets a 400;
//   * at most `unfinished_limit` connections may be open on the heads' thread: those whose head
//     has not arrived whole and those being answered or drained there. One more, or a connection
//     that cannot be accepted for want of descriptors or socket buffers, closes the oldest of
//     them without an answer (or with what of its answer was written);
//   * at most `thread_limit` request threads run, and at most `waiting_limit` requests wait for
//     one; past that the oldest waiting request is closed without an answer;
//   * the body may pause for at most BODY_IDLE_TIMEOUT between two arrivals of bytes; a body
//     that stalls longer, or ends before its Content-Length, gets a 400;
//   * a body announced (or found, when sent in chunks) larger than BODY_LIMIT is not read and
//     gets a 400; the server goes on serving;
//   * writing an answer may take at most WRITE_TIMEOUT.
// After a burst of connections, once the server is quiet again, the free memory of the C
// library's heaps goes back to the system.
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
inline constexpr std::chrono::milliseconds DRAIN_TIMEOUT{2'000};
// The panel has a few requests open at a time: a poll, a status check, a capture, a sign-in.
inline constexpr std::size_t REQUEST_THREAD_LIMIT = 32;
// Requests that carry the token and wait (for the rest of their body, or for a thread) cost a
// descriptor each and no thread; as many may wait as may be unfinished.
inline constexpr std::size_t WAITING_LIMIT = UNFINISHED_LIMIT;

struct ServerLimits {
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_idle_timeout = BODY_IDLE_TIMEOUT;
  std::chrono::milliseconds write_timeout = WRITE_TIMEOUT;
  std::uint64_t body_limit = BODY_LIMIT;
  std::uint32_t head_limit = HEAD_LIMIT;
  std::size_t unfinished_limit = UNFINISHED_LIMIT;  // at least 1
  std::chrono::milliseconds drain_timeout = DRAIN_TIMEOUT;
  std::size_t thread_limit = REQUEST_THREAD_LIMIT;  // at least 1
  std::size_t waiting_limit = WAITING_LIMIT;
};

// The limit on unfinished connections for a process that may hold `descriptor_limit`
// descriptors (0: no limit known): UNFINISHED_LIMIT, but never more than three quarters of the
// descriptors, so that the requests being served, the state and log files and the service
// client's connections always find one free. The engine bounds the waiting requests the same.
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
  // Stops accepting, closes the connections on the heads' thread and waits for the requests
  // given a request thread. Call only once serve() has returned (or was never called). The engine never
  // destroys its server; tests do.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The bound port, never 0.
  int port() const;

  // Accepts connections, reads their heads and answers the refusals on the calling thread until
  // stop(); each request that passed is served on a request thread. The requests given a
  // thread may still be running when it returns.
  void serve();

  // Makes serve() return once it has closed the listening socket and the connections on the
  // heads' thread; safe from any thread, also before serve() runs.
  void stop();

  // The server's inner workings, defined in http_server.cpp only.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vl_cep_engine
