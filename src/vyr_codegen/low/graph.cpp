#include "vyr_codegen/low/graph.hpp"

#include "vyr_codegen/kernel/build.hpp"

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
