/*
 * Writes the GEMM descriptors to a DebugWriter: GemmAxes as a record of its five fields by name,
 * and each two-valued enum as the name of its value, where any value other than the first prints
 * as the second.
 */
#include "vyr_codegen/kernel/gemm.hpp"

namespace vyr_codegen::kernel::gemm {

void GemmAxes::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("GemmAxes")
      .field("left_inner", left_inner)
      .field("right_inner", right_inner)
      .field("output_column", output_column)
      .field("valid_inner", valid_inner)
      .field("valid_columns", valid_columns)
      .finish();
}

void debug_fmt(vyr_support::DebugWriter& w, AccumulationPrecision p) {
  w.write(p == AccumulationPrecision::F16 ? "F16" : "F32");
}

void debug_fmt(vyr_support::DebugWriter& w, GemmKernelMode m) {
  w.write(m == GemmKernelMode::Initialize ? "Initialize" : "Accumulate");
}

void debug_fmt(vyr_support::DebugWriter& w, GemmWeightLoad l) {
  w.write(l == GemmWeightLoad::Standard ? "Standard" : "Interleaved");
}

}  // namespace vyr_codegen::kernel::gemm
