#include <gtest/gtest.h>

#include <cmath>

#include "sim/natives.hpp"
#include "sim/natives/kernel_testing.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t reduce = 0xF8001100;
constexpr uint32_t out = 0x60000, seed = 0x64000, others = 0x68000, scratch = 0x4C800;

NativeOutcome run(Tile& tile, uint32_t further, uint32_t elements, uint32_t stride, uint32_t seed_stride,
                  uint32_t to = out, uint32_t from = seed) {
  return invoke(tile, reduce, {to, from, others, further, elements, stride, seed_stride}, {scratch});
}

TEST(ReduceKernel, FurtherPartialsInterleaveChunkByChunk) {
  // Three partials of four elements in chunks of two: the further partials
  // are stored chunk 0 of partial 1, chunk 0 of partial 2, chunk 1 of
  // partial 1, chunk 1 of partial 2.
  Tile tile(0xDEADBEEF);
  put_halves(tile, seed, {1, 2, 3, 4});
  put_halves(tile, others, {10, 20, 100, 200, 30, 40, 300, 400});
  const NativeOutcome r = run(tile, 2, 4, 2, 4);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(bit_mismatches(halves_of({111, 222, 333, 444}), halves(tile, out, 4)), "");
  EXPECT_EQ(r.cycles, 100u + 3);  // 12 halves, four per cycle
}

TEST(ReduceKernel, SeedChunksFollowTheirOwnStride) {
  // Seed chunks 8 bytes apart with a gap of 4: the gap's poison is not read.
  Tile tile(0xDEADBEEF);
  put_halves(tile, seed, {1, 2});
  put_halves(tile, seed + 8, {3, 4});
  put_halves(tile, others, {1, 1, 1, 1});
  ASSERT_EQ(run(tile, 1, 4, 2, 8).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({2, 3, 4, 5}), halves(tile, out, 4)), "");
}

TEST(ReduceKernel, SumsInSinglePrecisionAndRoundsOnce) {
  // 2048 + 0.5 + 1.0 = 2049.5 rounds to 2050; rounding each sum would give 2048.
  Tile tile(0xDEADBEEF);
  put_halves(tile, seed, {2048, 2048});
  put_halves(tile, others, {0.5f, 0.5f, 1.0f, 1.0f});
  ASSERT_EQ(run(tile, 2, 2, 2, 4).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({2050, 2050}), halves(tile, out, 2)), "");
}

TEST(ReduceKernel, TheSeedMayBeTheOutput) {
  Tile tile(0xDEADBEEF);
  put_halves(tile, out, {1, 2, 3, 4});
  put_halves(tile, others, {4, 3, 2, 1});
  ASSERT_EQ(run(tile, 1, 4, 4, 8, out, out).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({5, 5, 5, 5}), halves(tile, out, 4)), "");
}

TEST(ReduceKernel, NaNPropagates) {
  Tile tile(0xDEADBEEF);
  put_halves(tile, seed, {1, 2});
  put_halves(tile, others, {NAN, -INFINITY});
  ASSERT_EQ(run(tile, 1, 2, 2, 4).kind, NativeOutcome::Kind::Return);
  EXPECT_TRUE(std::isnan(f16_to_f32(tile.memory.read16(out))));
  EXPECT_EQ(tile.memory.read16(out + 2), 0xFC00);
}

TEST(ReduceKernel, BadOperandsAndStridesFault) {
  struct Case {
    std::vector<uint32_t> regs;
    uint32_t exception;
    std::string reason;
  };
  const Case cases[] = {
      {{out, seed, 0xE7FFC, 1, 4, 4, 8}, BadAddress,
       "reduce_sum_f16: partials of 8 bytes at 0xe7ffc outside tile memory or misaligned"},
      {{out, 0x4B000, others, 1, 4, 4, 8}, BadAddress,
       "reduce_sum_f16: seed of 8 bytes at 0x4b000 outside tile memory or misaligned"},
      {{0xE7FFA, seed, others, 1, 4, 4, 8}, BadAddress,
       "reduce_sum_f16: output of 8 bytes at 0xe7ffa outside tile memory or misaligned"},
      // The seed's last chunk lies one stride further: 0xE7FF0 + 16 + 4 passes the end.
      {{out, 0xE7FF0, others, 1, 4, 2, 16}, BadAddress,
       "reduce_sum_f16: seed of 20 bytes at 0xe7ff0 outside tile memory or misaligned"},
      {{out, seed, others, 1, 8, 3, 6}, InvalidInstruction, "reduce_sum_f16: partial stride 3 does not divide 8 elements"},
      {{out, seed, others, 1, 8, 0, 0}, InvalidInstruction, "reduce_sum_f16: partial stride 0 does not divide 8 elements"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    const NativeOutcome r = invoke(tile, reduce, c.regs, {scratch});
    EXPECT_EQ(r.kind, NativeOutcome::Kind::Fault);
    EXPECT_EQ(r.exception, c.exception);
    EXPECT_EQ(r.reason, c.reason);
  }
  // Just inside: the seed's last chunk ends at the memory's end.
  Tile tile(0xDEADBEEF);
  EXPECT_EQ(invoke(tile, reduce, {out, 0xE7FEC, others, 1, 4, 2, 16}, {scratch}).kind, NativeOutcome::Kind::Return);
}

}  // namespace
}  // namespace vyr_sim
