#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "sim/natives.hpp"
#include "sim/natives/kernel_testing.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t worker_call = 0xF8001200, cast_f8_call = 0xF8001201, codelet = 0x4CA00;
constexpr uint32_t out = 0x60000, in = 0x64000;
constexpr uint32_t support_call = 0x18A00000 | (0x4CB00 >> 2), codelet_call = 0x18A00000 | (codelet >> 2);

// Wrappers with the casts' argument registers: 3, 2, 4 (to half precision
// from single) or 3, 2, 4, 5, 6, 7, 8, 9 (the 8-bit casts).
constexpr uint32_t f32_wrapper[] = {16, 3, 3, 2, 4, codelet_call};
constexpr uint32_t f8_wrapper[] = {32, 8, 3, 2, 4, 5, 6, 7, 8, 9, codelet_call};

// An 8-bit cast codelet between element sizes; registers $m2 out, $m3 in,
// $m4 E, $m5 packed or s, $m6 t, $m7 p, $m8 width, $m9 last.
NativeOutcome cast(Tile& tile, uint32_t from_bytes, uint32_t to_bytes, std::vector<uint32_t> regs,
                   uint32_t wrapper = 0) {
  // The half-to-8-bit cast has a wrapper of its own.
  if (wrapper == 0) wrapper = from_bytes == 2 && to_bytes == 1 ? cast_f8_call : worker_call;
  put(tile, codelet, {0xF8002006, from_bytes, to_bytes, support_call});
  return invoke(tile, wrapper, regs, f8_wrapper);
}

std::vector<uint8_t> bytes(const Tile& tile, uint32_t at, uint32_t n) { return tile.memory.read(at, n); }

TEST(CastKernels, SinglesRoundToHalvesToNearestEven) {
  Tile tile(0xDEADBEEF);
  put(tile, codelet, {0xF8002005, support_call});
  put(tile, in, {std::bit_cast<uint32_t>(1.0f + 0x1p-11f), std::bit_cast<uint32_t>(1.0f + 3 * 0x1p-11f),
                 std::bit_cast<uint32_t>(65520.0f), std::bit_cast<uint32_t>(-0x1p-25f), 0x7FC00000});
  const NativeOutcome r = invoke(tile, worker_call, std::vector<uint32_t>{out, in, 5}, f32_wrapper);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  const std::vector<uint16_t> h = halves(tile, out, 5);
  EXPECT_EQ(bit_mismatches(std::vector<uint16_t>{0x3C00, 0x3C02, 0x7C00, 0x8000}, std::vector<uint16_t>(h.begin(), h.begin() + 4)), "");
  EXPECT_TRUE(std::isnan(f16_to_f32(h[4])));
  EXPECT_EQ(tile.memory.read16(out + 10), 0xDEAD);  // the poison's upper half: nothing past the count
}

TEST(CastKernels, EightBitCastsScaleEachSide) {
  struct Case {
    uint32_t from, to;
    std::vector<uint8_t> input;
    uint32_t s, t;
    std::vector<uint8_t> output;
  };
  const auto h = [](float v) {
    const uint16_t x = half(v);
    return std::vector<uint8_t>{static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)};
  };
  const auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const float three = 3.0f;
  const auto f32_three = std::bit_cast<std::array<uint8_t, 4>>(three);
  const Case cases[] = {
      // Halves to 8 bits at scale -3: 1.0 is 8.0 there (0x58), 0.1 x 8 = 0.8 (0x3D).
      {2, 1, cat(h(1.0f), h(0.1f)), 0, static_cast<uint32_t>(-3), {0x58, 0x3D}},
      // 8 bits at scale 2 to halves: 0x40 is 4.0, 0x80 NaN.
      {1, 2, {0x40, 0xCA}, 2, 0, cat(h(4.0f), h(-10.0f))},
      // 8 bits to singles.
      {1, 4, {0x4C}, 0, 0, {f32_three.begin(), f32_three.end()}},
      // 8 bits at scale 0 to scale 1: 2.0 is 1.0 (0x40) there.
      {1, 1, {0x48, 0x7F}, 0, 1, {0x40, 0x77}},
      // Singles to 8 bits saturate.
      {4, 1, {0x00, 0x00, 0x7A, 0x44}, 0, 0, {0x7F}},  // 1000.0
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    tile.memory.write(in, c.input.data(), c.input.size());
    const uint32_t n = static_cast<uint32_t>(c.input.size() / c.from);
    const NativeOutcome r = cast(tile, c.from, c.to, {out, in, n, c.s, c.t, 0, n, 0});
    ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
    EXPECT_EQ(bytes(tile, out, static_cast<uint32_t>(c.output.size())), c.output) << c.from << "->" << c.to;
  }
}

TEST(CastKernels, PanelFormWritesAmpRowsAndZeroPadding) {
  // Four rows of 20 halves (row 3 padding: packed 4 << 16 | 3), width 18:
  // columns 18 and 19 are input padding. The output is four rows of 32 bytes.
  Tile tile(0xDEADBEEF);
  for (uint32_t r = 0; r < 3; ++r) {
    for (uint32_t c = 0; c < 18; ++c) put_half(tile, in, 20 * r + c, static_cast<float>(c + 1));
  }
  const NativeOutcome r = cast(tile, 2, 1, {out, in, 4 * 32, 4 << 16 | 3, 0, 4, 18, 20}, cast_f8_call);
  ASSERT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  const std::vector<uint8_t> b = bytes(tile, out, 128);
  EXPECT_EQ(b[0], 0x40);            // (0, 0) = 1
  EXPECT_EQ(b[32 + 17], 0x61);      // (1, 17) = 18: 16 x 1.125
  EXPECT_EQ(b[64 + 18], 0x00);      // input padding column
  EXPECT_EQ(b[64 + 31], 0x00);      // output padding column
  for (uint32_t c = 0; c < 32; ++c) EXPECT_EQ(b[96 + c], 0x00) << c;  // padding row
}

TEST(CastKernels, PanelRowsOfTwoGroupsSplitIntoPanels) {
  // Rows of 40 halves make rows of 64 bytes: (0, 33) lies in the second
  // panel, after both rows of the first.
  Tile tile(0xDEADBEEF);
  for (uint32_t i = 0; i < 80; ++i) put_half(tile, in, i, 0.0f);
  put_half(tile, in, 33, 2.0f);
  ASSERT_EQ(cast(tile, 2, 1, {out, in, 128, 0, 0, 2, 40, 40}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bytes(tile, out + 65, 1)[0], 0x48);
  EXPECT_EQ(bytes(tile, out + 33, 1)[0], 0x00);
  // Panel rows that disagree with the element count fault.
  const NativeOutcome bad = cast(tile, 2, 1, {out, in, 128, 0, 0, 3, 40, 40});
  EXPECT_EQ(bad.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(bad.reason, "cast_f8: 3 panel rows, but 128 elements make 2");
}

// Halves to 8 bits in a blocked order kept on both sides: E outputs from
// `width` inputs whose value at index i is the 8-bit float with byte
// i mod 120 + 1 (no NaN byte), so an output byte names the input it came from
// (0: written as zero).
uint8_t input_byte(uint32_t i) { return static_cast<uint8_t>(i % 120 + 1); }

struct Regrouping {
  uint32_t n, p, width;
  // The input index of each run of 16 outputs, or -1 for a run of zeros.
  std::vector<int> runs;
};

std::vector<uint8_t> regrouped_bytes(const Regrouping& c) {
  Tile tile(0xDEADBEEF);
  for (uint32_t i = 0; i < c.width; ++i) put_half(tile, in, i, f8_value(input_byte(i)));
  const NativeOutcome r = cast(tile, 2, 1, {out, in, c.n, 0, 0, c.p, c.width, 0}, cast_f8_call);
  EXPECT_EQ(r.kind, NativeOutcome::Kind::Return) << r.reason;
  return bytes(tile, out, c.n);
}

TEST(CastKernels, PanelRowsRegroupHalfGroupsIntoByteGroups) {
  const Regrouping cases[] = {
      // p = 0 and p = 1: one to one.
      {64, 0, 64, {0, 16, 32, 48}},
      {64, 1, 64, {0, 16, 32, 48}},
      // Panels of 2 groups: output group m takes group m of both input panels.
      {64, 2, 64, {0, 32, 16, 48}},
      // Two panels of 2 groups, the second from inputs 64 on.
      {128, 2, 128, {0, 32, 16, 48, 64, 96, 80, 112}},
      // Panels of 3 groups (48 halves each): one panel, then two.
      {96, 3, 96, {0, 48, 16, 64, 32, 80}},
      {192, 3, 192, {0, 48, 16, 64, 32, 80, 96, 144, 112, 160, 128, 176}},
      // The input lacks the second half of its last panel: those outputs are
      // zeros, in the middle of the panel's groups.
      {64, 2, 32, {0, -1, 16, -1}},
      {128, 2, 96, {0, 32, 16, 48, 64, -1, 80, -1}},
      {96, 3, 48, {0, -1, 16, -1, 32, -1}},
  };
  for (const Regrouping& c : cases) {
    std::vector<uint8_t> expected;
    for (int run : c.runs) {
      for (int k = 0; k < 16; ++k) expected.push_back(run < 0 ? 0 : input_byte(static_cast<uint32_t>(run + k)));
    }
    EXPECT_EQ(regrouped_bytes(c), expected) << c.n << " elements, p " << c.p << ", width " << c.width;
  }
}

TEST(CastKernels, LastNonzeroReadsRowMajorRowsInsteadOfPanels) {
  // The same scalars with last = 1 instead of 0: two row-major rows of one
  // half become two AMP rows of 32 bytes, the first byte of each real.
  Tile tile(0xDEADBEEF);
  put_halves(tile, in, {f8_value(1), f8_value(2)});
  ASSERT_EQ(cast(tile, 2, 1, {out, in, 64, 0, 0, 2, 1, 1}, cast_f8_call).kind, NativeOutcome::Kind::Return);
  std::vector<uint8_t> expected(64, 0);
  expected[0] = 1;
  expected[32] = 2;
  EXPECT_EQ(bytes(tile, out, 64), expected);
}

TEST(CastKernels, PanelRowsThatDoNotFitFault) {
  struct Case {
    uint32_t from, to, n, p, width;
    std::string reason;
  };
  const Case cases[] = {
      {2, 1, 64, 3, 64, "cast_f8: 64 elements are no panels of 3 groups of 32"},
      {2, 1, 96, 2, 96, "cast_f8: 96 elements are no panels of 2 groups of 32"},
      {2, 1, 64, 2, 33, "cast_f8: an input of 33 elements for 64 outputs (panel rows 2)"},
      {2, 1, 64, 2, 31, "cast_f8: an input of 31 elements for 64 outputs (panel rows 2)"},
      {2, 1, 64, 2, 65, "cast_f8: an input of 65 elements for 64 outputs (panel rows 2)"},
      {2, 1, 64, 0, 48, "cast_f8: an input of 48 elements for 64 outputs (panel rows 0)"},
      {4, 1, 64, 2, 64, "cast_f8: panel rows 2 need a half input and an 8-bit output"},
      {1, 2, 64, 2, 64, "cast_f8: panel rows 2 need a half input and an 8-bit output"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    const NativeOutcome r = cast(tile, c.from, c.to, {out, in, c.n, 0, 0, c.p, c.width, 0});
    EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction)) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(CastKernels, AnOverlappingCastGoesInAscendingOrder) {
  // Widening in place: the half written for element 0 covers input byte 1
  // before element 1 reads it (0x3C: 0.75), and element 1's covers byte 2.
  Tile tile(0xDEADBEEF);
  const uint8_t input[] = {0x40, 0x48, 0x4C};
  tile.memory.write(in, input, 3);
  ASSERT_EQ(cast(tile, 1, 2, {in, in, 3, 0, 0, 0, 3, 0}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(bit_mismatches(halves_of({1.0f, 0.75f, 0.0f}), halves(tile, in, 3)), "");
}

TEST(CastKernels, BadOperandsFault) {
  Tile tile(0xDEADBEEF);
  NativeOutcome r = cast(tile, 2, 1, {out, 0xE7FFE, 2, 0, 0, 0, 2, 0});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(BadAddress));
  EXPECT_EQ(r.reason, "cast_f8: input of 4 bytes at 0xe7ffe outside tile memory or misaligned");
  r = cast(tile, 2, 1, {out, in + 1, 2, 0, 0, 0, 2, 0});
  EXPECT_EQ(r.reason, "cast_f8: input of 4 bytes at 0x64001 outside tile memory or misaligned");
  r = cast(tile, 3, 1, {out, in, 2, 0, 0, 0, 2, 0});
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(r.reason, "cast_f8: element sizes missing or not 1, 2 or 4");
}

// A wrapper's frame holds its argument registers (4 bytes each, rounded up
// to 16), cast_f8_call wraps the half-to-8-bit cast and worker_call every
// other codelet, and the codelet calls the worker support routine after its
// parameters. Any other word halts the tile before the codelet runs.
TEST(WorkerWrappers, EachWordIsTheOneTheCodeletIsBuiltWith) {
  struct Case {
    const char* name;
    uint32_t wrapper;
    std::vector<uint32_t> wrapper_words, codelet_words;
    std::string reason;
  };
  const std::vector<uint32_t> f32(std::begin(f32_wrapper), std::end(f32_wrapper));
  const std::vector<uint32_t> f8(std::begin(f8_wrapper), std::end(f8_wrapper));
  const auto with_frame = [](std::vector<uint32_t> w, uint32_t frame) {
    w[0] = frame;
    return w;
  };
  const std::vector<uint32_t> f32_codelet = {0xF8002005, support_call};
  const Case cases[] = {
      {"single to half", worker_call, f32, f32_codelet, ""},
      {"frame of two registers' worth", worker_call, with_frame(f32, 32), f32_codelet,
       "worker_call: parameter 1 (frame) at 0x4c404 is 0x20, expected 0x10 for 3 argument registers"},
      // Six registers take 24 bytes, rounded up to 32.
      {"six registers", worker_call, {32, 6, 3, 2, 4, 5, 6, 7, codelet_call}, f32_codelet, ""},
      {"six registers in 24 bytes", worker_call, {24, 6, 3, 2, 4, 5, 6, 7, codelet_call}, f32_codelet,
       "worker_call: parameter 1 (frame) at 0x4c404 is 0x18, expected 0x20 for 6 argument registers"},
      {"8-bit cast frame", cast_f8_call, with_frame(f8, 16), {0xF8002006, 2, 1, support_call},
       "cast_f8_call: parameter 1 (frame) at 0x4c404 is 0x10, expected 0x20 for 8 argument registers"},
      {"half to 8 bits through worker_call", worker_call, f8, {0xF8002006, 2, 1, support_call},
       "worker_call: wraps codelet_cast_f8 at 0x4ca00, expected cast_f8_call"},
      {"single to 8 bits through cast_f8_call", cast_f8_call, f8, {0xF8002006, 4, 1, support_call},
       "cast_f8_call: wraps codelet_cast_f8 at 0x4ca00, expected worker_call"},
      {"no worker support call", worker_call, f32, {0xF8002005, 0x43A00000},
       "worker_call: codelet_cast_f32_f16 at 0x4ca00: word at 0x4ca04 is 0x43a00000, expected a call of worker_support"},
      {"a call of another routine", worker_call, f32, {0xF8002005, codelet_call},
       "worker_call: codelet_cast_f32_f16 at 0x4ca00: word at 0x4ca04 is 0x18a13280, expected a call of worker_support"},
      {"the call one word late", cast_f8_call, f8, {0xF8002006, 2, 1, 0, support_call},
       "cast_f8_call: codelet_cast_f8 at 0x4ca00: word at 0x4ca0c is 0x00000000, expected a call of worker_support"},
      {"no argument registers", worker_call, {16, 0, codelet_call}, f32_codelet,
       "worker_call: parameter 2 (argument register count) at 0x4c408 is 0x0, expected 0x1 to 0x10"},
      {"sixteen argument registers", worker_call,
       {64, 16, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, codelet_call}, f32_codelet, ""},
      {"seventeen argument registers", worker_call,
       {80, 17, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, codelet_call}, f32_codelet,
       "worker_call: parameter 2 (argument register count) at 0x4c408 is 0x11, expected 0x1 to 0x10"},
      {"register 15 in the list", worker_call, {16, 3, 3, 2, 15, codelet_call}, f32_codelet, ""},  // no elements
      {"register 16 in the list", worker_call, {16, 3, 3, 16, 4, codelet_call}, f32_codelet,
       "worker_call: parameter 4 (argument register 1) at 0x4c410 is 0x10, expected a register number, 0x0 to 0xf"},
      {"no codelet call after the list", worker_call, {16, 3, 3, 2, 4, 0x43A00000}, f32_codelet,
       "worker_call: parameter 6 (codelet call) at 0x4c418 is 0x43a00000, expected a call of a codelet in tile memory"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    for (size_t i = 0; i < c.codelet_words.size(); ++i) tile.memory.write32(static_cast<uint32_t>(codelet + 4 * i), c.codelet_words[i]);
    put(tile, in, {0, 0});
    const NativeOutcome r = invoke(tile, c.wrapper, std::vector<uint32_t>{out, in, 2, 0, 0, 0, 2, 0},
                                   std::span<const uint32_t>(c.wrapper_words));
    if (expect_returns_or_faults(r, c.reason, c.name)) {
      EXPECT_EQ(tile.memory.read32(out), 0xDEADBEEFu) << c.name;  // the codelet never ran
    }
  }
}

}  // namespace
}  // namespace vyr_sim
