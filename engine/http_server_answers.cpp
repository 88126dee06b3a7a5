#include "engine/http_server_answers.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

#include <ctime>

#include "engine/wire.h"
#include "platform/local_time.h"

namespace vl_cep_engine::http_answers {

namespace http = boost::beast::http;

namespace {

std::string http_date() {
  std::tm t = vl_platform::local_time::utc_breakdown(std::time(nullptr));
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return std::string(buffer, n);
}

}  // namespace

std::string answer_bytes(int status, const Value& payload, bool with_body) {
  std::string body = to_wire(payload);
  std::string out;
  out.reserve(body.size() + 256);
  out += "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  out += "\r\nServer: vellora-engine\r\nDate: ";
  out += http_date();
  out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  if (with_body) out += body;
  return out;
}

Value error_payload(std::string text) {
  Value payload = Value::object();
  payload["error"] = std::move(text);
  return payload;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string mebibytes(std::uint64_t n) { return std::to_string(n / (1024 * 1024)) + " MiB"; }

std::string head_problem_text(const boost::system::error_code& ec, const ServerLimits& limits) {
  if (ec == http::error::bad_content_length) {
    return "the Content-Length header is not a whole number of bytes";
  }
  if (ec == http::error::header_limit) {
    return "the request head is larger than " + std::to_string(limits.head_limit / 1024) + " KiB";
  }
  if (ec == boost::beast::error::timeout) {
    return "the request head did not arrive within " + duration_text(limits.head_timeout);
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == boost::asio::error::eof) {
    return "the connection ended in the middle of the request head";
  }
  return "the request head is malformed (" + ec.message() + ")";
}

}  // namespace vl_cep_engine::http_answers
