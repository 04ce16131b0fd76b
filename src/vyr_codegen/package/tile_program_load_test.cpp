// A package built from hand-made programs loads into the simulated card with
// every tile image intact.
#include <thread>

#include <gtest/gtest.h>

#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_runtime/lib.hpp"

namespace {

TEST(TileProgramPackageLoad, EveryImageArrivesIntact) {
  vyr_sim::SimCard::install();
  const auto toolchain = vyr_elf::testing::standin_toolchain();
  const auto app = vyr_codegen::package::tile_program::build_tile_program_package(
      {}, {}, {}, toolchain, vyr_elf::testing::device_dir() / "static_runtime.S");
  ASSERT_TRUE(app) << app.error().message();

  auto sim = vyr_driver::sim_testing::sim_card();
  // Opening blocks every signal of the calling thread: keep that off the test's.
  std::thread([&] {
    auto runtime = vyr_runtime::Runtime::open(sim.path, vyr_driver::sim_testing::config_image({}));
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto loaded = runtime->load(*app, vyr_driver::sim_testing::default_bootloader(), 0);
    ASSERT_TRUE(loaded) << loaded.error().message();
  }).join();

  for (const auto& image : app->tiles) {
    const auto expected = app->tile_image(image.physical_tile);
    ASSERT_TRUE(expected);
    ASSERT_EQ(sim.card->tile_memory(image.physical_tile, 0x4C010, expected->size()), *expected)
        << "tile " << image.physical_tile;
  }
}

}  // namespace
