// The host reference evaluator: every value a graph defines, computed in f32
// on the host. Given the package's precision maps it rounds each result to
// the precision the device stores it in and each GEMM's operands to the
// precision the matrix units multiply in, so the host tracks the device's
// quantisation step by step; with empty maps it computes in plain f32.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/diagnostic/error.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::diagnostic {

using vyr_codegen::package::MultiplyPrecisions;
using vyr_codegen::package::ValuePrecisions;

// Evaluates `operations` in order (the graph's top level or a repeat body),
// adding every result to `tensors`; `graph` supplies the value sequences.
// Every operand must already be in `tensors`. On error the map holds what
// was computed before it.
std::expected<void, vyr_support::AnyError> evaluate_operations(std::span<const vyr_codegen::graph::Operation> operations,
                                                               const vyr_codegen::graph::HighGraph& graph,
                                                               TensorMap& tensors,
                                                               const ValuePrecisions& value_precisions,
                                                               const MultiplyPrecisions& multiply_precisions);

// Whether evaluating `operations` multiplies matrices (host_sgemm): a GEMM
// or an attention among them or in a repeat body.
bool multiplies_matrices(std::span<const vyr_codegen::graph::Operation> operations);

// Right-aligned broadcasting of two dimension lists.
std::expected<std::vector<uint32_t>, DiagnosticError> broadcast_shape(std::span<const uint32_t> a,
                                                                      std::span<const uint32_t> b);
// Row-major coordinates of a flat index, last axis fastest.
std::vector<uint64_t> decode_index(uint64_t index, std::span<const uint32_t> dims);
// Element-wise sum with broadcasting.
std::expected<HostTensor, DiagnosticError> add(const HostTensor& a, const HostTensor& b);
// Copies of the tensors of `ids`, in order.
std::vector<HostTensor> repeat_values(std::span<const ValueId> ids, const TensorMap& tensors);

}  // namespace vyr_e2e_test::diagnostic
