#include "vyr_codegen/low/graph.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::low::graph;

TEST(ShardView, DebugForm) {
  const ShardView view{BlockValueId(12), {{0, 4, 6, 8}}};
  EXPECT_EQ(vyr_support::debug(view),
            "ShardView { shard: BlockValueId(12), extents: [ShardExtent { axis: 0, start: 4, logical_end: 6, "
            "physical_end: 8 }] }");
  EXPECT_EQ(view, (ShardView{BlockValueId(12), {{0, 4, 6, 8}}}));
  EXPECT_NE(view, (ShardView{BlockValueId(11), {{0, 4, 6, 8}}}));
}

}  // namespace
