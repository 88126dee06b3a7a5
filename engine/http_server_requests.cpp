#include "engine/http_server_requests.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <thread>

#include "engine/http_server_answers.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace vl_cep_engine {

using namespace http_answers;

RequestThreads::RequestThreads(std::size_t thread_limit, std::size_t waiting_limit, Serve serve)
    : thread_limit_(thread_limit < 1 ? 1 : thread_limit), waiting_limit_(waiting_limit), serve_(std::move(serve)) {}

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
    std::thread([this, first = std::move(request)]() mutable { run(std::move(first)); }).detach();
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

// The connection's socket as a blocking stream whose every read and write gives up at a
// deadline. The socket is switched to non-blocking mode and each wait for it is a poll with the
// time left, so a request thread needs nothing but its socket: no event loop of its own.
class DeadlineStream {
 public:
  explicit DeadlineStream(tcp::socket& socket) : socket_(socket) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // The following reads and writes must finish within `limit` from now.
  void limit_to(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait_until_ready(false, ec)) return 0;
    }
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait_until_ready(true, ec)) return 0;
    }
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket can be read (or written) or the deadline passes; false with `ec`
  // set (beast::error::timeout at the deadline) when the caller is to give up.
  bool wait_until_ready(bool for_write, error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      int ms = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
      namespace ops = asio::detail::socket_ops;
      int ready = for_write ? ops::poll_write(socket_.native_handle(), 0, ms, ec)
                            : ops::poll_read(socket_.native_handle(), 0, ms, ec);
      if (ready > 0) {
        ec.clear();
        return true;
      }
      if (ready < 0 && ec != asio::error::interrupted) return false;
      // Timed out (the loop notices the deadline) or interrupted by a signal: look again.
    }
  }

  tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::now();
};

// One POST request whose head passed, served with blocking calls.
class Connection {
 public:
  Connection(CallHandler& handler, const ServerLimits& limits, std::unique_ptr<Incoming> in)
      : handler_(handler), limits_(limits), in_(std::move(in)), stream_(in_->socket) {}

  void serve() {
    const auto& request = in_->head.get();
    PostRequest post;
    post.target = std::string(request.target());
    if (auto it = request.find("X-VL-Token"); it != request.end()) post.token = std::string(it->value());
    post.read_body = [this] { return read_body(); };
    Answer answer = handler_.handle(post);
    write_answer(answer.status, answer.payload);
    close();
  }

 private:
  std::string read_body() {
    auto& head = in_->head;
    if (auto length = head.content_length(); length && *length > limits_.body_limit) {
      throw BodyError("the body of " + std::to_string(*length) + " bytes is larger than the limit of " +
                      mebibytes(limits_.body_limit));
    }
    body_started_ = true;
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(limits_.body_limit);
    const auto announced = body.content_length();
    auto got = [&body] { return std::to_string(body.get().body().size()); };
    auto of = [&announced] { return announced ? " of " + std::to_string(*announced) : std::string(); };
    while (!body.is_done()) {
      stream_.limit_to(limits_.body_idle_timeout);
      error_code ec;
      try {
        http::read_some(stream_, in_->buffer, body, ec);
      } catch (const std::length_error&) {
        // The parser keeps every field, those of a chunked body's trailer too, in a form whose
        // lengths are 16 bits wide, and throws for one that does not fit.
        throw BodyError("the body's trailer holds a field longer than 64 KiB");
      }
      if (!ec) continue;
      if (ec == http::error::body_limit) {
        throw BodyError("the body is larger than the limit of " + mebibytes(limits_.body_limit));
      }
      if (ec == beast::error::timeout) {
        throw BodyError("the body stopped arriving after " + got() + of() + " bytes (nothing came for " +
                        duration_text(limits_.body_idle_timeout) + ")");
      }
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        throw BodyError("the body ended after " + got() + of() + " bytes");
      }
      throw BodyError("the body could not be read (" + ec.message() + ")");
    }
    body_consumed_ = true;
    return std::move(body.get().body());
  }

  void write_answer(int status, const Value& payload) {
    std::string out = answer_bytes(status, payload, true);
    stream_.limit_to(limits_.write_timeout);
    error_code ignored;
    asio::write(stream_, asio::buffer(out), ignored);
  }

  // Ends the connection. When the request may still have unread bytes, the answer is first
  // followed by the end of our side and a short wait for the client to close: closing a socket
  // with unread input makes the system reset the connection, and the client might then lose the
  // answer it has not read yet.
  void close() {
    error_code ignored;
    auto& socket = in_->socket;
    if (!socket.is_open()) return;
    bool unread = !body_consumed_ && (body_started_ || in_->buffer.size() > 0 || !in_->head.is_done());
    if (unread) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      stream_.limit_to(limits_.drain_timeout);
      char scratch[16 * 1024];
      for (;;) {
        error_code ec;
        stream_.read_some(asio::buffer(scratch), ec);
        if (ec) break;
      }
    }
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  CallHandler& handler_;
  const ServerLimits& limits_;
  std::unique_ptr<Incoming> in_;
  DeadlineStream stream_;
  bool body_started_ = false;   // the head's parser has been moved into the body's parser
  bool body_consumed_ = false;  // the whole body was read
};

}  // namespace

void serve_request(CallHandler& handler, const ServerLimits& limits, std::unique_ptr<Incoming> request) noexcept {
  try {
    Connection connection(handler, limits, std::move(request));
    connection.serve();
  } catch (...) {
    // Nothing may leave a request thread; the connection is simply dropped.
  }
}

}  // namespace vl_cep_engine
