#include "engine/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  int port = 0;

  std::mutex active_lock;
  std::condition_variable active_cv;
  int active = 0;  // connection threads still running; guarded by active_lock

  State(CallHandler& h, ServerLimits l) : handler(h), limits(l) {}
  void accept_next();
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

class Connection {
 public:
  Connection(LoopbackServer::State& server, asio::io_context& io, tcp::socket socket)
      : server_(server), limits_(server.limits), io_(io), socket_(std::move(socket)), timer_(io) {}

  void serve() {
    head_.header_limit(limits_.head_limit);
    // The body's size is checked by the handler's body reader, after the token and the path.
    head_.body_limit(boost::none);
    error_code ec = run_with_deadline(limits_.head_timeout, [this](auto done) {
      http::async_read_header(socket_, buffer_, head_, std::move(done));
    });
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
  // Starts one asynchronous operation on the connection's own context and runs the context
  // until it completes. Each connection thread has its own context, so this is a plain blocking
  // call, except that it gives up after `limit`: the operation is then cancelled (the socket
  // stays open, so that an answer can still be written) and beast::error::timeout is answered.
  template <typename Start>
  error_code run_with_deadline(std::chrono::milliseconds limit, Start start) {
    error_code result = asio::error::would_block;
    bool finished = false;
    bool timed_out = false;
    timer_.expires_after(limit);
    timer_.async_wait([this, &finished, &timed_out](error_code ec) {
      if (ec || finished) return;
      timed_out = true;
      error_code ignored;
      socket_.cancel(ignored);
    });
    start([this, &result, &finished](error_code ec, std::size_t) {
      result = ec;
      finished = true;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    if (timed_out && result == asio::error::operation_aborted) return beast::error::timeout;
    return result;
  }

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
      error_code ec = run_with_deadline(limits_.body_idle_timeout, [this, &body](auto done) {
        http::async_read_some(socket_, buffer_, body, std::move(done));
      });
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
    run_with_deadline(limits_.write_timeout, [this, &out](auto done) {
      asio::async_write(socket_, asio::buffer(out), std::move(done));
    });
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
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      char scratch[16 * 1024];
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        error_code ec = run_with_deadline(left, [this, &scratch](auto done) {
          socket_.async_read_some(asio::buffer(scratch), std::move(done));
        });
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
  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> head_;
  bool body_started_ = false;   // head_ has been moved into the body's parser
  bool body_consumed_ = false;  // the whole body was read
};

void serve_connection(LoopbackServer::State& server, asio::io_context& io, tcp::socket socket) {
  try {
    Connection connection(server, io, std::move(socket));
    connection.serve();
  } catch (...) {
    // Nothing may leave a connection thread; the connection is simply dropped.
  }
}

}  // namespace

void LoopbackServer::State::accept_next() {
  auto context = std::make_shared<asio::io_context>(1);
  acceptor.async_accept(*context, [this, context](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: pause briefly so that
      // a lasting condition does not become a busy loop, then go on accepting.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](error_code) {
        if (acceptor.is_open()) accept_next();
      });
      return;
    }
    {
      std::lock_guard<std::mutex> hold(active_lock);
      ++active;
    }
    try {
      std::thread([this, context, s = std::move(socket)]() mutable {
        serve_connection(*this, *context, std::move(s));
        std::lock_guard<std::mutex> hold(active_lock);
        --active;
        active_cv.notify_all();
      }).detach();
    } catch (...) {
      // No thread could be started: the connection is dropped (the socket closes with the
      // lambda that failed to start).
      std::lock_guard<std::mutex> hold(active_lock);
      --active;
      active_cv.notify_all();
    }
    accept_next();
  });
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
  // serve() has returned (or never ran): close what is left and finish the aborted accept.
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->io.restart();
  state_->io.poll();
  std::unique_lock<std::mutex> hold(state_->active_lock);
  state_->active_cv.wait(hold, [this] { return state_->active == 0; });
}

int LoopbackServer::port() const { return state_->port; }

void LoopbackServer::serve() {
  state_->accept_next();
  state_->io.run();
}

void LoopbackServer::stop() {
  asio::post(state_->io, [this] {
    error_code ignored;
    state_->acceptor.close(ignored);
  });
}

}  // namespace vl_cep_engine
