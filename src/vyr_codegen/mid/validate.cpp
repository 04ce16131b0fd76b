/*
 * Checks that a MidGraph is well formed and renders ProgramError as text. validate first checks
 * each value's position, root, tiling and owner map. It then treats the graph inputs as arguments
 * of the top region and calls validate_region, which walks operations in order and recurses into
 * Repeat bodies. One `defined` set is shared by every level, so each identifier is defined at most
 * once in the whole graph. Within a region a value can be read only after it is an argument or a
 * result of an earlier operation there. Copy and Repeat have their own rules, and every other kind
 * uses compute_rules_hold. The first failure found is returned.
 */
#include "vyr_codegen/mid/validate.hpp"

#include <fmt/format.h>

namespace vyr_codegen::mid {

using vyr_support::dbg;

std::string ProgramError::message() const { return vyr_support::debug(*this); }

void ProgramError::debug_fmt(DebugWriter& w) const {
  // A ProgramError holds either a message or a LayoutError. A non-null invalid_message selects the
  // first.
  if (const std::string* m = invalid_message()) {
    w.tuple("Invalid").field(*m).finish();
  } else {
    w.tuple("Layout").field(std::get<LayoutError>(value_)).finish();
  }
}

namespace {

using Kind = MidOperationKind;

const TensorType& type_of(const MidGraph& graph, MidValueId id) { return graph.values[id.index()].tensor_type; }

// Aligned at the last axis, every extent of `input` is 1 or equal to the
// result's.
bool broadcasts_to(const TensorShape& input, const TensorShape& result) {
  // Shapes are aligned at the last axis. For example, [8] against [4,8] gives lead 1 and 8==8, so
  // it passes. [4] against [4,8] fails, because 4 is compared with 8.
  if (input.rank() > result.rank()) return false;
  const size_t lead = result.rank() - input.rank();
  for (size_t d = 0; d < input.rank(); ++d) {
    const uint32_t e = input.dims[d];
    if (e != 1 && e != result.dims[lead + d]) return false;
  }
  return true;
}

bool window_fits_rank(const OperandWindow& window, size_t rank) {
  for (const WindowEntry& e : window.entries) {
    // Each entry needs an axis inside the rank and a non-empty range, start < end.
    if (e.axis >= rank || e.start >= e.end) return false;
  }
  return true;
}

// Rules of the compute kinds (everything but Copy and Repeat).
bool compute_rules_hold(const MidGraph& graph, const MidOperation& op) {
  if (op.results.empty()) return false;
  // Operands and output windows may be fewer than inputs and results. Entries pair up by position.
  if (op.operands.size() > op.inputs.size() || op.output_windows.size() > op.results.size()) return false;
  for (size_t k = 0; k < op.output_windows.size(); ++k) {
    if (!window_fits_rank(op.output_windows[k], type_of(graph, op.results[k]).shape.rank())) return false;
  }
  for (size_t k = 0; k < op.operands.size(); ++k) {
    const TensorShape& input = type_of(graph, op.inputs[k]).shape;
    const auto& indexing = op.operands[k].value;
    if (const auto* e = std::get_if<OperandIndexing::Elementwise>(&indexing)) {
      // An elementwise operand names the result it broadcasts to, so that index must exist.
      if (e->result >= op.results.size()) return false;
      if (!broadcasts_to(input, type_of(graph, op.results[e->result]).shape)) return false;
    } else if (const auto* l = std::get_if<OperandIndexing::Local>(&indexing)) {
      if (!window_fits_rank(l->window, input.rank())) return false;
    } else if (!window_fits_rank(std::get<OperandIndexing::Fragment>(indexing).window, input.rank())) {
      return false;
    }
  }
  if (const auto* gemm = op.kind.get_if<Kind::Gemm>()) {
    // Gemm needs at least two inputs, exactly one result, and non-zero inner_block and
    // output_columns.
    if (op.inputs.size() < 2 || op.results.size() != 1 || gemm->inner_block == 0 || gemm->output_columns == 0) {
      return false;
    }
  }
  if (const auto* cast = op.kind.get_if<Kind::Cast>()) {
    if (op.inputs.empty() || op.results.size() != 1 || op.operands.size() != 1) return false;
    const TensorType& input = type_of(graph, op.inputs[0]);
    const TensorType& result = type_of(graph, op.results[0]);
    // A cast needs exactly one result and one operand indexing, precisions equal to its payload,
    // and an unchanged shape.
    if (input.format.precision != cast->from || result.format.precision != cast->to) return false;
    if (input.shape != result.shape) return false;
  }
  return true;
}

bool repeat_rules_hold(const MidOperation& op, const MidRepeat& r) {
  // Each carried input yields one result.
  if (r.count == 0 || r.carried_inputs != op.results.size()) return false;
  // The sum is compared without wrapping.
  if (r.carried_inputs > op.inputs.size() || r.invariant_inputs != op.inputs.size() - r.carried_inputs) return false;
  if (r.body.yields.size() != op.results.size()) return false;
  // The body takes one argument per operation input plus one per iterated sequence. repeat_kind on
  // one input with one sequence gives 2.
  if (r.body.arguments.size() != op.inputs.size() + r.iterated_inputs.size()) return false;
  for (const auto& sequence : r.iterated_inputs) {
    // Each sequence supplies exactly count values.
    if (sequence.size() != r.count) return false;
  }
  return true;
}

ProgramError multiply_defined(MidValueId id) {
  return ProgramError::invalid(fmt::format("invalid or multiply defined value {}", dbg(id)));
}

}  // namespace

std::expected<void, ProgramError> MidGraph::validate() const {
  for (size_t i = 0; i < values.size(); ++i) {
    const MidValue& v = values[i];
    // An identifier must equal the value's position, and its root must lie inside the table.
    if (v.id.index() != i || v.root.index() >= values.size()) {
      return std::unexpected(ProgramError::invalid(fmt::format("invalid value binding {}", dbg(v.id))));
    }
    const uint16_t t = v.tensor_type.format.layout.tiling.tile_count;
    if (t == 0) return std::unexpected(ProgramError::layout(LayoutError::empty_tile_group()));
    if (t > tile_count) return std::unexpected(ProgramError::layout(LayoutError::tile_capacity(t, tile_count)));
    // Owners are checked against both the value's tile count and the graph's.
    if (auto owned = v.owners.validate(t, tile_count); !owned) {
      return std::unexpected(ProgramError::layout(owned.error()));
    }
  }
  std::vector<MidValueId> arguments;
  arguments.reserve(inputs.size());
  for (const MidInput& input : inputs) arguments.push_back(input.value);
  // Shared with every nested body, so identifiers stay unique across all regions.
  std::set<MidValueId> defined;
  return validate_region(arguments, operations, outputs, defined);
}

std::expected<void, ProgramError> MidGraph::validate_region(std::span<const MidValueId> arguments,
                                                            std::span<const MidOperation> region,
                                                            std::span<const MidValueId> yields,
                                                            std::set<MidValueId>& defined) const {
  std::set<MidValueId> available;
  for (MidValueId a : arguments) {
    // Arguments must be in range and not yet defined, so a body's arguments cannot reuse outer
    // values.
    if (a.index() >= values.size() || !defined.insert(a).second) return std::unexpected(multiply_defined(a));
    available.insert(a);
  }

  for (const MidOperation& op : region) {
    const auto* repeat = op.kind.get_if<Kind::Repeat>();
    auto unavailable = [&](MidValueId v) {
      return ProgramError::invalid(fmt::format("operation {} reads unavailable value {}", dbg(op.source), dbg(v)));
    };
    // Inputs are checked before this operation's results become available, so an operation cannot
    // read its own results.
    for (MidValueId v : op.inputs) {
      if (!available.contains(v)) return std::unexpected(unavailable(v));
    }
    if (repeat != nullptr) {
      // The iterated sequences are read by the Repeat itself, in the enclosing region.
      for (const auto& sequence : repeat->repeat.iterated_inputs) {
        for (MidValueId v : sequence) {
          if (!available.contains(v)) return std::unexpected(unavailable(v));
        }
      }
    }

    for (MidValueId r : op.results) {
      // Results enter `defined` before the body is checked, so the body cannot define them again.
      if (r.index() >= values.size() || !defined.insert(r).second) return std::unexpected(multiply_defined(r));
    }

    bool valid = true;
    if (op.kind.is<Kind::Copy>()) {
      valid = op.inputs.size() == 1 && op.results.size() == 1 &&
              type_of(*this, op.inputs[0]).format.precision == type_of(*this, op.results[0]).format.precision;
    } else if (repeat != nullptr) {
      const MidRegion& body = repeat->repeat.body;
      // The body gets its own available set, so it sees only its arguments and its own results.
      if (auto checked = validate_region(body.arguments, body.operations, body.yields, defined); !checked) {
        return checked;
      }
      valid = repeat_rules_hold(op, repeat->repeat);
    } else {
      valid = compute_rules_hold(*this, op);
    }
    // Aliases are checked for every kind, but only for their index ranges.
    for (const auto& [result, input] : op.output_aliases) {
      if (result >= op.results.size() || input >= op.inputs.size()) valid = false;
    }
    if (!valid) {
      return std::unexpected(ProgramError::invalid(fmt::format("invalid executable operation {}", dbg(op.source))));
    }

    // Results become readable only after every check has passed.
    available.insert(op.results.begin(), op.results.end());
  }

  for (MidValueId y : yields) {
    // Yields must be readable in this region itself. Values of a nested body do not count.
    if (!available.contains(y)) {
      return std::unexpected(ProgramError::invalid(fmt::format("region yields unavailable value {}", dbg(y))));
    }
  }
  return {};
}

}  // namespace vyr_codegen::mid
