#include "vyr_support/allocator.hpp"

#include <gtest/gtest.h>

namespace {

// A threshold beyond what the allocator accepts would be refused silently
// and leave every large block mapped afresh.
TEST(RetainFreedMemory, EverySettingIsAccepted) { EXPECT_TRUE(vyr_support::allocator::retain_freed_memory()); }

}  // namespace
