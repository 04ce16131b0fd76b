#include "vyr_codegen/low/graph.hpp"

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::graph {

std::optional<BlockValueId> ShardDefinition::source() const {
  if (const auto* a = std::get_if<Alias>(&value)) return a->source;
  if (const auto* a = std::get_if<WritableAlias>(&value)) return a->source;
  if (const auto* a = std::get_if<ShiftedAlias>(&value)) return a->source;
  return std::nullopt;
}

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
  const kernel::binding::KernelRequirements& requirements = metadata->requirements;
  if (inputs.size() != requirements.inputs.size() || outputs.size() != requirements.outputs.size()) {
    return std::unexpected(KernelError::requirement_mismatch());
  }
  for (const auto& group : requirements.operand_groups) {
    for (const MemoryOperand& operand : group) {
      const size_t views = operand.kind == MemoryOperand::Kind::Output ? outputs.size() : inputs.size();
      if (operand.index >= views) return std::unexpected(KernelError::requirement_mismatch());
    }
  }
  std::vector<TensorStorage> input_storages;
  input_storages.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) input_storages.push_back({requirements.inputs[i], inputs[i].extents});
  std::vector<TensorStorage> output_storages;
  output_storages.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    output_storages.push_back({requirements.outputs[i], outputs[i].extents});
  }
  return kernel::binding::KernelCall::select(metadata->kind, input_storages, output_storages, objects);
}

}  // namespace vyr_codegen::low::graph

namespace vyr_codegen::low::expand {

std::string ExpansionError::message() const {
  switch (kind_) {
    case Kind::EmptyTileGroup:
      return "tile expansion requires a nonzero tile count";
    case Kind::UnknownValue:
      return fmt::format("value {} does not exist", vyr_support::debug(*value()));
    case Kind::ResultArity:
      return "operation must have exactly one result";
    case Kind::InvalidOperatorPlan:
      return "operator plan is incompatible with its values or block dimensions";
    case Kind::InvalidCopyPlan:
      return "copy policy is incompatible with its mapping or bindings";
    case Kind::InvalidRepeat:
      return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
    case Kind::RepeatRequiresInPlace:
      return fmt::format("repeat carried value {} cannot alias its body argument", *carried());
    case Kind::IdOverflow:
      return "too many logical shards or exchange phases";
    case Kind::Layout:
      return "invalid tensor layout: " + layout_error()->message();
    case Kind::Kernel:
      return "invalid kernel binding: " + kernel_error()->message();
    case Kind::Storage:
      return "invalid tensor storage view: " + storage_error()->message();
  }
  vyr_support::fatal("expansion error of an unknown kind");
}

void ExpansionError::debug_fmt(vyr_support::DebugWriter& w) const {
  static constexpr const char* names[] = {"EmptyTileGroup", "UnknownValue", "ResultArity", "InvalidOperatorPlan",
                                          "InvalidCopyPlan", "InvalidRepeat", "RepeatRequiresInPlace",
                                          "IdOverflow", "Layout", "Kernel", "Storage"};
  const char* name = names[static_cast<size_t>(kind_)];
  if (const auto* v = value()) {
    w.tuple(name).field(*v).finish();
  } else if (const auto* c = carried()) {
    w.tuple(name).field(*c).finish();
  } else if (const auto* e = layout_error()) {
    w.tuple(name).field(*e).finish();
  } else if (const auto* e = kernel_error()) {
    w.tuple(name).field(*e).finish();
  } else if (const auto* e = storage_error()) {
    w.tuple(name).field(*e).finish();
  } else {
    w.write(name);
  }
}

const vyr_support::Error* ExpansionError::cause() const {
  if (const auto* e = layout_error()) return e;
  if (const auto* e = kernel_error()) return e;
  if (const auto* e = storage_error()) return e;
  return nullptr;
}

}  // namespace vyr_codegen::low::expand
