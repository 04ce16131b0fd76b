/*
 * Checks how `build`, `visit` and `lookup` name profile values. Inputs take their sequence as
 * group and results are named by operation id and position. Repeat body arguments are named after
 * the input or sequence they stand for, and unknown values fall back to their origin number.
 */
#include "vyr_codegen/estimate/memory_profile/names.hpp"

#include <gtest/gtest.h>

namespace vyr_codegen::estimate::memory_profile::names {
namespace {

using graph::HighGraph;
using graph::RegionBuilder;
using graph::RepeatArguments;
using graph::ValueId;

TEST(MemoryProfileNames, InputInASequenceTakesTheSequenceAsGroup) {
  HighGraph g;
  const ValueId x = *g.host_input("x", {4, 4});
  const ValueId w = *g.parameter("w", {4, 4});
  const ValueId v = *g.parameter("v", {4, 4});
  // w and v are both entries of "weights", so both take it as group, while x keeps its own name as
  // group.
  ASSERT_TRUE(g.value_sequence("weights", {w, v}));
  const NameMap names = build(g);
  EXPECT_EQ(names.at(x), (Name{"x", "x"}));
  EXPECT_EQ(names.at(w), (Name{"w", "weights"}));
  EXPECT_EQ(names.at(v), (Name{"v", "weights"}));
}

TEST(MemoryProfileNames, LaterSequenceReplacesTheGroupOfAnEarlierOne) {
  HighGraph g;
  const ValueId w = *g.parameter("w", {4, 4});
  ASSERT_TRUE(g.value_sequence("first", {w}));
  ASSERT_TRUE(g.value_sequence("second", {w}));
  EXPECT_EQ(build(g).at(w), (Name{"w", "second"}));
}

TEST(MemoryProfileNames, OperationResultsAreNamedByOperationAndIndex) {
  HighGraph g;
  const ValueId x = *g.host_input("x", {4, 4});
  // Operation ids count up from 0 in the order operations are built.
  const ValueId a = *g.gelu(x);
  const ValueId b = *g.gelu(a);
  const NameMap names = build(g);
  EXPECT_EQ(names.at(a), (Name{"operation 0 result 0", "operation 0 result 0"}));
  EXPECT_EQ(names.at(b), (Name{"operation 1 result 0", "operation 1 result 0"}));
}

TEST(MemoryProfileNames, RepeatBodyArgumentsAndResults) {
  HighGraph g;
  const ValueId x = *g.host_input("x", {4, 4});
  const ValueId w = *g.parameter("w", {4, 4});
  const ValueId w0 = *g.parameter("w0", {4, 4});
  const ValueId w1 = *g.parameter("w1", {4, 4});
  ASSERT_TRUE(g.value_sequence("weights", {w}));
  // "layers" is iterated by the repeat, so it supplies the body argument that follows the carried
  // values.
  const auto layers = *g.value_sequence("layers", {w0, w1});
  const ValueId y = *g.gelu(x);  // operation 0: an input without a name entry of its own is named by it
  ValueId inner_result;
  std::vector<ValueId> parameters;
  auto results = g.repeat(2, {w, y}, {}, {layers}, [&](RegionBuilder& region, const RepeatArguments& arguments) {
    parameters = region.parameters();
    auto r = region.gemm(arguments.carried[0], arguments.sequences[0]);
    if (!r) return std::expected<std::vector<ValueId>, graph::GraphError>(std::unexpected(r.error()));
    inner_result = *r;
    return std::expected<std::vector<ValueId>, graph::GraphError>(std::vector<ValueId>{*r, arguments.carried[1]});
  });
  ASSERT_TRUE(results) << results.error().message();
  // Two carried values plus one iterated sequence give three body parameters.
  ASSERT_EQ(parameters.size(), 3u);
  const NameMap names = build(g);
  // The first argument stands for the graph input w of the sequence weights.
  EXPECT_EQ(names.at(parameters[0]), (Name{"w (body argument)", "weights"}));
  // y is named only as its operation's result, so the argument copies that name and group.
  EXPECT_EQ(names.at(parameters[1]), (Name{"operation 0 result 0 (body argument)", "operation 0 result 0"}));
  // Past the inputs: the iterated sequence it stands for.
  EXPECT_EQ(names.at(parameters[2]), (Name{"layers (body argument)", "layers"}));
  // The body's gemm is operation 1, built before the repeat, operation 2.
  EXPECT_EQ(names.at((*results)[0]), (Name{"operation 2 result 0", "operation 2 result 0"}));
  // The repeat's two results are named by the repeat operation, in result order.
  EXPECT_EQ(names.at((*results)[1]), (Name{"operation 2 result 1", "operation 2 result 1"}));
  // Body results keep the name of the body operation that made them, because `visit` recurses into
  // the body.
  EXPECT_EQ(names.at(inner_result), (Name{"operation 1 result 0", "operation 1 result 0"}));
}

TEST(MemoryProfileNames, BodyArgumentOfAnInputWithoutEntryIsARegionArgument) {
  HighGraph g;
  const ValueId x = *g.host_input("x", {4, 4});
  graph::OperationKind::Repeat kind;
  kind.body.parameters = {ValueId(60), ValueId(61)};
  kind.count = 1;
  // ValueId 50 has no name entry, so the first body argument falls back to "region argument",
  // while x is a named graph input.
  const graph::Operation repeat{{ValueId(50), x}, {}, kind, graph::OperationId(7)};
  NameMap names = build(g);
  const std::vector<graph::Operation> operations{repeat};
  // Calling `visit` on a hand-built operation list adds to a map already filled by `build`.
  visit(operations, g, names);
  EXPECT_EQ(names.at(ValueId(60)), (Name{"region argument (body argument)", "region argument"}));
  EXPECT_EQ(names.at(ValueId(61)), (Name{"x (body argument)", "x"}));
}

TEST(MemoryProfileNames, ValueWithoutEntryIsNamedByItsOrigin) {
  HighGraph g;
  const ValueId x = *g.host_input("x", {4, 4});
  const NameMap names = build(g);
  EXPECT_EQ(lookup(names, x), (Name{"x", "x"}));
  // 42 has no entry, so `lookup` names it by its origin number.
  EXPECT_EQ(lookup(names, ValueId(42)), (Name{"value 42", "value 42"}));
}

}  // namespace
}  // namespace vyr_codegen::estimate::memory_profile::names
