/*
 * Supports the planner's candidate records: the boundary values that key search states, the
 * fragment that brings them in, and the layouts a value takes when unconstrained.
 * `Candidate::inputs` turns a `Boundary` into a mid-level fragment whose inputs are the boundary
 * values, and records each one in `bindings`. `deferred_parameters` reads those bindings back to
 * size parameters for the budget check. `default_layouts` supplies layouts when nothing else
 * constrains a value.
 */
#include "vyr_codegen/planner/candidates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyr_codegen/planner/construction.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::planner::candidates {

using tensor::layout::AxisTiling;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::Padding;
using tensor::layout::TensorAxis;
using tensor::layout::TensorTiling;

void BoundaryValue::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("BoundaryValue").field("tensor", tensor).field("owners", owners).finish();
}

// Both fields that `operator==` compares are hashed, in a fixed order, so equal values hash
// equally.
void BoundaryValue::hash_append(vyr_support::SipHasher13& h) const {
  tensor.hash_append(h);
  owners.hash_append(h);
}

bool contains(std::span<const BoundaryValue> values, const BoundaryValue& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

size_t BoundaryHash::operator()(const Boundary& boundary) const {
  vyr_support::SipHasher13 h;
  // The length goes in before the pairs, and `std::map` iterates in value order, so equal
  // boundaries feed identical streams.
  h.write_int(static_cast<uint64_t>(boundary.size()));
  for (const auto& [value, storage] : boundary) {
    value.hash_append(h);
    storage.hash_append(h);
  }
  return static_cast<size_t>(h.finish());
}

Candidate Candidate::inputs(const graph::HighGraph& graph, const Boundary& values, uint16_t tile_count,
                            uint64_t next_operation) {
  Candidate c;
  c.fragment.tile_count = tile_count;
  c.next_operation = next_operation;
  for (const auto& [value, storage] : values) {
    // The mid value takes the boundary's tensor type and owners exactly, so the fragment starts
    // from the stored layout.
    const MidValueId id = construction::value(c.fragment, value, storage.tensor, storage.owners);
    const auto input = std::find_if(graph.inputs.begin(), graph.inputs.end(),
                                    [&](const graph::GraphInput& i) { return i.value == value; });
    if (input != graph.inputs.end()) {
      c.fragment.inputs.push_back(mid::MidInput{input->name, id, input->kind});
    } else {
      // A boundary value that is not a graph input, such as an intermediate result, is named by
      // its number and treated as a host input.
      c.fragment.inputs.push_back(mid::MidInput{fmt::format("value.{}", value.value), id, graph::InputKind::HostInput});
    }
    c.bindings[value] = id;
  }
  return c;
}

void Candidate::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Candidate")
      .field("fragment", fragment)
      .field("next_operation", next_operation)
      .field("bindings", bindings)
      .finish();
}

std::vector<budget::Deferred> deferred_parameters(const Candidate& candidate, const std::set<ValueId>& deferred) {
  std::vector<budget::Deferred> out;
  out.reserve(deferred.size());
  for (ValueId p : deferred) {
    // The loop follows `deferred`'s ordering, so the output comes out in value order whatever the
    // binding map holds.
    const auto bound = candidate.bindings.find(p);
    if (bound == candidate.bindings.end()) {
      out.push_back({p, std::nullopt});
      continue;
    }
    const TensorType& type = candidate.fragment.values[bound->second.index()].tensor_type;
    // The logical size is the element count times bytes per element, saturating on overflow. For
    // example, 100 elements of 4 bytes gives 400, independent of padding or layout.
    out.push_back({p, vyr_support::saturating_mul<uint64_t>(type.shape.elements(), type.format.precision.bytes())});
  }
  return out;
}

// Shifts 8 right by the precision kind's number, so kind 0 gives 8 and kind 1 gives 4.
uint32_t element_granule(Precision precision) { return 8u >> static_cast<uint32_t>(precision.kind); }

std::set<Layout> default_layouts(const TensorShape& shape, Precision precision, uint16_t tile_count) {
  std::set<Layout> out;
  // No layout lives on zero tiles.
  if (tile_count == 0) return out;
  const uint64_t elements = shape.elements();
  const uint32_t granule = element_granule(precision);
  const size_t rank = shape.rank();
  const uint32_t last = rank == 0 ? 1 : shape.dims.back();
  // A distributed value must keep every row a whole number of words.
  if (tile_count >= 2 && rank >= 2 && (uint64_t{last} * precision.bytes()) % 4 != 0) return out;

  std::set<uint32_t> blocks{granule};
  // An empty last axis gives no row block: a block of no elements deals out
  // nothing.
  if (rank >= 2 && last != 0 && last % granule == 0) blocks.insert(last);
  // True when every axis before the last two has size 1, so the value is a single matrix.
  const bool matrix = rank >= 2 && std::all_of(shape.dims.begin(), shape.dims.end() - 2, [](uint32_t d) { return d == 1; });

  for (uint32_t block : blocks) {
    const uint64_t units = vyr_support::div_ceil<uint64_t>(elements, block);
    // Example: 100 elements in blocks of 8 give 13 units, which split as 4 per tile over 4 tiles.
    // With zero elements, the `max` keeps one unit per tile and one partition.
    const uint64_t per_tile = std::max<uint64_t>(1, vyr_support::div_ceil<uint64_t>(units, tile_count));
    // At most tile_count, since per_tile is at least units / tile_count.
    const auto used = static_cast<uint16_t>(std::max<uint64_t>(1, vyr_support::div_ceil<uint64_t>(units, per_tile)));
    AxisTiling axis;
    axis.partitions = used;
    axis.padding_groups = 1;
    axis.shard_padding_multiple = 1;
    axis.tile_stride = std::nullopt;
    // A whole-row block splits the second-to-last axis, one row per unit, and rejects padding.
    // Otherwise the elements are dealt out flat in blocks, with zero padding up to the block size.
    if (matrix && block == last) {
      axis.axis = TensorAxis::from_end(2);
      axis.block_size = 1;
      axis.padding_multiple = 1;
      axis.padding = Padding::Reject;
    } else {
      axis.axis = TensorAxis::linear();
      axis.block_size = block;
      axis.padding_multiple = block;
      axis.padding = Padding::Zero;
    }
    out.insert(Layout{ElementOrder::row_major(), TensorTiling{used, 1, {axis}}, MemoryClass::Vyr21Standard});
  }
  return out;
}

}  // namespace vyr_codegen::planner::candidates
