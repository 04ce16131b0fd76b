// Package emission: the placed low graph becomes the validated application.
// Every tile of the board gets a program and an image; the host programs,
// exchange tables and generated code of the final placement must fit what
// support sizing reserved for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package {

// The application of the low graph under its final placement and exchange
// phases, with the support memory that sizing reserved; the "run" call runs
// `invocations` times.
PackageResult<vyr_package::Application> emit_package(const low::LowGraph& low, const place::Placement& placement,
                                                     std::span<const exchange::PhysicalExchangePhase> phases,
                                                     const support::PackageSupport& support,
                                                     const config::PipelineConfig& config, uint32_t invocations);

// Per logical tile of the placement, the address of its cycle sample buffer:
// its first support area, which every tile has when profiling is on.
std::vector<uint32_t> cycle_sample_addresses(const place::Placement& placement);

// Every "run" call of the exchange runs `invocations` times; the other calls
// keep their counts.
void set_run_invocations(vyr_package::HostExchange& exchange, uint32_t invocations);

// One list per physical tile of the board: the support's available ranges
// without the host exchange aperture, replaced by the placement's free ranges
// on tiles the placement covers (`free_ranges` by logical tile), plus the
// host descriptor region when there is one (then sorted).
PackageResult<std::vector<std::vector<memory::Range>>> host_data_ranges(
    const std::vector<memory::Range>& available_ranges, const std::vector<std::vector<memory::Range>>& free_ranges,
    const std::optional<memory::MemoryAllocation>& host_descriptors,
    const vyr_target::vyr21::fabric::Topology& board);

// The final host programs, from `base` up to `program_end`, within the
// `reserved` bytes.
PackageResult<void> check_host_program_size(uint32_t program_end, uint32_t base, uint32_t reserved);

// The final exchange tables, from the region's start up to `table_end`,
// within the budget and the region (less its 64 spare bytes).
PackageResult<void> check_exchange_table_capacity(const memory::MemoryAllocation& tables, uint32_t table_end,
                                                  uint64_t budget);

// The largest tile's generated code within the `reserved` bytes.
PackageResult<void> check_generated_code_size(uint64_t largest, uint32_t reserved);

}  // namespace vyr_codegen::package
