/*
 * Builds the delta application. One phase carries a 16-word multicast from tile 0 to tiles 1 and
 * 2, and every tile's row is wrapped by wrapped_row between code that stores two exchange
 * registers before and after the transfer. The expected spans are the received words plus four
 * recorded words per tile, where the sender's second register and each receiver's first are
 * expected to have moved by 64 bytes. Only tiles 0..2 get preloaded memory; every tile runs its
 * wrapped row once as a boundary step.
 */
#include "vyr_e2e_test/exchange_stress/delta.hpp"

#include "vyr_codegen/exchange/program/builder.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/supervisor/words.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/supervisor/code.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::exchange_stress::delta {

namespace {

namespace program = vyr_codegen::exchange::program;
namespace supervisor = vyr_codegen::supervisor;
using vyr_support::AnyError;
using vyr_target::vyr21::fabric::Topology;

using program::row::return_word;
// The marker both registers hold when the transfer starts.
constexpr uint32_t marker = 8;

}  // namespace

// The prefix is ten words and the suffix five, so an empty row gives 15 words. The suffix stores
// the two registers into record words 2 and 3 after the transfer.
std::vector<uint32_t> wrapped_row(const std::vector<uint32_t>& row_without_return) {
  std::vector<uint32_t> words = {
      supervisor::words::boundary_sync,  // the row is timed
      0x19000008,  // $m0 = 8
      0x430080A2,  // register 0xA2 = $m0
      0x430080A8,  // register 0xA8 = $m0
      0x19170000,  // $m1 = the record area
      0x410000A2,  // $m0 = register 0xA2
      0x4F10F000,  // record word 0 = $m0
      0x410000A8,  // $m0 = register 0xA8
      0x4F10F001,  // record word 1 = $m0
      0x40A00000,  // delay 1 cycle
  };
  words.insert(words.end(), row_without_return.begin(), row_without_return.end());
  words.insert(words.end(), {0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, return_word});
  return words;
}

std::expected<StressPackage, AnyError> build(const vyr_elf::Toolchain& toolchain,
                                             const std::filesystem::path& runtime_source) {
  const Topology& topology = Topology::k537();
  auto tile_count = vyr_support::checked_cast<uint16_t>(topology.size());
  if (!tile_count) return failure(vyr_support::IntegerConversionError());

  const std::vector<uint16_t> receivers = {1, 2};
  // A single phase with no pair partners, whose sender and receiver addresses are patched to the
  // fixed areas.
  auto plan = program::multicast(topology, 0, receivers, sent_words, 0);
  if (!plan) return failure(plan.error());
  if (auto patched = program::patch_sender_address(plan->send, send_address); !patched) {
    return failure(patched.error());
  }
  for (auto& receiver : plan->receivers) {
    if (auto patched = program::patch_receiver_address(receiver, receive_address); !patched) {
      return failure(patched.error());
    }
  }
  auto builder = program::PhaseProgramBuilder::make(*tile_count);
  auto offset = builder.earliest_transfer_offset(0, {}, receivers, *plan, sent_words, 0);
  if (!offset) return failure(offset.error());
  if (auto placed = builder.append_transfer_at(0, {}, receivers, *plan, *offset, sent_words); !placed) {
    return failure(placed.error());
  }
  auto phase = builder.finish();
  if (!phase) return failure(phase.error());

  std::vector<uint32_t> payload(payload_words);
  // Payload word i is 0x12340000 + i; only the first 16 are sent.
  for (uint32_t i = 0; i < payload_words; ++i) payload[i] = 0x12340000 + i;
  const std::vector<uint32_t> received(payload.begin(), payload.begin() + sent_words);
  // The byte distance the registers should move: 4 × 16 = 64.
  const uint32_t moved = 4 * sent_words;

  StressPackage package;
  StressRow row{0, {}, row_address, row_address};
  std::vector<supervisor::TileProgram> programs(*tile_count);
  std::vector<vyr_codegen::package::TileProgramData> data;
  for (uint16_t t = 0; t < *tile_count; ++t) {
    // A tile without a row passes nullopt, and wrapped_row then runs the wrapping around nothing.
    std::vector<uint32_t> wrapped = wrapped_row(
        without_return(phase->rows[t] ? std::optional(std::move(*phase->rows[t]).into_words()) : std::nullopt));
    // The region ends at the longest wrapped row, counted in bytes.
    row.end = std::max<uint32_t>(row.end, row_address + 4 * static_cast<uint32_t>(wrapped.size()));

    supervisor::ExchangeStep step;
    step.row = {wrapped, row_address};
    step.active = true;
    // Marked as a boundary step because the row opens with boundary_sync.
    step.boundary = true;
    programs[t].tile = t;
    programs[t].steps.push_back({step});
    row.tile_rows.emplace(t, std::move(wrapped));

    // Tiles 0..2 get the payload, a zeroed 256-word receive area and a zeroed 16-byte record.
    if (t <= 2) {
      data.push_back({vyr_codegen::supervisor::little_endian_bytes(payload), send_address, t});
      data.push_back({std::vector<uint8_t>(4 * payload_words, 0), receive_address, t});
      data.push_back({std::vector<uint8_t>(16, 0), record_address, t});
    }
    // The sender is expected to record 8 three times and then send_address + 64 for register 0xA8.
    // Each receiver is expected to record receive_address + 64 for 0xA2 after the transfer, with
    // its other words still 8.
    if (t == 0) {
      package.spans.push_back({{marker, marker, marker, send_address + moved}, record_address, 0});
    } else if (t <= 2) {
      package.spans.push_back({received, receive_address, t});
      package.spans.push_back({{marker, marker, receive_address + moved, marker}, record_address, t});
    }
  }

  package.rows.push_back(std::move(row));
  return package_plan(StressPlan{std::move(programs), std::move(data), {}, std::move(package.rows),
                                 std::move(package.spans)},
                      3, toolchain, runtime_source);
}

}  // namespace vyr_e2e_test::exchange_stress::delta
