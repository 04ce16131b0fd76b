/*
 * Exercises the host gateway's word decoding and its end-of-phase checks against a 12288-byte host
 * space made of two buffers. The helpers build request headers (to_tile, length_word) and feed
 * them word by word through gateway_word, stopping at the first fault. open_request_phase sets
 * opened_by and pairs directly to the state a sync 15 leaves. The phase tests then call
 * end_host_phase over the tiles in index order. It reports faults by index and only afterwards
 * copies the buffered payloads into host memory, so a leader must send its mask again in every
 * phase that is checked.
 */
#include "sim/gateway.hpp"

#include <gtest/gtest.h>

#include "sim/tile.hpp"

namespace vyr_sim {
namespace {

// Host memory of two attached buffers: 4096 bytes, then 8192.
struct Gateways : ::testing::Test {
  std::vector<uint8_t> page0 = std::vector<uint8_t>(4096, 0), page1 = std::vector<uint8_t>(8192, 0);
  // Declared after page0 and page1 because members initialize in declaration order, so the spans
  // view vectors that already exist. Writes through host land in the test's own pages, which the
  // tests read back directly.
  HostSpace host{{std::span(page0), std::span(page1)}};

  // Word 0 of a host-to-tile request holds the tile id from bit 15 up and the aperture offset, in
  // 32-byte units, in the low bits. For example, to_tile(5, 0x180) = 0xCC000200 | 0x28000 | 12 =
  // 0xCC02820C.
  static uint32_t to_tile(uint32_t tile, uint32_t offset, bool wide = false) {
    return (wide ? 0xEC000200 : 0xCC000200) | tile << 15 | offset / 32;
  }
  // Word 1 holds the length code in bits 0-3, the host address from bit 4 (in 4-byte units, or
  // 64-byte units when wide), and the tile's bit 0 in bit 31. For example, length_word(5, 2,
  // 12284) = 2 | 3071 << 4 | 1 << 31 = 0x8000BFF2, as the fault texts below show.
  static uint32_t length_word(uint32_t tile, uint32_t code, uint64_t host_address, bool wide = false) {
    return code | static_cast<uint32_t>(host_address / (wide ? 64 : 4)) << 4 | (tile & 1) << 31;
  }
  // A request leader's phase, opened by sync 15: its first pair is the mask.
  static void open_request_phase(Tile& t) {
    // Resetting pairs to 0 makes the next two words read as the mask, which must be the first pair
    // after sync 15.
    t.gateway.opened_by = 15;
    t.gateway.pairs = 0;
  }
  std::optional<std::string> send(Tile& t, std::initializer_list<uint32_t> words) {
    // Stops at the first fault, so no further words reach a gateway that has already faulted; the
    // fault text is returned unchanged.
    for (uint32_t w : words) {
      if (auto f = gateway_word(t, w, host)) return f;
    }
    return std::nullopt;
  }
};

TEST_F(Gateways, HostSpaceIsTheBuffersEndToEnd) {
  EXPECT_EQ(host.size(), 12288u);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Four bytes fill the end of page0 and four start page1, so a write that crosses buffers is
  // split across them.
  ASSERT_TRUE(host.write(4092, bytes, 8));
  EXPECT_EQ(page0[4095], 4);
  EXPECT_EQ(page1[0], 5);
  uint8_t back[8] = {};
  ASSERT_TRUE(host.read(4092, back, 8));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(bytes, bytes + 8));
  // 12280 + 8 ends exactly at 12288, the last range that fits. Starting one byte later overruns by
  // one, and an address far past the end is refused.
  EXPECT_TRUE(host.read(12280, back, 8));
  EXPECT_FALSE(host.read(12281, back, 8));
  EXPECT_FALSE(host.write(1ull << 40, bytes, 1));
}

TEST_F(Gateways, ARequestWritesHostDataIntoTheAperture) {
  // Words the gateway did not write read back 0xDEADBEEF, the first constructor argument, which
  // shows where each request's write stopped.
  Tile t(0xDEADBEEF, 5);
  for (int i = 0; i < 8; ++i) page1[4 + i] = static_cast<uint8_t>(0x10 + i);
  // Eight bytes from host address 4100 to aperture offset 0x180.
  ASSERT_EQ(send(t, {to_tile(5, 0x180), length_word(5, 2, 4100)}), std::nullopt);
  EXPECT_EQ(t.memory.read32(0x50180), 0x13121110u);
  EXPECT_EQ(t.memory.read32(0x50184), 0x17161514u);
  EXPECT_EQ(t.memory.read32(0x50188), 0xDEADBEEFu);
  // The 64-byte form with length code 0 moves 1024 bytes.
  page0[64 * 3] = 0xAB;
  page0[64 * 3 + 1023] = 0xCD;
  // In the wide form, host address 192 is unit 3 of 64 bytes and offset 0x400 is 32 units. Code 0
  // means sixteen units, filling 0x50400 through 0x507FF.
  ASSERT_EQ(send(t, {to_tile(5, 0x400, true), length_word(5, 0, 64 * 3, true)}), std::nullopt);
  EXPECT_EQ(t.memory.read(0x50400, 1)[0], 0xAB);
  EXPECT_EQ(t.memory.read(0x507FF, 1)[0], 0xCD);
  EXPECT_EQ(t.memory.read32(0x50800), 0xDEADBEEFu);
  // The closing pair (word form, length 0) moves nothing.
  ASSERT_EQ(send(t, {to_tile(5, 0x160), length_word(5, 0, 0)}), std::nullopt);
  EXPECT_EQ(t.memory.read32(0x50160), 0xDEADBEEFu);
}

TEST_F(Gateways, PayloadReachesHostMemoryWhenThePhaseEnds) {
  // Tile 6's leader, tile 4, names it in each phase: column 0, tile bit 1.
  Tile t(0, 6), leader(0, 4);
  open_request_phase(leader);
  // Bit 1 of mask word 0 means column 0 with tile bit 1 set, which within leader 4's group is tile
  // 6.
  ASSERT_EQ(send(leader, {1u << 1, 0}), std::nullopt);
  ASSERT_EQ(send(t, {0x80000000 | 6 << 15, length_word(6, 2, 8), 0x11111111, 0x22222222}), std::nullopt);
  // The payload stays in the gateway until end_host_phase, so host memory is still zero here.
  EXPECT_EQ(page0[8], 0);
  Tile* tiles[] = {&leader, &t};
  EXPECT_TRUE(end_host_phase(tiles, host).empty());
  EXPECT_EQ(page0[8], 0x11);
  EXPECT_EQ(page0[12], 0x22);
  EXPECT_EQ(page0[16], 0);
  // Four 64-byte units from host address 4096 * 2 (in the second buffer).
  std::vector<uint32_t> words = {0xA0000000 | 6 << 15, length_word(6, 4, 8192, true)};
  for (uint32_t i = 0; i < 64; ++i) words.push_back(i);
  for (uint32_t w : words) ASSERT_EQ(gateway_word(t, w, host), std::nullopt);
  // The previous phase's mask was used up when that phase ended, so the leader sends it again for
  // this phase.
  open_request_phase(leader);
  ASSERT_EQ(send(leader, {1u << 1, 0}), std::nullopt);
  EXPECT_TRUE(end_host_phase(tiles, host).empty());
  // Word 63 is stored little-endian, so its low byte, 63, sits at page1 offset 4096 + 252.
  EXPECT_EQ(page1[4096 + 4 * 63], 63);
}

TEST_F(Gateways, HeadersAreChecked) {
  struct Case {
    const char* name;
    uint32_t tile;
    std::vector<uint32_t> words;
    const char* fault;
  };
  const Case cases[] = {
      {"tile field", 5, {to_tile(4, 0), length_word(5, 1, 0)},
       "host gateway: header names tile 4 (bit 31 of word 1: 1), expected tile 5 (bit 31 of word 1: 1) (header "
       "0xcc020200 0x80000001)"},
      {"tile bit 0 in word 1", 5, {to_tile(5, 0), length_word(4, 1, 0)},
       "host gateway: header names tile 5 (bit 31 of word 1: 0), expected tile 5 (bit 31 of word 1: 1) (header "
       "0xcc028200 0x00000001)"},
      {"request past host memory", 5, {to_tile(5, 0), length_word(5, 2, 12284)},
       "host gateway: request of 8 bytes from host address 0x2ffc, expected them inside the 12288 bytes of host "
       "memory (header 0xcc028200 0x8000bff2)"},
      {"payload past host memory", 4, {0x80000000 | 4 << 15, length_word(4, 2, 12284)},
       "host gateway: payload of 2 words for host address 0x2ffc, expected them inside the 12288 bytes of host memory "
       "(header 0x80020000 0x0000bff2)"},
      {"payload of no words", 4, {0x80000000 | 4 << 15, length_word(4, 0, 0)},
       "host gateway: payload of no words (length code 0), expected a length code of 1 to 15 (header 0x80020000 "
       "0x00000000)"},
  };
  // Only the first fault is kept and later words are not fed, matching send.
  for (const Case& c : cases) {
    Tile t(0, c.tile);
    std::optional<std::string> fault;
    for (uint32_t w : c.words) {
      if (!fault) fault = gateway_word(t, w, host);
    }
    EXPECT_EQ(fault, std::optional<std::string>(c.fault)) << c.name;
  }
  // The last word that fits is accepted.
  Tile t(0, 5);
  // 12280 + 8 ends at exactly 12288, so this request fits where the one at 12284 did not.
  EXPECT_EQ(send(t, {to_tile(5, 0), length_word(5, 2, 12280)}), std::nullopt);
}

TEST_F(Gateways, RequestsNeedTheirLeadersMaskInTheSamePhase) {
  // Tile 7's leader is 5 (7 AND 0x3D); column 0, tile bit 1 set: mask bit 1
  // of word 0. Tile 1223 (0x4C7): leader 5, column 19, bit 1 set: b = 39,
  // bit 15 of word 1.
  Tile leader(0, 5), t7(0, 7), far(0, 1223);
  ASSERT_EQ(send(t7, {to_tile(7, 0), length_word(7, 1, 0)}), std::nullopt);
  ASSERT_EQ(send(far, {to_tile(1223, 0), length_word(1223, 1, 0)}), std::nullopt);
  Tile* tiles[] = {&leader, &t7, &far};
  // Neither tile's leader sent a mask in this phase, so both fail. Each is reported by its index
  // in tiles, along with the bit its leader's mask lacks.
  auto faults = end_host_phase(tiles, host);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0], (std::pair<size_t, std::string>(1, "host gateway: no request mask of tile 5 covers the tile (header "
                                                            "0xcc038200), expected bit 1 of word 0 set in one")));
  EXPECT_EQ(faults[1], (std::pair<size_t, std::string>(2, "host gateway: no request mask of tile 5 covers the tile (header "
                                                            "0xce638200), expected bit 15 of word 1 set in one")));

  // The right bits, sent in the phase, cover both; the wrong bit does not.
  ASSERT_EQ(send(t7, {to_tile(7, 0), length_word(7, 1, 0)}), std::nullopt);
  ASSERT_EQ(send(far, {to_tile(1223, 0), length_word(1223, 1, 0)}), std::nullopt);
  open_request_phase(leader);
  // Bit 1 of word 0 covers tile 7, and bit 15 of word 1 (b = 39) covers tile 1223.
  ASSERT_EQ(send(leader, {1u << 1, 1u << 15}), std::nullopt);
  EXPECT_TRUE(end_host_phase(tiles, host).empty());

  ASSERT_EQ(send(t7, {to_tile(7, 0), length_word(7, 1, 0)}), std::nullopt);
  open_request_phase(leader);
  ASSERT_EQ(send(leader, {1u << 0, 1u << 14}), std::nullopt);
  // Tile 7 is not covered, and both bits name tiles that moved nothing:
  // tile 5 (column 0, tile bit 1 clear) and tile 1221 (column 19).
  faults = end_host_phase(tiles, host);
  // The two mask-bit faults, reported against the leader at index 0, come first; tile 7's missing
  // cover at index 1 follows, in tile order.
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].second,
            "host gateway: bit 0 of request mask word 0 names tile 5, which moved no data in the phase (mask "
            "0x00000001 0x00004000), expected it clear");
  EXPECT_EQ(faults[1].second,
            "host gateway: bit 14 of request mask word 1 names tile 1221, which moved no data in the phase (mask "
            "0x00000001 0x00004000), expected it clear");
  EXPECT_EQ(faults[2].first, 1u);
  // A mask of an earlier phase does not count.
  ASSERT_EQ(send(t7, {to_tile(7, 0), length_word(7, 1, 0)}), std::nullopt);
  // The mask sent before the last end_host_phase does not carry over, so tile 7 alone fails.
  EXPECT_EQ(end_host_phase(tiles, host).size(), 1u);
}

TEST_F(Gateways, PayloadNeedsItsLeadersMaskToo) {
  Tile leader(0, 4), t(0, 6);
  // A tile-to-host payload counts as moving data, so it needs the same mask cover as a request.
  ASSERT_EQ(send(t, {0x80000000 | 6 << 15, length_word(6, 1, 8), 0x11111111}), std::nullopt);
  Tile* tiles[] = {&leader, &t};
  const auto faults = end_host_phase(tiles, host);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], (std::pair<size_t, std::string>(1, "host gateway: no request mask of tile 4 covers the tile (header "
                                                            "0x80030000), expected bit 1 of word 0 set in one")));
}

TEST_F(Gateways, APhaseEndingInsideAPacketIsAFault) {
  Tile t(0, 4);
  open_request_phase(t);
  ASSERT_EQ(send(t, {1u << 0, 0}), std::nullopt);  // tile 4 leads its own group
  // Code 2 promises two payload words but only one follows, leaving one word still to come when
  // the phase ends.
  ASSERT_EQ(send(t, {0x80000000 | 4 << 15, length_word(4, 2, 0), 1}), std::nullopt);
  Tile* tiles[] = {&t};
  const auto faults = end_host_phase(tiles, host);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].second,
            "host gateway: host phase ended inside a packet with 1 payload words to come, expected the whole packet "
            "first");
  // A header pair cut after its first word.
  open_request_phase(t);
  // The zero pair is the mask and names no tile; the third word starts a header pair whose second
  // word never arrives.
  ASSERT_EQ(send(t, {0, 0, 0x80000000 | 4 << 15}), std::nullopt);
  const auto cut = end_host_phase(tiles, host);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].second,
            "host gateway: host phase ended inside a packet, expected the second word of the header 0x80020000 first");
}

}  // namespace
}  // namespace vyr_sim
