#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "sim/natives.hpp"
#include "sim/natives/kernel_testing.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t gemm_init = 0xF8001004, gemm_accumulate = 0xF8001005;
constexpr uint32_t out = 0x60000, left = 0x68000, right = 0x70000;
// The dispatcher call and worker address the device source puts after the shape.
constexpr uint32_t dispatch_call = 0x18A00000 | (0x4C800 >> 2), worker = 0x4C900;

constexpr uint32_t worker_inner = 0x4C940, worker_output = 0x4C960;

// Parameters: 8-bit flag, rows, output columns, inner block, output group.
std::vector<uint32_t> shape_words(uint32_t f8, uint32_t r, uint32_t c, uint32_t k, uint32_t g) {
  return {f8, r, c, k, g, dispatch_call, worker};
}

// The dispatcher and the worker as the device source lays them out for an
// 8-bit flag and an output group (its shift: log2(max(g, 16)) - 4).
void put_gemm_routines(Tile& tile, uint32_t f8, uint32_t g, uint32_t shift) {
  put(tile, 0x4C800, {0xF8001000, f8, 0});
  put(tile, worker, {0xF8001001, f8, g, shift, call(10, worker_inner), call(10, worker_output)});
  put(tile, worker_inner, {0xF8001003, f8});
  put(tile, worker_output, {0xF8001002, g, shift});
}

uint32_t shift_of(uint32_t g) { return g <= 16 ? 0 : g == 32 ? 1 : g == 64 ? 2 : g == 128 ? 3 : 99; }

NativeOutcome run(Tile& tile, uint32_t marker, uint32_t r, uint32_t c, uint32_t k, uint32_t g = 0, uint32_t f8 = 0,
                  std::vector<uint32_t> extra = {}) {
  std::vector<uint32_t> regs = {out, left, right};
  regs.insert(regs.end(), extra.begin(), extra.end());
  put_gemm_routines(tile, f8, g, shift_of(g));
  return invoke(tile, marker, regs, std::span<const uint32_t>(shape_words(f8, r, c, k, g)));
}

TEST(GemmKernel, MultipliesSmallHandComputedMatrices) {
  Tile tile(0xDEADBEEF);
  // 2 x 16 left (one AMP panel: rows of 16), 16 x 16 right (one block: each
  // column's 16 inner elements together).
  put_zero_halves(tile, left, 32);
  put_zero_halves(tile, right, 256);
  put_half(tile, left, 0, 1.0f);        // (0, 0)
  put_half(tile, left, 1, 2.0f);        // (0, 1)
  put_half(tile, left, 16 + 1, -1.0f);  // (1, 1)
  for (uint32_t j = 0; j < 16; ++j) {
    put_half(tile, right, 16 * j + 0, static_cast<float>(j));  // (0, j)
    put_half(tile, right, 16 * j + 1, 0.5f);                   // (1, j)
  }
  const NativeOutcome r = run(tile, gemm_init, 2, 16, 16);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  std::vector<float> expected;
  for (uint32_t j = 0; j < 16; ++j) expected.push_back(static_cast<float>(j) + 1.0f);
  for (uint32_t j = 0; j < 16; ++j) expected.push_back(-0.5f);
  EXPECT_EQ(bit_mismatches(halves_of(expected), halves(tile, out, 32)), "");
  EXPECT_EQ(r.cycles, 2u * 2 * 16 * 16 / 128 + 100);
}

TEST(GemmKernel, EachOperandOrderCrossesItsBlockBoundaries) {
  // R 3, K 32, C 32: two left panels, two right block columns of two
  // groups each, two output panels. One product lands in one output element.
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, left, 3 * 32);
  put_zero_halves(tile, right, 32 * 32);
  put_half(tile, left, 81, 3.0f);    // (2, 17): panel 1 (48) + row 2 (32) + 1
  put_half(tile, right, 833, 0.5f);  // (17, 20): block column 1, group 1 (768) + column 4 (64) + 1
  ASSERT_EQ(run(tile, gemm_init, 3, 32, 32).kind, NativeOutcome::Kind::Return);
  std::vector<float> expected(3 * 32, 0.0f);
  expected[84] = 1.5f;  // (2, 20): panel 1 (48) + row 2 (32) + 4
  EXPECT_EQ(bit_mismatches(halves_of(expected), halves(tile, out, 96)), "");
}

TEST(GemmKernel, AnOutputOffByOneUnitIsCaught) {
  // The comparison these tests make is bit-exact: a kernel whose result is
  // one half-precision unit off in one element fails it.
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, left, 16);
  put_zero_halves(tile, right, 256);
  put_half(tile, left, 0, 1.0f);
  for (uint32_t j = 0; j < 16; ++j) put_half(tile, right, 16 * j, 1.0f + j);
  ASSERT_EQ(run(tile, gemm_init, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  std::vector<uint16_t> expected;
  for (uint32_t j = 0; j < 16; ++j) expected.push_back(half(1.0f + j));
  std::vector<uint16_t> actual = halves(tile, out, 16);
  EXPECT_EQ(bit_mismatches(expected, actual), "");
  actual[7] += 1;  // the mutated kernel
  EXPECT_EQ(bit_mismatches(expected, actual), "[7] 0x4801 != 0x4800; ");
}

TEST(GemmKernel, AccumulatesIntoTheOldOutputRoundingOnce) {
  // 2048 + (0.5 + 1.0): summed in single precision 2049.5, rounded once to
  // 2050; rounding after each product would stay at 2048.
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, left, 16);
  put_zero_halves(tile, right, 256);
  put_half(tile, left, 0, 0.5f);
  put_half(tile, left, 1, 1.0f);
  for (uint32_t j = 0; j < 16; ++j) {
    put_half(tile, right, 16 * j, 1.0f);
    put_half(tile, right, 16 * j + 1, 1.0f);
  }
  std::vector<float> old(16, 2048.0f);
  old[3] = -1.5f;
  put_halves(tile, out, old);
  ASSERT_EQ(run(tile, gemm_accumulate, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  std::vector<float> expected(16, 2050.0f);
  expected[3] = 0.0f;
  EXPECT_EQ(bit_mismatches(halves_of(expected), halves(tile, out, 16)), "");
  // Initialising ignores what the output held.
  ASSERT_EQ(run(tile, gemm_init, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of(std::vector<float>(16, 1.5f)), halves(tile, out, 16)), "");
}

// One output row: left row 0 holds `left` from inner index 0 on, right
// column j holds `right[j]` likewise; every other element is 0.
void one_row(Tile& tile, const std::vector<float>& left_row, const std::vector<std::vector<float>>& right_columns) {
  put_zero_halves(tile, left, 16);
  put_zero_halves(tile, right, 256);
  for (uint32_t k = 0; k < left_row.size(); ++k) put_half(tile, left, k, left_row[k]);
  for (uint32_t j = 0; j < right_columns.size(); ++j) {
    for (uint32_t k = 0; k < right_columns[j].size(); ++k) put_half(tile, right, 16 * j + k, right_columns[j][k]);
  }
}

TEST(GemmKernel, SumsItsProductsInAscendingInnerOrder) {
  // Products 1, 2^24 and -2^24 (4096 x 4096): from inner index 0 up,
  // 1 + 2^24 rounds to 2^24 in single precision and the sum ends at 0; from
  // the top down (or in wider precision) it ends at 1. Swapping the large
  // products gives 1 either way.
  Tile tile(0xDEADBEEF);
  std::vector<std::vector<float>> columns(16);
  for (uint32_t j = 0; j < 16; ++j) {
    columns[j] = j % 2 == 0 ? std::vector<float>{1.0f, 4096.0f, -4096.0f} : std::vector<float>{1.0f, -4096.0f, 4096.0f};
  }
  one_row(tile, {1.0f, 4096.0f, 4096.0f}, columns);
  ASSERT_EQ(run(tile, gemm_init, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  std::vector<uint16_t> expected;
  for (uint32_t j = 0; j < 16; ++j) expected.push_back(j % 2 == 0 ? 0x0000 : 0x3C00);  // 0 and 1
  EXPECT_EQ(bit_mismatches(expected, halves(tile, out, 16)), "");
}

TEST(GemmKernel, AccumulationAddsTheExactSumToTheOldElementAndRoundsOnce) {
  // New sum 0.5 + 2^-12 (1 x 0.5 + 2^-6 x 2^-6), old 1024: 1024.500244 rounds
  // to 1025. Rounding the new sum to a half first (0.5, a tie to even) and
  // then the total (1024.5, a tie to even) would give 1024.
  Tile tile(0xDEADBEEF);
  one_row(tile, {1.0f, 0x1p-6f}, std::vector<std::vector<float>>(16, {0.5f, 0x1p-6f}));
  for (uint32_t j = 0; j < 16; ++j) tile.memory.write16(out + 2 * j, 0x6400);  // 1024
  ASSERT_EQ(run(tile, gemm_accumulate, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(std::vector<uint16_t>(16, 0x6401), halves(tile, out, 16)), "");  // 1025
}

TEST(GemmKernel, SumsHalfwayBetweenTwoHalvesRoundToTheEvenOne) {
  // Left row (1, 1); column j sums its two right elements exactly in single
  // precision, each sum halfway between two halves (or, last, just above).
  struct Case {
    float a, b;
    uint16_t expected;
  };
  const Case cases[] = {
      {2048.0f, 1.0f, 0x6800},        // 2049: 2048 (even), not 2050
      {2048.0f, 3.0f, 0x6802},        // 2051: 2052 (even)
      {1024.0f, 0.5f, 0x6400},        // 1024.5: 1024
      {1024.0f, 1.5f, 0x6402},        // 1025.5: 1026
      {-2048.0f, -1.0f, 0xE800},      // -2049: -2048
      {1.0f, 0x1p-11f, 0x3C00},       // 1 + 2^-11: 1
      {1.0f, 0x3p-11f, 0x3C02},       // 1 + 3 x 2^-11: 1 + 2^-9
      {1024.0f, 0.5f + 0x1p-10f, 0x6401},  // just above halfway: up
  };
  std::vector<std::vector<float>> columns;
  for (const Case& c : cases) columns.push_back({c.a, c.b});
  Tile tile(0xDEADBEEF);
  one_row(tile, {1.0f, 1.0f}, columns);
  ASSERT_EQ(run(tile, gemm_init, 1, 16, 16).kind, NativeOutcome::Kind::Return);
  std::vector<uint16_t> expected(16, 0);
  for (size_t j = 0; j < std::size(cases); ++j) expected[j] = cases[j].expected;
  EXPECT_EQ(bit_mismatches(expected, halves(tile, out, 16)), "");
}

TEST(GemmKernel, EightBitOperandsScaleTheirProducts) {
  // K 32 is one 8-bit group; the hardware scale -4 multiplies every sum by 1/16.
  Tile tile(0xDEADBEEF);
  for (uint32_t i = 0; i < 32; ++i) tile.memory.write(left + i, std::vector<uint8_t>{0x40}.data(), 1);  // 1.0
  std::vector<uint8_t> zeros(32 * 16, 0);
  tile.memory.write(right, zeros.data(), zeros.size());
  for (uint32_t j = 0; j < 16; ++j) {
    const uint8_t two = 0x48, three = 0x4C;
    tile.memory.write(right + 32 * j, &two, 1);        // (0, j) = 2
    tile.memory.write(right + 32 * j + 31, &three, 1);  // (31, j) = 3: the group's last row
  }
  const NativeOutcome r = run(tile, gemm_init, 1, 16, 32, 0, 1, {static_cast<uint32_t>(-4)});
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  EXPECT_EQ(bit_mismatches(halves_of(std::vector<float>(16, 5.0f / 16)), halves(tile, out, 16)), "");
  EXPECT_EQ(r.cycles, 2u * 32 * 16 / 128 + 100);
}

TEST(GemmKernel, PackedOutputsWriteSixteenRowBlocksOfTheGroup) {
  // G 32, R 32, C 16: output (r, c) at (r / 16) 512 + (r % 16) 16 + c; the
  // other 16 columns of each block stay as they were.
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, left, 32 * 16);
  put_zero_halves(tile, right, 256);
  for (uint32_t r = 0; r < 32; ++r) put_half(tile, left, 16 * r, static_cast<float>(r));
  for (uint32_t j = 0; j < 16; ++j) put_half(tile, right, 16 * j, static_cast<float>(j) / 64);
  ASSERT_EQ(run(tile, gemm_init, 32, 16, 16, 32).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read16(out + 2 * 531), half(17.0f * 3 / 64));  // (17, 3)
  EXPECT_EQ(tile.memory.read16(out + 2 * 255), half(15.0f * 15 / 64));  // (15, 15)
  EXPECT_EQ(tile.memory.read16(out + 2 * 256), 0xBEEF);                // block 0's other columns
  EXPECT_EQ(tile.memory.read16(out + 2 * 512), 0u);                    // (16, 0)
  EXPECT_EQ(run(tile, gemm_init, 32, 48, 16, 32).kind, NativeOutcome::Kind::Fault);  // more columns than the group
}

TEST(GemmKernel, PoisonInTheLeftPaddingLeavesResultsExact) {
  // Logical inner extent 10 of 16: the left operand's padding columns hold
  // poison, the constant right operand's padding rows zeros.
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, right, 256);
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t k = 0; k < 10; ++k) put_half(tile, left, 16 * r + k, 0.25f * (k + 1) * (r + 1));
  }
  for (uint32_t j = 0; j < 16; ++j) {
    for (uint32_t k = 0; k < 10; ++k) put_half(tile, right, 16 * j + k, j % 2 ? 1.0f : -2.0f);
  }
  ASSERT_EQ(tile.memory.read16(left + 2 * 12), 0xBEEF);
  ASSERT_EQ(run(tile, gemm_init, 2, 16, 16).kind, NativeOutcome::Kind::Return);
  std::vector<float> expected;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t j = 0; j < 16; ++j) expected.push_back(13.75f * (r + 1) * (j % 2 ? 1.0f : -2.0f));
  }
  EXPECT_EQ(bit_mismatches(halves_of(expected), halves(tile, out, 32)), "");
}

TEST(GemmKernel, NaNAndInfinityPropagate) {
  Tile tile(0xDEADBEEF);
  put_zero_halves(tile, left, 32);
  put_zero_halves(tile, right, 256);
  put_half(tile, left, 0, NAN);              // row 0 meets zeros too: NaN x 0 is NaN
  put_half(tile, left, 16, INFINITY);        // row 1
  for (uint32_t j = 0; j < 16; ++j) put_half(tile, right, 16 * j, j == 0 ? 0.0f : 1.0f);
  ASSERT_EQ(run(tile, gemm_init, 2, 16, 16).kind, NativeOutcome::Kind::Return);
  for (uint32_t j = 0; j < 16; ++j) EXPECT_TRUE(std::isnan(f16_to_f32(tile.memory.read16(out + 2 * j)))) << j;
  EXPECT_TRUE(std::isnan(f16_to_f32(tile.memory.read16(out + 32))));  // inf x 0
  EXPECT_EQ(tile.memory.read16(out + 34), 0x7C00);                    // inf x 1
}

TEST(GemmKernel, OperandsOutsideMemoryFaultNamingTheRoutine) {
  struct Case {
    uint32_t marker;
    std::vector<uint32_t> regs;
    std::string reason;
  };
  const Case cases[] = {
      {gemm_init, {0xE7FF0, left, right}, "gemm_init: output of 64 bytes at 0xe7ff0 outside tile memory or misaligned"},
      {gemm_init, {out, 0xE7FF0, right}, "gemm_init: left operand of 64 bytes at 0xe7ff0 outside tile memory or misaligned"},
      {gemm_accumulate, {out, left, 0x40000},
       "gemm_accumulate: right operand of 512 bytes at 0x40000 outside tile memory or misaligned"},
      {gemm_init, {out + 1, left, right}, "gemm_init: output of 64 bytes at 0x60001 outside tile memory or misaligned"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    put_gemm_routines(tile, 0, 0, 0);
    const NativeOutcome r = invoke(tile, c.marker, c.regs, std::span<const uint32_t>(shape_words(0, 2, 16, 16, 0)));
    EXPECT_EQ(r.kind, NativeOutcome::Kind::Fault);
    EXPECT_EQ(r.exception, static_cast<uint32_t>(BadAddress));
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(GemmKernel, ShapesTheOperandOrdersCannotHoldFault) {
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> cases[] = {
      {2, 16, 24, 0},  // inner block not whole groups
      {2, 24, 16, 0},  // output columns not whole blocks
      {2, 16, 16, 0},  // 8-bit inner block below one group of 32 (below)
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [r, c, k, f8] = cases[i];
    Tile tile(0xDEADBEEF);
    const NativeOutcome o = run(tile, gemm_init, r, c, k, 0, i == 2 ? 1 : f8, {0});
    EXPECT_EQ(o.kind, NativeOutcome::Kind::Fault) << i;
    EXPECT_EQ(o.exception, static_cast<uint32_t>(InvalidInstruction)) << i;
  }
  Tile tile(0xDEADBEEF);
  EXPECT_EQ(run(tile, gemm_init, 1, 16, 32, 0, 1, {32}).reason, "gemm_init: register $m5 (hardware scale) is 0x20 (32), expected -32 to 31");
  EXPECT_EQ(run(tile, gemm_init, 1, 16, 32, 0, 1, {31}).kind, NativeOutcome::Kind::Return);
}

// A shape with nothing to multiply, or wider than the output group it is
// packed into, faults naming its words.
TEST(GemmKernel, EmptyShapesAndColumnsBeyondTheGroupFault) {
  struct Case {
    uint32_t rows, columns, inner, group;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {0, 16, 16, 0, "gemm_init: shape of 0 rows, 16 columns and inner block 16, expected none of them 0"},
      {2, 0, 16, 0, "gemm_init: shape of 2 rows, 0 columns and inner block 16, expected none of them 0"},
      {2, 16, 0, 0, "gemm_init: shape of 2 rows, 16 columns and inner block 0, expected none of them 0"},
      {16, 32, 16, 16, "gemm_init: 32 columns, expected at most the output group's 16"},
      {16, 16, 16, 16, ""},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    const NativeOutcome r = run(tile, gemm_init, c.rows, c.columns, c.inner, c.group);
    const std::string name = fmt::format("{}x{}x{} group {}", c.rows, c.columns, c.inner, c.group);
    expect_returns_or_faults(r, c.reason, name);
  }
}

// The kernel's own words and the routines they name must lie in tile
// memory: a word at its end is read, the next one faults.
TEST(GemmKernel, KernelWordsOutsideTileMemoryFault) {
  struct Case {
    const char* name;
    uint32_t entry;       // where the kernel's marker lies
    uint32_t dispatcher;  // where the dispatcher call leads
    uint32_t worker;
    std::string reason;   // empty: accepted
  };
  const Case cases[] = {
      {"shape's fourth word past the end", tile_memory_end - 16, 0x4C800, worker,
       "gemm_init: parameter 4 at 0xe8000 outside tile memory, expected the kernel's shape"},
      {"dispatcher call past the end", tile_memory_end - 24, 0x4C800, worker,
       "gemm_init: parameter 6 (dispatcher call) at 0xe8000 outside tile memory, expected a call of gemm_dispatch"},
      {"worker address past the end", tile_memory_end - 28, 0x4C800, worker,
       "gemm_init: parameter 7 (worker address) at 0xe8000 outside tile memory, expected the address of gemm_worker"},
      {"every word at the end", tile_memory_end - 32, 0x4C800, worker, ""},
      {"dispatcher's weights flag past the end", 0x4C400, tile_memory_end - 8, worker,
       "gemm_init: gemm_dispatch at 0xe7ff8: parameter 2 (interleaved weights) at 0xe8000 outside tile memory, "
       "expected 0x0 or 0x1"},
      {"worker's last parameter past the end", 0x4C400, 0x4C800, tile_memory_end - 12,
       "gemm_init: gemm_worker at 0xe7ff4: 4 words outside tile memory or misaligned, expected its marker "
       "0xf8001001 and 3 parameters"},
      {"worker misaligned", 0x4C400, 0x4C800, worker + 2,
       "gemm_init: gemm_worker at 0x4c902: 4 words outside tile memory or misaligned, expected its marker "
       "0xf8001001 and 3 parameters"},
      {"worker's words at the end", 0x4C400, 0x4C800, tile_memory_end - 16,
       "gemm_init: gemm_worker at 0xe7ff0: holds 0xdeadbeef, expected its marker 0xf8001001"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    put_zero_halves(tile, left, 16 * 16);
    put_zero_halves(tile, right, 16 * 16);
    put_gemm_routines(tile, 0, 0, 0);
    if (c.dispatcher != 0x4C800) put(tile, c.dispatcher, {0xF8001000, 0});
    const std::vector<uint32_t> words = {gemm_init, 0, 16, 16, 16, 0, call(10, c.dispatcher), c.worker};
    for (size_t i = 0; i < words.size() && c.entry + 4 * i < tile_memory_end; ++i) {
      tile.memory.write32(static_cast<uint32_t>(c.entry + 4 * i), words[i]);
    }
    tile.context[0].m[2] = out;
    tile.context[0].m[3] = left;
    tile.context[0].m[4] = right;
    NativeCall kernel(tile, c.entry);
    const NativeOutcome r = find_native(gemm_init)->run(kernel);
    expect_returns_or_faults(r, c.reason, c.name);
  }
}

// The words after the kernel's shape name the dispatcher and the worker
// built for it: a call word of another form, a routine of another kind, or a
// flag or group that differs from the kernel's faults before any product.
TEST(GemmKernel, TheDispatcherAndWorkerMustBeTheKernelsOwn) {
  struct Case {
    const char* name;
    std::function<void(Tile&)> mutate;
    std::string reason;
  };
  const std::string prefix = "gemm_init: ";
  const Case cases[] = {
      {"accepted", [](Tile&) {}, ""},
      {"dispatcher called through $m9", [](Tile& t) { put(t, 0x4C418, {call(9, 0x4C800)}); },
       prefix + "parameter 6 (dispatcher call) at 0x4c418 is 0x18913200, expected a call of gemm_dispatch"},
      {"dispatcher is the worker", [](Tile& t) { put(t, 0x4C418, {call(10, worker)}); },
       prefix + "gemm_dispatch at 0x4c900: holds 0xf8001001, expected its marker 0xf8001000"},
      {"dispatcher built for 8 bits", [](Tile& t) { put(t, 0x4C804, {1}); },
       prefix + "gemm_dispatch at 0x4c800: parameter 1 at 0x4c804 is 0x1, expected 0x0"},
      {"interleaved flag 2", [](Tile& t) { put(t, 0x4C808, {2}); },
       prefix + "gemm_dispatch at 0x4c800: parameter 2 (interleaved weights) at 0x4c808 is 0x2, expected 0x0 or 0x1"},
      {"worker address off by a word", [](Tile& t) { put(t, 0x4C41C, {worker + 4}); },
       prefix + "gemm_worker at 0x4c904: holds 0x00000000, expected its marker 0xf8001001"},
      {"worker of another group", [](Tile& t) { put(t, worker + 8, {32}); },
       prefix + "gemm_worker at 0x4c900: parameter 2 at 0x4c908 is 0x20, expected 0x40"},
      {"worker shift", [](Tile& t) { put(t, worker + 12, {1}); },
       prefix + "gemm_worker at 0x4c900: parameter 3 at 0x4c90c is 0x1, expected 0x2"},
      {"inner call missing", [](Tile& t) { put(t, worker + 16, {0}); },
       prefix + "gemm_worker at 0x4c900: words at 0x4c910 are 0x00000000 0x18a13258, expected calls of gemm_worker_inner and "
                "gemm_worker_output"},
      {"inner and output swapped",
       [](Tile& t) { put(t, worker + 16, {call(10, worker_output), call(10, worker_inner)}); },
       prefix + "gemm_worker_inner at 0x4c960: holds 0xf8001002, expected its marker 0xf8001003"},
      {"output step of another group", [](Tile& t) { put(t, worker_output + 4, {16}); },
       prefix + "gemm_worker_output at 0x4c960: parameter 1 at 0x4c964 is 0x10, expected 0x40"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    put_zero_halves(tile, left, 16 * 16);
    put_zero_halves(tile, right, 16 * 16);
    put_gemm_routines(tile, 0, 64, 2);
    put(tile, 0x4C400, {gemm_init, 0, 16, 16, 16, 64, dispatch_call, worker});
    c.mutate(tile);
    const std::vector<uint32_t> shape = {0, 16, 16, 16, 64, tile.memory.read32(0x4C418), tile.memory.read32(0x4C41C)};
    const NativeOutcome r = invoke(tile, gemm_init, std::vector<uint32_t>{out, left, right}, std::span<const uint32_t>(shape));
    if (expect_returns_or_faults(r, c.reason, c.name)) {
      EXPECT_EQ(tile.memory.read32(out), 0xDEADBEEFu) << c.name;  // nothing written
    }
  }
}

// Tile memory from 0x80000 on is interleaved memory. The dispatcher built
// for interleaved weights (flag 1) reads its right operand there alone: an
// operand starting below 0x80000, wholly or reaching across it, faults. The
// standard build (flag 0) reads either region and gets the same product.
TEST(GemmKernel, TheInterleavedBuildNeedsItsWeightsWhollyInInterleavedMemory) {
  struct Case {
    uint32_t right, interleaved;
    std::string reason;  // empty: the product is computed
  };
  // 16 x 16 halves: 512 bytes.
  const auto below = [](uint32_t right) {
    return fmt::format("gemm_init: gemm_dispatch at 0x4c800: parameter 2 (interleaved weights) at 0x4c808 is 0x1 "
                       "with the right operand of 512 bytes at 0x{:x}, expected 0x0 (the standard build) for a right "
                       "operand below 0x80000",
                       right);
  };
  const Case cases[] = {
      {0x7FE00, 0, ""},
      {0x7FE00, 1, below(0x7FE00)},  // ends at 0x80000
      {0x7FE20, 0, ""},              // reaches across 0x80000
      {0x7FE20, 1, below(0x7FE20)},
      {0x7FFFE, 0, ""},              // the last start below 0x80000
      {0x7FFFE, 1, below(0x7FFFE)},
      {0x80000, 1, ""},
      {0x80000, 0, ""},
      {0x84000, 0, ""},
      {0xE7E00, 1, ""},  // ends at the end of tile memory
      {0xE7E00, 0, ""},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    // Left (0, 0) = 1 and right (0, j) = j: output row 0 is 0, 1, ..., 15.
    put_zero_halves(tile, left, 16 * 16);
    put_zero_halves(tile, c.right, 16 * 16);
    put_half(tile, left, 0, 1.0f);
    for (uint32_t j = 0; j < 16; ++j) put_half(tile, c.right, 16 * j, static_cast<float>(j));
    put_gemm_routines(tile, 0, 0, 0);
    put(tile, 0x4C808, {c.interleaved});
    const NativeOutcome r = invoke(tile, gemm_init, std::vector<uint32_t>{out, left, c.right},
                                   std::span<const uint32_t>(shape_words(0, 16, 16, 16, 0)));
    const std::string name = fmt::format("0x{:x} {}", c.right, c.interleaved);
    if (expect_returns_or_faults(r, c.reason, name)) {
      EXPECT_EQ(tile.memory.read32(out), 0xDEADBEEFu) << name;  // nothing written
      continue;
    }
    std::vector<float> row(16);
    for (uint32_t j = 0; j < 16; ++j) row[j] = static_cast<float>(j);
    EXPECT_EQ(bit_mismatches(halves_of(row), halves(tile, out, 16)), "") << name;
  }
}

}  // namespace
}  // namespace vyr_sim
