// The request threads of the loopback server: a request whose head and body have been read,
// on the thread that reads the heads, is served here, with blocking calls, on a thread of its
// own, so that a status check waiting 30 s or a capture waiting 180 s holds up no other
// request. A request thread spends its time in the operation alone: no client can hold one by
// sending slowly.
//
// Only requests that carry the token come this far, so their number is the panel's to choose;
// still it is bounded. At most `thread_limit` request threads run at once. A request that
// finds them all busy waits for the first to finish; at most `waiting_limit` requests wait,
// and one more closes the oldest waiting one without an answer. A request being served is
// never cut short for another, however long it takes. A thread that cannot be started closes
// its own connection only. A request thread that finishes takes the oldest waiting request,
// and ends when none waits, so an idle engine runs no request thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/call_handler.h"
#include "engine/server_limits.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

// A POST request read whole, its token and path passed, with the socket to answer on.
struct Incoming {
  explicit Incoming(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  std::string target;
  std::optional<std::string> token;
  std::string body;
};

class RequestThreads {
 public:
  using Serve = std::function<void(std::unique_ptr<Incoming>)>;
  // Runs `body` on a new thread that nobody joins; throws when no thread can be started.
  using StartThread = std::function<void(std::function<void()> body)>;
  // `serve` is called on a request thread for each request; it must not throw. `start` starts
  // the threads (by default a detached std::thread).
  RequestThreads(std::size_t thread_limit, std::size_t waiting_limit, Serve serve, StartThread start = {});
  // Waits until every request given has been served or closed.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Serves `request` on a request thread, at once or once one is free (see above). Never throws.
  void give(std::unique_ptr<Incoming> request) noexcept;

  // Request threads running now.
  std::size_t running();

 private:
  void run(std::unique_ptr<Incoming> first) noexcept;

  const std::size_t thread_limit_;
  const std::size_t waiting_limit_;
  const Serve serve_;
  const StartThread start_;
  vl_platform::Mutex lock_;
  std::condition_variable_any all_ended_;
  std::size_t running_ VL_GUARDED_BY(lock_) = 0;
  std::deque<std::unique_ptr<Incoming>> waiting_ VL_GUARDED_BY(lock_);
};

// Serves one request read on the heads' thread: hands it to `handler`, writes the answer
// within the write time-out of `limits`, and closes the connection. Never throws.
void serve_request(CallHandler& handler, const ServerLimits& limits, std::unique_ptr<Incoming> request) noexcept;

}  // namespace vl_cep_engine
