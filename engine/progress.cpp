// poll and clear_done: how the panel follows a job.

#include "engine/api.h"
#include "engine/dispatch.h"

namespace vl_cep_engine {

Value Api::poll() { return _board.poll(); }

Value Api::clear_done() {
  _board.set_done(nullptr);
  Value ok;
  ok["ok"] = true;
  return ok;
}

void register_progress_methods(MethodTable& table) {
  table.add({"poll", Access::open, {}, [](Api& api, Args&) { return api.poll(); }});
  table.add({"clear_done", Access::open, {}, [](Api& api, Args&) { return api.clear_done(); }});
}

}  // namespace vl_cep_engine
