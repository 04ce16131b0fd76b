// Compiled packages with one word changed where the card reads it: a host
// program that leaves through another register than the one it was called
// with, a call into the host runner while it waits for its program, a
// dispatcher built for weights that lie elsewhere, another value or no put
// of 0xA6 before a row, and a select wider than 14 bits. Each run fails, and
// the card's report names the tile, where it halted and the value it
// expected. The packages are the ones the runs compile; the word is changed
// in the tile's memory when the tile starts.
#include <gtest/gtest.h>

#include <functional>

#include "sim/natives.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/tool_testing.hpp"

namespace {

using vyr_e2e_test::Workload;
using vyr_e2e_test::card_testing::CardRun;
using vyr_e2e_test::card_testing::run_on_card;

struct ChangedWord {
  uint32_t tile = 0;
  uint32_t address = 0;
  uint32_t word = 0;
};
ChangedWord changed_word;
vyr_sim::NativeRoutine original_start = nullptr;

vyr_sim::NativeOutcome start_with_changed_word(vyr_sim::NativeCall& call) {
  if (call.tile().id == changed_word.tile) call.memory().write32(changed_word.address, changed_word.word);
  return original_start(call);
}

// The word at `address` of a tile's image; none outside its segments.
std::optional<uint32_t> package_word(const vyr_package::Application& app, uint32_t tile, uint32_t address) {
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

// Where the changed word lies: `offset` bytes into the symbol, or, with no
// symbol, the address `offset` inside a debug region of that name on the
// tile. None when the package has no such place.
struct Place {
  const char* symbol;
  const char* region;
  uint32_t offset;
};

std::optional<uint32_t> locate(const vyr_package::Application& app, uint32_t tile, const Place& p) {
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

vyr_package::Application compiled(const char* workload) {
  vyr_e2e_test::testing::ScopedDirectory dir;
  const std::string package = (dir.path() / "run.vyrexe").string();
  const auto built = vyr_e2e_test::tool_testing::run_tool(
      dir.path(), {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                   "--workload", workload, "--tiles", "64", "--package", package, "--inspect-exchanges"});
  if (built.status != 0) vyr_support::fatal("compile " + std::string(workload) + ": " + built.err);
  auto app = vyr_e2e_test::read_package(package);
  if (!app) vyr_support::fatal("read " + std::string(workload) + ": " + app.error().message());
  return std::move(*app);
}

struct Case {
  const char* name;
  const char* workload;
  Workload kind;
  uint32_t tile;
  Place place;
  uint32_t from, to;
  std::string report;  // the card's first fault
};

constexpr uint32_t br(uint32_t r) { return 0x43000000 | r << 20; }

TEST(PackageWordsOnCard, AWordTheCardReadsWithAnotherValueFailsTheRun) {
  // gemm-smoke's tile 2 runs its first host program at 0x5C010 (closing jump
  // at 0x5C044) from host_run at 0x4C058, and calls its first row after
  // 0x5C2A0 (setzi $m8, 1) and 0x5C2A4 (its put to 0xA6); tile 0's first
  // host program closes at 0x5C048. The dispatcher's interleaved-weights
  // flag is its second parameter word.
  const Place gemm_return{nullptr, "host exchange program", 0x5C044};
  const Place gemm_row_a6{nullptr, "generated tile program", 0x5C2A0};
  const std::string program = "vyr_stack_static_host_run's program at 0x5c010: jump through ";
  const std::string expected_return = " while the routine waits for its return, expected a jump through $m10 to 0x4c058";
  const Case cases[] = {
      {"host program returns through $m9", "gemm-smoke", Workload::GemmSmoke, 2, gemm_return, br(10), br(9),
       "tile 2 halted at 0x5c044: " + program + "$m9 to 0x5c270" + expected_return},
      {"host program jumps to its own start", "gemm-smoke", Workload::GemmSmoke, 2, gemm_return, br(10), br(4),
       "tile 2 halted at 0x5c044: " + program + "$m4 to 0x5c010" + expected_return},
      {"a leader's host program returns through $m9", "gemm-smoke", Workload::GemmSmoke, 0,
       {nullptr, "host exchange program", 0x5C048}, br(10), br(9),
       "tile 0 halted at 0x5c048: " + program + "$m9 to 0x5c270" + expected_return},
      {"elementwise host program returns through $m9", "elementwise-smoke", Workload::ElementwiseSmoke, 2,
       {nullptr, "host exchange program", 0x5C03C}, br(10), br(9),
       "tile 2 halted at 0x5c03c: " + program + "$m9 to 0x5c128" + expected_return},
      {"host program calls the host runner", "gemm-smoke", Workload::GemmSmoke, 2, gemm_return, br(10),
       0x18900000 | 0x4C058 >> 2,
       "tile 2 halted at 0x4c058: vyr_stack_static_host_run: called through $m9 while it waits for its program at "
       "0x5c010 to return, expected that return first: a jump through $m10 to 0x4c058"},
      {"dispatcher built for standard weights", "gemm-smoke", Workload::GemmSmoke, 2,
       {"gemm_f16_interleaved_dispatch", nullptr, 8}, 1, 0,
       "tile 2 halted at 0x4c0cc: gemm_init: gemm_dispatch at 0x4c094: parameter 2 (interleaved weights) at 0x4c09c "
       "is 0x0, expected 0x1: the right operand at 0x80000 lies in interleaved memory"},
      {"0xA6 of 2 before a row", "gemm-smoke", Workload::GemmSmoke, 2, gemm_row_a6, 0x19800001, 0x19800002,
       "tile 2 halted at 0x60000: control register 0xA6: 0x2 before the exchange row, expected 0x1"},
      {"0xA6 of 0 before a row", "gemm-smoke", Workload::GemmSmoke, 2, gemm_row_a6, 0x19800001, 0x19800000,
       "tile 2 halted at 0x60000: control register 0xA6: 0x0 before the exchange row, expected 0x1"},
      {"no put to 0xA6 before a row", "mlp-smoke", Workload::MlpSmoke, 2, {nullptr, "generated tile program", 0x5C1E8},
       0x438080A6, 0x19800001,
       "tile 2 halted at 0x60000: control register 0xA6: no put since the tile's last row, expected 0x1 before this "
       "row"},
      {"host link group with bit 14", "gemm-smoke", Workload::GemmSmoke, 2, {nullptr, "host exchange program", 0x5C010},
       0x19800600, 0x19804600,
       "tile 2 halted at 0x5c014: control register 0xA0: 0x4600 put, expected a select of 14 bits (at most 0x3FFF)"},
  };
  for (const auto& e : vyr_sim::runtime_natives()) {
    if (e.name == "vyr_stack_static_start") original_start = e.run;
  }
  ASSERT_NE(original_start, nullptr);
  std::map<std::string, vyr_package::Application> packages;
  for (const Case& c : cases) {
    if (!packages.contains(c.workload)) packages.emplace(c.workload, compiled(c.workload));
    const vyr_package::Application& app = packages.at(c.workload);
    const auto address = locate(app, c.tile, c.place);
    ASSERT_TRUE(address) << c.name;
    ASSERT_EQ(package_word(app, c.tile, *address), c.from) << c.name;
    changed_word = {c.tile, *address, c.to};
    const vyr_sim::NativeOverride installed("vyr_stack_static_start", start_with_changed_word);
    vyr_e2e_test::Arguments arguments;
    arguments.workload = c.kind;
    arguments.tiles = 64;
    arguments.timeout_seconds = 1;
    const CardRun r = run_on_card(std::move(arguments));
    EXPECT_FALSE(r.result) << c.name;
    ASSERT_FALSE(r.faults.empty()) << c.name;
    EXPECT_EQ(r.faults.front(), c.report) << c.name;
  }
}

}  // namespace
