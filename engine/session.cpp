// The session and account side of the Api: the start-up record, restoring a remembered session,
// signing in and out, the balance refresh, and the panel's saved preferences.
//
// The session is the service client's token: set means signed in. The state file remembers it
// across launches only in the form the token store protected it in, so a copied state folder
// does not sign anyone in elsewhere.

#include <string>
#include <string_view>

#include "engine/actions.h"
#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/params.h"
#include "engine/run_request.h"
#include "service/secure_store.h"
#include "text/ascii.h"
#include "upscaler/install.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

// The account as the panel sees it: {"email", "credits"}.
Value account_summary(const vl_client::Account& account) {
  Value r;
  r["email"] = account.email;
  r["credits"] = account.credits;
  return r;
}

// A copy of `row` holding exactly `keys`, in that order; null for a key the row lacks.
Value pick(const Value& row, std::initializer_list<const char*> keys) {
  Value r;
  for (const char* key : keys) {
    auto it = row.find(key);
    r[key] = it == row.end() ? Value() : *it;
  }
  return r;
}

// Each row of `table` reduced to `keys`. The panel never sees the other columns (prompts,
// tool ids, operation types, providers, models, options).
Value picked_rows(const Value& table, std::initializer_list<const char*> keys) {
  Value out = Value::array();
  for (const auto& row : table) out.push_back(pick(row, keys));
  return out;
}

// The offline upscaler as the panel's offline tab needs it. The install check looks at the
// disk on every call, so an engine installed meanwhile is seen at the next start-up record. It
// runs once: the reason is "" exactly when the offline engine is available, so the two fields
// never disagree, even while the installation changes.
Value local_record() {
  namespace lu = local_upscale;
  Value r;
  std::string reason = lu::missing_reason();
  r["available"] = reason.empty();
  r["reason"] = std::move(reason);
  Value models = Value::array();
  for (const auto& m : lu::MODELS) {
    Value row;
    row["name"] = std::string(m.name);
    row["label"] = std::string(m.label);
    row["note"] = std::string(m.note);
    row["native_scale"] = m.native_scale;
    models.push_back(std::move(row));
  }
  r["models"] = std::move(models);
  Value scales = Value::array();
  for (int s : lu::SCALES) scales.push_back(s);
  r["scales"] = std::move(scales);
  Value formats = Value::array();
  for (auto f : lu::FORMATS) formats.push_back(std::string(f));
  r["formats"] = std::move(formats);
  Value defaults;
  defaults["model"] = std::string(lu::DEFAULT_MODEL);
  defaults["scale"] = lu::DEFAULT_SCALE;
  defaults["fmt"] = std::string(lu::DEFAULT_FORMAT);
  r["defaults"] = std::move(defaults);
  return r;
}

// What the user can do about a refused sign-in, by HTTP status; "" when there is nothing to add.
std::string_view sign_in_hint(int status) {
  switch (status) {
    case 401:
      return " The server rejected the credentials.";
    case 403:
      return " The server refused this client.";
    case 429:
      return " Too many attempts - wait a minute.";
    default:
      return "";
  }
}

// Whether `e` is the service's own rejection of the session token: a 401 from its own origin.
// A 401 from another server, where a redirect led and the token was rightly not sent, says
// nothing of the session.
bool service_rejected_token(const vl_client::VLError& e) { return e.status() == 401 && !e.other_origin(); }

Value ok_record() {
  Value r;
  r["ok"] = true;
  return r;
}

// The patch that forgets the stored session; the email and prefs stay.
Value forget_token_patch() {
  Value patch;
  patch["token"] = "";
  return patch;
}

}  // namespace

bool Api::_end_rejected_session(const std::string& token) {
  vl_platform::MutexLock hold(_session_change_lock);
  if (!_client.sign_out_if_held(token)) return false;
  _save_state(forget_token_patch());
  return true;
}

Value Api::bootstrap() {
  Value st = _load_state();
  Value account = _restore_session(st);

  Value r;
  r["actions"] = picked_rows(actions::ACTIONS(), {"id", "label", "description"});
  r["providers"] = picked_rows(actions::PROVIDERS(), {"id", "label", "servers"});
  r["layerTiers"] = actions::LAYER_TIERS();
  r["menu"] = picked_rows(actions::UPSCALE_MENU(),
                          {"key", "label", "sub", "group", "cost", "description", "scale_factors"});
  r["removeOptions"] = REMOVE_OPTIONS();
  r["local"] = local_record();
  r["prefs"] = is_set(st, "prefs") ? st["prefs"] : Value::object();
  r["email"] = is_set(st, "email") ? st["email"] : Value("");
  r["account"] = std::move(account);
  r["baseUrl"] = _client.base_url();
  r["resultDir"] = vl_text::utf8_of(_files.result_dir);
  return r;
}

Value Api::_restore_session(const Value& st) {
  const std::string stored = is_set(st, "token") ? as_text(st["token"]) : std::string();
  const std::string token = secure_store::unprotect(stored);
  if (token.empty()) return nullptr;
  _client.set_token(token);
  try {
    return account_summary(_client.sync());
  } catch (const vl_client::VLError& e) {
    // Only a rejected token is forgotten: when the service could not be asked, the next start
    // tries the stored session again. Either way a sign-in that landed meanwhile keeps its
    // session.
    if (service_rejected_token(e)) {
      _end_rejected_session(token);
    } else {
      _client.sign_out_if_held(token);
    }
    return nullptr;
  }
}

Value Api::login(const Value& email_arg, const Value& password_arg, const Value& remember) {
  const std::string email =
      is_set(email_arg) ? std::string(vl_text::trim_ascii_blanks(as_text(email_arg))) : std::string();
  // The password is sent exactly as typed: blanks may be part of it.
  const std::string password = is_set(password_arg) ? as_text(password_arg) : std::string();
  if (email.empty() || password.empty()) return refusal("Enter your email and password.");

  vl_client::Account account;
  try {
    account = _client.login(email, password);
  } catch (const vl_client::VLError& e) {
    std::string message = e.what();
    if (e.status() != 0) message += " (HTTP " + std::to_string(e.status()) + ")";
    message += sign_in_hint(e.status());
    return refusal(message);
  }

  {
    vl_platform::MutexLock hold(_session_change_lock);
    Value patch;
    // A token that cannot be protected is not remembered; it is never stored in the clear.
    patch["token"] = is_set(remember) ? secure_store::protect(_client.token().value_or("")) : std::string();
    patch["email"] = account.email;
    _save_state(patch);
  }

  Value r;
  r["ok"] = true;
  r["account"] = account_summary(account);
  return r;
}

Value Api::logout() {
  _client.sign_out();
  _save_state(forget_token_patch());
  return ok_record();
}

Value Api::refresh_account() {
  auto token = _client.token();
  if (!token || token->empty()) {
    Value r;
    r["ok"] = false;
    return r;
  }
  try {
    vl_client::Account account = _seams.account_sync();
    Value r;
    r["ok"] = true;
    r["account"] = account_summary(account);
    return r;
  } catch (const vl_client::VLError& e) {
    Value r;
    r["ok"] = false;
    if (service_rejected_token(e)) {
      // A rejection of a token that is no longer held answers, like a refresh without a
      // session, nothing more: the session now held was not asked about.
      if (_end_rejected_session(*token)) r["expired"] = true;
    } else {
      r["message"] = e.what();
    }
    return r;
  }
}

Value Api::save_prefs(const Value& prefs) {
  // The engine keeps the panel's object without looking inside it.
  Value patch;
  patch["prefs"] = is_set(prefs) ? prefs : Value::object();
  _save_state(patch);
  return ok_record();
}

void register_session_methods(MethodTable& table) {
  table.add({"bootstrap", Access::open, {}, [](Api& api, Args&) { return api.bootstrap(); }});
  table.add({"login", Access::open,
             {with_default("email", ""), with_default("password", ""), with_default("remember", true)},
             [](Api& api, Args& a) { return api.login(a[0], a[1], a[2]); }});
  table.add({"logout", Access::open, {}, [](Api& api, Args&) { return api.logout(); }});
  table.add({"refresh_account", Access::signed_in, {}, [](Api& api, Args&) { return api.refresh_account(); }});
  table.add({"save_prefs", Access::open, {with_default("prefs", nullptr)},
             [](Api& api, Args& a) { return api.save_prefs(a[0]); }});
}

}  // namespace vl_cep_engine
