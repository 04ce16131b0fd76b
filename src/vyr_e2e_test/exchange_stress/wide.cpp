/*
 * Plans the wide exchange stress run. After the options pass their checks, every tile gets a
 * shared entry step that joins a boundary sync. Each selected case then adds one step per tile:
 * wide_placement picks the buffers, one paired multicast goes from the source to the receiver
 * tiles, the sync is put in front of each tile's row, and the receiver mask and all_active drop or
 * fill rows. Each case records its row span, its buffer loads, its readback spans and its transfer
 * timing into the StressPlan. Case rows follow one another from wide_first_case_row_address, and
 * each start is rounded up to eight bytes; build_wide hands the finished plan to package_plan.
 */
#include "vyr_e2e_test/exchange_stress/wide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "vyr_codegen/exchange/program/builder.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/supervisor/words.hpp"
#include "vyr_codegen/supervisor/code.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

namespace program = vyr_codegen::exchange::program;
namespace supervisor = vyr_codegen::supervisor;
using vyr_support::AnyError;
using vyr_target::vyr21::fabric::Topology;

using supervisor::words::boundary_sync;
using program::row::return_word;
// A one-cycle delay.
constexpr uint32_t delay_1 = program::row::delay_base;
// Standard SRAM lies below this address, interleaved SRAM from it on.
constexpr uint32_t interleaved_start = 0x80000;

// The entry row, also the idle row of a tile that only joins the sync.
const std::vector<uint32_t> sync_only_row = {boundary_sync, delay_1, return_word};

// Every tile-layout condition in check returns this one message.
std::unexpected<AnyError> bad_tiles() {
  return run_failure("paired 64-bit diagnostic has invalid source or receiver-pair tiles");
}

// Half-open test, true for first <= tile < end, so an empty range (first == end) holds no tile.
bool within(uint32_t tile, uint32_t first, uint32_t end) { return first <= tile && tile < end; }

// Runs the checks in a fixed order and returns the first failure: tile count, case range, receiver
// mask, then the tile layout. The payload size is checked later, in plan_wide.
std::expected<void, AnyError> check(const WideOptions& o) {
  if (o.active_tiles < 4) return run_failure("the paired 64-bit exchange matrix requires at least four active tiles");
  // The sum is widened to 64 bits, so first_case 1 with 0xFFFFFFFF cases, which would wrap to 0 in
  // 32 bits, still fails.
  if (o.first_case >= wide_case_count || o.cases == 0 || uint64_t{o.first_case} + o.cases > wide_case_count) {
    return run_failure("the paired 64-bit exchange matrix selects cases from 0..16");
  }
  if (o.receiver_mask > 3) return run_failure("paired 64-bit receiver mask must fit in two bits");
  // The destinations are tiles first..end-1, two per pair. The check rejects an odd first tile and
  // an end past active_tiles, and neither the source nor source ^ 1 may fall among the
  // destinations; for example, source 1 with first 0 and one pair gives tiles 0 and 1, which hold
  // the source.
  const uint32_t first = o.first_destination;
  const uint32_t end = first + wide_destinations(o.first_destination, o.pairs).size();
  const uint32_t partner = o.source ^ 1u;
  if (o.pairs == 0 || o.source >= o.active_tiles || partner >= o.active_tiles || first % 2 != 0 ||
      end > o.active_tiles || within(o.source, first, end) || within(partner, first, end)) {
    return bad_tiles();
  }
  return {};
}

// Adds (tile, address) once: later cases that reuse a buffer add nothing.
class Once {
 public:
  // True only the first time a (tile, address) pair is seen; for a duplicate, emplace leaves the
  // set unchanged and returns false.
  bool fresh(uint16_t tile, uint32_t address) { return seen_.emplace(tile, address).second; }

 private:
  std::set<std::pair<uint16_t, uint32_t>> seen_;
};

}  // namespace

// A memory element is 16 KiB below interleaved_start and 32 KiB from it on, so 0x7FFFF and 0x80000
// fall on either side of the switch.
uint32_t wide_element_bytes(uint32_t base) { return base < interleaved_start ? 0x4000 : 0x8000; }

// The case index picks everything. Bits 2-3 give the region, bit 1 the source element, bit 0 the
// destination element, and bit 3 (case / 8) the slot, which moves both buffers up by one payload.
// Example: case 11 with 128 words is region 2, both elements 1, slot 1, so the source is 0x65000 +
// 0x4000 + 0x200 = 0x69200 and the destination is 0x98000 + 0x8000 + 0x200 = 0xA0200.
std::expected<WidePlacement, AnyError> wide_placement(uint32_t case_index, uint32_t payload_words) {
  const WideRegion& region = wide_regions.at(case_index / 4);
  const uint32_t source_element = wide_element_bytes(region.source_base);
  const uint32_t destination_element = wide_element_bytes(region.destination_base);
  const uint64_t payload_bytes = 4 * uint64_t{payload_words};
  const uint32_t slot = case_index / 8;
  // Slots up to this one must fit in the smaller element, and the product is 64-bit so it cannot
  // wrap. Cases 0-3 allow 4096 words (0x4000 bytes), cases 4-7 allow 8192, and cases 8-15, in slot
  // 1 with a standard side, allow 2048.
  if ((slot + 1) * payload_bytes > std::min(source_element, destination_element)) {
    return run_failure("paired exchange bank matrix payloads do not fit within their selected memory elements");
  }
  WidePlacement placement;
  placement.region = case_index / 4;
  placement.source_element = (case_index >> 1) & 1;
  placement.destination_element = case_index & 1;
  // The cast is exact, because the fit check keeps payload_bytes within one element.
  const uint32_t slot_offset = slot * static_cast<uint32_t>(payload_bytes);
  placement.source_address = region.source_base + placement.source_element * source_element + slot_offset;
  placement.destination_address =
      region.destination_base + placement.destination_element * destination_element + slot_offset;
  return placement;
}

// A word count above 32 bits fails the checked cast instead of wrapping. The end is summed in 64
// bits and may equal wide_row_limit but not pass it; for example, cursor 0x5C010 with 8 words ends
// at 0x5C030.
std::expected<uint32_t, AnyError> wide_row_end(uint32_t cursor, size_t longest_words) {
  auto words = vyr_support::checked_cast<uint32_t>(longest_words);
  if (!words) return failure(vyr_support::IntegerConversionError());
  const uint64_t end = cursor + 4 * uint64_t{*words};
  if (end > wide_row_limit) return run_failure("paired exchange rows exceed the diagnostic row region");
  return static_cast<uint32_t>(end);
}

// Multiplication wraps modulo 2^32, so the word depends only on i, and every case loads and
// expects the same payload. Example: i = 2 gives 0x13C6EF372, which wraps to 0x3C6EF372 and is
// then XORed to 0x586EF372.
uint32_t wide_payload_word(uint32_t i) { return (i * 0x9E3779B9u) ^ 0x64000000u; }

std::vector<uint16_t> wide_destinations(uint16_t first, uint16_t pairs) {
  // Both the doubled count and the end saturate at 0xFFFF, so the uint16_t tiles never wrap and
  // the last tile is at most 0xFFFE. Example: first 0xFFF0 with 8 pairs yields 15 tiles, not 16.
  const uint32_t count = std::min<uint32_t>(2 * uint32_t{pairs}, 0xFFFF);
  const uint32_t end = std::min<uint32_t>(first + count, 0xFFFF);
  std::vector<uint16_t> tiles;
  for (uint32_t t = first; t < end; ++t) tiles.push_back(static_cast<uint16_t>(t));
  return tiles;
}

std::expected<StressPlan, AnyError> plan_wide(const WideOptions& o) {
  if (auto checked = check(o); !checked) return std::unexpected(checked.error());
  const Topology& topology = Topology::k537();
  auto tile_count = vyr_support::checked_cast<uint16_t>(topology.size());
  if (!tile_count) return failure(vyr_support::IntegerConversionError());
  const uint16_t tiles = *tile_count;
  // This check runs after the tile checks, so a bad layout is reported over a bad size. An odd
  // count would leave half a 64-bit unit, which payload_words / 2 below would drop.
  if (o.payload_words < wide_min_payload_words || o.payload_words % 2 != 0 ||
      o.payload_words > wide_max_payload_words) {
    return run_failure("paired 64-bit exchange payload must contain 128..=8296 even u32 words");
  }

  // One payload is built and shared by every case, along with its little-endian bytes.
  std::vector<uint32_t> payload(o.payload_words);
  for (uint32_t i = 0; i < o.payload_words; ++i) payload[i] = wide_payload_word(i);
  const std::vector<uint8_t> payload_bytes = supervisor::little_endian_bytes(payload);
  const uint32_t count = o.payload_words / 2;  // 64-bit units

  StressPlan plan;
  plan.programs.resize(tiles);
  // The entry row covers its three words, 0x5C000 to 0x5C00C. Every tile of the topology, active
  // or not, runs it as step 0.
  StressRow entry{std::nullopt, {}, wide_entry_row_address,
                  wide_entry_row_address + 4 * static_cast<uint32_t>(sync_only_row.size())};
  for (uint16_t t = 0; t < tiles; ++t) {
    plan.programs[t].tile = t;
    supervisor::ExchangeStep step;
    step.row = {sync_only_row, wide_entry_row_address};
    step.active = true;
    step.boundary = true;
    plan.programs[t].steps.push_back({std::move(step)});
    entry.tile_rows.emplace(t, sync_only_row);
  }
  plan.rows.push_back(std::move(entry));

  // data_once limits each buffer to one initial load, and span_once limits it to one readback.
  // Cases that reuse a buffer add nothing; for example, cases 0 and 1 share the source at 0x65000.
  Once data_once, span_once;
  uint32_t cursor = wide_first_case_row_address;
  const std::vector<uint16_t> destinations = wide_destinations(o.first_destination, o.pairs);
  // A failure inside the loop returns at once, and the lines already printed for earlier cases
  // stay on standard error.
  for (uint32_t c = o.first_case; c < o.first_case + o.cases; ++c) {
    VYR_TRY_ASSIGN(placement, wide_placement(c, o.payload_words));

    // The transfer is built for the tiles and then patched with this case's addresses; every
    // receiver gets the same destination address.
    auto transfer = program::paired_multicast(topology, o.source, destinations, count);
    if (!transfer) return failure(transfer.error());
    if (auto patched = program::patch_sender_address(transfer->send, placement.source_address); !patched) {
      return failure(patched.error());
    }
    for (auto& receiver : transfer->receivers) {
      if (auto patched = program::patch_receiver_address(receiver, placement.destination_address); !patched) {
        return failure(patched.error());
      }
    }
    // A fresh builder per case places the transfer at its earliest offset from 0. That offset and
    // the resulting timing go into the transfer record below.
    auto builder = program::PhaseProgramBuilder::make(tiles);
    VYR_TRY_ASSIGN(partner, topology.paired_logical(o.source));
    const uint16_t partners[] = {partner};
    auto offset = builder.earliest_transfer_offset(o.source, partners, destinations, *transfer, count, 0);
    if (!offset) return failure(offset.error());
    auto timing = builder.append_transfer_at(o.source, partners, destinations, *transfer, *offset, count);
    if (!timing) return failure(timing.error());
    auto phase = builder.finish();
    if (!phase) return failure(phase.error());

    // Only tiles that the phase gives a row take part, and each row gets boundary_sync in front.
    // The bound on phase->rows.size() keeps a shorter row list from being read past its end.
    std::vector<std::optional<std::vector<uint32_t>>> rows(tiles);
    for (uint16_t t = 0; t < tiles && t < phase->rows.size(); ++t) {
      if (!phase->rows[t]) continue;
      std::vector<uint32_t> words = std::move(*phase->rows[t]).into_words();
      words.insert(words.begin(), boundary_sync);
      rows[t] = std::move(words);
    }
    // Bit 0 of the mask keeps receivers at even positions in destinations, bit 1 those at odd
    // positions; with destinations 2 and 3, mask 1 drops tile 3's row.
    auto kept = [&](size_t j) { return (o.receiver_mask >> (j % 2)) & 1; };
    for (size_t j = 0; j < destinations.size(); ++j) {
      if (!kept(j)) rows[destinations[j]].reset();
    }
    // This runs after masking, so a dropped receiver gets the idle sync row like any uninvolved
    // tile.
    if (o.all_active) {
      for (auto& row : rows) {
        if (!row) row = sync_only_row;
      }
    }

    // All tile rows of a case share one start, and the region is as long as the longest of them.
    size_t longest = 0;
    StressRow record{c, {}, cursor, cursor};
    for (uint16_t t = 0; t < tiles; ++t) {
      if (!rows[t]) continue;
      longest = std::max(longest, rows[t]->size());
      record.tile_rows.emplace(t, *rows[t]);
    }
    VYR_TRY_ASSIGN(row_end, wide_row_end(cursor, longest));
    record.end = row_end;
    plan.rows.push_back(std::move(record));

    // A tile without a row gets an inactive step outside the boundary that holds only return_word.
    // Every program still gains one step per case, all at cursor.
    for (uint16_t t = 0; t < tiles; ++t) {
      supervisor::ExchangeStep step;
      step.row = {rows[t] ? *rows[t] : std::vector<uint32_t>{return_word}, cursor};
      step.active = rows[t].has_value();
      step.boundary = rows[t].has_value();
      step.preserve_bases = true;
      const bool receives = std::find(destinations.begin(), destinations.end(), t) != destinations.end();
      // Only receivers that kept a row get the paired receive registers. control_a1 is the
      // source's physical tile number with bit 1 flipped, and control_a3 is 1 for a receiver that
      // is early for this source, 2 otherwise.
      if (o.explicit_configuration && receives && rows[t]) {
        step.control_a1 = static_cast<uint16_t>(topology.physical()[o.source] ^ 2);
        VYR_TRY_ASSIGN(early, topology.paired_receiver_is_early(t, o.source));
        step.control_a3 = early ? 1 : 2;
      }
      plan.programs[t].steps.push_back({std::move(step)});
    }

    // The source buffer is loaded with the payload once per (tile, address).
    if (data_once.fresh(o.source, placement.source_address)) {
      plan.data.push_back({payload_bytes, placement.source_address, o.source});
    }
    // The send must leave its source buffer as it was.
    if (o.validate && span_once.fresh(o.source, placement.source_address)) {
      plan.spans.push_back({payload, placement.source_address, o.source});
    }
    for (size_t j = 0; j < destinations.size(); ++j) {
      const uint16_t d = destinations[j];
      // Each destination buffer is loaded with the same number of zero bytes, even when the mask
      // drops its row.
      if (data_once.fresh(d, placement.destination_address)) {
        plan.data.push_back({std::vector<uint8_t>(payload_bytes.size(), 0), placement.destination_address, d});
      }
      // Only kept receivers are read back, and only when validation is on.
      if (o.validate && kept(j) && span_once.fresh(d, placement.destination_address)) {
        plan.spans.push_back({payload, placement.destination_address, d});
      }
    }

    // The record keeps the builder's timing and chosen offset next to the requested offset of 0.
    Transfer record_transfer;
    record_transfer.destinations = destinations;
    record_transfer.addresses.assign(destinations.size(), placement.destination_address);
    record_transfer.receivers = timing->receivers;
    record_transfer.sender_start = timing->send_start;
    record_transfer.sender_end = timing->send_end;
    record_transfer.sender_horizon = timing->send_horizon;
    record_transfer.horizon = timing->horizon;
    record_transfer.case_index = c;
    record_transfer.source_address = placement.source_address;
    record_transfer.words = o.payload_words;
    record_transfer.requested_offset = 0;
    record_transfer.encoded_offset = *offset;
    record_transfer.source = o.source;
    plan.transfers.push_back(std::move(record_transfer));

    // Printed and flushed as each case is planned, so a later failure still leaves the lines of
    // the cases before it.
    fmt::print(stderr, "exchangeWide case={} region={} sourceElement={} destinationElement={} source={} destinations={}\n",
               c, wide_regions[placement.region].name, placement.source_element, placement.destination_element,
               o.source, vyr_support::debug(destinations));
    std::fflush(stderr);
    // Rounds the next start up to a multiple of eight. row_end is at most 0x60000, so adding 7
    // stays below 0x100000 and the mask clears only the low three bits; for example, 0x5C034
    // becomes 0x5C038.
    cursor = (row_end + 7) & 0xFFFF8;
  }
  return plan;
}

// The active tile count comes from options.active_tiles, not from the plan, which holds programs
// for every tile.
std::expected<StressPackage, AnyError> build_wide(const WideOptions& options, const vyr_elf::Toolchain& toolchain,
                                                  const std::filesystem::path& runtime_source) {
  VYR_TRY_ASSIGN(plan, plan_wide(options));
  return package_plan(std::move(plan), options.active_tiles, toolchain, runtime_source);
}

}  // namespace vyr_e2e_test::exchange_stress
