#include "vyr_codegen/package/emit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyr_codegen/package/support.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::package {

namespace {

constexpr memory::Range host_aperture{0x50000, 0x58000};
// Bytes allocated after the exchange tables that final rows may not use.
constexpr uint32_t exchange_table_spare = 64;

}  // namespace

std::vector<uint32_t> cycle_sample_addresses(const place::Placement& placement) {
  std::vector<uint32_t> addresses;
  addresses.reserve(placement.auxiliary.size());
  for (size_t tile = 0; tile < placement.auxiliary.size(); ++tile) {
    if (placement.auxiliary[tile].empty()) {
      vyr_support::fatal(fmt::format("profiled tile {} has no cycle sample buffer", tile));
    }
    addresses.push_back(placement.auxiliary[tile].front().address);
  }
  return addresses;
}

void set_run_invocations(vyr_package::HostExchange& exchange, uint32_t invocations) {
  for (vyr_package::HostCall& call : exchange.calls) {
    if (call.name == "run") call.invocations = invocations;
  }
}

PackageResult<std::vector<std::vector<memory::Range>>> host_data_ranges(
    const std::vector<memory::Range>& available_ranges, const std::vector<std::vector<memory::Range>>& free_ranges,
    const std::optional<memory::MemoryAllocation>& host_descriptors,
    const vyr_target::vyr21::fabric::Topology& board) {
  std::vector<memory::Range> common;
  for (const memory::Range& range : available_ranges) {
    if (range != host_aperture) common.push_back(range);
  }
  std::vector<std::vector<memory::Range>> lists(board.size(), common);
  for (size_t logical = 0; logical < free_ranges.size(); ++logical) {
    if (logical >= board.size()) {
      return std::unexpected(PackageBuildError::topology(
          vyr_target::vyr21::fabric::TopologyError::tile(static_cast<uint16_t>(logical))));
    }
    lists[board.physical()[logical]] = free_ranges[logical];
  }
  if (host_descriptors) {
    for (std::vector<memory::Range>& list : lists) {
      list.push_back({host_descriptors->range.first, host_descriptors->range.second});
      std::ranges::sort(list);
    }
  }
  return lists;
}

PackageResult<void> check_host_program_size(uint32_t program_end, uint32_t base, uint32_t reserved) {
  if (program_end < base) return std::unexpected(invalid("host program end precedes its base"));
  const uint32_t size = program_end - base;
  if (size > reserved) {
    return std::unexpected(invalid(
        fmt::format("host program grew after tensor placement: reserved {}, requires {} bytes", reserved, size)));
  }
  return {};
}

PackageResult<void> check_exchange_table_capacity(const memory::MemoryAllocation& tables, uint32_t table_end,
                                                  uint64_t budget) {
  const uint32_t start = tables.range.first;
  const uint32_t planned_end = tables.range.second;
  if (table_end < start || tables.reserved.second < start + exchange_table_spare) {
    vyr_support::fatal(fmt::format("exchange tables end at 0x{:x} in region 0x{:x}..0x{:x}", table_end, start,
                                   tables.reserved.second));
  }
  const uint32_t capacity_end = tables.reserved.second - exchange_table_spare;
  const uint32_t planned = planned_end < start ? 0 : planned_end - start;
  const uint32_t final_bytes = table_end - start;
  const uint32_t capacity = capacity_end - start;
  VYR_DEBUG("vyr_codegen::package", "checked final exchange table capacity",
            vyr_support::log::field("planned_bytes", planned), vyr_support::log::field("final_bytes", final_bytes),
            vyr_support::log::field("capacity_bytes", capacity));
  if (auto within = support::check_exchange_budget(final_bytes, budget); !within) return within;
  if (table_end > capacity_end) {
    return std::unexpected(invalid(fmt::format("final exchange rows require {} bytes; planned {}, reserved capacity {}",
                                               final_bytes, planned, capacity)));
  }
  return {};
}

PackageResult<void> check_generated_code_size(uint64_t largest, uint32_t reserved) {
  if (largest > reserved) {
    return std::unexpected(
        invalid(fmt::format("generated tile code requires {} bytes; reserved {}", largest, reserved)));
  }
  return {};
}

}  // namespace vyr_codegen::package
