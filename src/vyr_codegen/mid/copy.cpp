/*
 * Fuses runs of staged copies in a region and provides two small copy helpers. compose_region
 * counts every read of each value, then walks the operations in order while remembering which
 * staged copy produced each result. When a copy's input is read only once and came from such a
 * producer, it checks admitted, merges the two mappings with CoordinateMapping::compose and the
 * two policies with combine. It then points the copy at the producer's input and marks the
 * producer for deletion. fits checks a destination box against a viewed source and is what compose
 * uses to validate each step. independent_copy_prefix measures how many leading copies can run as
 * one batch.
 */
#include "vyr_codegen/mid/copy.hpp"

#include <map>
#include <set>

#include "vyr_codegen/mid/rewrite.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::mid {

namespace {

using Kind = MidOperationKind;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using vyr_support::checked_add;
using vyr_support::checked_mul;

// With no view the shape passes through unchanged; otherwise the view's output shape is used,
// which may be nullopt and then fails every caller.
std::optional<TensorShape> viewed(const std::optional<AxisFactorView>& view, const TensorShape& shape) {
  if (!view) return shape;
  return view->output_shape(shape);
}

// The copy kind of a staged copy: packing Staged and a policy that fusion may
// combine.
const Kind::Copy* staged_copy(const MidOperation& op) {
  const auto* copy = op.kind.get_if<Kind::Copy>();
  if (copy == nullptr || copy->packing != PackingPolicy::Staged) return nullptr;
  // Only these three policies may be fused; any other policy, such as LocalKernel or
  // GatherThenMulticast, makes the copy act as a chain breaker in compose_region.
  switch (copy->policy) {
    case CopyPolicy::Automatic:
    case CopyPolicy::DirectRetile:
    case CopyPolicy::StageLogicalThenTransform: return copy;
    default: return nullptr;
  }
}

// Whether a matrix order stores rows or columns first; RowMajor has no
// orientation.
std::optional<bool> orientation(const ElementOrder& order) {
  // Matrix block order and Amp TransposedLeft count as true, other block or Amp orders as false.
  // Because RowMajor gives nullopt, comparing against it never equals a real orientation.
  if (const BlockMajorOrder* b = order.block_major()) return b->kind == BlockMajorOrder::Kind::Matrix;
  if (auto a = order.amp()) return *a == AmpOrder::TransposedLeft;
  return std::nullopt;
}

// The admission rules for fusing producer P (u -> v, with `producer` as its
// mapping) into the copy v -> r.
bool admitted(const MidValue& u, const MidValue& v, const MidValue& r, const CoordinateMapping& producer) {
  const auto& uf = u.tensor_type.format;
  const auto& vf = v.tensor_type.format;
  const auto& rf = r.tensor_type.format;
  const ElementOrder& uo = uf.layout.order;
  const ElementOrder& vo = vf.layout.order;
  const ElementOrder& ro = rf.layout.order;

  // Only U and R are compared here, because the fused copy reads U and writes R directly; V's
  // precision matters only in the replica rule.
  if (uf.precision != rf.precision) return false;

  // A row-major intermediate loses the orientation of a matrix order; an F16
  // chain must not flip it on the way.
  const bool oriented_source = uo.block_major() != nullptr || uo.amp() == AmpOrder::TransposedLeft;
  // Example: a Matrix block source (true) through a RowMajor intermediate into Amp Left (false) is
  // refused. The same chain ending in Amp TransposedLeft (true) is admitted.
  if (vo.is_row_major() && !ro.is_row_major() && uf.precision == Precision::f16() && oriented_source &&
      orientation(uo) != orientation(ro)) {
    return false;
  }

  // When R has more replicas than V, the producer must have no view. U must also either share V's
  // order or store elements the same way: the same non-f32 precision, neither order row-major, and
  // matching orientation.
  if (rf.layout.tiling.replicas > vf.layout.tiling.replicas) {
    const bool same_storage_kind = uf.precision == vf.precision && uf.precision != Precision::f32() &&
                                   !uo.is_row_major() && !vo.is_row_major() && orientation(uo) == orientation(vo);
    if (producer.view || !(uo == vo || same_storage_kind)) return false;
  }
  return true;
}

// A symmetric ranking: StageLogicalThenTransform beats DirectRetile, which beats Automatic, so the
// fused copy keeps the strictest policy of the pair.
CopyPolicy combine(CopyPolicy first, CopyPolicy second) {
  if (first == CopyPolicy::StageLogicalThenTransform || second == CopyPolicy::StageLogicalThenTransform) {
    return CopyPolicy::StageLogicalThenTransform;
  }
  if (first == CopyPolicy::DirectRetile || second == CopyPolicy::DirectRetile) return CopyPolicy::DirectRetile;
  return CopyPolicy::Automatic;
}

}  // namespace

// Missing offsets count as 0, and more offsets than destination axes is a mismatch. checked_add
// makes an offset near the uint32 limit fail instead of wrapping. Example: offsets [4, 2], source
// [8, 8], box [4, 6] give ends 8 and 8, which fit; offset 5 gives 9 > 8.
bool fits(const CoordinateMapping& mapping, const TensorShape& source, std::span<const uint32_t> destination) {
  auto s = viewed(mapping.view, source);
  if (!s || s->rank() != destination.size() || mapping.offsets.size() > destination.size()) return false;
  for (size_t d = 0; d < destination.size(); ++d) {
    const uint32_t offset = d < mapping.offsets.size() ? mapping.offsets[d] : 0;
    auto end = checked_add(offset, destination[d]);
    if (!end || *end > s->dims[d]) return false;
  }
  return true;
}

std::optional<CoordinateMapping> CoordinateMapping::compose(const CoordinateMapping& first,
                                                            const CoordinateMapping& second, const TensorShape& u,
                                                            const TensorShape& v, const TensorShape& r) {
  // A reversed second view, or a reversed first view under any second view, cannot be merged; a
  // reversed first view with no second view is carried through unchanged.
  if (second.view && (second.view->reversed || (first.view && first.view->reversed))) return std::nullopt;
  if (!fits(first, u, v.dims)) return std::nullopt;

  auto w = viewed(second.view, v);
  // The second copy's offsets plus R's extents are checked for overflow here because the fallback
  // below may accept a second copy that fits does not accept.
  if (!w || r.rank() != w->rank() || second.offsets.size() > r.rank()) return std::nullopt;
  for (size_t d = 0; d < second.offsets.size(); ++d) {
    if (!checked_add(second.offsets[d], r.dims[d])) return std::nullopt;
  }

  // Example: first copy with no offsets and U = V = [8], second offset 4 with R = [8]: 4 + 8
  // exceeds V. The first copy covers all of U, so the result is offsets [4]. With first offset 1
  // the same second copy is refused.
  if (!fits(second, v, r.dims)) {
    // The second copy reads beyond V: only a first copy of the whole viewed
    // source can stand in for it.
    auto x = viewed(first.view, u);
    if (!x || *x != v || r.rank() != v.rank()) return std::nullopt;
    for (uint32_t offset : first.offsets) {
      if (offset != 0) return std::nullopt;
    }
  }

  // The result offsets start from the first copy's offsets, zero-padded to R's rank so both
  // copies' offsets can be added axis by axis.
  std::vector<uint32_t> o = first.offsets;
  o.resize(r.rank(), 0);

  std::optional<AxisFactorView> view;
  // Without a second view the first view, if any, carries over and only offsets add.
  if (!second.view) {
    view = first.view;
  } else if (!first.view) {
    const AxisFactorView& g = *second.view;
    const uint64_t s = g.split_axis;
    const uint64_t m = g.merge_axis;
    if (s >= u.rank() || s >= v.rank() || u.dims[s] != v.dims[s] || m >= o.size()) return std::nullopt;
    auto scaled = checked_mul(o[m], g.factor);
    if (!scaled) return std::nullopt;
    o[m] = *scaled;
    view = g;
  } else {
    const AxisFactorView& f = *first.view;
    const AxisFactorView& g = *second.view;
    const uint64_t s = g.split_axis;
    const uint64_t m = g.merge_axis;
    if (f.split_axis != s || f.merge_axis != m || s >= o.size() || m >= o.size()) return std::nullopt;
    if (o[s] != 0 || o[m] != 0) return std::nullopt;
    auto y = f.output_shape(u);
    if (!y || s >= y->rank() || s >= v.rank() || y->dims[s] != v.dims[s]) return std::nullopt;
    auto factor = checked_mul(f.factor, g.factor);
    if (!factor) return std::nullopt;
    AxisFactorView combined;
    combined.split_axis = s;
    combined.merge_axis = m;
    combined.factor = *factor;
    combined.reversed = false;
    view = combined;
  }

  // The second copy's offsets are added last; any sum past the uint32 range rejects the
  // composition.
  for (size_t d = 0; d < o.size(); ++d) {
    const uint32_t offset = d < second.offsets.size() ? second.offsets[d] : 0;
    auto sum = checked_add(o[d], offset);
    if (!sum) return std::nullopt;
    o[d] = *sum;
  }
  while (!o.empty() && o.back() == 0) o.pop_back();
  return CoordinateMapping{std::move(o), view};
}

void compose_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                    std::span<const MidValueId> yields) {
  // Repeat bodies are fused first and against their own yields, so each body is finished before
  // this region's reads are counted.
  for (MidOperation& op : operations) {
    if (auto* repeat = op.kind.get_if<Kind::Repeat>()) {
      MidRegion& body = repeat->repeat.body;
      compose_region(body.operations, values, body.yields);
    }
  }

  // Reads are counted from operation inputs, repeat iterated inputs and the region's yields. A
  // count of exactly 1 later means the consuming copy is the value's only reader.
  std::vector<uint32_t> uses(values.size(), 0);
  auto use = [&](MidValueId id) {
    if (id.index() >= uses.size()) vyr_support::fatal("copy composition met a value outside the value list");
    ++uses[id.index()];
  };
  for (const MidOperation& op : operations) {
    for (MidValueId id : op.inputs) use(id);
    if (const auto* repeat = op.kind.get_if<Kind::Repeat>()) {
      for (const auto& sequence : repeat->repeat.iterated_inputs) {
        for (MidValueId id : sequence) use(id);
      }
    }
  }
  for (MidValueId id : yields) use(id);

  // Maps each staged copy's result to that copy's index. Any other operation clears it, so fusion
  // never reaches across an operation that is not a staged copy.
  std::map<MidValueId, size_t> producer;  // result of a staged copy -> its index
  std::set<uint64_t> removed;
  for (size_t i = 0; i < operations.size(); ++i) {
    MidOperation& op = operations[i];
    const Kind::Copy* copy = staged_copy(op);
    if (copy == nullptr) {
      producer.clear();
      continue;
    }
    // A staged copy with several inputs or results is neither fused nor recorded as a producer,
    // but it leaves the map intact.
    if (op.inputs.size() != 1 || op.results.size() != 1) continue;

    CoordinateMapping mapping = copy->mapping;
    CopyPolicy policy = copy->policy;
    MidValueId s = op.inputs[0];
    const MidValueId r = op.results[0];
    if (r.index() >= values.size()) vyr_support::fatal("copy composition met a value outside the value list");
    // Walks the chain backwards while the current source is read only by this copy. Trace for
    // copies a→b [1], b→c [0, 2], c→d [3]: at b→c, compose gives a→c [1, 2] and index 0 is
    // removed. At c→d, the producer at index 1 already reads a, so compose gives [4, 2] and index
    // 1 is removed. Then a has no producer and the walk stops.
    while (uses[s.index()] == 1) {
      auto found = producer.find(s);
      if (found == producer.end() || removed.contains(found->second)) break;
      const size_t j = found->second;
      const MidOperation& p = operations[j];
      // The producer map only holds staged copies with one input and one result, so this
      // dereference and inputs[0] are always valid.
      const auto& p_copy = *p.kind.get_if<Kind::Copy>();
      const MidValueId u = p.inputs[0];
      const MidValue& uv = values[u.index()];
      const MidValue& vv = values[s.index()];
      const MidValue& rv = values[r.index()];
      if (!admitted(uv, vv, rv, p_copy.mapping)) break;
      auto composed =
          CoordinateMapping::compose(p_copy.mapping, mapping, uv.tensor_type.shape, vv.tensor_type.shape,
                                     rv.tensor_type.shape);
      if (!composed) break;
      const CopyPolicy combined = combine(p_copy.policy, policy);
      // A fused DirectRetile copy must not carry a view and must keep the element order from U to
      // R; otherwise the chain stops at this producer.
      if (combined == CopyPolicy::DirectRetile &&
          (composed->view || uv.tensor_type.format.layout.order != rv.tensor_type.format.layout.order)) {
        break;
      }
      mapping = std::move(*composed);
      policy = combined;
      removed.insert(j);
      s = u;
    }
    // The copy is rebuilt only if at least one producer was absorbed; an unchanged copy keeps its
    // original kind.
    if (s != op.inputs[0]) {
      op.inputs[0] = s;
      op.kind = MidOperationKind{Kind::Copy{std::move(mapping), policy, PackingPolicy::Staged}};
    }
    // The result is recorded even when nothing fused, so a later copy can absorb this one.
    producer[r] = i;
  }

  // Removed producers are deleted only now, after the walk, because the producer map stores
  // indices into the unmodified list.
  apply_edits(operations, removed, {});
}

// Only the element orders are compared, so layouts that differ in tiling alone still get
// DirectRetile.
CopyPolicy default_copy_policy(const Layout& source, const Layout& destination) {
  return source.order == destination.order ? CopyPolicy::DirectRetile : CopyPolicy::StageLogicalThenTransform;
}

// Keys give each value's storage identity, and aliases share a key. The prefix ends at the first
// operation that is not a copy or whose source differs from the first operation's (with
// same_source). It also ends at a copy that reads a key written earlier in the batch, or writes a
// key read or written earlier. An empty list gives 0.
size_t independent_copy_prefix(std::span<const MidOperation> operations, bool same_source,
                               std::span<const uint32_t> keys) {
  auto key = [&](MidValueId id) {
    if (id.index() >= keys.size()) vyr_support::fatal("copy batch met a value without a key");
    return keys[id.index()];
  };
  std::set<uint32_t> read;
  std::set<uint32_t> written;
  for (size_t k = 0; k < operations.size(); ++k) {
    const MidOperation& op = operations[k];
    if (!op.kind.is<Kind::Copy>()) return k;
    if (same_source && op.source != operations[0].source) return k;
    for (MidValueId id : op.inputs) {
      if (written.contains(key(id))) return k;
    }
    for (MidValueId id : op.results) {
      const uint32_t r = key(id);
      if (written.contains(r) || read.contains(r)) return k;
    }
    for (MidValueId id : op.inputs) read.insert(key(id));
    for (MidValueId id : op.results) written.insert(key(id));
  }
  return operations.size();
}

}  // namespace vyr_codegen::mid
