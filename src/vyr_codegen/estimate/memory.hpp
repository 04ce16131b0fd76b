// Per-tile memory records of the cost model: bytes by memory class, and the
// peaks of a whole program, with the JSON forms the memory profile embeds.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::estimate::memory {

using tensor::layout::MemoryClass;

// Bytes on one tile by memory class.
struct MemoryUsage {
  uint64_t standard = 0;     // Vyr21Standard
  uint64_t interleaved = 0;  // Vyr21Interleaved

  // The field of the given class.
  uint64_t& operator[](MemoryClass c) { return c == MemoryClass::Vyr21Standard ? standard : interleaved; }
  uint64_t operator[](MemoryClass c) const { return c == MemoryClass::Vyr21Standard ? standard : interleaved; }

  bool operator==(const MemoryUsage&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// {"standard":…,"interleaved":…}, keys in that order.
void to_json(nlohmann::ordered_json& j, const MemoryUsage& usage);

// Peaks over the initial state and every step of an analysis.
struct MemoryPeaks {
  uint64_t standard = 0;     // largest standard-class bytes on any tile
  uint64_t interleaved = 0;  // largest interleaved-class bytes on any tile
  uint64_t total = 0;        // largest per-tile sum of both classes (saturating)
  uint64_t exchange_rows = 0;  // exchange-row bytes of all operations, each counted once
  uint64_t maximum_standard_allocation = 0;  // largest single standard-class allocation

  bool operator==(const MemoryPeaks&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Keys "standard", "interleaved", "total", "exchange_rows",
// "maximum_standard_allocation" in that order; the profile files rely on it.
void to_json(nlohmann::ordered_json& j, const MemoryPeaks& peaks);

}  // namespace vyr_codegen::estimate::memory
