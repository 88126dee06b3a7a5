// The sockets of the libcurl backend's connections, each with the origin it was opened for, so
// that a kept-open connection that its server has closed is seen before a request goes out on
// it.
//
// libcurl checks a pooled connection before it reuses it, but it takes one with data waiting
// to be read for a live one, and a server that ends an idle TLS connection sends its close
// alert before it closes: the connection then looks alive, the request goes out on it and is
// lost. A request that may go twice is sent again, but any other one fails. Here the socket of
// such a connection is shut and emptied, so that libcurl's own check finds it closed and drops
// the connection instead of sending on it.
//
// Not thread-safe: used by one backend, whose exchanges are serialised.
#pragma once

#include <curl/curl.h>

#include <sys/socket.h>

#include <map>
#include <string>

namespace vl_platform::http {

class ConnectionSockets {
 public:
  ConnectionSockets() = default;
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Opens and closes the sockets of `easy` through this object, noting each as one for
  // `origin` until libcurl closes it. The object must outlive every connection that `easy`
  // opens, also those that stay in a connection cache after `easy` is gone.
  void watch(CURL* easy, const std::string& origin);

  // Shuts every socket for `origin` that has anything to read or has hung up: an idle HTTP
  // connection has nothing to read, so its server has closed it or is closing it (should an
  // HTTP/2 server send a frame on an idle connection, that live connection is given up for a
  // new one, which costs a handshake and nothing else). Answers how many it shut.
  int shut_closed(const std::string& origin);

 private:
  struct Socket {
    std::string origin;
    sockaddr_storage peer{};  // the address it connects to, to know the descriptor as its own
    socklen_t peer_length = 0;
  };

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t socket);

  // Whether `fd` is still connected (or connecting) to `s.peer`.
  static bool still_ours(int fd, const Socket& s);

  std::string opening_;  // the origin of the exchange whose sockets are being opened
  std::map<curl_socket_t, Socket> sockets_;
};

}  // namespace vl_platform::http
