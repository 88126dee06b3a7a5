// The offline tab, the Api side: run_local and its job. The upscale runs on the local GPU through
// the offline upscaler (offline_job.h); no request goes to the web service and no credits are
// spent, but the call needs sign-in like every job.
//
// run_local (a /call operation, on the request thread) reads the panel's options, refuses when
// the offline engine is not installed, and queues one user job; Api::_run_local is that job's
// body, on the worker thread. The panel follows the job through poll().

#include <string_view>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/offline_job.h"
#include "engine/params.h"
#include "upscaler/local_upscale.h"

namespace vl_cep_engine {

Value Api::run_local(const Value& params) {
  const Value p = params_object(params);
  OfflineOptions options = offline_options(p);
  if (!local_upscale::is_available()) return refusal(local_upscale::missing_reason());
  const int ppi = ppi_param(p, 300, Booleans::counted);
  const bool reveal = switch_default_on(p, "reveal");
  return _submit(offline_label(options),
                 [this, options, ppi, reveal] { return _run_local(options, ppi, reveal); });
}

Value Api::_run_local(const OfflineOptions& opts, int ppi, bool reveal) {
  return run_offline_job([this](std::string_view line) { _say(line); }, files().result_dir, opts,
                         ppi, reveal, illustrator_bridge(), _seams.stamp_clock());
}

void register_offline_methods(MethodTable& table) {
  table.add({"run_local", Access::signed_in, {with_default("params", nullptr)},
             [](Api& api, Args& a) { return api.run_local(a[0]); }});
}

}  // namespace vl_cep_engine
