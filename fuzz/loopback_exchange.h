// One request sent to a loopback server and everything it answers, made without a single
// blocking system call.
//
// libFuzzer checks its per-input time-out with an interval timer whose signal (SIGALRM, no
// SA_RESTART) arrives every few seconds. A blocking connect or send that it interrupts fails with
// EINTR, and asio's blocking calls hand that back as the operation's failure: a connection that
// could not be made, or a request cut short, would stop the run as a false failure. Here the
// socket is driven by asio's asynchronous operations, which retry an interrupted call and whose
// event loop goes back to waiting after a signal, so a signal never fails the exchange.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/http_client.h"
#include "text/ascii.h"

namespace vl_fuzz {

struct Exchange {
  bool connected = false;
  vl_test::HttpReply reply;  // what came back, parsed; reply.closed: the server closed in time
};

// Splits what a server sent into the status line, the header lines and the body.
inline void parse_reply(vl_test::HttpReply& r) {
  r.answered = !r.raw.empty();
  const std::size_t head_end = r.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  const std::string head = r.raw.substr(0, head_end);
  r.body = r.raw.substr(head_end + 4);
  const std::size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  r.header_block = line_end == std::string::npos ? "" : head.substr(line_end + 2);
  for (std::size_t at = 0; at < r.header_block.size();) {
    std::size_t end = r.header_block.find("\r\n", at);
    if (end == std::string::npos) end = r.header_block.size();
    const std::string_view line = std::string_view(r.header_block).substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers[vl_text::ascii_lower(line.substr(0, colon))] =
          std::string(vl_text::trim_leading(line.substr(colon + 1), " "));
    }
    at = end + 2;
  }
}

// Connects to 127.0.0.1:`port` from 127.0.0.`source_host`, sends `request`, ends the sending
// side, and reads until the server closes or `timeout` has passed since the start. Reading runs
// from the moment the connection is made, beside the sending, so a server that answers before
// the whole request has arrived is heard. `connected` is false only when no connection could be
// made in the time.
inline Exchange exchange(int port, int source_host, std::string_view request, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  Exchange out;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) {
    socket.bind(tcp::endpoint(asio::ip::address_v4((127u << 24) | (static_cast<unsigned>(source_host) & 0xFFu)), 0),
                ec);
  }
  if (ec) return out;

  char chunk[16 * 1024];
  bool closed = false;
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code rec, std::size_t n) {
      out.reply.raw.append(chunk, n);
      if (rec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  const tcp::endpoint server(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  socket.async_connect(server, [&](boost::system::error_code cec) {
    if (cec) return;
    out.connected = true;
    read_more();
    asio::async_write(socket, asio::buffer(request.data(), request.size()),
                      [&](boost::system::error_code, std::size_t) {
                        boost::system::error_code ignored;
                        socket.shutdown(tcp::socket::shutdown_send, ignored);
                      });
  });
  io.run_for(timeout);
  if (!io.stopped()) {
    // Cancel what still waits, and let its handlers run before `chunk` and `out` go.
    socket.cancel(ec);
    io.restart();
    io.run();
  }
  out.reply.closed = closed;
  parse_reply(out.reply);
  return out;
}

}  // namespace vl_fuzz
