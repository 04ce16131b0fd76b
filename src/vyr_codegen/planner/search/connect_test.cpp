/*
 * Checks `connect` on a graph whose only operation is gelu of `x`. Storage already in the wanted
 * layout gains no copy; another layout gains one copy ahead of the implementation. An
 * implementation with no inputs yields just the boundary's inputs, and a fragment reading an
 * unknown value reports the connect error.
 */
#include "vyr_codegen/planner/search/connect.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/planner/candidates/catalogue.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::linear;
using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::search;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::planner::candidates::Boundary;
using vyr_codegen::planner::candidates::BoundaryValue;
using vyr_codegen::planner::candidates::Candidate;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;
using vyr_codegen::tensor::layout::TensorType;

// u (unused host input), x; y = gelu(x); the gelu candidate that reads x
// row-sharded over 2 tiles.
struct Gelu {
  HighGraph g;
  PipelineConfig config;
  ValueId u, x, y;
  Candidate implementation;

  // Keeps the last catalogue candidate of operation 0 whose first input wants row-sharded over 2
  // tiles; the check at the end fails if none matched, since a default candidate has no
  // operations.
  Gelu() {
    config.tiles = 2;
    u = ok(g.host_input("u", {2, 8}));
    x = ok(g.host_input("x", {2, 8}));
    y = ok(g.gelu(x));
    EXPECT_TRUE(g.set_outputs({y}));
    config = std::move(config).with_input(x, f16(Layout::row_sharded(2)));
    auto lists = vyr_codegen::planner::candidates::catalogue(g, vyr_codegen::planner::boundary_layouts(g, config), config);
    EXPECT_TRUE(lists);
    for (const Candidate& c : lists->at(0)) {
      if (c.fragment.values[c.fragment.inputs[0].value.index()].tensor_type.format.layout == Layout::row_sharded(2)) {
        implementation = c;
      }
    }
    EXPECT_FALSE(implementation.fragment.operations.empty());
  }

  static TensorFormat f16(Layout l) { return {Precision::f16(), std::move(l)}; }
  // A 2x8 f16 value in layout `l` with default owners.
  BoundaryValue stored(Layout l) const { return BoundaryValue{TensorType{{{2, 8}}, f16(std::move(l))}, {}}; }
};

TEST(Connect, OperandInWantedTypeNeedsNoCopy) {
  const Gelu t;
  // `u` is never read by gelu, yet it still becomes an input, showing that every boundary value is
  // taken in value order.
  const Boundary b{{t.u, t.stored(Layout::row_sharded(1))}, {t.x, t.stored(Layout::row_sharded(2))}};
  const auto r = connect(t.g, 0, std::span(&b, 1), t.implementation);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Candidate& c = r->front();
  ASSERT_EQ(c.fragment.inputs.size(), 2u);  // every boundary value, in value order
  EXPECT_EQ(c.fragment.inputs[0].name, "u");
  EXPECT_EQ(c.fragment.inputs[1].name, "x");
  ASSERT_EQ(c.fragment.operations.size(), t.implementation.fragment.operations.size());
  EXPECT_EQ(c.fragment.operations[0].inputs[0], c.bindings.at(t.x));
  EXPECT_EQ(c.next_operation, 1u);
  EXPECT_EQ(c.fragment.outputs.size(), t.implementation.fragment.outputs.size());
  EXPECT_EQ(c.bindings.at(t.y), c.fragment.outputs.back());
  // `connect` leaves the estimate default; costing happens later, outside this function.
  EXPECT_EQ(c.fragment.estimate, vyr_codegen::estimate::mid::MidEstimate{});
}

TEST(Connect, OperandInOtherLayoutIsConvertedOnce) {
  const Gelu t;
  const std::vector<Boundary> maps{
      Boundary{{t.x, t.stored(Layout::row_sharded(2))}},
      Boundary{{t.x, t.stored(linear(2, 4))}},
  };
  // The second map stores `x` in `linear(2, 4)`, not the wanted row-sharded layout, so only its
  // candidate needs a conversion.
  const auto r = connect(t.g, 0, maps, t.implementation);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const Candidate& converted = (*r)[1];
  ASSERT_EQ(converted.fragment.operations.size(), t.implementation.fragment.operations.size() + 1);
  const auto& copy = converted.fragment.operations[0];
  EXPECT_TRUE(std::holds_alternative<MidOperationKind::Copy>(copy.kind.value));
  EXPECT_EQ(copy.source, t.g.operations[0].id);
  EXPECT_EQ(copy.inputs[0], converted.bindings.at(t.x));
  EXPECT_EQ(converted.fragment.operations[1].inputs[0], copy.results[0]);
  // The first map's candidate holds no copy.
  EXPECT_EQ((*r)[0].fragment.operations.size(), t.implementation.fragment.operations.size());
}

TEST(Connect, ImplementationWithoutInputs) {
  const Gelu t;
  // A default candidate with no inputs, operations or outputs: the connected fragment keeps only
  // the boundary's input, and nothing is bound to results.
  Candidate none;
  none.fragment.tile_count = 2;
  none.next_operation = 1;
  const Boundary b{{t.x, t.stored(Layout::row_sharded(2))}};
  const auto r = connect(t.g, 0, std::span(&b, 1), none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().fragment.inputs.size(), 1u);
  EXPECT_TRUE(r->front().fragment.operations.empty());
  EXPECT_TRUE(r->front().fragment.outputs.empty());
}

TEST(Connect, RefusedAppendIsReported) {
  const Gelu t;
  const Boundary b{{t.x, t.stored(Layout::row_sharded(2))}};
  Candidate wrong = t.implementation;  // its operation reads a value it does not have
  // Index 99 names no value of the fragment, so `append_fragment` refuses and `connect` returns
  // its own message.
  wrong.fragment.operations[0].inputs[0] = vyr_codegen::mid::MidValueId(99);
  const auto r = connect(t.g, 0, std::span(&b, 1), wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid planner fragment: connecting implementation");
}

}  // namespace
