#include <gtest/gtest.h>

#include "sim/natives.hpp"
#include "sim/natives/kernel_testing.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t amp_left_f16 = 0xF8001700, transposed_right_f16 = 0xF8001701, block_major_f16 = 0xF8001702,
                   unpack_transposed_amp_f16 = 0xF8001703, block_major_f8 = 0xF8001704;
constexpr uint32_t worker_call = 0xF8001200, codelet = 0x4CA00;
constexpr uint32_t support_call = 0x18A00000 | (0x4CB00 >> 2);
constexpr uint32_t wrapper[] = {32, 8, 3, 2, 4, 5, 6, 7, 8, 9, 0x18A00000 | (codelet >> 2)};
constexpr uint32_t out = 0x60000, in = 0x64000;

// Row-major input whose element (m, r, c) holds m * 1000 + r * 40 + c.
void put_row_major(Tile& tile, uint32_t m, uint32_t rows, uint32_t columns) {
  for (uint32_t i = 0; i < m * rows * columns; ++i) {
    const uint32_t c = i % columns, r = i / columns % rows, k = i / columns / rows;
    put_half(tile, in, i, static_cast<float>(k * 1000 + r * 40 + c));
  }
}
float at(const Tile& tile, uint32_t index) { return f16_to_f32(tile.memory.read16(out + 2 * index)); }

TEST(RearrangeKernels, PackIntoAmpLeftPadsWithZeros) {
  // 3 x 20 into 4 x 32: panels of 16 columns over 4 rows.
  Tile tile(0xDEADBEEF);
  put_row_major(tile, 1, 3, 20);
  const NativeOutcome r = invoke(tile, amp_left_f16, {out, in, 3, 4, 0, 20, 32, 1}, {3, 4, 20, 32});
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(at(tile, 0), 0.0f);
  EXPECT_EQ(at(tile, 15), 15.0f);       // (0, 15)
  EXPECT_EQ(at(tile, 16), 40.0f);       // (1, 0)
  EXPECT_EQ(at(tile, 97), 97.0f);       // (2, 17): panel 1 (64) + row 2 (32) + 1
  EXPECT_EQ(tile.memory.read16(out + 2 * 48), 0u);  // (3, 0): padding row
  EXPECT_EQ(tile.memory.read16(out + 2 * 73), 0u);  // (0, 25): padding column
  EXPECT_EQ(tile.memory.read16(out + 2 * 128), 0xBEEF);  // past the output
  EXPECT_EQ(r.cycles, 60u + 32);
}

TEST(RearrangeKernels, AmpLeftPanelsRunOverEveryMatrix) {
  // Two matrices of 4 x 32 stack into 8 rows per panel.
  Tile tile(0xDEADBEEF);
  put_row_major(tile, 2, 4, 32);
  ASSERT_EQ(invoke(tile, amp_left_f16, {out, in, 4, 4, 0, 32, 32, 2}, {4, 4, 32, 32}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(at(tile, 64), 1000.0f);  // (m 1, 0, 0): row 4 of panel 0
  EXPECT_EQ(at(tile, 193), 1017.0f);  // (m 1, 0, 17): panel 1 (128) + row 4 (64) + 1
}

TEST(RearrangeKernels, AmpLeftStacksEveryMatrixsPaddedRows) {
  // Three 3 x 20 matrices into 4 x 32: each panel of 16 columns holds the
  // 4 physical rows of matrix 0, then those of matrix 1, then of matrix 2,
  // so storage index i is panel i / 192, stacked row i % 192 / 16 (matrix
  // row / 4, row row % 4) and column 16 panel + i % 16. Padding rows and
  // columns hold zeros.
  constexpr uint32_t m = 3, lr = 3, pr = 4, lc = 20, pc = 32;
  Tile tile(0xDEADBEEF);
  put_row_major(tile, m, lr, lc);
  ASSERT_EQ(invoke(tile, amp_left_f16, {out, in, lr, pr, 0, lc, pc, m}, {lr, pr, lc, pc}).kind,
            NativeOutcome::Kind::Return);
  std::vector<float> expected;
  for (uint32_t i = 0; i < m * pr * pc; ++i) {
    const uint32_t stacked = i % (m * pr * 16) / 16, k = stacked / pr, r = stacked % pr;
    const uint32_t c = 16 * (i / (m * pr * 16)) + i % 16;
    expected.push_back(r < lr && c < lc ? static_cast<float>(k * 1000 + r * 40 + c) : 0.0f);
  }
  EXPECT_EQ(bit_mismatches(halves_of(expected), halves(tile, out, m * pr * pc)), "");
  EXPECT_EQ(tile.memory.read16(out + 2 * m * pr * pc), 0xBEEF);  // past the output
}

TEST(RearrangeKernels, PackIntoBlocksAndTransposedRightBlocks) {
  struct Case {
    uint32_t marker;
    uint32_t index, expected_at;
  };
  // Element (17, 20) of a 32 x 32 matrix: block-major with 32 x 16 blocks
  // puts it in block column 1, group 1 (768) + column 4 (64) + 1; transposed
  // right in block (1, 1) (768) + row 1 (16) + 4.
  const Case cases[] = {{block_major_f16, 2, 833}, {transposed_right_f16, 1, 788}};
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    put_row_major(tile, 1, 32, 32);
    const NativeOutcome r = invoke(tile, c.marker, {out, in, 32, 32, c.index, 32, 32, 1}, {32, 32, 32, 32});
    ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
    EXPECT_EQ(at(tile, c.expected_at), 17.0f * 40 + 20) << std::hex << c.marker;
  }
}

TEST(RearrangeKernels, EightBitBlocksHoldGroupsOf32Rows) {
  // (5, 3) of 32 x 16: column 3's group of 32 rows (96) + 5.
  Tile tile(0xDEADBEEF);
  for (uint32_t i = 0; i < 32 * 16; ++i) {
    const uint8_t b = i == 5 * 16 + 3 ? 0x48 : 0x00;
    tile.memory.write(in + i, &b, 1);
  }
  ASSERT_EQ(invoke(tile, block_major_f8, {out, in, 32, 32, 2, 16, 16, 1}, {32, 32, 16, 16}).kind,
            NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read(out + 101, 1)[0], 0x48);
  EXPECT_EQ(tile.memory.read(out + 5 * 16 + 3, 1)[0], 0x00);
}

TEST(RearrangeKernels, CodeletsTakeTheirBlocksFromTheirParameters) {
  // Block-major with 32 x 16 blocks of a 32 x 16 matrix: (17, 3) at group 1
  // (256) + column 3 (48) + 1.
  Tile tile(0xDEADBEEF);
  put_row_major(tile, 1, 32, 16);
  put(tile, codelet, {0xF8002007, 32, 32, 16, 16, 2, 16, 32, 16, support_call});
  // Arguments in, out, Lr, Pr, order, Lc, Pc, M in registers 3, 2, 4, ...
  const NativeOutcome r = invoke(tile, worker_call, std::vector<uint32_t>{out, in, 32, 32, 2, 16, 16, 1}, wrapper);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(at(tile, 305), 17.0f * 40 + 3);
}

TEST(RearrangeKernels, UnpackFromTransposedLeftAndTransposedBlocks) {
  // A 32 x 16 transposed-left source: (17, 3) at row panel 1 (256) + column 3
  // (48) + 1. The output keeps 30 real rows of 32.
  Tile tile(0xDEADBEEF);
  for (uint32_t i = 0; i < 32 * 16; ++i) put_half(tile, in, i, i == 305 ? 7.0f : 1.0f);
  NativeOutcome r = invoke(tile, unpack_transposed_amp_f16, {out, in, 1, 30, 32, 16, 16}, {32, 32, 16, 16});
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(at(tile, 17 * 16 + 3), 7.0f);
  EXPECT_EQ(at(tile, 29 * 16 + 15), 1.0f);
  EXPECT_EQ(tile.memory.read16(out + 2 * (30 * 16)), 0u);  // padding rows are zeros
  // Block-major transposed (order 3, 16 x 16 blocks) through the codelet: the
  // same storage index holds (3, 17) of the 32 x 16 matrix... transposed: the
  // codelet reads a 16 x 32 matrix whose (3, 17) is index 256 + 3 * 16 + 1.
  Tile t2(0xDEADBEEF);
  for (uint32_t i = 0; i < 32 * 16; ++i) put_half(t2, in, i, i == 305 ? 7.0f : 1.0f);
  put(t2, codelet, {0xF8002009, 16, 16, 32, 32, 3, 16, 16, support_call});
  // Arguments in, out, M, Lr, Pr, Lc, Pc.
  r = invoke(t2, worker_call, std::vector<uint32_t>{out, in, 1, 16, 16, 32, 32}, wrapper);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(at(t2, 3 * 32 + 17), 7.0f);
  EXPECT_EQ(at(t2, 3 * 32 + 16), 1.0f);
}

TEST(RearrangeKernels, FaultsNameTheRoutine) {
  Tile tile(0xDEADBEEF);
  NativeOutcome r = invoke(tile, amp_left_f16, {out, in, 3, 4, 0, 20, 32, 1}, {3, 4, 20, 48});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(r.reason, "rearrange_amp_left_f16: built for another shape than 4 x 32");
  r = invoke(tile, amp_left_f16, {out, in, 3, 4, 1, 20, 32, 1}, {3, 4, 20, 32});
  EXPECT_EQ(r.reason, "rearrange_amp_left_f16: order index 1 is not 0");
  r = invoke(tile, amp_left_f16, {out, 0xE7FF0, 3, 4, 0, 20, 32, 1}, {3, 4, 20, 32});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(BadAddress));
  EXPECT_EQ(r.reason, "rearrange_amp_left_f16: input of 120 bytes at 0xe7ff0 outside tile memory or misaligned");
  r = invoke(tile, transposed_right_f16, {out, in, 20, 20, 1, 16, 16, 1}, {20, 20, 16, 16});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction));  // 20 rows are no 16-row blocks
  r = invoke(tile, unpack_transposed_amp_f16, {out, in, 1, 33, 32, 16, 16}, {32, 32, 16, 16});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction));  // more logical rows than the output holds
}

}  // namespace
}  // namespace vyr_sim
