#include "engine/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <list>
#include <optional>

#include "engine/http_server_answers.h"
#include "engine/http_server_requests.h"
#include "platform/child_process.h"
#include "platform/resources.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace vl_cep_engine {

using namespace http_answers;
using Clock = std::chrono::steady_clock;

namespace {

// After this many connections the server gives the free memory of the C library's heaps back
// to the system, once it is quiet again: the heads of a flood and the request threads' work
// leave their blocks freed but their pages held.
constexpr unsigned TIDY_AFTER_CONNECTIONS = 64;
constexpr std::chrono::milliseconds TIDY_DELAY{1'000};
// Quiet enough to tidy: about as many connections open as the panel itself keeps.
constexpr std::size_t TIDY_WHEN_AT_MOST_OPEN = 8;

}  // namespace

class Unfinished;

struct LoopbackServer::State {
  CallHandler& handler;
  ServerLimits limits;
  // The context of the listening and the accepted sockets, run by serve(): it accepts, reads
  // request heads and answers refusals. Once a request has passed, its socket belongs to a
  // request thread, which makes only blocking calls on it and never runs the context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  // Fires at the earliest head deadline of the unfinished connections. Since every head has
  // the same time from its accept, the list's order is the order of their deadlines, and one
  // timer serves them all. Touched only by the thread that runs `io`.
  asio::steady_timer head_timer{io};
  bool head_timer_armed = false;
  // Gives the heaps' free memory back once the server is quiet after a burst (see above).
  asio::steady_timer tidy_timer{io};
  bool tidy_timer_armed = false;
  unsigned accepted_since_tidy = 0;
  int port = 0;
  std::atomic<bool> stopping{false};

  // Connections on this thread (head being read, or refusal being answered or drained), in the
  // order they were accepted, so the oldest is first. Touched only by the thread that runs `io`.
  std::list<std::shared_ptr<Unfinished>> unfinished;
  // Requests whose head passed, reading their body, in the order their heads passed. At most
  // `waiting_limit` of them; never closed to make room for an unfinished head. Touched only by
  // the thread that runs `io`.
  std::list<std::shared_ptr<Unfinished>> reading_bodies;

  // Where the drains of refused connections put what they read, to be thrown away; one for
  // all, since they all run on this thread and nothing reads it. A connection's memory stays
  // small so that few of the pages it used stay held once it is gone (see tidy_when_quiet()).
  std::array<char, 4096> drained;

  RequestThreads threads;

  State(CallHandler& h, ServerLimits l)
      : handler(h),
        limits(fitted(l)),
        threads(limits.thread_limit, limits.waiting_limit,
                [this](std::unique_ptr<Incoming> in) { serve_request(handler, limits, std::move(in)); }) {}

  static ServerLimits fitted(ServerLimits l) {
    if (l.unfinished_limit < 1) l.unfinished_limit = 1;
    if (l.thread_limit < 1) l.thread_limit = 1;
    if (l.waiting_limit < 1) l.waiting_limit = 1;
    return l;
  }

  void accept_next();
  void on_accept(const error_code& ec, tcp::socket socket);
  void drop_oldest();
  void watch_heads();
  void end_late_heads();
  void count_for_tidy();
  void tidy_when_quiet();
  void close_all();
};

// A connection on the heads' thread: its head or body is being read, or it is being refused.
// Everything it does runs on the thread that runs the server's context, without blocking. It
// stays in one of the server's lists until it is handed to a request thread or closed.
class Unfinished : public std::enable_shared_from_this<Unfinished> {
 public:
  Unfinished(LoopbackServer::State& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), head_deadline_(Clock::now() + server.limits.head_timeout) {}

  // Starts reading the head; `place` is this connection's entry in the server's list of
  // unfinished heads.
  void start(std::list<std::shared_ptr<Unfinished>>::iterator place) {
    list_ = &server_.unfinished;
    place_ = place;
    head_.header_limit(server_.limits.head_limit);
    // The body's size is checked once the token and the path have passed.
    head_.body_limit(boost::none);
    http::async_read_header(socket_, buffer_, head_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  Clock::time_point head_deadline() const { return head_deadline_; }

  // The head's deadline has passed: a head still being read ends as not arrived in time.
  void head_is_late() {
    if (phase_ != Phase::head || late_) return;
    late_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

  // Closes the connection at once, whatever it was doing.
  void drop() { finish(); }

 private:
  enum class Phase { head, body, answering, draining, done };

  void on_head(error_code ec) {
    if (phase_ != Phase::head) return;
    if (late_ && ec) ec = beast::error::timeout;
    late_ = false;
    if (ec) {
      const bool began = buffer_.size() > 0 || head_.got_some();
      const bool silent_end =
          ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof;
      if ((silent_end && !began) || ec == asio::error::operation_aborted) {
        finish();
        return;
      }
    }
    try {
      std::optional<std::string> answer = ec ? refuse_unreadable(ec) : refuse_or_pass();
      if (!answer) {
        start_body();
        return;
      }
      answer_ = std::move(*answer);
    } catch (...) {
      finish();  // out of memory: closed without an answer
      return;
    }
    write_answer();
  }

  // The answer to a head that could not be read.
  std::string refuse_unreadable(const error_code& ec) {
    std::string problem = head_problem_text(ec, server_.limits);
    if (head_.get().method() == http::verb::post) {
      PostRequest post;
      post.head_problem = problem;
      Answer answer = server_.handler.handle(post);
      return answer_bytes(answer.status, answer.payload, true);
    }
    return answer_bytes(400, error_payload("bad request: " + problem), true);
  }

  // The answer that refuses a whole head; nothing when the request's body is to be read.
  std::optional<std::string> refuse_or_pass() {
    const auto& request = head_.get();
    if (request.method() != http::verb::post) {
      return answer_bytes(501, error_payload("unsupported method: " + std::string(request.method_string())),
                          request.method() != http::verb::head);
    }
    post_.target = std::string(request.target());
    if (auto it = request.find("X-VL-Token"); it != request.end()) post_.token = std::string(it->value());
    if (std::optional<Answer> refused = server_.handler.refusal_before_body(post_)) {
      return answer_bytes(refused->status, refused->payload, true);
    }
    const std::uint64_t limit = server_.limits.body_limit;
    if (auto length = head_.content_length(); length && *length > limit) {
      return answer_bytes(400,
                          error_payload("bad request: the body of " + std::to_string(*length) +
                                        " bytes is larger than the limit of " + mebibytes(limit)),
                          true);
    }
    return std::nullopt;
  }

  // The request passed: it leaves the unfinished heads for those reading their body.
  void start_body() {
    auto& bodies = server_.reading_bodies;
    bodies.push_back(shared_from_this());
    list_->erase(place_);
    list_ = &bodies;
    place_ = std::prev(bodies.end());
    phase_ = Phase::body;
    body_.emplace(std::move(head_));
    body_->body_limit(server_.limits.body_limit);
    if (auto length = body_->content_length()) announced_ = *length;
    timer_.emplace(server_.io);
    // Past the bound the oldest request reading its body is closed.
    while (bodies.size() > server_.limits.waiting_limit) {
      std::shared_ptr<Unfinished> oldest = bodies.front();
      oldest->finish();
    }
    if (phase_ == Phase::body) feed();
  }

  // Parses what the buffer holds; reads more, or ends the body.
  void feed() {
    try {
      while (!body_->is_done()) {
        if (buffer_.size() == 0) return read_more();
        error_code ec;
        std::size_t n = body_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec == http::error::need_more || (!ec && n == 0)) return read_more();
        if (ec == http::error::body_limit) {
          return body_failed("the body is larger than the limit of " + mebibytes(server_.limits.body_limit));
        }
        if (ec) return body_failed("the body could not be read (" + ec.message() + ")");
      }
    } catch (const std::length_error&) {
      // The parser keeps every field, those of a chunked body's trailer too, in a form whose
      // lengths are 16 bits wide, and throws for one that does not fit.
      return body_failed("the body's trailer holds a field longer than 64 KiB");
    } catch (...) {
      finish();  // out of memory: closed without an answer
      return;
    }
    hand_over();
  }

  void read_more() {
    timer_->expires_after(server_.limits.body_idle_timeout);
    timer_->async_wait([self = shared_from_this()](const error_code& e) {
      if (e || self->phase_ != Phase::body) return;
      self->late_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
    socket_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->on_body_bytes(ec, n);
    });
  }

  void on_body_bytes(const error_code& ec, std::size_t n) {
    if (phase_ != Phase::body) return;
    timer_->cancel();
    const std::string got = std::to_string(body_->get().body().size());
    const std::string of = announced_ ? " of " + std::to_string(*announced_) : std::string();
    if (late_) {
      return body_failed("the body stopped arriving after " + got + of + " bytes (nothing came for " +
                         duration_text(server_.limits.body_idle_timeout) + ")");
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return body_failed("the body ended after " + got + of + " bytes");
    }
    if (ec) return body_failed("the body could not be read (" + ec.message() + ")");
    buffer_.commit(n);
    feed();
  }

  // Answers the request whose body could not be read through the handler, as for one whose
  // body was read: 400 with `problem`.
  void body_failed(std::string problem) {
    try {
      PostRequest post = post_;
      post.read_body = [&problem]() -> std::string { throw BodyError(problem); };
      Answer answer = server_.handler.handle(post);
      answer_ = answer_bytes(answer.status, answer.payload, true);
    } catch (...) {
      finish();
      return;
    }
    write_answer();
  }

  // The whole request has arrived: a request thread serves it from here.
  void hand_over() {
    std::unique_ptr<Incoming> request;
    try {
      request = std::make_unique<Incoming>(std::move(socket_));
      request->target = std::move(post_.target);
      request->token = std::move(post_.token);
      request->body = std::move(body_->get().body());
    } catch (...) {
      finish();
      return;
    }
    phase_ = Phase::done;
    unlist();
    if (timer_) timer_->cancel();
    server_.threads.give(std::move(request));
  }

  void write_answer() {
    phase_ = Phase::answering;
    if (!timer_) timer_.emplace(server_.io);
    timer_->expires_after(server_.limits.write_timeout);
    timer_->async_wait([self = shared_from_this()](const error_code& e) {
      if (!e && self->phase_ == Phase::answering) self->finish();
    });
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](error_code e, std::size_t) { self->on_written(e); });
  }

  // Bytes of the request may still be coming: our side is ended first and the client given a
  // short while to close, since closing a socket with unread input resets the connection and
  // the client could lose the answer.
  void on_written(const error_code& ec) {
    if (phase_ != Phase::answering) return;
    timer_->cancel();
    if (ec) {
      finish();
      return;
    }
    phase_ = Phase::draining;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_->expires_after(server_.limits.drain_timeout);
    timer_->async_wait([self = shared_from_this()](const error_code& e) {
      if (!e && self->phase_ == Phase::draining) self->finish();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(server_.drained), [self = shared_from_this()](error_code ec, std::size_t) {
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
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }

  // Leaves the server's list; the caller still holds a reference to this connection.
  void unlist() {
    if (list_ == nullptr) return;
    list_->erase(place_);
    list_ = nullptr;
  }

  LoopbackServer::State& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> head_;
  std::optional<http::request_parser<http::string_body>> body_;  // once the head has passed
  std::optional<std::uint64_t> announced_;                       // the body's Content-Length
  PostRequest post_;  // the target and the token, once the head has passed
  const Clock::time_point head_deadline_;
  // The deadline of the body's next bytes, then of the answer, then of the drain.
  std::optional<asio::steady_timer> timer_;
  std::list<std::shared_ptr<Unfinished>>* list_ = nullptr;  // the server's list holding this
  std::list<std::shared_ptr<Unfinished>>::iterator place_;
  Phase phase_ = Phase::head;
  bool late_ = false;  // the head's or the body's deadline passed while it was being read
  std::string answer_;
};

namespace {

// True when `ec` says that the process (or the system) is out of descriptors or socket
// buffers: closing a connection frees what the next one needs.
bool is_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void LoopbackServer::State::accept_next() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void LoopbackServer::State::on_accept(const error_code& ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    if (is_shortage(ec) && !unfinished.empty()) {
      // What the next connection needs is held by one that is not being served.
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
  // No process the engine starts may hold a connection open (Winsock makes sockets inheritable).
  vl_platform::child_process::keep_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
  while (unfinished.size() >= limits.unfinished_limit) drop_oldest();
  try {
    auto connection = std::make_shared<Unfinished>(*this, std::move(socket));
    unfinished.push_back(connection);
    connection->start(std::prev(unfinished.end()));
    watch_heads();
    count_for_tidy();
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
    // Those whose deadline has passed are ending already, or being answered.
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

void LoopbackServer::State::count_for_tidy() {
  if (++accepted_since_tidy < TIDY_AFTER_CONNECTIONS || tidy_timer_armed) return;
  tidy_timer_armed = true;
  tidy_timer.expires_after(TIDY_DELAY);
  tidy_timer.async_wait([this](const error_code& ec) {
    tidy_timer_armed = false;
    if (!ec) tidy_when_quiet();
  });
}

void LoopbackServer::State::tidy_when_quiet() {
  if (unfinished.size() + reading_bodies.size() + threads.running() > TIDY_WHEN_AT_MOST_OPEN) {
    // Still busy: look again later. The counter stays above its mark, so this rearms.
    accepted_since_tidy = TIDY_AFTER_CONNECTIONS - 1;
    count_for_tidy();
    return;
  }
  accepted_since_tidy = 0;
  vl_platform::resources::return_free_memory();
}

void LoopbackServer::State::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  head_timer.cancel();
  tidy_timer.cancel();
  while (!unfinished.empty()) drop_oldest();
  while (!reading_bodies.empty()) {
    std::shared_ptr<Unfinished> oldest = reading_bodies.front();
    oldest->drop();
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
  // A child left running must not keep the port after the engine ends.
  vl_platform::child_process::keep_from_children(static_cast<std::uintptr_t>(acceptor.native_handle()));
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
  // serve() is not running: the connections on the heads' thread can be closed from here. The
  // request threads are waited for by the State's destruction.
  state_->close_all();
}

int LoopbackServer::port() const { return state_->port; }

void LoopbackServer::serve() {
  auto& s = *state_;
  if (s.stopping.load()) return;
  s.accept_next();
  // Every handler catches what it can fail with; run() ends once stop() has closed everything.
  s.io.run();
}

void LoopbackServer::stop() {
  state_->stopping.store(true);
  asio::post(state_->io, [s = state_.get()] { s->close_all(); });
}

}  // namespace vl_cep_engine
