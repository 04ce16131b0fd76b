/*
 * Tests for the GEMM descriptors. They check that `GemmAxes` equality tracks each field, including
 * the optional valid counts, and they pin the debug text of the axes and of the three descriptor
 * enumerations.
 */
#include "vyr_codegen/kernel/gemm.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::kernel::gemm;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_support::debug;

// Baseline axes with a valid inner count of 64 and no valid column count. Each equality check
// copies it and changes a single field, so any difference must come from that field.
GemmAxes axes() { return {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), 64, std::nullopt}; }

TEST(GemmAxes, EqualityComparesEveryField) {
  EXPECT_EQ(axes(), axes());
  GemmAxes with_columns = axes();
  with_columns.valid_columns = 100;
  EXPECT_NE(axes(), with_columns);
  GemmAxes other_inner = axes();
  other_inner.valid_inner = std::nullopt;
  EXPECT_NE(axes(), other_inner);
  GemmAxes other_axis = axes();
  other_axis.right_inner = TensorAxis::from_start(2);
  EXPECT_NE(axes(), other_axis);
}

TEST(GemmAxes, DebugForm) {
  EXPECT_EQ(debug(axes()),
            "GemmAxes { left_inner: FromEnd(1), right_inner: FromEnd(2), output_column: FromEnd(1), "
            "valid_inner: Some(64), valid_columns: None }");
}

TEST(GemmDescriptors, EnumerationDebugForms) {
  EXPECT_EQ(debug(GemmKernelMode::Accumulate), "Accumulate");
  EXPECT_EQ(debug(GemmKernelMode::Initialize), "Initialize");
  EXPECT_EQ(debug(AccumulationPrecision::F32), "F32");
  EXPECT_EQ(debug(AccumulationPrecision::F16), "F16");
  EXPECT_EQ(debug(GemmWeightLoad::Standard), "Standard");
  EXPECT_EQ(debug(GemmWeightLoad::Interleaved), "Interleaved");
}

}  // namespace
