// The bytes and texts of the loopback server's answers, shared by the thread that reads the
// heads and the request threads.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/server_limits.h"
#include "engine/value.h"

namespace vl_cep_engine::http_answers {

// The bytes of an answer: the status line of HTTP/1.0, the Server and Date headers, the content
// headers and (unless `with_body` is false, as for HEAD) the body in the wire form.
std::string answer_bytes(int status, const Value& payload, bool with_body);

// {"error": text}.
Value error_payload(std::string text);

// "10 s" for whole seconds, "300 ms" otherwise.
std::string duration_text(std::chrono::milliseconds d);

// Whole mebibytes, "128 MiB".
std::string mebibytes(std::uint64_t n);

// What is wrong with a request head whose reading ended with `ec`, for the text after
// "bad request: ".
std::string head_problem_text(const boost::system::error_code& ec, const ServerLimits& limits);

}  // namespace vl_cep_engine::http_answers
