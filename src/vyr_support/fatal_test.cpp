/*
 * A death test: fatal must abort and leave its message on standard error.
 */
#include "vyr_support/fatal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FatalDeathTest, PrintsTheMessageAndAborts) {
  EXPECT_DEATH(vyr_support::fatal("logical tile count fits u16"), "logical tile count fits u16");
}

}  // namespace
