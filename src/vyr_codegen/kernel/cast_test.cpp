/*
 * Checks the cast bindings against exact kernel symbols, scalar lists, cycle counts, padding boxes
 * and compiled units, and tests the panel-row, input-padding, cycle and chunking helpers on their
 * own. Each case builds `Operand`s from a format and dense or padded extents, then hands their
 * storages to the functions declared in cast.hpp. Registration is seen through
 * `KernelObjects::units`: a case that must fail before registration expects the list to be empty.
 * Table-driven tests stream each case's name so that a failing row can be identified.
 */
#include "vyr_codegen/kernel/cast.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/kernel/family_testing.hpp"

namespace {

using namespace vyr_codegen::kernel::family_testing;
using namespace vyr_codegen::kernel::cast;
using Kind = MidOperationKind;

// The largest element count, used to show that the FP16 to FP8 cycle count saturates instead of
// wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Kind cast_kind(Precision from, Precision to) { return Kind{Kind::Cast{from, to}}; }

const TensorFormat kF16 = format(Precision::f16());
const TensorFormat kF32 = format(Precision::f32());

// Wraps each operand in a one-element storage array; with `objects` left null the call registers
// no units.
KernelResult<KernelCall> bind_call(const Kind& kind, const Operand& input, const Operand& output,
                                   KernelObjects* objects = nullptr) {
  const TensorStorage in[] = {input.storage()};
  const TensorStorage out[] = {output.storage()};
  return call(kind, in, out, objects);
}

KernelResult<uint32_t> panels(const Operand& input, const Operand& output) {
  return panel_rows(input.storage(), output.storage());
}

// Fp32 to FP16 is element by element, with a single scalar holding the element count.
TEST(Cast, F32ToF16) {
  KernelObjects objects;
  // 48 x ceil(1000 / 12) + 330.
  EXPECT_EQ(bind_call(cast_kind(Precision::f32(), Precision::f16()), {kF32, dense({1000})}, {kF16, dense({1000})},
                      &objects),
            KernelCall::make("cast_f32_f16", {1000}, 4362));
  // A codelet unit followed by its worker wrapper, the order each binding in these tests registers
  // them in.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"cast_f32_f16.cpp", "cast_f32_f16_codelet", {"-O2"}},
                {"worker_call.S", "cast_f32_f16_wrapper", worker_flags("cast_f32_f16", "CastF32ToF16", "$m3,$m2,$m4", 16)},
            }));
}

// Each of these precision pairs lacks a kernel and fails before anything is registered, so every
// `objects` stays empty.
TEST(Cast, PairsWithoutKernel) {
  const Precision f16 = Precision::f16();
  const Precision f32 = Precision::f32();
  for (const Kind& kind : {cast_kind(f16, f32), cast_kind(f16, f16), cast_kind(f32, f32)}) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(kind, {kF16, dense({64})}, {kF32, dense({64})}, &objects), unavailable(kind));
    EXPECT_TRUE(objects.units.empty());
  }
  // The error text prints the cast kind in debug form.
  EXPECT_EQ(bind_call(cast_kind(f16, f32), {kF16, dense({64})}, {kF32, dense({64})}).error().message(),
            "kernel Cast { from: F16, to: F32 } has no device implementation");
}

TEST(Cast, Fp8ElementWise) {
  const Precision source = Precision::f8f143(-5);
  KernelObjects objects;
  // Outside panel form: the source scale, no panels, the input's element
  // count as the width; ceil(4096 x 3 / 8) + 11.
  const auto to_f16 = bind_call(cast_kind(source, Precision::f16()), {format(source), dense({64, 64})},
                                {kF16, dense({64, 64})}, &objects);
  // 4294967291 is 2^32 − 5, the source scale −5 held in 32 bits; the element count 4096 is both
  // the first and the fifth scalar.
  EXPECT_EQ(to_f16, KernelCall::make("cast_f8_f16", {4096, 4294967291u, 0, 0, 4096, 0}, 1547));
  // FP32 to FP8: the destination scale in the third scalar.
  const auto from_f32 = bind_call(cast_kind(Precision::f32(), Precision::f8f143(7)), {kF32, dense({100})},
                                  {format(Precision::f8f143(7)), dense({100})}, &objects);
  EXPECT_EQ(from_f32, KernelCall::make("cast_f32_f8", {100, 0, 7, 0, 100, 0}, 74));
  const auto rescale = bind_call(cast_kind(source, Precision::f8f143(2)), {format(source), dense({16})},
                                 {format(Precision::f8f143(2)), dense({16})}, &objects);
  EXPECT_EQ(rescale, KernelCall::make("cast_f8_f8", {16, 4294967291u, 2, 0, 16, 0}, 15));
  const auto to_f32 = bind_call(cast_kind(source, Precision::f32()), {format(source), dense({16})},
                                {kF32, dense({16})}, &objects);
  EXPECT_EQ(to_f32, KernelCall::make("cast_f8_f32", {16, 4294967291u, 0, 0, 16, 0}, 21));
  // Each FP8 codelet is built from one source with the input and output element sizes in bytes and
  // a vertex name, so every precision pair compiles its own unit.
  const auto codelet_unit = [](const char* name, const char* codelet, uint32_t in, uint32_t out) {
    return KernelCompilation{"cast_f8.cpp",
                             fmt::format("{}_codelet", name),
                             {"-O2", fmt::format("-DINPUT_BYTES={}", in), fmt::format("-DOUTPUT_BYTES={}", out),
                              fmt::format("-DCAST_VERTEX={}", codelet)}};
  };
  // FP8 wrappers pass eight registers, against three for the FP32 to FP16 cast above.
  const auto wrapper = [](const char* name, const char* codelet) {
    return KernelCompilation{"worker_call.S", std::string(name) + "_wrapper",
                             worker_flags(name, codelet, "$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9", 32)};
  };
  // Units accumulate across the four calls in call order, a codelet and then its wrapper for each.
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{
                               codelet_unit("cast_f8_f16", "Cast1To2", 1, 2),
                               wrapper("cast_f8_f16", "Cast1To2"),
                               codelet_unit("cast_f32_f8", "Cast4To1", 4, 1),
                               wrapper("cast_f32_f8", "Cast4To1"),
                               codelet_unit("cast_f8_f8", "Cast1To1", 1, 1),
                               wrapper("cast_f8_f8", "Cast1To1"),
                               codelet_unit("cast_f8_f32", "Cast1To4", 1, 4),
                               wrapper("cast_f8_f32", "Cast1To4"),
                           }));
}

TEST(Cast, Fp8Scales) {
  // A destination scale out of range is found after registration.
  KernelObjects objects;
  EXPECT_EQ(bind_call(cast_kind(Precision::f16(), Precision::f8f143(40)), {kF16, dense({64})},
                      {format(Precision::f8f143(40)), dense({64})}, &objects),
            std::unexpected(KernelError::fp8_scale(40)));
  // Both units are already registered when the destination scale 40 is rejected.
  EXPECT_EQ(objects.units.size(), 2u);
  // A source scale out of range is found before.
  KernelObjects none;
  EXPECT_EQ(bind_call(cast_kind(Precision::f8f143(-33), Precision::f16()), {format(Precision::f8f143(-33)), dense({64})},
                      {kF16, dense({64})}, &none),
            std::unexpected(KernelError::fp8_scale(-33)));
  EXPECT_TRUE(none.units.empty());
  // The edges of the range.
  EXPECT_TRUE(bind_call(cast_kind(Precision::f8f143(-32), Precision::f8f143(31)),
                        {format(Precision::f8f143(-32)), dense({64})}, {format(Precision::f8f143(31)), dense({64})}));
}

// Casts FP16 row-major inputs into AMP left FP8 outputs, where each row becomes a panel row.
TEST(Cast, F16ToFp8Panels) {
  const TensorFormat f8_amp = format(Precision::f8f143(0), amp(AmpOrder::Left));
  KernelObjects objects;
  // 64 rows of 100 logical columns into an AMP [64, 128]: 64 panel rows, the
  // padding columns 100..128 of every row read as zeros.
  const Operand input{kF16, padded({{64, 64}, {100, 128}})};
  const auto result = bind_call(cast_kind(Precision::f16(), Precision::f8f143(0)), input, {f8_amp, dense({64, 128})},
                                &objects);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->symbol, "cast_f16_f8");
  // Scalars: 8192 = 64 × 128 output elements, the packed row word 0, the destination scale 0, 64
  // panel rows, the logical width 100 and the padded width 128.
  EXPECT_EQ(result->scalars, (std::vector<uint32_t>{8192, 0, 0, 64, 100, 128}));
  // Equal to `f16_fp8_cycles(8192, 64, 128)`: 4 × (72 × 11 + 504) + 918 = 6102, matching the cycle
  // table below.
  EXPECT_EQ(result->cycles, 6102u);
  EXPECT_EQ(result->padding, PaddingRequirement::regions({{{0, 0, 64, 64}, {1, 100, 100, 128}}}));
  EXPECT_EQ(objects.units[0],
            (KernelCompilation{"cast_f8.cpp",
                               "cast_f16_f8_codelet",
                               {"-O2", "-DINPUT_BYTES=2", "-DOUTPUT_BYTES=1", "-DCAST_VERTEX=Cast2To1"}}));
  // Panel form registers a different wrapper source from the element-wise FP8 casts.
  EXPECT_EQ(objects.units[1].source, "cast_f8_call.S");

  // Padded rows pack both row widths and add the rows beyond the logical
  // ones as a box.
  const Operand short_rows{kF16, padded({{60, 64}, {100, 128}})};
  const auto packed = bind_call(cast_kind(Precision::f16(), Precision::f8f143(0)), short_rows,
                                {f8_amp, dense({64, 128})});
  ASSERT_TRUE(packed);
  // 64 × 65536 + 60 puts the physical row count 64 in the upper 16 bits and the logical 60 in the
  // lower 16.
  EXPECT_EQ(packed->scalars, (std::vector<uint32_t>{8192, 64 * 65536 + 60, 0, 64, 100, 128}));
  // The first box is rows 60..64 across all 128 columns; the second is columns 100..128 of rows
  // 0..60, so the corner is not counted twice.
  EXPECT_EQ(packed->padding, PaddingRequirement::regions({
                                 {{0, 60, 60, 64}, {1, 0, 100, 128}},
                                 {{0, 0, 60, 64}, {1, 100, 100, 128}},
                             }));

  // A row width that is not a multiple of 4 is cast over its whole padded
  // width, which leaves no box.
  const Operand odd{kF16, padded({{64, 64}, {98, 128}})};
  const auto whole = bind_call(cast_kind(Precision::f16(), Precision::f8f143(0)), odd, {f8_amp, dense({64, 128})});
  ASSERT_TRUE(whole);
  // The fifth scalar becomes the padded width 128 instead of the logical 98.
  EXPECT_EQ(whole->scalars, (std::vector<uint32_t>{8192, 0, 0, 64, 128, 128}));
  EXPECT_EQ(whole->padding, PaddingRequirement::regions({}));

  // Leading axes are cut to their logical range in the boxes.
  const Operand stacked{kF16, padded({{1, 2}, {64, 64}, {100, 128}})};
  const auto cut = bind_call(cast_kind(Precision::f16(), Precision::f8f143(0)), stacked,
                             {f8_amp, dense({2, 64, 128})});
  ASSERT_TRUE(cut) << cut.error().message();
  // The leading axis holds one logical entry out of two, so its box range ends at 1.
  EXPECT_EQ(cut->padding, PaddingRequirement::regions({{{0, 0, 1, 1}, {1, 0, 64, 64}, {2, 100, 100, 128}}}));
}

TEST(Cast, F16ToFp8OtherForms) {
  const Kind kind = cast_kind(Precision::f16(), Precision::f8f143(0));
  const TensorFormat f8 = format(Precision::f8f143(0));
  const TensorFormat f8_amp = format(Precision::f8f143(0), amp(AmpOrder::Left));
  // Row-major to row-major: no panels, no padding.
  const auto plain = bind_call(kind, {kF16, dense({64, 128})}, {f8, dense({64, 128})});
  // Element-wise over 8192 elements: 8192 / 48 rounds up to 171 groups.
  EXPECT_EQ(plain, KernelCall::make("cast_f16_f8", {8192, 0, 0, 0, 8192, 0}, 12 * 171 + 714));
  // A single unpadded row: no panels, so no padding either.
  const auto row = bind_call(kind, {kF16, dense({1, 64})}, {f8_amp, dense({1, 64})});
  // Cycles as in the table below for 64 elements: 24 × 2 + 660 = 708.
  EXPECT_EQ(row, KernelCall::make("cast_f16_f8", {64, 0, 0, 0, 64, 64}, 708));
  // A shorter single row is one panel whose padding lies beyond the input.
  const auto short_row = bind_call(kind, {kF16, dense({1, 60})}, {f8_amp, dense({1, 64})});
  ASSERT_TRUE(short_row);
  // One panel row, with the width 60 given as both the logical and the cast width.
  EXPECT_EQ(short_row->scalars, (std::vector<uint32_t>{64, 0, 0, 1, 60, 60}));
  EXPECT_EQ(short_row->padding, PaddingRequirement::regions({}));
  // AMP to AMP runs without panels in panel form's sense: no padding.
  const TensorFormat f16_amp = format(Precision::f16(), amp(AmpOrder::Left));
  const auto amp_to_amp = bind_call(kind, {f16_amp, dense({64, 128})}, {f8_amp, dense({64, 128})});
  ASSERT_TRUE(amp_to_amp);
  // The fourth scalar still holds 64, yet the padding is none, unlike the empty box list of a
  // panel-form cast.
  EXPECT_EQ(amp_to_amp->scalars, (std::vector<uint32_t>{8192, 0, 0, 64, 8192, 0}));
  EXPECT_TRUE(amp_to_amp->padding.is_none());
  // Panel form needs a row axis.
  EXPECT_EQ(bind_call(kind, {kF16, dense({64})}, {f8_amp, dense({64})}), mismatch());
  // The panel checks pass their errors through.
  EXPECT_EQ(bind_call(kind, {kF16, dense({64, 128})}, {format(Precision::f8f143(0), block(32)), dense({64, 128})}),
            mismatch());
}

TEST(Cast, OperandCounts) {
  const Kind kind = cast_kind(Precision::f32(), Precision::f16());
  const Operand x{kF32, dense({64})};
  const TensorStorage one[] = {x.storage()};
  const TensorStorage two[] = {x.storage(), x.storage()};
  // Two inputs for one expected is an arity error; the other shapes are requirement mismatches.
  EXPECT_EQ(call(kind, two, one, nullptr), arity(1, 2));
  EXPECT_EQ(call(kind, one, two, nullptr), mismatch());
  EXPECT_EQ(call(Kind{Kind::Gelu{}}, one, one, nullptr), mismatch());
  // 65536 × 65536 = 2^32 elements, which does not fit the 32-bit element count.
  const Operand huge{kF32, dense({65536, 65536})};
  const TensorStorage huge_out[] = {huge.storage()};
  EXPECT_EQ(call(kind, one, huge_out, nullptr), overflow());
}

TEST(PanelRows, Modes) {
  const TensorFormat rm = kF16;
  const TensorFormat left = format(Precision::f16(), amp(AmpOrder::Left));
  const TensorFormat t_left = format(Precision::f16(), amp(AmpOrder::TransposedLeft));
  const TensorFormat t_right = format(Precision::f16(), amp(AmpOrder::TransposedRight));
  const TensorFormat b32 = format(Precision::f16(), block(32));
  const TensorFormat b32_t = format(Precision::f16(), block(32, 16, BlockMajorOrder::Kind::TransposedMatrix));
  const TensorFormat b_flat = format(Precision::f16(), block(32, 0));
  // Three axes of 2^32 − 1 push the panel count past 2^59, beyond 64-bit arithmetic on byte
  // counts.
  const uint32_t big = std::numeric_limits<uint32_t>::max();
  const struct {
    const char* name;
    Operand input;
    Operand output;
    KernelResult<uint32_t> expected;
  } cases[] = {
      {"plain", {rm, dense({64, 100})}, {rm, dense({64, 100})}, 0u},
      {"plain, widths differ", {rm, dense({64, 100})}, {rm, dense({64, 128})}, mismatch()},
      {"row-major to block-major", {rm, dense({64, 64})}, {b32, dense({64, 64})}, mismatch()},
      {"conversion", {rm, dense({64, 128})}, {left, dense({64, 128})}, 64u},
      {"conversion, rows rounded up", {rm, dense({64, 100})}, {left, dense({64, 128})}, 64u},
      {"conversion, wider input", {rm, dense({64, 128})}, {left, dense({64, 100})}, mismatch()},
      {"conversion, width not a multiple of 4", {rm, dense({64, 98})}, {left, dense({64, 128})}, mismatch()},
      {"conversion, output not a multiple of 32", {rm, dense({4, 48})}, {left, dense({4, 48})}, mismatch()},
      {"conversion, other axis widths", {rm, dense({32, 128})}, {left, dense({64, 128})}, mismatch()},
      {"conversion, axis counts", {rm, dense({1, 64, 128})}, {left, dense({64, 128})}, mismatch()},
      {"one unpadded row", {rm, dense({1, 64})}, {left, dense({1, 64})}, 0u},
      {"one short row", {rm, dense({1, 60})}, {left, dense({1, 64})}, 1u},
      {"one row with padding", {rm, padded({{1, 1}, {60, 64}})}, {left, dense({1, 64})}, 1u},
      {"block", {b32, dense({64, 64})}, {b32, dense({64, 64})}, 16u},
      {"block, other block", {b32, dense({64, 64})}, {b32_t, dense({64, 64})}, mismatch()},
      {"block, no column block", {b_flat, dense({64, 64})}, {b_flat, dense({64, 64})}, 0u},
      {"block, one axis", {b32, dense({64})}, {b32, dense({64})}, mismatch()},
      {"AMP left", {left, dense({4, 64})}, {left, dense({4, 64})}, 4u},
      {"AMP left, odd multiple of 16 rounded up", {left, dense({4, 48})}, {left, dense({4, 64})}, 4u},
      {"AMP left, even multiple of 16", {left, dense({4, 32})}, {left, dense({4, 48})}, mismatch()},
      {"AMP orders differ", {left, dense({4, 64})}, {t_left, dense({4, 64})}, mismatch()},
      {"transposed left", {t_left, dense({64, 32})}, {t_left, dense({64, 32})}, 32u},
      {"transposed left, indivisible", {t_left, dense({1, 48})}, {t_left, dense({1, 48})}, mismatch()},
      {"transposed left, no columns", {t_left, dense({4, 0})}, {t_left, dense({4, 0})}, mismatch()},
      {"transposed right", {t_right, dense({16, 32})}, {t_right, dense({16, 32})}, 16u},
      {"transposed right, indivisible", {t_right, dense({16, 16})}, {t_right, dense({16, 16})}, mismatch()},
      {"panel count of 2^33", {left, dense({65536, 65536, 2, 32})}, {left, dense({65536, 65536, 2, 32})},
       overflow()},
      {"panel count beyond 2^59", {left, dense({big, big, big, 16})}, {left, dense({big, big, big, 16})},
       overflow()},
  };
  // Each row's name is streamed so that a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(panels(c.input, c.output), c.expected) << c.name;
}

TEST(InputPadding, Boxes) {
  // Nothing beyond the rows or the columns: no boxes.
  EXPECT_EQ(input_padding(dense({64, 128}), 64, 128), PaddingRequirement::regions({}));
  // Four rows beyond the 60 logical ones, across every column of 128, make a single box.
  EXPECT_EQ(input_padding(padded({{60, 64}, {128, 128}}), 60, 128),
            PaddingRequirement::regions({{{0, 60, 60, 64}, {1, 0, 128, 128}}}));
  // Offsets are added to the starts of shards that do not start at 0.
  const Extents shifted{{0, 64, 124, 128}, {1, 32, 132, 160}};
  // The logical rows end at 64 + 60 = 124 and the columns at 32 + 100 = 132, so both boxes start
  // from there.
  EXPECT_EQ(input_padding(shifted, 60, 100), PaddingRequirement::regions({
                                                 {{0, 124, 124, 128}, {1, 32, 132, 160}},
                                                 {{0, 64, 124, 128}, {1, 132, 132, 160}},
                                             }));
  const Extents far{{0, 4294967290u, 4294967295u, 4294967295u}, {1, 0, 8, 8}};
  // 4294967290 + 6 is 2^32, which leaves the 32-bit offsets.
  EXPECT_EQ(input_padding(far, 6, 8), overflow());
  // A one-axis input has no row axis to pad.
  EXPECT_EQ(input_padding(dense({64}), 64, 64), mismatch());
}

TEST(Cast, F16ToFp8Cycles) {
  // Zero elements cost nothing whatever the panel count, and `kMax` elements saturate to `kMax`.
  const struct {
    uint64_t elements, panels, last, expected;
  } cases[] = {
      {0, 64, 128, 0},
      // Element-wise: 48-element groups, with a penalty for a ragged tail.
      {12, 0, 0, (1 + 4) * 24 + 882},
      {64, 0, 0, 24 * 2 + 660},
      {4096, 0, 0, 12 * 86 + 714},
      // Few panel rows over many panels: six panels per worker pass.
      {4096, 4, 0, 6 * (72 * 4 + 504) + 918},
      {64, 1, 64, 2 * (72 + 504) + 918},
      {8192, 64, 128, 4 * (72 * 11 + 504) + 918},
      // Sixteen or more panel rows per worker: narrow rows stream faster.
      {4096, 96, 0, 2 * (48 * 16 + 702) + 918},
      {4096, 96, 256, 2 * (48 * 16 + 702) + 918},
      {4096, 96, 512, 2 * (72 * 16 + 504) + 918},
      // The fast form holds while c x P stays below 4112 (c = 12 here).
      {4096, 96, 342, 2 * (48 * 16 + 702) + 918},
      {4096, 96, 343, 2 * (72 * 16 + 504) + 918},
      // p <= 32 with more than five panel groups: c = 2, n = p; c x P = 4110, 4112.
      {4096, 16, 2055, 2 * (48 * 16 + 702) + 918},
      {4096, 16, 2056, 2 * (72 * 16 + 504) + 918},
      {4096, 15, 2056, 2 * (72 * 15 + 504) + 918},
      {kMax, 1, 0, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f16_fp8_cycles(c.elements, c.panels, c.last), c.expected)
        << c.elements << " " << c.panels << " " << c.last;
  }
}

TEST(CastChunks, Ranges) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  const ElementOrder rm = ElementOrder::row_major();
  const ElementOrder left = amp(AmpOrder::Left);
  // The expected ranges obey b ≤ 2a + 32768 / (FP8 bytes per step) for a chunk [a, b): for rows of
  // 16384 elements, 16384 FP8 bytes, that is b ≤ 2a + 2, giving 2, 6, 14, …, 126 and then the end
  // at 128; for rows of 1024 elements it is b ≤ 2a + 32, giving 32 and then 64.
  const struct {
    const char* name;
    ElementOrder order;
    std::vector<uint32_t> widths;
    std::optional<CastChunks> expected;
  } cases[] = {
      // Rows of 2048 bytes: 32 rows fit before the result reaches unread
      // source, then the rest.
      {"rows of 2048 bytes", rm, {64, 1024}, CastChunks{Ranges{{0, 32}, {32, 64}}, 0}},
      {"16 rows", rm, {16, 1024}, CastChunks{Ranges{{0, 16}}, 0}},
      {"AMP left", left, {64, 256}, CastChunks{Ranges{{0, 256}}, 1}},
      {"AMP left, growing chunks", left, {512, 1024},
       CastChunks{Ranges{{0, 64}, {64, 192}, {192, 448}, {448, 960}, {960, 1024}}, 1}},
      {"rows of 32768 bytes", rm, {128, 16384},
       CastChunks{Ranges{{0, 2}, {2, 6}, {6, 14}, {14, 30}, {30, 62}, {62, 126}, {126, 128}}, 0}},
      {"one axis", rm, {64}, CastChunks{Ranges{{0, 64}}, 0}},
      {"one axis, not a multiple of 8", rm, {60}, std::nullopt},
      {"rows not a multiple of 8", rm, {4, 20}, std::nullopt},
      {"rows beyond 32768 bytes", rm, {2, 32768}, std::nullopt},
      {"no rows", rm, {0, 1024}, std::nullopt},
      {"empty rows", rm, {64, 0}, std::nullopt},
      {"beyond 32 bits", rm, {262144, 16384}, std::nullopt},
      {"row width 2^31", rm, {1, 2147483648u}, std::nullopt},
      {"AMP left, columns not a multiple of 32", left, {64, 48}, std::nullopt},
      {"AMP left, too many rows", left, {67108864, 32}, std::nullopt},
      {"three axes", rm, {2, 64, 1024}, std::nullopt},
      {"block-major", block(32), {64, 1024}, std::nullopt},
      {"transposed AMP", amp(AmpOrder::TransposedLeft), {64, 256}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CastChunks::make(c.order, c.widths), c.expected) << c.name;
  // The debug form prints the ranges as tuples and the axis as a number.
  EXPECT_EQ(vyr_support::debug(*CastChunks::make(rm, std::vector<uint32_t>{16, 1024})),
            "CastChunks { ranges: [(0, 16)], axis: 0 }");
}

}  // namespace
