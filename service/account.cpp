// Sign-in, account sync and sign-out.

#include "service/client.h"

namespace vl_client {
namespace {

// The answer's `user` when it is an object; any other value counts as an empty object.
Value user_of(const Value& answer) {
  const Value* u = member(answer, "user");
  return u && u->is_object() ? *u : Value::object();
}

Account account_from(const Value& user, const std::string& fallback_email) {
  Account a;
  a.email = is_set(user, "email") ? text_form(*member(user, "email")) : fallback_email;
  a.name = is_set(user, "name") ? text_form(*member(user, "name")) : "";
  a.credits = whole_number(member(user, "credits"));
  a.is_admin = is_set(user, "isAdmin");
  a.raw = user;
  return a;
}

}  // namespace

Account VelloraClient::login(const std::string& email, const std::string& password) {
  unsigned long long sign_outs_before = 0;
  {
    vl_platform::MutexLock hold(_fields_lock);
    sign_outs_before = sign_outs_;
  }
  Value body = Value::object();
  body["email"] = email;
  body["password"] = password;
  Value answer = _post("/api/auth/login", body, {.auth = false, .timeout = settings_.timeouts.login});
  const Value* token = member(answer, "token");
  if (!is_set(token)) throw VLError("The server did not return a session token.");
  Value user = user_of(answer);
  Account account = account_from(user, email);
  {
    // Token and account change together, and not at all when a sign-out came while the
    // answer was on its way: the user's later sign-out wins over the earlier sign-in.
    vl_platform::MutexLock hold(_fields_lock);
    if (sign_outs_ == sign_outs_before) {
      token_ = text_form(*token);
      account_ = account;
    }
  }
  return account;
}

Account VelloraClient::sync() {
  auto held = token();
  if (!held || held->empty()) throw VLError("Not signed in.");
  Value answer = _get("/api/user/sync", {.auth = true, .timeout = settings_.timeouts.sync});
  Value user = user_of(answer);
  if (user.empty()) throw VLError("Session expired. Please sign in again.");
  Account account = account_from(user, "");
  {
    // A sign-out (or another sign-in) that came while the answer was on its way wins: the
    // account of a token that is no longer held is not kept.
    vl_platform::MutexLock hold(_fields_lock);
    if (token_ == held) account_ = account;
  }
  return account;
}

}  // namespace vl_client
