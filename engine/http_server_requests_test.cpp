// The request threads: a thread that cannot be started closes its own connection only.

#include "engine/http_server_requests.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vl_cep_engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(RequestThreads, AThreadThatCannotStartClosesItsOwnConnectionOnly) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> clients;
  std::vector<std::unique_ptr<Incoming>> requests;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(io);
    clients.back().connect(acceptor.local_endpoint());
    requests.push_back(std::make_unique<Incoming>(acceptor.accept()));
    requests.back()->body = "request " + std::to_string(i);
  }

  // The second and the fourth thread cannot be started, as when the process is out of threads.
  std::atomic<int> starts{0};
  auto start = [&starts](std::function<void()> body) {
    int n = ++starts;
    if (n == 2 || n == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  auto serve = [](std::unique_ptr<Incoming> request) {
    boost::system::error_code ignored;
    asio::write(request->socket, asio::buffer("served " + request->body), ignored);
    request->socket.close(ignored);
  };
  {
    RequestThreads threads(8, 8, serve, start);
    for (auto& r : requests) {
      threads.give(std::move(r));
      // One at a time, so that each finds no thread running and starts its own.
      for (int i = 0; i < 500 && threads.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }  // waits for every request given

  for (int i = 0; i < 4; ++i) {
    std::string answer;
    boost::system::error_code ec;
    asio::read(clients[i], asio::dynamic_buffer(answer), ec);  // to the close
    EXPECT_EQ(answer, i == 1 || i == 3 ? std::string() : "served request " + std::to_string(i)) << i;
  }
}

}  // namespace
}  // namespace vl_cep_engine
