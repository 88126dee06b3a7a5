#include "tests/support/http_client.h"

#include <boost/asio.hpp>

#include <functional>
#include <string_view>

#include "text/ascii.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace vl_test {
namespace {

void parse_reply(HttpReply& r) {
  r.answered = !r.raw.empty();
  auto head_end = r.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::string head = r.raw.substr(0, head_end);
  r.body = r.raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  r.header_block = line_end == std::string::npos ? "" : head.substr(line_end + 2);
  std::size_t pos = 0;
  while (pos < r.header_block.size()) {
    auto end = r.header_block.find("\r\n", pos);
    if (end == std::string::npos) end = r.header_block.size();
    std::string line = r.header_block.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = vl_text::ascii_lower(std::string_view(line).substr(0, colon));
      std::string value(vl_text::trim_leading(std::string_view(line).substr(colon + 1), " "));
      r.headers[name] = value;
    }
    pos = end + 2;
  }
}

}  // namespace

HttpReply send_raw(int port, const std::string& bytes, SendOptions options) {
  HttpReply reply;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return reply;
  std::string received;
  char chunk[64 * 1024];
  bool done = false;
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code rec, std::size_t n) {
      received.append(chunk, n);
      if (rec) {
        done = true;
        return;
      }
      read_more();
    });
  };
  asio::async_write(socket, asio::buffer(bytes), [&](boost::system::error_code wec, std::size_t) {
    if (!wec && options.half_close) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  });
  read_more();
  io.run_for(options.timeout);
  reply.closed = done;
  reply.raw = received;
  parse_reply(reply);
  return reply;
}

struct HeldConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  bool connected = false;
};

HeldConnection::HeldConnection(int port, int source_host) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  if (source_host != 1) {
    const auto host = asio::ip::address_v4((127u << 24) | (static_cast<unsigned>(source_host) & 0xFFu));
    impl_->socket.open(tcp::v4(), ec);
    if (!ec) impl_->socket.bind(tcp::endpoint(host, 0), ec);
    if (ec) return;
  }
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  impl_->connected = !ec;
}

HeldConnection::~HeldConnection() { close(); }

bool HeldConnection::connected() const { return impl_->connected; }

bool HeldConnection::send(const std::string& bytes) {
  if (!impl_->connected) return false;
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
  return !ec;
}

void HeldConnection::end_sending() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

HttpReply HeldConnection::read_reply(std::chrono::milliseconds timeout) {
  HttpReply reply;
  if (!impl_->connected) return reply;
  std::string received;
  char chunk[16 * 1024];
  bool done = false;
  std::function<void()> read_more = [&] {
    impl_->socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk, n);
      if (ec) {
        done = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  impl_->io.restart();
  impl_->io.run_for(timeout);
  const bool closed = done;
  if (!done) {
    // Cancel the read that is still waiting, and let its handler run before `chunk` goes.
    boost::system::error_code ignored;
    impl_->socket.cancel(ignored);
    impl_->io.restart();
    impl_->io.run();
  }
  reply.closed = closed;
  reply.raw = received;
  parse_reply(reply);
  return reply;
}

void HeldConnection::close() {
  if (!impl_->socket.is_open()) return;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

HttpReply post(int port, const std::optional<std::string>& token, const std::string& body,
               const std::string& target, SendOptions options) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) request += "X-VL-Token: " + *token + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
  return send_raw(port, request, options);
}

HttpReply call(int port, const std::string& token, const std::string& method,
               const std::string& args_json) {
  return post(port, token, "{\"method\": \"" + method + "\", \"args\": " + args_json + "}");
}

}  // namespace vl_test
