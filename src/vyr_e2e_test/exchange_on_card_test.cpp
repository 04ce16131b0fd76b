// The exchange stress patterns on the executing simulated card: data moves
// between tiles only because the loaded rows send and latch it, so a row
// that is off by a cycle or a bit fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "sim/card.hpp"
#include "sim/isa.hpp"
#include "sim/natives.hpp"
#include "vyr_driver/registers.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/entry.hpp"
#include "vyr_e2e_test/exchange_stress/delta.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

using vyr_e2e_test::ExchangeStressPattern;
using vyr_e2e_test::exchange_stress::StressPackage;

using PatternRun = vyr_e2e_test::card_testing::CardRun;
using vyr_e2e_test::card_testing::run_on_card;

PatternRun run_pattern(ExchangeStressPattern pattern, uint32_t cases) {
  vyr_e2e_test::Arguments arguments;
  arguments.workload = vyr_e2e_test::Workload::ExchangeStress;
  arguments.exchange_pattern = pattern;
  arguments.exchange_cases = cases;
  return run_on_card(std::move(arguments));
}

struct PatternCase {
  ExchangeStressPattern pattern;
  uint32_t cases;   // asked for
  uint32_t passed;  // reported
  std::string readback;
};

class ExchangeOnCard : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ExchangeOnCard, PassesWithItsReadback) {
  const PatternCase& c = GetParam();
  const PatternRun r = run_pattern(c.pattern, c.cases);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_NE(r.out.find(fmt::format("exchangeCases={} hardwareTest=PASS\n", c.passed)), std::string::npos) << r.out;
  if (!c.readback.empty()) {
    EXPECT_NE(r.err.find(c.readback), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ExchangeOnCard,
    ::testing::Values(PatternCase{ExchangeStressPattern::Delta, 128, 1, "exchange hardwareReadback=PASS spans=5 words=44\n"},
                      PatternCase{ExchangeStressPattern::Base, 128, 8,
                                  "exchange hardwareReadback=PASS spans=56 words=7168\n"},
                      PatternCase{ExchangeStressPattern::Wide, 16, 16,
                                  "exchange hardwareReadback=PASS spans=24 words=6144\n"},
                      // The device compares these itself: a wrong word stops its tile.
                      PatternCase{ExchangeStressPattern::Random, 24, 24, ""},
                      PatternCase{ExchangeStressPattern::Overlap, 24, 24, ""},
                      PatternCase{ExchangeStressPattern::Loopback, 24, 24, ""}));

// A received word that differs from its copy stops its tile in the device's
// comparison (an assert trap, on the comparison routine, in no row): the
// run's failure context names that tile and its fault. The comparison is
// wrapped so that the first tile to reach it sees its first received word
// changed.
std::atomic<int64_t> trapped_tile{-1};
uint32_t trapped_at = 0;
vyr_sim::NativeRoutine original_assert = nullptr;

vyr_sim::NativeOutcome assert_with_a_changed_word(vyr_sim::NativeCall& call) {
  int64_t none = -1;
  if (trapped_tile.compare_exchange_strong(none, call.tile().id)) {
    trapped_at = call.entry();
    const uint32_t received = call.reg(3);
    call.memory().write32(received, ~call.memory().read32(received));
  }
  return original_assert(call);
}

TEST(StressOnCard, AnAssertTrapNamesItsTileAndFaultInTheFailureContext) {
  for (const auto& e : vyr_sim::test_natives()) {
    if (e.name == "static_assert_equal_u32") original_assert = e.run;
  }
  ASSERT_NE(original_assert, nullptr);
  trapped_tile = -1;
  const vyr_sim::NativeOverride installed("static_assert_equal_u32", assert_with_a_changed_word);
  vyr_e2e_test::Arguments arguments;
  arguments.workload = vyr_e2e_test::Workload::ExchangeStress;
  arguments.exchange_cases = 2;
  arguments.timeout_seconds = 1;
  const PatternRun r = run_on_card(std::move(arguments));
  ASSERT_FALSE(r.result);
  ASSERT_GE(trapped_tile.load(), 0);
  const std::string message = r.result.error().message();
  // Every other tile waits at the next barrier.
  EXPECT_NE(message.find(fmt::format("; unfinished=[({}, \"halted with DataBreak at 0x{:x} (static_assert_equal_u32",
                                     trapped_tile.load(), trapped_at)),
            std::string::npos)
      << message;
}

// Every exchange phase of a compiled workload, replayed from tokens: the
// sampled words hold the tokens the phase's rows moved there.
class PhaseReplayOnCard : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PhaseReplayOnCard, MlpSmokeAt64Tiles) {
  vyr_e2e_test::Arguments arguments;
  arguments.workload = vyr_e2e_test::Workload::MlpSmoke;
  arguments.tiles = 64;
  arguments.exchange_replay_phase = GetParam();
  const PatternRun r = run_on_card(arguments);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_NE(r.out.find(fmt::format("exchangeReplayPhase={} hardwareTest=PASS\n", GetParam())), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(fmt::format("exchangeReplay phase={} sampledWords=", GetParam())), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Phases, PhaseReplayOnCard, ::testing::Values(0u, 1u));

// The delta pattern built as the run builds it, with one row word changed,
// run on a fresh executing card up to its readback check.
class DeltaMutation : public ::testing::Test {
 public:
  static uint16_t physical(uint16_t logical) {
    return vyr_target::vyr21::fabric::Topology::k537().physical()[logical];
  }

  static StressPackage package() {
    auto built = vyr_e2e_test::exchange_stress::delta::build(
        vyr_elf::testing::standin_toolchain(),
        vyr_elf::testing::device_dir() / "static_runtime.S");
    if (!built) vyr_support::fatal("delta package: " + built.error().message());
    return std::move(*built);
  }

  // The row of a logical tile, as built.
  static const std::vector<uint32_t>& row(const StressPackage& p, uint16_t logical) {
    return p.rows.at(0).tile_rows.at(logical);
  }

  // Index of the n-th word of the tile's row that `matches`.
  static size_t find(const StressPackage& p, uint16_t logical, const std::function<bool(uint32_t)>& matches,
                     int n = 0) {
    const auto& words = row(p, logical);
    for (size_t i = 0; i < words.size(); ++i) {
      if (matches(words[i]) && n-- == 0) return i;
    }
    vyr_support::fatal("no such row word");
  }

  static void change(StressPackage& p, uint16_t logical, size_t index, const std::function<uint32_t(uint32_t)>& f) {
    const uint32_t address = p.rows.at(0).start + 4 * static_cast<uint32_t>(index);
    for (auto& image : p.application.tiles) {
      if (image.physical_tile != physical(logical)) continue;
      for (auto& s : image.segments) {
        if (address < s.address || address + 4 > s.address + s.data.size()) continue;
        uint8_t* b = s.data.data() + (address - s.address);
        const uint32_t w = f(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
        for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(w >> (8 * k));
        return;
      }
    }
    vyr_support::fatal("row word outside the tile's image");
  }

  // Loads and runs the package as the stress run does; "ok" or the failure.
  static std::string run(const StressPackage& p) {
    static int counter = 0;
    const std::string name = fmt::format("delta-mutation-{}", counter++);
    auto card = vyr_sim::SimCard::create(name, vyr_sim::SimCard::executing());
    std::string outcome = "ok";
    vyr_e2e_test::device_testing::on_own_thread([&] {
      auto runtime = vyr_e2e_test::open_and_load_once(
          "sim:" + name, vyr_driver::sim_testing::config_image({}), p.application,
          vyr_driver::sim_testing::default_bootloader(), p.application.host_exchange.startup_mark);
      if (!runtime) {
        outcome = runtime.error().message();
        return;
      }
      auto session = runtime->host_session(p.application);
      if (!session || !session->start()) {
        outcome = "no session";
        return;
      }
      auto call = session->invoke_streaming_deferred("run", std::vector<uint8_t>(4, 0));
      if (!call) {
        outcome = call.error().message();
        return;
      }
      (void)runtime->device().write_sync_mark(vyr_driver::reg::host_sync, 1);
      if (auto done = vyr_e2e_test::completion::diagnose_completion(runtime->device(), p.application,
                                                                    std::chrono::seconds(1));
          !done) {
        outcome = done.error().message();
        return;
      }
      auto output = session->collect(*call);
      if (!output) {
        outcome = output.error().message();
        return;
      }
      ::testing::internal::CaptureStderr();
      auto checked = p.validate_readbacks(*output);
      ::testing::internal::GetCapturedStderr();
      if (!checked) outcome = checked.error().message();
    });
    return outcome;
  }
};

bool is_xpic(uint32_t w) { return (w & 0xFC000000) == 0x64000000; }
bool is_pic(uint32_t w) { return (w & 0xFC000000) == 0x60000000; }
bool is_delay(uint32_t w) { return w - 0x40A00000u <= 0x7FFFFu; }
bool is_explicit_send(uint32_t w) { return w >= 0x78000000 && w <= 0x7FFFFFFF; }
// The count fields of one-word controls: 12 bits from bit 14 (XPIC), 7 from
// bit 19 (PIC); the delay's 19 bits from bit 0.
uint32_t longer(uint32_t w, int by) {
  if (is_xpic(w)) return w + static_cast<uint32_t>(by * (1 << 14));
  if (is_pic(w)) return w + static_cast<uint32_t>(by * (1 << 19));
  if (is_delay(w)) return w + static_cast<uint32_t>(by);
  vyr_support::fatal("not a timed control word");
}

TEST_F(DeltaMutation, TheBuiltPackagePasses) { EXPECT_EQ(run(package()), "ok"); }

struct RowMutation {
  const char* name;
  std::function<void(StressPackage&)> mutate;
};

// Receiver 1's row holds its select, its teardown and its pointer as one-word
// controls, each followed by a timed word; moving a control keeps everything
// after it in place by giving the next word the difference. (A select one
// cycle early is harmless here, as on a board: the sender's link carried
// nothing the cycle before; the fabric's own tests move it behind a message on
// the same link.)
std::function<void(StressPackage&)> moved_control(int nth, bool xpic, int by) {
  return [=](StressPackage& p) {
    const size_t i = DeltaMutation::find(p, 1, xpic ? is_xpic : is_pic, nth);
    DeltaMutation::change(p, 1, i, [&](uint32_t w) { return longer(w, by); });
    DeltaMutation::change(p, 1, i + 1, [&](uint32_t w) { return longer(w, -by); });
  };
}

const RowMutation row_mutations[] = {
    {"select one cycle late", moved_control(0, true, 1)},
    {"pointer one cycle late", moved_control(0, false, 1)},
    {"teardown dropped",
     [](StressPackage& p) {
       const size_t i = DeltaMutation::find(p, 1, is_xpic, 1);
       DeltaMutation::change(p, 1, i, [](uint32_t w) { return 0x40A00000 | ((w >> 14) & 0xFFF); });
     }},
    {"pointer address bit flipped",
     [](StressPackage& p) {
       DeltaMutation::change(p, 1, DeltaMutation::find(p, 1, is_pic), [](uint32_t w) { return w ^ 0x10; });
     }},
    {"send address bit flipped",
     [](StressPackage& p) {
       DeltaMutation::change(p, 0, DeltaMutation::find(p, 0, is_explicit_send), [](uint32_t w) { return w ^ 0x80; });
     }},
    {"send direction swapped",
     [](StressPackage& p) {
       // Both receivers lie in one direction from the sender: the other
       // reaches neither.
       const uint32_t d =
           vyr_target::vyr21::fabric::direction(DeltaMutation::physical(0), DeltaMutation::physical(1));
       ASSERT_EQ(d, vyr_target::vyr21::fabric::direction(DeltaMutation::physical(0), DeltaMutation::physical(2)));
       DeltaMutation::change(p, 0, DeltaMutation::find(p, 0, is_explicit_send),
                             [&](uint32_t w) { return (w & ~7u) | (3 - d); });
     }},
};

class DeltaRowMutation : public DeltaMutation, public ::testing::WithParamInterface<size_t> {};

TEST_P(DeltaRowMutation, FailsTheRun) {
  const RowMutation& m = row_mutations[GetParam()];
  StressPackage p = package();
  m.mutate(p);
  EXPECT_NE(run(p), "ok") << m.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaRowMutation, ::testing::Range<size_t>(0, std::size(row_mutations)));

}  // namespace
