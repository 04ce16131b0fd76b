// The compile configuration: everything the compiler needs besides the graph.
// A plain value; package building copies it whole and reads only its copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_target/k537.hpp"

namespace vyr_codegen::config {

using graph::ValueId;
using tensor::layout::Precision;
using tensor::layout::TensorFormat;

struct PipelineConfig {
  // Entry t is the execution tile of planned tile t; applied to every value's
  // owner map once the plan is final. Absent is not the same as empty.
  std::optional<std::vector<uint16_t>> tile_mapping;
  // Where the planner and placement memory profiles go; absent: none written.
  std::optional<std::filesystem::path> memory_profile_directory;
  // The fixed storage format of a graph input; inputs without one are free.
  std::map<ValueId, TensorFormat> input_formats;
  // Precision of a parameter without a format whose first consumer is a
  // GEMM; F16 when it has no entry here either.
  std::map<ValueId, Precision> input_precisions;
  // Per tile, in bytes: encoded exchange table storage.
  uint64_t exchange_table_budget = 81920;
  // Per tile: geometry-derived static transfer fragments.
  uint64_t exchange_transfer_limit = 16384;
  // Per tile, in bytes: kept free for support memory on top of the plan.
  uint64_t support_reserve = 49152;
  // Per tile, in bytes: the SRAM the planner may plan with (never above
  // 586960, whatever is configured).
  uint64_t tile_memory_budget = 586960;
  // Nonzero: compact exchange rows in waves of this many words.
  uint32_t exchange_stream_words = 0;
  uint16_t tiles = vyr_target::k537::tile_count;
  // In-place cast pass of tile lowering; ignored in diagnostic builds.
  bool donate_casts = false;
  // Cycle-profile instrumentation of the package.
  bool profile = false;
  // Operator checkpoints; set only by package building in its own copy.
  bool diagnostic = false;

  // The configuration with `format` as the format of input `value`, replacing
  // any earlier one; chains.
  PipelineConfig with_input(ValueId value, TensorFormat format) const&;
  PipelineConfig with_input(ValueId value, TensorFormat format) &&;

  bool operator==(const PipelineConfig&) const = default;
};

}  // namespace vyr_codegen::config
