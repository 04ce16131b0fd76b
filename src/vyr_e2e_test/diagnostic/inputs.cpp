/*
 * Builds the reference inputs: prepare_inputs runs prepare_input for each graph input on the pool,
 * collects the tensors into a map keyed by value id, then packs that map into the weight and input
 * images. Each input's elements come from a generator seeded by its value id, so they depend on
 * neither thread nor input order. A missing metadata entry or a packing error is returned as the
 * error.
 */
#include "vyr_e2e_test/diagnostic/inputs.hpp"

#include <algorithm>
#include <cmath>

#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/gaussian.hpp"
#include "vyr_e2e_test/vit.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

using vyr_codegen::graph::GraphInput;
using vyr_codegen::graph::InputKind;

// Weights are scaled by 1/sqrt of their row count (the only dimension of a
// vector) so that products keep unit scale; activations by a quarter.
float input_scale(const GraphInput& input, const DiagnosticTensor& entry) {
  // Anything that is not a Parameter, such as a host input, gets 0.25.
  if (input.kind != InputKind::Parameter) return 0.25f;
  // A scalar parameter has no dimension to scale by and is left unscaled.
  if (entry.shape.empty()) return 1.0f;
  // The second-to-last axis for rank two and up, axis 0 for a vector: a {768, 3072} weight gets
  // 1/sqrt(768) ≈ 0.036, and a {64} vector gets 1/8.
  const size_t axis = entry.shape.size() >= 2 ? entry.shape.size() - 2 : 0;
  return 1.0f / std::sqrt(static_cast<float>(entry.shape[axis]));
}

std::expected<HostTensor, AnyError> prepare_input(const GraphInput& input, std::span<const DiagnosticTensor> metadata,
                                                  bool reference_fp32) {
  auto entry = std::find_if(metadata.begin(), metadata.end(),
                            [&](const DiagnosticTensor& t) { return t.value == input.value; });
  if (entry == metadata.end()) return std::unexpected(AnyError(DiagnosticError::metadata_missing(input.name)));
  const float scale = input_scale(input, *entry);
  // The same value id gives the same seed, so the tensor is the same on every run.
  const uint64_t seed = input_seed_base ^ static_cast<uint64_t>(input.value.value);
  std::vector<float> values(input.shape.elements());
  for (uint64_t i = 0; i < values.size(); ++i) {
    // Where the ViT rule gives a value, that value is used as is, without the scale.
    const std::optional<float> vit_value = vit::random_input(input, seed, i);
    values[i] = vit_value ? *vit_value : gaussian(seed, i) * scale;
  }
  // With reference_fp32 the f32 draws are kept, so the host reference does not see the device's
  // storage rounding.
  if (!reference_fp32) {
    for (float& v : values) v = round_to_precision(v, entry->precision);
  }
  return HostTensor{input.shape, std::move(values)};
}

}  // namespace

std::expected<PreparedInputs, AnyError> prepare_inputs(const vyr_codegen::graph::HighGraph& graph,
                                                       const vyr_package::Application& application,
                                                       std::span<const DiagnosticTensor> metadata,
                                                       bool reference_fp32) {
  auto tensors = vyr_support::parallel_map(
      graph.inputs.size(), [&](size_t i) { return prepare_input(graph.inputs[i], metadata, reference_fp32); });
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  PreparedInputs prepared;
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    // parallel_map's results follow input order, so entry i belongs to graph.inputs[i].
    prepared.tensors.insert_or_assign(graph.inputs[i].value, std::move((*tensors)[i]));
  }
  // Packing reads the finished map, so it runs only after every input has been added.
  auto images = pack_inputs(application, metadata, prepared.tensors);
  if (!images) return std::unexpected(std::move(images.error()));
  prepared.weights = std::move(images->weights);
  prepared.inputs = std::move(images->inputs);
  return prepared;
}

}  // namespace vyr_e2e_test::diagnostic
