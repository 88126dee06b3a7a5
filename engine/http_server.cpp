#include "engine/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/wire.h"
#include "platform/local_time.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace vl_cep_engine {

using Clock = std::chrono::steady_clock;

// An accepted connection's socket with what has been read of its request head.
struct Incoming {
  explicit Incoming(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> head;
};

class Unfinished;

struct LoopbackServer::State {
  CallHandler& handler;
  ServerLimits limits;
  // The context of the listening and the accepted sockets, run by serve(): it accepts and
  // reads request heads. Once a head has arrived, its socket belongs to the request's thread,
  // which makes only blocking calls on it and never runs the context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  // Fires at the earliest head deadline of the unfinished connections. Since every head has
  // the same time from its accept, the list's order is the order of their deadlines, and one
  // timer serves them all. Touched only by the thread that runs `io`.
  asio::steady_timer head_timer{io};
  bool head_timer_armed = false;
  int port = 0;
  std::atomic<bool> stopping{false};

  // Connections that have not finished their head, in the order they were accepted, so the
  // oldest is first. Touched only by the thread that runs `io`.
  std::list<std::shared_ptr<Unfinished>> unfinished;

  std::mutex active_lock;
  std::condition_variable active_cv;
  int active = 0;  // request threads still running; guarded by active_lock

  // Requests whose head has arrived, waiting for their thread. Starting a thread costs more
  // than all else the accept side does for a request, so a launcher thread starts them while
  // the accept side goes on reading heads.
  std::mutex launch_lock;
  std::condition_variable launch_cv;
  std::deque<std::unique_ptr<Incoming>> to_launch;  // guarded by launch_lock
  bool launcher_ends = false;                        // guarded by launch_lock
  std::thread launcher;

  State(CallHandler& h, ServerLimits l) : handler(h), limits(l) {
    if (limits.unfinished_limit < 1) limits.unfinished_limit = 1;
  }
  void accept_next();
  void on_accept(const error_code& ec, tcp::socket socket);
  void drop_oldest();
  void watch_heads();
  void end_late_heads();
  void close_all();
  void hand_over(std::unique_ptr<Incoming> in);
  void launch_requests();
  void start_request(std::unique_ptr<Incoming> in);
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

// True when `ec` says that the process (or the system) is out of descriptors or socket
// buffers: closing a connection frees what the next one needs.
bool is_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The bytes of an answer: the status line of HTTP/1.0, the Server and Date headers, the content
// headers and (unless `with_body` is false, as for HEAD) the body in the wire form.
std::string answer_bytes(int status, const Value& payload, bool with_body) {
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
  return out;
}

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

// One request whose head has arrived, served on its own thread with blocking calls.
class Connection {
 public:
  Connection(LoopbackServer::State& server, std::unique_ptr<Incoming> in)
      : server_(server), limits_(server.limits), in_(std::move(in)), stream_(in_->socket) {}

  void serve() {
    const auto& request = in_->head.get();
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
      http::read_some(stream_, in_->buffer, body, ec);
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
    std::string out = answer_bytes(status, payload, with_body);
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
  std::unique_ptr<Incoming> in_;
  DeadlineStream stream_;
  bool body_started_ = false;   // the head's parser has been moved into the body's parser
  bool body_consumed_ = false;  // the whole body was read
};

void serve_request(LoopbackServer::State& server, std::unique_ptr<Incoming> in) {
  try {
    Connection connection(server, std::move(in));
    connection.serve();
  } catch (...) {
    // Nothing may leave a request thread; the connection is simply dropped.
  }
}

}  // namespace

// A connection whose head is being read, or that is being refused because its head could not
// be read; everything it does runs on the thread that runs the server's context, without
// blocking. It stays in the server's list of unfinished connections until it is handed to a
// request thread or closed.
class Unfinished : public std::enable_shared_from_this<Unfinished> {
 public:
  Unfinished(LoopbackServer::State& server, tcp::socket socket)
      : server_(server),
        in_(std::make_unique<Incoming>(std::move(socket))),
        head_deadline_(Clock::now() + server.limits.head_timeout) {}

  // Starts reading the head; `place` is this connection's entry in the server's list.
  void start(std::list<std::shared_ptr<Unfinished>>::iterator place) {
    place_ = place;
    listed_ = true;
    in_->head.header_limit(server_.limits.head_limit);
    // The body's size is checked by the handler's body reader, after the token and the path.
    in_->head.body_limit(boost::none);
    http::async_read_header(in_->socket, in_->buffer, in_->head,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  Clock::time_point head_deadline() const { return head_deadline_; }

  // The head's deadline has passed: a head still being read ends as not arrived in time.
  void head_is_late() {
    if (phase_ != Phase::reading || head_late_) return;
    head_late_ = true;
    error_code ignored;
    in_->socket.cancel(ignored);
  }

  // Closes the connection at once, without an answer, whatever it was doing.
  void drop() { finish(); }

 private:
  enum class Phase { reading, answering, draining, done };

  void on_head(error_code ec) {
    if (phase_ != Phase::reading) return;
    if (!ec) {
      phase_ = Phase::done;
      unlist();
      server_.hand_over(std::move(in_));
      return;
    }
    if (head_late_) ec = beast::error::timeout;
    const bool began = in_->buffer.size() > 0 || in_->head.got_some();
    const bool silent_end = ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof;
    if ((silent_end && !began) || ec == asio::error::operation_aborted) {
      finish();
      return;
    }
    try {
      std::string problem = head_problem_text(ec, server_.limits);
      if (in_->head.get().method() == http::verb::post) {
        PostRequest post;
        post.head_problem = problem;
        Answer answer = server_.handler.handle(post);
        answer_ = answer_bytes(answer.status, answer.payload, true);
      } else {
        Value payload = Value::object();
        payload["error"] = "bad request: " + problem;
        answer_ = answer_bytes(400, payload, true);
      }
    } catch (...) {
      finish();
      return;
    }
    phase_ = Phase::answering;
    timer_.emplace(server_.io);
    timer_->expires_after(server_.limits.write_timeout);
    timer_->async_wait([self = shared_from_this()](const error_code& e) {
      if (!e && self->phase_ == Phase::answering) self->finish();
    });
    asio::async_write(in_->socket, asio::buffer(answer_),
                      [self = shared_from_this()](error_code e, std::size_t) { self->on_written(e); });
  }

  // The head was not read to its end, so bytes of the request may still be coming: our side is
  // ended first and the client given a short while to close, since closing a socket with
  // unread input resets the connection and the client could lose the answer.
  void on_written(const error_code& ec) {
    if (phase_ != Phase::answering) return;
    timer_->cancel();
    if (ec) {
      finish();
      return;
    }
    phase_ = Phase::draining;
    error_code ignored;
    in_->socket.shutdown(tcp::socket::shutdown_send, ignored);
    timer_->expires_after(std::chrono::seconds(2));
    timer_->async_wait([self = shared_from_this()](const error_code& e) {
      if (!e && self->phase_ == Phase::draining) self->finish();
    });
    drain();
  }

  void drain() {
    in_->socket.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ != Phase::draining) return;
      if (ec) {
        self->finish();
        return;
      }
      self->drain();
    });
  }

  void finish() {
    if (phase_ == Phase::done) return;
    phase_ = Phase::done;
    unlist();
    if (timer_) timer_->cancel();
    error_code ignored;
    if (in_ && in_->socket.is_open()) {
      in_->socket.shutdown(tcp::socket::shutdown_both, ignored);
      in_->socket.close(ignored);
    }
  }

  // Leaves the server's list; the caller still holds a reference to this connection.
  void unlist() {
    if (!listed_) return;
    listed_ = false;
    server_.unfinished.erase(place_);
  }

  LoopbackServer::State& server_;
  std::unique_ptr<Incoming> in_;
  const Clock::time_point head_deadline_;
  std::optional<asio::steady_timer> timer_;  // the deadline of the answer, then of the drain
  std::list<std::shared_ptr<Unfinished>>::iterator place_;
  bool listed_ = false;
  Phase phase_ = Phase::reading;
  bool head_late_ = false;  // the head's deadline passed while it was being read
  std::string answer_;
  std::array<char, 4096> scratch_;
};

std::size_t unfinished_limit_for(std::uint64_t descriptor_limit) {
  if (descriptor_limit == 0) return UNFINISHED_LIMIT;
  std::uint64_t share = descriptor_limit / 4 * 3;
  if (share < 1) share = 1;
  return share < UNFINISHED_LIMIT ? static_cast<std::size_t>(share) : UNFINISHED_LIMIT;
}

void LoopbackServer::State::accept_next() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void LoopbackServer::State::on_accept(const error_code& ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    if (is_shortage(ec) && !unfinished.empty()) {
      // What the next connection needs is held by one that has not even sent its head.
      drop_oldest();
      accept_next();
      return;
    }
    // A reset before the accept, or a shortage that closing nothing of ours can end: pause
    // briefly so that a lasting condition does not become a busy loop, then go on accepting.
    accept_pause.expires_after(std::chrono::milliseconds(50));
    accept_pause.async_wait([this](const error_code& e) {
      if (!e) accept_next();
    });
    return;
  }
  while (unfinished.size() >= limits.unfinished_limit) drop_oldest();
  try {
    auto connection = std::make_shared<Unfinished>(*this, std::move(socket));
    unfinished.push_back(connection);
    connection->start(std::prev(unfinished.end()));
    watch_heads();
  } catch (...) {
    // Out of memory: this connection is closed with its socket, and accepting goes on.
  }
  accept_next();
}

void LoopbackServer::State::drop_oldest() {
  if (unfinished.empty()) return;
  std::shared_ptr<Unfinished> oldest = unfinished.front();
  oldest->drop();
}

void LoopbackServer::State::watch_heads() {
  if (head_timer_armed) return;
  const auto now = Clock::now();
  for (const auto& c : unfinished) {
    // Those whose deadline has passed are ending already.
    if (c->head_deadline() <= now) continue;
    head_timer_armed = true;
    head_timer.expires_at(c->head_deadline());
    head_timer.async_wait([this](const error_code& ec) {
      head_timer_armed = false;
      if (!ec) end_late_heads();
    });
    return;
  }
}

void LoopbackServer::State::end_late_heads() {
  const auto now = Clock::now();
  for (auto it = unfinished.begin(); it != unfinished.end() && (*it)->head_deadline() <= now;) {
    std::shared_ptr<Unfinished> c = *it++;
    c->head_is_late();  // stays listed until its read has ended
  }
  watch_heads();
}

void LoopbackServer::State::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  head_timer.cancel();
  while (!unfinished.empty()) drop_oldest();
}

void LoopbackServer::State::hand_over(std::unique_ptr<Incoming> in) {
  {
    std::lock_guard<std::mutex> hold(launch_lock);
    to_launch.push_back(std::move(in));
  }
  launch_cv.notify_one();
}

void LoopbackServer::State::launch_requests() {
  for (;;) {
    std::unique_ptr<Incoming> in;
    {
      std::unique_lock<std::mutex> hold(launch_lock);
      launch_cv.wait(hold, [this] { return launcher_ends || !to_launch.empty(); });
      // Every request whose head arrived before the server stopped is still served.
      if (to_launch.empty()) return;
      in = std::move(to_launch.front());
      to_launch.pop_front();
    }
    start_request(std::move(in));
  }
}

void LoopbackServer::State::start_request(std::unique_ptr<Incoming> in) {
  {
    std::lock_guard<std::mutex> hold(active_lock);
    ++active;
  }
  try {
    std::thread([this, in = std::move(in)]() mutable {
      serve_request(*this, std::move(in));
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
  // serve() is not running: the unfinished connections can be closed from here.
  state_->close_all();
  std::unique_lock<std::mutex> hold(state_->active_lock);
  state_->active_cv.wait(hold, [this] { return state_->active == 0; });
}

int LoopbackServer::port() const { return state_->port; }

void LoopbackServer::serve() {
  auto& s = *state_;
  if (s.stopping.load()) return;
  s.launcher = std::thread([&s] { s.launch_requests(); });
  auto end_launcher = [&s] {
    {
      std::lock_guard<std::mutex> hold(s.launch_lock);
      s.launcher_ends = true;
    }
    s.launch_cv.notify_one();
    s.launcher.join();
  };
  try {
    s.accept_next();
    // Every handler catches what it can fail with; run() ends once stop() has closed everything.
    s.io.run();
  } catch (...) {
    end_launcher();
    throw;
  }
  end_launcher();
}

void LoopbackServer::stop() {
  state_->stopping.store(true);
  asio::post(state_->io, [s = state_.get()] { s->close_all(); });
}

}  // namespace vl_cep_engine
