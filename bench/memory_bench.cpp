/*
 * Times two small board-level operations. The first fills a tile memory map: one reserved runtime
 * range, then a run of identical buffer allocations. The second asks the k537 topology for the
 * paired logical tile of each of 1472 logical tiles.
 */
#include <benchmark/benchmark.h>

#include "vyr_codegen/memory.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

// Package building fills one map per tile with a few dozen regions.
void BM_TileMemoryMapAllocate(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh map each iteration, so every round starts with only the reserved range.
    vyr_codegen::memory::TileMemoryMap m;
    (void)m.reserve("runtime", 0x4C000, 0x52000);
    for (int i = 0; i < state.range(0); ++i) {
      auto a = m.allocate({"buffer", 96, 8, 8, 0, 0x4C000, 0xE8000});
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TileMemoryMapAllocate)->Arg(16)->Arg(256);

void BM_BoardPairing(benchmark::State& state) {
  const auto& board = vyr_target::vyr21::fabric::Topology::k537();
  for (auto _ : state) {
    for (uint16_t l = 0; l < 1472; ++l) benchmark::DoNotOptimize(board.paired_logical(l));
  }
  state.SetItemsProcessed(state.iterations() * 1472);
}
BENCHMARK(BM_BoardPairing);

}  // namespace
