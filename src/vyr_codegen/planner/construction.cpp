/*
 * Builds mid-level fragments one step at a time: value appends a value numbered by its position in
 * fragment.values and marked as its own root, and copy either hands back its source unchanged or
 * appends a fresh value plus the Copy operation that produces it. The copy's policy comes from the
 * source and target layouts, and its packing from whether both element orders share an orientation
 * other than None.
 */
#include "vyr_codegen/planner/construction.hpp"

#include <algorithm>
#include <limits>

#include "vyr_codegen/mid/copy.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::construction {

using mid::MidOperation;
using mid::MidOperationKind;
using mid::PackingPolicy;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;

namespace {

// Direct only when both orders run the same way; row-major on either side, or mixed orientations,
// stage the data. For example block-major Matrix into amp TransposedLeft is Matrix to Matrix, so
// Direct.
PackingPolicy packing(const ElementOrder& source, const ElementOrder& target) {
  const Orientation a = orientation(source);
  return a != Orientation::None && a == orientation(target) ? PackingPolicy::Direct : PackingPolicy::Staged;
}

// Rotation 0 with no explicit tile list; any other owner map forces a copy, whose result always
// has the plain map.
bool is_plain_owner_map(const OwnerMap& owners) { return owners.rotation == 0 && !owners.tiles; }

}  // namespace

Orientation orientation(const ElementOrder& order) {
  if (const BlockMajorOrder* b = order.block_major()) {
    return b->kind == BlockMajorOrder::Kind::Matrix ? Orientation::Matrix : Orientation::Transposed;
  }
  // Among amp orders only TransposedLeft counts as Matrix; every other amp order is Transposed.
  if (const auto amp = order.amp()) {
    return *amp == AmpOrder::TransposedLeft ? Orientation::Matrix : Orientation::Transposed;
  }
  return Orientation::None;
}

MidValueId value(MidGraph& fragment, ValueId origin, TensorType tensor, OwnerMap owners) {
  // Ids are 32-bit and the new id equals the current size, so sizes up to the 32-bit maximum still
  // fit and anything larger is fatal.
  if (fragment.values.size() > std::numeric_limits<uint32_t>::max()) vyr_support::fatal("mid value count");
  const MidValueId id(static_cast<uint32_t>(fragment.values.size()));
  fragment.values.push_back(mid::MidValue{id, std::move(owners), std::move(tensor), origin, id});
  return id;
}

MidValueId copy(MidGraph& fragment, OperationId operation, MidValueId source, const TensorType& target,
                std::span<const uint32_t> offsets) {
  if (source.index() >= fragment.values.size()) {
    vyr_support::fatal(fmt::format("copy from {}, which the fragment does not hold", vyr_support::debug(source)));
  }
  const mid::MidValue& s = fragment.values[source.index()];
  // An empty offset span counts as unshifted.
  const bool unshifted = std::all_of(offsets.begin(), offsets.end(), [](uint32_t o) { return o == 0; });
  // Same type, plain owners and no shift: nothing is appended and the caller keeps using source.
  if (s.tensor_type == target && is_plain_owner_map(s.owners) && unshifted) return source;

  // from, to and s refer into fragment.values; they and the origin below are read before value
  // appends, since that push_back may reallocate the vector and leave those references dangling.
  const ElementOrder& from = s.tensor_type.format.layout.order;
  const ElementOrder& to = target.format.layout.order;
  MidOperationKind::Copy kind{
      mid::CoordinateMapping{std::vector<uint32_t>(offsets.begin(), offsets.end()), std::nullopt},
      mid::default_copy_policy(s.tensor_type.format.layout, target.format.layout),
      packing(from, to),
  };
  const ValueId origin = s.origin;
  const MidValueId result = value(fragment, origin, target, OwnerMap{});
  MidOperation op;
  op.source = operation;
  op.inputs = {source};
  op.results = {result};
  op.kind = MidOperationKind{std::move(kind)};
  fragment.operations.push_back(std::move(op));
  return result;
}

}  // namespace vyr_codegen::planner::construction
