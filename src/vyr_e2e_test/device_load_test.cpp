/*
 * Runs open_and_load_once against a simulated card inside on_own_thread, then inspects the card.
 * Tests check whether it is open or mapped, which register value was replayed, which final mark
 * arrived, and how many Open accesses the log holds.
 */
#include "vyr_e2e_test/device_load.hpp"

#include <gtest/gtest.h>

#include "vyr_e2e_test/device_testing.hpp"

namespace {

using namespace vyr_e2e_test;
using device_testing::on_own_thread;
using vyr_driver::sim_testing::application;
using vyr_driver::sim_testing::config_image;
using vyr_driver::sim_testing::default_bootloader;
using vyr_driver::sim_testing::sim_card;

TEST(OpenAndLoadOnce, LoadsWithTheCallersFinalMark) {
  auto sim = sim_card();
  on_own_thread([&] {
    // The configuration image sets register 0x100 to 5, and the card must then report that value
    // and the final mark 7 passed here.
    auto runtime = open_and_load_once(sim.path, config_image({{0x100, 5}}), application(64), default_bootloader(), 7);
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_TRUE(sim.card->is_open());
    EXPECT_EQ(sim.card->register_value(0x100), 5u);
    EXPECT_EQ(sim.card->final_mark(), std::optional<uint32_t>(7));
  });
  // The runtime is gone with the thread's scope: the card is released.
  EXPECT_FALSE(sim.card->is_open());
}

TEST(OpenAndLoadOnce, OpenFailureIsTheDriversAndNothingIsRetried) {
  auto sim = sim_card();
  // The open fails with ENOENT, which the driver's message reports as os error 2.
  sim.card->fail_open(ENOENT);
  on_own_thread([&] {
    auto runtime = open_and_load_once(sim.path, config_image({}), application(64), default_bootloader(), 0);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), "open VYR device: No such file or directory (os error 2)");
  });
  size_t opens = 0;
  for (const auto& a : sim.card->log()) opens += a.kind == vyr_sim::Access::Kind::Open;
  // Exactly one Open access in the log shows the failure was not retried.
  EXPECT_EQ(opens, 1u);
}

TEST(OpenAndLoadOnce, LoadFailureReleasesTheCardBeforeReturning) {
  auto sim = sim_card();
  on_own_thread([&] {
    // 63 tiles are not complete loader batches.
    auto runtime = open_and_load_once(sim.path, config_image({}), application(63), default_bootloader(), 0);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), "invalid device data: tile count is not complete loader batches");
    // Checked while still inside the lambda: the card is already closed and unmapped when the
    // error arrives.
    EXPECT_FALSE(sim.card->is_open());
    EXPECT_FALSE(sim.card->is_mapped());
  });
  size_t opens = 0;
  for (const auto& a : sim.card->log()) opens += a.kind == vyr_sim::Access::Kind::Open;
  EXPECT_EQ(opens, 1u);
}

}  // namespace
