// The /call protocol: what the engine does with one POST request from the panel.
//
// In this order:
//  1. The idle clock is reset, before any check: every POST counts as contact, even a refused
//     one.
//  2. A request whose head could not be read (a malformed header, a Content-Length that is not
//     a whole number) answers 400 {"error": "bad request: ..."}.
//  3. The X-VL-Token header must equal the engine's token (compared in constant time, letter
//     case counts); else 403 {"error": "bad token"}. Nothing of the body has been read yet.
//  4. The path must be exactly "/call" (no query, no trailing slash); else 404
//     {"error": "not found"}.
//  5. The body is read (Content-Length bytes; none when absent), must be UTF-8, is "{}" when
//     empty, and must be a JSON object; else 400 {"error": "bad request: <what is wrong>"}.
//  6. "method" is the body's method converted to text ("" when not set); a name that is not a
//     built public operation answers 404 {"error": "no such method: <name>"}.
//  7. Unless the method is open, the sign-in check runs. The arguments ("args", a list; none
//     when not set) are fitted to the operation's parameters and it is called on this thread:
//       returned                 -> 200 {"result": <value>}
//       SignInRequired           -> 200 {"result": {"ok": false, "locked": true, "message": ...}}
//       RequestRefused, or arguments that do not fit
//                                -> 200 {"result": {"ok": false, "message": ...}}
//       anything else            -> the log entry "<method> failed:" with its trace, and
//                                   500 {"error": "<TypeName>: <message>"}
// Only a 500 is logged. The handler keeps no state between requests.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/dispatch.h"
#include "engine/idle_clock.h"
#include "engine/value.h"

namespace vl_cep_engine {

class Api;

// Why the body of a request could not be read; the text says what went wrong.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One POST request as the server hands it over.
struct PostRequest {
  std::string target;                // the request target exactly as sent
  std::optional<std::string> token;  // the X-VL-Token header; absent when not sent
  std::string head_problem;          // non-empty when the request head could not be read
  // Reads the whole body; called at most once, and only after the token and path passed.
  // Throws BodyError when the body cannot be read (too large, shorter than announced, stalled).
  std::function<std::string()> read_body;
};

struct Answer {
  int status = 200;
  Value payload;  // written in the wire form
};

class CallHandler {
 public:
  CallHandler(Api& api, const MethodTable& methods, std::string token, IdleClock& idle);

  // Answers one POST request. Never throws.
  Answer handle(PostRequest& request) noexcept;

  // Steps 1 to 4 alone: resets the idle clock and answers the refusal of a request whose head,
  // token or path does not pass; nothing when the request may go on to its body. Reads no body
  // and takes no lock, so the server calls it on the thread that reads the heads, before it
  // gives a request a thread of its own. Never throws.
  std::optional<Answer> refusal_before_body(const PostRequest& request) noexcept;

 private:
  Answer dispatch(const std::string& method_name, Value& body) noexcept;

  Api& api_;
  const MethodTable& methods_;
  const std::string token_;
  IdleClock& idle_;
};

// True when the two texts are equal. The time taken depends only on their lengths, not on where
// they differ, so that a caller cannot find the token byte by byte.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace vl_cep_engine
