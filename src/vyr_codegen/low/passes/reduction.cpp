/*
 * Implements reduction seed selection over a tile graph. `run` numbers every kernel step and skips
 * all analysis unless some `ReductionSum` has two or more partials. Otherwise it builds a `Pass`,
 * whose `prepare` counts kernel readers and lists the copy and exchange writes of each storage
 * root. `examine` tests one candidate against that analysis, which is taken once before any
 * rewrite, and returns a `Rewrite`. `run` applies each rewrite by swapping in the re-bound kernel
 * and moving exchange destinations, then drops every recorded copy once all candidates are done.
 */
#include "vyr_codegen/low/passes/reduction.hpp"

#include <algorithm>
#include <set>

#include "vyr_codegen/kernel/reduce.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/passes/movement.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/low/uses.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::low::passes::reduction {

namespace {

using expand::ExpansionError;
using expand::ExpansionResult;
using graph::BlockOperation;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using tensor::layout::ShardExtent;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::traversal::StridedSpan;

constexpr std::string_view target = "vyr_codegen::low::passes::reduction";

// A local copy that writes a storage root, with the number of its step.
struct LocalWrite {
  uint64_t step;
  graph::LocalCopyId copy;
};
// One exchange destination: its step number and its phase, transfer and destination indices in
// `graph.exchanges`, so it can be found and replaced later.
struct ExchangeWrite {
  uint64_t step;
  size_t phase, transfer, destination;
};

// A rewrite that passed every test, applied once the candidate is done.
struct Rewrite {
  graph::KernelRun run;
  // Each exchange destination of the first input, pointing into `exchange_writes`, paired with the
  // view that replaces it in the candidate's buffer; empty in the plain form.
  std::vector<std::pair<const ExchangeWrite*, ShardView>> redirected;
};

struct Pass {
  graph::TileGraph& graph;
  // Computed at construction from the graph as it stands, before any rewrite, and used for every
  // candidate.
  const uses::StorageUses uses = uses::StorageUses::analyze(graph);
  // Per storage root, how many kernel inputs read it; a kernel reading it through two inputs
  // counts twice.
  std::vector<uint64_t> readers = std::vector<uint64_t>(graph.shards.size(), 0);
  // Per storage root, the writes in step order (empty when none).
  std::vector<std::vector<LocalWrite>> local_writes = std::vector<std::vector<LocalWrite>>(graph.shards.size());
  std::vector<std::vector<ExchangeWrite>> exchange_writes =
      std::vector<std::vector<ExchangeWrite>>(graph.shards.size());
  // Copy ids made redundant by accepted rewrites; dropped only after every candidate is examined.
  std::set<uint32_t> removed{};
  // Number of redirect-form rewrites, since each adds `k`, which is 1 only in that form.
  uint64_t swapped = 0;

  uint64_t storage(BlockValueId shard) const { return uses.root_of(shard); }

  void prepare() {
    // `walk` visits every kernel step, and each input adds one reader to its storage.
    graph.region.walk([&](const BlockOperation& step) {
      if (const auto* k = std::get_if<BlockOperation::Kernel>(&step.value)) {
        for (const ShardView& input : graph.kernels.at(k->kernel.index()).inputs) ++readers[storage(input.shard)];
      }
    });
    // Step numbers let `examine` tell writes before the candidate's step `n` from later ones.
    uses::for_each_numbered(graph.region, [&](const BlockOperation& step, uint64_t n) {
      if (const auto* c = std::get_if<BlockOperation::Copy>(&step.value)) {
        local_writes[storage(graph.copies.at(c->copy.index()).operation.destination)].push_back({n, c->copy});
      } else if (const auto* e = std::get_if<BlockOperation::Exchange>(&step.value)) {
        const auto& transfers = graph.exchanges.at(e->phase.index()).exchanges;
        for (size_t t = 0; t < transfers.size(); ++t) {
          for (size_t d = 0; d < transfers[t].destinations.size(); ++d) {
            exchange_writes[storage(transfers[t].destinations[d].shard)].push_back({n, e->phase.index(), t, d});
          }
        }
      }
    });
  }

  // The view's shard must be the root itself, the only shard on that storage, not live across
  // repeats, and read only by one contracted kernel input. It must also cover the shard's whole
  // extents.
  bool private_whole_partial(const ShardView& v) const {
    const uint64_t r = storage(v.shard);
    if (r != v.shard.index()) return false;
    const uses::StorageUse& use = uses.uses[r];
    return use.shard_count == 1 && !use.repeat_live && !use.uncontracted_read && readers[r] == 1 &&
           v.extents == graph.shards[r].extents;
  }

  const ShardView& destination_of(const ExchangeWrite& w) const {
    return graph.exchanges[w.phase].exchanges[w.transfer].destinations[w.destination];
  }

  // Tests candidate kernel `run` at step `n`; a rewrite when it passes,
  // nothing when it does not, an error that ends the pass.
  ExpansionResult<std::optional<Rewrite>> examine(const graph::KernelRun& run, uint64_t n) {
    // Returned for every rejection; errors are kept for failures to bind, traverse or derive the
    // original seed.
    const std::optional<Rewrite> keep;
    if (run.inputs.empty() || !private_whole_partial(run.inputs[0])) return keep;
    const uint64_t first = storage(run.inputs[0].shard);
    // When the first input has no local copies, the redirect form (k = 1) seeks copies into the
    // second input; otherwise the first input is itself the copy-filled seed buffer.
    const size_t k = local_writes[first].empty() ? 1 : 0;
    if (k >= run.inputs.size()) return keep;
    const ShardView& candidate = run.inputs[k];
    const BlockValueId s = candidate.shard;
    const uint64_t r = storage(s);
    const std::vector<LocalWrite>& C = local_writes[r];
    if (C.empty()) return keep;
    const std::vector<ExchangeWrite>& E = exchange_writes[r];
    // In the plain form an exchange into the buffer would write bytes the copies' source does not
    // hold.
    if (!private_whole_partial(candidate) || (k == 0 && !E.empty())) return keep;
    // Every write of the buffer must be one of the listed copies or exchange destinations.
    if (uses.uses[r].writes != C.size() + E.size()) return keep;
    // All writes must come before the candidate's step, so the buffer's content at step `n` is
    // fixed.
    if (std::ranges::any_of(C, [&](const LocalWrite& w) { return w.step >= n; }) ||
        std::ranges::any_of(E, [&](const ExchangeWrite& w) { return w.step >= n; })) {
      return keep;
    }

    // The earliest copy's source becomes the kernel's first input; every copy is checked against
    // this source below.
    const copy::CopyRun& c0 = graph.copies.at(C.front().copy.index());
    const BlockValueId src = c0.operation.source;
    const uint64_t rs = storage(src);
    const uses::StorageUse& source_use = uses.uses[rs];
    // A source on the buffer's own storage, or one that repeats keep live and is written, could
    // change between copy and kernel.
    if (rs == r || (source_use.repeat_live && !source_use.never_written)) return keep;
    // A source written at or after the first copy would no longer hold the copied bytes when the
    // kernel reads it.
    if (source_use.last_write && *source_use.last_write >= C.front().step) return keep;
    const BlockValue& src_shard = graph.shards.at(src.index());
    const BlockValue& s_shard = graph.shards.at(s.index());
    // The kernel will read the source in place of the buffer, so element precision and order must
    // match.
    if (src_shard.tensor_type.format.precision != s_shard.tensor_type.format.precision ||
        !(src_shard.tensor_type.format.layout.order == s_shard.tensor_type.format.layout.order)) {
      return keep;
    }

    Rewrite rewrite{run, {}};
    rewrite.run.inputs[0].shard = src;
    // X is the part of the candidate the copies fill: the whole view in the plain form, one slot
    // along axis 0 in the redirect form.
    std::vector<ShardExtent> X = candidate.extents;

    if (k == 1) {
      // The source must have exactly one position along axis 0, so it fills one slot of the
      // candidate.
      if (src_shard.extents.size() != candidate.extents.size() || src_shard.extents.empty() ||
          src_shard.extents[0].physical_end - src_shard.extents[0].start != 1) {
        return keep;
      }
      const auto seed = kernel::reduce::seed_span(run, graph.shards);
      if (!seed) return std::unexpected(ExpansionError::kernel(seed.error()));
      // A seed without a stride names no slot: nothing to redirect.
      if (seed->stride == 0) return keep;
      // The slot is the copy's byte offset over the seed's row stride: with a 128-byte stride, a
      // copy at offset 128 picks slot 1, and X narrows to rows [1, 2).
      const uint32_t idx = c0.operation.destination_offset / seed->stride;
      if (X.empty() || idx >= X[0].physical_end - X[0].start) return keep;
      X[0].start += idx;
      X[0].logical_end = X[0].physical_end = X[0].start + 1;
      // The re-bound first input takes the source's axis 0; its other axes keep the first input's
      // extents.
      rewrite.run.inputs[0].extents.at(0) = src_shard.extents[0];

      // An exchange into the slot would overwrite copied bytes; views overlap when their ranges
      // intersect on every shared axis.
      for (const ExchangeWrite& w : E) {
        const ShardView& view = destination_of(w);
        bool overlaps = true;
        for (size_t a = 0; a < std::min(view.extents.size(), X.size()); ++a) {
          overlaps = overlaps && view.extents[a].start < X[a].physical_end && X[a].start < view.extents[a].physical_end;
        }
        if (overlaps) return keep;
      }

      // The first input must be filled only by exchanges, all before step `n`, since those
      // exchanges are the ones redirected.
      const std::vector<ExchangeWrite>& E0 = exchange_writes[first];
      if (E0.empty()) return keep;
      if (uses.uses[first].writes != E0.size() ||
          std::ranges::any_of(E0, [&](const ExchangeWrite& w) { return w.step >= n; })) {
        return keep;
      }
      // Offset that moves the first input's exchanges to the slot: with the first input at row 0
      // and slot 1, the shift is 1.
      const int64_t shift = int64_t{X[0].start} - run.inputs[0].extents.at(0).start;
      std::vector<ByteSpan> spans;
      for (const ExchangeWrite& w : E0) {
        const ShardView& view = destination_of(w);
        auto bound = view.bind(graph.shards);
        if (!bound) return std::unexpected(ExpansionError::storage(bound.error()));
        const vyr_codegen::storage::TensorStorage own{bound->shard.tensor_type.format, bound->shard.extents};
        // Gathers the bytes each exchange writes, as offsets in the first input's storage, so they
        // can be checked to fill it exactly once.
        auto traversal = vyr_codegen::storage::traversal::byte_traversal(own, view.extents, true);
        if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
        auto it = traversal->spans();
        while (auto span = it.next()) {
          spans.push_back({static_cast<uint32_t>(span->offset + bound->offset), span->bytes});
        }
        // The same destination shifted along axis 0 into the candidate's buffer; it must still
        // bind there.
        ShardView moved{s, view.extents};
        moved.extents.at(0).start = static_cast<uint32_t>(moved.extents[0].start + shift);
        moved.extents[0].logical_end = static_cast<uint32_t>(moved.extents[0].logical_end + shift);
        moved.extents[0].physical_end = static_cast<uint32_t>(moved.extents[0].physical_end + shift);
        if (auto check = moved.bind(graph.shards); !check) return std::unexpected(ExpansionError::storage(check.error()));
        rewrite.redirected.emplace_back(&w, std::move(moved));
      }
      // Sorted by offset, each span must start where the last ended and the total must equal the
      // storage size. Column halves 32..64 and 0..32 give spans 0..64 and 64..128 of 128 bytes and
      // pass; a repeated or missing range fails.
      std::ranges::stable_sort(spans, {}, &ByteSpan::offset);
      const auto size = storage::shard_storage_bytes(graph.shards[first]);
      if (!size) return std::unexpected(ExpansionError::storage(size.error()));
      uint64_t end = 0;
      for (const ByteSpan& span : spans) {
        if (span.offset != end) return keep;
        end += span.bytes;
      }
      if (end != *size) return keep;
    }

    // A copy of the metadata with input 0's format set to the source's, so the seed span is
    // derived for the source.
    auto metadata = std::make_shared<graph::KernelRunMetadata>(*rewrite.run.metadata);
    if (metadata->requirements.inputs.empty()) return keep;
    metadata->requirements.inputs[0] = src_shard.tensor_type.format;
    rewrite.run.metadata = std::move(metadata);
    auto seed = kernel::reduce::seed_span(rewrite.run, graph.shards);
    // On the rewritten run a seed that cannot be derived only rejects the candidate.
    if (!seed) return keep;
    // S is where the seed lies in the source, in bytes.
    StridedSpan S = *seed;

    // Binding checks that X fits in the candidate's storage.
    auto bound = storage::bind_view(graph.shards, s, X);
    if (!bound) return std::unexpected(ExpansionError::storage(bound.error()));
    const vyr_codegen::storage::TensorStorage own{s_shard.tensor_type.format, s_shard.extents};
    auto traversal = vyr_codegen::storage::traversal::byte_traversal(own, X, true);
    if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
    // The bytes of X must form one regular strided span D in the buffer.
    if (traversal->nodes.size() != 1) return keep;
    const std::optional<StridedSpan> regular = traversal->regular_span();
    if (!regular) return keep;
    const StridedSpan D = *regular;

    // A single seed row that D splits into rows of the same total is recast as D's rows back to
    // back: 1 row of 128 bytes against 2 of 64 becomes 2 rows of 64 at stride 64.
    if (S.rows == 1 && D.rows > 1 && uint64_t{D.bytes} * D.rows == S.bytes) {
      S.bytes = D.bytes;
      S.stride = D.bytes;
      S.rows = D.rows;
    }
    // An empty seed matches no copy.
    if (S.bytes == 0) return keep;

    std::vector<const copy::CopyRun*> copies;
    for (const LocalWrite& w : C) copies.push_back(&graph.copies.at(w.copy.index()));
    // Copies are walked in destination order. h counts bytes covered so far, u is the seed row
    // size and t the destination row stride, so byte h is in row v = h / u at column w = h % u.
    std::ranges::stable_sort(copies, {}, [](const copy::CopyRun* q) { return q->operation.destination_offset; });
    const uint64_t u = S.bytes;
    const uint64_t t = D.rows == 1 ? S.bytes : D.stride;
    uint64_t h = 0;
    for (const copy::CopyRun* q : copies) {
      const auto& op = q->operation;
      const uint64_t v = h / u, w = h % u;
      // With several destination rows, each must match the seed row size for this mapping.
      if (D.rows > 1 && D.bytes != u) return keep;
      // A strided copy must start on a row boundary and move whole rows at the seed's and the
      // buffer's strides.
      if (op.pattern.kind == copy::CopyPattern::Kind::Strided) {
        if (w != 0 || op.pattern.row_bytes != u || op.pattern.source_stride != S.stride ||
            op.pattern.destination_stride != t || op.bytes != u * op.pattern.rows) {
          return keep;
        }
      } else if (u - w < op.bytes) {
        return keep;
      }
      if (op.source != src || op.destination != s) return keep;
      // Each copy must sit at byte h's place in both buffer and source. For two 64-byte copies
      // into one 128-byte row, the second needs destination 64 and source S.offset + 64.
      if (op.destination_offset != w + t * v + D.offset || op.source_offset != w + S.offset + v * S.stride) {
        return keep;
      }
      h += op.bytes;
    }
    // The copies must cover the seed and X exactly, with no bytes missing or left over.
    if (h != uint64_t{S.rows} * S.bytes || h != uint64_t{D.rows} * D.bytes) return keep;
    swapped += k;
    // Recorded only here, after every test has passed.
    for (const LocalWrite& w : C) removed.insert(w.copy.value);
    return rewrite;
  }
};

}  // namespace

namespace {

// A kernel run whose seed the pass may redirect: a sum of two or more
// partials.
bool sums_partials(const graph::KernelRun& run) {
  const auto* sum = run.metadata->kind.get_if<mid::MidOperationKind::ReductionSum>();
  return sum != nullptr && sum->partials >= 2;
}

void report_selected(uint64_t swapped, uint64_t copies) {
  VYR_DEBUG(target, "selected local reduction seeds", vyr_support::log::field("swapped", swapped),
            vyr_support::log::field("copies", copies));
}

}  // namespace

ExpansionResult<void> run(graph::TileGraph& graph) {
  // Every kernel step with its number, in step order.
  std::vector<std::pair<graph::KernelRunId, uint64_t>> candidates;
  uses::for_each_numbered(graph.region, [&](const BlockOperation& step, uint64_t n) {
    if (const auto* k = std::get_if<BlockOperation::Kernel>(&step.value)) candidates.emplace_back(k->kernel, n);
  });
  // The storage uses and the writes of every storage cost a walk over all
  // exchange destinations: a program without a sum of partials skips them.
  const bool any = std::ranges::any_of(
      candidates, [&](const auto& candidate) { return sums_partials(graph.kernels.at(candidate.first.index())); });
  // The summary event is still logged, with zero counts.
  if (!any) {
    report_selected(0, 0);
    return {};
  }
  Pass pass{graph};
  pass.prepare();
  for (const auto& [id, n] : candidates) {
    const graph::KernelRun& run = graph.kernels.at(id.index());
    if (!sums_partials(run)) continue;
    // An error from `examine` returns at once; rewrites already applied stay, and no copies are
    // dropped.
    VYR_TRY_ASSIGN(rewrite, pass.examine(run, n));
    if (!rewrite) continue;
    // Exchange destinations are replaced through the indices recorded in `prepare`.
    for (auto& [position, view] : rewrite->redirected) {
      graph.exchanges[position->phase].exchanges[position->transfer].destinations[position->destination] =
          std::move(view);
    }
    // The rewritten run takes the kernel's place, so its id and step are unchanged.
    graph.kernels[id.index()] = std::move(rewrite->run);
  }
  report_selected(pass.swapped, pass.removed.size());
  // Copies are dropped only after all candidates are examined, from the ids in `removed`.
  movement::drop_copies(graph.region, pass.removed);
  return {};
}

}  // namespace vyr_codegen::low::passes::reduction
