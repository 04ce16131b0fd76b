// The graph of each workload: fixed input names, shapes, operation order,
// repeat bodies, outputs and input storage formats. The run and check code
// relies on these names and shapes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

std::expected<void, RunError> validate_benchmark_shape(uint32_t rows, uint32_t inner, uint32_t columns);
std::expected<void, RunError> validate_mlp_benchmark_shape(uint32_t batch, uint32_t tokens, uint32_t model_dim,
                                                          uint32_t hidden);
// "right.{which}" for one block, else "right.{block}.{which}"; which is 0 for
// the up projection and 1 for the down projection.
std::string mlp_weight_name(uint32_t blocks, uint32_t block, uint32_t which);

// Builds the workload's graph into `graph` (empty on entry) and attaches its
// input formats to `pipeline`.
std::expected<void, vyr_support::AnyError> build_workload_graph(const Arguments& arguments, const Derived& derived,
                                                                vyr_codegen::graph::HighGraph& graph,
                                                                vyr_codegen::config::PipelineConfig& pipeline);

}  // namespace vyr_e2e_test
