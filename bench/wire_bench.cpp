// The JSON wire form: writing a typical poll answer and reading a large request body.

#include <benchmark/benchmark.h>

#include "engine/wire.h"

namespace {

using vl_cep_engine::Value;

void BM_WritePollRecord(benchmark::State& state) {
  Value poll;
  poll["lines"] = Value::array({"\xE2\x86\x92 Clean Up", "Capturing the selection\xE2\x80\xA6",
                                "Running the action\xE2\x80\xA6"});
  poll["busy"] = "Clean Up";
  poll["done"] = nullptr;
  poll["quote"] = nullptr;
  Value result;
  result["result"] = poll;
  for (auto _ : state) benchmark::DoNotOptimize(vl_cep_engine::to_wire(result));
}
BENCHMARK(BM_WritePollRecord);

void BM_ReadBody(benchmark::State& state) {
  std::string body = R"({"method": "annotate_run", "args": [{"image": ")" +
                     std::string(static_cast<std::size_t>(state.range(0)), 'A') + "\"}]}";
  for (auto _ : state) benchmark::DoNotOptimize(vl_cep_engine::from_json_text(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadBody)->Arg(1 << 20)->Arg(40 << 20);

}  // namespace

BENCHMARK_MAIN();
