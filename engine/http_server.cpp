#include "engine/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "engine/wire.h"
#include "platform/local_time.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace vl_cep_engine {

struct LoopbackServer::State {
  CallHandler& handler;
  ServerLimits limits;
  // The context of the listening and the accepted sockets. Nothing ever runs it: the accept
  // loop and the connection threads make only blocking calls on their sockets.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex active_lock;
  std::condition_variable active_cv;
  int active = 0;  // connection threads still running; guarded by active_lock

  State(CallHandler& h, ServerLimits l) : handler(h), limits(l) {}
  void start_connection(tcp::socket socket);
};

namespace {

std::string http_date() {
  std::tm t = vl_platform::local_time::utc_breakdown(std::time(nullptr));
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return std::string(buffer, n);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string mebibytes(std::uint64_t n) { return std::to_string(n / (1024 * 1024)) + " MiB"; }

std::string head_problem_text(const error_code& ec, const ServerLimits& limits) {
  if (ec == http::error::bad_content_length) {
    return "the Content-Length header is not a whole number of bytes";
  }
  if (ec == http::error::header_limit) {
    return "the request head is larger than " + std::to_string(limits.head_limit / 1024) + " KiB";
  }
  if (ec == beast::error::timeout) {
    return "the request head did not arrive within " + duration_text(limits.head_timeout);
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof) {
    return "the connection ended in the middle of the request head";
  }
  return "the request head is malformed (" + ec.message() + ")";
}

// The connection's socket as a blocking stream whose every read and write gives up at a
// deadline. The socket is switched to non-blocking mode and each wait for it is a poll with the
// time left, so a connection thread needs nothing but its socket: no event loop of its own.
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
  using Clock = std::chrono::steady_clock;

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

class Connection {
 public:
  Connection(LoopbackServer::State& server, tcp::socket socket)
      : server_(server), limits_(server.limits), socket_(std::move(socket)), stream_(socket_) {}

  void serve() {
    head_.header_limit(limits_.head_limit);
    // The body's size is checked by the handler's body reader, after the token and the path.
    head_.body_limit(boost::none);
    stream_.limit_to(limits_.head_timeout);
    error_code ec;
    http::read_header(stream_, buffer_, head_, ec);
    if (ec) {
      serve_unreadable_head(ec);
      return;
    }
    const auto& request = head_.get();
    if (request.method() != http::verb::post) {
      Value payload = Value::object();
      payload["error"] = "unsupported method: " + std::string(request.method_string());
      write_answer(501, payload, request.method() != http::verb::head);
      close();
      return;
    }
    PostRequest post;
    post.target = std::string(request.target());
    if (auto it = request.find("X-VL-Token"); it != request.end()) {
      post.token = std::string(it->value());
    }
    post.read_body = [this] { return read_body(); };
    Answer answer = server_.handler.handle(post);
    write_answer(answer.status, answer.payload, true);
    close();
  }

 private:
  void serve_unreadable_head(const error_code& ec) {
    bool began = buffer_.size() > 0 || head_.got_some();
    if (ec == beast::error::timeout && !began) {
      close();
      return;
    }
    if ((ec == http::error::end_of_stream || ec == asio::error::eof) && !began) {
      close();
      return;
    }
    std::string problem = head_problem_text(ec, limits_);
    if (head_.get().method() == http::verb::post) {
      PostRequest post;
      post.head_problem = problem;
      Answer answer = server_.handler.handle(post);
      write_answer(answer.status, answer.payload, true);
    } else {
      Value payload = Value::object();
      payload["error"] = "bad request: " + problem;
      write_answer(400, payload, true);
    }
    close();
  }

  std::string read_body() {
    if (auto length = head_.content_length(); length && *length > limits_.body_limit) {
      throw BodyError("the body of " + std::to_string(*length) + " bytes is larger than the limit of " +
                      mebibytes(limits_.body_limit));
    }
    body_started_ = true;
    http::request_parser<http::string_body> body(std::move(head_));
    body.body_limit(limits_.body_limit);
    const auto announced = body.content_length();
    auto got = [&body] { return std::to_string(body.get().body().size()); };
    auto of = [&announced] { return announced ? " of " + std::to_string(*announced) : std::string(); };
    while (!body.is_done()) {
      stream_.limit_to(limits_.body_idle_timeout);
      error_code ec;
      http::read_some(stream_, buffer_, body, ec);
      if (!ec) continue;
      if (ec == http::error::body_limit) {
        throw BodyError("the body is larger than the limit of " + mebibytes(limits_.body_limit));
      }
      if (ec == beast::error::timeout) {
        throw BodyError("the body stopped arriving after " + got() + of() + " bytes (nothing came for " +
                        duration_text(limits_.body_idle_timeout) + ")");
      }
      if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec == asio::error::eof || ec == asio::error::connection_reset) {
        throw BodyError("the body ended after " + got() + of() + " bytes");
      }
      throw BodyError("the body could not be read (" + ec.message() + ")");
    }
    body_consumed_ = true;
    return std::move(body.get().body());
  }

  void write_answer(int status, const Value& payload, bool with_body) {
    std::string body = to_wire(payload);
    std::string out;
    out.reserve(body.size() + 256);
    out += "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    out += "\r\nServer: vellora-engine\r\nDate: ";
    out += http_date();
    out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    if (with_body) out += body;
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
    auto& socket = socket_;
    if (!socket.is_open()) return;
    bool unread = !body_consumed_ && (body_started_ || buffer_.size() > 0 || !head_.is_done());
    if (unread) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      stream_.limit_to(std::chrono::seconds(2));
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

  LoopbackServer::State& server_;
  const ServerLimits& limits_;
  tcp::socket socket_;
  DeadlineStream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> head_;
  bool body_started_ = false;   // head_ has been moved into the body's parser
  bool body_consumed_ = false;  // the whole body was read
};

void serve_connection(LoopbackServer::State& server, tcp::socket socket) {
  try {
    Connection connection(server, std::move(socket));
    connection.serve();
  } catch (...) {
    // Nothing may leave a connection thread; the connection is simply dropped.
  }
}

}  // namespace

void LoopbackServer::State::start_connection(tcp::socket socket) {
  {
    std::lock_guard<std::mutex> hold(active_lock);
    ++active;
  }
  try {
    std::thread([this, s = std::move(socket)]() mutable {
      serve_connection(*this, std::move(s));
      std::lock_guard<std::mutex> hold(active_lock);
      --active;
      active_cv.notify_all();
    }).detach();
  } catch (...) {
    // No thread could be started: the connection is dropped (its socket closes with the
    // function object that failed to start).
    std::lock_guard<std::mutex> hold(active_lock);
    --active;
    active_cv.notify_all();
  }
}

LoopbackServer::LoopbackServer(CallHandler& handler, long long port, ServerLimits limits)
    : state_(std::make_unique<State>(handler, limits)) {
  if (port < 0 || port > 65535) {
    throw PortOutOfRange("bind(): port must be 0-65535, not " + std::to_string(port));
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol());
#ifndef _WIN32
  // Lets a restarted engine bind its old port while connections of the last one linger in
  // TIME_WAIT. On Windows the same option would let two servers share a port, so it stays off.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  state_->port = acceptor.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() {
  error_code ignored;
  state_->acceptor.close(ignored);
  std::unique_lock<std::mutex> hold(state_->active_lock);
  state_->active_cv.wait(hold, [this] { return state_->active == 0; });
}

int LoopbackServer::port() const { return state_->port; }

void LoopbackServer::serve() {
  auto& s = *state_;
  while (!s.stopping.load()) {
    tcp::socket socket(s.io);
    error_code ec;
    s.acceptor.accept(socket, ec);
    if (s.stopping.load()) break;
    if (ec) {
      // Out of descriptors, or a connection reset before it was accepted: pause briefly so that
      // a lasting condition does not become a busy loop, then go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    s.start_connection(std::move(socket));
  }
}

void LoopbackServer::stop() {
  state_->stopping.store(true);
  // Wake the blocking accept with a connection of our own; it is closed unanswered.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                               static_cast<unsigned short>(state_->port)),
                 ignored);
  } catch (...) {
  }
}

}  // namespace vl_cep_engine
