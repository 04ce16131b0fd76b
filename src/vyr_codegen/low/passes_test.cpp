/*
 * Tests the low passes entry point `run` on hand-built tile graphs, checking both the graph it
 * leaves and the debug log lines it emits. The first test expects a graph made only of kernels to
 * come back equal, with no grouping or merging lines. The second builds two exchanges and two
 * adjacent copies and expects each pair to be folded into one, with the counts reported in log
 * fields.
 */
#include "vyr_codegen/low/passes.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::low::passes::run;
using vyr_codegen::storage::movement::CopyOrder;

// The log messages of the exchange-grouping and copy-merging steps; the tests look them up by
// exact text in the captured log.
const char* const kGrouped = "consolidated exchange boundaries";
const char* const kMerged = "merged adjacent low copies";

TEST(LowPasses, KernelOnlyGraphPassesUnchangedWithoutMovementEvents) {
  // Captures at Debug level so the passes' debug lines are recorded.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  TileGraph g;
  g.tiles = 1;
  g.shards = {shard(0, dense({64}), owned(0)), shard(1, dense({64}), owned(1))};
  // Shard 0 is written by the first kernel and read by the second, which writes shard 1; there are
  // no exchanges or copies to group or merge.
  g.region.operations = {add_kernel(g, gelu_run(g, {}, {0})), add_kernel(g, gelu_run(g, {0}, {1}))};
  // A copy taken before `run`, so the graph can be compared afterwards.
  const TileGraph before = g;
  ASSERT_TRUE(run(g, true).has_value());
  EXPECT_EQ(g, before);
  EXPECT_TRUE(capture.find(kGrouped).empty());
  EXPECT_TRUE(capture.find(kMerged).empty());
  // The seed-selection line still appears exactly once.
  EXPECT_EQ(capture.find("selected local reduction seeds").size(), 1u);
}

TEST(LowPasses, GroupingAndMergingReportTheirCounts) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  TileGraph g;
  g.tiles = 1;
  const auto f8 = format(Precision::f8f143(0));
  for (uint32_t s = 0; s < 4; ++s) g.shards.push_back(shard(s, dense({256}), owned(s), 0, f8));
  const WorkProvenance op1{OperationId(1), std::nullopt, WorkReason::OperatorInputs};
  // Each call adds a phase moving elements start to start+8 on axis 0 of shard 2 into shard 3, in
  // physical order, with the same provenance; starts 0 and 8 give adjacent ranges.
  const auto exchange = [&](uint32_t start) {
    return add_exchange(g, {{ShardView{BlockValueId(2), {{0, start, start + 8, start + 8}}},
                             {ShardView{BlockValueId(3), {{0, start, start + 8, start + 8}}}}, CopyOrder::Physical}},
                        op1);
  };
  // Two halves of one copy into shard 1, whose second writer keeps them
  // from becoming an alias.
  g.region.operations = {exchange(0), exchange(8), add_copy(g, contiguous_copy(0, 0, 1, 0, 100)),
                         add_copy(g, contiguous_copy(0, 100, 1, 100, 156)), add_kernel(g, gelu_run(g, {}, {1}))};
  ASSERT_TRUE(run(g, false).has_value());
  const auto grouped = capture.find(kGrouped);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].field_text("grouped"), "1");
  const auto merged = capture.find(kMerged);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].field_text("merged"), "1");
  // Both phases end up as one phase, and the copies over bytes 0..100 and 100..256 end up as one
  // 256-byte copy.
  EXPECT_EQ(g.exchanges.size(), 1u);
  ASSERT_EQ(g.copies.size(), 1u);
  EXPECT_EQ(g.copies[0].operation.bytes, 256u);
  // The folded copy is bound afresh: 256 bytes move in wider words than the
  // 100-byte copy it extends.
  const auto bound = vyr_codegen::low::copy::CopyRun::bind(g.copies[0].operation, g.shards);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(g.copies[0], *bound);
  // Binding the first half alone gives the width to compare against.
  const auto first = vyr_codegen::low::copy::CopyRun::bind(contiguous_copy(0, 0, 1, 0, 100).operation, g.shards);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(g.copies[0].width, first->width);
}

}  // namespace
