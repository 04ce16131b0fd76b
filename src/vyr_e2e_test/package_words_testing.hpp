// Runs a compiled workload on a fresh executing card with words of one
// tile's image changed where the card reads them. The package is the one
// the run compiles; the words are changed in the tile's memory when the
// tile starts (the runtime's start routine makes the changes before it
// runs), so the package itself stays as the compiler wrote it.
#pragma once

#include <cstdint>
#include <ios>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/natives.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/test_name.hpp"

namespace vyr_e2e_test::package_words {

// Where a changed word lies: `offset` bytes into the symbol, or, with no
// symbol, the address `offset` inside a debug region of that name on the
// tile.
struct Place {
  const char* symbol;
  const char* region;
  uint32_t offset;
};

// The word at `place` is `from` in the package and `to` on the card.
struct Change {
  Place place;
  uint32_t from, to;
};

// The word at `address` of a tile's image; none outside its segments.
inline std::optional<uint32_t> package_word(const vyr_package::Application& app, uint32_t tile, uint32_t address) {
  for (const vyr_package::TileImage& image : app.tiles) {
    if (image.physical_tile != tile) continue;
    for (const vyr_package::Segment& s : image.segments) {
      if (address < s.address || address + 4 > s.address + s.data.size()) continue;
      const uint8_t* p = &s.data[address - s.address];
      return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
  }
  return std::nullopt;
}

// The address of `p` on the tile; none when the package has no such place.
inline std::optional<uint32_t> locate(const vyr_package::Application& app, uint32_t tile, const Place& p) {
  if (p.symbol != nullptr) {
    for (const auto& s : app.debug_symbols) {
      if (s.name == p.symbol) return s.address + p.offset;
    }
    return std::nullopt;
  }
  for (const auto& r : app.debug_regions) {
    if (r.name == p.region && r.tile == tile && p.offset >= r.address && p.offset + 4 <= r.address + r.size) {
      return p.offset;
    }
  }
  return std::nullopt;
}

// The package of `kind` at 64 tiles, compiled once per test process.
inline const vyr_package::Application& compiled(Workload kind) {
  static std::map<Workload, vyr_package::Application> packages;
  if (auto it = packages.find(kind); it != packages.end()) return it->second;
  const std::string workload(name_of(kind));
  testing::ScopedDirectory dir;
  const std::string package = (dir.path() / "run.vyrexe").string();
  const auto built = tool_testing::run_tool(
      dir.path(), {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                   "--workload", workload, "--tiles", "64", "--package", package, "--inspect-exchanges"});
  if (built.status != 0) vyr_support::fatal("compile " + workload + ": " + built.err);
  auto app = read_package(package);
  if (!app) vyr_support::fatal("read " + workload + ": " + app.error().message());
  return packages.emplace(kind, std::move(*app)).first->second;
}

// The words the start routine writes into tile `tile`, and the routine it
// runs then.
struct ChangedWords {
  uint32_t tile = 0;
  std::vector<std::pair<uint32_t, uint32_t>> words;  // (address, word)
  vyr_sim::NativeRoutine start = nullptr;
};
inline ChangedWords changed_words;

inline vyr_sim::NativeOutcome start_with_changed_words(vyr_sim::NativeCall& call) {
  if (call.tile().id == changed_words.tile) {
    for (auto [address, word] : changed_words.words) call.memory().write32(address, word);
  }
  return changed_words.start(call);
}

// The run of `kind` at 64 tiles with `changes` made on tile `tile`; nothing
// when a change's place is missing from the package or its word is not the
// `from` the change expects (a failure of the case `name`).
inline std::optional<card_testing::CardRun> run_changed(Workload kind, uint32_t tile, std::span<const Change> changes,
                                                        const std::string& name) {
  const vyr_package::Application& app = compiled(kind);
  changed_words = {tile, {}, nullptr};
  for (const auto& e : vyr_sim::runtime_natives()) {
    if (e.name == "vyr_stack_static_start") changed_words.start = e.run;
  }
  if (changed_words.start == nullptr) {
    ADD_FAILURE() << name << ": no start routine";
    return std::nullopt;
  }
  for (const Change& c : changes) {
    const auto address = locate(app, tile, c.place);
    if (!address || package_word(app, tile, *address) != c.from) {
      ADD_FAILURE() << name << ": no word 0x" << std::hex << c.from << " at the place of a change";
      return std::nullopt;
    }
    changed_words.words.emplace_back(*address, c.to);
  }
  const vyr_sim::NativeOverride installed("vyr_stack_static_start", start_with_changed_words);
  Arguments arguments;
  arguments.workload = kind;
  arguments.tiles = 64;
  arguments.timeout_seconds = 1;
  return card_testing::run_on_card(std::move(arguments));
}

// How the run `r` of the case `name` ended: with no `report` it passed (the
// workload's result is the reference's), with one it failed and the card's
// first fault is exactly `report`.
inline void expect_report(const card_testing::CardRun& r, const std::string& report, const std::string& name) {
  if (report.empty()) {
    EXPECT_TRUE(r.result) << name << ": " << r.result.error().message();
    EXPECT_TRUE(r.faults.empty()) << name << ": " << r.faults.front();
    return;
  }
  EXPECT_FALSE(r.result) << name;
  ASSERT_FALSE(r.faults.empty()) << name;
  EXPECT_EQ(r.faults.front(), report) << name;
}

using vyr_support::testing::test_name;

}  // namespace vyr_e2e_test::package_words
