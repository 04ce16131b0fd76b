// Hand-built exchange stress applications and what lets a run explain them:
// the expected tile memory spans read back after the run, the placed
// transfers and the encoded rows of every phase.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_e2e_test::exchange_stress {

// One tile memory span whose words the run reads back and compares.
struct ExpectedSpan {
  std::vector<uint32_t> words;
  uint32_t address = 0;
  uint16_t tile = 0;  // logical

  bool operator==(const ExpectedSpan&) const = default;
};

// One placed exchange transfer.
struct Transfer {
  std::vector<uint16_t> destinations;
  std::vector<uint32_t> addresses;
  std::vector<vyr_codegen::exchange::program::ScheduledPayloadTiming> receivers;
  uint32_t sender_start = 0;
  uint32_t sender_end = 0;
  uint32_t sender_horizon = 0;
  uint32_t horizon = 0;
  uint32_t case_index = 0;
  uint32_t source_address = 0;
  uint32_t words = 0;
  uint32_t requested_offset = 0;
  uint32_t encoded_offset = 0;
  uint16_t source = 0;
};

// The exchange rows of one encoded phase, all placed at `start`.
struct StressRow {
  std::optional<uint32_t> case_index;  // absent for an entry or set-up phase
  std::map<uint16_t, std::vector<uint32_t>> tile_rows;
  uint32_t start = 0;
  uint32_t end = 0;
};

struct StressPackage {
  vyr_package::Application application;
  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;
  std::vector<ExpectedSpan> spans;  // in readback-binding order
  uint16_t active_tiles = 0;

  // Compares the "run" call's host output with the spans and prints the
  // readback PASS line on standard error.
  std::expected<void, vyr_support::AnyError> validate_readbacks(const std::vector<uint8_t>& output) const;
  // Exchange registers and contexts of every tile the transfers touch; device
  // errors appear in the text.
  std::string live_exchange_state(const vyr_driver::Device& device) const;
  // Where the tiles stopped, the transfers of those cases and the rows as the
  // device holds them.
  std::string failure_context(const vyr_driver::Device& device) const;
  // One case's transfers and decoded rows, without hardware.
  std::expected<std::string, vyr_support::AnyError> static_diagnostic(uint32_t case_index) const;
};

// One output binding "exchange-result-{i}" per span, in span order.
std::expected<std::vector<vyr_package::Binding>, vyr_support::AnyError> readback_bindings(
    const std::vector<ExpectedSpan>& spans, const vyr_target::vyr21::fabric::Topology& topology);

// Everything of a stress application but the compiled package: every tile's
// supervisor program, the preloaded tile memory and the records.
struct StressPlan {
  std::vector<vyr_codegen::supervisor::TileProgram> programs;
  std::vector<vyr_codegen::package::TileProgramData> data;
  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;
  std::vector<ExpectedSpan> spans;
};

// Compiles the plan with one readback binding per span (on the k537 board)
// into the package.
std::expected<StressPackage, vyr_support::AnyError> package_plan(StressPlan plan, uint16_t active_tiles,
                                                                 const vyr_elf::Toolchain& toolchain,
                                                                 const std::filesystem::path& runtime_source);

// An encoded row's words without the return it ends in (a tile without a
// row has the inactive row, the return alone), ready for a builder to
// frame with its own words.
std::vector<uint32_t> without_return(std::optional<std::vector<uint32_t>> row);

}  // namespace vyr_e2e_test::exchange_stress
