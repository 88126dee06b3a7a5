// Benchmarks of the service client's image work, each as a ratio against a baseline measured in
// the same run (the machine is shared and noisy):
//   - building the generation request for a 20 MiB PNG (read, encode, JSON body) against
//     `base64 -w0` on the same file, with the peak extra memory as a multiple of the file;
//   - decode_image of a 27 MiB data URL against `base64 -d` on the same payload.
// The program prints the ratios after Google Benchmark's own table and exits non-zero when a
// bound is broken.

#include "service/client.h"
#include "service/data_url.h"
#include "service/generation_request.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>

// Counts the bytes the program holds, to find the peak of one operation.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path f = [] {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() / ("vl-service-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return f;
}

// A file of `size` bytes that does not compress (as a PNG's data does not).
std::filesystem::path make_file(const std::string& name, std::size_t size) {
  auto p = folder() / name;
  std::mt19937_64 gen(42);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

const std::size_t kPngBytes = 20u << 20;
const std::filesystem::path& png() {
  static const auto p = make_file("capture.png", kPngBytes);
  return p;
}

// 27 MiB of data URL text: the Base64 of about 20.25 MiB.
const std::size_t kDecodedBytes = (27u << 20) / 4 * 3;
const std::filesystem::path& payload_file() {
  static const auto p = [] {
    auto raw = make_file("result.bin", kDecodedBytes);
    std::string url = vl_client::encode_image(raw);
    auto text = folder() / "payload.b64";
    std::string payload = url.substr(url.find(',') + 1);
    std::ofstream(text, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
    return text;
  }();
  return p;
}
const std::string& data_url() {
  static const std::string url = [] {
    std::ifstream in(payload_file(), std::ios::binary);
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "data:image/png;base64," + payload;
  }();
  return url;
}

void run_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
}

void BM_Base64CliEncode(benchmark::State& state) {
  run_command(state, "base64 -w0 '" + png().string() + "' > '" + (folder() / "cli.b64").string() + "'");
}

void BM_BuildGenerationRequest(benchmark::State& state) {
  vl_client::RunOptions options;
  options.tool_id = "bg-remover";
  std::size_t peak_extra = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    std::string body = vl_client::generation_request_body(png(), "Remove the background", "bg-remove", options,
                                                          "0123456789abcdef0123456789abcdef");
    benchmark::DoNotOptimize(body.data());
    peak_extra = std::max(peak_extra, g_peak.load() - before);
  }
  state.counters["peak_extra_per_file"] = static_cast<double>(peak_extra) / static_cast<double>(kPngBytes);
}

void BM_Base64CliDecode(benchmark::State& state) {
  run_command(state, "base64 -d '" + payload_file().string() + "' > '" + (folder() / "cli.bin").string() + "'");
}

void BM_DecodeImage(benchmark::State& state) {
  const std::string& url = data_url();
  auto out = folder() / "decoded.png";
  for (auto _ : state) vl_client::decode_image(url, out);
}

// Baseline and subject alternate, so that a change in the machine's load hits both.
BENCHMARK(BM_Base64CliEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildGenerationRequest)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Base64CliDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeImage)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the medians beside the usual console table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        for (const auto& [k, c] : r.counters) counters[r.run_name.function_name + "." + k] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  png();
  data_url();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* subject, const char* baseline) {
    return reporter.medians[subject] / reporter.medians[baseline];
  };
  double build = ratio("BM_BuildGenerationRequest", "BM_Base64CliEncode");
  double memory = reporter.counters["BM_BuildGenerationRequest.peak_extra_per_file"];
  double decode = ratio("BM_DecodeImage", "BM_Base64CliDecode");
  bool ok = build <= 3.0 && memory < 3.0 && decode <= 3.0;
  std::printf("\nrequest for a 20 MiB PNG: %.2fx the time of base64 -w0 (bound 3x); peak extra memory %.2fx the file (bound 3x)\n",
              build, memory);
  std::printf("decode_image of a 27 MiB data URL: %.2fx the time of base64 -d (bound 3x)\n", decode);
  std::printf("%s\n", ok ? "within bounds" : "OUT OF BOUNDS");
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return ok ? 0 : 1;
}
