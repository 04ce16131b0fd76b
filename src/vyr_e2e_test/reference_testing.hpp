// A small compiled workload loaded on a simulated card, for the tests of
// the runs built on the reference run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::testing {

// x [2, 4] (host input) times w [4, 3] (weight), every value F16, loaded on
// a simulated card whose host exchange streams the three bindings.
struct LoadedReference {
  vyr_codegen::graph::HighGraph graph;
  CompiledPackage package;
  device_testing::HostCallLayout layout;
  HostReference host;  // what the run must compute

  explicit LoadedReference(uint32_t invocations) {
    const ValueId x = graph.host_input("x", {2, 4}).value();
    const ValueId w = graph.parameter("w", {4, 3}).value();
    const ValueId y = graph.gemm(x, w).value();
    const BoundTensor bx = bound_tensor("x", x, {2, 4}, Precision::f16(), Layout::row_sharded(2));
    const BoundTensor bw = bound_tensor("w", w, {4, 3}, Precision::f16(), Layout::row_sharded(1));
    const BoundTensor by = bound_tensor("output.0", y, {2, 3}, Precision::f16(), Layout::row_sharded(2));
    package.application = vyr_driver::sim_testing::application(64);
    package.application.inputs = {bx.binding};
    package.application.weights = {bw.binding};
    package.application.outputs = {by.binding};
    layout = device_testing::with_host_calls(package.application, invocations);
    package.inputs = {bx.tensor, bw.tensor};
    package.outputs = {by.tensor};
    package.value_precisions = {{y, Precision::f16()}};
    ::testing::internal::CaptureStdout();
    auto prepared = prepare_reference(graph, package, false, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    if (!prepared) vyr_support::fatal(prepared.error().message());
    host = std::move(*prepared);
  }

  // The output bytes of a card that computed `values` for "output.0".
  std::vector<uint8_t> answer(std::vector<float> values) const {
    diagnostic::TensorMap tensors{{host.output.value, diagnostic::HostTensor{{2, 3}, std::move(values)}}};
    auto image =
        diagnostic::pack_bindings(package.application.outputs, std::span(&host.output, 1), tensors);
    if (!image) vyr_support::fatal(image.error().message());
    return *image;
  }
  std::vector<uint8_t> answer() const { return answer(host.reference); }
};

}  // namespace vyr_e2e_test::testing
