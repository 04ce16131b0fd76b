/*
 * Prices and selects device copy and zero-fill kernels. Span pairs, each a source and destination
 * `StridedSpan`, are merged by `coalesce_stream` into contiguous or strided `CopyOperation`s; each
 * operation is then either materialised as a list or summed into cycles by `CycleSum`.
 * `word_width` picks 8-, 4- or 2-byte words from alignment, and `copy_kernel_cycles` turns
 * pattern, bytes and width into cycles shared by calls and cost estimates. Packing estimates
 * either stream a traversal's spans through `PackedPairs` or walk joined runs with
 * `packed_run_cycles`, which reproduces the merging without listing every pair. `fill_call`
 * chooses between a row-split and a word-split zero-fill schedule by comparing the two cycle
 * counts.
 */
#include "vyr_codegen/kernel/copy.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_codegen/storage/runs.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::copy {

using binding::KernelError;
using storage::StorageError;
using storage::traversal::ByteTraversal;
using storage::traversal::Node;
using tensor::layout::ShardExtent;
using vyr_support::div_ceil;

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

std::unexpected<StorageError> overflow() { return std::unexpected(StorageError::overflow()); }

// Cycles of the copy kernel for a pattern, its total bytes and a word width.
// Cost models ask for these alone, once per operation of a large shard, so
// they are kept apart from the call's symbol and scalars.
uint64_t copy_kernel_cycles(const CopyPattern& pattern, uint32_t bytes, uint32_t width) {
  if (pattern.kind == CopyPattern::Kind::Contiguous) {
    if (width == 8) return 264 + 6 * uint64_t{div_ceil(bytes / 8, 6u)};
    if (width == 4) return div_ceil<uint64_t>(21 * uint64_t{bytes / 4} + 102, 6) * 6;
    if (width == 2) return 129 * uint64_t{bytes / 2} + 112;
  } else if (width == 8 || width == 4) {
    const uint32_t h = pattern.row_bytes / width;
    const uint64_t row_groups = div_ceil<uint64_t>(pattern.rows, 6);
    if (width == 8) return 6 * row_groups * (uint64_t{h} + 10) + 288;
    return 6 * row_groups * (2 * uint64_t{h} + 6) + 294;
  }
  vyr_support::fatal("copy binding selected an unsupported word width");
}

// Symbol, scalars and cycles of the copy kernel for a pattern, its total
// bytes and a word width.
KernelCall copy_kernel_call(const CopyPattern& pattern, uint32_t bytes, uint32_t width) {
  // Cycles are computed first so that an unsupported width aborts before any call is built.
  const uint64_t cycles = copy_kernel_cycles(pattern, bytes, width);
  if (pattern.kind == CopyPattern::Kind::Contiguous) {
    if (width == 8) return KernelCall::copy_u64(bytes / 8);
    if (width == 4) return KernelCall::make("static_copy_u32", {bytes / 4}, cycles);
    return KernelCall::make("static_copy_u16", {bytes / 2}, cycles);
  }
  // Strided scalars: words per row, row count, then the source and destination strides in bytes.
  std::vector<uint32_t> scalars{pattern.row_bytes / width, pattern.rows, pattern.source_stride,
                                pattern.destination_stride};
  return KernelCall::make(width == 8 ? "copy_strided_u64" : "copy_strided_u32", std::move(scalars), cycles);
}

// The operation's k-th row as its own contiguous operation.
template <class ShardId>
StorageResult<CopyOperation<ShardId>> row_operation(ShardId source, ShardId destination, uint64_t source_offset,
                                                    uint64_t destination_offset, uint32_t bytes) {
  // Operations carry 32-bit offsets, so a row whose offset was computed in 64 bits must still fit.
  if (source_offset > u32_max || destination_offset > u32_max) return overflow();
  return CopyOperation<ShardId>{CopyPattern::contiguous(),
                                source,
                                static_cast<uint32_t>(source_offset),
                                destination,
                                static_cast<uint32_t>(destination_offset),
                                bytes};
}

// The merging of `coalesce_copies` over a stream of pairs, handing each
// operation to `emit` as soon as it is complete. `pairs` offers `peek()`
// (the next pair or null) and `pop()`; `emit` returns a failure to stop.
template <class ShardId, class Pairs, class Emit>
StorageResult<void> coalesce_stream(ShardId source, ShardId destination, Pairs& pairs, Emit&& emit) {
  // Each pass takes one pair, possibly absorbs following pairs into it, and emits one or more
  // operations before moving on.
  while (const SpanPair* current = pairs.peek()) {
    const StridedSpan s = (*current)[0];
    const StridedSpan d = (*current)[1];
    pairs.pop();
    // Pairs with no bytes or no rows are dropped without emitting anything.
    if (s.bytes == 0 || s.rows == 0) continue;
    const uint32_t u = s.bytes;
    uint32_t t = s.rows;
    const uint64_t v = s.offset;
    uint64_t ws = s.stride;
    const uint64_t b = d.offset;
    uint64_t wd = d.stride;
    const uint32_t db = d.bytes;
    const SpanPair* following = pairs.peek();
    // A single-row span has no stride of its own, so the gap to the next pair's offsets serves as
    // the step; a next offset that is not larger gives 0, which stops merging.
    if (t == 1 && following != nullptr) {
      const uint64_t next_source = (*following)[0].offset;
      const uint64_t next_destination = (*following)[1].offset;
      ws = next_source > v ? next_source - v : 0;
      wd = next_destination > b ? next_destination - b : 0;
    }
    if (following != nullptr && ws != 0 && wd != 0) {
      while (const SpanPair* n = pairs.peek()) {
        const StridedSpan& ns = (*n)[0];
        const StridedSpan& nd = (*n)[1];
        // A follower joins only if it has the same row length on both sides and starts exactly t
        // steps on from the first row, so the group stays an arithmetic progression.
        if (ns.bytes != u || nd.bytes != db || ns.offset != v + uint64_t{t} * ws || nd.offset != b + uint64_t{t} * wd) {
          break;
        }
        // A multi-row follower must also step by the group's strides; a single-row follower has no
        // stride to compare.
        if (ns.rows > 1 && (ns.stride != ws || nd.stride != wd)) break;
        const std::optional<uint32_t> rows = vyr_support::checked_add(t, ns.rows);
        if (!rows) return overflow();
        t = *rows;
        pairs.pop();
      }
    }
    if (t == 1) {
      auto op = row_operation(source, destination, v, b, u);
      if (!op) return std::unexpected(op.error());
      if (auto done = emit(*op); !done) return done;
    } else {
      // ORing offsets, row length and strides lets one modulus test the alignment of all of them
      // at once.
      const uint64_t x = v | u | b | wd | ws;
      const uint64_t total = uint64_t{u} * t;
      // Merged rows become one operation when both steps are nonzero and everything is 4-aligned,
      // unless the group is 8-aligned, has fewer than six rows and exceeds 512 bytes. Example:
      // three 8-aligned rows of 256 bytes (768 bytes) are emitted as three contiguous operations
      // instead.
      if (wd != 0 && ws != 0 && x % 4 == 0 && (t >= 6 || x % 8 != 0 || total <= 512)) {
        if (total > u32_max || v > u32_max || b > u32_max || ws > u32_max || wd > u32_max) return overflow();
        // Steps equal to the row length on both sides mean the rows abut, so a single contiguous
        // copy covers them.
        CopyPattern pattern = ws == u && wd == u
                                  ? CopyPattern::contiguous()
                                  : CopyPattern::strided(t, u, static_cast<uint32_t>(ws), static_cast<uint32_t>(wd));
        if (auto done = emit(CopyOperation<ShardId>{pattern, source, static_cast<uint32_t>(v), destination,
                                                    static_cast<uint32_t>(b), static_cast<uint32_t>(total)});
            !done) {
          return done;
        }
      } else {
        // Row by row also covers a zero step, where every row lands at the same offsets.
        for (uint64_t k = 0; k < t; ++k) {
          auto op = row_operation(source, destination, v + k * ws, b + k * wd, u);
          if (!op) return std::unexpected(op.error());
          if (auto done = emit(*op); !done) return done;
        }
      }
    }
  }
  return {};
}

// A list of pairs read as a stream.
class ListedPairs {
 public:
  explicit ListedPairs(std::span<const SpanPair> pairs) : pairs_(pairs) {}
  const SpanPair* peek() const { return next_ < pairs_.size() ? &pairs_[next_] : nullptr; }
  void pop() { ++next_; }

 private:
  std::span<const SpanPair> pairs_;
  size_t next_ = 0;
};

// The pairs of copying a traversal's spans, in order, into one packed
// buffer from offset 0, made one at a time.
class PackedPairs {
 public:
  // Advancing in the constructor makes the first pair visible to `peek` at once.
  explicit PackedPairs(const ByteTraversal& source) : spans_(source.spans()) { advance(); }
  const SpanPair* peek() const { return current_ ? &*current_ : nullptr; }
  void pop() { advance(); }
  // Whether a span ended beyond 32 bits.
  bool overflowed() const { return overflowed_; }

 private:
  // Empty spans are skipped. Each other span becomes a one-row pair whose destination is the
  // running packed total, so destinations grow in the traversal's order.
  void advance() {
    current_.reset();
    while (const std::optional<storage::ByteSpan> span = spans_.next()) {
      if (span->bytes == 0) continue;
      // On overflow the stream simply ends, so the caller must check `overflowed()` after it runs
      // dry.
      if (uint64_t{span->offset} + span->bytes > u32_max || packed_ + span->bytes > u32_max) {
        overflowed_ = true;
        return;
      }
      const auto at = static_cast<uint32_t>(packed_);
      current_ = SpanPair{StridedSpan{span->offset, span->bytes, 1, span->bytes},
                          StridedSpan{at, span->bytes, 1, span->bytes}};
      packed_ += span->bytes;
      return;
    }
  }

  storage::traversal::SpanIter spans_;
  std::optional<SpanPair> current_;
  uint64_t packed_ = 0;
  bool overflowed_ = false;
};

// Adds each operation's copy-kernel cycles; an operation no copy kernel can
// move fails.
class CycleSum {
 public:
  StorageResult<void> operator()(const CopyOperation<NoShard>& op) { return add(op, 1); }
  // Adds `times` operations alike to `op` in pattern, bytes and word width.
  StorageResult<void> add(const CopyOperation<NoShard>& op, uint64_t times) {
    const uint32_t width = word_width(op.pattern, op.source_offset, op.destination_offset, op.bytes);
    if (width == 0) return std::unexpected(StorageError::invalid_view());
    const uint64_t each = copy_kernel_cycles(op.pattern, op.bytes, width);
    cycles_ = vyr_support::saturating_add(cycles_, vyr_support::saturating_mul(each, times));
    return {};
  }
  uint64_t cycles() const { return cycles_; }

 private:
  uint64_t cycles_ = 0;
};

// Adds the cycles of one merged group of `coalesce_stream` over packed
// pairs: `t` source rows of `u` bytes `ws` apart from `v`, packed from `b`.
StorageResult<void> add_packed_group(CycleSum& sum, uint64_t v, uint64_t b, uint32_t u, uint64_t t, uint64_t ws) {
  // Row `k` of the group as a contiguous copy; the packed destination steps by the row length `u`.
  const auto row = [&](uint64_t k) {
    return CopyOperation<NoShard>{CopyPattern::contiguous(), {}, static_cast<uint32_t>(v + k * ws),
                                  {},                         static_cast<uint32_t>(b + k * u), u};
  };
  if (t == 1) return sum(row(0));
  // Mirrors the emit test of `coalesce_stream` with the destination step fixed at `u`, so both
  // paths price a group alike.
  const uint64_t x = v | u | b | ws;
  const uint64_t total = uint64_t{u} * t;
  if (ws != 0 && x % 4 == 0 && (t >= 6 || x % 8 != 0 || total <= 512)) {
    if (total > u32_max || v > u32_max || b > u32_max || ws > u32_max) return overflow();
    const CopyPattern pattern = ws == u ? CopyPattern::contiguous()
                                        : CopyPattern::strided(static_cast<uint32_t>(t), u,
                                                               static_cast<uint32_t>(ws), u);
    return sum(CopyOperation<NoShard>{pattern, {}, static_cast<uint32_t>(v), {}, static_cast<uint32_t>(b),
                                      static_cast<uint32_t>(total)});
  }
  // Row by row: a row's word width depends on its offsets modulo 8 alone,
  // which repeat every 8 rows.
  for (uint64_t k = 0; k < std::min<uint64_t>(t, 8); ++k) {
    // Rows k, k + 8, k + 16, … share a width, and (t − 1 − k) / 8 + 1 counts them. For t = 20
    // residues 0..3 have 3 rows each and residues 4..7 have 2, 20 rows in all.
    if (auto done = sum.add(row(k), (t - 1 - k) / 8 + 1); !done) return done;
  }
  return {};
}

// The cycles `coalesce_stream` prices for the pairs of `PackedPairs` over
// joined spans given as runs, taken a run at a time: each pair's destination
// follows the last, so a merged group goes on while the spans keep its
// length and source step, and a run of that length and step joins whole.
StorageResult<uint64_t> packed_run_cycles(std::span<const StridedSpan> runs) {
  CycleSum sum;
  size_t run = 0;
  // `skip` moves to the next run once every row of the current one is consumed.
  uint64_t row = 0;  // the next span is row `row` of `runs[run]`
  const auto start = [&] { return uint64_t{runs[run].offset} + row * runs[run].stride; };
  const auto skip = [&](uint64_t n) {
    row += n;
    if (row == runs[run].rows) {
      ++run;
      row = 0;
    }
  };
  uint64_t packed = 0;
  while (run < runs.size()) {
    const uint32_t u = runs[run].bytes;
    const uint64_t v = start();
    // The first span is taken before the step is known; the gap to the next span start sets `ws`.
    skip(1);
    uint64_t t = 1;
    uint64_t ws = 0;
    if (run < runs.size()) {
      const uint64_t next = start();
      ws = next > v ? next - v : 0;
      while (ws != 0 && run < runs.size() && runs[run].bytes == u && start() == v + t * ws) {
        // A run stepping by `ws` joins all of its remaining rows at once; otherwise only its next
        // row can continue the progression. Example: a run at 0 of 4 rows × 16 bytes with stride
        // 64 yields one group t = 4, ws = 64, priced as strided(4, 16, 64, 16).
        const uint64_t n = runs[run].stride == ws ? runs[run].rows - row : 1;
        t += n;
        skip(n);
      }
    }
    if (auto done = add_packed_group(sum, v, packed, u, t, ws); !done) return std::unexpected(done.error());
    // Destinations are packed back to back, so the next group starts where this one ends.
    packed += uint64_t{u} * t;
  }
  return sum.cycles();
}

}  // namespace

template <class ShardId>
StorageResult<std::vector<CopyOperation<ShardId>>> coalesce_copies(ShardId source, ShardId destination,
                                                                   std::span<const SpanPair> pairs) {
  std::vector<CopyOperation<ShardId>> operations;
  ListedPairs stream(pairs);
  // The emitter never fails, so the only errors are overflows found while merging.
  auto done = coalesce_stream(source, destination, stream, [&](const CopyOperation<ShardId>& op) -> StorageResult<void> {
    operations.push_back(op);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return operations;
}

// Explicit instantiations for the two shard identifier types this file supports.
template StorageResult<std::vector<CopyOperation<low::graph::BlockValueId>>> coalesce_copies(low::graph::BlockValueId,
                                                                                             low::graph::BlockValueId,
                                                                                             std::span<const SpanPair>);
template StorageResult<std::vector<CopyOperation<NoShard>>> coalesce_copies(NoShard, NoShard,
                                                                            std::span<const SpanPair>);

uint32_t word_width(const CopyPattern& pattern, uint32_t source_offset, uint32_t destination_offset, uint32_t bytes) {
  if (pattern.kind == CopyPattern::Kind::Contiguous) {
    const uint32_t x = source_offset | destination_offset | bytes;
    // Eight-byte words need at least 48 bytes as well as 8-byte alignment; an 8-aligned 40-byte
    // copy gets 4-byte words.
    if (x % 8 == 0 && bytes >= 48) return 8;
    if (x % 4 == 0) return 4;
    if (x % 2 == 0) return 2;
    return 0;
  }
  const std::optional<uint32_t> total = vyr_support::checked_mul(pattern.rows, pattern.row_bytes);
  // A strided pattern needs two or more rows whose product with the row length is exactly `bytes`,
  // checked without overflow, and it has no 2-byte form.
  if (pattern.rows < 2 || !total || *total != bytes) return 0;
  const uint32_t x =
      source_offset | destination_offset | pattern.row_bytes | pattern.source_stride | pattern.destination_stride;
  if (x % 8 == 0) return 8;
  if (x % 4 == 0) return 4;
  return 0;
}

namespace detail {

StorageResult<std::vector<CopyOperation<NoShard>>> ordered_copy_operations(std::span<const SpanPair> pairs) {
  return CopyOperation<NoShard>::from_pair(NoShard{}, NoShard{}, false, pairs);
}

// Total cycles to pack a traversal's spans into one buffer from offset 0.
StorageResult<uint64_t> packing_cycles(const ByteTraversal& data, bool by_runs) {
  // A shard gathered element by element has as many pairs as elements, yet
  // its joined spans fall into a run per row.
  if (by_runs) {
    // When `joined_runs` yields no runs, the span-by-span path below runs instead.
    if (const auto runs = storage::runs::joined_runs(data)) return packed_run_cycles(*runs);
  }
  // Span by span. The destination offsets only grow, so destination order
  // is the given order and one pass of merging is what `copy_pair_cycles`
  // does.
  PackedPairs pairs(data);
  CycleSum sum;
  if (auto done = coalesce_stream(NoShard{}, NoShard{}, pairs, sum); !done) return std::unexpected(done.error());
  // Checked after the stream because an overflow ends it early without an error from the merge
  // itself.
  if (pairs.overflowed()) return overflow();
  return sum.cycles();
}

}  // namespace detail

StorageResult<uint64_t> copy_pair_cycles(std::span<const SpanPair> pairs) {
  // Each operation is priced separately, and any operation without a word width fails the whole
  // sum.
  const auto operations = detail::ordered_copy_operations(pairs);
  if (!operations) return std::unexpected(operations.error());
  CycleSum sum;
  for (const CopyOperation<NoShard>& op : *operations) {
    if (auto done = sum(op); !done) return std::unexpected(done.error());
  }
  return sum.cycles();
}

StorageResult<uint64_t> rearrangement_cycles(const TensorStorage& source, const TensorStorage& destination) {
  // Both traversals use the source's extents, so the pairs match element positions across the two
  // layouts.
  const auto from = storage::traversal::byte_traversal(source, source.extents, false);
  if (!from) return std::unexpected(from.error());
  const auto to = storage::traversal::byte_traversal(destination, source.extents, false);
  if (!to) return std::unexpected(to.error());
  const auto pairs = storage::geometry::CopyPair::make(*from, *to);
  if (!pairs) return std::unexpected(pairs.error());
  // Pieces that keep their offset, length, rows and, when there are two or more rows, stride need
  // no copy, and the result is 0 cycles.
  const bool unmoved = std::all_of(pairs->pieces.begin(), pairs->pieces.end(), [](const SpanPair& p) {
    const StridedSpan& s = p[0];
    const StridedSpan& d = p[1];
    return s.offset == d.offset && s.bytes == d.bytes && s.rows == d.rows && (s.rows < 2 || s.stride == d.stride);
  });
  if (unmoved) return 0;
  return copy_pair_cycles(pairs->pieces);
}

StorageResult<uint64_t> exchange_gather_cycles(const TensorStorage& storage) {
  std::vector<ShardExtent> view(storage.extents.begin(), storage.extents.end());
  // Ending each axis at its logical end leaves the padding out of the gathered data.
  for (ShardExtent& e : view) e.physical_end = e.logical_end;
  const auto data = storage::traversal::byte_traversal(storage, view, false);
  if (!data) return std::unexpected(data.error());
  // Data that is already aligned is taken as needing no gather copy.
  if (!data->misaligned()) return 0;
  uint64_t total = 0;
  for (const Node& node : data->nodes) total = vyr_support::saturating_add(total, node.byte_len());
  if (total > u32_max) return overflow();
  // A regular span pairs against one packed span from 0 and goes through ordinary copy pricing;
  // otherwise packing is priced by runs.
  if (data->regular_span()) {
    const ByteTraversal packed{{Node::span(0, static_cast<uint32_t>(total))}};
    const auto pairs = storage::geometry::CopyPair::make(*data, packed);
    if (!pairs) return std::unexpected(pairs.error());
    return copy_pair_cycles(pairs->pieces);
  }
  return detail::packing_cycles(*data, true);
}

std::pair<uint64_t, bool> fill_schedule(const StridedSpan& range) {
  const uint64_t words = range.bytes / 8;
  const uint64_t rows = range.rows;
  // A single row is a contiguous fill in groups of six words. For several rows both schedules are
  // priced: with 4 rows of 100 words, rows cost 6 × 1 × 105 + 276 = 906 and words 6 × 4 × (17 + 5)
  // + 300 = 828, so words win; a tie keeps rows.
  if (rows == 1) return {6 * div_ceil<uint64_t>(words, 6) + 234, false};
  const uint64_t by_rows = 6 * div_ceil<uint64_t>(rows, 6) * (words + 5) + 276;
  const uint64_t by_words = 6 * rows * (div_ceil<uint64_t>(words, 6) + 5) + 300;
  if (by_words < by_rows) return {by_words, true};
  return {by_rows, false};
}

KernelResult<KernelCall> fill_call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                   std::span<const TensorStorage> outputs, build::KernelObjects*) {
  if (!inputs.empty()) return std::unexpected(KernelError::pointer_arity(0, inputs.size()));
  const auto* fill = kind.get_if<MidOperationKind::FillZero>();
  if (outputs.size() != 1 || fill == nullptr) return std::unexpected(KernelError::requirement_mismatch());
  const StridedSpan& range = fill->range;
  // Rows must not overlap, since the stride is at least the row length, and must start 8 bytes
  // apart.
  if (range.rows == 0 || range.stride < range.bytes || range.stride % 8 != 0) {
    return std::unexpected(KernelError::requirement_mismatch());
  }
  if (range.bytes % 8 != 0) {
    return std::unexpected(KernelError::unsupported_element_count("fill_zero_u64", range.bytes, 8));
  }
  const uint32_t words = range.bytes / 8;
  const auto [cycles, word_split] = fill_schedule(range);
  // Scalars for one row: whole groups of six words, then the leftover words; 100 words give 16 and
  // 4.
  if (range.rows == 1) return KernelCall::make("fill_zero_u64", {words / 6, words % 6}, cycles);
  // The last scalar is 1 with the word split and 6 with the row split.
  std::vector<uint32_t> scalars = word_split ? std::vector<uint32_t>{words / 6, words % 6, range.rows, range.stride, 1}
                                             : std::vector<uint32_t>{words, 0, range.rows, range.stride, 6};
  return KernelCall::make("fill_zero_strided_u64", std::move(scalars), cycles);
}

}  // namespace vyr_codegen::kernel::copy

namespace vyr_codegen::low::copy {

// Prices and names the call from the operation's pattern and bytes together with the word width
// stored in the run.
kernel::binding::KernelCall CopyRun::call() const {
  return kernel::copy::copy_kernel_call(operation.pattern, operation.bytes, width);
}

}  // namespace vyr_codegen::low::copy
