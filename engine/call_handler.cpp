#include "engine/call_handler.h"

#include "engine/api.h"
#include "engine/errors.h"
#include "engine/failure.h"
#include "engine/wire.h"

namespace vl_cep_engine {
namespace {

Answer error_answer(int status, std::string text) {
  Answer a;
  a.status = status;
  a.payload = Value::object();
  a.payload["error"] = std::move(text);
  return a;
}

Answer result_answer(Value result) {
  Answer a;
  a.status = 200;
  a.payload = Value::object();
  a.payload["result"] = std::move(result);
  return a;
}

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

CallHandler::CallHandler(Api& api, const MethodTable& methods, std::string token, IdleClock& idle)
    : api_(api), methods_(methods), token_(std::move(token)), idle_(idle) {}

std::optional<Answer> CallHandler::refusal_before_body(const PostRequest& request) noexcept {
  try {
    idle_.touch();
    if (!request.head_problem.empty()) return error_answer(400, "bad request: " + request.head_problem);
    if (!request.token || !same_secret(*request.token, token_)) return error_answer(403, "bad token");
    if (request.target != "/call") return error_answer(404, "not found");
    return std::nullopt;
  } catch (...) {
    return error_answer(500, "bad_alloc: the engine ran out of memory");
  }
}

Answer CallHandler::handle(PostRequest& request) noexcept {
  if (std::optional<Answer> refused = refusal_before_body(request)) return std::move(*refused);
  try {

    Value body;
    try {
      std::string bytes = request.read_body ? request.read_body() : std::string();
      if (bytes.empty()) bytes = "{}";
      body = from_json_text(bytes);
    } catch (const BodyError& e) {
      return error_answer(400, std::string("bad request: ") + e.what());
    } catch (const JsonTextError& e) {
      return error_answer(400, std::string("bad request: the body is ") + e.what());
    }
    if (!body.is_object()) {
      return error_answer(400, "bad request: the body is JSON but not an object");
    }
    std::string method;
    if (auto it = body.find("method"); it != body.end() && is_set(*it)) method = value_text(*it);
    return dispatch(method, body);
  } catch (...) {
    // Out of memory while building an answer: the one answer left is a short 500.
    return error_answer(500, "bad_alloc: the engine ran out of memory");
  }
}

Answer CallHandler::dispatch(const std::string& method_name, Value& body) noexcept {
  const Method* method = methods_.find(method_name);
  if (method == nullptr) return error_answer(404, "no such method: " + method_name);
  try {
    if (method->access == Access::signed_in) api_._need_auth();
    std::vector<Value> given;
    if (auto it = body.find("args"); it != body.end() && is_set(*it)) {
      if (!it->is_array()) {
        throw RequestRefused("The arguments of " + method->name +
                             " must be a list of positional values.");
      }
      given.reserve(it->size());
      for (auto& v : *it) given.push_back(std::move(v));
    }
    Args args = fit_arguments(*method, std::move(given));
    return result_answer(method->call(api_, args));
  } catch (const SignInRequired& e) {
    Value r;
    r["ok"] = false;
    r["locked"] = true;
    r["message"] = e.what();
    return result_answer(std::move(r));
  } catch (const RequestRefused& e) {
    return result_answer(refusal(e.what()));
  } catch (...) {
    try {
      FailureDescription f = describe_current_failure();
      api_._log(method_name + " failed:\n" + f.trace);
      return error_answer(500, failure_text(f));
    } catch (...) {
      return error_answer(500, "bad_alloc: the engine ran out of memory");
    }
  }
}

}  // namespace vl_cep_engine
