// The /call handler with the real method table and a real Api: every operation the panel can
// name, with any arguments, signed in or not.
//
// The input's first byte chooses the request's token, its path, whether a session is held and
// whether the request head or body fails to arrive; the rest is the body. Every answer must be
// one the protocol allows for that request: 403 {"error": "bad token"} for a wrong or missing
// token before anything else, 404 {"error": "not found"} for another path, 400 "bad request: "
// for a head or body that cannot be read or is not a JSON object, 404 "no such method: <name>"
// for a name that is not public, the sign-in refusal for a closed method without a session, and
// otherwise 200 {"result": ...} of the operation's form or 500 {"error": "<kind>: <text>"} with
// the log entry "<method> failed:". Only a 500 is logged, the answer is ASCII, and every request
// resets the idle clock.
#include "fuzz/call_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl_fuzz;
  if (size == 0) return 0;
  EngineWorld& world = EngineWorld::get();
  const std::uint8_t flags = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const bool signed_in = flags & 1;
  world.sign_in(signed_in);
  static const char* const tokens[] = {kToken, kToken, kToken, kToken, kToken, "FUZZ-TOKEN", "fuzz-token ", ""};
  const int token_choice = (flags >> 1) & 7;
  static const char* const targets[] = {"/call", "/call", "/call", "/call", "/call", "/call/", "/call?x=1", "/"};
  const int target_choice = (flags >> 4) & 7;
  const bool body_fails = (flags >> 7) & 1 && token_choice == 0 && target_choice == 0;

  vl_cep_engine::PostRequest request;
  request.target = targets[target_choice];
  // The last choice is an empty header with a session, no header at all without.
  if (token_choice != 7 || signed_in) request.token = tokens[token_choice];
  bool body_read = false;
  request.read_body = [&]() -> std::string {
    body_read = true;
    if (body_fails) throw vl_cep_engine::BodyError("the body ended after 3 of 10 bytes");
    return body;
  };

  Expected expected;
  if (!request.token || *request.token != kToken) {
    expected.status = 403;
    expected.payload = vl_cep_engine::Value::object({{"error", "bad token"}});
  } else if (request.target != "/call") {
    expected.status = 404;
    expected.payload = vl_cep_engine::Value::object({{"error", "not found"}});
  } else if (body_fails) {
    expected.status = 400;
    expected.payload = vl_cep_engine::Value::object({{"error", "bad request: the body ended after 3 of 10 bytes"}});
  } else {
    expected = expected_for_body(body, signed_in);
  }

  world.now += std::chrono::seconds(1);
  const std::size_t log_at = world.log_size();
  vl_cep_engine::Answer answer = world.handler->handle(request);
  check_answer(expected, answer.status, answer.payload, world.log_from(log_at), std::to_string(flags) + " " + body);
  VL_FUZZ_CHECK(world.idle.quiet_for() == vl_cep_engine::IdleClock::Clock::duration::zero(),
                "the request did not reset the idle clock");
  VL_FUZZ_CHECK(body_read == (request.token == kToken && request.target == "/call"),
                "the body was read before the token and the path passed, or not at all");
  return 0;
}
