/*
 * Checks consecutive issuing, clamping of limits to 2^32, and that passing the limit stops the
 * process.
 */
#include "vyr_codegen/graph/counter.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::graph::IdCounter;

TEST(IdCounter, IssuesConsecutiveIdentifiers) {
  IdCounter c;
  EXPECT_EQ(c.issue("values"), 0u);
  EXPECT_EQ(c.issue("values"), 1u);
  EXPECT_EQ(c.issue("values", 3), 2u);
  EXPECT_EQ(c.next(), 5u);
  // A zero-sized block returns the next identifier without using it.
  EXPECT_EQ(c.issue("values", 0), 5u);
  EXPECT_EQ(c.next(), 5u);
  EXPECT_EQ(vyr_support::debug(c), "5");
}

TEST(IdCounter, LimitsAreClampedToThirtyTwoBits) {
  EXPECT_EQ(IdCounter().limit(), uint64_t{1} << 32);
  EXPECT_EQ(IdCounter::with_limit(uint64_t{1} << 40).limit(), uint64_t{1} << 32);
  EXPECT_EQ(IdCounter::with_limit(3).limit(), 3u);
}

TEST(IdCounterDeathTest, StopsInsteadOfWrapping) {
  // The last 32-bit identifier is still issued; the one after it is not.
  IdCounter full;
  // This leaves exactly one identifier, 0xFFFFFFFF, under the limit.
  EXPECT_EQ(full.issue("values", IdCounter::full_limit - 1), 0u);
  EXPECT_EQ(full.issue("values"), 0xFFFFFFFFu);
  EXPECT_DEATH(full.issue("values"), "too many values");

  IdCounter low = IdCounter::with_limit(2);
  EXPECT_DEATH(low.issue("operations", 3), "too many operations");
  low.issue("operations", 2);
  EXPECT_DEATH(low.issue("operations"), "too many operations");
  // The n > limit test rejects this before limit - n could wrap.
  EXPECT_DEATH(low.issue("operations", UINT64_MAX), "too many operations");
}

}  // namespace
