// The attention kernels: the online FlashAttention vertex (FP16 query, key
// and value, FP32 result), the blockwise softmax and the merge of blockwise
// partial results, with their operand checks, names, scalars and cycle
// models.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"

namespace vyr_codegen::kernel::attention {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using storage::TensorStorage;
using tensor::layout::Precision;

// Binds one run of a `FlashAttention`, `AttentionSoftmax` or
// `AttentionMerge` operation; any other kind is a `RequirementMismatch`.
// With `objects` it registers the kernel's compilation units once every
// check has passed. The call never carries a padding requirement.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// The FlashAttention problem of one tile.
struct AttentionShape {
  uint32_t matrices = 0;  // product of the query's leading widths
  uint32_t query_rows = 0;
  uint32_t key_rows = 0;
  uint32_t query_dimension = 0;
  uint32_t value_dimension = 0;
  float scale = 0;

  bool operator==(const AttentionShape&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The problem of a `FlashAttention` kind over query, key and value (the
// caller supplies three inputs).
KernelResult<AttentionShape> attention_shape(const MidOperationKind& kind, std::span<const TensorStorage> inputs);

// The FlashAttention vertex for this shape; with `objects` it registers it.
KernelCall flash(const AttentionShape& shape, build::KernelObjects* objects);

// The required shape of a softmax or merge workspace: optionally a fixed
// first width and a fixed last width, both excluded from the row count.
struct RowWorkspace {
  std::optional<uint32_t> leading;
  std::optional<uint32_t> trailing;
  Precision precision;

  // Whether `storage` is such a workspace for `rows` rows.
  bool accepts(const TensorStorage& storage, uint32_t rows) const;
};

// Cycles of the softmax (split or unsplit form), with the FP8 output stage.
// The split form does not exist below 128 key columns or without rows and
// costs u64 max there.
uint64_t softmax_output_cycles(uint32_t rows, uint32_t key_columns, uint32_t padded_key_columns, bool fp8_output,
                               bool split);

// Whether the softmax takes its split-row form: only from 128 key columns,
// and only when strictly cheaper.
bool f16_softmax_split_rows(uint64_t rows, uint64_t key_columns, uint64_t padded_key_columns);

uint64_t f16_attention_merge_cycles(uint32_t rows, uint32_t value_dimension, bool initial, bool final_block,
                                    bool f16_output);

}  // namespace vyr_codegen::kernel::attention
