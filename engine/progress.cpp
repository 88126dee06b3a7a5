// poll and clear_done: how the panel follows a job.

#include "engine/api.h"
#include "engine/dispatch.h"

namespace vl_cep_engine {

Value Api::poll() {
  Record record;
  std::vector<std::string> lines;
  Value done;
  Value quote;
  std::string busy;
  {
    vl_platform::MutexLock hold(_lock);
    // The list is swapped out, not copied: each line is handed out once.
    lines.swap(_lines);
    busy = _busy;
    done = _done;
    quote = _quote;
  }
  record["lines"] = Value::array();
  for (auto& line : lines) record["lines"].push_back(std::move(line));
  record["busy"] = std::move(busy);
  record["done"] = std::move(done);
  record["quote"] = std::move(quote);
  return record;
}

Value Api::clear_done() {
  {
    vl_platform::MutexLock hold(_lock);
    _done = nullptr;
  }
  Record ok;
  ok["ok"] = true;
  return ok;
}

void register_progress_methods(MethodTable& table) {
  table.add("poll", {}, [](Api& api, Args&) { return api.poll(); });
  table.add("clear_done", {}, [](Api& api, Args&) { return api.clear_done(); });
}

}  // namespace vl_cep_engine
