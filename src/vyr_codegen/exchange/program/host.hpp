// Host exchange programs: the short tile programs that move one copy between
// tile memory and the host exchange buffer in packets, with the two-word
// packet headers (descriptors) those programs send; the program that sends an
// exchange-request mask; and the prologue and epilogue around them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange::program::host {

// One packet of a host copy.
struct HostTransferChunk {
  std::array<uint32_t, 2> header{};
  uint32_t tile_address = 0;
  uint32_t host_address = 0;
  // Bytes, a multiple of 4.
  uint32_t length = 0;

  bool operator==(const HostTransferChunk&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A transfer program and the descriptor words it reads, which the caller
// stores from the descriptor address on.
struct TileToHostProgram {
  std::vector<uint32_t> program;
  std::vector<uint32_t> descriptors;

  bool operator==(const TileToHostProgram&) const = default;
};

ExchangeResult<std::vector<HostTransferChunk>> plan_host_to_tile(uint32_t tile_base, uint16_t tile,
                                                                 uint32_t tile_address, uint32_t host_address,
                                                                 uint32_t length);
ExchangeResult<std::vector<HostTransferChunk>> plan_tile_to_host(uint16_t tile, uint32_t tile_address,
                                                                 uint32_t host_address, uint32_t length);

// (program, descriptors): the tile sends the descriptor pairs; the host
// writes the data into tile memory.
ExchangeResult<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> assemble_host_to_tile_target_program(
    uint32_t tile_base, uint16_t tile, uint32_t tile_address, uint32_t host_address, uint32_t length,
    uint32_t descriptor_address);
// The tile sends each packet's header pair and its payload, then a closing
// pair naming `closing_address`.
ExchangeResult<TileToHostProgram> assemble_tile_to_host_target_program(uint32_t tile_base, uint16_t tile,
                                                                       uint32_t tile_address, uint32_t host_address,
                                                                       uint32_t length, uint32_t descriptor_address,
                                                                       uint32_t closing_address);
// (program, mask): the program sends the two mask words stored at the
// descriptor address.
ExchangeResult<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> assemble_host_xreq_program_for_targets(
    std::span<const uint16_t> targets, uint32_t descriptor_address);

// The complete host operation of one tile around program P (ending in Return).
ExchangeResult<std::vector<uint32_t>> wrap_host_operation(uint16_t tile, std::span<const uint32_t> program,
                                                          uint32_t third_prologue_word);
// A transfer program with the request send placed after its two set-up words.
ExchangeResult<std::vector<uint32_t>> wrap_combined_host_operation(uint16_t tile, std::span<const uint32_t> program,
                                                                   uint32_t request_descriptor_address);

}  // namespace vyr_codegen::exchange::program::host
