/*
 * Builds the tile programs and packet descriptors that copy data between tile memory and the host
 * buffer. The two plan functions check alignment and tile range, then split cuts the copy into
 * packets at 4096-byte host pages, choosing between a 64-byte block form and a 4-byte word form,
 * and encodes each packet's two header words. The assemble functions turn those packets into a
 * program of register set-up words, sends, a sync word and the return word, plus the descriptor
 * words it reads. The request builder packs target tiles into a two-word mask. The wrappers put a
 * shared prologue and epilogue around a program that ends in the return word.
 */
#include "vyr_codegen/exchange/program/host.hpp"

#include <algorithm>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::exchange::program::host {

namespace {

constexpr uint32_t max_tile = 4096;
// split never lets a packet cross a multiple of this in host address.
constexpr uint32_t page_bytes = 4096;
// The largest unaligned tail sent whole in word form. Longer unaligned runs go 32 bytes at a time.
constexpr uint32_t max_word_packet = 60;
// With the 32-byte alignment rule, the last offset a packet can start at is 0x3FE0.
constexpr uint32_t max_tile_offset = 0x3FFF;
constexpr uint32_t max_address_field = (1u << 27) - 1;
// The largest byte address a send's 18-bit word-address field reaches.
constexpr uint32_t max_send_operand = 0xFFFFC;
constexpr uint32_t max_payload_address = 0xFFFFF;

// Register 8 set to a 20-bit value; the register writes with selectors 0xA0
// and 0xA6 that the device reads it through.
constexpr uint32_t set_register_8 = 0x19800000;
constexpr uint32_t register_8_write_a0 = 0x438080A0;
constexpr uint32_t register_8_write_a6 = 0x438080A6;
// An Explicit send of two words (one descriptor pair or the request mask)
// with control 3 and address field 0.
constexpr uint32_t send_pair = 0x78200003;
constexpr uint32_t next_pair = 0x70200003;

const std::unexpected<ExchangeError> host_packet_error{ExchangeError::host_packet()};

// The byte address enters doubled; e.g. 0x50008 gives 0x78200003 + 0xA0010 = 0x782A0013.
uint32_t send_pair_at(uint32_t address) { return send_pair + 2 * address; }

enum class Direction { HostToTile, TileToHost };

// Cuts the copy front to back and advances both addresses by each packet's size. E.g. 1100 bytes
// from host 0x1000 become blocks of 1024 and 64 bytes, then a 12-byte word packet.
ExchangeResult<std::vector<HostTransferChunk>> split(Direction direction, uint32_t tile_base, uint16_t tile,
                                                     uint32_t tile_address, uint32_t host_address, uint32_t length) {
  const bool to_tile = direction == Direction::HostToTile;
  // A host-to-tile block may carry up to 1024 bytes, a tile-to-host block only 256.
  const uint32_t max_block = to_tile ? 1024 : 256;
  std::vector<HostTransferChunk> packets;
  uint32_t remaining = length;
  while (remaining > 0) {
    const uint32_t room = std::min(remaining, page_bytes - (host_address & (page_bytes - 1)));
    // Block form needs a 64-byte-aligned host address and a whole block before the page end.
    const bool blocks = host_address % 64 == 0 && room >= 64;
    // E.g. 100 unaligned bytes go as word packets of 32, 32 and 36 bytes.
    const uint32_t size = blocks ? std::min(room, max_block) / 64 * 64 : (room <= max_word_packet ? room : 32);
    uint32_t header0 = blocks ? (to_tile ? 0xEC000200 : 0xA0000000) : (to_tile ? 0xCC000200 : 0x80000000);
    header0 |= uint32_t{tile} << 15;
    if (to_tile) {
      // This wraps when tile_address is below tile_base, and the first test below rejects that
      // case.
      const uint32_t offset = tile_address - tile_base;
      // Checked for every packet, not just the first: a page cut can leave a 28-byte packet, after
      // which the next offset is no multiple of 32.
      if (tile_address < tile_base || offset > max_tile_offset || offset % 32 != 0 || tile_base % 32 != 0 ||
          size < 4) {
        return host_packet_error;
      }
      header0 |= offset / 32;
    }
    // Block form counts 64-byte units, so it reaches host 0x20000000 where word form cannot.
    const uint32_t field = blocks ? host_address / 64 : host_address / 4;
    if (field > max_address_field) return host_packet_error;
    // A 64-byte-form length code of 16 units (1024 bytes) is written as 0.
    const uint32_t code = blocks ? (size / 64) & 15 : size / 4;
    // E.g. code 0, field 0x40 and odd tile 5 give 0x80000400.
    const uint32_t header1 = code | field << 4 | (uint32_t{tile} & 1) << 31;
    packets.push_back(HostTransferChunk{{header0, header1}, tile_address, host_address, size});
    // Overflow past 32 bits fails the copy, even when it happens after the last packet.
    auto next_tile = vyr_support::checked_add(tile_address, size);
    auto next_host = vyr_support::checked_add(host_address, size);
    if (!next_tile || !next_host) return host_packet_error;
    tile_address = *next_tile;
    host_address = *next_host;
    remaining -= size;
  }
  return packets;
}

ExchangeResult<void> check_wrapped(std::span<const uint32_t> program, std::string_view missing_return) {
  // The wrappers drop this final return word and let the epilogue supply its own.
  if (program.empty() || program.back() != row::return_word) return schedule_error(missing_return);
  return {};
}

std::vector<uint32_t> prologue(uint16_t tile, uint32_t third) {
  // Tile bits 0 and 2..5 enter the first word; e.g. tile 5 gives 0x19800605, while tile 2 adds
  // nothing.
  return {set_register_8 | 0x600 | (uint32_t{tile} & 0x3D), register_8_write_a0, third};
}

void append_epilogue(std::vector<uint32_t>& out) {
  out.insert(out.end(), {row::sync_word | 7, set_register_8 | 0x640, register_8_write_a0, row::return_word});
}

}  // namespace

void HostTransferChunk::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostTransferChunk")
      .field("header", header)
      .field("tile_address", tile_address)
      .field("host_address", host_address)
      .field("length", length)
      .finish();
}

ExchangeResult<std::vector<HostTransferChunk>> plan_host_to_tile(uint32_t tile_base, uint16_t tile,
                                                                 uint32_t tile_address, uint32_t host_address,
                                                                 uint32_t length) {
  // The tile address must be 32-byte aligned because the header stores the tile offset in 32-byte
  // units.
  if (length == 0 || length % 4 != 0 || host_address % 4 != 0 || tile_address % 32 != 0 || tile >= max_tile) {
    return host_packet_error;
  }
  return split(Direction::HostToTile, tile_base, tile, tile_address, host_address, length);
}

ExchangeResult<std::vector<HostTransferChunk>> plan_tile_to_host(uint16_t tile, uint32_t tile_address,
                                                                 uint32_t host_address, uint32_t length) {
  // This direction encodes no tile offset, so 4-byte alignment is enough and no base is used.
  if (length == 0 || length % 4 != 0 || host_address % 4 != 0 || tile_address % 4 != 0 || tile >= max_tile) {
    return host_packet_error;
  }
  return split(Direction::TileToHost, 0, tile, tile_address, host_address, length);
}

ExchangeResult<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> assemble_host_to_tile_target_program(
    uint32_t tile_base, uint16_t tile, uint32_t tile_address, uint32_t host_address, uint32_t length,
    uint32_t descriptor_address) {
  auto packets = plan_host_to_tile(tile_base, tile, tile_address, host_address, length);
  if (!packets) return std::unexpected(packets.error());
  // Packet errors take precedence over descriptor alignment, which takes precedence over the
  // operand range.
  if (descriptor_address % 8 != 0) return host_packet_error;
  if (descriptor_address > max_send_operand) return schedule_error("send instruction operand");
  // E.g. 1100 bytes give 275 words, so the first word is 0x19800113.
  std::vector<uint32_t> program = {set_register_8 | length / 4, register_8_write_a6, send_pair_at(descriptor_address)};
  // The length is non-zero, so there is at least one packet and size() - 1 cannot wrap.
  program.insert(program.end(), packets->size() - 1, next_pair);
  program.insert(program.end(), {row::sync_word, row::return_word});
  // Only the last pair keeps header bits 26 and 27: it ends the request.
  std::vector<uint32_t> descriptors;
  for (size_t i = 0; i < packets->size(); ++i) {
    const HostTransferChunk& p = (*packets)[i];
    // E.g. 0xEC02820C becomes 0xE002820C.
    descriptors.push_back(i + 1 < packets->size() ? p.header[0] & 0xF3FFFFFF : p.header[0]);
    descriptors.push_back(p.header[1]);
  }
  return std::pair{std::move(program), std::move(descriptors)};
}

ExchangeResult<TileToHostProgram> assemble_tile_to_host_target_program(uint32_t tile_base, uint16_t tile,
                                                                       uint32_t tile_address, uint32_t host_address,
                                                                       uint32_t length, uint32_t descriptor_address,
                                                                       uint32_t closing_address) {
  auto packets = plan_tile_to_host(tile, tile_address, host_address, length);
  if (!packets) return std::unexpected(packets.error());
  if (descriptor_address % 8 != 0) return host_packet_error;
  TileToHostProgram out;
  // Packet i's pair lands at descriptor_address + 8*i, and the closing pair lands at end.
  for (const HostTransferChunk& p : *packets) out.descriptors.insert(out.descriptors.end(), p.header.begin(), p.header.end());
  const uint64_t end = uint64_t{descriptor_address} + 8 * uint64_t{packets->size()};
  // end is computed in 64 bits, so a table running past the 32-bit range is rejected instead of
  // wrapping.
  if (end > UINT32_MAX) return host_packet_error;
  const uint32_t closing_offset = closing_address - tile_base;
  if (closing_address < tile_base || closing_offset > max_tile_offset || tile_base % 32 != 0 ||
      closing_offset % 32 != 0) {
    return host_packet_error;
  }
  // E.g. tile 5 and closing address 0x50160 give 0xCC02820B, then 0x80000000.
  out.descriptors.push_back(0xCC000200 | uint32_t{tile} << 15 | closing_offset / 32);
  out.descriptors.push_back((uint32_t{tile} & 1) << 31);

  out.program = {set_register_8 | 1, register_8_write_a6};
  for (size_t i = 0; i < packets->size(); ++i) {
    const HostTransferChunk& p = (*packets)[i];
    const uint64_t descriptor = uint64_t{descriptor_address} + 8 * uint64_t{i};
    if (descriptor > max_send_operand) return schedule_error("send instruction operand");
    out.program.push_back(send_pair_at(static_cast<uint32_t>(descriptor)));
    const uint32_t w = p.length / 4;
    if (p.tile_address > max_payload_address || w < 1 || w > row::max_explicit_units) {
      return schedule_error("send instruction operand");
    }
    // Word counts from 1 to max_explicit_units pass. A packet of 17 words or fewer is then
    // followed by an 18 - w cycle delay, e.g. 2 for a 64-byte block and 3 for 15 words.
    out.program.push_back(row::explicit_send(w, 3) + 2 * (p.tile_address & 0xFFFFC));
    // Short packets wait until the link can take the next header.
    if (w <= 17) out.program.push_back(row::delay(18 - w));
  }
  // The closing send is checked against the payload bound rather than max_send_operand: one packet
  // at descriptor 0xFFFF0 closes at 0xFFFF8, but at 0xFFFF8 it fails at 0x100000.
  if (end > max_payload_address) return schedule_error("send instruction operand");
  out.program.insert(out.program.end(), {send_pair_at(static_cast<uint32_t>(end)), row::sync_word, row::return_word});
  return out;
}

ExchangeResult<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> assemble_host_xreq_program_for_targets(
    std::span<const uint16_t> targets, uint32_t descriptor_address) {
  if (targets.empty() || descriptor_address % 8 != 0) return host_packet_error;
  if (std::any_of(targets.begin(), targets.end(), [](uint16_t t) { return t >= max_tile; })) return host_packet_error;
  // One bit per column and tile bit 1.
  std::vector<uint32_t> mask = {0, 0};
  for (uint16_t t : targets) {
    // Each column spans 64 tiles and has two bits chosen by tile bit 1, so tiles 0, 1 and 4 share
    // a bit.
    const uint32_t column = t >> 6;
    const uint32_t bit = 2 * column + ((t >> 1) & 1);
    if (column < 12) {
      mask[0] |= 1u << bit;
    } else {
      // E.g. tile 770 is column 12 with bit 25, which becomes bit 1 of word 1.
      mask[1] |= 1u << ((bit + 8) % 32);
    }
  }
  if (descriptor_address > max_send_operand) return schedule_error("send instruction operand");
  return std::pair{std::vector<uint32_t>{send_pair_at(descriptor_address), row::return_word}, std::move(mask)};
}

ExchangeResult<std::vector<uint32_t>> wrap_host_operation(uint16_t tile, std::span<const uint32_t> program,
                                                          uint32_t third_prologue_word) {
  // This runs before the tile check, so tile 4096 with no return word reports the missing return.
  if (auto r = check_wrapped(program, "host target operation return"); !r) return std::unexpected(r.error());
  if (tile >= max_tile) return host_packet_error;
  std::vector<uint32_t> out = prologue(tile, third_prologue_word);
  out.insert(out.end(), program.begin(), program.end() - 1);
  append_epilogue(out);
  return out;
}

ExchangeResult<std::vector<uint32_t>> wrap_combined_host_operation(uint16_t tile, std::span<const uint32_t> program,
                                                                   uint32_t request_descriptor_address) {
  if (auto r = check_wrapped(program, "local host operation return"); !r) return std::unexpected(r.error());
  // Here a misaligned descriptor address is reported as this prefix error, not as a packet error.
  if (program.size() < 3 || request_descriptor_address % 8 != 0) return schedule_error("local host operation prefix");
  if (tile >= max_tile) return host_packet_error;
  if (request_descriptor_address > max_send_operand) return schedule_error("send instruction operand");
  std::vector<uint32_t> out = prologue(tile, row::sync_word | 15);
  out.insert(out.end(), program.begin(), program.begin() + 2);
  // The request send comes right after the program's first two words.
  out.push_back(send_pair_at(request_descriptor_address));
  out.insert(out.end(), program.begin() + 2, program.end() - 1);
  append_epilogue(out);
  return out;
}

}  // namespace vyr_codegen::exchange::program::host
