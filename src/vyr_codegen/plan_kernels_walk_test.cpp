// The order in which kernel planning registers compilation units: a repeat
// body is planned where its step stands, before the steps after it.
#include <gtest/gtest.h>

#include "vyr_codegen/lib.hpp"
#include "vyr_codegen/low/passes/testing.hpp"

namespace {

using namespace vyr_codegen;
using namespace vyr_codegen::low::testing;

// A run over F16 operands of `elements` each: `operands` inputs, one output.
low::graph::KernelRun f16(mid::MidOperationKind kind, size_t operands, uint32_t elements) {
  // Input k refers to BlockValueId(k) for k below `operands`, and the output is always
  // BlockValueId(7). Every operand requires F16 format and has `elements` dense elements.
  auto metadata = std::make_shared<low::graph::KernelRunMetadata>();
  metadata->kind = std::move(kind);
  low::graph::KernelRun run;
  for (size_t i = 0; i < operands; ++i) {
    metadata->requirements.inputs.push_back(format(Precision::f16()));
    run.inputs.push_back({BlockValueId(static_cast<uint32_t>(i)), dense({elements})});
  }
  metadata->requirements.outputs.push_back(format(Precision::f16()));
  run.outputs.push_back({BlockValueId(7), dense({elements})});
  run.metadata = std::move(metadata);
  return run;
}

// Gives the units' names in registration order, or on failure a one-element list holding the error
// message, so a failure appears in the case's comparison.
std::vector<std::string> unit_names(const low::graph::TileGraph& g) {
  const auto objects = plan_kernels(g);
  if (!objects) return {objects.error().message()};
  std::vector<std::string> names;
  for (const auto& unit : objects->units) names.push_back(unit.name);
  return names;
}

// In every case worker_support comes last. The kernel units follow the order in which steps
// appear, with repeat bodies expanded in place.
TEST(PlanKernelsWalk, RepeatBodiesArePlannedWhereTheyStand) {
  struct Case {
    const char* name;
    // Builds the region of `g`.
    void (*build)(low::graph::TileGraph& g);
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"repeat before a later step",
       [](low::graph::TileGraph& g) {
         auto gelu = add_kernel(g, f16({mid::MidOperationKind::Gelu{}}, 1, 64));
         auto add = add_kernel(g, f16({mid::MidOperationKind::Add{}}, 2, 64));
         // The repeat comes first, so add's codelet and wrapper are registered before gelu's unit.
         g.region.operations = {repeat_step({add}, {}), gelu};
       },
       {"add_f16_codelet", "add_f16_wrapper", "gelu_tanh_approx_f16", "worker_support"}},
      {"nested repeat before the rest of its outer body",
       [](low::graph::TileGraph& g) {
         auto gelu = add_kernel(g, f16({mid::MidOperationKind::Gelu{}}, 1, 64));
         auto add = add_kernel(g, f16({mid::MidOperationKind::Add{}}, 2, 64));
         // The inner repeat precedes gelu within the outer body, so add's units still come first.
         g.region.operations = {repeat_step({repeat_step({add}, {}), gelu}, {})};
       },
       {"add_f16_codelet", "add_f16_wrapper", "gelu_tanh_approx_f16", "worker_support"}},
      {"outer step before a later repeat",
       [](low::graph::TileGraph& g) {
         auto gelu = add_kernel(g, f16({mid::MidOperationKind::Gelu{}}, 1, 64));
         auto add = add_kernel(g, f16({mid::MidOperationKind::Add{}}, 2, 64));
         // gelu is the first step, so its unit precedes those of the later repeat's add.
         g.region.operations = {gelu, repeat_step({add}, {})};
       },
       {"gelu_tanh_approx_f16", "add_f16_codelet", "add_f16_wrapper", "worker_support"}},
  };
  for (const Case& c : cases) {
    // A fresh graph for each case, so kernels added by earlier cases do not carry over.
    low::graph::TileGraph g;
    c.build(g);
    EXPECT_EQ(unit_names(g), c.units) << c.name;
  }
}

}  // namespace
