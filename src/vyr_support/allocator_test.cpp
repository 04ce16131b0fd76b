#include "vyr_support/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

namespace allocator = vyr_support::allocator;
using allocator::Settings;

// A threshold beyond what the allocator accepts would be refused silently
// and leave every large block mapped afresh.
TEST(AllocatorSetUp, EverySettingIsAccepted) { EXPECT_TRUE(allocator::set_up()); }

// With no limit freed memory is kept and the arenas are the allocator's own;
// any limit, the smallest and the largest, bounds them to two and gives
// freed memory back, unless the environment chose the bound.
TEST(AllocatorSetUp, ALimitBoundsTheArenasAndKeepsLittle) {
  const Settings kept{.arenas = 0, .mmap_threshold = 32 << 20, .trim_threshold = 512 << 20, .top_pad = 64 << 20};
  const Settings bounded{.arenas = 2, .mmap_threshold = 32 << 20, .trim_threshold = 128 << 10, .top_pad = 0};
  Settings chosen = bounded;
  chosen.arenas = 0;
  const struct {
    std::optional<uint64_t> limit;
    bool arenas_chosen;
    Settings settings;
  } cases[] = {
      {std::nullopt, false, kept},
      {std::nullopt, true, kept},
      {uint64_t{1}, false, bounded},
      {uint64_t{1} << 30, false, bounded},
      {UINT64_MAX - 1, false, bounded},
      {uint64_t{1} << 30, true, chosen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    SCOPED_TRACE(c.arenas_chosen ? "arenas chosen" : "arenas not chosen");
    EXPECT_EQ(allocator::settings_for(c.limit, c.arenas_chosen), c.settings);
  }
}

// MALLOC_ARENA_MAX set, even empty, or glibc's tunable for it among others
// chooses the bound; other tunables and other variables do not.
TEST(AllocatorSetUp, TheEnvironmentChoosesTheArenasByEitherName) {
  const struct {
    const char* arena_max;
    const char* tunables;
    bool chosen;
  } cases[] = {
      {nullptr, nullptr, false},
      {"4", nullptr, true},
      {"", nullptr, true},
      {nullptr, "glibc.malloc.arena_max=4", true},
      {nullptr, "glibc.malloc.trim_threshold=1:glibc.malloc.arena_max=1", true},
      {nullptr, "glibc.malloc.arena_test=4", false},
      {nullptr, "glibc.malloc.trim_threshold=1", false},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arena_max ? c.arena_max : "(unset)") + " " + (c.tunables ? c.tunables : "(unset)"));
    EXPECT_EQ(allocator::arenas_chosen(c.arena_max, c.tunables), c.chosen);
  }
}

}  // namespace
