/*
 * Exercises value and copy on small hand-built fragments: that values take consecutive ids and are
 * their own roots, that copy adds nothing only when type, owner map and offsets all leave the
 * value as it is, and which copy policy and packing each pair of element orders produces.
 */
#include "vyr_codegen/planner/construction.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::planner::construction;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
namespace testing = vyr_codegen::mid::testing;

// An F16 [32, 64] tensor sharded by rows over `tiles` tiles, so cases differ only in tile count
// and element order.
TensorType typed(ElementOrder order, uint16_t tiles = 2) {
  return testing::f16({32, 64}, testing::with_order(Layout::row_sharded(tiles), std::move(order)));
}

// Block-major Matrix blocks with a variable row block and 16 columns; transposed_matrix fixes both
// at 16.
ElementOrder matrix(uint16_t row_block = 16) {
  return ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, row_block, 16});
}
ElementOrder transposed_matrix() { return ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 16, 16}); }

// Ids follow the position in fragment.values, 0 then 1, independently of the origin ids 7 and 9,
// and the rotated owner map passes through untouched.
TEST(Construction, ValueTakesTheNextIdentifierAndIsItsOwnRoot) {
  MidGraph fragment;
  fragment.tile_count = 2;
  const TensorType t = typed(ElementOrder::row_major());
  EXPECT_EQ(value(fragment, ValueId(7), t, OwnerMap{}), MidValueId(0));
  const OwnerMap rotated{1, nullptr};
  EXPECT_EQ(value(fragment, ValueId(9), t, rotated), MidValueId(1));
  ASSERT_EQ(fragment.values.size(), 2u);
  EXPECT_EQ(fragment.values[1], (MidValue{MidValueId(1), rotated, t, ValueId(9), MidValueId(1)}));
  EXPECT_TRUE(fragment.operations.empty());
}

// Both an empty offset span and explicit zeros count as no shift, so the fragment keeps its single
// value and gains no operation.
TEST(Construction, CopyToTheSameTypeAddsNothing) {
  MidGraph fragment;
  const TensorType t = typed(ElementOrder::row_major());
  const MidValueId x = value(fragment, ValueId(3), t, OwnerMap{});
  EXPECT_EQ(copy(fragment, OperationId(1), x, t, {}), x);
  const uint32_t zeros[] = {0, 0};
  EXPECT_EQ(copy(fragment, OperationId(1), x, t, zeros), x);
  EXPECT_EQ(fragment.values.size(), 1u);
  EXPECT_TRUE(fragment.operations.empty());
}

// Offset 8 on the second axis is a real shift, so a copy is added even between equal types;
// row-major has no orientation, so packing is Staged.
TEST(Construction, CopyWithAnOffsetBetweenEqualTypesAddsACopy) {
  MidGraph fragment;
  const TensorType t = typed(ElementOrder::row_major());
  const MidValueId x = value(fragment, ValueId(3), t, OwnerMap{});
  const uint32_t offsets[] = {0, 8};
  const MidValueId y = copy(fragment, OperationId(5), x, t, offsets);
  EXPECT_EQ(y, MidValueId(1));
  // The copy's result keeps the source's origin, 3, and is its own root.
  EXPECT_EQ(fragment.values[1], (MidValue{MidValueId(1), OwnerMap{}, t, ValueId(3), MidValueId(1)}));
  ASSERT_EQ(fragment.operations.size(), 1u);
  EXPECT_EQ(fragment.operations[0],
            testing::copy(x, y, testing::offsets({0, 8}), CopyPolicy::DirectRetile, PackingPolicy::Staged,
                          OperationId(5)));
}

// Explicit and rotated owner maps are never returned as is: the copy's result carries the plain
// map.
TEST(Construction, CopyFromAnExplicitOrRotatedOwnerMapAlwaysCopies) {
  const TensorType t = typed(ElementOrder::row_major());
  for (const OwnerMap& owners : {OwnerMap::from_tiles({0, 1}), OwnerMap{1, nullptr}}) {
    MidGraph fragment;
    const MidValueId x = value(fragment, ValueId(3), t, owners);
    const MidValueId y = copy(fragment, OperationId(2), x, t, {});
    EXPECT_NE(y, x) << vyr_support::debug(owners);
    EXPECT_EQ(fragment.values[y.index()].owners, OwnerMap{});
    EXPECT_EQ(fragment.operations.size(), 1u);
  }
}

// Packing is Direct exactly for the pairs whose orientations match and are not None; the policy
// expected here is DirectRetile when the element order is unchanged and StageLogicalThenTransform
// when it differs, even only in row block.
TEST(Construction, CopyPolicyAndPackingFollowTheElementOrders) {
  struct Case {
    const char* what;
    TensorType source;
    TensorType target;
    CopyPolicy policy;
    PackingPolicy packing;
  };
  const Case cases[] = {
      {"row-major retiled", typed(ElementOrder::row_major(), 2), typed(ElementOrder::row_major(), 4),
       CopyPolicy::DirectRetile, PackingPolicy::Staged},
      {"precision only", typed(ElementOrder::row_major()),
       TensorType{typed(ElementOrder::row_major()).shape,
                  {Precision::f32(), typed(ElementOrder::row_major()).format.layout}},
       CopyPolicy::DirectRetile, PackingPolicy::Staged},
      {"matrix to transposed-left panels", typed(matrix()), typed(ElementOrder::amp(AmpOrder::TransposedLeft)),
       CopyPolicy::StageLogicalThenTransform, PackingPolicy::Direct},
      {"matrix to transposed matrix", typed(matrix()), typed(transposed_matrix()),
       CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged},
      {"matrix retiled", typed(matrix(), 2), typed(matrix(), 4), CopyPolicy::DirectRetile, PackingPolicy::Direct},
      {"matrix with another row block", typed(matrix(16)), typed(matrix(32)), CopyPolicy::StageLogicalThenTransform,
       PackingPolicy::Direct},
      {"left panels to transposed-right blocks", typed(ElementOrder::amp(AmpOrder::Left)),
       typed(ElementOrder::amp(AmpOrder::TransposedRight)), CopyPolicy::StageLogicalThenTransform,
       PackingPolicy::Direct},
      {"transposed matrix to left panels", typed(transposed_matrix()), typed(ElementOrder::amp(AmpOrder::Left)),
       CopyPolicy::StageLogicalThenTransform, PackingPolicy::Direct},
      {"transposed-left to transposed-right", typed(ElementOrder::amp(AmpOrder::TransposedLeft)),
       typed(ElementOrder::amp(AmpOrder::TransposedRight)), CopyPolicy::StageLogicalThenTransform,
       PackingPolicy::Staged},
      {"row-major to matrix", typed(ElementOrder::row_major()), typed(matrix()),
       CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged},
      {"transposed-left to row-major", typed(ElementOrder::amp(AmpOrder::TransposedLeft)),
       typed(ElementOrder::row_major()), CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged},
  };
  for (const Case& c : cases) {
    MidGraph fragment;
    const MidValueId x = value(fragment, ValueId(1), c.source, OwnerMap{});
    const MidValueId y = copy(fragment, OperationId(0), x, c.target, {});
    ASSERT_EQ(fragment.operations.size(), 1u) << c.what;
    const auto* kind = fragment.operations[0].kind.get_if<MidOperationKind::Copy>();
    ASSERT_NE(kind, nullptr) << c.what;
    EXPECT_EQ(kind->policy, c.policy) << c.what;
    EXPECT_EQ(kind->packing, c.packing) << c.what;
    // No offsets were passed, so the mapping equals the default CoordinateMapping.
    EXPECT_EQ(kind->mapping, vyr_codegen::mid::CoordinateMapping{}) << c.what;
    EXPECT_EQ(fragment.values[y.index()].tensor_type, c.target) << c.what;
  }
}

}  // namespace
