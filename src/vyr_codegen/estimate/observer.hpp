// What the mid-level cost and memory analysis reports while it walks a
// program. An observer derives from `MemoryObserver` and hides the callbacks
// it wants; `analyze_observed` is a template over the observer type, so the
// choice is made at compile time and callbacks an observer does not hide are
// neither called nor prepared. No callback returns anything or can stop the
// walk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/estimate/memory.hpp"
#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::estimate::mid {

using estimate::memory::MemoryUsage;
using vyr_codegen::tensor::layout::MemoryClass;

// The empty observer: every callback does nothing.
struct MemoryObserver {
  // Once per value in identifier order, after its storage is computed: its
  // storage group (the smallest value identifier sharing its storage), the
  // largest per-tile shard, the largest per-tile size after padding and
  // alignment (before copies), its copies, the largest final per-tile size,
  // and per device tile the shard and the final size (0 where it has none).
  void value(const vyr_codegen::mid::MidValue& /*value*/, uint64_t /*storage_group*/, uint64_t /*shard_bytes*/,
             uint64_t /*aligned_bytes*/, uint32_t /*copies*/, uint64_t /*bytes*/,
             std::span<const uint64_t> /*tile_shards*/, std::span<const uint64_t> /*tile_bytes*/) {}

  // Once per storage group of a parameter input, in input order: the input
  // value's origin, the group's class and its bytes per device tile.
  void resident(vyr_codegen::graph::ValueId /*origin*/, MemoryClass /*memory_class*/,
                std::span<const uint64_t> /*tile_bytes*/) {}

  // Before the first step and once per step: per device tile the usage of
  // that moment less the resident usage, and the largest standard allocation
  // of that moment outside resident storage.
  void nonresident(std::span<const MemoryUsage> /*usage*/, uint64_t /*largest_standard_allocation*/) {}

  // Once per step once its usage is known: the step index, the operation, its
  // execution count, the live flag of every value (true only at live group
  // representatives), the operation's scratch, the usage of the busiest tile,
  // and per device tile the usage (scratch share included) and the scratch
  // share.
  void step(uint64_t /*index*/, const vyr_codegen::mid::MidOperation& /*operation*/, uint64_t /*count*/,
            const std::vector<bool>& /*live*/, MemoryUsage /*scratch*/, MemoryUsage /*busiest*/,
            std::span<const MemoryUsage> /*usage*/, std::span<const MemoryUsage> /*scratch_share*/) {}
};

}  // namespace vyr_codegen::estimate::mid
