#include "vyr_codegen/planner/search/prune.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/planner/construction.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::search;
using vyr_codegen::estimate::mid::CopyCostCache;
using vyr_codegen::estimate::mid::MemoryObserver;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::OperationId;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::planner::candidates::Boundary;
using vyr_codegen::planner::candidates::BoundaryValue;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;
namespace construction = vyr_codegen::planner::construction;
namespace testing = vyr_codegen::mid::testing;

TensorType rows(uint16_t tiles) { return testing::f16({16, 64}, Layout::row_sharded(tiles)); }

// y = gelu(x) and z = x + w on four tiles, with candidates built by hand.
struct Graph {
  HighGraph g;
  ValueId x, w, y, z;
  Graph() {
    x = ok(g.host_input("x", {16, 64}));
    w = ok(g.parameter("w", {16, 64}));
    y = ok(g.gelu(x));
    z = ok(g.add(x, w));
  }

  // gelu(x) with x read in `in` and y produced in `out`; `detour` first
  // moves x to another layout and back, which costs time and memory.
  Candidate gelu(TensorType in, TensorType out, bool detour = false, OperationId source = OperationId(0)) const {
    Candidate c = Candidate::inputs(g, Boundary{{x, BoundaryValue{in, OwnerMap{}}}}, 4, 1);
    MidValueId operand = c.bindings.at(x);
    if (detour) {
      const MidValueId away = construction::copy(c.fragment, source, operand, rows(1), {});
      operand = construction::copy(c.fragment, source, away, out, {});
    } else {
      operand = construction::copy(c.fragment, source, operand, out, {});
    }
    const MidValueId result = construction::value(c.fragment, y, out, OwnerMap{});
    MidOperation op = testing::gelu(operand, result, source);
    op.operands = {OperandIndexing::elementwise(0)};
    c.fragment.operations.push_back(std::move(op));
    c.bindings[y] = result;
    c.fragment.outputs = {result};
    return c;
  }

  Candidate add(TensorType t) const {
    Candidate c = Candidate::inputs(g, Boundary{{x, {t, OwnerMap{}}}, {w, {t, OwnerMap{}}}}, 4, 2);
    const MidValueId result = construction::value(c.fragment, z, t, OwnerMap{});
    MidOperation op = testing::operation({MidOperationKind::Add{}}, {c.bindings.at(x), c.bindings.at(w)}, {result});
    op.operands = {OperandIndexing::elementwise(0), OperandIndexing::elementwise(0)};
    c.fragment.operations.push_back(std::move(op));
    c.bindings[z] = result;
    c.fragment.outputs = {result};
    return c;
  }

  // Hands x on unchanged, after an expensive round trip.
  Candidate pass_through(bool detour) const {
    Candidate c = Candidate::inputs(g, Boundary{{x, {rows(4), OwnerMap{}}}}, 4, 1);
    if (detour) {
      const MidValueId away = construction::copy(c.fragment, OperationId(0), c.bindings.at(x), rows(1), {});
      const MidValueId result = construction::value(c.fragment, y, rows(1), OwnerMap{});
      MidOperation op = testing::gelu(away, result);
      op.operands = {OperandIndexing::elementwise(0)};
      c.fragment.operations.push_back(std::move(op));
    }
    c.fragment.outputs = {c.bindings.at(x)};
    return c;
  }
};

// The next operation of a candidate is kept, so lists can be told apart.
std::vector<uint64_t> tags(const std::vector<Candidate>& list) {
  std::vector<uint64_t> out;
  for (const Candidate& c : list) out.push_back(c.next_operation);
  return out;
}

Candidate tagged(Candidate c, uint64_t tag) {
  c.next_operation = tag;
  return c;
}

std::vector<Candidate> pruned(std::vector<Candidate> list) {
  auto r = prune(std::move(list));
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(*r);
}

uint64_t cycles(const Candidate& c) {
  CopyCostCache cache;
  MemoryObserver nothing;
  auto e = vyr_codegen::estimate::mid::analyze_observed(c.fragment, {}, nothing, cache);
  return e ? e->cost.cycles : 0;
}

TEST(Prune, EmptyInputGivesAnEmptyList) {
  EXPECT_TRUE(pruned({}).empty());
}

TEST(Prune, SurvivorsCarryTheirEstimate) {
  const Graph g;
  const Candidate c = g.gelu(rows(4), rows(4));
  const auto out = pruned({c});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GT(out[0].fragment.estimate.cost.cycles, 0u);
  EXPECT_EQ(out[0].fragment.estimate.cost.cycles, cycles(c));
  EXPECT_EQ(out[0].fragment.operations, c.fragment.operations);
}

TEST(Prune, IdenticalCandidatesKeepTheFirst) {
  const Graph g;
  // Equal candidates whatever their next operation; the duplicate goes.
  const auto out = pruned({tagged(g.gelu(rows(4), rows(4)), 1), tagged(g.gelu(rows(4), rows(4)), 1)});
  EXPECT_EQ(out.size(), 1u);
}

TEST(Prune, EqualCostAndMemoryKeepsTheFirst) {
  const Graph g;
  // Different only in the recorded source operation: not duplicates, but
  // each dominates the other.
  const auto out = pruned({g.gelu(rows(4), rows(4), false, OperationId(3)), g.gelu(rows(4), rows(4), false)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fragment.operations[0].source, OperationId(3));
}

TEST(Prune, FasterSmallerCandidateRemovesEarlierOnesOfItsGroup) {
  const Graph g;
  const Candidate slow = g.gelu(rows(4), rows(4), true);
  const Candidate fast = g.gelu(rows(4), rows(4));
  ASSERT_GT(cycles(slow), cycles(fast));
  // Another group (y in another layout) in the middle keeps its place.
  const auto out = pruned({tagged(slow, 1), tagged(g.gelu(rows(4), rows(2)), 1), tagged(fast, 1)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].fragment.outputs, (std::vector<MidValueId>{MidValueId(2)}));  // the other layout
  EXPECT_EQ(out[0].fragment.values.back().tensor_type, rows(2));
  EXPECT_EQ(out[1].fragment.operations.size(), 1u);  // the fast one, last
  // And the other way round the slow one is dropped on arrival.
  const auto reversed = pruned({fast, slow});
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].fragment.operations.size(), 1u);
}

TEST(Prune, CandidatesOfDifferentGroupsNeverCompete) {
  const Graph g;
  const Candidate slow = g.gelu(rows(4), rows(4), true);
  // Same values in another output layout, another input layout, or with
  // another next operation: all survive.
  const auto out = pruned({tagged(slow, 1), tagged(g.gelu(rows(4), rows(2)), 2), tagged(g.gelu(rows(2), rows(4)), 3),
                           tagged(g.gelu(rows(4), rows(4)), 7)});
  EXPECT_EQ(tags(out), (std::vector<uint64_t>{1, 2, 3, 7}));
}

TEST(Prune, PassThroughCandidatesAreKeptWhateverTheirCost) {
  const Graph g;
  const Candidate cheap = tagged(g.pass_through(false), 1);
  const Candidate costly = tagged(g.pass_through(true), 2);
  ASSERT_GT(cycles(costly), cycles(cheap));
  EXPECT_EQ(tags(pruned({costly, cheap})), (std::vector<uint64_t>{2, 1}));
  // They are not even compared with each other.
  EXPECT_EQ(tags(pruned({cheap, cheap, costly})), (std::vector<uint64_t>{1, 1, 2}));
}

TEST(Prune, InvalidOrUncostableCandidatesAreDroppedSilently) {
  const Graph g;
  Candidate invalid = tagged(g.gelu(rows(4), rows(4)), 1);
  // The operation reads its own result.
  invalid.fragment.operations[0].inputs = invalid.fragment.operations[0].results;
  Candidate uncostable = tagged(g.gelu(rows(4), rows(2)), 2);
  // A copy policy the cost model cannot price.
  uncostable.fragment.operations[0].kind.get_if<MidOperationKind::Copy>()->policy = CopyPolicy::GatherThenMulticast;
  const Candidate good = tagged(g.gelu(rows(4), rows(4)), 3);
  EXPECT_EQ(tags(pruned({invalid, uncostable, good})), (std::vector<uint64_t>{3}));
}

TEST(Prune, OutputAliasesAreNotImplemented) {
  const Graph g;
  Candidate aliased = g.gelu(rows(4), rows(4));
  aliased.fragment.operations[0].output_aliases = {{0, 0}};
  auto r = prune({g.gelu(rows(4), rows(2)), aliased});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanningError::unimplemented("aliased DP fragments"));
  EXPECT_EQ(r.error().message(), "aliased DP fragments construction is not implemented");
}

TEST(LivenessSummaries, EveryAssignmentOfTwoInputsFirstInputFastest) {
  const Graph g;
  // z = x + w, then z moved to two tiles: a second step after the inputs'
  // last use.
  Candidate c = g.add(rows(4));
  c.fragment.outputs = {construction::copy(c.fragment, OperationId(1), c.fragment.outputs[0], rows(2), {})};
  CopyCostCache cache;
  const auto list = liveness_summaries(c.fragment, cache);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->summaries.size(), 9u);
  EXPECT_EQ(list->cycles, cycles(c));
  // Which inputs are reported resident, per assignment (x first).
  const std::vector<std::set<ValueId>> resident{{g.x, g.w}, {g.w}, {g.w}, {g.x}, {}, {}, {g.x}, {}, {}};
  for (size_t i = 0; i < 9; ++i) {
    std::set<ValueId> got;
    for (const auto& [v, list_] : list->summaries[i].resident) got.insert(v);
    EXPECT_EQ(got, resident[i]) << i;
  }
  // Kept to the end, a transient input raises the last step's usage.
  const auto total = [&](size_t i) { return list->summaries[i].summed_peak; };
  EXPECT_LT(total(4), total(8));  // both transient: dying vs live to the end
  EXPECT_LT(total(1), total(2));  // x transient: dying vs live to the end
  // The fragment itself is not changed.
  EXPECT_EQ(c.fragment.outputs.size(), 1u);
}

TEST(LivenessSummaries, NoInputsOneAnalysis) {
  Candidate c;
  c.fragment.tile_count = 4;
  CopyCostCache cache;
  const auto list = liveness_summaries(c.fragment, cache);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->summaries.size(), 1u);
}

}  // namespace
