/*
 * Checks the tile memory plan, using a fresh TileMemoryMap each time and reading reservations back
 * by region name. It covers the fixed aperture and runtime-state ranges, and the overlap error on
 * a second call. It covers the whole 16 KiB elements protected around existing code, and every
 * linked segment kept under one name with its overlap and empty-segment errors. It also covers the
 * placeholder setup patches given to exchange steps, repeat bodies included.
 */
#include "vyr_codegen/package/memory_plan.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/supervisor/testing.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::memory::Range;
using vyr_codegen::memory::TileMemoryMap;
using Ranges = std::vector<Range>;

// The reserved ranges of one region name, in reservation order.
Ranges reserved(const TileMemoryMap& map, const std::string& name) {
  Ranges out;
  // Keeps the map's allocation order, so each expected list below is in the order the function
  // under test made its requests.
  for (const auto& a : map.allocations()) {
    if (a.name == name) out.push_back(a.reserved);
  }
  return out;
}

TEST(FixedRuntimeMemory, ApertureAndState) {
  TileMemoryMap map;
  ASSERT_TRUE(reserve_fixed_runtime_memory(map));
  EXPECT_EQ(reserved(map, "host exchange aperture"), (Ranges{{0x50000, 0x58000}}));
  EXPECT_EQ(reserved(map, "runtime state"), (Ranges{{0x58000, 0x586E0}}));
  // The second call fails on the aperture, so the aperture is the first request made; the message
  // gives the clashing range in hex.
  const auto again = reserve_fixed_runtime_memory(map);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "invalid package build: tile-memory region host exchange aperture at 0x50000..0x58000 overlaps another "
            "allocation");
  EXPECT_EQ(again.error().kind(), PackageBuildError::Kind::Invalid);
}

TEST(ExecutableElements, WholeElementsFromTheSecondRegionUp) {
  struct Case {
    std::string name;
    Range code;
    Ranges expected;
  };
  // Elements are 0x4000 bytes, so 0x60000..0x64001 rounds out to 0x60000..0x68000. The last case
  // reaches into the element 0x58000..0x5C000, yet only 0x5C000..0x60000 appears, so nothing below
  // the second region is reserved.
  const std::vector<Case> cases = {
      {"first region", {0x4C018, 0x50000}, {}},
      {"inside one element", {0x5C100, 0x5C200}, {{0x5C000, 0x5C100}, {0x5C200, 0x60000}}},
      {"another element", {0x62000, 0x63000}, {{0x60000, 0x64000}}},
      {"element boundary to element boundary", {0x60000, 0x64000}, {{0x60000, 0x64000}}},
      {"one byte into the next element", {0x60000, 0x64001}, {{0x60000, 0x68000}}},
      {"from below the second region", {0x5BFF0, 0x5C010}, {{0x5C000, 0x5C100}, {0x5C200, 0x60000}}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map;
    // Each case starts with 0x5C100..0x5C200 already taken, so the element 0x5C000..0x60000 comes
    // back in two pieces around it. No overlap is reported, even when the code range is that same
    // range.
    ASSERT_TRUE(map.reserve("code", 0x5C100, 0x5C200));
    const Ranges code = {c.code};
    ASSERT_TRUE(protect_executable_elements(map, code)) << c.name;
    EXPECT_EQ(reserved(map, "executable memory elements"), c.expected) << c.name;
  }
}

TEST(LinkedImage, EverySegmentReservedUnderTheName) {
  vyr_elf::LinkedImage image;
  image.segments = {{0x4C018, 0x4C100, 0}, {0x5C000, 0x5C040, 0xE8}};
  TileMemoryMap map;
  ASSERT_TRUE(reserve_linked_image(map, image, "linked runtime"));
  EXPECT_EQ(reserved(map, "linked runtime"), (Ranges{{0x4C018, 0x4C100}, {0x5C000, 0x5C040}}));

  const auto twice = reserve_linked_image(map, image, "linked runtime");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "invalid package build: tile-memory region linked runtime at 0x4c018..0x4c100 overlaps another allocation");
  // A segment whose end equals its start is refused as an invalid request; using a fresh map keeps
  // the overlap check out of this case.
  image.segments = {{0x4C018, 0x4C018, 0}};
  TileMemoryMap fresh;
  const auto empty = reserve_linked_image(fresh, image, "linked runtime");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid package build: invalid tile-memory request for linked runtime");
}

TEST(ExchangeSetup, PlaceholdersForActiveStepsWithoutOne) {
  using namespace vyr_codegen::supervisor;
  using namespace vyr_codegen::supervisor::testing;
  ExchangeStep with_setup = exchange({send, ret}, 0x60100);
  with_setup.setup = ExchangeSetupPatch{{{8}, 0x60200}, {{1}, 0x60210}};
  std::vector<TileStep> steps = {step(exchange({send, ret}, 0x60100)), step(exchange({ret}, 0x60100)),
                                 step(with_setup), repeat({}, {step(exchange({send, ret}, 0x60100))}, 2),
                                 checkpoint(0)};
  // The repeat's body exchange also gets a placeholder, so the walk goes into repeat bodies. The
  // step already holding a setup, the one built from ret alone and the checkpoint must equal their
  // copies in before.
  const std::vector<TileStep> before = steps;
  reserve_exchange_setup(steps);
  const ExchangeSetupPatch placeholder{{{0}, 4}, {{0}, 0}};
  EXPECT_EQ(std::get<ExchangeStep>(steps[0].value).setup, placeholder);
  EXPECT_EQ(steps[1], before[1]);
  EXPECT_EQ(steps[2], before[2]);
  EXPECT_EQ(std::get<ExchangeStep>(std::get<TileStep::Repeat>(steps[3].value).body[0].value).setup, placeholder);
  EXPECT_EQ(steps[4], before[4]);
}

}  // namespace
