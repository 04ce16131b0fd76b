// Work estimates of profile steps: beside its measured interval, a step that
// runs kernels carries the cycles its work should take, once for the useful
// tensor elements and once for the padded (physical) ones, and the name of
// the formula used. Each operation kind has a closed formula with fixed
// per-element issue-slot costs; kinds without one carry no estimate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_package/profile.hpp"

namespace vyr_codegen::package::profile_work {

// The elements of a view: the product over its axes of the logical width
// (an end below its start counting 0), saturating at 2^64 - 1; 1 without
// axes.
uint64_t view_elements(const low::graph::ShardView& view);

// Appends "usefulCycles", "physicalWorkCycles" and "workEstimateBasis" for
// the merged run `items` (summed over the items, the basis of the last), or
// nothing when an item is not a kernel or its kind has no estimate.
void append_work_estimate(std::vector<vyr_package::profile::ProfileMetadata>& metadata, const low::LowGraph& low,
                          std::span<const low::TileOperation> items);

}  // namespace vyr_codegen::package::profile_work
