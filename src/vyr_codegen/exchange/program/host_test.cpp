/*
 * Pins down the packet split and header words, the assembled programs and descriptor tables, the
 * request masks and the wrapped programs. Bounds are tried just inside and just outside their
 * limits, and each rejection is checked for the error it reports.
 */
#include "vyr_codegen/exchange/program/host.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::exchange::program;
using namespace vyr_codegen::exchange::program::host;

using Words = std::vector<uint32_t>;

// A 32-byte-aligned tile base. Tile addresses in the tests are offsets from it.
constexpr uint32_t base = 0x50000;

// The parts of a packet the shape checks compare.
struct Packet {
  uint32_t length;
  uint32_t code;  // header word 1 bits 0..3
  bool blocks;    // the 64-byte form
};

// Reduces each packet to its length, length code and form. The form is read from the top three
// bits of header word 0, which differ between block and word form in each direction.
std::vector<Packet> shape(const std::vector<HostTransferChunk>& packets, bool to_tile) {
  std::vector<Packet> out;
  for (const HostTransferChunk& p : packets) {
    const uint32_t form = to_tile ? 0xEC000000 : 0xA0000000;
    out.push_back({p.length, p.header[1] & 15, (p.header[0] & 0xE0000000) == (form & 0xE0000000)});
  }
  return out;
}

bool operator==(const Packet& a, const Packet& b) {
  return a.length == b.length && a.code == b.code && a.blocks == b.blocks;
}

void PrintTo(const Packet& p, std::ostream* os) { *os << p.length << "/" << p.code << (p.blocks ? "b" : "w"); }

TEST(HostPackets, HostToTileSplitsAtBlocksAndPages) {
  // Tile offset 0x180 encodes as 0xC in word 0, and host 0x1000 as field 0x40 in word 1.
  auto packets = plan_host_to_tile(base, 5, 0x50180, 0x1000, 1100);
  ASSERT_TRUE(packets);
  EXPECT_EQ(*packets, (std::vector<HostTransferChunk>{
                          {{0xEC02820C, 0x80000400}, 0x50180, 0x1000, 1024},
                          {{0xEC02822C, 0x80000501}, 0x50580, 0x1400, 64},
                          {{0xCC02822E, 0x80005103}, 0x505C0, 0x1440, 12},
                      }));
  // Host 0x1004 is not 64-byte aligned, so every packet uses word form.
  auto words = plan_host_to_tile(base, 4, base, 0x1004, 100);
  ASSERT_TRUE(words);
  EXPECT_EQ(shape(*words, true), (std::vector<Packet>{{32, 8, false}, {32, 8, false}, {36, 9, false}}));
  // Even tile 4 leaves bit 31 clear. 4 << 15 = 0x20000 goes into word 0, and field 0x401 with code
  // 8 into word 1.
  EXPECT_EQ((*words)[0].header, (std::array<uint32_t, 2>{0xCC020200, 0x00004018}));
  // Host 0x20 is unaligned, so 32 bytes go first. At 0x40 a 128-byte block (code 2) follows, then
  // a 40-byte tail.
  auto mixed = plan_host_to_tile(base, 4, base, 0x20, 200);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(shape(*mixed, true), (std::vector<Packet>{{32, 8, false}, {128, 2, true}, {40, 10, false}}));
  // A page boundary cuts the first packet to 28 bytes: the next tile offset
  // is no multiple of 32.
  EXPECT_EQ(plan_host_to_tile(base, 4, base, 0xFE4, 100).error(), ExchangeError::host_packet());
  // Tile-to-host has no tile offset rule, so the same copy passes: 28 bytes to the page end, a
  // 64-byte block, then 8 bytes.
  auto out = plan_tile_to_host(4, base, 0xFE4, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(shape(*out, false), (std::vector<Packet>{{28, 7, false}, {64, 1, true}, {8, 2, false}}));
}

TEST(HostPackets, TileToHostBlocksAreAtMost256Bytes) {
  // The page end at 0x1000 cuts the first block to 64 bytes. Then the 256-byte cap splits the
  // remaining 448 bytes into 256 and 192.
  auto packets = plan_tile_to_host(5, 0x50180, 0xFC0, 512);
  ASSERT_TRUE(packets);
  EXPECT_EQ(*packets, (std::vector<HostTransferChunk>{
                          {{0xA0028000, 0x800003F1}, 0x50180, 0xFC0, 64},
                          {{0xA0028000, 0x80000404}, 0x501C0, 0x1000, 256},
                          {{0xA0028000, 0x80000443}, 0x502C0, 0x1100, 192},
                      }));
  // Even tile 6 leaves bit 31 clear, and host 4 gives field 1 with code 2.
  auto words = plan_tile_to_host(6, 0x50004, 0x4, 8);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<HostTransferChunk>{{{0x80030000, 0x00000012}, 0x50004, 0x4, 8}}));
}

TEST(HostPackets, Limits) {
  // The tile offset may reach 0x3FE0 at a packet start, not 0x4000.
  EXPECT_TRUE(plan_host_to_tile(base, 1, base + 0x3FE0, 0, 64));
  // The 32-byte word packet at offset 0x3FE0 is fine, but the block after it would start at
  // 0x4000.
  EXPECT_EQ(plan_host_to_tile(base, 1, base + 0x3FE0, 0x20, 96).error(), ExchangeError::host_packet());
  EXPECT_EQ(plan_host_to_tile(base, 1, base + 0x4000, 0, 64).error(), ExchangeError::host_packet());
  // The word form's address field reaches host address 0x1FFFFFFC.
  EXPECT_TRUE(plan_host_to_tile(base, 1, base, 0x1FFFFFFC, 4));
  // 0x20000000 / 4 is 2^27, one past the 27-bit field.
  EXPECT_EQ(plan_host_to_tile(base, 1, base, 0x20000000, 4).error(), ExchangeError::host_packet());
  // As a 64-byte block the same address encodes field 0x800000.
  EXPECT_TRUE(plan_host_to_tile(base, 1, base, 0x20000000, 64));
  EXPECT_EQ(plan_tile_to_host(1, base, 0x20000000, 4).error(), ExchangeError::host_packet());
  EXPECT_TRUE(plan_tile_to_host(1, base, 0x20000000, 64));
  // Largest tile number.
  EXPECT_TRUE(plan_host_to_tile(base, 4095, base, 0, 4));
  EXPECT_TRUE(plan_tile_to_host(4095, 0, 0, 4));
  // Advancing past the last byte address fails.
  EXPECT_EQ(plan_tile_to_host(1, 0xFFFFFFFC, 0, 4).error(), ExchangeError::host_packet());
  EXPECT_TRUE(plan_tile_to_host(1, 0xFFFFFFF8, 0, 4));
}

// Every precondition failure reports the same packet message.
TEST(HostPackets, Rejections) {
  struct Case {
    std::string name;
    ExchangeResult<std::vector<HostTransferChunk>> result;
  };
  const std::vector<Case> cases = {
      {"zero length", plan_host_to_tile(base, 1, base, 0, 0)},
      {"length 6", plan_host_to_tile(base, 1, base, 0, 6)},
      {"host address 2", plan_host_to_tile(base, 1, base, 2, 4)},
      {"tile address 16", plan_host_to_tile(base, 1, base + 16, 0, 4)},
      {"tile 4096", plan_host_to_tile(base, 4096, base, 0, 4)},
      {"below the base", plan_host_to_tile(base, 1, base - 32, 0, 4)},
      {"base 16", plan_host_to_tile(base + 16, 1, base + 32, 0, 4)},
      {"out zero length", plan_tile_to_host(1, base, 0, 0)},
      {"out length 6", plan_tile_to_host(1, base, 0, 6)},
      {"out host address 2", plan_tile_to_host(1, base, 2, 4)},
      {"out tile address 2", plan_tile_to_host(1, base + 2, 0, 4)},
      {"out tile 4096", plan_tile_to_host(4096, base, 0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), "host exchange address or length is not encodable");
  }
}

TEST(HostPrograms, HostToTile) {
  auto three = assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 1100, 0x50008);
  ASSERT_TRUE(three);
  // The words are: 275 words in register 8, the send at 0x50008, two next_pair words for three
  // packets, then sync and return.
  EXPECT_EQ(three->first, (Words{0x19800113, 0x438080A6, 0x782A0013, 0x70200003, 0x70200003, 0x41800000, 0x43A00000}));
  // Bits 26 and 27 are set in the last pair only.
  EXPECT_EQ(three->second, (Words{0xE002820C, 0x80000400, 0xE002822C, 0x80000501, 0xCC02822E, 0x80005103}));
  auto one = assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 64, 0x50008);
  ASSERT_TRUE(one);
  // A single packet needs no next_pair, and its pair keeps bits 26 and 27.
  EXPECT_EQ(one->first, (Words{0x19800010, 0x438080A6, 0x782A0013, 0x41800000, 0x43A00000}));
  EXPECT_EQ(one->second, (Words{0xEC02820C, 0x80000401}));

  EXPECT_EQ(assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 0, 0x50008).error(),
            ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 64, 0x50004).error(),
            ExchangeError::host_packet());
  // 0x100000 is 8-byte aligned but above 0xFFFFC. 0xFFFF8 is the largest address accepted.
  EXPECT_EQ(assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 64, 0x100000).error(),
            ExchangeError::schedule("send instruction operand"));
  EXPECT_TRUE(assemble_host_to_tile_target_program(base, 5, 0x50180, 0x1000, 64, 0xFFFF8));
}

TEST(HostPrograms, TileToHost) {
  auto out = assemble_tile_to_host_target_program(base, 5, 0x50180, 0xFC0, 512, 0x50008, 0x50160);
  ASSERT_TRUE(out);
  // The closing pair encodes offset 0x160 / 32 = 0xB and the odd tile 5.
  EXPECT_EQ(out->descriptors, (Words{0xA0028000, 0x800003F1, 0xA0028000, 0x80000404, 0xA0028000, 0x80000443,
                                     0xCC02820B, 0x80000000}));
  // A 64-byte packet is followed by a 2-cycle delay; longer ones by none.
  EXPECT_EQ(out->program, (Words{0x19800001, 0x438080A6, 0x782A0013, 0x79EA0303, 0x40A00001, 0x782A0023, 0x7FEA0383,
                                 0x782A0033, 0x7DEA0583, 0x782A0043, 0x41800000, 0x43A00000}));
  // 68 bytes (17 words) still wait one cycle; 72 bytes do not.
  auto short_packet = assemble_tile_to_host_target_program(base, 4, base, 0x4, 60, 0x50008, 0x50160);
  ASSERT_TRUE(short_packet);
  // The single packet's delay is word 4, after the two set-up words, the send pair and the payload
  // send.
  EXPECT_EQ(short_packet->program[4], 0x40A00002u);  // 15 words: 3 cycles
  // Host 0x40 is 64-byte aligned, so this copy is one 16-word block that waits 2 cycles.
  auto seventeen = assemble_tile_to_host_target_program(base, 4, base, 0x40, 64, 0x50008, 0x50160);
  ASSERT_TRUE(seventeen);
  EXPECT_EQ(seventeen->program[4], 0x40A00001u);
}

TEST(HostPrograms, TileToHostRejections) {
  // Each run copies one 64-byte block from host 0x40, so only the addresses vary.
  auto run = [](uint32_t tile_address, uint32_t descriptor, uint32_t closing, uint32_t tile_base = base) {
    auto r = assemble_tile_to_host_target_program(tile_base, 4, tile_address, 0x40, 64, descriptor, closing);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string packet = "host exchange address or length is not encodable";
  const std::string operand = "exchange schedule is not encodable: send instruction operand";
  EXPECT_EQ(run(base, 0x50008, 0x50160), "ok");
  EXPECT_EQ(run(base, 0x50004, 0x50160), packet);
  EXPECT_EQ(run(base, 0xFFFFFFF8, 0x50160), packet);  // the descriptor end overflows
  EXPECT_EQ(run(base, 0x50008, base - 32), packet);
  EXPECT_EQ(run(base, 0x50008, base + 0x3FE0), "ok");
  // Closing offset 0x4000 is past 0x3FFF.
  EXPECT_EQ(run(base, 0x50008, base + 0x4000), packet);
  EXPECT_EQ(run(base, 0x50008, 0x50170), packet);
  EXPECT_EQ(run(base, 0x50008, 0x50170, base + 16), packet);
  // 0xFFFFC is within the payload bound 0xFFFFF, but 0x100000 is not.
  EXPECT_EQ(run(0xFFFFC, 0x50008, 0x50160), "ok");
  EXPECT_EQ(run(0x100000, 0x50008, 0x50160), operand);
  EXPECT_EQ(run(base, 0xFFFF0, 0x50160), "ok");  // the closing send reads 0xFFFF8
  // The packet's send at 0xFFFF8 passes, but the closing send at 0x100000 fails.
  EXPECT_EQ(run(base, 0xFFFF8, 0x50160), operand);
  EXPECT_EQ(run(base, 0x100000, 0x50160), operand);
}

TEST(HostPrograms, RequestMasks) {
  const std::vector<uint16_t> targets = {0, 2, 770};
  auto request = assemble_host_xreq_program_for_targets(targets, 0x50000);
  ASSERT_TRUE(request);
  // One send of the mask stored at 0x50000, followed by return.
  EXPECT_EQ(request->first, (Words{0x782A0003, 0x43A00000}));
  // Tiles 0 and 2 set bits 0 and 1 of word 0, and tile 770 sets bit 1 of word 1.
  EXPECT_EQ(request->second, (Words{0x00000003, 0x00000002}));
  auto mask = [](std::vector<uint16_t> t) { return assemble_host_xreq_program_for_targets(t, 0x50000)->second; };
  // Tile 1 differs from tile 0 only in bit 0, which the mask ignores.
  EXPECT_EQ(mask({0, 1}), mask({0}));
  EXPECT_EQ(mask({0, 4}), mask({0}));
  EXPECT_EQ(mask({767}), (Words{0x00800000, 0}));   // column 11, bit 1 set: bit 23
  EXPECT_EQ(mask({768}), (Words{0, 0x00000001}));   // column 12: bit 0 of word 1
  EXPECT_EQ(mask({1471}), (Words{0, 0x00200000}));  // column 22, tile bit 1 set: bit 21 of word 1

  EXPECT_EQ(assemble_host_xreq_program_for_targets({}, 0x50000).error(), ExchangeError::host_packet());
  const std::vector<uint16_t> far = {4096};
  EXPECT_EQ(assemble_host_xreq_program_for_targets(far, 0x50000).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x50004).error(), ExchangeError::host_packet());
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x100000).error(),
            ExchangeError::schedule("send instruction operand"));
  EXPECT_TRUE(assemble_host_xreq_program_for_targets(targets, 0xFFFF8));
}

TEST(HostPrograms, Wrapping) {
  const Words request = {0x782A0003, 0x43A00000};
  auto wrapped = wrap_host_operation(5, request, 0x4180000F);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, (Words{0x19800605, 0x438080A0, 0x4180000F, 0x782A0003, 0x41800007, 0x19800640, 0x438080A0,
                             0x43A00000}));
  // Tile bits 0 and 2 to 5 enter the prologue; bit 1 and bits 6 on do not.
  EXPECT_EQ(wrap_host_operation(0xFFF, request, 0x41800007)->front(), 0x1980063Du);
  EXPECT_EQ(wrap_host_operation(2, request, 0x41800007)->front(), 0x19800600u);

  const std::string no_return = "exchange schedule is not encodable: host target operation return";
  EXPECT_EQ(wrap_host_operation(5, Words{}, 0x41800007).error().message(), no_return);
  EXPECT_EQ(wrap_host_operation(5, Words{0x782A0003}, 0x41800007).error().message(), no_return);
  // Both the missing return word and tile 4096 apply here, and the return check comes first.
  EXPECT_EQ(wrap_host_operation(4096, Words{0x782A0003}, 0x41800007).error().message(), no_return);
  EXPECT_EQ(wrap_host_operation(4096, request, 0x41800007).error(), ExchangeError::host_packet());
  EXPECT_TRUE(wrap_host_operation(4095, request, 0x41800007));

  const Words transfer = {0x19800010, 0x438080A6, 0x782A0013, 0x41800000, 0x43A00000};
  auto combined = wrap_combined_host_operation(5, transfer, 0x50000);
  ASSERT_TRUE(combined);
  // The words are: the prologue with sync_word | 15, the two set-up words, the request send at
  // 0x50000, the transfer's send and sync, then the epilogue.
  EXPECT_EQ(*combined, (Words{0x19800605, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0003, 0x782A0013,
                              0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  auto combined_error = [](Words p, uint32_t d, uint16_t tile = 5) {
    auto r = wrap_combined_host_operation(tile, p, d);
    return r ? std::string("ok") : r.error().message();
  };
  // The missing Return is reported even for a program shorter than 3 words.
  EXPECT_EQ(combined_error({0x19800010}, 0x50000),
            "exchange schedule is not encodable: local host operation return");
  EXPECT_EQ(combined_error({}, 0x50000), "exchange schedule is not encodable: local host operation return");
  // A return word is present, but two words leave no room for the set-up pair.
  EXPECT_EQ(combined_error({0x19800010, 0x43A00000}, 0x50000),
            "exchange schedule is not encodable: local host operation prefix");
  // Only the length and the final return word are checked, not the other words.
  EXPECT_EQ(combined_error({0, 0, 0x43A00000}, 0x50000), "ok");
  // In this wrapper a misaligned request descriptor gives the prefix error.
  EXPECT_EQ(combined_error(transfer, 0x50004), "exchange schedule is not encodable: local host operation prefix");
  EXPECT_EQ(combined_error(transfer, 0x50000, 4096), "host exchange address or length is not encodable");
  EXPECT_EQ(combined_error(transfer, 0x100000), "exchange schedule is not encodable: send instruction operand");
  EXPECT_EQ(combined_error(transfer, 0xFFFF8), "ok");
}

}  // namespace
