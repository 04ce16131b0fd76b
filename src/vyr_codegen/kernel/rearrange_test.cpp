/*
 * Exercises the rearrangement binding end to end through tables of cases, each loop streaming the
 * case name so a failure names its row. `bind_call` builds one input and one output storage in the
 * requested orders and passes them to `call`. The tests then check the bound symbol, scalars and
 * cycles, and the compilation units it registers, including their exact flags. Other tests cover
 * malformed operands, order pairs with no kernel, `supported`, `order_index`, `can_unpack`,
 * `estimate`, the FP16 routine chooser `assembly` and the FP8 block-major cycle formula.
 */
#include "vyr_codegen/kernel/rearrange.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/kernel/family_testing.hpp"

namespace {

using namespace vyr_codegen::kernel::family_testing;
using namespace vyr_codegen::kernel::rearrange;
using Kind = MidOperationKind;
using BlockKind = BlockMajorOrder::Kind;

// Fixed orders shared by the tests; blocked orders are built per case with `block`, whose first
// argument is the row block.
const ElementOrder kRowMajor = ElementOrder::row_major();
const ElementOrder kLeft = amp(AmpOrder::Left);
const ElementOrder kTransposedLeft = amp(AmpOrder::TransposedLeft);
const ElementOrder kTransposedRight = amp(AmpOrder::TransposedRight);

// Only the element order of each layout is set; the other two layout fields stay empty, so the
// tests vary nothing but the orders.
Kind rearrange_kind(const ElementOrder& from, const ElementOrder& to) {
  return Kind{Kind::Rearrange{Layout{from, {}, {}}, Layout{to, {}, {}}}};
}

// A run of `from` -> `to` whose operands are in those orders, the input FP16
// for an unpack and of the output precision for a pack.
KernelResult<KernelCall> bind_call(const ElementOrder& from, const ElementOrder& to, Precision precision,
                                   const Extents& input, const Extents& output, KernelObjects* objects = nullptr) {
  // A row-major source marks a pack, whose input shares the output precision (an FP8 pack reads
  // FP8). Any other source marks an unpack, whose input is always FP16.
  const TensorFormat in_format = format(from.is_row_major() ? precision : Precision::f16(), from);
  const TensorFormat out_format = format(precision, to);
  // One-element arrays, so they convert to the one-input, one-output spans that `call` takes.
  const TensorStorage in[] = {{in_format, input}};
  const TensorStorage out[] = {{out_format, output}};
  // `objects` defaults to null so a case can be bound a second time without registering units.
  return call(rearrange_kind(from, to), in, out, objects);
}

// One expected binding. `scalars` is the argument list the kernel receives: six values for a pack
// (logical rows, physical rows, order index, logical columns, physical columns, matrices) and five
// for an unpack (matrices, then rows and columns).
struct Case {
  const char* name;
  ElementOrder from;
  ElementOrder to;
  Precision precision;
  Extents input;
  Extents output;
  std::string symbol;
  std::vector<uint32_t> scalars;
  uint64_t cycles;
  std::string_view source;  // the routine, or the vertex source
};

// The FP8 precision used by every FP8 case; `Supported` shows that another argument to `f8f143`
// binds the same way.
const Precision kF16 = Precision::f16();
const Precision kF8 = Precision::f8f143(-2);

// In "unpack three padded transposed left matrices", the symbol keys the input's padded widths
// (p32), while the scalars carry the output's 20 rows and 30 columns.
TEST(Rearrange, Calls) {
  const Case cases[] = {
      {"pack into transposed right", kRowMajor, kTransposedRight, kF16, dense({64, 16}), dense({64, 16}),
       "rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16", {64, 64, 1, 16, 16, 1}, 3083,
       "rearrange_transposed_right_f16.S"},
      // Keyed with no logical rows; the vertex at the same cost.
      {"pack 40 rows into transposed right", kRowMajor, kTransposedRight, kF16, padded({{40, 64}, {16, 16}}),
       padded({{40, 64}, {16, 16}}), "rearrange_row_major_to_amp_f16_o1_r0_p64_c16_p16", {40, 64, 1, 16, 16, 1},
       3083, "rearrange_f16.cpp"},
      {"pack into transposed right, other shape", kRowMajor, kTransposedRight, kF16, dense({2, 64, 64}),
       dense({2, 64, 64}), "rearrange_row_major_to_amp_f16_o1_r64_p64_c64_p64", {64, 64, 1, 64, 64, 2},
       3 * 64 * 2 * 64 + 11, "rearrange_f16.cpp"},
      // 6 x 2 x 3 x (140 x 4 + 12) + 300.
      {"pack into 32x16 blocks", kRowMajor, block(32), kF16, dense({2, 32, 64}), dense({2, 32, 64}),
       "rearrange_row_major_to_amp_f16_o2_r32_p32_c64_p64_b32x16", {32, 32, 2, 64, 64, 2}, 20892,
       "rearrange_block_major_f16.S"},
      {"pack into AMP left", kRowMajor, kLeft, kF16, padded({{20, 24}, {40, 48}}), padded({{20, 24}, {40, 48}}),
       "rearrange_row_major_to_amp_f16_o0_r20_p24_c40_p48", {20, 24, 0, 40, 48, 1}, 1524,
       "rearrange_amp_left_f16.S"},
      {"pack odd columns into AMP left", kRowMajor, kLeft, kF16, padded({{8, 8}, {15, 16}}),
       padded({{8, 8}, {15, 16}}), "rearrange_row_major_to_amp_f16_o0_r8_p8_c15_p16", {8, 8, 0, 15, 16, 1},
       10 * 8 * 16 + 11, "rearrange_f16.cpp"},
      {"unpack transposed left", kTransposedLeft, kRowMajor, kF16, dense({24, 32}), dense({24, 32}),
       "unpack_amp_to_row_major_f16_o1_r24_p24_c32_p32", {1, 24, 24, 32, 32}, 3380,
       "unpack_transposed_amp_f16.S"},
      {"unpack three padded transposed left matrices", kTransposedLeft, kRowMajor, kF16,
       padded({{3, 3}, {20, 32}, {30, 32}}), dense({3, 20, 30}), "unpack_amp_to_row_major_f16_o1_r20_p32_c30_p32",
       {3, 20, 20, 30, 30}, 17040, "unpack_transposed_amp_f16.S"},
      {"unpack 64x16 blocks", block(64), kRowMajor, kF16, dense({64, 32}), dense({64, 32}),
       "unpack_amp_to_row_major_f16_o2_r64_p64_c32_p32_b64_16", {1, 64, 64, 32, 32}, 20491, "unpack_amp_f16.cpp"},
      {"unpack transposed blocks", block(32, 16, BlockKind::TransposedMatrix), kRowMajor, kF16, dense({32, 32}),
       dense({32, 32}), "unpack_amp_to_row_major_f16_o3_r32_p32_c32_p32_b32_16", {1, 32, 32, 32, 32},
       10 * 32 * 32 + 11, "unpack_amp_f16.cpp"},
      // 6 x (48 + 288 x 8) + 300 and 6 x (48 + 18 x 8) + 300.
      {"FP8 pack into AMP left, ragged columns", kRowMajor, kLeft, kF8, padded({{32, 32}, {30, 32}}),
       padded({{32, 32}, {30, 32}}), "rearrange_row_major_to_amp_f8_o0_r32_p32_c30_p32", {32, 32, 0, 30, 32, 1},
       14412, "rearrange_f8.cpp"},
      {"FP8 pack into AMP left", kRowMajor, kLeft, kF8, dense({32, 32}), dense({32, 32}),
       "rearrange_row_major_to_amp_f8_o0_r32_p32_c32_p32", {32, 32, 0, 32, 32, 1}, 1452, "rearrange_f8.cpp"},
      // Two matrices, 64 columns: 2 x 11 x (132 + 78 x 4 + 12 x 12) + 300.
      {"FP8 pack into transposed right", kRowMajor, kTransposedRight, kF8, padded({{2, 2}, {64, 64}, {16, 64}}),
       padded({{2, 2}, {64, 64}, {16, 64}}), "rearrange_row_major_to_amp_f8_o1_r64_p64_c16_p64",
       {64, 64, 1, 16, 64, 2}, 13236, "rearrange_f8.cpp"},
      {"FP8 pack into 32x16 blocks", kRowMajor, block(32), kF8, dense({32, 32}), dense({32, 32}),
       "rearrange_row_major_to_amp_f8_o2_r32_p32_c32_p32_b32x16", {32, 32, 2, 32, 32, 1}, 2412,
       "rearrange_block_major_f8.S"},
      // The routine takes the keyed rows (0); its condition the given ones.
      {"FP8 pack 40 rows into 64x16 blocks", kRowMajor, block(64), kF8, padded({{40, 64}, {32, 64}}),
       padded({{40, 64}, {32, 64}}), "rearrange_row_major_to_amp_f8_o2_r0_p64_c32_p64_b64x16",
       {40, 64, 2, 32, 64, 1}, 2316, "rearrange_block_major_f8.S"},
      {"FP8 pack 42 rows into 64x16 blocks", kRowMajor, block(64), kF8, padded({{42, 64}, {32, 64}}),
       padded({{42, 64}, {32, 64}}), "rearrange_row_major_to_amp_f8_o2_r0_p64_c32_p64_b64x16",
       {42, 64, 2, 32, 64, 1}, 3 * (240 + 516 * 8 + 96 * 8) + 300, "rearrange_f8.cpp"},
      {"FP8 pack ragged columns into blocks", kRowMajor, block(32), kF8, padded({{32, 32}, {30, 32}}),
       padded({{32, 32}, {30, 32}}), "rearrange_row_major_to_amp_f8_o2_r32_p32_c30_p32_b32x16",
       {32, 32, 2, 30, 32, 1}, 2 * (240 + 1008 * 8) + 300, "rearrange_f8.cpp"},
      // Nothing to move.
      {"no physical rows", kRowMajor, kLeft, kF16, dense({0, 16}), dense({0, 16}),
       "rearrange_row_major_to_amp_f16_o0_r0_p0_c16_p16", {0, 0, 0, 16, 16, 1}, 0, "rearrange_amp_left_f16.S"},
      {"no physical columns", kRowMajor, kLeft, kF8, dense({16, 0}), dense({16, 0}),
       "rearrange_row_major_to_amp_f8_o0_r16_p16_c0_p0", {16, 16, 0, 0, 0, 1}, 0, "rearrange_f8.cpp"},
  };
  // A fresh `KernelObjects` per case, so the unit checks see only that case's registrations.
  for (const auto& c : cases) {
    KernelObjects objects;
    const auto result = bind_call(c.from, c.to, c.precision, c.input, c.output, &objects);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    // Comparing against `KernelCall::make` requires the symbol, scalar list and cycles to match
    // together.
    EXPECT_EQ(*result, KernelCall::make(c.symbol, c.scalars, c.cycles)) << c.name;
    ASSERT_FALSE(objects.units.empty()) << c.name;
    // The first registered unit is the routine itself or the vertex's codelet source, which
    // decides which path the binder chose.
    EXPECT_EQ(objects.units[0].source, c.source) << c.name;
    // A routine is one unit named by the symbol; a vertex two.
    EXPECT_EQ(objects.units.size(), c.source.ends_with(".S") ? 1u : 2u) << c.name;
    // Binding again without `objects` must give the identical call, so registering units never
    // changes the chosen kernel or its cost.
    EXPECT_EQ(bind_call(c.from, c.to, c.precision, c.input, c.output), result) << c.name;
  }
}

// A routine compiles to one unit named by the call symbol, with four shape defines and the symbol
// as define, and no order or matrix define. Here the shape is 32 and 32 rows by 64 and 64 columns.
TEST(Rearrange, RoutineUnit) {
  KernelObjects objects;
  const auto result = bind_call(kRowMajor, block(32), kF16, dense({2, 32, 64}), dense({2, 32, 64}), &objects);
  ASSERT_TRUE(result);
  // Matches the "pack into 32x16 blocks" row of `Calls`, so the same flags stand behind that case.
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{
                               {"rearrange_block_major_f16.S",
                                result->symbol,
                                {"-DREARRANGE_LOGICAL_ROWS=32", "-DREARRANGE_PHYSICAL_ROWS=32",
                                 "-DREARRANGE_LOGICAL_COLUMNS=64", "-DREARRANGE_PHYSICAL_COLUMNS=64",
                                 "-DREARRANGE_CALL_SYMBOL=" + result->symbol}},
                           }));
}

// Both binds share one `KernelObjects`, so units accumulate in call order: the pack's codelet and
// wrapper, then the unpack's.
TEST(Rearrange, VertexUnits) {
  KernelObjects objects;
  const auto pack =
      bind_call(kRowMajor, kTransposedRight, kF16, padded({{40, 64}, {16, 16}}), padded({{40, 64}, {16, 16}}), &objects);
  ASSERT_TRUE(pack);
  // The vertex name is the camel-cased symbol stem followed by the same shape suffix as the
  // symbol.
  const std::string pack_vertex = "RearrangeRowMajorToAmpF16_o1_r0_p64_c16_p16";
  const auto unpack = bind_call(block(64), kRowMajor, kF16, dense({64, 32}), dense({64, 32}), &objects);
  ASSERT_TRUE(unpack);
  const std::string unpack_vertex = "UnpackAmpToRowMajorF16_o2_r64_p64_c32_p32_b64_16";
  // The register list passed to the worker wrapper; it is the same for pack and unpack.
  const std::string registers = "$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9";
  // The pack's logical-row define is 0, the keyed value, not the 40 given rows. It also gets block
  // defines (64 and 16) and target order 1, although transposed right is not a blocked order.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"rearrange_f16.cpp",
                 pack->symbol + "_codelet",
                 {"-DREARRANGE_LOGICAL_ROWS=0", "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
                  "-DREARRANGE_PHYSICAL_COLUMNS=16", "-O2", "-DREARRANGE_TARGET_ORDER=1",
                  "-DREARRANGE_INNER_DIMENSION=16", "-DREARRANGE_ROW_BLOCK=64", "-DREARRANGE_COLUMN_BLOCK=16",
                  "-DREARRANGE_VERTEX_NAME=" + pack_vertex}},
                {"worker_call.S", pack->symbol + "_wrapper", worker_flags(pack->symbol, pack_vertex, registers, 32)},
                // An unpack names its source order and has no inner dimension.
                {"unpack_amp_f16.cpp",
                 unpack->symbol + "_codelet",
                 {"-DUNPACK_LOGICAL_ROWS=64", "-DUNPACK_PHYSICAL_ROWS=64", "-DUNPACK_LOGICAL_COLUMNS=32",
                  "-DUNPACK_PHYSICAL_COLUMNS=32", "-O2", "-DUNPACK_SOURCE_ORDER=2", "-DUNPACK_ROW_BLOCK=64",
                  "-DUNPACK_COLUMN_BLOCK=16", "-DUNPACK_VERTEX_NAME=" + unpack_vertex}},
                {"worker_call.S", unpack->symbol + "_wrapper",
                 worker_flags(unpack->symbol, unpack_vertex, registers, 32)},
            }));
}

// Each malformed operand set is rejected on its own, with no objects registered.
TEST(Rearrange, Rejections) {
  const TensorFormat f16_rm = format(kF16);
  const TensorFormat f16_left = format(kF16, kLeft);
  const Extents matrix = dense({64, 16});
  const Extents row = dense({16});
  const TensorStorage one[] = {{f16_rm, matrix}};
  const TensorStorage two[] = {{f16_rm, matrix}, {f16_rm, matrix}};
  const TensorStorage out[] = {{f16_left, matrix}};
  const TensorStorage flat_out[] = {{f16_left, row}};
  const TensorStorage flat_in[] = {{f16_left, row}};
  const TensorStorage rm_out[] = {{f16_rm, matrix}};
  const Extents many = dense({65536, 65536, 64, 16});
  const TensorStorage many_in[] = {{f16_rm, many}};
  const Kind pack = rearrange_kind(kRowMajor, kLeft);
  const Kind unpack = rearrange_kind(kTransposedLeft, kRowMajor);
  // Two inputs for a one-input operation are reported as pointer arity (expected 1, got 2), not as
  // a mismatch.
  EXPECT_EQ(call(pack, two, out, nullptr), arity(1, 2));
  EXPECT_EQ(call(pack, one, two, nullptr), mismatch());
  // A non-`Rearrange` kind is a mismatch even with well-formed operands.
  EXPECT_EQ(call(Kind{Kind::Gelu{}}, one, out, nullptr), mismatch());
  // A one-axis operand is a mismatch for both a pack output and an unpack input.
  EXPECT_EQ(call(pack, one, flat_out, nullptr), mismatch());
  EXPECT_EQ(call(unpack, flat_in, rm_out, nullptr), mismatch());
  // 65536 × 65536 × 64 × 16 = 2^42 elements, past 32 bits, so the binder reports overflow rather
  // than a mismatch.
  EXPECT_EQ(call(pack, many_in, out, nullptr), overflow());
}

// Each pair has no kernel for its output precision. The binder reports the exact
// missing-rearrangement error, registers nothing, and `supported` agrees.
TEST(Rearrange, MissingKernels) {
  const Precision f32 = Precision::f32();
  const struct {
    const char* name;
    ElementOrder from;
    ElementOrder to;
    Precision precision;
  } cases[] = {
      {"FP32", kRowMajor, kLeft, f32},
      {"FP8 unpack", kTransposedLeft, kRowMajor, kF8},
      {"FP8 block unpack", block(32), kRowMajor, kF8},
      {"row-major to row-major", kRowMajor, kRowMajor, kF16},
      {"pack into transposed left", kRowMajor, kTransposedLeft, kF16},
      {"pack into transposed blocks", kRowMajor, block(32, 16, BlockKind::TransposedMatrix), kF16},
      {"unpack from AMP left", kLeft, kRowMajor, kF16},
      {"blocked to blocked", block(32), kLeft, kF16},
  };
  // The input is FP16 row-major whatever `c.from` is, so the error follows from the kind's orders
  // and the output precision, not from the input storage's format.
  const TensorFormat in_format = format(kF16);
  // Reported before any extent is read: a one-axis output does not matter.
  const Extents flat = dense({64});
  for (const auto& c : cases) {
    const TensorFormat out_format = format(c.precision, c.to);
    const TensorStorage in[] = {{in_format, flat}};
    const TensorStorage out[] = {{out_format, flat}};
    KernelObjects objects;
    EXPECT_EQ(call(rearrange_kind(c.from, c.to), in, out, &objects),
              std::unexpected(KernelError::missing_rearrangement(c.precision, c.from, c.to)))
        << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
    EXPECT_FALSE(supported(c.from, c.to, c.precision)) << c.name;
  }
  // Pins the message text: the precision's name, then both orders as debug-printed, joined by an
  // arrow.
  EXPECT_EQ(KernelError::missing_rearrangement(kF16, kRowMajor, kTransposedLeft).message(),
            "missing rearrangement kernel for F16: RowMajor -> Amp(TransposedLeft)");
}

// `supported` is decided by orders and precision alone. Zero-sized blocks, `block(0, 0)`, still
// count as a blocked order, and unpacks exist only for FP16.
TEST(Rearrange, Supported) {
  const struct {
    ElementOrder from;
    ElementOrder to;
    Precision precision;
    bool supported;
  } cases[] = {
      {kRowMajor, block(32), kF16, true},
      {kRowMajor, block(0, 0), kF16, true},
      {kRowMajor, kLeft, kF16, true},
      {kRowMajor, kTransposedRight, kF16, true},
      {kRowMajor, block(32), kF8, true},
      {kRowMajor, kLeft, Precision::f8f143(31), true},
      {kRowMajor, kTransposedRight, kF8, true},
      {block(32), kRowMajor, kF16, true},
      {block(128, 32, BlockKind::TransposedMatrix), kRowMajor, kF16, true},
      {kTransposedLeft, kRowMajor, kF16, true},
      {kTransposedRight, kRowMajor, kF16, false},
      {kRowMajor, kLeft, Precision::f32(), false},
      {block(32), kRowMajor, Precision::f32(), false},
      {kTransposedLeft, kRowMajor, kF8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported(c.from, c.to, c.precision), c.supported)
        << vyr_support::debug(c.from) << " -> " << vyr_support::debug(c.to) << " " << vyr_support::debug(c.precision);
  }
}

// Index 1 names transposed right when packing but transposed left when unpacking, and 2 names
// blocks both ways. Transposed blocks exist only as an unpack (3), and row-major has no index in
// either direction.
TEST(Rearrange, OrderIndex) {
  const ElementOrder transposed_blocks = block(32, 16, BlockKind::TransposedMatrix);
  const struct {
    ElementOrder order;
    std::optional<uint32_t> pack;
    std::optional<uint32_t> unpack;
  } cases[] = {
      {kLeft, 0, std::nullopt},
      {kTransposedRight, 1, std::nullopt},
      {kTransposedLeft, std::nullopt, 1},
      {block(32), 2, 2},
      {transposed_blocks, std::nullopt, 3},
      {kRowMajor, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_index(c.order, false), c.pack) << vyr_support::debug(c.order);
    EXPECT_EQ(order_index(c.order, true), c.unpack) << vyr_support::debug(c.order);
  }
}

// Transposed left unpacks with 48 rows but not 40, while padding 40 logical rows to 48 physical
// ones is accepted, so the check reads physical rows. Blocked orders accept 40 × 30. Only two-axis
// FP16 storage qualifies.
TEST(Rearrange, CanUnpack) {
  const Precision f32 = Precision::f32();
  const struct {
    const char* name;
    ElementOrder order;
    Precision precision;
    Extents extents;
    bool expected;
  } cases[] = {
      {"transposed left, 40 rows", kTransposedLeft, kF16, dense({40, 32}), false},
      {"transposed left, 48 rows", kTransposedLeft, kF16, dense({48, 32}), true},
      {"transposed left, padded to 48 rows", kTransposedLeft, kF16, padded({{40, 48}, {30, 32}}), true},
      {"blocks", block(32), kF16, dense({40, 30}), true},
      {"transposed blocks", block(32, 16, BlockKind::TransposedMatrix), kF16, dense({40, 30}), true},
      {"one axis", block(32), kF16, dense({64}), false},
      {"row-major", kRowMajor, kF16, dense({48, 32}), false},
      {"AMP left", kLeft, kF16, dense({48, 32}), false},
      {"FP8", kTransposedLeft, kF8, dense({48, 32}), false},
      {"FP32", block(32), f32, dense({64, 32}), false},
  };
  for (const auto& c : cases) {
    const TensorFormat f = format(c.precision, c.order);
    EXPECT_EQ(can_unpack({f, c.extents}), c.expected) << c.name;
  }
}

// The first pair differs in precision and extents, and its second operand has one axis, which
// would fail binding; equal orders return 0 before any binding.
TEST(Rearrange, Estimate) {
  // Equal orders cost nothing, whatever else differs.
  const TensorFormat f16 = format(kF16);
  const TensorFormat f32 = format(Precision::f32());
  const Extents matrix = dense({64, 16});
  const Extents other = dense({8});
  EXPECT_EQ(estimate({f16, matrix}, {f32, other}), 0u);
  const TensorFormat left32 = format(kF16, block(32));
  EXPECT_EQ(estimate({left32, matrix}, {format(Precision::f32(), block(32)), other}), 0u);
  // Otherwise the bound kernel's cycles.
  const TensorFormat transposed_right = format(kF16, kTransposedRight);
  // The same 3083 as the dense 64 × 16 transposed-right pack in `Calls`.
  EXPECT_EQ(estimate({f16, matrix}, {transposed_right, matrix}), 3083u);
  // Blocks of another size are another order.
  EXPECT_EQ(estimate({format(kF16, block(64)), matrix}, {f16, matrix}), 10u * 64 * 16 + 11);
  // A missing kernel surfaces from `estimate` as the binder's error, not as zero.
  EXPECT_EQ(estimate({f16, matrix}, {format(Precision::f32(), kLeft), matrix}),
            std::unexpected(KernelError::missing_rearrangement(Precision::f32(), kRowMajor, kLeft)));
}

// A routine fits only particular shapes. Block rows must match the rows (block(16) on 16 rows yes,
// block(32) on 64 rows no), and ragged columns get none. Transposed right fits 64 rows but not 32,
// and AMP left fits 48 physical columns but not 40. No unpack has a routine.
TEST(Rearrange, AssemblyRoutines) {
  const struct {
    const char* name;
    ElementOrder order;
    bool unpack;
    uint32_t a, b, c, d;
    uint64_t matrices;
    std::optional<std::pair<std::string_view, uint64_t>> expected;
  } cases[] = {
      {"unpack from blocks", block(32), true, 32, 32, 32, 32, 1, std::nullopt},
      {"unpack from AMP left", kLeft, true, 32, 32, 32, 32, 1, std::nullopt},
      {"pack into blocks of other rows", block(32), false, 64, 64, 64, 64, 1, std::nullopt},
      {"pack into blocks of 32 columns", block(32, 32), false, 32, 32, 64, 64, 1, std::nullopt},
      {"pack into blocks, 16 rows", block(16), false, 16, 16, 16, 16, 1,
       std::pair{std::string_view("rearrange_block_major_f16.S"), 6 * 2 * 60 + 300}},
      {"pack into blocks, ragged columns", block(32), false, 32, 32, 30, 32, 1, std::nullopt},
      {"pack into transposed right, 32 rows", kTransposedRight, false, 32, 32, 16, 16, 1, std::nullopt},
      {"pack into AMP left, odd columns", kLeft, false, 20, 24, 39, 48, 1, std::nullopt},
      {"pack into AMP left, 40 physical columns", kLeft, false, 20, 24, 40, 40, 1, std::nullopt},
      // Columns 2 mod 4 take the slow path: 114 x 2 + 150 + 6 x 1 + 42 x 0.
      {"pack into AMP left, 34 columns", kLeft, false, 6, 6, 34, 48, 2,
       std::pair{std::string_view("rearrange_amp_left_f16.S"), 2 * (384 + 186) + 114}},
      {"pack into row-major", kRowMajor, false, 32, 32, 32, 32, 1, std::nullopt},
      {"saturated", kLeft, false, 64, 64, 64, 64, std::numeric_limits<uint64_t>::max(),
       std::pair{std::string_view("rearrange_amp_left_f16.S"), std::numeric_limits<uint64_t>::max()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assembly(c.order, c.unpack, c.a, c.b, c.c, c.d, c.matrices), c.expected) << c.name;
  }
}

// The first two values match the FP8 block rows of `Calls` for 32 and 64 row blocks; the third
// counts two 40-row matrices in 64-row blocks.
TEST(Rearrange, F8CoefficientPackCycles) {
  EXPECT_EQ(f8_coefficient_pack_cycles(1, 32, 32, 32, 32), 2412u);
  // No logical rows: every row group of the block is padding.
  EXPECT_EQ(f8_coefficient_pack_cycles(1, 0, 64, 32, 64), 2316u);
  EXPECT_EQ(f8_coefficient_pack_cycles(2, 40, 64, 32, 64), 6924u);
}

}  // namespace
