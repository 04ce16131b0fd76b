/*
 * Binds rearrangements of the last two axes between row-major and a blocked order (AMP or
 * block-major), in either direction, and estimates their cycles. Packing writes into the blocked
 * order and unpacking reads from it. `call` checks the operands, counts matrices over the leading
 * axes and takes the shape of the last two. It builds a key from the order index and the shape,
 * and the key names the kernel symbol. Shapes matched by `assembly`, and one FP8 block-major case,
 * use an assembly routine with its own cycle model; all others compile a generated vertex priced
 * by `vertex_cycles`. `estimate` runs `call` with no objects to price a layout change.
 */
#include "vyr_codegen/kernel/rearrange.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_codegen/kernel/cycle_math.hpp"
#include "vyr_codegen/kernel/extents.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::rearrange {

using binding::KernelError;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ShardExtent;
using namespace cycle_math;

namespace {

using Kind = MidOperationKind;

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

bool is_block_matrix(const ElementOrder& order) {
  const BlockMajorOrder* block = order.block_major();
  return block != nullptr && block->kind == BlockMajorOrder::Kind::Matrix;
}

// The kernels of one direction and output precision.
struct Names {
  std::string_view symbol;
  std::string_view vertex;
  std::string_view source;
  std::string_view prefix;  // of the defines
};

// Unpacking produces FP16 row-major. Packing picks the FP8 source only for F8F143 output, and the
// FP16 one for any other precision.
Names names(bool unpack, Precision::Kind precision) {
  if (unpack) return {"unpack_amp_to_row_major_f16", "UnpackAmpToRowMajorF16", "unpack_amp_f16.cpp", "UNPACK"};
  if (precision == Precision::Kind::F8F143) {
    return {"rearrange_row_major_to_amp_f8", "RearrangeRowMajorToAmpF8", "rearrange_f8.cpp", "REARRANGE"};
  }
  return {"rearrange_row_major_to_amp_f16", "RearrangeRowMajorToAmpF16", "rearrange_f16.cpp", "REARRANGE"};
}

// (logical rows, physical rows, logical columns, physical columns) of the
// last two axes.
struct MatrixShape {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint32_t d = 0;
};

// Needs at least two extents; `call` checks this before each use.
MatrixShape matrix_shape(std::span<const ShardExtent> extents) {
  const ShardExtent& rows = extents[extents.size() - 2];
  const ShardExtent& columns = extents.back();
  return {rows.logical_width(), rows.physical_width(), columns.logical_width(),
          columns.physical_width()};
}

// The cycles of the compiled vertex.
uint64_t vertex_cycles(Precision::Kind precision, const ElementOrder& to, uint32_t index, const MatrixShape& s,
                       uint64_t matrices) {
  // FP16 vertices cost k per physical element over all matrices, plus 11. k is 3 into
  // transposed-right AMP and 10 for any other target, including the row-major target of an unpack.
  if (precision == Precision::Kind::F16) {
    const uint64_t k = to.amp() == AmpOrder::TransposedRight ? 3 : 10;
    return sat_add(sat_mul(k, s.b, matrices, s.d), 11);
  }
  const bool narrow = s.d <= 32;
  struct Constants {
    uint64_t head, multiple, general, beyond, rows;
  };
  const Constants k = index == 0   ? Constants{48, narrow ? 18u : 66u, 288, 12, 6}
                      : index == 1 ? Constants{narrow ? 96u : 132u, narrow ? 18u : 78u, 288, 12, 6}
                                   : Constants{240, 516, 1008, 96, 24};
  // Other precisions cost, per matrix and per group of `rows` physical rows begun: a head, plus a
  // per-quad cost over the logical columns (lower when they divide by 4), plus a cost per physical
  // quad beyond them. Then 300 is added. Index 0 with 64 x 16 logical and physical gives quads = 4
  // and per = 48 + 4 x 18 = 120. ceil(64 / 6) = 11 groups then give 1620.
  const uint64_t quads = ceil_div(s.c, 4);
  const uint64_t m = s.c % 4 == 0 ? k.multiple : k.general;
  const uint64_t per = sat_add(k.head, sat_mul(m, quads), sat_mul(k.beyond, sat_sub(s.d / 4, quads)));
  return sat_add(sat_mul(matrices, ceil_div(s.b, k.rows), per), 300);
}

// The largest over the row offsets k of a routine whose full row groups of
// `group` rows cost `full` and whose padding-only groups cost `padding`.
uint64_t slowest_offset(std::span<const uint64_t> offsets, uint64_t group, uint64_t logical, uint64_t physical, uint64_t full,
                        uint64_t padding) {
  uint64_t slowest = 0;
  // For each worker offset k, counts the groups begun from row k among the logical rows at the
  // full cost, and the extra groups the padding rows add at the padding cost. With group 6 and 10
  // logical rows of 16 physical, offset 0 gives 2 full groups and 1 padding group; offset 4 gives
  // one of each.
  for (uint64_t k : offsets) {
    const uint64_t na = ceil_div(sat_sub(logical, k), group);
    const uint64_t nb = ceil_div(sat_sub(physical, k), group);
    slowest = std::max(slowest, sat_add(sat_mul(na, full), sat_mul(sat_sub(nb, na), padding)));
  }
  return slowest;
}

}  // namespace

// The orders come from the operation kind, and the precision from the output storage. A pack
// passes the output's logical and physical rows and columns, the order index and the matrix count
// as scalars. An unpack passes the matrix count first, then the output's four sizes, while its
// kernel key uses the input's shape.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  if (inputs.size() != 1) return std::unexpected(KernelError::pointer_arity(1, inputs.size()));
  if (outputs.size() != 1) return mismatch();
  const auto* rearrange = kind.get_if<Kind::Rearrange>();
  if (rearrange == nullptr) return mismatch();
  const ElementOrder& from = rearrange->from.order;
  const ElementOrder& to = rearrange->to.order;
  const TensorStorage& input = inputs[0];
  const TensorStorage& output = outputs[0];
  const Precision precision = output.format.precision;
  if (!supported(from, to, precision)) {
    return std::unexpected(KernelError::missing_rearrangement(precision, from, to));
  }
  if (output.extents.size() < 2) return mismatch();
  uint32_t matrices = 1;
  // Every axis before the last two counts as a batch of matrices, by physical width, taken from
  // the input. A product beyond 32 bits is an overflow error, and a two-axis input gives one
  // matrix.
  for (size_t i = 0; i + 2 < input.extents.size(); ++i) {
    const auto next = vyr_support::checked_mul<uint32_t>(matrices, input.extents[i].physical_width());
    if (!next) return std::unexpected(KernelError::element_count_overflow());
    matrices = *next;
  }

  const bool unpack = !from.is_row_major();
  const ElementOrder& blocked = unpack ? from : to;
  const auto index = order_index(blocked, unpack);
  // Every order pair that `supported` accepts has an index here.
  if (!index) vyr_support::fatal("supported rearrangement order");
  const MatrixShape written = matrix_shape(output.extents);
  MatrixShape shape;
  std::vector<uint32_t> scalars;
  if (!unpack) {
    shape = written;
    // In these orders a 64-row block with fewer logical rows is keyed as one
    // with none, so all such blocks share a kernel; the logical rows still
    // reach it as a scalar.
    if (written.b == 64 && written.a < 64 && (is_block_matrix(to) || to.amp() == AmpOrder::TransposedRight)) {
      shape.a = 0;
    }
    scalars = {written.a, written.b, *index, written.c, written.d, matrices};
  } else {
    if (input.extents.size() < 2) return mismatch();
    shape = matrix_shape(input.extents);
    scalars = {matrices, written.a, written.b, written.c, written.d};
  }
  const BlockMajorOrder* block = blocked.block_major();
  // Orders that are not block-major report 64 x 16 in the vertex flags.
  const uint32_t row_block = block != nullptr ? block->row_block : 64;
  const uint32_t column_block = block != nullptr ? block->column_block : 16;

  // The key separates kernels by order index and the four shape sizes. Block sizes follow, joined
  // by x for a pack and _ for an unpack. Index 2 with a 64 x 16 shape and 64 x 16 blocks gives
  // o2_r64_p64_c16_p16_b64x16.
  std::string key = fmt::format("o{}_r{}_p{}_c{}_p{}", *index, shape.a, shape.b, shape.c, shape.d);
  if (block != nullptr) key += fmt::format("_b{}{}{}", row_block, unpack ? "_" : "x", column_block);
  const Names name = names(unpack, precision.kind);
  std::string symbol = fmt::format("{}_{}", name.symbol, key);

  std::optional<std::pair<std::string_view, uint64_t>> routine;
  if (precision.kind == Precision::Kind::F16) {
    routine = assembly(blocked, unpack, shape.a, shape.b, shape.c, shape.d, matrices);
  } else if (*index == 2 && shape.b % 32 == 0 && shape.b == row_block && column_block == 16 && written.a % 4 == 0 &&
             shape.c % 16 == 0 && shape.d % 16 == 0) {
    // The FP8 routine needs several conditions: matrix block-major order (index 2), physical rows
    // that are a multiple of 32 and equal to the row block, 16-column blocks, written logical rows
    // divisible by 4, and columns that are multiples of 16. It tests the written rows, not the
    // key's possibly zeroed ones.
    routine = {"rearrange_block_major_f8.S",
               f8_coefficient_pack_cycles(matrices, shape.a, row_block, shape.c, shape.d)};
  }

  if (objects != nullptr) {
    const std::string_view p = name.prefix;
    std::vector<std::string> flags{
        fmt::format("-D{}_LOGICAL_ROWS={}", p, shape.a),
        fmt::format("-D{}_PHYSICAL_ROWS={}", p, shape.b),
        fmt::format("-D{}_LOGICAL_COLUMNS={}", p, shape.c),
        fmt::format("-D{}_PHYSICAL_COLUMNS={}", p, shape.d),
    };
    // A routine is compiled from its assembly source, with the symbol passed as a define.
    // Otherwise a vertex is generated from the C++ source, and its name extends the vertex base
    // with the same key.
    if (routine) {
      flags.push_back(fmt::format("-D{}_CALL_SYMBOL={}", p, symbol));
      objects->add_compilation({routine->first, symbol, std::move(flags)});
    } else {
      const std::string vertex = fmt::format("{}_{}", name.vertex, key);
      flags.push_back("-O2");
      flags.push_back(fmt::format("-D{}_{}_ORDER={}", p, unpack ? "SOURCE" : "TARGET", *index));
      if (!unpack) flags.push_back("-DREARRANGE_INNER_DIMENSION=16");
      flags.push_back(fmt::format("-D{}_ROW_BLOCK={}", p, row_block));
      flags.push_back(fmt::format("-D{}_COLUMN_BLOCK={}", p, column_block));
      flags.push_back(fmt::format("-D{}_VERTEX_NAME={}", p, vertex));
      static constexpr uint8_t kRegisters[] = {3, 2, 4, 5, 6, 7, 8, 9};
      objects->add_vertex(name.source, symbol, vertex, std::move(flags), kRegisters, "worker_call.S", {});
    }
  }

  uint64_t cycles = 0;
  // A shape with no physical rows or no physical columns costs nothing, whichever kernel was
  // chosen.
  if (shape.b != 0 && shape.d != 0) {
    cycles = routine ? routine->second : vertex_cycles(precision.kind, to, *index, shape, matrices);
  }
  return KernelCall::make(std::move(symbol), std::move(scalars), cycles);
}

// F32 is never rearranged. Packing from row-major accepts matrix block-major, AMP-left and
// transposed-right AMP targets at any other precision. Unpacking needs FP16, a row-major target,
// and either a block-major source of any kind or transposed-left AMP.
bool supported(const ElementOrder& from, const ElementOrder& to, Precision precision) {
  if (precision.kind == Precision::Kind::F32) return false;
  if (from.is_row_major()) {
    return is_block_matrix(to) || to.amp() == AmpOrder::Left || to.amp() == AmpOrder::TransposedRight;
  }
  if (precision.kind != Precision::Kind::F16 || !to.is_row_major()) return false;
  return from.block_major() != nullptr || from.amp() == AmpOrder::TransposedLeft;
}

// Judges a stored tensor as an unpack source. It needs at least two axes and FP16, and then either
// block-major order, or transposed-left AMP whose second-to-last axis has a physical width
// divisible by 16.
bool can_unpack(const TensorStorage& storage) {
  const size_t n = storage.extents.size();
  if (n < 2 || storage.format.precision.kind != Precision::Kind::F16) return false;
  const ElementOrder& order = storage.format.layout.order;
  if (order.block_major() != nullptr) return true;
  return order.amp() == AmpOrder::TransposedLeft && storage.extents[n - 2].physical_width() % 16 == 0;
}

// Equal orders cost 0 with no further checks. Otherwise the two layouts form a rearrangement bound
// with `from` as input, `to` as output and no objects, and any binding error is returned.
KernelResult<uint64_t> estimate(const TensorStorage& from, const TensorStorage& to) {
  if (from.format.layout.order == to.format.layout.order) return 0;
  const MidOperationKind kind{Kind::Rearrange{from.format.layout, to.format.layout}};
  const auto bound = call(kind, std::span(&from, 1), std::span(&to, 1), nullptr);
  if (!bound) return std::unexpected(bound.error());
  return bound->cycles;
}

// Index 0 is AMP-left and 1 transposed-right AMP, both for packing only. Transposed-left AMP is 1
// for unpacking only. Matrix block-major is 2 both ways, and other block-major is 3 for unpacking
// only. Anything else, row-major included, has no index.
std::optional<uint32_t> order_index(const ElementOrder& order, bool unpack) {
  if (const BlockMajorOrder* block = order.block_major()) {
    if (block->kind == BlockMajorOrder::Kind::Matrix) return 2;
    return unpack ? std::optional<uint32_t>(3) : std::nullopt;
  }
  const auto amp = order.amp();
  if (!amp) return std::nullopt;
  switch (*amp) {
    case AmpOrder::Left: return unpack ? std::nullopt : std::optional<uint32_t>(0);
    case AmpOrder::TransposedRight: return unpack ? std::nullopt : std::optional<uint32_t>(1);
    case AmpOrder::TransposedLeft: return unpack ? std::optional<uint32_t>(1) : std::nullopt;
  }
  return std::nullopt;
}

// Returns the source and cycles of an FP16 assembly routine when the shape fits one, or nullopt so
// that `call` generates a vertex. a, b, c and d are logical rows, physical rows, logical columns
// and physical columns.
std::optional<std::pair<std::string_view, uint64_t>> assembly(const ElementOrder& blocked, bool unpack, uint32_t a,
                                                              uint32_t b, uint32_t c, uint32_t d, uint64_t matrices) {
  const auto amp = blocked.amp();
  if (unpack) {
    if (amp != AmpOrder::TransposedLeft) return std::nullopt;
    const uint64_t pairs = ceil_div(d, 2);
    // Each odd logical size and each padded axis adds 18 to the per-pair cost of a full 12-row
    // group. Padding-only groups cost 78 per pair when the rows are padded, otherwise 60.
    const uint64_t ragged = a % 2 + c % 2 + iverson(a < b) + iverson(c < d);
    const uint64_t w = 18 * ragged + 90;
    const uint64_t t = a < b ? 78 : 60;
    static constexpr uint64_t kOffsets[] = {0, 2, 4, 6, 8, 10};
    const uint64_t slowest =
        slowest_offset(kOffsets, 12, a, b, sat_add(sat_mul(pairs, w), 100), sat_add(sat_mul(pairs, t), 100));
    return std::pair{std::string_view("unpack_transposed_amp_f16.S"), sat_add(sat_mul(matrices, slowest), 300)};
  }
  const BlockMajorOrder* block = blocked.block_major();
  if (block != nullptr && block->kind == BlockMajorOrder::Kind::Matrix && b % 16 == 0 && b == block->row_block &&
      block->column_block == 16 && c % 4 == 0 && d % 16 == 0) {
    // A 16 x 16 matrix costs 60 per unit; wider ones cost 140 per 16 physical columns plus 12. For
    // b = 64, c = d = 16 and one matrix: 6 x 6 x 60 + 300 = 2460.
    const uint64_t o = c == 16 && d == 16 ? 60 : sat_add(sat_mul(140, ceil_div(d, 16)), 12);
    return std::pair{std::string_view("rearrange_block_major_f16.S"),
                     sat_add(sat_mul(6, matrices, ceil_div(b, 12), o), 300)};
  }
  // Only a fully logical 64 x 16 block reaches this routine, at 3 x 64 x 16 + 11 = 3083 per
  // matrix. `call` zeroes the logical rows of 64-row transposed-right blocks that have fewer, and
  // those go to the vertex instead.
  if (amp == AmpOrder::TransposedRight && a == 64 && b == 64 && c == 16 && d == 16) {
    return std::pair{std::string_view("rearrange_transposed_right_f16.S"), sat_add(sat_mul(3, matrices, b, d), 11)};
  }
  if (amp == AmpOrder::Left && c % 2 == 0 && d % 16 == 0) {
    const uint64_t column_blocks = ceil_div(c, 16);
    // Full row groups cost per 16 logical columns (66 when c divides by 4, else 114), plus a tail,
    // plus 42 per padding column block. The tail is 90, or 150 plus 6 per leftover column pair
    // when c is not a multiple of 16. Padding groups cost 42 per column block plus 90. For c = d =
    // 16 and 64 rows, w1 = 156 and offset 0 has 11 groups, so one matrix costs 11 x 156 + 186 +
    // 114 = 2016.
    const uint64_t tail = c % 16 != 0 ? 150 + 6 * ((c % 16) / 2) : 90;
    const uint64_t w1 = sat_add(sat_mul(c % 4 == 0 ? 66 : 114, c / 16), tail,
                                sat_mul(42, sat_sub(d / 16, column_blocks)));
    const uint64_t w2 = sat_add(sat_mul(42, d / 16), 90);
    static constexpr uint64_t kOffsets[] = {0, 1, 2, 3, 4, 5};
    const uint64_t slowest = slowest_offset(kOffsets, 6, a, b, w1, w2);
    return std::pair{std::string_view("rearrange_amp_left_f16.S"),
                     sat_add(sat_mul(matrices, sat_add(slowest, 186)), 114)};
  }
  return std::nullopt;
}

// Full 24-row groups cost 76 per logical 16-column block, plus 22 per padding block, plus 24.
// Padding groups cost 22 per block plus 24. The slowest offset is taken times 6 per matrix, then
// 300 is added. For 64 rows and 16 x 16 columns, w1 = 100 and offset 0 has 3 groups, giving 6 x
// 300 + 300 = 2100.
uint64_t f8_coefficient_pack_cycles(uint64_t matrices, uint64_t logical_rows, uint64_t row_block,
                                    uint64_t logical_columns, uint64_t physical_columns) {
  const uint64_t column_blocks = ceil_div(logical_columns, 16);
  const uint64_t w1 = sat_add(sat_mul(76, column_blocks),
                              sat_mul(22, sat_sub(physical_columns / 16, column_blocks)), 24);
  const uint64_t w2 = sat_add(sat_mul(22, physical_columns / 16), 24);
  static constexpr uint64_t kOffsets[] = {0, 4, 8, 12, 16, 20};
  return sat_add(sat_mul(6, matrices, slowest_offset(kOffsets, 24, logical_rows, row_block, w1, w2)), 300);
}

}  // namespace vyr_codegen::kernel::rearrange
