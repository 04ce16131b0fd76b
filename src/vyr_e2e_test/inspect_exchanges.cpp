/*
 * Walks the package's debug regions, keeps those named as exchange rows, finds each row's tile
 * image and the segment that matches the region exactly, decodes the segment's words as a plan
 * program and tallies its instructions by kind. Each row becomes one record of word count, decoded
 * cycles, tile, address and kind counts, and the totals sum over every row. The records are then
 * ranked longest first and cut to sixteen, and a chosen tile's rows are rendered after the summary
 * line in package order.
 */
#include "vyr_e2e_test/inspect_exchanges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <variant>
#include <vector>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/exchange_rows.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test {

namespace {

namespace row = vyr_codegen::exchange::program::diagnostic;
using vyr_support::AnyError;

// At most this many records appear in the summary's longest list.
constexpr size_t longest_limit = 16;

// send, sendoff, sendpic, sendpicp, standaloneControl, unknown
using Counts = std::array<uint64_t, 6>;

// A send is counted at the index its encoding's underlying value gives, which must match the order
// of the Counts comment; a control goes to index 4, an unknown word to 5, and any other operation
// is counted nowhere.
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
    if (region.name != exchange_rows::region_name) continue;
    const vyr_package::TileImage* image = exchange_rows::tile_image(application, region.tile);
    if (image == nullptr) {
      return run_failure("exchange debug region refers to a missing tile");
    }
    const vyr_package::Segment* segment = exchange_rows::row_segment(*image, region);
    if (segment == nullptr) {
      return run_failure("exchange debug region has no exact package segment");
    }
    const std::vector<uint32_t> words = exchange_rows::words(segment->data);
    auto decoded = row::diagnose_plan_program(words, region.address);
    // A row that fails to decode ends the whole inspection with the decoder's error, and nothing
    // gathered so far is returned.
    if (!decoded) return failure(decoded.error());
    const Counts counts = count_kinds(*decoded);
    for (size_t k = 0; k < totals.size(); ++k) totals[k] += counts[k];
    rows.emplace_back(words.size(), decoded->total_cycles, region.tile, region.address, counts);
    // An optional compares unequal to every tile when no tile was chosen, so the detail then stays
    // empty.
    if (inspect_exchange_tile == region.tile) {
      detail += fmt::format("tile={} row=0x{:x} words={} events={} counts={}\n{}", region.tile, region.address,
                            words.size(), decoded->total_cycles, vyr_support::debug(counts), decoded->render());
    }
  }
  // Longest first; rows equal in words and cycles stay in package order.
  std::stable_sort(rows.begin(), rows.end(), [](const RowRecord& a, const RowRecord& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
  });
  // With fewer than longest_limit rows, every row is listed.
  const std::vector<RowRecord> longest(rows.begin(), rows.begin() + std::min(rows.size(), longest_limit));
  return fmt::format(
      "exchangeRows={} counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]={} longest={}\n{}",
      rows.size(), vyr_support::debug(totals), vyr_support::debug(longest), detail);
}

}  // namespace vyr_e2e_test
