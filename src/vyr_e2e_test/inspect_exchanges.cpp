#include "vyr_e2e_test/inspect_exchanges.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test {

namespace {

namespace row = vyr_codegen::exchange::program::diagnostic;
using vyr_support::AnyError;

constexpr std::string_view exchange_row_region = "exchange row";
constexpr size_t longest_limit = 16;

// send, sendoff, sendpic, sendpicp, standaloneControl, unknown
using Counts = std::array<uint64_t, 6>;

Counts count_kinds(const row::PlanProgramDiagnostic& decoded) {
  Counts counts{};
  for (const auto& instruction : decoded.instructions) {
    if (const auto* send = std::get_if<row::op::Send>(&instruction.operation)) {
      ++counts[static_cast<size_t>(send->encoding)];
    } else if (std::holds_alternative<row::op::Control>(instruction.operation)) {
      ++counts[4];
    } else if (std::holds_alternative<row::op::Unknown>(instruction.operation)) {
      ++counts[5];
    }
  }
  return counts;
}

// (words, cycles, tile, address, counts)
using RowRecord = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, Counts>;

}  // namespace

std::expected<std::string, AnyError> inspect_exchange_rows(const vyr_package::Application& application,
                                                           std::optional<uint32_t> inspect_exchange_tile) {
  std::vector<RowRecord> rows;
  Counts totals{};
  std::string detail;
  for (const auto& region : application.debug_regions) {
    if (region.name != exchange_row_region) continue;
    const auto image = std::find_if(application.tiles.begin(), application.tiles.end(),
                                    [&](const auto& t) { return t.physical_tile == region.tile; });
    if (image == application.tiles.end()) {
      return std::unexpected(AnyError(RunError("exchange debug region refers to a missing tile")));
    }
    const auto segment = std::find_if(image->segments.begin(), image->segments.end(), [&](const auto& s) {
      return s.address == region.address && s.memory_size == region.size && s.data.size() == region.size;
    });
    if (segment == image->segments.end()) {
      return std::unexpected(AnyError(RunError("exchange debug region has no exact package segment")));
    }
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= segment->data.size(); i += 4) {
      const uint8_t* p = segment->data.data() + i;
      words.push_back(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
    auto decoded = row::diagnose_plan_program(words, region.address);
    if (!decoded) return std::unexpected(AnyError(decoded.error()));
    const Counts counts = count_kinds(*decoded);
    for (size_t k = 0; k < totals.size(); ++k) totals[k] += counts[k];
    rows.emplace_back(words.size(), decoded->total_cycles, region.tile, region.address, counts);
    if (inspect_exchange_tile == region.tile) {
      detail += fmt::format("tile={} row=0x{:x} words={} events={} counts={}\n{}", region.tile, region.address,
                            words.size(), decoded->total_cycles, vyr_support::debug(counts), decoded->render());
    }
  }
  // Longest first; rows equal in words and cycles stay in package order.
  std::stable_sort(rows.begin(), rows.end(), [](const RowRecord& a, const RowRecord& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
  });
  const std::vector<RowRecord> longest(rows.begin(), rows.begin() + std::min(rows.size(), longest_limit));
  return fmt::format(
      "exchangeRows={} counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]={} longest={}\n{}",
      rows.size(), vyr_support::debug(totals), vyr_support::debug(longest), detail);
}

}  // namespace vyr_e2e_test
