#include "vyr_codegen/estimate/program.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::estimate::program::ProgramCycles;

TEST(ProgramCycles, AddsFieldwiseWithSaturation) {
  EXPECT_EQ((ProgramCycles{10, 3}.saturating_add({5, 2})), (ProgramCycles{15, 5}));
  EXPECT_EQ((ProgramCycles{UINT64_MAX - 1, 7}.saturating_add({5, 1})), (ProgramCycles{UINT64_MAX, 8}));
  EXPECT_EQ((ProgramCycles{1, UINT64_MAX}.saturating_add({1, UINT64_MAX})), (ProgramCycles{2, UINT64_MAX}));
}

TEST(ProgramCycles, DebugForm) {
  EXPECT_EQ(vyr_support::debug(ProgramCycles{12, 0}), "ProgramCycles { cycles: 12, exchange: 0 }");
}

}  // namespace
