// Compiled gemm-smoke (and elementwise-smoke) packages changed where one of
// the card's rules decides whether the run goes on: 0xA6 is one register
// whoever puts it, the interleaved build of the GEMM reads its weights from
// 0x80000 on while the standard build reads either region, a host program
// leaves its runner only by its return and branches only inside itself, and
// it returns only after its host phase ended. A changed package the hardware would run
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
#include <ostream>
#include <string>
#include <string_view>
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
  Workload kind = Workload::GemmSmoke;
};

// How the test's output shows the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Place program_word(uint32_t address) { return {nullptr, "generated tile program", address}; }
Place host_program_word(uint32_t address) { return {nullptr, "host exchange program", address}; }
constexpr uint32_t setzi(uint32_t r, uint32_t v) { return 0x19000000 | r << 20 | v; }

// 0xA6 is one register: a put of 1 before the third host phase is replaced
// by the phase's word count, so only the row's own put serves the row.
const Change put_before_host_phase{program_word(0x5C280), setzi(2, 1), 0x432080A6};  // put $m2 to 0xA6
const Change no_put_before_row{program_word(0x5C2A4), 0x438080A6, 0x40A00000};      // delay 1 in its place
const Case a6_puts[] = {
    {"a put of 1 before a host phase, none after it", {put_before_host_phase, no_put_before_row},
     "tile 2 halted at 0x60000: control register 0xA6: 0x20 before the exchange row, expected 0x1"},
    {"a put of 1 before a host phase and the row's own", {put_before_host_phase}, ""},
};

// The weights copied to `address` and multiplied from there, by the
// interleaved build, or by the standard build with `standard`.
std::vector<Change> weights_at(uint32_t address, bool standard) {
  std::vector<Change> changes = {{program_word(0x5C2B0), setzi(2, 0x80000), setzi(2, address)},
                                 {program_word(0x5C2CC), setzi(4, 0x80000), setzi(4, address)}};
  if (standard) changes.push_back({{"gemm_f16_interleaved_dispatch", nullptr, 8}, 1, 0});
  return changes;
}
std::string interleaved_below(uint32_t address) {
  return fmt::format("tile 2 halted at 0x4c0cc: gemm_init: gemm_dispatch at 0x4c094: parameter 2 (interleaved "
                     "weights) at 0x4c09c is 0x1 with the right operand of 8192 bytes at 0x{:x}, expected 0x0 (the "
                     "standard build) for a right operand below 0x80000",
                     address);
}
const Case weights[] = {
    {"standard build, weights at 0x80000", weights_at(0x80000, true), ""},
    {"standard build, weights moved to 0x84000", weights_at(0x84000, true), ""},
    {"standard build, weights moved below 0x80000", weights_at(0x7E000, true), ""},
    {"interleaved build, weights moved below 0x80000", weights_at(0x7E000, false), interleaved_below(0x7E000)},
    {"interleaved build, weights reaching across 0x80000", weights_at(0x7F000, false), interleaved_below(0x7F000)},
};

// The first host program's closing select (0x5C040) and return (0x5C044).
const Place host_select = host_program_word(0x5C040), host_return = host_program_word(0x5C044);
constexpr uint32_t br_m10 = 0x43A00000;
std::string leaves_host_program(std::string_view what) {
  return fmt::format("tile 2 halted at 0x5c044: vyr_stack_static_host_run's program at 0x5c010: {} while the routine "
                     "waits for its return, expected a jump through $m10 to 0x4c058",
                     what);
}
constexpr uint32_t brz(uint32_t r, uint32_t target) { return 0x13000000 | r << 20 | target >> 2; }
// A branch from `at` out of the first host program (0x5C010 to its return
// at 0x5C044, or at the next program's 0x5C07C when the branch took the
// return's place).
std::string branches_out(uint32_t at, uint32_t target, uint32_t end = 0x5C044) {
  return fmt::format("tile 2 halted at 0x{:x}: vyr_stack_static_host_run's program at 0x5c010: branch to 0x{:x} while "
                     "the routine waits for its return, expected a target from 0x5c010 to the program's return at "
                     "0x{:x}",
                     at, target, end);
}
const Case host_program_exits[] = {
    {"a return to the runner's parameter word",
     {{host_select, 0x438080A0, 0x22AA0004}, {host_return, br_m10, br_m10}},  // add 4 to $m10 before it
     leaves_host_program("jump through $m10 to 0x4c05c")},
    {"a branch back to the caller", {{host_return, br_m10, brz(15, 0x5C270)}}, branches_out(0x5c044, 0x5c270, 0x5C07C)},
    {"a call of the worker barrier", {{host_return, br_m10, 0x18700000 | 0x4C040 >> 2}},
     leaves_host_program("call of 0x4c040 through $m7")},
};

// One case a test, so that each stays short: the compiled package is shared
// by the cases one process runs.
class PackageRulesOnCard : public ::testing::TestWithParam<Case> {};

TEST_P(PackageRulesOnCard, TheRunEndsAsTheRuleSays) {
  const Case& c = GetParam();
  if (const auto r = run_changed(c.kind, 2, c.changes, c.name)) expect_report(*r, c.report, c.name);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return test_name(info.param.name); }

INSTANTIATE_TEST_SUITE_P(OneRegisterA6, PackageRulesOnCard, ::testing::ValuesIn(a6_puts), case_name);
INSTANTIATE_TEST_SUITE_P(GemmWeights, PackageRulesOnCard, ::testing::ValuesIn(weights), case_name);
// Branches inside a host program run as any word does. gemm-smoke's tile 2
// asks for its first phase's data (program 0x5C010) by a send of the first
// descriptor pair (0x5C024) and three offset sends of the next (0x5C028,
// 0x5C02C, 0x5C030), then sync 0 (0x5C034) and the closing sync 7 (0x5C038);
// elementwise-smoke's tile 2 does so in its second phase (program 0x5C040)
// by a send at 0x5C054 and two offset sends (0x5C058, 0x5C05C), then sync 0
// (0x5C060) and the closing sync 7 (0x5C064). A branch over one word skips a
// sync 3, which would halt the tile in host mode, after an offset send of
// the two pairs the skipped words sent. A loop counts with $m3 (the run
// table, which its runner has read) and ends when it loads a word other than
// 0 (0, 0, then the next run table's 0x22800000 or 0x0a800000 there): in
// gemm-smoke it sends one pair a round, in elementwise-smoke, after one send
// of all three pairs, nothing.
constexpr uint32_t sync0 = 0x41800000, sync3 = 0x41800003, offset_send = 0x70200003;
constexpr uint32_t offset_send_4 = 0x70600003, add_4_to_m3 = 0x22330004;
constexpr uint32_t load_m1(uint32_t k) { return 0x0131F000 | k; }  // $m1 = word at $m3 + 4k
const Case branches_inside[] = {
    {"gemm: a branch to the next word", {{host_program_word(0x5C034), sync0, brz(15, 0x5C038)}}, ""},
    {"gemm: a branch over one word",
     {{host_program_word(0x5C02C), offset_send, offset_send_4},
      {host_program_word(0x5C030), offset_send, brz(15, 0x5C038)},
      {host_program_word(0x5C034), sync0, sync3}},
     ""},
    {"gemm: a loop of three rounds back to an offset send",
     {{host_program_word(0x5C02C), offset_send, add_4_to_m3},
      {host_program_word(0x5C030), offset_send, load_m1(0x2B)},  // 0x587b0 in the first round
      {host_program_word(0x5C034), sync0, brz(1, 0x5C028)}},
     ""},
    {"elementwise: a branch to the next word", {{host_program_word(0x5C060), sync0, brz(15, 0x5C064)}}, "",
     Workload::ElementwiseSmoke},
    {"elementwise: a branch over one word",
     {{host_program_word(0x5C058), offset_send, offset_send_4},
      {host_program_word(0x5C05C), offset_send, brz(15, 0x5C064)},
      {host_program_word(0x5C060), sync0, sync3}},
     "", Workload::ElementwiseSmoke},
    {"elementwise: a loop of three rounds after one send",
     {{host_program_word(0x5C054), 0x782A0013, 0x78AA0013},  // six words from 0x50008
      {host_program_word(0x5C058), offset_send, add_4_to_m3},
      {host_program_word(0x5C05C), offset_send, load_m1(0xB)},  // 0x58744 in the first round
      {host_program_word(0x5C060), sync0, brz(1, 0x5C058)}},
     "", Workload::ElementwiseSmoke},
    {"gemm: a branch to the word after the program's return", {{host_program_word(0x5C034), sync0, brz(15, 0x5C048)}},
     branches_out(0x5c034, 0x5c048)},
    {"gemm: a branch to the word before the program", {{host_program_word(0x5C034), sync0, brz(15, 0x5C00C)}},
     branches_out(0x5c034, 0x5c00c)},
};

// A host phase ends by its closing sync 7 and the select of 0x640 before its
// return: a return earlier halts the tile there, in its first phase (closing
// sync at 0x5C038) as in its last (program 0x5C160, closing sync at 0x5C1FC),
// whose run would otherwise end only by the host's timeout.
std::string returns_early(uint32_t at) {
  return fmt::format("tile 2 halted at 0x{:x}: host gateway: return through $m10 to 0x4c058 before the host phase's "
                     "closing sync 7, expected that sync and a put of 0x640 to 0xA0 before it",
                     at);
}
constexpr uint32_t sync7 = 0x41800007;
const Case early_returns[] = {
    {"a branch to the return over the closing sync", {{host_program_word(0x5C034), sync0, brz(15, 0x5C044)}},
     returns_early(0x5c044)},
    {"a return in the first phase's closing sync", {{host_program_word(0x5C038), sync7, br_m10}},
     returns_early(0x5c038)},
    {"a return in the last phase's closing sync", {{host_program_word(0x5C1FC), sync7, br_m10}},
     returns_early(0x5c1fc)},
};

// A return before the host phase began, as the program's first word (in
// place of the setzi of 0x600) or in place of its select of 0x600, halts
// the tile there too: the phase would be skipped, and the run end only at
// another tile or by the host's timeout, naming no tile. gemm-smoke's tile 2
// runs host programs at 0x5C010, 0x5C048 and 0x5C080 (data in), then
// 0x5C0B0 and 0x5C160 (its two output phases); batched-gemm-smoke's puts
// its six output phases at 0x5C0B0, 0x5C160, 0x5C210, 0x5C2C0, 0x5C370 and
// 0x5C420.
std::string returns_before_phase(uint32_t at) {
  return fmt::format("tile 2 halted at 0x{:x}: host gateway: return through $m10 to 0x4c058 before the host phase, "
                     "expected a put of 0x600 to 0xA0, sync 7 or 15, the closing sync 7 and a put of 0x640 to 0xA0 "
                     "before it",
                     at);
}
constexpr uint32_t setzi_m8_600 = 0x19800600, select_a0 = 0x438080A0;
Case first_word_return(const char* name, uint32_t program, Workload kind = Workload::GemmSmoke) {
  return {name, {{host_program_word(program), setzi_m8_600, br_m10}}, returns_before_phase(program), kind};
}
Case select_return(const char* name, uint32_t program, Workload kind = Workload::GemmSmoke) {
  return {name, {{host_program_word(program + 4), select_a0, br_m10}}, returns_before_phase(program + 4), kind};
}
const Case skipped_phases[] = {
    first_word_return("gemm: a return as the first host program's first word", 0x5C010),
    select_return("gemm: a return in the first host program's select", 0x5C010),
    first_word_return("gemm: a return as a middle host program's first word", 0x5C080),
    first_word_return("gemm: a return as the first output program's first word", 0x5C0B0),
    select_return("gemm: a return in the first output program's select", 0x5C0B0),
    first_word_return("gemm: a return as the last output program's first word", 0x5C160),
    select_return("gemm: a return in the last output program's select", 0x5C160),
    first_word_return("batched: a return as the first output program's first word", 0x5C0B0,
                      Workload::BatchedGemmSmoke),
    first_word_return("batched: a return as a middle output program's first word", 0x5C2C0,
                      Workload::BatchedGemmSmoke),
    select_return("batched: a return in a middle output program's select", 0x5C2C0, Workload::BatchedGemmSmoke),
    first_word_return("batched: a return as the last output program's first word", 0x5C420,
                      Workload::BatchedGemmSmoke),
    select_return("batched: a return in the last output program's select", 0x5C420, Workload::BatchedGemmSmoke),
};

INSTANTIATE_TEST_SUITE_P(HostProgramExits, PackageRulesOnCard, ::testing::ValuesIn(host_program_exits), case_name);
INSTANTIATE_TEST_SUITE_P(HostProgramBranches, PackageRulesOnCard, ::testing::ValuesIn(branches_inside), case_name);
INSTANTIATE_TEST_SUITE_P(HostPhaseEarlyReturns, PackageRulesOnCard, ::testing::ValuesIn(early_returns), case_name);
INSTANTIATE_TEST_SUITE_P(HostPhaseSkippingReturns, PackageRulesOnCard, ::testing::ValuesIn(skipped_phases), case_name);

}  // namespace
}  // namespace package_rules_on_card
