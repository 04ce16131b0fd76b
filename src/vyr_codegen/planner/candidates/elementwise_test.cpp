/*
 * Tests of the element-wise generator, called directly with the type and layout maps that
 * `catalogue` would pass. The fixture `Mlp` builds sum = x + b and y = gelu(sum) on four tiles,
 * giving every value FP16 row_sharded(4) as its type and two candidate layouts. `shapes` reduces
 * each candidate to its next operation, its last mid kind and its result layout, for compact
 * comparison. The tests cover the exact fragment of a plain gelu, fusion of add into bias-gelu and
 * each condition that blocks it, a repeated operand, the unsupported broadcast and precision
 * cases, and layouts that are skipped.
 */
#include "vyr_codegen/planner/candidates/elementwise.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::linear;
using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::candidates;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::RegionBuilder;
using vyr_codegen::graph::RepeatArguments;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::planner::BoundaryLayouts;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorFormat;
namespace elementwise = vyr_codegen::planner::candidates::elementwise;
using Ids = std::vector<ValueId>;

const MidOperationKind kGelu{MidOperationKind::Gelu{}};
const MidOperationKind kAdd{MidOperationKind::Add{}};

// x + b then gelu of the sum, [16, 64] FP16 on four tiles, with the working
// maps the catalogue would hand over.
struct Mlp {
  HighGraph g;
  ValueId x, b, sum, y;
  PipelineConfig config;
  TypeMap types;
  LayoutSets layouts;

  // With `build` false the graph is left empty, so a test adds its own values and then calls
  // `set_types`.
  explicit Mlp(bool build = true) {
    config.tiles = 4;
    if (!build) return;
    x = ok(g.host_input("x", {16, 64}));
    b = ok(g.parameter("b", {16, 64}));
    sum = ok(g.add(x, b));
    y = ok(g.gelu(sum));
    EXPECT_TRUE(g.set_outputs({y}));
    set_types();
  }

  // Resets the type and layouts of every value in the graph. It must be rerun after values are
  // added, and it overwrites earlier layout edits.
  void set_types() {
    for (const auto& [value, shape] : g.shapes) {
      types[value] = TensorType{shape, {Precision::f16(), Layout::row_sharded(4)}};
      layouts[value] = {Layout::row_sharded(4), linear(4, 4)};
    }
  }

  // Sixteen tiles and one row per tile for the gelu result: the layout in
  // which fused candidates can be costed.
  void fusable() {
    config.tiles = 16;
    layouts[y] = {Layout::row_sharded(16)};
  }

  // Derived afresh from the current graph and config on each call.
  BoundaryLayouts boundary() const { return vyr_codegen::planner::boundary_layouts(g, config); }

  std::vector<Candidate> generate(size_t index, const MidOperationKind& kind) const {
    return generate(index, kind, boundary());
  }
  std::vector<Candidate> generate(size_t index, const MidOperationKind& kind, const BoundaryLayouts& map) const {
    auto r = elementwise::generate(g, index, types, map, config, kind, layouts);
    // A failure is recorded and an empty list is returned, so the test keeps running.
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return std::move(*r);
  }
};

struct Shape {
  uint64_t next;
  // Compared against kAddIndex, kGeluIndex or kBiasGeluIndex.
  size_t kind;  // variant index of the mid operation
  Layout layout;
  bool operator==(const Shape&) const = default;
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "next " << s.next << " kind " << s.kind << " " << vyr_support::debug(s.layout);
}

std::vector<Shape> shapes(const std::vector<Candidate>& list) {
  std::vector<Shape> out;
  for (const Candidate& c : list) {
    // The last mid operation is the one the generator appended, after the fragment's inputs.
    const MidOperation& op = c.fragment.operations.back();
    out.push_back({c.next_operation, op.kind.index(),
                   c.fragment.values[op.results[0].index()].tensor_type.format.layout});
  }
  return out;
}

const size_t kAddIndex = MidOperationKind{MidOperationKind::Add{}}.index();
const size_t kGeluIndex = MidOperationKind{MidOperationKind::Gelu{}}.index();
const size_t kBiasGeluIndex = MidOperationKind{MidOperationKind::BiasGelu{}}.index();

TEST(ElementwiseCandidates, PlainCandidateFragment) {
  Mlp m;
  // A single layout gives exactly one candidate.
  m.layouts[m.y] = {Layout::row_sharded(4)};
  const auto list = m.generate(1, kGelu);
  ASSERT_EQ(list.size(), 1u);
  const Candidate& c = list[0];
  const TensorType t{{16, 64}, {Precision::f16(), Layout::row_sharded(4)}};
  EXPECT_EQ(c.next_operation, 2u);
  EXPECT_EQ(c.fragment.tile_count, 4);
  // sum is not a graph input, so it enters the fragment under a name built from its value id, as a
  // host input.
  EXPECT_EQ(c.fragment.inputs,
            (std::vector<MidInput>{{fmt::format("value.{}", m.sum.value), MidValueId(0), InputKind::HostInput}}));
  EXPECT_EQ(c.fragment.values, (std::vector<MidValue>{{MidValueId(0), OwnerMap{}, t, m.sum, MidValueId(0)},
                                                      {MidValueId(1), OwnerMap{}, t, m.y, MidValueId(1)}}));
  MidOperation op;
  op.source = m.g.operations[1].id;
  op.inputs = {MidValueId(0)};
  op.results = {MidValueId(1)};
  op.kind = kGelu;
  op.operands = {OperandIndexing::elementwise(0)};
  EXPECT_EQ(c.fragment.operations, std::vector<MidOperation>{op});
  EXPECT_EQ(c.fragment.outputs, std::vector<MidValueId>{MidValueId(1)});
  EXPECT_EQ(c.bindings, (std::map<ValueId, MidValueId>{{m.sum, MidValueId(0)}, {m.y, MidValueId(1)}}));
  // Costed by pruning.
  EXPECT_GT(c.fragment.estimate.cost.cycles, 0u);
}

TEST(ElementwiseCandidates, AddFollowedByGeluOfItsSumAlsoFuses) {
  Mlp m;
  // The fused candidates take the gelu result's layouts. The device's
  // bias-GeLU reads one row of the second operand per tile, so only a layout
  // with one row per tile can be costed; the others are dropped by pruning.
  m.config.tiles = 16;
  m.layouts[m.y] = {Layout::row_sharded(16), Layout::row_sharded(2)};
  const auto list = m.generate(0, kAdd);
  // The plain variant comes first, over sum's two layouts in set order. The fused variant follows,
  // over y's layouts, where row_sharded(2) is dropped by pruning.
  EXPECT_EQ(shapes(list), (std::vector<Shape>{{1, kAddIndex, Layout::row_sharded(4)},
                                              {1, kAddIndex, linear(4, 4)},
                                              {2, kBiasGeluIndex, Layout::row_sharded(16)}}));
  ASSERT_EQ(list.size(), 3u);
  const Candidate& fused = list.back();
  EXPECT_EQ(fused.fragment.operations.back().source, m.g.operations[1].id);
  EXPECT_EQ(fused.fragment.operations.back().inputs, (std::vector<MidValueId>{MidValueId(0), MidValueId(1)}));
  EXPECT_EQ(fused.fragment.inputs, (std::vector<MidInput>{{"x", MidValueId(0), InputKind::HostInput},
                                                          {"b", MidValueId(1), InputKind::Parameter}}));
  EXPECT_EQ(fused.bindings, (std::map<ValueId, MidValueId>{{m.x, MidValueId(0)}, {m.b, MidValueId(1)},
                                                           {m.y, MidValueId(2)}}));
  // In the plain candidate, x and b take mid values 0 and 1, so the sum is value 2.
  EXPECT_EQ(list[0].bindings.at(m.sum), MidValueId(2));
  // The gelu still gets its own candidates.
  EXPECT_EQ(shapes(m.generate(1, kGelu)), (std::vector<Shape>{{2, kGeluIndex, Layout::row_sharded(2)},
                                                              {2, kGeluIndex, Layout::row_sharded(16)}}));
}

TEST(ElementwiseCandidates, NoFusionWhenTheSumIsNeededElsewhere) {
  struct Case {
    const char* what;
    std::function<void(Mlp&, BoundaryLayouts&)> change;
  };
  // Each case breaks one condition of `fuses_with_next`. `change` runs before `fusable`, so
  // `fusable`'s tile count and y layout are applied last.
  const Case cases[] = {
      {"sum is a graph output", [](Mlp& m, BoundaryLayouts& map) {
         ASSERT_TRUE(m.g.set_outputs({m.y, m.sum}));
         map = m.boundary();
       }},
      {"sum has a configured layout", [](Mlp& m, BoundaryLayouts& map) { map[m.sum] = Layout::row_sharded(4); }},
      {"sum read by a later operation", [](Mlp& m, BoundaryLayouts& map) {
         // Adds a third operation reading sum after the gelu, so the sum is needed past the fused
         // pair.
         ok(m.g.add(m.y, m.sum));
         m.set_types();
         map = m.boundary();
       }},
      {"sum read by a later repeat's sequence", [](Mlp& m, BoundaryLayouts& map) {
         const auto seq = m.g.value_sequence("s", {m.sum});
         ASSERT_TRUE(seq);
         auto body = [](RegionBuilder& region, const RepeatArguments& args) -> std::expected<Ids, GraphError> {
           auto a = region.add(args.carried[0], args.sequences[0]);
           if (!a) return std::unexpected(a.error());
           return Ids{*a};
         };
         ASSERT_TRUE(m.g.repeat(1, {m.y}, {}, {*seq}, body));
         m.set_types();
         map = m.boundary();
       }},
  };
  {
    Mlp m;
    m.fusable();
    const auto list = shapes(m.generate(0, kAdd));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().kind, kBiasGeluIndex);
  }
  for (const Case& c : cases) {
    Mlp m;
    BoundaryLayouts map = m.boundary();
    c.change(m, map);
    m.fusable();
    const auto list = shapes(m.generate(0, kAdd, map));
    EXPECT_FALSE(list.empty()) << c.what;
    for (const Shape& s : list) EXPECT_EQ(s.kind, kAddIndex) << c.what;
  }
}

TEST(ElementwiseCandidates, NoFusionForOtherNeighbours) {
  // gelu then add; add followed by a gelu of another value.
  Mlp m(false);
  const ValueId x = ok(m.g.host_input("x", {16, 64}));
  const ValueId g0 = ok(m.g.gelu(x));
  const ValueId s = ok(m.g.add(g0, x));
  ok(m.g.gelu(x));
  ok(m.g.gelu(s));
  m.set_types();
  m.config.tiles = 16;
  // One layout per value on sixteen tiles, so each operation has exactly one candidate.
  for (const auto& [value, shape] : m.g.shapes) m.layouts[value] = {Layout::row_sharded(16)};
  for (size_t i : {0u, 1u}) {
    const auto list = shapes(m.generate(i, i == 0 ? kGelu : kAdd));
    EXPECT_EQ(list.size(), 1u) << i;
    for (const Shape& shape : list) EXPECT_EQ(shape.next, i + 1) << i;
  }
}

TEST(ElementwiseCandidates, OperandNamedTwiceIsOneInput) {
  Mlp m(false);
  const ValueId x = ok(m.g.host_input("x", {16, 64}));
  // Both operands are the same value.
  ok(m.g.add(x, x));
  m.set_types();
  m.layouts[m.g.operations[0].outputs[0]] = {Layout::row_sharded(4)};
  const auto list = m.generate(0, kAdd);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].fragment.inputs.size(), 1u);
  // One fragment input referenced by both operand positions.
  EXPECT_EQ(list[0].fragment.operations[0].inputs, (std::vector<MidValueId>{MidValueId(0), MidValueId(0)}));
}

TEST(ElementwiseCandidates, BroadcastAndNonFp16OperandsAreNotImplemented) {
  const PlanningError expected = PlanningError::unimplemented("broadcast or non-FP16 elementwise candidates");
  EXPECT_EQ(expected.message(), "broadcast or non-FP16 elementwise candidates construction is not implemented");
  {
    Mlp m(false);
    // A [256] bias against a [64, 256] operand is a shape mismatch, so it fails as broadcast.
    const ValueId x = ok(m.g.host_input("x", {64, 256}));
    const ValueId bias = ok(m.g.parameter("bias", {256}));
    ok(m.g.add(x, bias));
    m.set_types();
    auto r = elementwise::generate(m.g, 0, m.types, m.boundary(), m.config, kAdd, m.layouts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
  for (Precision p : {Precision::f32(), Precision::f8f143(0), Precision::f8f143(1)}) {
    Mlp m(false);
    const ValueId x = ok(m.g.host_input("x", {16, 64}));
    ok(m.g.gelu(x));
    m.set_types();
    // Only the operand's recorded precision changes, and that alone triggers the error.
    m.types[x].format.precision = p;
    auto r = elementwise::generate(m.g, 0, m.types, m.boundary(), m.config, kGelu, m.layouts);
    ASSERT_FALSE(r) << vyr_support::debug(p);
    EXPECT_EQ(r.error(), expected);
  }
  // The result's own type is not examined.
  Mlp m;
  m.types[m.y].format.precision = Precision::f32();
  // An FP32 result type is ignored, so candidates are still produced.
  EXPECT_FALSE(m.generate(1, kGelu).empty());
}

TEST(ElementwiseCandidates, LayoutsOutsideTheTileCountOrShapeAreSkipped) {
  Mlp m;
  Layout none = Layout::row_sharded(4);
  // A layout that claims zero tiles.
  none.tiling.tile_count = 0;
  // 16 rows do not split into 32 row shards.
  m.layouts[m.y] = {Layout::row_sharded(8), none, Layout::row_sharded(32), Layout::row_sharded(2)};
  // row_sharded(8) exceeds four tiles, `none` has zero tiles, and 32 shards cannot split 16 rows,
  // so only row_sharded(2) remains.
  EXPECT_EQ(shapes(m.generate(1, kGelu)), (std::vector<Shape>{{2, kGeluIndex, Layout::row_sharded(2)}}));
  m.layouts[m.y] = {Layout::row_sharded(4)};
  EXPECT_EQ(m.generate(1, kGelu).size(), 1u);
  // Only layouts wider than the four tiles: nothing.
  m.layouts[m.y] = {Layout::row_sharded(8)};
  // An empty list is a success here, not an error.
  EXPECT_TRUE(m.generate(1, kGelu).empty());
}

}  // namespace
