// The limits of the loopback server (http_server.h), read by the thread that reads the heads, by
// the request threads (http_server_requests.h) and by the answers' texts (http_server_answers.h).
//
// Limits, so that no client can hold a thread, the descriptors or the memory for ever:
//   * the request head (request line and headers) must arrive within HEAD_TIMEOUT of the
//     connection being accepted and be at most HEAD_LIMIT bytes; a connection that sends nothing
//     in that time is closed without an answer, one that sent part of a head gets a 400;
//   * at most `unfinished_limit` connections may be open on the heads' thread: those whose head
//     has not arrived whole and those being answered or drained there. One more, or a connection
//     that cannot be accepted for want of descriptors or socket buffers, closes the oldest of
//     them without an answer (or with what of its answer was written);
//   * at most `thread_limit` request threads run, and at most `waiting_limit` requests wait for
//     one; past that the oldest waiting request is closed without an answer;
//   * the body may pause for at most BODY_IDLE_TIMEOUT between two arrivals of bytes; a body
//     that stalls longer, or ends before its Content-Length, gets a 400;
//   * a body announced (or found, when sent in chunks) larger than BODY_LIMIT is not read and
//     gets a 400; the server goes on serving;
//   * writing an answer may take at most WRITE_TIMEOUT.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vl_cep_engine {

inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds BODY_IDLE_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{30'000};
inline constexpr std::uint64_t BODY_LIMIT = 128ull * 1024 * 1024;  // 128 MiB
inline constexpr std::uint32_t HEAD_LIMIT = 64 * 1024;             // 64 KiB
inline constexpr std::size_t UNFINISHED_LIMIT = 4096;
inline constexpr std::chrono::milliseconds DRAIN_TIMEOUT{2'000};
// The panel has a few requests open at a time: a poll, a status check, a capture, a sign-in.
inline constexpr std::size_t REQUEST_THREAD_LIMIT = 32;
// Requests that carry the token and wait (for the rest of their body, or for a thread) cost a
// descriptor each and no thread; as many may wait as may be unfinished.
inline constexpr std::size_t WAITING_LIMIT = UNFINISHED_LIMIT;

struct ServerLimits {
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_idle_timeout = BODY_IDLE_TIMEOUT;
  std::chrono::milliseconds write_timeout = WRITE_TIMEOUT;
  std::uint64_t body_limit = BODY_LIMIT;
  std::uint32_t head_limit = HEAD_LIMIT;
  std::size_t unfinished_limit = UNFINISHED_LIMIT;  // at least 1
  std::chrono::milliseconds drain_timeout = DRAIN_TIMEOUT;
  std::size_t thread_limit = REQUEST_THREAD_LIMIT;  // at least 1
  std::size_t waiting_limit = WAITING_LIMIT;
};

// The limit on unfinished connections for a process that may hold `descriptor_limit`
// descriptors (0: no limit known): UNFINISHED_LIMIT, but never more than three quarters of the
// descriptors, so that the requests being served, the state and log files and the service
// client's connections always find one free. The engine bounds the waiting requests the same.
std::size_t unfinished_limit_for(std::uint64_t descriptor_limit);

}  // namespace vl_cep_engine
