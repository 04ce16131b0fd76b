/*
 * Checks how tensor shapes count their elements and how two dimension lists broadcast, including
 * the pair of dimensions reported when they cannot.
 */
#include "vyr_codegen/tensor.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::tensor;
using Dims = std::vector<uint32_t>;

TEST(TensorShape, Elements) {
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{2, 3, 4}).elements(), 24u);
  // 65536 * 65536 * 2 is 2^33, so the count must be kept in 64 bits; in 32 bits it would wrap to
  // 0.
  EXPECT_EQ((TensorShape{65536, 65536, 2}).elements(), uint64_t{1} << 33);
  EXPECT_EQ(vyr_support::debug(TensorShape{2, 3}), "TensorShape([2, 3])");
}

TEST(BroadcastShape, Cases) {
  struct Case {
    Dims left, right;
    std::expected<Dims, BroadcastError> result;
  };
  // Dimensions align from the right: {4, 1, 8} with {3, 1} pairs 8 with 1, 1 with 3 and 4 with
  // nothing, giving {4, 3, 8}. A 1 stretches to match the other side, so 0 with 1 gives 0, but 0
  // with 5 fails.
  const Case cases[] = {
      {{4, 1, 8}, {3, 1}, Dims{4, 3, 8}},
      {{3, 1}, {4, 1, 8}, Dims{4, 3, 8}},
      {{}, {}, Dims{}},
      {{}, {2, 5}, Dims{2, 5}},
      {{7}, {7}, Dims{7}},
      {{0}, {1}, Dims{0}},
      {{1}, {0}, Dims{0}},
      {{2, 3}, {4}, std::unexpected(BroadcastError{3, 4})},
      // The outermost mismatching pair is reported, left dimension first.
      {{5, 2, 3}, {4, 1, 3}, std::unexpected(BroadcastError{5, 4})},
      {{0}, {5}, std::unexpected(BroadcastError{0, 5})},
      {{5}, {0}, std::unexpected(BroadcastError{5, 0})},
  };
  for (const Case& c : cases) {
    auto r = broadcast_shape(c.left, c.right);
    SCOPED_TRACE(vyr_support::debug(c.left) + " with " + vyr_support::debug(c.right));
    // Presence is compared first, so the dereference or error() below only runs when both sides
    // agree.
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (r) {
      EXPECT_EQ(r->dims, *c.result);
    } else {
      EXPECT_EQ(r.error(), c.result.error());
    }
  }
  EXPECT_EQ(vyr_support::debug(BroadcastError{3, 4}), "BroadcastError { left: 3, right: 4 }");
}

}  // namespace
