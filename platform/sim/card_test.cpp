#include "sim/card.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using vyr_sim::SimCard;

void put(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A card with its window mapped, its bootloader autoloaded into 64 tiles and
// `buffer` attached as the transport buffer (id 0).
void ready(SimCard& card, std::vector<uint8_t>& buffer) {
  ASSERT_EQ(card.open("sim:card-test"), 0);
  ASSERT_EQ(card.map_window(), 0);
  card.write32(0x2068, 0);
  for (int i = 0; i < 256; ++i) card.write32(0x2070, 0x01020304);
  card.write32(0x206C, (1 << 10) | 0x2000000);
  card.write32(0x2068, 0x10013F);
  card.write32(0x206C, 1 | 0x209C000);
  card.write32(0x2068, 64 * 512 - 193);
  struct {
    uint32_t id, size;
    uint64_t address;
  } record{0, static_cast<uint32_t>(buffer.size()), reinterpret_cast<uintptr_t>(buffer.data())};
  ASSERT_EQ(card.request(0xC008ED0B, reinterpret_cast<uintptr_t>(&record)), 0);
  EXPECT_TRUE(card.faults().empty());
}

// One slot of two frames for tile 9.
std::vector<uint8_t> batch(uint32_t second_sequence, uint32_t second_flags) {
  std::vector<uint8_t> b(4096 + 2 * 1024, 0);
  put(b, 0, 4096);
  put(b, 4, 2);
  for (uint32_t k = 0; k < 2; ++k) {
    const size_t at = 4096 + 1024 * k;
    put(b, at, k == 1 ? second_sequence : 0);
    put(b, at + 4, 9);
    put(b, at + 8, k == 1 ? second_flags : 0);
    std::memset(b.data() + at + 16, 0x30 + k, 992);
    std::memset(b.data() + at + 1008, 0xFF, 16);
  }
  return b;
}

TEST(SimCardFrames, WellFormedFramesLandAtTheImageAddress) {
  SimCard card;
  auto buffer = batch(1, 0x08000000);
  ready(card, buffer);
  card.write32(0x302C, 1);
  EXPECT_TRUE(card.faults().empty());
  EXPECT_EQ(card.loaded_batches(), 1u);
  EXPECT_EQ(card.register_value(0x302C), 0u);
  EXPECT_EQ(card.tile_memory(9, 0x4C010, 1), std::vector<uint8_t>{0x30});
  EXPECT_EQ(card.tile_memory(9, 0x4C010 + 992, 1), std::vector<uint8_t>{0x31});
  // The bootloader sits below the image.
  EXPECT_EQ(card.tile_memory(9, 0x4C000, 4), (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST(SimCardFrames, FramingFaultsAreRecordedAndShowInTheImage) {
  struct Case {
    std::string name;
    uint32_t sequence, flags;
  };
  for (const Case& c : std::vector<Case>{{"sequence", 2, 0x08000000}, {"last flag missing", 1, 0}}) {
    SCOPED_TRACE(c.name);
    SimCard card;
    auto buffer = batch(c.sequence, c.flags);
    ready(card, buffer);
    card.write32(0x302C, 1);
    EXPECT_EQ(card.faults(), std::vector<std::string>{"batch 0 slot 0 frame 1: bad header"});
    // The first frame landed; where the second belongs, the bootloader's
    // bytes are still there.
    EXPECT_EQ(card.tile_memory(9, 0x4C010 + 991, 2), (std::vector<uint8_t>{0x30, 4}));
  }
}

TEST(SimCardFrames, DescriptorsOutsideTheBufferAreFaults) {
  SimCard card;
  auto buffer = batch(1, 0x08000000);
  put(buffer, 4, 3);  // three frames, one past the end
  ready(card, buffer);
  card.write32(0x302C, 1);
  EXPECT_EQ(card.faults(), std::vector<std::string>{"batch 0 slot 0: frames outside the transport buffer"});
}

TEST(SimCardFrames, EveryTrailerByteMustBeFF) {
  // The sixteen bytes after a frame's payload are all 0xFF; the last payload
  // byte is data and may hold anything.
  struct Case {
    size_t at;  // within the second frame
    std::vector<std::string> faults;
  };
  for (const Case& c : std::vector<Case>{{1007, {}},
                                         {1008, {"batch 0 slot 0 frame 1: bad header"}},
                                         {1015, {"batch 0 slot 0 frame 1: bad header"}},
                                         {1023, {"batch 0 slot 0 frame 1: bad header"}}}) {
    SCOPED_TRACE(c.at);
    SimCard card;
    auto buffer = batch(1, 0x08000000);
    buffer[4096 + 1024 + c.at] = 0xFE;
    ready(card, buffer);
    card.write32(0x302C, 1);
    EXPECT_EQ(card.faults(), c.faults);
  }
}

TEST(SimCardAutoloader, CopiesTheBootloaderToExactlyTheCommandedTiles) {
  // ready() commands 63 in the count field: tiles 0 to 63.
  SimCard card;
  std::vector<uint8_t> buffer(4096, 0);
  ready(card, buffer);
  EXPECT_EQ(card.autoloaded_tiles(), 64u);
  const std::vector<uint8_t> bootloader = {4, 3, 2, 1};
  EXPECT_EQ(card.tile_memory(0, 0x4C000, 4), bootloader);
  EXPECT_EQ(card.tile_memory(63, 0x4C000, 4), bootloader);
  EXPECT_EQ(card.tile_memory(63, 0x4C000 + 1020, 4), bootloader);
  EXPECT_NE(card.tile_memory(64, 0x4C000, 4), bootloader);
}

TEST(SimCardTileState, ReceiveErrorSitsInBits27To29BesideTheContextStates) {
  struct Case {
    uint32_t error;
    uint32_t state;
  };
  for (const Case& c : std::vector<Case>{{0, 0x00003003u}, {1, 0x08003003u}, {5, 0x28003003u}, {7, 0x38003003u}}) {
    SCOPED_TRACE(c.error);
    SimCard card;
    ASSERT_EQ(card.open("sim:state"), 0);
    ASSERT_EQ(card.map_window(), 0);
    card.set_context_state(9, 0, 3);
    card.set_context_state(9, 6, 3);
    card.set_exchange_receive_error(9, c.error);
    EXPECT_EQ(card.read32(0x30000 + 64 * 9), c.state);
    EXPECT_EQ(card.read32(0x30000 + 64 * 8) >> 27, 0u) << "another tile's error";
  }
}

TEST(SimCardMemory, PagesAreAllocatedOnlyWhenWrittenWithData) {
  SimCard card;
  EXPECT_EQ(card.tile_memory(1000, 0x4C000, 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(card.allocated_tiles(), 0u);
  card.write_tile_memory(1000, 0x80000, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(card.allocated_pages(), 0u);
  card.write_tile_memory(1000, 0x80FFE, {1, 2, 3, 4});
  EXPECT_EQ(card.allocated_pages(), 2u);
  EXPECT_EQ(card.allocated_tiles(), 1u);
  EXPECT_EQ(card.tile_memory(1000, 0x80FFC, 8), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4, 0, 0}));
}

TEST(SimCardRequests, ArgumentsAsTheKernelDriverTakesThem) {
  SimCard card;
  ASSERT_EQ(card.open("sim:x"), 0);
  EXPECT_EQ(card.request(0xED99, 0), ENOTTY);
  EXPECT_EQ(card.request(0xC008EE0A, 0), ENOTTY);
  // Detach takes the id itself; an id that is not attached is refused.
  EXPECT_EQ(card.request(0xC008ED0C, 3), EINVAL);
  card.fail_request(0xED22, EPERM, 2);
  EXPECT_EQ(card.request(0xED22, 0), 0);
  EXPECT_EQ(card.request(0xED22, 0), EPERM);
  EXPECT_EQ(card.request(0xED22, 0), 0);
  EXPECT_EQ(card.open("sim:x"), EBUSY);
}

}  // namespace

namespace {

std::vector<uint8_t> word_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Supervisor state and exception of one tile.
std::pair<uint8_t, uint32_t> supervisor(const SimCard& card, uint32_t tile) {
  return {card.context_state(tile, 0), card.context_status(tile, 0) >> 4 & 0xF};
}

TEST(SimCardScriptedSupervisors, StopAtPatchedBreaksAndTakeTheMarkAtTheEnd) {
  SimCard card;
  ASSERT_EQ(card.open("sim:script"), 0);
  ASSERT_EQ(card.map_window(), 0);
  constexpr uint32_t a = 0x50000, b = 0x50010, plain = 0x50020;
  for (uint32_t tile : {1u, 2u}) {
    card.write_tile_memory(tile, a, word_bytes(0x41801000));
    card.write_tile_memory(tile, b, word_bytes(0x41801001));
    card.write_tile_memory(tile, plain, word_bytes(0x19E00000));
  }
  // Tile 2 takes two polls per move. The path visits a twice, as a loop
  // would; the second visit only stops while the break word is still there.
  card.script_supervisors(2, {{1, {{a, plain, b, a}, 1}}, {2, {{a, plain, b, a}, 2}}});
  card.write32(0x3030, 1);  // the first mark is taken at once
  EXPECT_EQ(card.register_value(0x3030), 0u);
  card.write32(0x3030, 1);  // the second is held
  EXPECT_EQ(card.context_state(1, 0), 1);
  EXPECT_EQ(card.read32(0x3030), 1u);
  EXPECT_EQ(supervisor(card, 1), std::make_pair(uint8_t{2}, 2u));
  EXPECT_EQ(card.context_state(2, 0), 1);  // not yet arrived
  EXPECT_EQ(card.read32(0x3030), 1u);
  EXPECT_EQ(supervisor(card, 2), std::make_pair(uint8_t{2}, 2u));
  // Stopped supervisors wait whatever the polls.
  EXPECT_EQ(card.read32(0x3030), 1u);
  EXPECT_EQ(card.context_state(1, 0), 2);

  // Overwrite tile 1's break and clear its exception: it runs on to b.
  card.write_tile_memory(1, a, word_bytes(0x19E00000));
  card.write32(0x30000 + 64 * 1 + 0x18, 1);
  EXPECT_EQ(card.context_state(1, 0), 1);
  EXPECT_EQ(card.read32(0x3030), 1u);
  EXPECT_EQ(supervisor(card, 1), std::make_pair(uint8_t{2}, 3u));
  // Resumed from b, tile 1 passes its overwritten a and ends; tile 2 keeps
  // the card holding the mark.
  card.write32(0x30000 + 64 * 1 + 0x18, 1);
  EXPECT_EQ(card.read32(0x3030), 1u);
  EXPECT_EQ(card.context_state(1, 0), 0);
  EXPECT_EQ(card.context_state(2, 0), 2);

  // Tile 2 never had its break overwritten: it stops at b and at a again.
  card.write32(0x30000 + 64 * 2 + 0x18, 1);
  card.read32(0x3030);
  card.read32(0x3030);
  EXPECT_EQ(supervisor(card, 2), std::make_pair(uint8_t{2}, 3u));
  card.write32(0x30000 + 64 * 2 + 0x18, 1);
  card.read32(0x3030);
  card.read32(0x3030);
  EXPECT_EQ(supervisor(card, 2), std::make_pair(uint8_t{2}, 2u));
  EXPECT_EQ(card.host_sync_marks(), 1u);
  card.write32(0x30000 + 64 * 2 + 0x18, 1);
  card.read32(0x3030);
  EXPECT_EQ(card.read32(0x3030), 0u);
  EXPECT_EQ(card.context_state(2, 0), 0);
  EXPECT_EQ(card.host_sync_marks(), 2u);
}

}  // namespace
