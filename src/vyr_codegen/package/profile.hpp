// Cycle-profile instrumentation. A profiled tile stores its cycle counter
// into its sample buffer at chosen points of its supervisor program, and the
// package records, per tile, what ran between two samples: a plan of profile
// steps, step i running from sample i to sample i + 1. A tile with n plan
// steps owns n + 1 words at its sample base.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_package/profile.hpp"

namespace vyr_codegen::package::profile {

using vyr_package::profile::ProfileStep;
using vyr_package::profile::ProfileStepCategory;

// Writes the sample addresses of logical `tile`'s profile into `program`
// (the program lowered from the tile's work list, steps matching items one
// to one) and returns the tile's plan under `physical_tile`. `phases` are
// the scheduled exchange phases indexed by phase id; sample i lives at
// `sample_base` + 4 * i. A tile at or beyond the graph's tile count holds no
// work: its program mirrors the exchanges, repeats and checkpoints of the
// first work list, each one idle step.
PackageResult<vyr_package::TileProfilePlan> instrument_profile(const low::LowGraph& low,
                                                               std::span<const exchange::PhysicalExchangePhase> phases,
                                                               uint16_t tile, uint32_t physical_tile,
                                                               supervisor::TileProgram& program, uint32_t sample_base);

// The number of plan steps `instrument_profile` makes for a tile that holds
// the work list `work`, known before any program exists.
uint64_t profile_step_count(const low::LowGraph& low, std::span<const low::TileOperation> work);

// The number of plan steps of logical `tile`: `profile_step_count` of its
// work list when it holds work, else one per exchange, repeat and checkpoint
// of the first work list, which a tile without work mirrors.
uint64_t tile_profile_step_count(const low::LowGraph& low, uint16_t tile);

// The plan steps of `work`, whose finalised steps are `steps`, appended to
// `plan`; repeat bodies are walked in place.
PackageResult<void> instrument_active_steps(const low::LowGraph& low,
                                            std::span<const exchange::PhysicalExchangePhase> phases, uint16_t tile,
                                            std::span<const low::TileOperation> work,
                                            std::span<supervisor::TileStep> steps, uint32_t sample_base,
                                            std::vector<ProfileStep>& plan);

// The profile step of work item `item` at `position` in its list, finalised
// as `step`; `next` is the provenance of the next computation in the list.
PackageResult<ProfileStep> profile_step(const low::LowGraph& low,
                                        std::span<const exchange::PhysicalExchangePhase> phases, uint16_t tile,
                                        uint64_t position, const low::TileOperation& item,
                                        const supervisor::TileStep& step, const low::graph::WorkProvenance* next);

// What every step shares: the label and reason (and value) of the
// provenance, the kind, the category and where the step's work is.
PackageResult<ProfileStep> profile_description(uint64_t index, uint32_t work_ref,
                                               const low::graph::WorkProvenance& provenance,
                                               ProfileStepCategory category, std::string kind);

// Whether `later` joins the profile step of `first`: kernels of one
// operation kind with equal provenance, or copies by the same routine of as
// many bytes in the same pattern.
bool profile_work_can_merge(const low::graph::TileGraph& graph, const low::TileOperation& first,
                            const low::TileOperation& later);

// `base` + 4 * `index`; "profile address overflow" past 32 bits or for an
// index above 0x3FFFFFFF.
PackageResult<uint32_t> profile_address(uint32_t base, uint64_t index);

// The output binding "profile.cycles": every profiled tile's samples, tile
// after tile in the order of `physical_to_logical` (the logical tile of each
// physical tile); `sample_bases` by logical tile. Tiles without plan steps
// have no slice.
PackageResult<vyr_package::Binding> profile_binding(const low::LowGraph& low,
                                                    std::span<const uint16_t> physical_to_logical,
                                                    std::span<const uint32_t> sample_bases);

}  // namespace vyr_codegen::package::profile
