// Compiled packages with one word changed where the card reads it: a host
// program that leaves through another register than the one it was called
// with, a call into the host runner while it waits for its program, another
// value or no put of 0xA6 before a row, and a select wider than 14 bits.
// Each run fails, and the card's report names the tile, where it halted and
// the value it expected.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vyr_e2e_test/package_words_testing.hpp"

namespace {

using vyr_e2e_test::Workload;
using namespace vyr_e2e_test::package_words;

struct Case {
  const char* name;
  Workload kind;
  uint32_t tile;
  Place place;
  uint32_t from, to;
  std::string report;  // the card's first fault
};

// How the test's output shows the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t br(uint32_t r) { return 0x43000000 | r << 20; }

// The fault of vyr_stack_static_host_run's program at 0x5C010 (the first
// host program of gemm-smoke's tiles 0 and 2 and of elementwise-smoke's
// tile 2, from host_run at 0x4C058) leaving by `what`.
std::string leaves_host_program(std::string_view what) {
  return fmt::format("vyr_stack_static_host_run's program at 0x5c010: {} while the routine waits for its return, "
                     "expected a jump through $m10 to 0x4c058",
                     what);
}

// gemm-smoke's tile 2 closes its first host program by its jump at 0x5C044,
// tile 0 at 0x5C048; elementwise-smoke's tile 2 at 0x5C03C.
const Place gemm_return{nullptr, "host exchange program", 0x5C044};
const Case host_programs[] = {
    {"host program returns through $m9", Workload::GemmSmoke, 2, gemm_return, br(10), br(9),
     "tile 2 halted at 0x5c044: " + leaves_host_program("jump through $m9 to 0x5c270")},
    {"host program jumps to its own start", Workload::GemmSmoke, 2, gemm_return, br(10), br(4),
     "tile 2 halted at 0x5c044: " + leaves_host_program("jump through $m4 to 0x5c010")},
    {"host program calls the host runner", Workload::GemmSmoke, 2, gemm_return, br(10), 0x18900000 | 0x4C058 >> 2,
     "tile 2 halted at 0x5c044: " + leaves_host_program("call of 0x4c058 through $m9")},
    {"a leader's host program returns through $m9", Workload::GemmSmoke, 0,
     {nullptr, "host exchange program", 0x5C048}, br(10), br(9),
     "tile 0 halted at 0x5c048: " + leaves_host_program("jump through $m9 to 0x5c270")},
    {"elementwise host program returns through $m9", Workload::ElementwiseSmoke, 2,
     {nullptr, "host exchange program", 0x5C03C}, br(10), br(9),
     "tile 2 halted at 0x5c03c: " + leaves_host_program("jump through $m9 to 0x5c128")},
};

// gemm-smoke's tile 2 calls its first row after 0x5C2A0 (setzi $m8, 1) and
// 0x5C2A4 (its put to 0xA6). mlp-smoke's tile 2 calls its first row after a
// host phase and its put to 0xA6 at 0x5C1E8, its second (at 0x600F8) after
// its put at 0x5C23C and no host phase.
const Place gemm_row_a6{nullptr, "generated tile program", 0x5C2A0};
const Case exchange_registers[] = {
    {"0xA6 of 2 before a row", Workload::GemmSmoke, 2, gemm_row_a6, 0x19800001, 0x19800002,
     "tile 2 halted at 0x60000: control register 0xA6: 0x2 before the exchange row, expected 0x1"},
    {"0xA6 of 0 before a row", Workload::GemmSmoke, 2, gemm_row_a6, 0x19800001, 0x19800000,
     "tile 2 halted at 0x60000: control register 0xA6: 0x0 before the exchange row, expected 0x1"},
    {"no put to 0xA6 before a row", Workload::MlpSmoke, 2, {nullptr, "generated tile program", 0x5C23C}, 0x438080A6,
     0x19800001,
     "tile 2 halted at 0x600f8: control register 0xA6: no put since the tile's last row, expected 0x1 before this "
     "row"},
    {"no put to 0xA6 before a row after a host phase", Workload::MlpSmoke, 2,
     {nullptr, "generated tile program", 0x5C1E8}, 0x438080A6, 0x19800001,
     "tile 2 halted at 0x60000: control register 0xA6: 0x20 before the exchange row, expected 0x1"},
    {"host link group with bit 14", Workload::GemmSmoke, 2, {nullptr, "host exchange program", 0x5C010}, 0x19800600,
     0x19804600,
     "tile 2 halted at 0x5c014: control register 0xA0: 0x4600 put, expected a select of 14 bits (at most 0x3FFF)"},
};

// One case a test, so that each stays short: the compiled packages are
// shared by the cases one process runs.
class PackageWordsOnCard : public ::testing::TestWithParam<Case> {};

TEST_P(PackageWordsOnCard, AWordWithAnotherValueFailsTheRun) {
  const Case& c = GetParam();
  const Change change{c.place, c.from, c.to};
  if (const auto r = run_changed(c.kind, c.tile, {&change, 1}, c.name)) expect_report(*r, c.report, c.name);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return test_name(info.param.name); }

INSTANTIATE_TEST_SUITE_P(HostPrograms, PackageWordsOnCard, ::testing::ValuesIn(host_programs), case_name);
INSTANTIATE_TEST_SUITE_P(ExchangeRegisters, PackageWordsOnCard, ::testing::ValuesIn(exchange_registers), case_name);

}  // namespace
