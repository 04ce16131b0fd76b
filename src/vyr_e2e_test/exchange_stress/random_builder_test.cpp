/*
 * Tests the stress builder's option checks, its helper draws and layouts, and whole plans built
 * from fixed options. The plan tests recheck properties such as forwarding order, the central
 * tile's packing, loopback areas and idle steps from the returned records and programs. A SHA-256
 * fingerprint pins whole plans. The last test builds a package and compares its summary line and
 * written application across two builds.
 */
#include "vyr_e2e_test/exchange_stress/random_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <sstream>
#include <string>

#include "vyr_elf/sha256.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;
namespace supervisor = vyr_codegen::supervisor;

// Default options: seed 0x1234, 64 words, 4 transfers and delay 16, with the random pattern.
StressOptions options(uint16_t active, uint32_t cases, uint32_t max_words = 64, uint32_t max_transfers = 4,
                      uint32_t delay = 16, bool overlap = false, bool loopback = false, uint64_t seed = 0x1234) {
  return {seed, active, cases, max_words, max_transfers, delay, overlap, loopback};
}

// Gives "ok" or the error message, so that an expected error can be compared as a string.
std::string plan_error(const StressOptions& o) {
  auto result = plan(o);
  return result ? "ok" : result.error().message();
}

// Each case pairs an accepted value with a later failing check, so for example options(1472, 0)
// shows that 1472 tiles pass the tile check. The tile limit of 1472 in the message is the topology
// size.
TEST(StressBuilderArguments, ChecksInOrderWithTheirBounds) {
  struct Case {
    StressOptions options;
    std::string message;
  };
  // A later check failing shows that the value before it was accepted.
  const std::vector<Case> cases = {
      {options(1, 1), "exchange stress requires 2..=1472 active tiles"},
      {options(1473, 1), "exchange stress requires 2..=1472 active tiles"},
      {options(2, 0), "--exchange-cases must be nonzero"},
      {options(1472, 0), "--exchange-cases must be nonzero"},
      {options(2, 1, 64, 4, 16, true), "the exchange overlap sweep requires at least three active tiles"},
      {options(3, 0, 64, 4, 16, true), "--exchange-cases must be nonzero"},
      {options(2, 0, 0), "--exchange-cases must be nonzero"},
      {options(2, 1, 0), "--exchange-max-words must be in 1..=4148"},
      {options(2, 1, 4149), "--exchange-max-words must be in 1..=4148"},
      {options(2, 1, 4148, 0), "--exchange-max-transfers must be nonzero"},
      {options(2, 1, 1, 0), "--exchange-max-transfers must be nonzero"},
      {options(2, 1, 1, 1, 0), "--exchange-compute-delay must be nonzero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_error(c.options), c.message)
        << c.options.active_tiles << " " << c.options.cases << " " << c.options.max_words;
  }
}

TEST(RandomWords, EdgeSizesOrUniform) {
  // Reference values from a separate model of the generator.
  StressRng rng(9);
  std::vector<uint32_t> drawn;
  for (int i = 0; i < 10; ++i) drawn.push_back(random_words(rng, 300));
  EXPECT_EQ(drawn, (std::vector<uint32_t>{177, 51, 31, 120, 16, 70, 72, 2, 1, 127}));
  StressRng one(9);
  // With max 1 both branches give 1: the edge branch has only the size 1, and the uniform branch
  // gives 1 + below32(1).
  for (int i = 0; i < 4; ++i) EXPECT_EQ(random_words(one, 1), 1u);
}

// The gaps come from the first two draws of seed 42. Traced: 0x100 + 16 = 0x110, ending at 0x120,
// within the limit. The limit 0x11F makes it exhausted. At 0xFFFFFFF0 even the gap overflows. At
// 0xFFFFFFE0 the gap is fine but 0x10 bytes overflow, while 0xF bytes end exactly at 0xFFFFFFFF.
TEST(Allocate, LimitAndOverflowEdges) {
  // Seed 42 gives the gaps 16 and then 8 bytes.
  struct Case {
    uint32_t cursor, size, limit;
    std::string result;
  };
  const std::vector<Case> cases = {
      {0x100, 0x10, 0x120, "0x110 cursor 0x120"},
      {0x100, 0x10, 0x11F, "random stress data exhausted tile 1; reduce --exchange-cases or --exchange-max-words"},
      {0xFFFFFFF0, 0, 0xFFFFFFFF, "test allocation overflow"},
      {0xFFFFFFE0, 0x10, 0xFFFFFFFF, "test allocation overflow"},
      {0xFFFFFFE0, 0xF, 0xFFFFFFFF, "0xfffffff0 cursor 0xffffffff"},
  };
  for (const Case& c : cases) {
    StressRng rng(42);
    std::vector<uint32_t> cursors = {0, c.cursor};
    auto address = allocate(cursors, 1, c.size, c.limit, rng);
    const std::string got =
        address ? fmt::format("{:#x} cursor {:#x}", *address, cursors[1]) : address.error().message();
    EXPECT_EQ(got, c.result) << c.cursor << " " << c.size;
    EXPECT_EQ(cursors[0], 0u);
  }
  StressRng rng(42);
  std::vector<uint32_t> cursors = {0x100};
  ASSERT_EQ(*allocate(cursors, 0, 4, 0x1000, rng), 0x110u);
  // The second draw's gap of 8 follows the first block's end: 0x110 + 4 + 8 = 0x11C.
  EXPECT_EQ(*allocate(cursors, 0, 4, 0x1000, rng), 0x11Cu);
}

TEST(PayloadWord, Formula) {
  EXPECT_EQ(payload_word(0, 3, 7, {1, 9}), 0xcc9be016u);
  EXPECT_EQ(payload_word(1, 3, 7, {1, 9}), 0x0623371cu);
  EXPECT_EQ(payload_word(2, 3, 7, {1, 9}), 0x59ea4a03u);
  // Empty destinations give the mix of index, source and case alone.
  EXPECT_EQ(payload_word(5, 0, 0, {}), 0x534a1eb0u);
}

// Step 2 is (w - 1) / 4 and step 3 is (w - 1) / 2, so for w = 9 they give 2 and 4, and for w = 2
// they both round down to 0.
TEST(OverlapSkew, SweepTable) {
  const std::vector<uint32_t> for_9 = {0, 1, 2, 4, 7, 8};
  const std::vector<uint32_t> for_2 = {0, 1, 0, 0, 0, 1};
  const std::vector<uint32_t> for_1 = {0, 0, 0, 0, 0, 0};
  for (uint32_t step = 0; step < 6; ++step) {
    EXPECT_EQ(overlap_skew(step, 9), for_9[step]) << step;
    EXPECT_EQ(overlap_skew(step, 2), for_2[step]) << step;
    EXPECT_EQ(overlap_skew(step, 1), for_1[step]) << step;
  }
}

// ---- plans

const supervisor::TileStep::Compute* compute(const supervisor::TileStep& step) {
  return std::get_if<supervisor::TileStep::Compute>(&step.value);
}

// Only the seed differs for `other`. Its preloaded data must differ, because sizes and payload
// words both come from the draws.
TEST(StressPlan, SameSeedSameRecordsOtherSeedOthers) {
  auto first = plan(options(8, 6));
  auto second = plan(options(8, 6));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->programs, second->programs);
  EXPECT_EQ(first->data, second->data);
  ASSERT_EQ(first->transfers.size(), second->transfers.size());
  for (size_t i = 0; i < first->transfers.size(); ++i) {
    EXPECT_EQ(first->transfers[i].destinations, second->transfers[i].destinations);
    EXPECT_EQ(first->transfers[i].addresses, second->transfers[i].addresses);
    EXPECT_EQ(first->transfers[i].encoded_offset, second->transfers[i].encoded_offset);
  }
  auto other = plan(options(8, 6, 64, 4, 16, false, false, 0x1235));
  ASSERT_TRUE(other);
  EXPECT_NE(first->data, other->data);
}

// The test pairs each transfer with an earlier one in the same case whose receive buffer is this
// transfer's source buffer. That match is exactly a forward, so its send must start no earlier
// than the received payload's end.
TEST(StressPlan, AForwardInTheSamePhaseStartsAfterItsPayloadArrived) {
  // Few tiles and many transfers per case: sources often forward what they
  // received earlier in the same case, and must not send it before the last
  // word has landed.
  auto stress = plan(options(4, 24, 64, 8));
  ASSERT_TRUE(stress) << stress.error().message();
  const auto& transfers = stress->transfers;
  size_t forwards = 0;
  for (size_t later = 0; later < transfers.size(); ++later) {
    const Transfer& f = transfers[later];
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const Transfer& r = transfers[earlier];
      if (r.case_index != f.case_index) continue;
      for (size_t i = 0; i < r.destinations.size(); ++i) {
        if (r.destinations[i] != f.source || r.addresses[i] != f.source_address) continue;
        ++forwards;
        EXPECT_GE(f.sender_start, r.receivers[i].payload_end)
            << "case " << f.case_index << " transfer " << later << " forwards transfer " << earlier;
      }
    }
  }
  // The options must actually produce forwards, or the check above proves nothing.
  EXPECT_GT(forwards, 0u);
}

TEST(StressPlan, TwoActiveTilesGivePointToPointBetweenThem) {
  auto stress = plan(options(2, 8));
  ASSERT_TRUE(stress) << stress.error().message();
  ASSERT_FALSE(stress->transfers.empty());
  for (const Transfer& t : stress->transfers) {
    ASSERT_EQ(t.destinations.size(), 1u);
    // With two tiles the group is both of them, so every transfer has one destination and tiles 0
    // and 1 sum to 1.
    EXPECT_EQ(t.source + t.destinations[0], 1);
  }
}

// With max_transfers 1 each case has exactly one transfer: the fan holds one, and random counts
// are 1 + below(1). Replays repeat a single saved spec.
TEST(StressPlan, OneTransferPerCaseAndCaseZeroIntoTheCentralTile) {
  auto stress = plan(options(6, 10, 64, 1));
  ASSERT_TRUE(stress) << stress.error().message();
  ASSERT_EQ(stress->transfers.size(), 10u);
  for (uint32_t c = 0; c < 10; ++c) EXPECT_EQ(stress->transfers[c].case_index, c);
  // Case 0's single transfer goes to the central tile, which receives
  // without a gap at the start of its receive area.
  EXPECT_EQ(stress->transfers[0].addresses, (std::vector<uint32_t>{0x60000}));
  EXPECT_EQ(stress->rows.size(), 10u);
  EXPECT_EQ(stress->rows[0].start, 0x5C000u);
  for (size_t c = 1; c < stress->rows.size(); ++c) {
    // Each case's row starts at the previous end rounded up to 8 bytes.
    EXPECT_EQ(stress->rows[c].start, (stress->rows[c - 1].end + 7) & ~7u);
    EXPECT_EQ(stress->rows[c].case_index, std::optional<uint32_t>(c));
  }
}

TEST(StressPlan, LoopbackWordCountsAndAreas) {
  auto stress = plan(options(6, 20, 600, 4, 16, false, true));
  ASSERT_TRUE(stress) << stress.error().message();
  // Two cases per loopback table entry; case 18 wraps to the first entry after the 9 entries.
  const std::vector<uint32_t> table = {1, 1, 2, 2, 51, 51, 52, 52, 53, 53, 64, 64, 65, 65, 128, 128, 512, 512, 1, 1};
  ASSERT_EQ(stress->transfers.size(), 20u);
  for (uint32_t c = 0; c < 20; ++c) {
    const Transfer& t = stress->transfers[c];
    EXPECT_EQ(t.words, table[c]) << c;
    // The loopback source is one of its own destinations.
    EXPECT_NE(std::find(t.destinations.begin(), t.destinations.end(), t.source), t.destinations.end()) << c;
    for (uint32_t a : t.addresses) {
      if (c % 2 == 1) {
        EXPECT_TRUE(a >= 0x98000 && a < 0xA0000) << c;
      } else {
        EXPECT_TRUE(a >= 0x60000 && a < 0x65000) << c;
      }
    }
  }
  // max_words 1 caps every loopback length at 1 word.
  auto one = plan(options(6, 6, 1, 4, 16, false, true));
  ASSERT_TRUE(one);
  for (const Transfer& t : one->transfers) EXPECT_EQ(t.words, 1u);
}

// The overlap pattern places exactly two transfers per case, 12 for 6 cases.
TEST(StressPlan, OverlapCasesPairTheMiddleTile) {
  auto stress = plan(options(5, 6, 32, 4, 16, true));
  ASSERT_TRUE(stress) << stress.error().message();
  ASSERT_EQ(stress->transfers.size(), 12u);
  for (uint32_t c = 0; c < 6; ++c) {
    const Transfer& first = stress->transfers[2 * c];
    const Transfer& second = stress->transfers[2 * c + 1];
    // Even cases place t0 -> t1 then t1 -> t2, odd cases the other order.
    const Transfer& a = c % 2 == 0 ? first : second;
    const Transfer& b = c % 2 == 0 ? second : first;
    EXPECT_EQ(a.destinations, (std::vector<uint16_t>{b.source})) << c;
    EXPECT_EQ(a.destinations.size() + b.destinations.size(), 2u) << c;
    EXPECT_NE(a.source, b.destinations[0]) << c;
  }
}

// Tile 1000 is outside the 4 active tiles, so each case gives it exactly an exchange step and a
// delay step, with no comparisons.
TEST(StressPlan, IdleTilesRunAnIdleRowAndOneDelayPerCase) {
  auto stress = plan(options(4, 3));
  ASSERT_TRUE(stress) << stress.error().message();
  ASSERT_EQ(stress->programs.size(), 1472u);
  const auto& idle = stress->programs[1000];
  EXPECT_EQ(idle.tile, 1000);
  ASSERT_EQ(idle.steps.size(), 6u);
  for (size_t c = 0; c < 3; ++c) {
    const auto* exchange = std::get_if<supervisor::ExchangeStep>(&idle.steps[2 * c].value);
    ASSERT_NE(exchange, nullptr);
    // The single word of the inactive row, placed at the case's shared row address.
    EXPECT_EQ(exchange->row.words, (std::vector<uint32_t>{0x43A00000}));
    EXPECT_EQ(exchange->row.address, stress->rows[c].start);
    EXPECT_FALSE(exchange->active);
    const auto* delay = compute(idle.steps[2 * c + 1]);
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(delay->symbol, "static_worker_delay");
    ASSERT_EQ(delay->scalars.size(), 1u);
    // The delay is 1..compute_delay, here 1..16.
    EXPECT_GE(delay->scalars[0], 1u);
    EXPECT_LE(delay->scalars[0], 16u);
  }
}

// A match needs a comparison on the destination tile at the transfer's receive address, with the
// transfer's word count.
TEST(StressPlan, ReceiversCheckEveryTransferAgainstTheirCopy) {
  auto stress = plan(options(4, 4));
  ASSERT_TRUE(stress) << stress.error().message();
  for (const Transfer& t : stress->transfers) {
    for (size_t i = 0; i < t.destinations.size(); ++i) {
      bool found = false;
      for (const auto& step : stress->programs[t.destinations[i]].steps) {
        const auto* c = compute(step);
        if (c == nullptr || c->symbol != "static_assert_equal_u32") continue;
        const auto* received = std::get_if<supervisor::TileAddress::Absolute>(&c->addresses.at(0).value);
        found = found || (received != nullptr && received->address == t.addresses[i] && c->scalars.at(0) == t.words);
      }
      EXPECT_TRUE(found) << t.source << " -> " << t.destinations[i];
    }
  }
  // Every preloaded image spans the receive, source and expected areas.
  for (const auto& d : stress->data) {
    EXPECT_EQ(d.address, 0x60000u);
    // 0x13800 bytes is the distance from 0x60000 to the end of the expected area, 0x73800.
    EXPECT_EQ(d.bytes.size(), 0x13800u);
  }
}

// With two tiles, 64 cases of up to 8 transfers of up to 4148 words overrun some tile's areas.
// Which tile is hit first depends on the draws.
TEST(StressPlan, LargePayloadsExhaustATile) {
  auto stress = plan(options(2, 64, 4148, 8));
  ASSERT_FALSE(stress);
  const std::string message = stress.error().message();
  const auto exhausted = [](int tile) {
    return "random stress data exhausted tile " + std::to_string(tile) +
           "; reduce --exchange-cases or --exchange-max-words";
  };
  EXPECT_TRUE(message == exhausted(0) || message == exhausted(1)) << message;
}

// One digest of everything a plan holds, so that a change anywhere in the
// draws, the placement or the programs shows.
std::string fingerprint(const StressPlan& stress) {
  vyr_elf::Sha256 digest;
  // Each value's debug text is followed by a NUL byte, so adjacent values cannot run together into
  // the same byte stream.
  auto text = [&](const auto& value) {
    digest.update(vyr_support::debug(value));
    digest.update(std::string_view("\0", 1));
  };
  for (const Transfer& t : stress.transfers) {
    text(t.destinations);
    text(t.addresses);
    text(t.receivers);
    for (uint32_t v : {t.sender_start, t.sender_end, t.sender_horizon, t.horizon, t.case_index, t.source_address,
                       t.words, t.requested_offset, t.encoded_offset, uint32_t{t.source}}) {
      digest.update_u32_le(v);
    }
  }
  for (const StressRow& row : stress.rows) {
    text(row.case_index);
    text(row.tile_rows);
    digest.update_u32_le(row.start);
    digest.update_u32_le(row.end);
  }
  for (const supervisor::TileProgram& program : stress.programs) text(program);
  for (const auto& data : stress.data) {
    digest.update_u32_le(data.tile);
    digest.update_u32_le(data.address);
    digest.update(data.bytes);
  }
  return fmt::format("{} transfers {}", vyr_elf::hex_digest(digest.finish()), stress.transfers.size());
}

std::string plan_fingerprint(const StressOptions& o) {
  auto result = plan(o);
  return result ? fingerprint(*result) : result.error().message();
}

// Whole plans for a range of transfer counts, up to the largest that fits one
// case and one past it: however the builder makes a case's transfers, these
// bytes and errors must not move.
TEST(StressPlan, PinnedPlansForTransferCounts) {
  struct Case {
    StressOptions options;
    std::string fingerprint;
  };
  // Counts 2164 and 2165 with 1-word payloads bound the row region, and 186 and 187 with 64 words
  // bound tile memory. The overlap and loopback cases show that max_transfers does not change
  // their per-case counts.
  const std::vector<Case> cases = {
      {options(8, 12, 64, 1),
       "a2ccf7dbd559bb98f9cdc782325db4ada452e2b75794321132092e8dd025489f transfers 12"},
      {options(8, 12, 64, 3),
       "9368aa66ea25f1eae70dc9858a4dc1ec8a157b123fdb7eb87e4130e91a526390 transfers 24"},
      {options(8, 12, 64, 8),
       "ab1870df3032baf6279e6ab370d58d8cacb40864a529e4ade8c198e9776e2134 transfers 61"},
      {options(16, 6, 256, 40, 2048, false, false, 0x5659523231000001),
       "70e573ee0025d1638666f7a374b1eaa2e82243eecb3d15310c3f3c0afe537a73 transfers 128"},
      // The largest counts that fit one case with these options, and one more.
      {options(8, 1, 1, 2164), "a3ab6143b630517fb5453585e21e3257a693e18979f9e2f2d00fb9bd728722ce transfers 2164"},
      {options(8, 1, 1, 2165), "1 stress cases exceed the exchange-row test region"},
      {options(8, 1, 64, 186), "b3f069565f0de036b06810d7e2cd084531796dac060755354886e77491293133 transfers 186"},
      {options(8, 1, 64, 187),
       "random stress data exhausted tile 3; reduce --exchange-cases or --exchange-max-words"},
      {options(5, 6, 32, 4294967295, 16, true),
       "a4e866532e0d667c0c185790d20f1d356375c72b2dd4c1207ea0d60e7b2ab5b0 transfers 12"},
      {options(6, 8, 600, 4294967295, 16, false, true),
       "e4492ebd9216a13d7df2a83ec0fcc43babbded198ef186d4f737572a05832c0a transfers 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_fingerprint(c.options), c.fingerprint)
        << c.options.active_tiles << " " << c.options.max_transfers << " " << c.options.overlap << c.options.loopback;
  }
}

// Since the fan builds its transfers one at a time, even 2^32 - 1 requested transfers fail at the
// same transfer as 187 does, well inside the time limit.
TEST(StressPlan, TransferCountsFarPastWhatFitsFailAtTheFirstThatDoesNot) {
  // Case 0 alone would hold 2^32 - 1 transfers: the first one that finds its
  // tile memory full ends the plan, as it does for a count just past the
  // largest that fits.
  const auto started = std::chrono::steady_clock::now();
  // Both a single 64-word case and 128 one-word cases end on the same exhausted tile for all three
  // counts.
  for (uint32_t count : {187u, 1000000u, 4294967295u}) {
    EXPECT_EQ(plan_error(options(8, 1, 64, count)),
              "random stress data exhausted tile 3; reduce --exchange-cases or --exchange-max-words")
        << count;
    EXPECT_EQ(plan_error(options(8, 128, 1, count)),
              "random stress data exhausted tile 3; reduce --exchange-cases or --exchange-max-words")
        << count;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Serializes the application so that two builds can be compared byte for byte.
std::string written(const vyr_package::Application& application) {
  std::ostringstream out;
  if (!application.write(out)) return "unwritable";
  return out.str();
}

TEST(StressBuild, PackageAndSummaryLine) {
  const auto toolchain = vyr_elf::testing::standin_toolchain();
  const auto runtime = vyr_elf::testing::device_dir() / "static_runtime.S";
  std::optional<std::expected<StressPackage, vyr_support::AnyError>> first, second;
  // Runs build and returns whatever it wrote to standard error.
  const auto built = [&](std::optional<std::expected<StressPackage, vyr_support::AnyError>>& package) {
    return vyr_support::testing::standard_error_of(
        [&] { package = build(options(4, 3, 64, 4, 16, false, false, 0xABC), toolchain, runtime); });
  };
  // A build that compiles the runtime logs the compile before its line: the
  // two compared builds both find it in the cache, however empty it was.
  built(first);
  // The first build above may compile the runtime and log it. This one and the next both find the
  // runtime already built, so their output can be compared exactly.
  const std::string line = built(first);
  const std::string again = built(second);
  ASSERT_TRUE(*first) << (*first).error().message();
  ASSERT_TRUE(*second);
  const size_t transfers = (**first).transfers.size();
  EXPECT_NE(line.find(fmt::format("exchangeStress seed=0xabc pattern=random cases=3 transfers={} activeTiles=4 "
                                  "maxWords=64 maxTransfers=4 maxComputeDelay=16\n",
                                  transfers)),
            std::string::npos)
      << line;
  EXPECT_EQ(line, again);
  EXPECT_EQ(written((**first).application), written((**second).application));
  // plan always leaves the spans empty.
  EXPECT_TRUE((**first).spans.empty());
  EXPECT_EQ((**first).active_tiles, 4);
}

}  // namespace
