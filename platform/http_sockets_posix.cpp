#include "platform/http_sockets_posix.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vl_platform::http {
namespace {

bool same_address(const sockaddr_storage& a, socklen_t a_length, const sockaddr_storage& b, socklen_t b_length) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET && a_length >= sizeof(sockaddr_in) && b_length >= sizeof(sockaddr_in)) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && a_length >= sizeof(sockaddr_in6) && b_length >= sizeof(sockaddr_in6)) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

void ConnectionSockets::watch(CURL* easy, const std::string& origin) {
  opening_ = origin;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &ConnectionSockets::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t ConnectionSockets::on_open(void* self, curlsocktype, curl_sockaddr* address) {
  auto* me = static_cast<ConnectionSockets*>(self);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  Socket s;
  s.origin = me->opening_;
  s.peer_length = std::min<socklen_t>(address->addrlen, sizeof s.peer);
  std::memcpy(&s.peer, &address->addr, s.peer_length);
  me->sockets_[fd] = std::move(s);
  return fd;
}

int ConnectionSockets::on_close(void* self, curl_socket_t socket) {
  static_cast<ConnectionSockets*>(self)->sockets_.erase(socket);
  return ::close(socket);
}

bool ConnectionSockets::still_ours(int fd, const Socket& s) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return same_address(peer, length, s.peer, s.peer_length);
}

int ConnectionSockets::shut_closed(const std::string& origin) {
  int shut = 0;
  std::vector<curl_socket_t> forget;
  for (const auto& [fd, s] : sockets_) {
    if (s.origin != origin) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) continue;  // nothing to read: idle, as a live connection is
    if ((p.revents & POLLNVAL) || !still_ours(fd, s)) {
      // Not a connection of this session any more (or one already reset, which libcurl's
      // own check sees): never touched.
      forget.push_back(fd);
      continue;
    }
    // The server's close alert (or anything else unasked) waits to be read, or the server hung
    // up. Shut the socket and read what waits, so that it reads as closed: libcurl then drops
    // the connection when it next looks at it.
    ::shutdown(fd, SHUT_RDWR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ++shut;
  }
  for (curl_socket_t fd : forget) sockets_.erase(fd);
  return shut;
}

}  // namespace vl_platform::http
