#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_codegen/storage/traversal.hpp"

namespace {

using namespace vyr_codegen::storage;
using vyr_codegen::tensor::layout::Layout;
using Extents = std::vector<ShardExtent>;

// A view of an AMP Left F16 shard of 256 columns whose size is the first
// argument (bytes): all but the first and last row, columns 8 to 248, so
// every column panel and row boundary is cut. The second argument picks the
// order (0 semantic, 1 physical). Time must not grow with the shard: the
// traversal follows the digits and the summary the logarithm of the repeat
// counts.
void BM_AmpViewTraversalSummary(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0) / 512);
  const bool physical = state.range(1) != 0;
  const TensorFormat format{Precision::f16(), Layout{ElementOrder::amp(AmpOrder::Left), {}, {}}};
  const Extents shard{{0, 0, rows, rows}, {1, 0, 256, 256}};
  const Extents view{{0, 1, rows - 1, rows - 1}, {1, 8, 248, 248}};
  for (auto _ : state) {
    auto traversal = traversal::byte_traversal({format, shard}, view, physical);
    // A failed traversal would time the summary of nothing.
    if (!traversal) {
      state.SkipWithError(("traversal failed: " + traversal.error().message()).c_str());
      break;
    }
    auto summary = traversal->summary();
    benchmark::DoNotOptimize(summary);
  }
  state.SetLabel(physical ? "physical" : "semantic");
}
BENCHMARK(BM_AmpViewTraversalSummary)
    ->ArgsProduct({{64 << 10, 1 << 20, 64 << 20}, {0, 1}})
    ->ArgNames({"bytes", "physical"});

// The shards of a 1472-tile program: four row-sharded values, each tile
// holding one shard; the last tile's shards end in padding. Every view is
// valid in all three orders (panel boundaries included).
struct Program {
  static constexpr uint32_t tiles = 1472;
  struct Value {
    TensorFormat format;
    std::vector<Extents> shards;              // per tile
    std::vector<std::vector<Extents>> views;  // per tile, the views asked for
  };
  std::vector<Value> values;

  Program() {
    add(ElementOrder::row_major(), Precision::f16(), 32, 768);
    add(ElementOrder::amp(AmpOrder::Left), Precision::f16(), 32, 256);
    add(ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 32, 16}), Precision::f16(), 64, 64);
    add(ElementOrder::row_major(), Precision::f32(), 32, 96);
  }

  void add(ElementOrder order, Precision precision, uint32_t rows, uint32_t columns) {
    Value v{{precision, Layout{std::move(order), {}, {}}}, {}, {}};
    for (uint32_t t = 0; t < tiles; ++t) {
      const uint32_t start = t * rows;
      const uint32_t data_end = t + 1 == tiles ? start + rows / 2 : start + rows;
      const Extents shard{{0, start, data_end, start + rows}, {1, 0, columns, columns}};
      v.shards.push_back(shard);
      v.views.push_back({
          shard,
          {{0, start, start + rows / 2, start + rows / 2}, {1, 0, columns, columns}},
          {{0, start + rows / 2, start + rows, start + rows}, {1, 16, columns - 16, columns - 16}},
      });
    }
    values.push_back(std::move(v));
  }
};

// Worker threads request the views of every shard of the program (in all
// three orders), `passes` times over, from one fresh cache per iteration,
// each of `threads` threads taking every threads-th tile. Almost every
// request is a hit on a few hot entries, so this measures how hits scale
// across threads. The workers start once, before the timing, and meet at a
// barrier around each iteration: only the requests are timed, never thread
// start-up. The one-thread run measures the baseline; the others report
// `speedup`, their throughput as a ratio to it.
void BM_GeometryCacheProgramViews(benchmark::State& state) {
  static const Program program;
  static double one_thread_seconds = 0;
  constexpr uint32_t passes = 8;
  const uint32_t threads = static_cast<uint32_t>(state.range(0));
  constexpr movement::CopyOrder orders[] = {movement::CopyOrder::Semantic, movement::CopyOrder::Physical,
                                            movement::CopyOrder::Panels};
  std::optional<geometry::GeometryCache> cache;
  bool stop = false;
  // Phase 1 of each round starts the requests, phase 2 ends them.
  std::barrier round(threads + 1);
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        round.arrive_and_wait();
        if (stop) return;
        for (uint32_t pass = 0; pass < passes; ++pass) {
          for (uint32_t t = w; t < Program::tiles; t += threads) {
            for (const Program::Value& v : program.values) {
              const TensorStorage storage{v.format, v.shards[t]};
              for (const Extents& view : v.views[t]) {
                for (movement::CopyOrder order : orders) benchmark::DoNotOptimize(cache->view(storage, view, order));
              }
            }
          }
        }
        round.arrive_and_wait();
      }
    });
  }
  geometry::GeometryCacheStats stats;
  double timed = 0;
  for (auto _ : state) {
    cache.emplace();
    const auto start = std::chrono::steady_clock::now();
    round.arrive_and_wait();
    round.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    timed += seconds;
    stats = cache->stats();
  }
  stop = true;
  round.arrive_and_wait();
  for (std::thread& w : workers) w.join();
  const double seconds = timed / double(state.iterations());
  if (threads == 1) one_thread_seconds = seconds;
  if (one_thread_seconds > 0) state.counters["speedup"] = one_thread_seconds / seconds;
  const uint64_t requests = stats.view_hits + stats.view_misses;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["entries"] = static_cast<double>(stats.views);
  state.counters["hit_rate"] = static_cast<double>(stats.view_hits) / static_cast<double>(requests);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests));
}
BENCHMARK(BM_GeometryCacheProgramViews)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
