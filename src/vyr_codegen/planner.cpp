/*
 * Implements PlanningError's message, debug form and equality, and builds the boundary layout map.
 * boundary_layouts first writes every graph input with its configured layout or none. It then adds
 * empty entries for graph outputs and for every operand and result, descending into repeat bodies
 * at any depth. The later additions use try_emplace, so they never replace an input's layout.
 */
#include "vyr_codegen/planner.hpp"

#include <span>

namespace vyr_codegen::planner {

using vyr_support::dbg;

std::string PlanningError::message() const {
  switch (kind_) {
    case Kind::UnassignedLayout: return fmt::format("no layout selected for high value {}", dbg(value_));
    case Kind::NoPlan: return fmt::format("no fitting path through high operation boundary {}", boundary_);
    case Kind::InvalidFragment: return fmt::format("invalid planner fragment: {}", text_);
    case Kind::Unimplemented: return fmt::format("{} construction is not implemented", text_);
    case Kind::MemoryProfile: return fmt::format("memory profile: {}", text_);
    // Only Lowering uses the inner error, and its message is wrapped here rather than written by
    // this type.
    case Kind::Lowering: return fmt::format("finalist lowering/costing: {}", inner_->message());
  }
  // Reached only when kind_ is outside the enumerators.
  return {};
}

void PlanningError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::UnassignedLayout: w.tuple("UnassignedLayout").field(value_).finish(); break;
    case Kind::NoPlan: w.tuple("NoPlan").field(boundary_).finish(); break;
    case Kind::InvalidFragment: w.tuple("InvalidFragment").field(text_).finish(); break;
    case Kind::Unimplemented: w.tuple("Unimplemented").field(text_).finish(); break;
    case Kind::MemoryProfile: w.tuple("MemoryProfile").field(text_).finish(); break;
    case Kind::Lowering: w.tuple("Lowering").field(*inner_).finish(); break;
  }
}

bool PlanningError::operator==(const PlanningError& other) const {
  // Every payload field is compared, including those the kind does not use. Those fields keep
  // their defaults, so they match between errors built by the same factory.
  if (kind_ != other.kind_ || value_ != other.value_ || boundary_ != other.boundary_ || text_ != other.text_) {
    return false;
  }
  // Two errors without an inner error are equal; an error with one never equals an error without.
  if (!inner_ || !other.inner_) return !inner_ && !other.inner_;
  // Inner errors of any type are compared by their debug strings.
  return vyr_support::debug(*inner_) == vyr_support::debug(*other.inner_);
}

namespace {

// Adds an empty entry for every value not in the map yet.
void mention(BoundaryLayouts& map, std::span<const ValueId> values) {
  // try_emplace leaves an existing entry untouched, so a layout already set for an input survives
  // when the same value is mentioned again.
  for (ValueId v : values) map.try_emplace(v);
}

// Recurses into each repeat body, so parameters, yields and operations at any nesting depth get
// entries.
void collect(BoundaryLayouts& map, const graph::HighGraph& graph, std::span<const graph::Operation> operations) {
  for (const graph::Operation& op : operations) {
    mention(map, graph.operation_inputs(op));
    mention(map, op.outputs);
    if (const auto* repeat = op.kind.get<graph::OperationKind::Repeat>()) {
      mention(map, repeat->body.parameters);
      mention(map, repeat->body.yields);
      collect(map, graph, repeat->body.operations);
    }
  }
}

}  // namespace

BoundaryLayouts boundary_layouts(const graph::HighGraph& graph, const config::PipelineConfig& config) {
  BoundaryLayouts map;
  for (const graph::GraphInput& input : graph.inputs) {
    const auto format = config.input_formats.find(input.value);
    // Assignment rather than try_emplace, so each input's entry is set here; an input with no
    // configured format maps to none.
    map[input.value] = format == config.input_formats.end() ? std::nullopt : std::optional(format->second.layout);
  }
  // Runs after the inputs so that an output that is also an input keeps its layout.
  mention(map, graph.outputs);
  collect(map, graph, graph.operations);
  return map;
}

}  // namespace vyr_codegen::planner
