#include "vyr_support/resource_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using vyr_support::smaller_limit;

// A limit set on one side only is the limit; of two, the smaller, whichever
// side it is on.
TEST(ResourceLimit, TheSmallerOfTwoLimitsEitherOfWhichMayBeNone) {
  const std::optional<uint64_t> none;
  const struct {
    std::optional<uint64_t> a, b, smaller;
  } cases[] = {
      {none, none, none},
      {uint64_t{5}, none, uint64_t{5}},
      {none, uint64_t{5}, uint64_t{5}},
      {uint64_t{4}, uint64_t{5}, uint64_t{4}},
      {uint64_t{5}, uint64_t{4}, uint64_t{4}},
      {uint64_t{5}, uint64_t{5}, uint64_t{5}},
      {uint64_t{0}, UINT64_MAX, uint64_t{0}},
      {UINT64_MAX, none, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.a ? std::to_string(*c.a) : "none") + " and " + (c.b ? std::to_string(*c.b) : "none"));
    EXPECT_EQ(smaller_limit(c.a, c.b), c.smaller);
  }
}

// The soft limit, not the hard one, and none once it is unlimited; in a
// child, whose limits end with it.
TEST(ResourceLimitDeathTest, TheSoftLimitOrNone) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the data-segment limit cannot be lifted here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [hard = limit.rlim_max] {
    const rlimit unlimited{RLIM_INFINITY, hard};
    if (setrlimit(RLIMIT_DATA, &unlimited) != 0) std::_Exit(2);
    if (vyr_support::soft_limit(RLIMIT_DATA)) std::_Exit(3);
    const rlimit limited{rlim_t{1} << 40, hard};
    if (setrlimit(RLIMIT_DATA, &limited) != 0) std::_Exit(2);
    std::_Exit(vyr_support::soft_limit(RLIMIT_DATA) == uint64_t{1} << 40 ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
