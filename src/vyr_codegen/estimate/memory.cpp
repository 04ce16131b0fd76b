/*
 * Renders memory usage and peak records two ways: as a named debug record through DebugWriter and
 * as a JSON object, with fields in the same order in both.
 */
#include "vyr_codegen/estimate/memory.hpp"

#include <nlohmann/json.hpp>

namespace vyr_codegen::estimate::memory {

void MemoryUsage::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("MemoryUsage").field("standard", standard).field("interleaved", interleaved).finish();
}

void to_json(nlohmann::ordered_json& j, const MemoryUsage& usage) {
  // Assigning an empty object first drops whatever j held; ordered_json keeps the keys in
  // insertion order.
  j = nlohmann::ordered_json::object();
  j["standard"] = usage.standard;
  j["interleaved"] = usage.interleaved;
}

void MemoryPeaks::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("MemoryPeaks")
      .field("standard", standard)
      .field("interleaved", interleaved)
      .field("total", total)
      .field("exchange_rows", exchange_rows)
      .field("maximum_standard_allocation", maximum_standard_allocation)
      .finish();
}

void to_json(nlohmann::ordered_json& j, const MemoryPeaks& peaks) {
  // Same reset and key order as MemoryUsage, with the three peak-only fields appended.
  j = nlohmann::ordered_json::object();
  j["standard"] = peaks.standard;
  j["interleaved"] = peaks.interleaved;
  j["total"] = peaks.total;
  j["exchange_rows"] = peaks.exchange_rows;
  j["maximum_standard_allocation"] = peaks.maximum_standard_allocation;
}

}  // namespace vyr_codegen::estimate::memory
