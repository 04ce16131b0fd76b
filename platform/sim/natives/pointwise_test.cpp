#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "sim/natives.hpp"
#include "sim/natives/kernel_testing.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t gelu_f16 = 0xF8001400, bias_gelu_f16 = 0xF8001401, gelu_f8 = 0xF8001402, bias_gelu_f8 = 0xF8001403;
constexpr uint32_t out = 0x60000, in = 0x64000, bias = 0x68000, table = 0x4C800;

// The routine's coefficient table, as the device source lays it out.
void put_table(Tile& tile) { put(tile, table, {std::bit_cast<uint32_t>(0.7978846f), std::bit_cast<uint32_t>(0.044715f)}); }

// GeLU of these inputs, computed once in single precision and rounded.
constexpr float inputs[] = {1.0f, -1.0f, 0.5f, 3.0f, 2.0f};
constexpr uint16_t gelu_halves[] = {0x3ABB, 0xB115, 0x3588, 0x41FE, 0x3FD2};

TEST(PointwiseKernels, GeluOfHalvesUsesTheTanhForm) {
  Tile tile(0xDEADBEEF);
  put_table(tile);
  put_halves(tile, in, {1.0f, -1.0f, 0.5f, 3.0f, 2.0f, 0.0f, -100.0f, NAN});
  const NativeOutcome r = invoke(tile, gelu_f16, {out, in, 8}, {table});
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  std::vector<uint16_t> expected(std::begin(gelu_halves), std::end(gelu_halves));
  expected.insert(expected.end(), {0x0000, 0x8000});  // gelu(0) = 0, gelu(-100) = -0
  std::vector<uint16_t> actual = halves(tile, out, 8);
  EXPECT_TRUE(std::isnan(f16_to_f32(actual[7])));
  actual.pop_back();
  EXPECT_EQ(bit_mismatches(expected, actual), "");
  EXPECT_EQ(tile.memory.read16(out + 16), 0xBEEF);  // nothing past the count
  EXPECT_EQ(r.cycles, 108u);
}

TEST(PointwiseKernels, GeluReadsItsConstantsFromTheTable) {
  // With c0 = 0 the tanh vanishes: gelu(v) = v / 2.
  Tile tile(0xDEADBEEF);
  put(tile, table, {0, std::bit_cast<uint32_t>(0.044715f)});
  put_halves(tile, in, {3.0f, -1.0f});
  ASSERT_EQ(invoke(tile, gelu_f16, {out, in, 2}, {table}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({1.5f, -0.5f}), halves(tile, out, 2)), "");
}

TEST(PointwiseKernels, BiasGeluAddsTheBiasAlongEachRow) {
  // Two rows of three; bias (0.5, 1, 2.5): every row meets inputs 1, -1, 0.5 after the add.
  Tile tile(0xDEADBEEF);
  put_table(tile);
  put_halves(tile, in, {0.5f, -2.0f, -2.0f, 0.5f, -2.0f, 0.5f});
  put_halves(tile, bias, {0.5f, 1.0f, 2.5f});
  ASSERT_EQ(invoke(tile, bias_gelu_f16, {out, in, bias, 2, 3}, {table}).kind, NativeOutcome::Kind::Return);
  const std::vector<uint16_t> expected = {0x3ABB, 0xB115, 0x3588, 0x3ABB, 0xB115, 0x41FE};
  EXPECT_EQ(bit_mismatches(expected, halves(tile, out, 6)), "");
}

TEST(PointwiseKernels, BiasGeluTakesTheUnroundedSum) {
  // 1 + 2^-11 and 1 + 3 x 2^-11 are no halves (they would round to 1 and to
  // 1 + 2^-9): GeLU of the single-precision sums is 0x3ABC and 0x3ABE, of the
  // rounded sums 0x3ABB and 0x3ABF.
  Tile tile(0xDEADBEEF);
  put_table(tile);
  put_halves(tile, in, {1.0f, 1.0f});
  put_halves(tile, bias, {0x1p-11f, 3 * 0x1p-11f});
  ASSERT_EQ(invoke(tile, bias_gelu_f16, {out, in, bias, 1, 2}, {table}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(std::vector<uint16_t>{0x3ABC, 0x3ABE}, halves(tile, out, 2)), "");
  // To 8 bits: 1 + 2^-9 + 2^-11 (a tie between halves, to 1 + 2^-9) gives
  // GeLU 0.84384, which rounds to 0.875 (0x3E); the rounded sum's 0.84331
  // would round to 0.8125 (0x3D).
  put_halves(tile, in, {1.0f + 0x1p-9f});
  put_halves(tile, bias, {0x1p-11f});
  ASSERT_EQ(invoke(tile, bias_gelu_f8, {out, in, bias, 1, 1, 0, 0, 32}, {table}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read(out, 1)[0], 0x3E);
}

TEST(PointwiseKernels, GeluToEightBitsPadsRowsWithZeros) {
  // Two rows of W = 5 into rows of 32 bytes: row-major at scale 0, and AMP
  // left (one 32-column panel: the same bytes) at scale -2 (values x 4).
  for (const bool amp : {false, true}) {
    Tile tile(0xDEADBEEF);
    put_table(tile);
    put_halves(tile, in, {1.0f, -1.0f, 2.0f, 0.0f, 1.0f, 2.0f, 2.0f, 2.0f, 2.0f, -1.0f});
    const uint32_t scale = amp ? static_cast<uint32_t>(-2) : 0;
    const NativeOutcome r = invoke(tile, gelu_f8, {out, in, 2, 5, scale, amp ? 1u : 0u, 5, 32}, {table});
    ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
    const std::vector<uint8_t> bytes = tile.memory.read(out, 64);
    // gelu(1) = 0.8412: 0x3D (0.8125), x4 = 3.365: 0x4D (3.25); gelu(-1) =
    // -0.1588: 0xAA (-0.15625), x4 = -0.635: 0xBA (-0.625); gelu(2) = 1.9546:
    // 0x48 (2), x4 = 7.82: 0x58 (8).
    const std::vector<uint8_t> row0 = amp ? std::vector<uint8_t>{0x4D, 0xBA, 0x58, 0x00, 0x4D}
                                          : std::vector<uint8_t>{0x3D, 0xAA, 0x48, 0x00, 0x3D};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), row0) << amp;
    for (uint32_t c = 5; c < 32; ++c) EXPECT_EQ(bytes[c], 0) << c;
    EXPECT_EQ(bytes[32 + 4], amp ? 0xBA : 0xAA) << amp;
    for (uint32_t c = 37; c < 64; ++c) EXPECT_EQ(bytes[c], 0) << c;
  }
}

TEST(PointwiseKernels, EightBitAmpRowsSpanTwoPanels) {
  // Width 40 in rows of 64: AMP left keeps columns 32..63 in a second panel
  // after both rows' first panels, so (0, 33) lands at 64 + 1, not at 33.
  Tile tile(0xDEADBEEF);
  put_table(tile);
  std::vector<float> x(2 * 40, 0.0f);
  x[33] = 2.0f;
  put_halves(tile, in, x);
  ASSERT_EQ(invoke(tile, gelu_f8, {out, in, 2, 40, 0, 1, 40, 64}, {table}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read(out + 65, 1)[0], 0x48);
  EXPECT_EQ(tile.memory.read(out + 33, 1)[0], 0x00);
}

TEST(PointwiseKernels, BiasGeluToEightBits) {
  Tile tile(0xDEADBEEF);
  put_table(tile);
  put_halves(tile, in, {0.5f, -2.0f, 1.5f, -0.5f});
  put_halves(tile, bias, {0.5f, 1.0f});
  ASSERT_EQ(invoke(tile, bias_gelu_f8, {out, in, bias, 2, 2, 0, 0, 32}, {table}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read(out, 2), (std::vector<uint8_t>{0x3D, 0xAA}));
  // gelu(2) = 1.9546: 0x48; gelu(0.5) = 0.3457: 0x33 (0.34375).
  EXPECT_EQ(tile.memory.read(out + 32, 2), (std::vector<uint8_t>{0x48, 0x33}));
}

TEST(PointwiseKernels, OperandFaultsNameTheRoutine) {
  Tile tile(0xDEADBEEF);
  put_table(tile);
  EXPECT_EQ(invoke(tile, gelu_f16, {out, 0xE7FFE, 2}, {table}).reason,
            "gelu_tanh_approx_f16: input of 4 bytes at 0xe7ffe outside tile memory or misaligned");
  EXPECT_EQ(invoke(tile, bias_gelu_f16, {out, in, 0x100, 2, 3}, {table}).reason,
            "bias_gelu_f16: bias of 6 bytes at 0x100 outside tile memory or misaligned");
  EXPECT_EQ(invoke(tile, bias_gelu_f8, {0xE7FF0, in, bias, 1, 2, 0, 0, 32}, {table}).reason,
            "bias_gelu_f8: output of 32 bytes at 0xe7ff0 outside tile memory or misaligned");
  EXPECT_EQ(invoke(tile, gelu_f16, {out, in, 2}, {0xE8000}).exception, static_cast<uint32_t>(InvalidInstruction));
}

// The AddF16 codelet through the generic worker wrapper: arguments (a, b,
// out, E, a0, a1) in registers 3, 4, 2, 5, 6, 7.
constexpr uint32_t worker_call = 0xF8001200, codelet = 0x4CA00;

void put_add_codelet(Tile& tile) { put(tile, codelet, {0xF8002002, 0x18A00000 | (0x4CB00 >> 2)}); }
constexpr uint32_t add_words[] = {32, 6, 3, 4, 2, 5, 6, 7, 0x18A00000 | (codelet >> 2)};
std::span<const uint32_t> add_wrapper() { return add_words; }

TEST(PointwiseKernels, AddBroadcastsTheShorterOperand) {
  Tile tile(0xDEADBEEF);
  put_add_codelet(tile);
  put_halves(tile, in, {1, 2, 3, 4, 5, 6});
  put_halves(tile, bias, {10, 20, 30});
  // $m2 out, $m3 a, $m4 b, $m5 E, $m6 a0, $m7 a1.
  const NativeOutcome r = invoke(tile, worker_call, std::vector<uint32_t>{out, in, bias, 6, 6, 3}, add_wrapper());
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(bit_mismatches(halves_of({11, 22, 33, 14, 25, 36}), halves(tile, out, 6)), "");
  // Both ways round, and rounding of the single-precision sum: 2048 + 1 is a tie, to even.
  put_halves(tile, in, {2048, 2048});
  put_halves(tile, bias, {1, 3});
  ASSERT_EQ(invoke(tile, worker_call, std::vector<uint32_t>{out, bias, in, 2, 2, 1}, add_wrapper()).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({2048, 2052}), halves(tile, out, 2)), "");
}

TEST(PointwiseKernels, WrapperFaultsOnAnUnknownCodeletOrOperand) {
  Tile tile(0xDEADBEEF);
  put(tile, codelet, {0xF8002001, 0});  // a codelet this card does not run
  NativeOutcome r = invoke(tile, worker_call, std::vector<uint32_t>{out, in, bias, 6, 6, 3}, add_wrapper());
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(r.reason, "worker_call: codelet at 0x4ca00 holds 0xf8002001, expected the marker of a codelet the card runs");
  put_add_codelet(tile);
  r = invoke(tile, worker_call, std::vector<uint32_t>{out, in, 0xE7FFC, 6, 6, 3}, add_wrapper());
  EXPECT_EQ(r.exception, static_cast<uint32_t>(BadAddress));
  EXPECT_EQ(r.reason, "add_f16: second operand of 6 bytes at 0xe7ffc outside tile memory or misaligned");
}

}  // namespace
}  // namespace vyr_sim
