#include "vyr_codegen/low/storage.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::low::storage::AddressError;

TEST(AddressError, MessagesAndDebugForms) {
  EXPECT_EQ(AddressError::unplaced_shard(7).message(), "shard 7 has no assigned address");
  EXPECT_EQ(vyr_support::debug(AddressError::unplaced_shard(7)), "UnplacedShard(7)");
  EXPECT_EQ(AddressError::overflow().message(), "storage address arithmetic overflowed");
  EXPECT_EQ(vyr_support::debug(AddressError::overflow()), "Overflow");
  EXPECT_EQ(AddressError::overflow().cause(), nullptr);
  EXPECT_NE(AddressError::unplaced_shard(7), AddressError::unplaced_shard(8));
}

}  // namespace
