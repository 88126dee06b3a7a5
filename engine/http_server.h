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
// no thread however many connections it opens, and what it holds otherwise is bounded by the
// server's limits (ServerLimits): server_limits.h says what each of them bounds and what happens
// to a connection past it.
//
// After a burst of connections, once the server is quiet again, the free memory of the C
// library's heaps goes back to the system.
#pragma once

#include <memory>
#include <stdexcept>

#include "engine/call_handler.h"
#include "engine/server_limits.h"

namespace vl_cep_engine {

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
