/*
 * Checks the mark handling of Device against a simulated card whose log records every 32-bit read
 * and write. Configuration replay is expected to check the image header and size before any
 * access. It then writes each entry followed by a read of the control register at 0x2000, drops
 * entries aimed at the two HSP mark registers 0x302C and 0x3030, and ends by clearing both marks
 * with a read-back. set_mark and write_sync_mark accept marks up to 0xFFFF, and the mark waits
 * compare only the low 16 bits of the register. A wait reads, calls the poll callback on each
 * mismatch and sleeps on the card's virtual clock, so a 10 s timeout costs no real time.
 */
#include <gtest/gtest.h>

#include "vyr_driver/device.hpp"
#include "vyr_driver/registers.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_driver;
using namespace std::chrono_literals;
using sim_testing::config_image;
using sim_testing::open_sim;
using vyr_sim::Access;
using vyr_sim::read_access;
using vyr_sim::write_access;

// The tail every successful replay ends with: 0 is written to the loader mark 0x302C and read
// back, then the same is done for the host sync register 0x3030.
const std::vector<Access> mark_clears = {write_access(0x302C, 0), read_access(0x302C, 0), write_access(0x3030, 0),
                                         read_access(0x3030, 0)};

// An image with zero entries makes no configuration writes, yet both marks are still cleared and
// both log records are emitted, each with a count of 0.
TEST(Replay, EmptyImageOnlyClearsTheMarks) {
  auto opened = open_sim();
  vyr_support::log::Capture capture;
  ASSERT_TRUE(opened.device.replay_configuration(config_image({})));
  EXPECT_EQ(opened.sim.card->log(), mark_clears);
  auto replaying = capture.find("replaying device configuration");
  ASSERT_EQ(replaying.size(), 1u);
  EXPECT_EQ(replaying[0].field_text("register_writes"), "0");
  auto skipped = capture.find("discarded captured HSP protocol writes");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(skipped[0].field_text("skipped_host_sync_writes"), "0");
}

TEST(Replay, WritesEntriesInOrderEachWithAPostingRead) {
  auto opened = open_sim();
  vyr_support::log::Capture capture;
  ASSERT_TRUE(opened.device.replay_configuration(
      config_image({{0x100, 7}, {0x302C, 5}, {0x2000, 0x403}, {0x3030, 1}, {0x7FFFC, 9}})));
  // Trace: 0x100 is written and posted by a read of 0x2000, which still holds 0. The 0x302C and
  // 0x3030 entries are left out. 0x2000 then takes 0x403, so that value shows in its own posting
  // read and in the read after 0x7FFFC, the window's last aligned offset.
  std::vector<Access> expected = {write_access(0x100, 7),     read_access(0x2000, 0),   write_access(0x2000, 0x403),
                                  read_access(0x2000, 0x403), write_access(0x7FFFC, 9), read_access(0x2000, 0x403)};
  expected.insert(expected.end(), mark_clears.begin(), mark_clears.end());
  EXPECT_EQ(opened.sim.card->log(), expected);
  // The two skipped entries are the ones for 0x302C and 0x3030.
  EXPECT_EQ(capture.find("discarded captured HSP protocol writes")[0].field_text("skipped_host_sync_writes"), "2");
  // The value 5 never reaches the loader mark, and the closing clears leave both marks at 0.
  EXPECT_EQ(opened.sim.card->register_value(0x302C), 0u);
  EXPECT_EQ(opened.sim.card->register_value(0x3030), 0u);
}

TEST(Replay, ImageErrorsWriteNothing) {
  // A header is 8 bytes of magic, the last of them NUL, plus a 4-byte entry count, so an empty
  // image is 12 bytes. Two 8-byte entries make 12 + 16 = 28 bytes, and one byte fewer or more is
  // refused.
  std::vector<uint8_t> short_image = config_image({});
  short_image.pop_back();
  std::vector<uint8_t> bad_magic = config_image({});
  // Index 7 is the NUL that ends the magic.
  bad_magic[7] = '1';
  std::vector<uint8_t> two = config_image({{0x100, 1}, {0x104, 2}});
  std::vector<uint8_t> two_short(two.begin(), two.end() - 1);
  std::vector<uint8_t> two_long = two;
  two_long.push_back(0);
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"11 bytes", short_image, "bad configuration image"},
                                         {"magic without NUL", bad_magic, "bad configuration image"},
                                         {"27 bytes for 2 entries", two_short, "bad configuration image size"},
                                         {"29 bytes for 2 entries", two_long, "bad configuration image size"}}) {
    SCOPED_TRACE(c.name);
    auto opened = open_sim();
    auto r = opened.device.replay_configuration(c.image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriverError::invalid(c.error));
    // Each of these images is refused before the card sees a single access.
    EXPECT_TRUE(opened.sim.card->log().empty());
  }
}

TEST(Replay, BadOffsetStopsAtItsEntry) {
  auto opened = open_sim();
  auto r = opened.device.replay_configuration(config_image({{0x100, 1}, {0x80000, 2}, {0x104, 3}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: configuration offset 0x80000");
  // 0x80000 is one word past 0x7FFFC, the window's last offset. The first entry is written and
  // posted, the second fails with its own offset, and the third is never reached; no mark clears
  // follow.
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{write_access(0x100, 1), read_access(0x2000, 0)}));
}

// A card whose mark register reads back nonzero after the clear.
TEST(Replay, StuckMarkRegisterIsReported) {
  // For 0x302C the read-back of the first clear fails; for 0x3030 the loader mark clears and the
  // host sync read fails. 0x20007 has a low half of 7, so both fail, and the message prints the
  // full word in decimal, 131079.
  for (uint32_t stuck_register : {0x302Cu, 0x3030u}) {
    auto opened = open_sim();
    opened.sim.card->stick_register(stuck_register, 0x20007);
    auto r = opened.device.replay_configuration(config_image({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriverError::invalid(
                             fmt::format("HSP register 0x{:x} did not clear: observed {}", stuck_register, 0x20007)));
    // The host sync register is not touched once the loader mark failed.
    auto log = opened.sim.card->log();
    EXPECT_EQ(log.back(), read_access(stuck_register, 0x20007));
  }
}

TEST(Replay, HighBitsOfAMarkRegisterAreNotAFault) {
  auto opened = open_sim();
  // 0x10000 has a zero low half, so with only bit 16 set the clear check still passes.
  opened.sim.card->stick_register(0x302C, 0x10000);
  EXPECT_TRUE(opened.device.replay_configuration(config_image({})));
}

TEST(Marks, SetMarkRange) {
  auto opened = open_sim();
  // 0x10000 is the first value above the 16-bit mark range, and it is refused without any access.
  EXPECT_EQ(opened.device.set_mark(0x10000).error(), DriverError::invalid("HSP mark out of range"));
  EXPECT_TRUE(opened.sim.card->log().empty());
  // With marks kept, the read-back after the write returns the written 0xFFFF.
  opened.sim.card->keep_marks(0x302C);
  ASSERT_TRUE(opened.device.set_mark(0xFFFF));
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{write_access(0x302C, 0xFFFF), read_access(0x302C, 0xFFFF)}));
}

TEST(Marks, WriteSyncMarkChecksMarkThenRegister) {
  auto opened = open_sim();
  // The mark range is checked first, so 0x3034 with mark 0x10000 reports the range, not the
  // register.
  EXPECT_EQ(opened.device.write_sync_mark(0x3034, 0x10000).error(), DriverError::invalid("HSP mark out of range"));
  EXPECT_EQ(opened.device.write_sync_mark(0x3034, 1).error(),
            DriverError::invalid("0x3034 is not an HSP synchronization control register"));
  // 0x3028, just below the loader mark, is refused like 0x3034; only 0x302C and 0x3030 are
  // accepted.
  EXPECT_EQ(opened.device.write_sync_mark(0x3028, 1).error().message(),
            "invalid device data: 0x3028 is not an HSP synchronization control register");
  EXPECT_TRUE(opened.sim.card->log().empty());
  // Without kept marks the read-back after writing 3 returns 0, and the call still succeeds, so
  // write_sync_mark does not compare the read-back with the value it wrote.
  ASSERT_TRUE(opened.device.write_sync_mark(0x3030, 3));
  ASSERT_TRUE(opened.device.write_sync_mark(0x302C, 0));
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{write_access(0x3030, 3), read_access(0x3030, 0),
                                                         write_access(0x302C, 0), read_access(0x302C, 0)}));
}

TEST(Marks, WaitThatMatchesAtOnceNeverPolls) {
  auto opened = open_sim();
  int polls = 0;
  // Zero timeout and a 100 us interval: the first read already matches, so the callback is never
  // called and nothing sleeps.
  auto r = opened.device.wait_mark_poll(0x3030, 0, 0ns, 100us, [&](const Device&) -> std::expected<void, DriverError> {
    ++polls;
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{read_access(0x3030, 0)}));
}

TEST(Marks, OnlyTheLowHalfIsCompared) {
  auto opened = open_sim();
  opened.sim.card->stick_register(0x3030, 0x10000);
  // A low half of 0 matches even with bit 16 set. 0x10001 fails, and the error reports only the
  // low half, 1.
  EXPECT_TRUE(opened.device.wait_mark(0x3030, 0, 0ns));
  opened.sim.card->stick_register(0x3030, 0x10001);
  EXPECT_EQ(opened.device.wait_mark(0x3030, 0, 0ns).error(),
            DriverError::timeout("HSP register 0x3030: expected 0, observed 1"));
}

TEST(Marks, TimeoutAfterTenSecondsOfVirtualTime) {
  auto opened = open_sim();
  opened.sim.card->stick_register(0x3030, 1);
  auto& clock = opened.sim.card->clock();
  auto start = clock.now();
  int polls = 0;
  vyr_support::log::Capture capture;
  // Here the register never matches, so only the deadline ends the wait.
  auto r = opened.device.wait_mark_poll(0x3030, 0, mark_timeout, mark_poll_interval,
                                        [&](const Device&) -> std::expected<void, DriverError> {
                                          ++polls;
                                          return {};
                                        });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  // 10 s in 100 us steps: the callback runs after each of the 100001 reads.
  EXPECT_EQ(clock.now() - start, 10s);
  // Reads happen at 0, 100 us, and so on up to 10 s, which puts 100000 sleeps between the reads.
  // The passed deadline is seen only after the last read's callback.
  EXPECT_EQ(polls, 100001);
  auto waiting = capture.find("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, vyr_support::log::Level::Trace);
  EXPECT_EQ(waiting[0].field_text("register"), "0x3030");
  EXPECT_EQ(waiting[0].field_text("expected"), "0");
  // The timeout is logged in whole milliseconds, so 10 s shows as 10000.
  EXPECT_EQ(waiting[0].field_text("timeout_ms"), "10000");
  // A wait that times out logs no observed record.
  EXPECT_TRUE(capture.find("observed HSP mark").empty());
}

TEST(Marks, ZeroTimeoutStillReadsOnceAndPollsOnce) {
  auto opened = open_sim();
  opened.sim.card->stick_register(0x302C, 4);
  int polls = 0;
  // With timeout and interval both zero the order still holds: one read, one callback on the
  // mismatch, then the deadline check ends the wait before any sleep.
  auto r = opened.device.wait_mark_poll(0x302C, 0, 0ns, 0ns, [&](const Device&) -> std::expected<void, DriverError> {
    ++polls;
    return {};
  });
  // The register is printed in lowercase hex, 0x302c.
  EXPECT_EQ(r.error(), DriverError::timeout("HSP register 0x302c: expected 0, observed 4"));
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{read_access(0x302C, 4)}));
}

TEST(Marks, CallbackErrorEndsTheWaitUnchanged) {
  auto opened = open_sim();
  opened.sim.card->stick_register(0x3030, 1);
  auto r = opened.device.wait_mark_poll(0x3030, 0, mark_timeout, mark_poll_interval,
                                        [](const Device&) -> std::expected<void, DriverError> {
                                          return std::unexpected(DriverError::invalid("tile 3 faulted"));
                                        });
  EXPECT_EQ(r.error(), DriverError::invalid("tile 3 faulted"));
  // The callback's error returns on the first mismatch, before the first sleep, so the fresh
  // card's clock still reads 0.
  EXPECT_EQ(opened.sim.card->clock().now(), 0ns);
}

TEST(Marks, CallbackSeesTheCardProgress) {
  auto opened = open_sim();
  opened.sim.card->stick_register(0x3030, 1);
  int polls = 0;
  vyr_support::log::Capture capture;
  auto r = opened.device.wait_mark_poll(0x3030, 0, mark_timeout, mark_poll_interval,
                                        [&](const Device&) -> std::expected<void, DriverError> {
                                          // The third callback zeroes the register; the wait then
                                          // sleeps once more, and its fourth read matches.
                                          if (++polls == 3) opened.sim.card->stick_register(0x3030, 0);
                                          return {};
                                        });
  ASSERT_TRUE(r);
  EXPECT_EQ(polls, 3);
  // Three sleeps of 100 us, one after each callback, give 300 us.
  EXPECT_EQ(opened.sim.card->clock().now(), 300us);
  auto observed = capture.find("observed HSP mark");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].field_text("observed"), "0");
}

TEST(Marks, InvalidRegisterFailsBeforeAnyWait) {
  auto opened = open_sim();
  // 0x3031 is not 4-byte aligned, so it is refused as a configuration offset before any read.
  EXPECT_EQ(opened.device.wait_mark(0x3031, 0, mark_timeout).error(),
            DriverError::invalid("configuration offset 0x3031"));
  EXPECT_TRUE(opened.sim.card->log().empty());
}

}  // namespace
