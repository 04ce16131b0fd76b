/*
 * Defines the out-of-line members of the tile graph types: debug forms of shard definitions, block
 * values, work reasons and provenance; the kernel call of a run after its operand counts and
 * indexes are checked against its requirements; the byte order of an exchange; the shard list of a
 * repeat binding; the defaulted TileGraph special members; and the bounds-checked shard lookup.
 * Broken invariants here stop the program with vyr_support::fatal, while binding mismatches come
 * back as KernelError.
 */
#include "vyr_codegen/low/graph.hpp"

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::graph {

// Hands the view's shard id and extents to storage::bind_view, which checks them against the shard
// table.
vyr_codegen::storage::StorageResult<storage::BoundShardView> ShardView::bind(
    std::span<const BlockValue> shards) const {
  return storage::bind_view(shards, shard, extents);
}

// Only the three alias alternatives have a source; Value and Staging own their storage and give
// nothing.
std::optional<BlockValueId> ShardDefinition::source() const {
  if (const auto* a = std::get_if<Alias>(&value)) return a->source;
  if (const auto* a = std::get_if<WritableAlias>(&value)) return a->source;
  if (const auto* a = std::get_if<ShiftedAlias>(&value)) return a->source;
  return std::nullopt;
}

// The final branch assumes ShiftedAlias is the only alternative left, so a new variant alternative
// needs its own branch here, or std::get throws bad_variant_access.
void ShardDefinition::debug_fmt(vyr_support::DebugWriter& w) const {
  if (const auto* v = std::get_if<Value>(&value)) {
    w.tuple("Value").field(v->value).finish();
  } else if (std::holds_alternative<Staging>(value)) {
    w.write("Staging");
  } else if (const auto* a = std::get_if<Alias>(&value)) {
    w.tuple("Alias").field(a->source).finish();
  } else if (const auto* a = std::get_if<WritableAlias>(&value)) {
    w.tuple("WritableAlias").field(a->source).finish();
  } else {
    const auto& s = std::get<ShiftedAlias>(value);
    w.record("ShiftedAlias").field("source", s.source).field("offset", s.offset).finish();
  }
}

void BlockValue::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("BlockValue")
      .field("id", id)
      .field("tile", tile)
      .field("tensor_type", tensor_type)
      .field("extents", extents)
      .field("definition", definition)
      .finish();
}

// The switch has no default, so a value outside the five enumerators writes nothing.
void debug_fmt(vyr_support::DebugWriter& w, WorkReason reason) {
  switch (reason) {
    case WorkReason::OperatorKernel:
      w.write("OperatorKernel");
      break;
    case WorkReason::OperatorInputs:
      w.write("OperatorInputs");
      break;
    case WorkReason::PrecisionCast:
      w.write("PrecisionCast");
      break;
    case WorkReason::LayoutRearrangement:
      w.write("LayoutRearrangement");
      break;
    case WorkReason::Repeat:
      w.write("Repeat");
      break;
  }
}

void WorkProvenance::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("WorkProvenance").field("operation", operation).field("value", value).field("reason", reason).finish();
}

kernel::binding::KernelResult<kernel::binding::KernelCall> KernelRun::call(
    kernel::build::KernelObjects* objects) const {
  using kernel::binding::KernelError;
  using kernel::binding::MemoryOperand;
  using vyr_codegen::storage::TensorStorage;
  // metadata is dereferenced unchecked, so a run must carry metadata. The view counts must equal
  // the requirement counts; for example, two required inputs and one input view give
  // requirement_mismatch.
  const kernel::binding::KernelRequirements& requirements = metadata->requirements;
  if (inputs.size() != requirements.inputs.size() || outputs.size() != requirements.outputs.size()) {
    return std::unexpected(KernelError::requirement_mismatch());
  }
  for (const auto& group : requirements.operand_groups) {
    for (const MemoryOperand& operand : group) {
      // An Output operand indexes the output views; every other operand kind indexes the input
      // views.
      const size_t views = operand.kind == MemoryOperand::Kind::Output ? outputs.size() : inputs.size();
      if (operand.index >= views) return std::unexpected(KernelError::requirement_mismatch());
    }
  }
  std::vector<TensorStorage> input_storages;
  input_storages.reserve(inputs.size());
  // Input i is paired with requirement format i; the size check above keeps the two lists the same
  // length.
  for (size_t i = 0; i < inputs.size(); ++i) input_storages.push_back({requirements.inputs[i], inputs[i].extents});
  std::vector<TensorStorage> output_storages;
  output_storages.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    output_storages.push_back({requirements.outputs[i], outputs[i].extents});
  }
  return kernel::binding::KernelCall::select(metadata->kind, input_storages, output_storages, objects);
}

vyr_codegen::storage::TensorStorage KernelRun::geometry() const {
  // A run without an output is a broken invariant and stops the program; it is not reported as an
  // error.
  if (outputs.empty() || metadata->requirements.outputs.empty()) vyr_support::fatal("kernel run has no output");
  return {metadata->requirements.outputs[0], outputs[0].extents};
}

// Metadata pointers that are equal, both null included, match at once; otherwise both must be
// non-null with equal records, so a null and a non-null pointer never match.
bool KernelRun::operator==(const KernelRun& other) const {
  if (flops != other.flops || inputs != other.inputs || outputs != other.outputs) return false;
  if (metadata == other.metadata) return true;
  return metadata != nullptr && other.metadata != nullptr && *metadata == *other.metadata;
}

vyr_codegen::storage::movement::CopyOrder LogicalExchange::span_order(std::span<const BlockValue> shards) const {
  using vyr_codegen::storage::movement::CopyOrder;
  // Panels and Physical are kept as marked. Semantic becomes Physical when there are no
  // destinations or when every destination's element order equals the source's, and one differing
  // destination keeps it Semantic.
  if (order == CopyOrder::Panels) return CopyOrder::Panels;
  if (order == CopyOrder::Physical || destinations.empty()) return CopyOrder::Physical;
  const auto element_order = [&](const ShardView& view) -> const tensor::layout::ElementOrder& {
    // A view naming a shard past the table is a broken invariant and stops the program.
    if (view.shard.index() >= shards.size()) {
      vyr_support::fatal(fmt::format("exchange names {}, which is not a shard", vyr_support::debug(view.shard)));
    }
    return shards[view.shard.index()].tensor_type.format.layout.order;
  };
  const tensor::layout::ElementOrder& source_order = element_order(source);
  for (const ShardView& destination : destinations) {
    if (!(element_order(destination) == source_order)) return CopyOrder::Semantic;
  }
  return CopyOrder::Physical;
}

std::vector<BlockValueId> BlockRepeatBinding::bound_shards() const {
  std::vector<BlockValueId> out;
  // Four ids per carried entry and two per invariant entry; one carried and two invariant entries
  // give 8 ids.
  out.reserve(4 * carried.size() + 2 * invariant.size());
  for (const RepeatCarried& c : carried) out.insert(out.end(), {c.input, c.argument, c.yielded, c.result});
  for (const RepeatInvariant& i : invariant) out.insert(out.end(), {i.input, i.argument});
  return out;
}

// Defined here, where copy.hpp is included, so the header's forward-declared CopyRun is complete
// when TileGraph's vector of copies is copied, moved, compared or destroyed.
bool BlockRegion::operator==(const BlockRegion&) const = default;

TileGraph::TileGraph() = default;
TileGraph::~TileGraph() = default;
TileGraph::TileGraph(const TileGraph&) = default;
TileGraph::TileGraph(TileGraph&&) noexcept = default;
TileGraph& TileGraph::operator=(const TileGraph&) = default;
TileGraph& TileGraph::operator=(TileGraph&&) noexcept = default;
bool TileGraph::operator==(const TileGraph&) const = default;

const BlockValue& shard_of(std::span<const BlockValue> shards, BlockValueId id, std::string_view what) {
  // The stop message gives the step named by `what`, the bad index and the table size.
  if (id.index() >= shards.size()) {
    vyr_support::fatal(fmt::format("{} names shard {} of {}", what, id.index(), shards.size()));
  }
  return shards[id.index()];
}

}  // namespace vyr_codegen::low::graph
