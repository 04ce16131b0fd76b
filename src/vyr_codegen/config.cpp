/*
 * Both with_input overloads end in the rvalue one, which replaces the format in place.
 */
#include "vyr_codegen/config.hpp"

namespace vyr_codegen::config {

// Copies, so the original stays unchanged.
PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) const& {
  return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) && {
  input_formats.insert_or_assign(value, std::move(format));
  return std::move(*this);
}

}  // namespace vyr_codegen::config
