// The layout planner's front door: its error type, the limits of its search,
// and the boundary map that says which graph values already have a layout.
// The planner chooses a layout and tile ownership for every high-level value
// and an implementation for every high-level operation; its pieces live in
// planner/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner {

using graph::ValueId;
using tensor::layout::Layout;

class PlanningError final : public vyr_support::Error {
 public:
  // In tag order.
  enum class Kind : uint8_t { UnassignedLayout, NoPlan, InvalidFragment, Unimplemented, MemoryProfile, Lowering };

  // A host input that has no configured layout.
  static PlanningError unassigned_layout(ValueId value) {
    PlanningError e(Kind::UnassignedLayout);
    e.value_ = value;
    return e;
  }
  // No path gets past operation boundary `boundary`.
  static PlanningError no_plan(size_t boundary) {
    PlanningError e(Kind::NoPlan);
    e.boundary_ = boundary;
    return e;
  }
  // `reason` is a fixed text naming what was malformed.
  static PlanningError invalid_fragment(std::string reason) { return text(Kind::InvalidFragment, std::move(reason)); }
  // `feature` is a fixed text naming what the planner cannot build.
  static PlanningError unimplemented(std::string feature) { return text(Kind::Unimplemented, std::move(feature)); }
  static PlanningError memory_profile(std::string message) { return text(Kind::MemoryProfile, std::move(message)); }
  // Lowering or costing a finalist failed; `inner` is the tile lowering error.
  template <class E>
    requires std::is_base_of_v<vyr_support::Error, std::remove_cvref_t<E>>
  static PlanningError lowering(E&& inner) {
    PlanningError e(Kind::Lowering);
    e.inner_.emplace(std::forward<E>(inner));
    return e;
  }

  Kind kind() const { return kind_; }
  ValueId value() const { return value_; }                // UnassignedLayout
  size_t boundary() const { return boundary_; }           // NoPlan
  const std::string& text() const { return text_; }       // InvalidFragment, Unimplemented, MemoryProfile
  const vyr_support::AnyError* inner() const { return inner_ ? &*inner_ : nullptr; }  // Lowering

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override { return inner_ ? &inner_->get() : nullptr; }
  // Same variant and payload; lowering errors compare by their debug forms.
  bool operator==(const PlanningError& other) const;

 private:
  explicit PlanningError(Kind kind) : kind_(kind) {}
  static PlanningError text(Kind kind, std::string text) {
    PlanningError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  ValueId value_;
  size_t boundary_ = 0;
  std::string text_;
  std::optional<vyr_support::AnyError> inner_;
};

// The entry of `key`, which the planner's own bookkeeping guarantees; a
// missing one is a broken invariant.
template <class Map>
const typename Map::mapped_type& required(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  if (it == map.end()) vyr_support::fatal("no entry found for key");
  return it->second;
}

// Caps of one planning run.
struct SearchLimits {
  std::optional<size_t> states_per_boundary;  // states kept per operation boundary; none: no cap
  std::optional<size_t> paths_per_state;      // paths kept per state; none: no cap
  size_t finalists = 0;  // best complete paths costed exactly; 0 keeps one and skips exact costing

  bool operator==(const SearchLimits&) const = default;
};

// Every high-level value the graph mentions, with its configured layout (graph
// inputs only) or none.
using BoundaryLayouts = std::map<ValueId, std::optional<Layout>>;

// The boundary map of a graph: configured layouts of its inputs, and an empty
// entry for every other value that the graph names (outputs, operands and
// results, repeat-body values). Never fails.
BoundaryLayouts boundary_layouts(const graph::HighGraph& graph, const config::PipelineConfig& config);

}  // namespace vyr_codegen::planner
