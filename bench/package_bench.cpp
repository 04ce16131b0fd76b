// Writing, reading and validating the package of a whole board: 1472 tile
// images of about 100 KiB each, as a compiled package holds them. Each
// benchmark reports the process's peak resident memory while it ran.
#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "peak_rss.hpp"

#include <fstream>
#include <spanstream>
#include <sstream>
#include <streambuf>
#include <string>

#include "vyr_package/lib.hpp"

namespace {

using vyr_bench::peak_rss_mib;
using vyr_bench::reset_peak_rss;

using namespace vyr_package;

constexpr uint32_t board_tiles = 1472;

using vyr_bench::pattern;

// The segments of a compiled tile: bootstrap jump, linked runtime and
// kernels, completion word, host exchange data, exchange rows and the
// generated supervisor code; 100 KiB in all.
const Application& board_package() {
  static const Application app = [] {
    Application a = Application::make();
    for (uint32_t t = 0; t < board_tiles; ++t) {
      TileImage tile{t, 0x4C010, 0, 0x58000, {}};
      tile.segments.push_back({0x4C010, 8, 5, pattern(8, t)});
      tile.segments.push_back({0x4C018, 0x3F00, 5, pattern(0x3F00, t + 1)});
      tile.segments.push_back({0x50180, 0x1000, 1, pattern(0x1000, t + 2)});
      tile.segments.push_back({0x58000, 4, 3, {}});
      tile.segments.push_back({0x5C000, 0xC000, 5, pattern(0xC000, t + 3)});
      tile.segments.push_back({0x68000, 0x7500, 5, pattern(0x7400, t + 4)});
      a.tiles.push_back(std::move(tile));
    }
    Binding input{"input", "f16", {1472, 256}, {}};
    Binding output{"output", "f32", {1472, 128}, {}};
    Binding cycles{"profile.cycles", "u32", {}, {}};
    Binding weight{"weight", "f8f143", {1472, 4096}, {}};
    for (uint32_t t = 0; t < board_tiles; ++t) {
      input.slices.push_back({t, 0x80000, uint64_t{t} * 512, 512});
      output.slices.push_back({t, 0x80200, uint64_t{t} * 512, 512});
      cycles.slices.push_back({t, 0x80400, uint64_t{t} * 84, 84});
      weight.slices.push_back({t, 0x90000, uint64_t{t} * 4096, 4096});
    }
    a.inputs.push_back(std::move(input));
    a.outputs.push_back(std::move(output));
    a.outputs.push_back(std::move(cycles));
    a.weights.push_back(std::move(weight));
    a.host_exchange.pages = {{0, 0x100000}, {1, 0x100000}};
    a.host_exchange.attach_pages = {0, 1};
    HostCall run;
    run.name = "run";
    run.command = 1;
    run.phases = 4;
    for (uint32_t b = 0; b < 4; ++b) {
      run.input_slices.push_back({1, uint64_t{b} * 0x40000, uint64_t{b} * 0x40000, 0x40000});
      run.input_batch_ends.push_back(b + 1);
    }
    a.host_exchange.calls.push_back(std::move(run));
    a.entry_points.push_back({"run", 0, 0});
    for (uint32_t t = 0; t < board_tiles; ++t) {
      TileProfilePlan plan{t, {}};
      for (uint32_t i = 0; i < 20; ++i) {
        profile::ProfileStep step;
        step.index = i;
        step.kind = i % 2 ? "exchange" : "gemm_f16_kernel";
        step.label = "operation.17";
        step.metadata = {{"reason", "OperatorKernel"}, {"usefulCycles", "1234.5"}};
        plan.steps.push_back(std::move(step));
      }
      a.profile_tiles.push_back(std::move(plan));
    }
    for (uint32_t s = 0; s < 200; ++s)
      a.debug_symbols.push_back({"runtime_symbol_" + std::to_string(s), 0x4C018 + 64 * s});
    a.debug_regions = {{"linked executable", all_tiles, 0x4C018, 0x3F00},
                       {"generated tile program", all_tiles, 0x68000, 0x7500}};
    return a;
  }();
  return app;
}

const std::string& board_file() {
  static const std::string file = [] {
    std::ostringstream out;
    if (!board_package().write(out)) std::abort();
    return std::move(out).str();
  }();
  return file;
}

// Counts bytes and keeps none, so only the package writer is measured.
class DiscardBuffer : public std::streambuf {
 public:
  size_t written = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++written;
    return traits_type::not_eof(c);
  }
};

// Peak RSS covers the process: the board's application and its file bytes,
// both held throughout, plus what the measured operation adds.
void report_memory(benchmark::State& state, bool peak_was_reset) {
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["peak_rss_reset"] = peak_was_reset ? 1 : 0;
  state.counters["file_mib"] = static_cast<double>(board_file().size()) / (1024.0 * 1024.0);
}

void count_file_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * board_file().size()));
}

void BM_PackageWrite(benchmark::State& state) {
  const Application& app = board_package();
  board_file();
  bool reset = reset_peak_rss();
  for (auto _ : state) {
    DiscardBuffer sink;
    std::ostream out(&sink);
    auto r = app.write(out);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.written);
  }
  report_memory(state, reset);
  count_file_bytes(state);
}
BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageRead(benchmark::State& state) {
  const std::string& file = board_file();
  board_package();
  bool reset = reset_peak_rss();
  for (auto _ : state) {
    std::ispanstream in(std::span<const char>(file.data(), file.size()));
    auto app = Application::read(in);
    if (!app) state.SkipWithError(app.error().message().c_str());
    benchmark::DoNotOptimize(app);
  }
  report_memory(state, reset);
  count_file_bytes(state);
}
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageValidate(benchmark::State& state) {
  const Application& app = board_package();
  board_file();
  bool reset = reset_peak_rss();
  for (auto _ : state) {
    auto r = app.validate();
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  report_memory(state, reset);
}
BENCHMARK(BM_PackageValidate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
