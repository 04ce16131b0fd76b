// Compiled gemm-smoke packages changed where one of the card's rules
// decides whether the run goes on: 0xA6 is one register whoever puts it,
// the interleaved build of the GEMM reads its weights from 0x80000 on while
// the standard build reads either region, and a host program leaves its
// runner only by its return. A changed package the hardware would run
// passes with the reference's result; one it would not fails, and the
// card's report names the tile, the word it halted on and what it expected.
//
// Tile 2 of gemm-smoke at 64 tiles: its third host phase (program 0x5C080,
// which puts 0x20 to 0xA6) is set up from 0x5C280 (setzi $m2, 1, the value
// $m2 already holds); its first row is called after 0x5C2A4, the put of 1
// to 0xA6. It then copies the weights to 0x80000 (0x5C2B0: setzi $m2) and
// multiplies with $m4 (0x5C2CC: setzi $m4) pointing at them, through
// gemm_init at 0x4C0CC whose dispatcher (0x4C094) has its interleaved-weights
// flag at 0x4C09C. Its first host program at 0x5C010 closes with the select
// of 0x640 (0x5C040) and the return through $m10 (0x5C044) to host_run at
// 0x4C058.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_e2e_test/package_words_testing.hpp"

// A namespace of its own: the unity build compiles this file with its
// neighbours, whose cases are named alike.
namespace package_rules_on_card {
namespace {

using vyr_e2e_test::Workload;
using namespace vyr_e2e_test::package_words;

struct Case {
  const char* name;
  std::vector<Change> changes;  // on tile 2
  std::string report;           // the card's first fault; empty: the run passes
};

void check(std::span<const Case> cases) {
  for (const Case& c : cases) {
    if (const auto r = run_changed(Workload::GemmSmoke, 2, c.changes, c.name)) expect_report(*r, c.report, c.name);
  }
}

Place program_word(uint32_t address) { return {nullptr, "generated tile program", address}; }
Place host_program_word(uint32_t address) { return {nullptr, "host exchange program", address}; }
constexpr uint32_t setzi(uint32_t r, uint32_t v) { return 0x19000000 | r << 20 | v; }

TEST(PackageRulesOnCard, ARowFindsWhatTheLastPutOfA6LeftInEitherMode) {
  const uint32_t put_m2_a6 = 0x432080A6, put_m8_a6 = 0x438080A6, delay_1 = 0x40A00000;
  const Change put_before_host_phase{program_word(0x5C280), setzi(2, 1), put_m2_a6};
  const Change no_put_before_row{program_word(0x5C2A4), put_m8_a6, delay_1};
  const Case cases[] = {
      {"a put of 1 before a host phase, none after it", {put_before_host_phase, no_put_before_row},
       "tile 2 halted at 0x60000: control register 0xA6: 0x20 before the exchange row, expected 0x1"},
      {"a put of 1 before a host phase and the row's own", {put_before_host_phase}, ""},
  };
  check(cases);
}

TEST(PackageRulesOnCard, StandardWeightsRunFromEitherRegionInterleavedOnlyFromTheHighOne) {
  const Change standard{{"gemm_f16_interleaved_dispatch", nullptr, 8}, 1, 0};
  // The weights copied to `address` and multiplied from there.
  const auto moved = [](uint32_t address) {
    return std::vector<Change>{{program_word(0x5C2B0), setzi(2, 0x80000), setzi(2, address)},
                               {program_word(0x5C2CC), setzi(4, 0x80000), setzi(4, address)}};
  };
  const auto with = [](std::vector<Change> changes, const Change& c) {
    changes.push_back(c);
    return changes;
  };
  const auto below = [](uint32_t address) {
    return fmt::format("tile 2 halted at 0x4c0cc: gemm_init: gemm_dispatch at 0x4c094: parameter 2 (interleaved "
                       "weights) at 0x4c09c is 0x1 with the right operand of 8192 bytes at 0x{:x}, expected 0x0 (the "
                       "standard build) for a right operand below 0x80000",
                       address);
  };
  const Case cases[] = {
      {"standard build, weights at 0x80000", {standard}, ""},
      {"standard build, weights moved to 0x84000", with(moved(0x84000), standard), ""},
      {"standard build, weights moved below 0x80000", with(moved(0x7E000), standard), ""},
      {"interleaved build, weights moved below 0x80000", moved(0x7E000), below(0x7E000)},
      {"interleaved build, weights reaching across 0x80000", moved(0x7F000), below(0x7F000)},
  };
  check(cases);
}

TEST(PackageRulesOnCard, AHostProgramLeavesItsRunnerOnlyByItsReturn) {
  const Place select = host_program_word(0x5C040), ret = host_program_word(0x5C044);
  const uint32_t put_m8_a0 = 0x438080A0, br_m10 = 0x43A00000;
  const std::string program = "tile 2 halted at 0x5c044: vyr_stack_static_host_run's program at 0x5c010: ";
  const std::string waits = " while the routine waits for its return, expected a jump through $m10 to 0x4c058";
  const Case cases[] = {
      {"a return to the runner's parameter word", {{select, put_m8_a0, 0x22AA0004}, {ret, br_m10, br_m10}},
       program + "jump through $m10 to 0x4c05c" + waits},
      {"a branch back to the caller", {{ret, br_m10, 0x13F00000 | 0x5C270 >> 2}}, program + "branch to 0x5c270" + waits},
      {"a call of the worker barrier", {{ret, br_m10, 0x18700000 | 0x4C040 >> 2}},
       program + "call of 0x4c040 through $m7" + waits},
  };
  check(cases);
}

}  // namespace
}  // namespace package_rules_on_card
