/*
 * Builds the random exchange stress package and checks and explains its runs. package_plan turns a
 * StressPlan into a tile program package with one u32 readback binding per expected span, and it
 * carries the plan's transfers, rows and spans into a StressPackage. After a run,
 * validate_readbacks reads the host output as the spans laid end to end in binding order and
 * compares each span's words. On failure, live_exchange_state and failure_context query the device
 * for per-tile registers and for the rows where tiles stopped. static_diagnostic renders one
 * case's transfers and decoded programs without a device. Tile numbers in spans and transfers are
 * logical and are mapped through the k537 topology.
 */
#include "vyr_e2e_test/exchange_stress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/debug_result.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/exchange_rows.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

using vyr_support::debug;
using vyr_target::vyr21::fabric::Topology;
using vyr_target::vyr21::fabric::TopologyError;
namespace diagnostic = vyr_codegen::exchange::program::diagnostic;

// Caps how many mismatches first_differences collects, so a badly corrupted span still gives a
// short message.
constexpr size_t listed_differences = 16;
// Passed to render_around_address as the amount of decoded program to show around a stopped
// program counter.
constexpr size_t row_context_lines = 16;

// (word index in the span, expected word, observed word)
using Difference = std::tuple<size_t, uint32_t, uint32_t>;

// Compares only the overlapping prefix, so a length mismatch alone yields nothing; for example,
// expected {1,2,3} against observed {1,5} gives the single entry (1, 2, 5).
std::vector<Difference> first_differences(const std::vector<uint32_t>& expected,
                                          const std::vector<uint32_t>& observed) {
  std::vector<Difference> differences;
  const size_t n = std::min(expected.size(), observed.size());
  for (size_t i = 0; i < n && differences.size() < listed_differences; ++i) {
    if (expected[i] != observed[i]) differences.emplace_back(i, expected[i], observed[i]);
  }
  return differences;
}

// Indices at or past topology.size() give nullopt instead of reading past the physical table.
std::optional<uint16_t> physical_tile(const Topology& topology, uint16_t logical) {
  if (logical >= topology.size()) return std::nullopt;
  return topology.physical()[logical];
}

}  // namespace

std::expected<std::vector<vyr_package::Binding>, vyr_support::AnyError> readback_bindings(
    const std::vector<ExpectedSpan>& spans, const Topology& topology) {
  std::vector<vyr_package::Binding> bindings;
  bindings.reserve(spans.size());
  // Binding i is named exchange-result-i, so binding order follows span order, and
  // validate_readbacks relies on that order when it slices the output.
  for (size_t i = 0; i < spans.size(); ++i) {
    const ExpectedSpan& span = spans[i];
    // A word count too large for uint32_t fails the whole call.
    auto count = vyr_support::checked_cast<uint32_t>(span.words.size());
    if (!count) return failure(vyr_support::IntegerConversionError());
    auto physical = physical_tile(topology, span.tile);
    if (!physical) return failure(TopologyError::tile(span.tile));
    vyr_package::Binding binding;
    binding.name = fmt::format("exchange-result-{}", i);
    binding.element_type = "u32";
    binding.shape = {*count};
    // The length is count * 4 bytes, computed in 64 bits so that a count near 2^32 cannot wrap; 3
    // words at 0x100 read 12 bytes.
    binding.slices = {{*physical, span.address, 0, uint64_t{*count} * 4}};
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

std::expected<StressPackage, vyr_support::AnyError> package_plan(StressPlan plan, uint16_t active_tiles,
                                                                 const vyr_elf::Toolchain& toolchain,
                                                                 const std::filesystem::path& runtime_source) {
  // Bindings always map through the k537 topology whatever active_tiles is, so a span tile outside
  // that topology fails before the package is built.
  VYR_TRY_ASSIGN(bindings, readback_bindings(plan.spans, Topology::k537()));
  auto application = vyr_codegen::package::tile_program::build_tile_program_package(plan.programs, plan.data, bindings,
                                                                                    toolchain, runtime_source);
  if (!application) return failure(application.error());
  // The plan is taken by value, so its transfers, rows and spans move into the package without
  // being copied.
  return StressPackage{std::move(*application), std::move(plan.transfers), std::move(plan.rows),
                       std::move(plan.spans), active_tiles};
}

std::expected<void, vyr_support::AnyError> StressPackage::validate_readbacks(const std::vector<uint8_t>& output) const {
  if (spans.empty()) return {};
  size_t offset = 0;
  size_t total_words = 0;
  for (const ExpectedSpan& span : spans) {
    const size_t bytes = span.words.size() * 4;
    // Comparing against output.size() - offset avoids overflow in offset + bytes, and offset never
    // passes output.size() because each step is checked first.
    if (bytes > output.size() - offset) return run_failure("exchange host output is truncated");
    const std::vector<uint32_t> observed = exchange_rows::words(output, offset, offset + bytes);
    // Spans of 2 and 3 words read bytes 0..8 and then 8..20.
    const std::vector<Difference> differences = first_differences(span.words, observed);
    if (!differences.empty()) {
      return run_failure(fmt::format("exchange corrupted logical tile {} at 0x{:x}: {}", span.tile, span.address,
                                     debug(differences)));
    }
    offset += bytes;
    total_words += span.words.size();
  }
  // Reached only when every span matched; output bytes past the last span are never examined.
  fmt::print(stderr, "exchange hardwareReadback=PASS spans={} words={}\n", spans.size(), total_words);
  std::fflush(stderr);
  return {};
}

std::string StressPackage::live_exchange_state(const vyr_driver::Device& device) const {
  const Topology& topology = Topology::k537();
  std::vector<uint16_t> tiles;
  // Collects sources, destinations and each source's paired tile, then sorts and removes
  // duplicates so each tile is reported once, in ascending logical order.
  for (const Transfer& transfer : transfers) {
    tiles.push_back(transfer.source);
    tiles.insert(tiles.end(), transfer.destinations.begin(), transfer.destinations.end());
    if (auto partner = topology.paired_logical(transfer.source)) tiles.push_back(*partner);
  }
  std::sort(tiles.begin(), tiles.end());
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());

  std::string out;
  for (uint16_t t : tiles) {
    if (t >= active_tiles) continue;
    auto p = physical_tile(topology, t);
    if (!p) continue;
    auto context = device.tile_context_state(*p, 0);
    auto ererr = device.tile_exchange_receive_error(*p);
    auto exchange = device.tile_exchange_state(*p);
    std::optional<std::expected<uint32_t, vyr_driver::DriverError>> status;
    std::optional<std::expected<uint32_t, vyr_driver::DriverError>> pc;
    // Status and program counter are read only when the context state reads as 2 or 3; otherwise
    // they print as None.
    if (context && (*context == 2 || *context == 3)) {
      status = device.read_tile_context_status(*p, 0);
      pc = device.read_tile_program_counter(*p, 0);
    }
    auto optional_result = [](const auto& value) {
      return value ? "Some(" + debug(debug_result(*value)) + ")" : std::string("None");
    };
    if (!out.empty()) out += "; ";
    out += fmt::format("logical={} physical={} context={} ererr={} exchange={} status={} pc={}", t, *p,
                       debug(debug_result(context)), debug(debug_result(ererr)), debug(debug_result(exchange)),
                       optional_result(status), optional_result(pc));
  }
  return out;
}

std::string StressPackage::failure_context(const vyr_driver::Device& device) const {
  const Topology& topology = Topology::k537();
  // (logical, physical, case, pc)
  using Stopped = std::tuple<uint16_t, uint16_t, std::optional<uint32_t>, uint32_t>;
  std::vector<Stopped> stopped;
  // A tile is recorded only when its context-0 program counter reads and falls in some row's
  // [start, end); the first such row in rows wins.
  for (uint16_t t = 0; t < active_tiles; ++t) {
    auto p = physical_tile(topology, t);
    if (!p) continue;
    auto pc = device.read_tile_program_counter(*p, 0);
    if (!pc) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const StressRow& r) { return r.start <= *pc && *pc < r.end; });
    if (row != rows.end()) stopped.emplace_back(t, *p, row->case_index, *pc);
  }

  std::vector<uint32_t> cases;
  for (const auto& s : stopped) {
    // Stopped rows without a case index add no case, so none of their transfers are listed.
    if (std::get<2>(s)) cases.push_back(*std::get<2>(s));
  }
  using Listed = std::tuple<uint32_t, uint16_t, std::vector<uint16_t>, uint32_t, uint32_t, std::vector<uint32_t>>;
  std::vector<Listed> listed;
  for (const Transfer& t : transfers) {
    if (std::find(cases.begin(), cases.end(), t.case_index) == cases.end()) continue;
    listed.emplace_back(t.case_index, t.source, t.destinations, t.words, t.source_address, t.addresses);
  }

  using Decoded = std::expected<std::string, vyr_codegen::exchange::program::ExchangeError>;
  using RowDiagnostic = std::tuple<uint16_t, uint16_t, std::optional<uint32_t>, uint32_t, uint32_t,
                                   std::vector<Difference>, DebugResult<std::string, vyr_codegen::exchange::program::ExchangeError>>;
  std::vector<Decoded> decoded_rows;  // keeps the texts the diagnostics point at
  // Each stopped tile pushes at most one entry, so this reservation prevents reallocation that
  // would move the texts the diagnostics already refer to.
  decoded_rows.reserve(stopped.size());
  std::vector<RowDiagnostic> diagnostics;
  for (const auto& [t, p, case_index, pc] : stopped) {
    // Tiles are skipped silently when they have no expected program in this case's row, when their
    // word count is too large, or when the inactive context cannot be read.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const StressRow& r) { return r.case_index == case_index; });
    if (row == rows.end()) continue;
    auto words = row->tile_rows.find(t);
    if (words == row->tile_rows.end()) continue;
    auto count = vyr_support::checked_cast<uint32_t>(words->second.size());
    if (!count) continue;
    auto observed = device.read_tile_words_from_inactive_context(p, 1, row->start, *count);
    if (!observed) continue;
    // A decoding failure is kept as an error value in the diagnostic rather than dropping the
    // tile.
    auto decoded = diagnostic::diagnose_plan_program(words->second, row->start);
    decoded_rows.push_back(decoded ? Decoded(decoded->render_around_address(pc, row_context_lines))
                                   : Decoded(std::unexpect, decoded.error()));
    // Differences compare the expected row program with the words the device holds, so a corrupted
    // program shows up beside the rendered code around pc.
    diagnostics.emplace_back(t, p, case_index, pc, *count, first_differences(words->second, *observed),
                             debug_result(decoded_rows.back()));
  }
  // Tiles that stopped outside the rows (an assert trap after a phase, say)
  // and why; nothing when the states cannot be read.
  auto states = completion::progress_states(device, application);
  return fmt::format("random exchange failure; stoppedRows={}; transfers={}; rowDiagnostics={}; unfinished={}",
                     debug(stopped), debug(listed), debug(diagnostics),
                     states ? completion::unfinished_reasons(device, application, *states) : "[]");
}

std::expected<std::string, vyr_support::AnyError> StressPackage::static_diagnostic(uint32_t case_index) const {
  auto row = std::find_if(rows.begin(), rows.end(), [&](const StressRow& r) { return r.case_index == case_index; });
  // An unknown case index is reported as a run failure before any decoding happens.
  if (row == rows.end()) return run_failure(fmt::format("exchange diagnostic case {} is out of range", case_index));
  std::string transfer_text;
  for (const Transfer& t : transfers) {
    if (t.case_index != case_index) continue;
    if (!transfer_text.empty()) transfer_text += "\n";
    transfer_text += fmt::format(
        "source={} address=0x{:x} destinations={} addresses={} words={} requestedOffset={} encodedOffset={} "
        "sender={}..{} receivers={}",
        t.source, t.source_address, debug(t.destinations), debug(t.addresses), t.words, t.requested_offset,
        t.encoded_offset, t.sender_start, t.sender_end, debug(t.receivers));
  }
  std::string programs;
  // Any tile's decode failure aborts the whole diagnostic; tiles appear in the iteration order of
  // tile_rows.
  for (const auto& [tile, words] : row->tile_rows) {
    auto decoded = diagnostic::diagnose_plan_program(words, row->start);
    if (!decoded) return failure(decoded.error());
    programs += fmt::format("tile={} words={} events={}\n", tile, words.size(), decoded->total_cycles);
    programs += decoded->render();
  }
  return fmt::format("exchangeCase={} row=0x{:x}..0x{:x}\ntransfers:\n{}\nprograms:\n{}", case_index, row->start,
                     row->end, transfer_text, programs);
}

// Uses the inactive row's words when no row is given, then strips the final return word; a row
// that is empty or does not end in return_word is fatal instead of being returned as an error.
std::vector<uint32_t> without_return(std::optional<std::vector<uint32_t>> row) {
  std::vector<uint32_t> words = row ? std::move(*row) : vyr_codegen::exchange::program::row::EncodedRow::inactive().into_words();
  if (words.empty() || words.back() != vyr_codegen::exchange::program::row::return_word) {
    vyr_support::fatal("exchange row does not end in a return");
  }
  words.pop_back();
  return words;
}

}  // namespace vyr_e2e_test::exchange_stress
