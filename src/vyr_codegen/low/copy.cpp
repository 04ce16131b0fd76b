#include "vyr_codegen/low/copy.hpp"

namespace vyr_codegen::low::copy {

void CopyPattern::debug_fmt(vyr_support::DebugWriter& w) const {
  if (kind == Kind::Contiguous) {
    w.write("Contiguous");
    return;
  }
  w.record("Strided")
      .field("rows", rows)
      .field("row_bytes", row_bytes)
      .field("source_stride", source_stride)
      .field("destination_stride", destination_stride)
      .finish();
}

}  // namespace vyr_codegen::low::copy
