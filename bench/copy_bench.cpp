#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "vyr_codegen/low/expand/copy/mapping.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::mapping;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

// A retiling copy over `tiles` tiles: the source [32 t, 64] holds 32 rows
// per tile, each block also replicated on the next tile; the destination
// [32 t - 16, 64] reads from row 16 on, so every destination shard takes
// pieces of two source blocks and finds a replica of one on its own tile.
struct Retiling {
  std::vector<BlockValue> shards;
  std::vector<ShardView> sources;
  std::vector<BlockValueId> destinations;

  explicit Retiling(uint32_t tiles) {
    const TensorType source_type =
        TensorType::make({32 * tiles, 64}, Precision::f16(), Layout::row_sharded(static_cast<uint16_t>(tiles)));
    const TensorType destination_type =
        TensorType::make({32 * tiles - 16, 64}, Precision::f16(), Layout::row_sharded(static_cast<uint16_t>(tiles)));
    auto push = [&](uint32_t tile, const TensorType& type, uint32_t start, uint32_t end) {
      const BlockValueId id(static_cast<uint32_t>(shards.size()));
      shards.push_back({id,
                        static_cast<uint16_t>(tile),
                        type,
                        {{0, start, end, start + 32}, {1, 0, 64, 64}},
                        ShardDefinition{ShardDefinition::Staging{}}});
      return id;
    };
    for (uint32_t t = 0; t < tiles; ++t) {
      for (uint32_t replica = 0; replica < 2; ++replica) {
        const BlockValueId id = push((t + replica) % tiles, source_type, 32 * t, 32 * t + 32);
        sources.push_back({id, shards[id.index()].extents});
      }
    }
    for (uint32_t t = 0; t < tiles; ++t) {
      destinations.push_back(push(t, destination_type, 32 * t, std::min(32 * t + 32, 32 * tiles - 16)));
    }
    const TensorType reshaped_type =
        TensorType::make({64 * tiles, 32}, Precision::f16(), Layout::row_sharded(static_cast<uint16_t>(tiles)));
    for (uint32_t t = 0; t < tiles; ++t) {
      const BlockValueId id(static_cast<uint32_t>(shards.size()));
      shards.push_back({id,
                        static_cast<uint16_t>(t),
                        reshaped_type,
                        {{0, 64 * t, 64 * t + 64, 64 * t + 64}, {1, 0, 32, 32}},
                        ShardDefinition{ShardDefinition::Staging{}}});
      reshaped.push_back(id);
    }
  }

  size_t run() const {
    const uint32_t offsets[] = {16};
    auto pairs = offset_copy_mappings(shards, sources, destinations, offsets);
    return pairs ? pairs->size() : 0;
  }

  // The source rows seen as [64 t, 32] (each row's halves stacked) and read
  // by 64-row destination shards: one slice, and one lookup, per row.
  size_t run_reshaped() const {
    const uint32_t source_shape[] = {32 * static_cast<uint32_t>(destinations.size()), 64};
    auto pairs = window_view_mappings(shards, sources, source_shape, reshaped, AxisFactorView{1, 0, 2, false}, {});
    return pairs ? pairs->size() : 0;
  }
  std::vector<BlockValueId> reshaped;
};

// Seconds per mapping of the 64-tile copy, measured in the same process.
template <size_t (Retiling::*Run)() const>
double baseline_seconds() {
  static const double seconds = [] {
    const Retiling copy(64);
    constexpr int rounds = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize((copy.*Run)());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  }();
  return seconds;
}

template <size_t (Retiling::*Run)() const>
void measure(benchmark::State& state) {
  const Retiling copy(static_cast<uint32_t>(state.range(0)));
  const double baseline = baseline_seconds<Run>();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize((copy.*Run)());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["pairs"] = static_cast<double>((copy.*Run)());
  state.counters["vs_64_tiles"] = seconds / static_cast<double>(state.iterations()) / baseline;
}

// Copy mappings must grow about linearly with the tiles (a region lookup is
// a binary search, not a scan): `vs_64_tiles` should stay near 1472 / 64 = 23.
void BM_OffsetCopyMappings(benchmark::State& state) { measure<&Retiling::run>(state); }
BENCHMARK(BM_OffsetCopyMappings)->Arg(64)->Arg(1472)->ArgName("tiles");

void BM_ReshapingCopyMappings(benchmark::State& state) { measure<&Retiling::run_reshaped>(state); }
BENCHMARK(BM_ReshapingCopyMappings)->Arg(64)->Arg(1472)->ArgName("tiles");

}  // namespace
