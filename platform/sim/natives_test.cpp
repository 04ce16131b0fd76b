/*
 * Checks that a NativeOverride swaps the entry found for one marker word only while it lives.
 * Inside its scope the lookup returns the replacement routine under the same name, while the other
 * routine's entry and the lookup of marker 0 stay as they were.
 */
#include "sim/natives.hpp"

#include <gtest/gtest.h>

#include "routine_markers.hpp"

namespace vyr_sim {
namespace {

NativeOutcome replacement(NativeCall&) { return NativeOutcome::returns(7); }

uint32_t marker(std::string_view name) { return *vyr_platform::marker_word(name); }

TEST(NativeOverride, ReplacesOnlyTheNamedRoutineWhileItLives) {
  const NativeEntry* gemm = find_native(marker("gemm_init"));
  const NativeEntry* accumulate = find_native(marker("gemm_accumulate"));
  ASSERT_NE(gemm, nullptr);
  ASSERT_NE(accumulate, nullptr);
  {
    const NativeOverride mutated("gemm_init", replacement);
    const NativeEntry* found = find_native(marker("gemm_init"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->run, &replacement);
    EXPECT_EQ(found->name, "gemm_init");
    // A routine of the same family and an unknown marker are untouched.
    EXPECT_EQ(find_native(marker("gemm_accumulate")), accumulate);
    EXPECT_EQ(find_native(0), nullptr);
  }
  // Once the override is destroyed, the same marker finds the original entry again.
  EXPECT_EQ(find_native(marker("gemm_init")), gemm);
}

}  // namespace
}  // namespace vyr_sim
