// The precision cast kernels: FP32 to FP16, and the casts with an FP8 side,
// which may also write an FP16 row-major input as an AMP left operand (the
// panel form), reading zeros from the input's padding. `CastChunks` splits a
// cast into pieces that can run in place when an FP8 destination shares
// memory with its FP16 source, 32768 bytes below it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"

namespace vyr_codegen::kernel::cast {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using binding::PaddingRequirement;
using storage::TensorStorage;
using tensor::layout::ElementOrder;
using tensor::layout::ShardExtent;

// Binds one run of a `Cast { from, to }` operation; any other kind is a
// `RequirementMismatch`, a pair of precisions without a kernel
// `Unavailable`. With `objects` it registers the kernel's vertex; a failing
// FP8 destination scale is found only after that.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// The panel row count of an FP16 to FP8 cast between these storages: 0 when
// the cast runs element by element.
KernelResult<uint32_t> panel_rows(const TensorStorage& input, const TensorStorage& output);

// The input padding a panel-form cast reads: the rows beyond `rows` and the
// columns beyond `width` of an input of at least two axes.
KernelResult<PaddingRequirement> input_padding(std::span<const ShardExtent> input, uint32_t rows, uint32_t width);

// Cycles of the FP16 to FP8 cast over `elements` elements with `panel_rows`
// panel rows (0 outside panel form) and the given last physical width.
uint64_t f16_fp8_cycles(uint64_t elements, uint64_t panel_rows, uint64_t last_physical_width);

struct CastChunks {
  // Contiguous element ranges along `axis`, in increasing order, from 0.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  size_t axis = 0;

  // The chunks of an in-place cast of a shard with this order and these
  // physical widths; nothing when the shard cannot be chunked.
  static std::optional<CastChunks> make(const ElementOrder& order, std::span<const uint32_t> widths);

  bool operator==(const CastChunks&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_codegen::kernel::cast
