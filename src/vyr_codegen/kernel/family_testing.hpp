// Small builders for the tests of the attention, normalization, pointwise,
// cast and rearrangement kernel families, beside the common ones.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/kernel/testing.hpp"

namespace vyr_codegen::kernel::family_testing {

using binding::KernelCall;
using binding::KernelError;
using binding::MidOperationKind;
using build::KernelCompilation;
using build::KernelObjects;
using storage::TensorStorage;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;
using Extents = std::vector<ShardExtent>;
using testing::dense;
using testing::format;

inline ElementOrder amp(AmpOrder o) { return ElementOrder::amp(o); }

inline ElementOrder block(uint16_t row_block, uint16_t column_block = 16,
                          BlockMajorOrder::Kind kind = BlockMajorOrder::Kind::Matrix) {
  return ElementOrder::block_major({kind, row_block, column_block});
}

// Extents from 0 with (logical, physical) widths per axis.
inline Extents padded(const std::vector<std::pair<uint32_t, uint32_t>>& widths) {
  Extents e;
  for (size_t i = 0; i < widths.size(); ++i) {
    e.push_back({static_cast<uint16_t>(i), 0, widths[i].first, widths[i].second});
  }
  return e;
}

// One operand that owns its format and extents; `storage()` borrows them.
struct Operand {
  TensorFormat format;
  Extents extents;

  TensorStorage storage() const { return {format, extents}; }
};

// Borrowed storages of a list of operands, which must outlive the result.
inline std::vector<TensorStorage> storages(const std::vector<Operand>& operands) {
  std::vector<TensorStorage> out;
  out.reserve(operands.size());
  for (const Operand& o : operands) out.push_back(o.storage());
  return out;
}

inline std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }
inline std::unexpected<KernelError> overflow() { return std::unexpected(KernelError::element_count_overflow()); }
inline std::unexpected<KernelError> arity(uint64_t expected, uint64_t actual) {
  return std::unexpected(KernelError::pointer_arity(expected, actual));
}
inline std::unexpected<KernelError> unavailable(const MidOperationKind& kind) {
  return std::unexpected(KernelError::unavailable(kind));
}

// The wrapper defines `add_vertex` appends for these argument registers.
inline std::vector<std::string> worker_flags(const std::string& name, const std::string& codelet,
                                             const std::string& registers, uint32_t frame) {
  return {"-DWORKER_CALL_SYMBOL=" + name, "-DWORKER_CODELET_SYMBOL=__runCodelet_" + codelet,
          "-DWORKER_ARGUMENTS=" + registers, "-DWORKER_FRAME_BYTES=" + std::to_string(frame)};
}

}  // namespace vyr_codegen::kernel::family_testing
