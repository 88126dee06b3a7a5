// A small HTTP client for tests: sends bytes to 127.0.0.1 and reads everything the server
// answers until it closes the connection, as the panel's one-request connections do.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vl_test {

struct HttpReply {
  bool answered = false;      // some bytes came back
  std::string raw;            // everything the server sent
  std::string status_line;    // "HTTP/1.0 200 OK"
  int status = 0;
  std::string header_block;   // the header lines as sent, CR LF separated
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;        // the server closed the connection before the time-out
};

struct SendOptions {
  // End our side after sending, as a client does that has no more to say.
  bool half_close = false;
  // Wait this long at most for the server to answer and close.
  std::chrono::milliseconds timeout{10'000};
};

// Sends `bytes` as they are and reads the answer.
HttpReply send_raw(int port, const std::string& bytes, SendOptions options = {});

// POSTs `body` to `target` with the token header (none when `token` is absent) and a
// Content-Length, as the panel does.
HttpReply post(int port, const std::optional<std::string>& token, const std::string& body,
               const std::string& target = "/call", SendOptions options = {});

// POSTs {"method": method, "args": args_json} with the right token.
HttpReply call(int port, const std::string& token, const std::string& method,
               const std::string& args_json = "[]");

// A connection kept open across the steps of a test, for a client that sends its request in
// parts, pauses, or never finishes: connect, send a piece, later the rest, then read the answer.
class HeldConnection {
 public:
  // Connects to 127.0.0.1:`port` from 127.0.0.`source_host` (any host of 127.0.0.0/8 is this
  // machine); connected() tells whether that worked. A client that makes thousands of
  // connections a second spreads them over several source hosts: each closed connection keeps
  // its address pair in TIME_WAIT for a minute, and one host has fewer than 30000 local ports.
  explicit HeldConnection(int port, int source_host = 1);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  bool connected() const;
  // Sends `bytes` as they are; false when the connection failed.
  bool send(const std::string& bytes);
  // Ends our sending side, as a client does that has no more to say.
  void end_sending();
  // Reads until the server closes the connection or `timeout` passes, and parses what came.
  HttpReply read_reply(std::chrono::milliseconds timeout);
  // Closes the connection (also done when the object goes).
  void close();


  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl_test
