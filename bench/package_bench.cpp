// Writing, reading and validating the package of a whole board: 1472 tile
// images of about 100 KiB each, as a compiled package holds them. Each
// benchmark reports the process's peak resident memory while it ran and its
// time as a ratio to copying the file's bytes into fresh memory; the reads
// also report what one read adds to peak memory, as a ratio to the file.
#include <benchmark/benchmark.h>

#include "peak_rss.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spanstream>
#include <sstream>
#include <streambuf>
#include <string>

#include "vyr_package/lib.hpp"
#include "vyr_package/test_fixtures.hpp"

namespace {

using vyr_bench::peak_rss_mib;
using vyr_bench::reset_peak_rss;
using vyr_bench::rss_mib;

using namespace vyr_package;

constexpr uint32_t board_tiles = 1472;

using vyr_package::fixtures::pattern;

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

// The least a reader must do: copy the file's bytes into fresh memory.
// Measured once per run (the best of a few rounds), as the baseline that the
// package benchmarks print their `x_copy` ratios against.
double fresh_copy_seconds() {
  static const double seconds = [] {
    const std::string& file = board_file();
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      std::unique_ptr<char[]> copy(new char[file.size()]);
      std::memcpy(copy.get(), file.data(), file.size());
      benchmark::DoNotOptimize(copy.get());
      benchmark::ClobberMemory();
      copy.reset();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }();
  return seconds;
}

// Times the benchmark's loop itself, to print it as a ratio to the copy.
class RatioToCopy {
 public:
  RatioToCopy() : start_(std::chrono::steady_clock::now()) { fresh_copy_seconds(); }
  void report(benchmark::State& state) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() / double(state.iterations());
    state.counters["x_copy"] = seconds / fresh_copy_seconds();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// What one more run of `read` adds to the process's peak memory, as a ratio
// to the file's size. The reset gives free heap memory back to the system
// first, so that memory left over from earlier iterations does not hide the
// cost.
template <class F>
void report_read_memory(benchmark::State& state, F read) {
  if (!reset_peak_rss()) return;
  const double before = rss_mib();
  benchmark::DoNotOptimize(read());
  state.counters["read_added_peak_x_file"] =
      (peak_rss_mib() - before) * 1024.0 * 1024.0 / static_cast<double>(board_file().size());
}

std::filesystem::path board_path_name() {
  return std::filesystem::temp_directory_path() / ("vyr_package_bench_" + std::to_string(getpid()) + ".vyrexe");
}

// The board's package in a file, written once per run and removed at exit.
const std::filesystem::path& board_path() {
  static const std::filesystem::path path = [] {
    auto p = board_path_name();
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(board_file().data(), static_cast<std::streamsize>(board_file().size()));
    if (!out.flush()) std::abort();
    std::atexit([] { std::filesystem::remove(board_path_name()); });
    return p;
  }();
  return path;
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

void BM_FreshCopy(benchmark::State& state) {
  const std::string& file = board_file();
  RatioToCopy ratio;
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[file.size()]);
    std::memcpy(copy.get(), file.data(), file.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  ratio.report(state);
  count_file_bytes(state);
}
BENCHMARK(BM_FreshCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageWrite(benchmark::State& state) {
  const Application& app = board_package();
  board_file();
  bool reset = reset_peak_rss();
  RatioToCopy ratio;
  for (auto _ : state) {
    DiscardBuffer sink;
    std::ostream out(&sink);
    auto r = app.write(out);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.written);
  }
  ratio.report(state);
  report_memory(state, reset);
  count_file_bytes(state);
}
BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times `read` and reports what one read adds to peak memory.
template <class F>
void read_benchmark(benchmark::State& state, F read) {
  board_package();
  bool reset = reset_peak_rss();
  RatioToCopy ratio;
  for (auto _ : state) {
    auto app = read();
    if (!app) state.SkipWithError(app.error().message().c_str());
    benchmark::DoNotOptimize(app);
  }
  ratio.report(state);
  report_memory(state, reset);
  report_read_memory(state, read);
  count_file_bytes(state);
}

// Reading the stream form from the file's bytes in memory.
void BM_PackageRead(benchmark::State& state) {
  const std::string& file = board_file();
  read_benchmark(state, [&] {
    std::ispanstream in(std::span<const char>(file.data(), file.size()));
    return Application::read(in);
  });
}
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the file by its path (the file is in the page cache).
void BM_PackageReadPath(benchmark::State& state) {
  const std::filesystem::path& path = board_path();
  read_benchmark(state, [&] { return Application::read_path(path); });
}
BENCHMARK(BM_PackageReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageValidate(benchmark::State& state) {
  const Application& app = board_package();
  board_file();
  bool reset = reset_peak_rss();
  RatioToCopy ratio;
  for (auto _ : state) {
    auto r = app.validate();
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  ratio.report(state);
  report_memory(state, reset);
}
BENCHMARK(BM_PackageValidate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
