#include "vyr_codegen/low/copy.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/graph.hpp"

namespace {

using namespace vyr_codegen::low::copy;
using vyr_codegen::low::graph::BlockValueId;

TEST(CopyPattern, ContiguousPatternsAreEqualWhateverTheirStaleFields) {
  CopyPattern stale = CopyPattern::strided(4, 16, 32, 64);
  stale.kind = CopyPattern::Kind::Contiguous;
  EXPECT_EQ(stale, CopyPattern::contiguous());
  EXPECT_NE(CopyPattern::strided(4, 16, 32, 64), CopyPattern::strided(4, 16, 32, 48));
  EXPECT_EQ(CopyPattern::strided(4, 16, 32, 64), CopyPattern::strided(4, 16, 32, 64));
  EXPECT_NE(CopyPattern::strided(4, 16, 32, 64), CopyPattern::contiguous());
}

TEST(CopyPattern, DebugForms) {
  EXPECT_EQ(vyr_support::debug(CopyPattern::contiguous()), "Contiguous");
  EXPECT_EQ(vyr_support::debug(CopyPattern::strided(4, 16, 32, 64)),
            "Strided { rows: 4, row_bytes: 16, source_stride: 32, destination_stride: 64 }");
}

TEST(CopyOperation, FieldsAndDebugForm) {
  const CopyOperation<BlockValueId> op{CopyPattern::contiguous(), BlockValueId(3), 8, BlockValueId(5), 0, 48};
  EXPECT_EQ(vyr_support::debug(op),
            "CopyOperation { pattern: Contiguous, source: BlockValueId(3), source_offset: 8, destination: "
            "BlockValueId(5), destination_offset: 0, bytes: 48 }");
  CopyOperation<BlockValueId> other = op;
  other.pattern.rows = 9;  // meaningless in a contiguous copy
  EXPECT_EQ(other, op);
  other.destination_offset = 4;
  EXPECT_NE(other, op);
}

}  // namespace
