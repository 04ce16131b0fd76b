// Storage placement of a lowered program with the same work on every tile:
// inputs, a parameter, GEMM temporaries with bank conflicts, an iterated
// repeat input and two support areas per tile. Reports the full board's time
// relative to 64 tiles (a per-tile stage should stay near 1472 / 64 = 23) and
// the speed-up over one thread, both measured in the same run.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>

#include "peak_rss.hpp"
#include "vyr_codegen/place.hpp"
#include "vyr_codegen/place/testing.hpp"

namespace {

using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::RepeatIterated;
using vyr_codegen::place::AuxiliaryRequest;
using vyr_codegen::place::Range;
using vyr_codegen::place::testing::Program;
using MO = vyr_codegen::kernel::binding::MemoryOperand;

// Each tile gets 12 GEMM-and-copy layers. Per tile that makes 1 + 12 × 3 + 5 = 42 shards.
constexpr int kLayers = 12;
// Every placement is given these two address windows.
const std::vector<Range> kWindows{{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

// Holds the lowered graph and the auxiliary requests, with one list per tile index.
struct Workload {
  vyr_codegen::low::LowGraph graph;
  std::vector<std::vector<AuxiliaryRequest>> auxiliary;
};

Workload workload(uint16_t tiles) {
  Program p(tiles);
  std::vector<uint32_t> outputs;
  for (uint16_t t = 0; t < tiles; ++t) {
    // Widths cycle with the tile index modulo 7. Tile 0 gets 2048, tile 6 gets 2048 + 384 = 2432,
    // and tile 7 gets 2048 again, so neighbouring tiles differ in size.
    const uint32_t width = 2048 + 64u * (t % 7);
    uint32_t current = p.shard(width, t);
    p.input(current);
    for (int layer = 0; layer < kLayers; ++layer) {
      const uint32_t weight = p.shard(width * 2, t);
      p.input(weight, vyr_codegen::graph::InputKind::Parameter);
      // The staged copy is 256 wider than the product. It becomes the next layer's `current`, so
      // each layer's GEMM reads the previous layer's copy.
      const uint32_t product = p.shard(width, t), staged = p.shard(width + 256, t);
      p.kernel(t, {current, weight}, {product},
               vyr_codegen::place::testing::gemm_kind(vyr_codegen::tensor::layout::Precision::f16()),
               {{MO::input(0), MO::output(0)}});
      p.copy(t, product, staged, 8, {8, 0}, {8, 32});
      current = staged;
    }
    // Each of these four repeat shards is 512 wide, whatever the tile's width.
    const uint32_t it0 = p.shard(512, t), it1 = p.shard(512, t), it2 = p.shard(512, t), arg = p.shard(512, t);
    const uint32_t out = p.shard(width, t);
    BlockRepeatBinding binding;
    binding.iterated = {RepeatIterated{{BlockValueId(it0), BlockValueId(it1), BlockValueId(it2)}, BlockValueId(arg)}};
    // The repeat binds `arg` to the iterated list it0, it1, it2. The kernel inside reads `arg`
    // together with the last staged shard.
    p.repeat(t, binding, [&] { p.kernel(t, {arg, current}, {out}); });
    outputs.push_back(out);
  }
  // Outputs are registered only after every tile's program exists, in tile order.
  for (const uint32_t o : outputs) p.output(o);
  std::vector<std::vector<AuxiliaryRequest>> aux(tiles);
  // Every tile receives the same two auxiliary requests.
  for (auto& list : aux) list = {{"cycle profile samples", 256, 4, 0, 0xFFFFFFFF}, {"exchange rows", 4096, 32, 1, 40}};
  return {p.low(), std::move(aux)};
}

// Aborts on failure and returns the number of placed addresses.
size_t place_once(const Workload& w) {
  auto placed = vyr_codegen::place::place_with_auxiliary(w.graph, kWindows, w.auxiliary);
  if (!placed) std::abort();
  return placed->addresses.size();
}

double seconds_per_placement(const Workload& w, int repetitions) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) benchmark::DoNotOptimize(place_once(w));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
}

void BM_PlaceTiles(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const Workload w = workload(tiles);
  // Ten placements of a separately built 64-tile workload, run before the peak reset and the timed
  // loop.
  const double baseline = seconds_per_placement(workload(64), 10);
  vyr_bench::reset_peak_rss();
  size_t shards = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) shards = place_once(w);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["shards"] = static_cast<double>(shards);
  // For example, 115 ms per placement against a 5 ms baseline reports 23.
  state.counters["ratio_to_64_tiles"] = elapsed / static_cast<double>(state.iterations()) / baseline;
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
}
BENCHMARK(BM_PlaceTiles)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

// The one-thread time is measured inside its own scope, so that limit ends before the argument's
// limit is set. Otherwise the two global_control objects would both be alive.
void BM_PlaceThreads(benchmark::State& state) {
  const Workload w = workload(1472);
  double one_thread = 0;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    one_thread = seconds_per_placement(w, 2);
  }
  // This limit lasts until the function returns, so it covers the timed loop.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(place_once(w));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["threads"] = static_cast<double>(state.range(0));
  // A 2.0 s one-thread placement against 0.5 s per iteration reports 4.
  state.counters["speedup_over_1_thread"] = one_thread / (elapsed / static_cast<double>(state.iterations()));
}
// Real time is used because placement runs on worker threads, while CPU time covers only the main
// thread.
BENCHMARK(BM_PlaceThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
