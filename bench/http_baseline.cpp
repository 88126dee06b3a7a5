// The baseline for the loopback server's benchmark: the least a thread-per-connection server can
// do. It accepts on 127.0.0.1, starts a thread per connection, reads one request (the head and
// a Content-Length body), writes a fixed answer of the same size as the engine's answer to
// `poll`, and closes. It prints "READY <port>" once listening.
//
//   http_baseline [PORT]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The engine's answer to poll on an idle engine, with a Date header of the same length.
const std::string kBody = R"({"result": {"lines": [], "busy": "", "done": null, "quote": null}})";
const std::string kAnswer =
    "HTTP/1.0 200 OK\r\nServer: vellora-engine\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
    "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

void serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      auto cl = in.find("Content-Length: ");
      if (cl == std::string::npos) cl = in.find("content-length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      need = end + 4 + length;
    }
    if (in.size() >= need) break;
  }
  std::size_t off = 0;
  while (off < kAnswer.size()) {
    ssize_t n = write(fd, kAnswer.data() + off, kAnswer.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("READY %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(serve, c).detach();
  }
}
