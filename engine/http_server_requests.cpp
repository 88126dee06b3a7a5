#include "engine/http_server_requests.h"

#include <boost/asio.hpp>

#include <chrono>
#include <thread>

#include "engine/http_server_answers.h"

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace vl_cep_engine {

using namespace http_answers;

namespace {

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

RequestThreads::RequestThreads(std::size_t thread_limit, std::size_t waiting_limit, Serve serve, StartThread start)
    : thread_limit_(thread_limit < 1 ? 1 : thread_limit),
      waiting_limit_(waiting_limit),
      serve_(std::move(serve)),
      start_(start ? std::move(start) : StartThread(start_detached)) {}

RequestThreads::~RequestThreads() {
  vl_platform::MutexLock hold(lock_);
  hold.wait(all_ended_, [this]() VL_REQUIRES(lock_) { return running_ == 0 && waiting_.empty(); });
}

std::size_t RequestThreads::running() {
  vl_platform::MutexLock hold(lock_);
  return running_;
}

void RequestThreads::give(std::unique_ptr<Incoming> request) noexcept {
  std::unique_ptr<Incoming> closed;  // closed once the lock is released
  {
    vl_platform::MutexLock hold(lock_);
    if (running_ >= thread_limit_) {
      try {
        waiting_.push_back(std::move(request));
      } catch (...) {
        return;  // no memory to wait: this connection closes with `request`
      }
      if (waiting_.size() > waiting_limit_) {
        closed = std::move(waiting_.front());
        waiting_.pop_front();
      }
      return;
    }
    ++running_;
  }
  try {
    // A std::function must be copyable, so the request travels in a shared pointer.
    auto first = std::make_shared<std::unique_ptr<Incoming>>(std::move(request));
    start_([this, first] { run(std::move(*first)); });
  } catch (...) {
    // No thread could be started: this connection closes with the function object that failed
    // to start, and every other goes on.
    vl_platform::MutexLock hold(lock_);
    --running_;
    all_ended_.notify_all();
  }
}

void RequestThreads::run(std::unique_ptr<Incoming> request) noexcept {
  for (;;) {
    serve_(std::move(request));
    vl_platform::MutexLock hold(lock_);
    if (waiting_.empty()) {
      --running_;
      all_ended_.notify_all();
      return;
    }
    request = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `bytes` to the non-blocking `socket` before `deadline`; false when it could
// not.
bool write_before(tcp::socket& socket, const std::string& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    error_code ec;
    sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (!ec) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      int ms = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
      int ready = asio::detail::socket_ops::poll_write(socket.native_handle(), 0, ms, ec);
      if (ready > 0) break;
      if (ready < 0 && ec != asio::error::interrupted) return false;
    }
  }
  return true;
}

}  // namespace

void serve_request(CallHandler& handler, const ServerLimits& limits, std::unique_ptr<Incoming> request) noexcept {
  try {
    PostRequest post;
    post.target = std::move(request->target);
    post.token = std::move(request->token);
    post.read_body = [&request] { return std::move(request->body); };
    Answer answer = handler.handle(post);
    std::string bytes = answer_bytes(answer.status, answer.payload, true);
    auto& socket = request->socket;
    error_code ignored;
    socket.non_blocking(true, ignored);
    write_before(socket, bytes, Clock::now() + limits.write_timeout);
    // The whole request was read, so nothing unread makes this close reset the connection.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  } catch (...) {
    // Nothing may leave a request thread; the connection is simply dropped.
  }
}

}  // namespace vl_cep_engine
