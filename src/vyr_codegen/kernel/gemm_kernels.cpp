/*
 * Splits a mid-level GEMM into kernel invocations, prices them with cycle models, builds the call
 * to a specialized kernel and counts its flops. split_of resolves the contracted and column axes
 * and sizes the chunks, and restrict_invocation narrows copies of the operand extents to one chunk
 * and batch matrix; both the invocation walk and estimate build on these two. local_cycles checks
 * that one invocation's kind suits its output and prices it, and call relies on that check before
 * naming the kernel symbol, optionally registering its compilation units and attaching input
 * padding. Batch, invocation and row counts above 32 bits are reported as errors, while cycle
 * totals saturate.
 */
#include "vyr_codegen/kernel/gemm_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::gemm {

using binding::KernelError;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::TensorAxis;
using vyr_support::div_ceil;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

namespace {

// Held as u64 so that products of u32 widths can be compared against it before narrowing.
constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

// FromStart counts from 0 and FromEnd counts from 1 at the last axis, so FromEnd 1 of 3 axes gives
// 2; out-of-range and Linear references give nullopt, which every caller reports as a requirement
// mismatch.
std::optional<size_t> resolve(TensorAxis axis, size_t axes) {
  switch (axis.kind) {
    case TensorAxis::Kind::FromStart:
      if (axis.index < axes) return axis.index;
      return std::nullopt;
    case TensorAxis::Kind::FromEnd:
      if (axis.index >= 1 && axis.index <= axes) return axes - axis.index;
      return std::nullopt;
    case TensorAxis::Kind::Linear:
      return std::nullopt;
  }
  return std::nullopt;
}

// Chunking, batching and row counts all use the physical width, padding included.
uint32_t width(const ShardExtent& e) { return e.physical_width(); }

// Restricts an extent to the window [a, a + w) of its width.
void restrict_extent(ShardExtent& e, uint64_t a, uint64_t w) {
  // Start clamps at u32 max so the narrowing below cannot wrap, and logical_end is clipped into
  // [start, physical_end]: {start 0, logical_end 20, physical_end 32} with a 16, w 16 becomes {16,
  // 20, 32}, and with a 0 becomes {0, 16, 16}.
  const uint64_t start = std::min<uint64_t>(uint64_t{e.start} + a, u32_max);
  const uint64_t physical_end = std::min<uint64_t>(e.physical_end, start + w);
  const uint64_t logical_end = std::max<uint64_t>(start, std::min<uint64_t>(e.logical_end, physical_end));
  e.start = static_cast<uint32_t>(start);
  e.physical_end = static_cast<uint32_t>(physical_end);
  e.logical_end = static_cast<uint32_t>(logical_end);
}

// Name fragment used in every symbol and unit name; F32 has no GEMM build and ends in fatal
// instead of returning.
std::string_view precision_name(Precision p) {
  switch (p.kind) {
    case Precision::Kind::F8F143:
      return "f8";
    case Precision::Kind::F16:
      return "f16";
    case Precision::Kind::F32:
      break;
  }
  vyr_support::fatal("FP32 GEMM is unsupported");
}

std::string_view weight_suffix(GemmWeightLoad w) { return w == GemmWeightLoad::Interleaved ? "_interleaved" : ""; }

// floor(log2(max(g, 16))) - 4.
uint32_t output_group_shift(uint32_t group) {
  // Groups below 16 count as 16, so group 0, 16 or 24 gives shift 0 and group 64 gives 2.
  uint32_t v = std::max<uint32_t>(group, 16);
  uint32_t log = 0;
  while (v > 1) {
    v >>= 1;
    ++log;
  }
  return log - 4;
}

// Registers three builds of one assembly source, each carrying the FP8 define when the multiply is
// FP8: a dispatcher named by precision and weight load, a worker named by precision and output
// group only, so Standard and Interleaved GEMMs name the same worker, and a specialized unit
// defining both the Initialize and the Accumulate symbol for these sizes.
void register_units(const MidOperationKind::Gemm& gemm, uint32_t rows, uint32_t group, build::KernelObjects& objects) {
  const std::string_view p = precision_name(gemm.multiply);
  const std::string_view s = weight_suffix(gemm.weights);
  std::vector<std::string> base;
  if (gemm.multiply.kind == Precision::Kind::F8F143) base.emplace_back("-DGEMM_NATIVE_FP8=1");
  const std::string worker = fmt::format("gemm_{}_packed{}_worker", p, group);
  const std::string dispatcher = fmt::format("gemm_{}{}_dispatch", p, s);
  const std::vector<std::string> worker_defines{fmt::format("-DGEMM_WORKER_SYMBOL={}", worker),
                                                fmt::format("-DGEMM_WORKER_OUTPUT_SYMBOL={}_output", worker),
                                                fmt::format("-DGEMM_WORKER_INNER_SYMBOL={}_inner", worker)};
  constexpr std::string_view source = "gemm_f16_amp.S";

  // Each unit's flags start from a fresh copy of `base`; the moved-from vector is reassigned
  // before every reuse.
  std::vector<std::string> flags = base;
  flags.emplace_back("-DGEMM_DISPATCH_ONLY=1");
  flags.push_back(fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatcher));
  if (gemm.weights == GemmWeightLoad::Interleaved) flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  objects.add_compilation({source, dispatcher, std::move(flags)});

  flags = base;
  flags.insert(flags.end(), worker_defines.begin(), worker_defines.end());
  flags.emplace_back("-DGEMM_WORKER_ONLY=1");
  flags.push_back(fmt::format("-DGEMM_OUTPUT_GROUP={}", group));
  flags.push_back(fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", output_group_shift(group)));
  objects.add_compilation({source, worker, std::move(flags)});

  const uint32_t k = gemm.inner_block;
  const uint32_t c = gemm.output_columns;
  flags = base;
  flags.insert(flags.end(), worker_defines.begin(), worker_defines.end());
  flags.push_back(fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatcher));
  flags.push_back(fmt::format("-DGEMM_OUTPUT_GROUP={}", group));
  flags.push_back(fmt::format("-DGEMM_ROWS={}", rows));
  flags.push_back(fmt::format("-DGEMM_OUTPUT_COLUMNS={}", c));
  flags.push_back(fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", k));
  flags.push_back(
      fmt::format("-DGEMM_INIT_SYMBOL={}",
                  specialized_gemm_symbol(gemm.multiply, gemm.weights, GemmKernelMode::Initialize, k, c, rows, group)));
  flags.push_back(
      fmt::format("-DGEMM_ACCUMULATE_SYMBOL={}",
                  specialized_gemm_symbol(gemm.multiply, gemm.weights, GemmKernelMode::Accumulate, k, c, rows, group)));
  // For f16, standard weights, group 32, k 16, c 16 and 64 rows the unit is named
  // gemm_f16_packed32_k16_c16_r64.
  objects.add_compilation(
      {source, fmt::format("gemm_{}{}_packed{}_k{}_c{}_r{}", p, s, group, k, c, rows), std::move(flags)});
}

}  // namespace

void GemmInvocation::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("GemmInvocation")
      .field("kind", kind)
      .field("left", left)
      .field("right", right)
      .field("output", output)
      .finish();
}

namespace {

// How a GEMM splits into invocations: the resolved axes, the chunk sizes
// and how many chunks of each kind there are.
struct Split {
  size_t li = 0;  // left inner axis
  size_t ri = 0;  // right inner axis
  size_t oc = 0;  // output column axis
  // The other of the right operand's last two axes from its inner axis.
  size_t rc = 0;  // right column axis
  size_t leading = 0;  // batch axes of the output
  uint32_t ks = 0;  // inner chunk
  uint32_t cs = 0;  // column chunk
  // Chunk counts per dimension; their product is `count`.
  uint64_t batches = 0;
  uint64_t column_chunks = 0;
  uint64_t inner_chunks = 0;
  uint64_t count = 0;  // invocations; zero when the GEMM has none
};

// A zero batch width, left inner width or output column width gives a Split with zero count rather
// than an error, and its chunk fields then stay zero. One batch matrix gets a single inner and a
// single column chunk covering the whole widths; two or more use 16 columns and 16 (F16) or 32
// (other precisions) inner elements per chunk.
KernelResult<Split> split_of(const MidOperationKind::Gemm* gemm, std::span<const ShardExtent> left,
                             std::span<const ShardExtent> right, std::span<const ShardExtent> output) {
  if (gemm == nullptr) return mismatch();
  const std::optional<size_t> li = resolve(gemm->axes.left_inner, left.size());
  const std::optional<size_t> ri = resolve(gemm->axes.right_inner, right.size());
  const std::optional<size_t> oc = resolve(gemm->axes.output_column, output.size());
  if (!li || !ri || !oc) return mismatch();
  // The planner hands over a matrix output and a right inner axis among the
  // right operand's matrix axes; anything else has no column axis to split.
  if (output.size() < 2 || right.size() < 2 || *ri + 2 < right.size()) return mismatch();
  Split s;
  s.li = *li;
  s.ri = *ri;
  s.oc = *oc;
  // The check above leaves ri among the last two axes, and this picks the other: with 3 axes, ri 2
  // gives rc 1 and ri 1 gives rc 2.
  s.rc = (right.size() - 2) + (right.size() - 1) - *ri;
  s.leading = output.size() - 2;
  bool empty_batch = false;
  for (size_t j = 0; j < s.leading; ++j) empty_batch |= width(output[j]) == 0;
  const uint32_t kw = width(left[s.li]);
  const uint32_t cols = width(output[s.oc]);
  if (empty_batch || kw == 0 || cols == 0) return s;
  uint64_t batches = 1;
  for (size_t j = 0; j < s.leading; ++j) {
    // batches is at most u32 max after each check, so its product with the next u32 width fits in
    // 64 bits.
    batches *= width(output[j]);
    if (batches > u32_max) return std::unexpected(KernelError::element_count_overflow());
  }
  s.batches = batches;
  s.ks = kw;
  s.cs = cols;
  if (batches >= 2) {
    s.ks = gemm->multiply.kind == Precision::Kind::F16 ? 16 : 32;
    s.cs = 16;
  }
  // E.g. three batch matrices, F16, inner width 40 and 20 columns give 2 column chunks, 3 inner
  // chunks and 18 invocations.
  s.column_chunks = div_ceil(cols, s.cs);
  s.inner_chunks = div_ceil(kw, s.ks);
  const uint64_t count = s.column_chunks * s.inner_chunks * batches;
  if (count > u32_max) return std::unexpected(KernelError::element_count_overflow());
  s.count = count;
  return s;
}

// Sets l, r, o and the kind `g` to invocation (c, k, b) of the split: column
// chunk c, inner chunk k, batch matrix b. The buffers are reused between
// invocations.
void restrict_invocation(const Split& s, const MidOperationKind::Gemm& gemm, std::span<const ShardExtent> left,
                         std::span<const ShardExtent> right, std::span<const ShardExtent> output, uint64_t c,
                         uint64_t k, uint64_t b, std::vector<ShardExtent>& l, std::vector<ShardExtent>& r,
                         std::vector<ShardExtent>& o, MidOperationKind::Gemm& g) {
  // Each invocation starts from the full extents because restrict_extent narrows in place,
  // relative to the current start.
  l.assign(left.begin(), left.end());
  r.assign(right.begin(), right.end());
  o.assign(output.begin(), output.end());
  // Decodes b in mixed radix over the batch widths with the last batch axis least significant:
  // widths [2, 3] and b 4 give digits 1 and 1.
  uint64_t rest = b;
  for (size_t j = s.leading; j-- > 0;) {
    const uint32_t w = width(output[j]);
    const uint64_t digit = rest % w;
    rest /= w;
    restrict_extent(o[j], digit, 1);
    for (std::vector<ShardExtent>* operand : {&l, &r}) {
      // Operands align with the output from their last axis; a batch axis the operand lacks is
      // skipped, and one of width 1 stays on offset 0 so every batch matrix shares it.
      const int64_t axis =
          static_cast<int64_t>(j) - static_cast<int64_t>(output.size()) + static_cast<int64_t>(operand->size());
      if (axis < 0) continue;
      ShardExtent& e = (*operand)[static_cast<size_t>(axis)];
      restrict_extent(e, width(e) == 1 ? 0 : digit, 1);
    }
  }
  // Windows are clipped at the physical end, so the last chunk can be short: an inner extent [0,
  // 40) with ks 16 gives chunk 2 the window [32, 40).
  restrict_extent(l[s.li], k * s.ks, s.ks);
  restrict_extent(r[s.ri], k * s.ks, s.ks);
  restrict_extent(o[s.oc], c * s.cs, s.cs);
  // The right column axis takes the same column window as the output column axis.
  restrict_extent(r[s.rc], c * s.cs, s.cs);
  // The kind carries the chunk's actual widths, so the cycle model and the kernel symbol see a
  // short last chunk as it is.
  g.inner_block = width(l[s.li]);
  g.output_columns = width(o[s.oc]);
  // Only inner chunk 0 keeps the GEMM's own mode; later inner chunks add their partial products
  // into what the earlier ones wrote.
  g.mode = k == 0 ? gemm.mode : GemmKernelMode::Accumulate;
}

// Calls visit(kind, left, right, output) for every invocation of the GEMM, in
// order, with extent buffers it reuses between invocations; a visit that
// returns an error ends the walk with it. Returns the number of invocations.
template <class Visit>
KernelResult<uint64_t> for_each_invocation(const MidOperationKind& kind, std::span<const ShardExtent> left,
                                           std::span<const ShardExtent> right, std::span<const ShardExtent> output,
                                           Visit&& visit) {
  // A kind without a Gemm payload gives a null pointer here, which split_of reports as a mismatch.
  const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
  const KernelResult<Split> split = split_of(gemm, left, right, output);
  if (!split) return std::unexpected(split.error());
  // A zero count means some width is zero; returning here keeps restrict_invocation from dividing
  // by a zero batch width.
  if (split->count == 0) return 0;
  std::vector<ShardExtent> l;
  std::vector<ShardExtent> r;
  std::vector<ShardExtent> o;
  // One copy of the kind whose Gemm payload `g` is rewritten per invocation; visit sees the same
  // objects each time and must copy whatever it keeps.
  MidOperationKind invocation = kind;
  auto& g = *invocation.get_if<MidOperationKind::Gemm>();
  // Column chunk is outermost, then inner chunk, then batch matrix, so every batch matrix's inner
  // chunk 0, which keeps the GEMM's mode, is visited before its Accumulate chunks.
  for (uint64_t c = 0; c < split->column_chunks; ++c) {
    for (uint64_t k = 0; k < split->inner_chunks; ++k) {
      for (uint64_t b = 0; b < split->batches; ++b) {
        restrict_invocation(*split, *gemm, left, right, output, c, k, b, l, r, o, g);
        if (KernelResult<void> visited = visit(invocation, l, r, o); !visited) {
          return std::unexpected(visited.error());
        }
      }
    }
  }
  // Equals the number of visits, as count is the product of the three loop bounds.
  return split->count;
}

// Chunks of one kind that cost the same: the first chunk index of the run
// and how many chunks it holds.
struct ChunkRun {
  uint64_t first = 0;
  uint64_t count = 0;
};

}  // namespace

// Stores each visit's kind and extents in a GemmInvocation before the next invocation overwrites
// the buffers; a GEMM with a zero count yields an empty vector.
KernelResult<std::vector<GemmInvocation>> invocations(const MidOperationKind& kind, std::span<const ShardExtent> left,
                                                      std::span<const ShardExtent> right,
                                                      std::span<const ShardExtent> output) {
  std::vector<GemmInvocation> result;
  const auto count = for_each_invocation(kind, left, right, output,
                                         [&](const MidOperationKind& k, const std::vector<ShardExtent>& l,
                                             const std::vector<ShardExtent>& r, const std::vector<ShardExtent>& o) {
                                           result.push_back({k, l, r, o});
                                           return KernelResult<void>{};
                                         });
  if (!count) return std::unexpected(count.error());
  return result;
}

// Rows are the product of all output widths except one column axis: the last, or the second to
// last for a matrix block-major or TransposedLeft amp order. Widths [4, 8, 32] give 32 rows by
// default and 128 for a matrix block-major order; too few axes, a product above u32 max or a zero
// product all report missing_gemm_rows.
KernelResult<uint32_t> gemm_rows(const TensorStorage& output) {
  const ElementOrder& order = output.format.layout.order;
  size_t excluded_from_end = 1;
  if (const BlockMajorOrder* block = order.block_major()) {
    excluded_from_end = block->kind == BlockMajorOrder::Kind::Matrix ? 2 : 1;
  } else if (order.amp() == AmpOrder::TransposedLeft) {
    excluded_from_end = 2;
  }
  const size_t n = output.extents.size();
  if (n < excluded_from_end) return std::unexpected(KernelError::missing_gemm_rows());
  uint64_t rows = 1;
  for (size_t i = 0; i < n; ++i) {
    if (i == n - excluded_from_end) continue;
    rows *= width(output.extents[i]);
    // rows is within u32 max before each multiply, so the u64 product cannot wrap.
    if (rows > u32_max) return std::unexpected(KernelError::missing_gemm_rows());
  }
  if (rows == 0) return std::unexpected(KernelError::missing_gemm_rows());
  return static_cast<uint32_t>(rows);
}

// Splits the rows into six near-equal shares, the first rows % 6 of them one row larger, and
// returns the costliest share, charged per row and per 16-row group the share touches from its
// first row. For 20 rows the share of 3 rows from row 14 spans two groups and costs 72 + 368 =
// 440, the maximum.
uint64_t f16_packed_gemm_cycles(uint32_t rows) {
  const uint64_t share = rows / 6;
  const uint64_t extra = rows % 6;
  uint64_t slowest = 0;
  for (uint64_t i = 0; i < 6; ++i) {
    const uint64_t r = share + (i < extra ? 1 : 0);
    if (r == 0) continue;
    // The share's first row: `share` rows for each earlier share plus one for each earlier larger
    // share.
    const uint64_t s = i * share + std::min(i, extra);
    const uint64_t cost = 24 * r + 184 * div_ceil<uint64_t>(r + s % 16, 16);
    slowest = std::max(slowest, cost);
  }
  return slowest;
}

// Checks that the kind fits this output, then prices one invocation with one of three models
// chosen by precision, output grouping and weight load. An inner block above 16 (F16) or 32 (other
// precisions), or Accumulate mode, is accepted only on a Vyr21Interleaved output.
KernelResult<uint64_t> local_cycles(const MidOperationKind& kind, const TensorStorage& output) {
  const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
  if (gemm == nullptr) return mismatch();
  const bool f16 = gemm->multiply.kind == Precision::Kind::F16;
  const uint32_t k = gemm->inner_block;
  if ((k > (f16 ? 16u : 32u) || gemm->mode == GemmKernelMode::Accumulate) &&
      output.format.layout.memory_class != MemoryClass::Vyr21Interleaved) {
    return mismatch();
  }
  switch (gemm->multiply.kind) {
    case Precision::Kind::F8F143: {
      if (gemm->accumulate != AccumulationPrecision::F16 || output.format.precision.kind != Precision::Kind::F16) {
        return mismatch();
      }
      // The kernel scale is twice the exponent and must lie in [-32, 31]: exponent -16 passes as
      // -32, while exponent 16 fails as 32.
      const int32_t scale = 2 * int32_t{gemm->multiply.scale_exponent};
      if (scale < -32 || scale > 31) return std::unexpected(KernelError::fp8_scale(scale));
      break;
    }
    case Precision::Kind::F32:
      return mismatch();
    case Precision::Kind::F16:
      break;
  }
  const KernelResult<uint32_t> rows = gemm_rows(output);
  if (!rows) return std::unexpected(rows.error());
  const uint64_t r = *rows;
  // FP8 inner elements count half, so an inner block of 16 for F16 and of 32 for FP8 both make one
  // 16-wide block.
  const uint64_t inner = f16 ? k : div_ceil(k, 2u);
  const uint64_t kb = div_ceil<uint64_t>(inner, 16);
  const uint64_t cb = div_ceil<uint64_t>(gemm->output_columns, 16);
  // The grouped-output model applies to F16 only; FP8 with a grouped order falls through to the
  // other two models.
  if (f16 && output.format.layout.order.gemm_output_group()) {
    const uint64_t step = f16_packed_gemm_cycles(*rows) + (gemm->weights == GemmWeightLoad::Interleaved ? 170 : 202);
    return saturating_add<uint64_t>(saturating_mul(saturating_mul(kb, cb), step), 342);
  }
  if (gemm->weights == GemmWeightLoad::Interleaved) {
    return saturating_add<uint64_t>(saturating_mul(saturating_mul(kb, cb), 4 * r + 160), 294);
  }
  // E.g. F16, inner 16, 16 columns, 64 rows, standard weights, no grouping: 256 + 266 per block,
  // 816 in all; interleaved weights would give 416 + 294 = 710.
  const uint64_t per_block =
      saturating_add<uint64_t>(div_ceil<uint64_t>(r * gemm->output_columns, 4), div_ceil<uint64_t>(1063 * cb, 4));
  return saturating_add<uint64_t>(saturating_mul(kb, per_block), 294);
}

KernelResult<uint64_t> estimate(const MidOperationKind& kind, const TensorStorage& left, const TensorStorage& right,
                                const TensorStorage& output) {
  // An invocation's cycles depend on its kind (inner block, output columns,
  // mode) and its output widths only. The batch matrices of one chunk pair
  // share them, every column chunk but the last is full, and the inner
  // chunks fall into the first (its own mode), the full middle ones and the
  // last: each run is priced once, in invocation order, so the first failing
  // invocation's error is still the one returned. Saturating sums do not
  // depend on grouping.
  const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
  const KernelResult<Split> split = split_of(gemm, left.extents, right.extents, output.extents);
  if (!split) return std::unexpected(split.error());
  if (split->count == 0) return 0;
  // Splits chunk indices into runs of equal cost: column chunks into all but the last and the
  // last, while inner chunks also set chunk 0 apart, so 4 inner chunks give {0,1}, {1,2}, {3,1}
  // and one chunk gives just {0,1}. A nonzero count makes both chunk counts at least 1, so `chunks
  // - 1` cannot wrap.
  const auto runs = [](uint64_t chunks, bool first_alone) {
    std::vector<ChunkRun> out;
    const uint64_t last = chunks - 1;
    if (first_alone && last > 0) out.push_back({0, 1});
    const uint64_t middle = first_alone && last > 0 ? 1 : 0;
    if (last > middle) out.push_back({middle, last - middle});
    out.push_back({last, 1});
    return out;
  };
  const std::vector<ChunkRun> column_runs = runs(split->column_chunks, false);
  const std::vector<ChunkRun> inner_runs = runs(split->inner_chunks, true);
  std::vector<ShardExtent> l;
  std::vector<ShardExtent> r;
  std::vector<ShardExtent> o;
  MidOperationKind invocation = kind;
  auto& g = *invocation.get_if<MidOperationKind::Gemm>();
  uint64_t total = 0;
  for (const ChunkRun& c : column_runs) {
    for (const ChunkRun& k : inner_runs) {
      // Only batch matrix 0 is restricted; the run's multiplier stands for every batch matrix.
      restrict_invocation(*split, *gemm, left.extents, right.extents, output.extents, c.first, k.first, 0, l, r, o, g);
      // Priced against the restricted output extents, which is what gemm_rows reads.
      const KernelResult<uint64_t> cycles = local_cycles(invocation, {output.format, o});
      if (!cycles) return std::unexpected(cycles.error());
      // At most `count` invocations, which fits 32 bits.
      total = saturating_add(total, saturating_mul(*cycles, c.count * k.count * split->batches));
    }
  }
  return total;
}

// When both inner axes start at the same coordinate, the window from the larger logical end to the
// smallest of both physical ends and start + inner_block becomes padding for both operands;
// otherwise, or when that window is empty, no padding. E.g. start 0, logical ends 20 and 18,
// physical ends 32 and inner block 32 give [20, 32).
KernelResult<PaddingRequirement> input_padding(std::span<const ShardExtent> left, std::span<const ShardExtent> right,
                                               const GemmAxes& axes, uint32_t inner_block) {
  const std::optional<size_t> li = resolve(axes.left_inner, left.size());
  const std::optional<size_t> ri = resolve(axes.right_inner, right.size());
  if (!li || !ri) return mismatch();
  const ShardExtent& l = left[*li];
  const ShardExtent& r = right[*ri];
  if (l.start != r.start) return PaddingRequirement::none();
  const uint32_t lo = std::max(l.logical_end, r.logical_end);
  const std::optional<uint32_t> end = vyr_support::checked_add(l.start, inner_block);
  if (!end) return std::unexpected(KernelError::element_count_overflow());
  const uint32_t hi = std::min({l.physical_end, r.physical_end, *end});
  if (lo >= hi) return PaddingRequirement::none();
  std::vector<ShardExtent> left_region(left.begin(), left.end());
  // The left region's other axes are cut to their logical extent while the right region's keep
  // their padding; on the inner axis both regions hold no logical elements and span [lo, hi)
  // physically.
  for (ShardExtent& e : left_region) e.physical_end = e.logical_end;
  left_region[*li].start = lo;
  left_region[*li].logical_end = lo;
  left_region[*li].physical_end = hi;
  std::vector<ShardExtent> right_region(right.begin(), right.end());
  right_region[*ri].start = lo;
  right_region[*ri].logical_end = lo;
  right_region[*ri].physical_end = hi;
  return PaddingRequirement::operands(std::move(left_region), std::move(right_region));
}

// E.g. F16, standard weights, Initialize, k 16, c 16, 64 rows and group 32 give
// gemm_f16_init_rows_packed32_k16_c16_r64; group 0 drops the packed part. call and register_units
// build the same name from the same arguments, so the called symbol is one the specialized unit
// defines.
std::string specialized_gemm_symbol(Precision multiply, GemmWeightLoad weights, GemmKernelMode mode,
                                    uint32_t inner_block, uint32_t output_columns, uint32_t rows,
                                    uint32_t output_group) {
  const std::string packed = output_group != 0 ? fmt::format("_packed{}", output_group) : std::string();
  return fmt::format("gemm_{}_{}_rows{}{}_k{}_c{}_r{}", precision_name(multiply),
                     mode == GemmKernelMode::Initialize ? "init" : "accumulate", weight_suffix(weights), packed,
                     inner_block, output_columns, rows);
}

// local_cycles runs first, so every check it makes holds before the Gemm payload is dereferenced
// and gemm_rows is unwrapped below.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  if (inputs.size() != 2) return std::unexpected(KernelError::pointer_arity(2, inputs.size()));
  if (outputs.size() != 1) return mismatch();
  const TensorStorage& output = outputs.front();
  const KernelResult<uint64_t> cycles = local_cycles(kind, output);
  if (!cycles) return std::unexpected(cycles.error());
  // local_cycles accepted the kind, the multiply precision and the rows.
  const auto& gemm = *kind.get_if<MidOperationKind::Gemm>();
  const bool f8 = gemm.multiply.kind == Precision::Kind::F8F143;
  std::vector<uint32_t> scalars;
  // The one FP8 scalar is the doubled exponent, a negative value stored as its two's-complement
  // u32: exponent -3 gives 4294967290.
  if (f8) scalars.push_back(static_cast<uint32_t>(2 * int32_t{gemm.multiply.scale_exponent}));
  const uint32_t rows = *gemm_rows(output);
  const uint32_t group = output.format.layout.order.gemm_output_group().value_or(0);
  // Compilation units are registered only when a KernelObjects is passed; an output without a
  // group uses group 0.
  if (objects != nullptr) register_units(gemm, rows, group, *objects);
  KernelCall result = KernelCall::make(specialized_gemm_symbol(gemm.multiply, gemm.weights, gemm.mode, gemm.inner_block,
                                                               gemm.output_columns, rows, group),
                                       std::move(scalars), *cycles);
  // FP8 calls carry no input padding requirement.
  if (!f8) {
    KernelResult<PaddingRequirement> padding =
        input_padding(inputs[0].extents, inputs[1].extents, gemm.axes, gemm.inner_block);
    if (!padding) return std::unexpected(padding.error());
    result.padding = std::move(*padding);
  }
  return result;
}

// Returns twice rows × columns × inner over the coordinates that hold real data, paired with twice
// inner_block × the output's physical elements. The first clips every extent at its logical end
// and at the valid_columns or valid_inner bound, and takes the smaller of the two operands' column
// and inner spans.
KernelResult<std::pair<uint64_t, uint64_t>> product_flops(const low::graph::KernelRun& run) {
  const auto* gemm = run.metadata->kind.get_if<MidOperationKind::Gemm>();
  if (gemm == nullptr || run.inputs.size() < 2 || run.outputs.empty()) return mismatch();
  const std::vector<ShardExtent>& left = run.inputs[0].extents;
  const std::vector<ShardExtent>& right = run.inputs[1].extents;
  const std::vector<ShardExtent>& output = run.outputs[0].extents;
  const std::optional<size_t> li = resolve(gemm->axes.left_inner, left.size());
  const std::optional<size_t> ri = resolve(gemm->axes.right_inner, right.size());
  const std::optional<size_t> oc = resolve(gemm->axes.output_column, output.size());
  // A right operand of one axis has no column axis beside its inner one.
  if (!li || !ri || !oc || right.size() < 2) return mismatch();
  // The right column axis is the neighbour of its inner axis: the previous one when the inner axis
  // is last, else the next.
  const size_t rc = *ri + 1 == right.size() ? *ri - 1 : *ri + 1;

  // Elements of e from its start up to the smaller of valid and its logical end, or 0 when none:
  // {start 16, logical_end 40} with valid 32 gives 16.
  auto clipped = [](const ShardExtent& e, uint64_t valid) -> uint64_t {
    const uint64_t end = std::min<uint64_t>(valid, e.logical_end);
    return end > e.start ? end - e.start : 0;
  };
  uint64_t rows = 1;
  for (size_t i = 0; i < output.size(); ++i) {
    if (i != *oc) rows *= clipped(output[i], u32_max);
  }
  const uint64_t valid_columns = gemm->axes.valid_columns.value_or(std::numeric_limits<uint32_t>::max());
  const uint64_t cols = std::min(clipped(output[*oc], valid_columns), clipped(right[rc], valid_columns));
  const uint64_t valid_inner = gemm->axes.valid_inner.value_or(std::numeric_limits<uint32_t>::max());
  const uint64_t inner = std::min(clipped(left[*li], valid_inner), clipped(right[*ri], valid_inner));
  uint64_t output_elements = 1;
  for (const ShardExtent& e : output) output_elements *= width(e);
  return std::pair<uint64_t, uint64_t>{2 * rows * cols * inner, 2 * uint64_t{gemm->inner_block} * output_elements};
}

}  // namespace vyr_codegen::kernel::gemm
