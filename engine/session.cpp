// The session and account side of the Api: the panel's saved preferences.

#include "engine/api.h"
#include "engine/dispatch.h"

namespace vl_cep_engine {

Value Api::save_prefs(const Value& prefs) {
  // The engine keeps the panel's object without looking inside it.
  Record patch;
  patch["prefs"] = is_set(prefs) ? prefs : Value::object();
  _save_state(patch);
  Record ok;
  ok["ok"] = true;
  return ok;
}

void register_session_methods(MethodTable& table) {
  table.add("save_prefs", {with_default("prefs", nullptr)},
            [](Api& api, Args& a) { return api.save_prefs(a[0]); });
}

}  // namespace vl_cep_engine
