#include "vyr_codegen/exchange/program/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>

#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange::program;
using vyr_target::vyr21::fabric::Topology;

const Topology& board() { return Topology::k537(); }

std::string reason(const std::string& text) { return "exchange schedule is not encodable: " + text; }

template <class T>
std::string error_of(const ExchangeResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

using Events = std::vector<ReceiveEvent>;

TEST(TransferPlan, PointToPoint) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  // Logical 0 and 1 are physical 0 and 2: the data reaches the receiver's
  // mux 28 cycles before the send would if sent at 0.
  auto plan = point_to_point(board(), 0, 1, 100);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->send, (PlannedSend{0, 0x7FE00001}));
  EXPECT_EQ(plan->words, 100u);
  EXPECT_EQ(plan->send_start, 140u);
  EXPECT_EQ(plan->send_end, 240u);
  EXPECT_EQ(plan->send_horizon, 240u);
  ASSERT_EQ(plan->receivers.size(), 1u);
  const Receiver& r = plan->receivers[0];
  // The select names the sender, physical 0.
  EXPECT_EQ(r.events, (Events{{113, 0x64000000, event_kind::select, 0},
                              {165, 0x60000000, event_kind::pointer, 0},
                              {213, 0x64000640, event_kind::teardown, 0}}));
  EXPECT_EQ(r.select, 113u);
  EXPECT_EQ(r.pointer, 165u);
  EXPECT_EQ(r.teardown, 213u);
  EXPECT_EQ(r.horizon, 270u);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.route, std::nullopt);
  EXPECT_EQ(r.route_end, std::nullopt);
  EXPECT_FALSE(r.paired);
  auto events = capture.find("assembled point-to-point exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::exchange::program");
  EXPECT_EQ(events[0].field_text("sender_logical"), "0");
  EXPECT_EQ(events[0].field_text("receiver_logical"), "1");
  EXPECT_EQ(events[0].field_text("count"), "100");

  // Rows further away: logical 200 is physical 520, row 8 (row delay 16), mux
  // time -43, direction 1.
  auto far = point_to_point(board(), 0, 200, 5);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->send.word, 0x78800001u);
  EXPECT_EQ(far->send_start, 155u);
  EXPECT_EQ(far->send_horizon, 160u);
  EXPECT_EQ(far->receivers[0].pointer, 16u + 113 + 52);
  EXPECT_EQ(far->receivers[0].events[0].word, 0x64000000u);
  // From 100 (physical 260) to 0 the direction is 2.
  EXPECT_EQ(point_to_point(board(), 100, 0, 1)->send.word & 7, 2u);
  // A short send still occupies the link for 6 cycles.
  auto one = point_to_point(board(), 780, 0, 1);  // mux time 112: the send starts at 0
  ASSERT_TRUE(one);
  EXPECT_EQ(one->send_start, 0u);
  EXPECT_EQ(one->send_end, 1u);
  EXPECT_EQ(one->send_horizon, 6u);
}

TEST(TransferPlan, PointToPointChecks) {
  EXPECT_EQ(point_to_point(board(), 0, 1, 0).error(), ExchangeError::count(0));
  EXPECT_EQ(point_to_point(board(), 0, 1, 4149).error().message(), "exchange count 4149 is outside 1..=4148");
  EXPECT_TRUE(point_to_point(board(), 0, 1, 1));
  EXPECT_TRUE(point_to_point(board(), 0, 1, 4148));
  // Equal tiles come before range checks; the source before the destination.
  EXPECT_EQ(point_to_point(board(), 5000, 5000, 1).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(point_to_point(board(), 5000, 6000, 1).error(), ExchangeError::tile(5000));
  EXPECT_EQ(point_to_point(board(), 0, 1472, 1).error(), ExchangeError::tile(1472));
  EXPECT_EQ(point_to_point(board(), 0, 1472, 0).error(), ExchangeError::count(0));
  // Physical 2016 to 0 takes 130 cycles to the mux: more than 112.
  auto slow = Topology::make({2016, 0});
  ASSERT_TRUE(slow);
  EXPECT_EQ(error_of(point_to_point(*slow, 0, 1, 1)), reason("sender delay"));
}

TEST(TransferPlan, OrdinaryReceiverLengths) {
  struct Case {
    uint32_t words;
    uint32_t teardown;
    uint32_t horizon;
  };
  // Row delay 4, select at 100: the pointer is at 156.
  const std::vector<Case> cases = {
      {1, 101, 162}, {51, 151, 212}, {52, 157, 214}, {53, 157, 214}, {54, 158, 215}, {4148, 4252, 4309}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Receiver r = ordinary_receiver(c.words, 4, 100, 0x1234, 0x400);
    EXPECT_EQ(r.teardown, c.teardown);
    EXPECT_EQ(r.horizon, c.horizon);
    EXPECT_EQ(r.pointer, 156u);
    EXPECT_EQ(r.select, 100u);
    // The select names the sender by its low 13 bits.
    EXPECT_EQ(r.events[0], (ReceiveEvent{100, 0x64001234, event_kind::select, 0}));
    const ReceiveEvent pointer{156, 0x60000100, event_kind::pointer, 0};
    const ReceiveEvent teardown{c.teardown, 0x64000640, event_kind::teardown, 0};
    if (c.words < 52) {
      EXPECT_EQ(r.events[1], teardown);
      EXPECT_EQ(r.events[2], pointer);
    } else {
      EXPECT_EQ(r.events[1], pointer);
      EXPECT_EQ(r.events[2], teardown);
    }
  }
}

TEST(TransferPlan, Multicast) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const std::vector<uint16_t> two = {1, 2};
  auto plan = multicast(board(), 0, two, 10, 5);
  ASSERT_TRUE(plan);
  // Mux times -28 and -31: the send starts 31 cycles after the offset.
  EXPECT_EQ(plan->send_start, 36u);
  EXPECT_EQ(plan->send_end, 46u);
  EXPECT_EQ(plan->send.word, 0x79200003u);
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0].select, 36u - 28 + 1);
  EXPECT_EQ(plan->receivers[1].select, 36u - 31 + 1);
  EXPECT_EQ(plan->receivers[1].pointer, 2u + 6 + 52);
  EXPECT_EQ(plan->receivers[0].address, 0x50000u);
  EXPECT_EQ(plan->receivers[0].events[2].word, 0x60014000u);
  auto events = capture.find("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("receiver_logical"), "[1, 2]");
  EXPECT_EQ(events[0].field_text("schedule_offset"), "5");

  const std::vector<uint16_t> self = {0};
  const std::vector<uint16_t> loopback = {0, 1};
  const std::vector<uint16_t> other = {100};
  EXPECT_EQ(multicast(board(), 0, self, 10, 0).error(), ExchangeError::receiver_set());
  auto looped = multicast(board(), 0, loopback, 10, 0);
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->send.word & 7, 3u);
  EXPECT_EQ(looped->receivers.size(), 2u);
  auto single = multicast(board(), 100, std::vector<uint16_t>{0}, 10, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->send.word & 7, 2u);  // the direction from 100 to 0
  EXPECT_EQ(multicast(board(), 0, other, 10, 0)->send.word & 7, 1u);
}

TEST(TransferPlan, MulticastChecks) {
  const std::vector<uint16_t> none = {};
  const std::vector<uint16_t> repeated = {1, 2, 1};
  const std::vector<uint16_t> outside = {1, 1472};
  const std::vector<uint16_t> fine = {1};
  EXPECT_EQ(multicast(board(), 0, fine, 0, 0).error(), ExchangeError::count(0));
  EXPECT_EQ(multicast(board(), 1472, fine, 1, 0).error(), ExchangeError::tile(1472));
  EXPECT_EQ(multicast(board(), 0, none, 1, 0).error(), ExchangeError::receiver_set());
  EXPECT_EQ(multicast(board(), 0, repeated, 1, 0).error(), ExchangeError::receiver_set());
  EXPECT_EQ(multicast(board(), 0, outside, 1, 0).error(), ExchangeError::receiver_set());
  // Start cycles stay below 4096: 0 to 1 needs 28 cycles of lead.
  EXPECT_TRUE(multicast(board(), 0, fine, 1, 4067));
  EXPECT_EQ(error_of(multicast(board(), 0, fine, 1, 4068)), reason("multicast start cycle"));
  EXPECT_EQ(error_of(multicast(board(), 0, fine, 1, 4096)), reason("multicast start cycle"));
  EXPECT_EQ(error_of(multicast(board(), 0, fine, 1, 0xFFFFFFFF)), reason("multicast start cycle"));
  // From 770 to 0 the mux time is +102: the receive lands at start + 102.
  const std::vector<uint16_t> zero = {0};
  EXPECT_TRUE(multicast(board(), 770, zero, 1, 3993));
  EXPECT_EQ(error_of(multicast(board(), 770, zero, 1, 3994)), reason("multicast receive cycle"));
  EXPECT_EQ(error_of(multicast(board(), 770, zero, 1, 4095)), reason("multicast receive cycle"));
}

// Lists up to 16 tiles are compared pairwise, longer ones marked: both sides
// of that length, the repeat first, last or of the largest tile.
TEST(TransferPlan, FirstRepeat) {
  auto run = [](uint16_t from, uint16_t count) {
    std::vector<uint16_t> tiles(count);
    for (uint16_t i = 0; i < count; ++i) tiles[i] = static_cast<uint16_t>(from + i);
    return tiles;
  };
  auto with = [](std::vector<uint16_t> tiles, std::initializer_list<uint16_t> more) {
    tiles.insert(tiles.end(), more);
    return tiles;
  };
  struct Case {
    const char* name;
    std::vector<uint16_t> tiles;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one", {7}, 1},
      {"distinct", {3, 1, 2}, 3},
      {"adjacent", {4, 4}, 1},
      {"apart", {1, 2, 1}, 2},
      {"two repeats, the earlier second occurrence wins", {5, 6, 6, 5}, 2},
      {"16 distinct", run(100, 16), 16},
      {"16 with the last repeating", with(run(100, 15), {100}), 15},
      {"17 distinct", run(100, 17), 17},
      {"17 with the last repeating", with(run(100, 16), {115}), 16},
      {"long, repeat of an early tile", with(run(10, 30), {12, 99}), 30},
      {"long, two repeats", with(run(10, 30), {50, 39, 10}), 31},
      {"long, the largest tile repeats", with(run(1442, 30), {1471}), 30},
      {"long, descending, no repeat", {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 0}, 19},
  };
  for (const Case& c : cases) EXPECT_EQ(first_repeat(c.tiles), c.expected) << c.name;
}

// Long receiver lists go through the same checks as short ones.
TEST(TransferPlan, LongReceiverListChecks) {
  std::vector<uint16_t> pairs;
  for (uint16_t t = 2; t < 42; ++t) pairs.push_back(t);
  EXPECT_TRUE(multicast(board(), 0, pairs, 10, 0));
  EXPECT_TRUE(paired_multicast(board(), 0, pairs, 10));
  std::vector<uint16_t> repeated = pairs;
  repeated.back() = 2;
  EXPECT_EQ(multicast(board(), 0, repeated, 10, 0).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, repeated, 10).error(), ExchangeError::receiver_set());
  // 41's partner 40 is missing when 40 is replaced by a tile of another pair.
  std::vector<uint16_t> partnerless = pairs;
  partnerless[38] = 100;
  EXPECT_EQ(paired_multicast(board(), 0, partnerless, 10).error(), ExchangeError::receiver_set());
  std::vector<uint16_t> outside = pairs;
  outside.back() = 1472;
  EXPECT_EQ(multicast(board(), 0, outside, 10, 0).error(), ExchangeError::receiver_set());
}

TEST(TransferPlan, PairedMulticast) {
  // Logical 2 and 3 are the pair physical 64 and 66; 2 is reached first.
  const std::vector<uint16_t> pair = {2, 3};
  auto plan = paired_multicast(board(), 0, pair, 10);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->send.word, 0x79200005u);  // direction 1 | paired
  EXPECT_EQ(plan->send_start, 31u);
  EXPECT_EQ(plan->send_end, 41u);
  ASSERT_EQ(plan->receivers.size(), 2u);
  const Receiver& early = plan->receivers[0];
  EXPECT_EQ(early.events, (Events{{1, 0x64002000, event_kind::paired_select, 0},
                                  {11, 0x64002640, event_kind::paired_teardown, 0},
                                  {54, 0x60040001, event_kind::route, 0},
                                  {56, 0x60000000, event_kind::paired_pointer, 0},
                                  {64, 0x60040000, event_kind::route, 0}}));
  EXPECT_EQ(early.select, 1u);
  EXPECT_EQ(early.teardown, 11u);
  EXPECT_EQ(early.route, 54u);
  EXPECT_EQ(early.route_end, 64u);
  EXPECT_EQ(early.pointer, 56u);
  EXPECT_EQ(early.horizon, 71u);
  EXPECT_EQ(early.address, 0u);
  EXPECT_TRUE(early.paired);
  const Receiver& late = plan->receivers[1];
  EXPECT_EQ(late.events, (Events{{54, 0x60040001, event_kind::route, 0},
                                 {56, 0x60000000, event_kind::paired_pointer, 0},
                                 {64, 0x60040000, event_kind::route, 0}}));
  EXPECT_EQ(late.select, std::nullopt);
  EXPECT_EQ(late.teardown, std::nullopt);
  EXPECT_EQ(late.horizon, 71u);

  // Two pairs, or the source among the receivers: control 7.
  const std::vector<uint16_t> four = {2, 3, 4, 5};
  EXPECT_EQ(paired_multicast(board(), 0, four, 10)->send.word & 7, 7u);
  const std::vector<uint16_t> own = {0, 1};
  EXPECT_EQ(paired_multicast(board(), 0, own, 10)->send.word & 7, 7u);
}

// A paired plan takes its send from the multicast to the same tiles: start,
// end, horizon, units and every send bit but the control equal the
// multicast's, and each receiver is the paired receiver of its tile, for
// random sets of whole pairs across the board and every payload length class.
TEST(TransferPlan, PairedMulticastSendsAsTheMulticast) {
  std::mt19937 rng(31);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    const uint16_t source = static_cast<uint16_t>(rng() % 1472);
    std::vector<uint16_t> receivers;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
      const uint16_t tile = static_cast<uint16_t>(rng() % 1472);
      auto mate = board().paired_logical(tile);
      if (!mate || std::find(receivers.begin(), receivers.end(), tile) != receivers.end() ||
          std::find(receivers.begin(), receivers.end(), *mate) != receivers.end()) {
        continue;
      }
      receivers.push_back(tile);
      receivers.push_back(*mate);
    }
    if (receivers.empty()) continue;
    const uint32_t words = 1 + static_cast<uint32_t>(rng() % 200);
    auto paired = paired_multicast(board(), source, receivers, words);
    auto ordinary = multicast(board(), source, receivers, words, 0);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // The multicast's checks hold for the paired plan too.
    if (!ordinary) {
      EXPECT_FALSE(paired);
      continue;
    }
    if (!paired) continue;
    EXPECT_EQ(paired->send.word & ~7u, ordinary->send.word & ~7u);
    EXPECT_EQ(paired->send.transfer, ordinary->send.transfer);
    EXPECT_EQ(paired->words, ordinary->words);
    EXPECT_EQ(paired->send_start, ordinary->send_start);
    EXPECT_EQ(paired->send_end, ordinary->send_end);
    EXPECT_EQ(paired->send_horizon, ordinary->send_horizon);
    ASSERT_EQ(paired->receivers.size(), receivers.size());
    int32_t earliest = std::numeric_limits<int32_t>::max();
    for (uint16_t r : receivers) {
      earliest = std::min(earliest, vyr_target::vyr21::fabric::paired_time_to_mux(board().physical()[source],
                                                                                   board().physical()[r]));
    }
    for (size_t k = 0; k < receivers.size(); ++k) {
      auto expected = paired_receiver(board(), source, receivers[k], words, earliest);
      ASSERT_TRUE(expected);
      EXPECT_EQ(paired->receivers[k], *expected);
    }
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

// The partner check against the plain rule (every receiver on the board,
// and the tile the topology pairs it with listed too) on random receiver
// lists: whole pairs, pairs whose second tile is some other tile, and tiles
// off the board, in any order.
TEST(TransferPlan, PairedMulticastNeedsEveryPartnerListed) {
  std::mt19937 rng(5151);
  const Topology& topology = board();
  size_t refused = 0;
  size_t accepted = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<uint16_t> receivers;
    const size_t pairs = 1 + rng() % 5;
    for (size_t k = 0; k < pairs; ++k) {
      const auto tile = static_cast<uint16_t>(1 + rng() % 1471);
      receivers.push_back(tile);
      const uint32_t change = rng() % 8;
      if (change == 0) {
        receivers.push_back(static_cast<uint16_t>(1472 + rng() % 4));
      } else if (change == 1) {
        receivers.push_back(static_cast<uint16_t>(1 + rng() % 1471));
      } else if (change == 2) {
        // Bit 1 of the logical tile, not of the physical id.
        receivers.push_back(static_cast<uint16_t>(tile ^ 2));
      } else {
        receivers.push_back(*topology.paired_logical(tile));
      }
    }
    std::shuffle(receivers.begin(), receivers.end(), rng);
    std::vector<uint16_t> sorted = receivers;
    std::sort(sorted.begin(), sorted.end());
    // Repeats and the source itself are refused by other checks.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || sorted.front() == 0) continue;
    const bool paired = std::all_of(receivers.begin(), receivers.end(), [&](uint16_t r) {
      const auto partner = topology.paired_logical(r);
      return partner && std::binary_search(sorted.begin(), sorted.end(), *partner);
    });
    const auto plan = paired_multicast(topology, 0, receivers, 10);
    const bool refused_set = !plan && plan.error() == ExchangeError::receiver_set();
    EXPECT_EQ(refused_set, !paired) << ::testing::PrintToString(receivers);
    refused += refused_set ? 1 : 0;
    accepted += plan ? 1 : 0;
  }
  EXPECT_GT(refused, 100u);
  EXPECT_GT(accepted, 100u);
}

TEST(TransferPlan, PairedMulticastChecks) {
  const std::vector<uint16_t> pair = {2, 3};
  const std::vector<uint16_t> three = {2, 3, 4};
  const std::vector<uint16_t> partnerless = {2, 4};
  const std::vector<uint16_t> repeated = {2, 2};
  const std::vector<uint16_t> outside = {2, 1472};
  // The partner of 4 is 5, above every listed tile.
  const std::vector<uint16_t> partner_above = {4, 3};
  EXPECT_EQ(paired_multicast(board(), 0, pair, 4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(paired_multicast(board(), 0, three, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, {}, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, partnerless, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, repeated, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, outside, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 0, partner_above, 10).error(), ExchangeError::receiver_set());
  EXPECT_EQ(paired_multicast(board(), 1472, pair, 10).error(), ExchangeError::tile(1472));
  // Two words: the pointer and the route-off control coincide.
  EXPECT_EQ(error_of(paired_multicast(board(), 0, pair, 2)), reason("paired receive coincident controls"));
  EXPECT_TRUE(paired_multicast(board(), 0, pair, 1));
  EXPECT_TRUE(paired_multicast(board(), 0, pair, 3));
}

TEST(TransferPlan, PairedReceiverTiming) {
  // The shift makes the earliest receiver's first control land at cycle 1.
  auto r = paired_receiver(board(), 0, 2, 10, -30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->select, 1u);
  auto later = paired_receiver(board(), 0, 2, 10, -40);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->select, 11u);
  // Paired mux times above `earliest` without a shift: t0 is the mux time.
  auto unshifted = paired_receiver(board(), 200, 0, 10, 7);
  ASSERT_TRUE(unshifted);
  EXPECT_EQ(unshifted->route, 7u + 0 + 51);
  EXPECT_EQ(error_of(paired_receiver(board(), 0, 2, 10, 5)), reason("paired source timing"));
  EXPECT_EQ(paired_receiver(board(), 1472, 1473, 10, 0).error(), ExchangeError::tile(1472));
  EXPECT_EQ(paired_receiver(board(), 0, 1473, 10, 0).error(), ExchangeError::tile(1473));
  // The route-off control at 54 + words must stay at most 0xFFFFFFF8.
  EXPECT_TRUE(paired_receiver(board(), 0, 2, 0xFFFFFFC2, -30));
  EXPECT_EQ(error_of(paired_receiver(board(), 0, 2, 0xFFFFFFC3, -30)), reason("paired receive horizon overflow"));
}

TEST(TransferPlan, PatchSenderAddress) {
  const std::vector<uint16_t> pair = {2, 3};
  TransferPlan paired = *paired_multicast(board(), 0, pair, 10);
  ASSERT_TRUE(patch_sender_address(paired.send, 0x20));
  EXPECT_EQ(paired.send.word, 0x79200025u);  // field 4: 8-byte units
  const ExchangeError unaligned = patch_sender_address(paired.send, 0x24).error();
  EXPECT_EQ(unaligned, ExchangeError::address(36));
  EXPECT_EQ(unaligned.message(), "tile address 0x24 is not encodable");
  EXPECT_EQ(paired.send.word, 0x79200025u);
  ASSERT_TRUE(patch_sender_address(paired.send, 0x1FFFF8));
  EXPECT_EQ(paired.send.word, 0x793FFFFDu);
  EXPECT_EQ(patch_sender_address(paired.send, 0x200000).error(), ExchangeError::address(0x200000));

  TransferPlan plain = *point_to_point(board(), 0, 1, 10);
  ASSERT_TRUE(patch_sender_address(plain.send, 0x4C004));
  EXPECT_EQ(plain.send.word, 0x79298009u);  // field 0x13001
  ASSERT_TRUE(patch_sender_address(plain.send, 0xFFFFC));
  EXPECT_EQ(plain.send.word & 0x001FFFF8, 0x001FFFF8u);
  EXPECT_EQ(patch_sender_address(plain.send, 0x100000).error(), ExchangeError::address(0x100000));
  EXPECT_EQ(patch_sender_address(plain.send, 0x4C002).error(), ExchangeError::address(0x4C002));

  PlannedSend offset{0, 0x70000001};
  EXPECT_EQ(patch_sender_address(offset, 0x100).error(), ExchangeError::address(0x100));
  PlannedSend quiet{0, 0x78000000};
  EXPECT_EQ(patch_sender_address(quiet, 0x100).error(), ExchangeError::address(0x100));
  PlannedSend picpair{0, 0xF0000001};
  ASSERT_TRUE(patch_sender_address(picpair, 0x100));
  EXPECT_EQ(picpair.word, 0xF0000201u);
}

TEST(TransferPlan, PatchReceiverAddress) {
  TransferPlan plan = *point_to_point(board(), 0, 1, 10);
  Receiver& r = plan.receivers[0];
  ASSERT_TRUE(patch_receiver_address(r, 0x4C000));
  EXPECT_EQ(r.address, 0x4C000u);
  EXPECT_EQ(r.events[2], (ReceiveEvent{165, 0x60013000, event_kind::pointer, 0}));
  // A second call rewrites the same pointer.
  ASSERT_TRUE(patch_receiver_address(r, 0xFFFFC));
  EXPECT_EQ(r.events[2].word, 0x6003FFFFu);
  EXPECT_EQ(patch_receiver_address(r, 0x100000).error(), ExchangeError::address(0x100000));
  EXPECT_EQ(patch_receiver_address(r, 0x2).error(), ExchangeError::address(2));
  EXPECT_EQ(r.address, 0xFFFFCu);
  // A paired receiver takes any 4-byte-aligned address.
  const std::vector<uint16_t> pair = {2, 3};
  TransferPlan paired = *paired_multicast(board(), 0, pair, 10);
  ASSERT_TRUE(patch_receiver_address(paired.receivers[1], 0x4C004));
  EXPECT_EQ(paired.receivers[1].events[1].word, 0x60013001u);
  Receiver no_pointer{{{10, 0x64000000, event_kind::select, 0}}, {}, 10, {}, {}, {}, {}, 20, false};
  EXPECT_EQ(patch_receiver_address(no_pointer, 0x100).error(), ExchangeError::address(0x100));
}

TEST(TransferPlan, ReceiveTimingFromBase) {
  Receiver r = ordinary_receiver(10, 0, 113, 2, 0x100);
  auto moved = receive_row_timing_from_base(r, 1000);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->select, 1113u);
  EXPECT_EQ(moved->teardown, 1123u);
  EXPECT_EQ(moved->pointer, 1165u);
  EXPECT_EQ(moved->horizon, 1180u);
  EXPECT_EQ(moved->events[1].cycle, 1123u);
  EXPECT_EQ(moved->address, 0x100u);
  EXPECT_EQ(moved->route, std::nullopt);
  EXPECT_TRUE(receive_row_timing_from_base(r, 0xFFFFFFFF - 180));
  EXPECT_EQ(error_of(receive_row_timing_from_base(r, 0xFFFFFFFF - 179)), reason("receive offset overflow"));

  auto timing = scheduled_receiver_timing(r, 0);
  ASSERT_TRUE(timing);
  EXPECT_EQ(*timing, (ReceiverTiming{165, 113, 123, 180}));
  const std::vector<uint16_t> pair = {2, 3};
  TransferPlan paired = *paired_multicast(board(), 0, pair, 10);
  EXPECT_EQ(*scheduled_receiver_timing(paired.receivers[1], 100), (ReceiverTiming{156, 154, 164, 171}));
  Receiver bare{{}, {}, {}, {}, {}, {}, {}, 5, false};
  EXPECT_EQ(error_of(scheduled_receiver_timing(bare, 0)), reason("receive source timing"));
  bare.select = 1;
  EXPECT_EQ(error_of(scheduled_receiver_timing(bare, 0)), reason("receive teardown timing"));
}

TEST(TransferPlan, ReceiveWindows) {
  Receiver r = ordinary_receiver(60, 0, 113, 2, 0x100);
  auto w = scheduled_receive_window(r, 1000, 60, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->source_start, 1113u);
  EXPECT_EQ(w->source_end, 1173u);
  EXPECT_EQ(w->payload_start, 1165u);
  EXPECT_EQ(w->payload_end, 1225u);
  EXPECT_EQ(w->horizon, 1230u);
  EXPECT_EQ(w->address, 0x100u);
  EXPECT_FALSE(w->continues_route);
  // The teardown moves to the source end.
  EXPECT_EQ(w->events, (Events{{1113, 0x64000002, event_kind::select, 0},
                               {1165, 0x60000040, event_kind::pointer, 0},
                               {1173, 0x64000640, event_kind::teardown, 0}}));

  // A previous ordinary receive that ended at this address: no pointer.
  const IncomingStream before{std::nullopt, std::nullopt, 0x100, 1113, 1165, false};
  auto joined = scheduled_receive_window(r, 1000, 60, before);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->events.size(), 2u);
  EXPECT_EQ(joined->events[1].kind, event_kind::teardown);
  const IncomingStream elsewhere{std::nullopt, std::nullopt, 0x104, 1113, 1165, false};
  EXPECT_EQ(scheduled_receive_window(r, 1000, 60, elsewhere)->events.size(), 3u);
  const IncomingStream paired_before{std::nullopt, std::nullopt, 0x100, 1113, 1165, true};
  EXPECT_EQ(scheduled_receive_window(r, 1000, 60, paired_before)->events.size(), 3u);

  // Ten words: the teardown moves onto the select cycle + 10 and a pointer
  // at the same cycle as another control is refused unless it is the pair.
  Receiver clash = ordinary_receiver(52, 0, 113, 2, 0);
  clash.events.push_back({165, 0x60040000, event_kind::route, 0});
  EXPECT_EQ(error_of(scheduled_receive_window(clash, 0, 52, std::nullopt)),
            reason("incompatible simultaneous receive controls"));
  // Pointer and the moved teardown at one cycle are the allowed pair.
  Receiver together = ordinary_receiver(52, 0, 113, 2, 0);
  auto paired_window = scheduled_receive_window(together, 0, 52, std::nullopt);
  ASSERT_TRUE(paired_window);
  EXPECT_EQ(paired_window->events[1].cycle, 165u);
  EXPECT_EQ(paired_window->events[2].cycle, 165u);

  Receiver no_source = r;
  no_source.select.reset();
  EXPECT_EQ(error_of(scheduled_receive_window(no_source, 0, 60, std::nullopt)), reason("receive source timing"));
  Receiver no_pointer = r;
  no_pointer.pointer.reset();
  EXPECT_EQ(error_of(scheduled_receive_window(no_pointer, 0, 60, std::nullopt)), reason("receive pointer event"));
  EXPECT_EQ(error_of(scheduled_receive_window(r, 0, 0xFFFFFFFF, std::nullopt)),
            reason("receive source timing overflow"));
  Receiver late_pointer = r;
  late_pointer.pointer = 0xFFFFFFF0;
  late_pointer.select = 10;
  EXPECT_EQ(error_of(scheduled_receive_window(late_pointer, 0, 60, std::nullopt)),
            reason("receive payload timing overflow"));
}

TEST(TransferPlan, PairedReceiveWindowsContinueTheRoute) {
  const std::vector<uint16_t> pair = {2, 3};
  TransferPlan plan = *paired_multicast(board(), 0, pair, 10);
  const Receiver& late = plan.receivers[1];  // route 54..64, no select
  // The previous receive left route 1 ending exactly where this one starts.
  const IncomingStream route{1, 154, 0x4C050, 100, 166, true};
  auto w = scheduled_receive_window(late, 100, 10, route);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->continues_route);
  EXPECT_EQ(w->events, (Events{{156, 0x60000000, event_kind::paired_pointer, 0},
                               {164, 0x60040000, event_kind::route, 0}}));
  EXPECT_EQ(w->source_start, 154u);
  // A different route value or end does not continue.
  const IncomingStream other_value{2, 154, 0x4C050, 100, 166, true};
  EXPECT_FALSE(scheduled_receive_window(late, 100, 10, other_value)->continues_route);
  const IncomingStream other_end{1, 153, 0x4C050, 100, 166, true};
  EXPECT_FALSE(scheduled_receive_window(late, 100, 10, other_end)->continues_route);
  EXPECT_FALSE(scheduled_receive_window(late, 100, 10, std::nullopt)->continues_route);
}

// One window written over again and again must read as a fresh one, and its
// events as the receiver's events shifted, adjusted and sorted by cycle with
// equal cycles kept in the receiver's order.
TEST(TransferPlan, ReusedReceiveWindowsMatchFreshOnes) {
  std::mt19937 rng(2718);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  std::vector<Receiver> receivers;
  for (uint32_t words : {1u, 10u, 52u, 60u}) {
    receivers.push_back(ordinary_receiver(words, pick(0, 8), 113, 2, 0x100));
    receivers.push_back(ordinary_receiver(words, 0, 40, 5, 0x200));
    auto paired = paired_multicast(board(), 0, std::vector<uint16_t>{2, 3}, words);
    ASSERT_TRUE(paired) << paired.error().message();
    receivers.insert(receivers.end(), paired->receivers.begin(), paired->receivers.end());
    auto wide = multicast(board(), 0, std::vector<uint16_t>{1, 4, 9}, words, 7);
    ASSERT_TRUE(wide) << wide.error().message();
    receivers.insert(receivers.end(), wide->receivers.begin(), wide->receivers.end());
  }
  const std::vector<std::optional<IncomingStream>> previous = {
      std::nullopt,
      IncomingStream{std::nullopt, std::nullopt, 0x100, 1113, 1165, false},
      IncomingStream{1, 154, 0x4C050, 100, 166, true},
      IncomingStream{std::nullopt, std::nullopt, std::nullopt, 0, 0, false},
  };
  ReceiveWindow reused;
  size_t successes = 0;
  size_t continued = 0;
  for (int i = 0; i < 3000; ++i) {
    const Receiver& r = receivers[pick(0, static_cast<uint32_t>(receivers.size() - 1))];
    std::optional<IncomingStream> before = previous[pick(0, static_cast<uint32_t>(previous.size() - 1))];
    const uint32_t words = pick(0, 4) == 0 ? 0xFFFFFF00u : pick(1, 80);
    const uint32_t base = pick(0, 9) == 0 ? 0xFFFFFFFFu - pick(0, 300) : pick(0, 400);
    // Often a paired stream that this receive continues.
    auto route_on = std::find_if(r.events.begin(), r.events.end(), [&](const ReceiveEvent& e) {
      return r.route && e.kind == event_kind::route && e.cycle == *r.route;
    });
    if (route_on != r.events.end() && base < 0x10000000 && pick(0, 1) == 0) {
      before = IncomingStream{route_on->word & 0x3FFFF, base + *r.route, std::nullopt, base, base, true};
    }
    auto fresh = scheduled_receive_window(r, base, words, before);
    auto into = scheduled_receive_window_into(r, base, words, before, reused);
    ASSERT_EQ(fresh.has_value(), into.has_value()) << i;
    if (!fresh) {
      EXPECT_EQ(fresh.error(), into.error()) << i;
      continue;
    }
    ++successes;
    if (fresh->continues_route) ++continued;
    EXPECT_EQ(reused, *fresh) << i;
    // The plain way: shift a copy of the receiver, adjust, stable sort.
    auto shifted = receive_row_timing_from_base(r, base);
    ASSERT_TRUE(shifted);
    Events expected;
    for (const ReceiveEvent& e : shifted->events) {
      ReceiveEvent out = e;
      if (e.kind == event_kind::teardown) out.cycle = fresh->source_end;
      if (e.kind == event_kind::route && fresh->continues_route && e.cycle == *shifted->route) continue;
      if (e.kind == event_kind::pointer &&
          std::none_of(fresh->events.begin(), fresh->events.end(),
                       [](const ReceiveEvent& x) { return x.kind == event_kind::pointer; })) {
        continue;
      }
      expected.push_back(out);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; });
    EXPECT_EQ(fresh->events, expected) << i;
  }
  EXPECT_GT(successes, 1000u);
  EXPECT_GT(continued, 100u);
}

// Plans written over one reused plan equal fresh ones, whatever the reused
// plan held before: point-to-point, ordinary and paired broadcasts in random
// order, to one tile, a few or hundreds, payloads on both sides of the
// 52-word teardown switch and out of range, and receiver sets that fail.
TEST(TransferPlan, ReusedPlansMatchFreshOnes) {
  std::mt19937 rng(4242);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  const uint16_t tiles = static_cast<uint16_t>(board().size());
  const uint32_t lengths[] = {0, 1, 51, 52, 53, 60, max_transfer_words, max_transfer_words + 1};
  TransferPlan reused;
  size_t successes = 0;
  size_t failures = 0;
  for (int i = 0; i < 600; ++i) {
    const uint16_t source = static_cast<uint16_t>(pick(0, tiles - 1));
    const uint32_t words = pick(0, 3) == 0 ? lengths[pick(0, std::size(lengths) - 1)] : pick(1, 80);
    const uint32_t count = pick(0, 2) == 0 ? pick(1, 3) : pick(4, 400);
    std::vector<uint16_t> receivers;
    const uint32_t kind = pick(0, 2);
    for (uint32_t k = 0; k < count; ++k) {
      const uint16_t r = static_cast<uint16_t>(pick(0, tiles - 1));
      if (std::find(receivers.begin(), receivers.end(), r) != receivers.end()) continue;
      if (kind != 2) {
        receivers.push_back(r);
        continue;
      }
      auto partner = board().paired_logical(r);
      if (!partner || std::find(receivers.begin(), receivers.end(), *partner) != receivers.end()) continue;
      receivers.push_back(r);
      receivers.push_back(*partner);
    }
    // Now and then a repeated or a missing receiver.
    if (pick(0, 9) == 0) receivers.push_back(receivers.front());
    if (kind == 2 && pick(0, 9) == 0) receivers.pop_back();
    if (receivers.empty()) continue;
    ExchangeResult<TransferPlan> fresh = std::unexpected(ExchangeError::receiver_set());
    ExchangeResult<void> into;
    if (kind == 0) {
      fresh = point_to_point(board(), source, receivers[0], words);
      into = point_to_point_into(board(), source, receivers[0], words, reused);
    } else if (kind == 1) {
      const uint32_t offset = pick(0, 3) == 0 ? pick(0, 5000) : 0;
      fresh = multicast(board(), source, receivers, words, offset);
      into = multicast_into(board(), source, receivers, words, offset, reused);
    } else {
      fresh = paired_multicast(board(), source, receivers, words);
      into = paired_multicast_into(board(), source, receivers, words, reused);
    }
    ASSERT_EQ(fresh.has_value(), into.has_value()) << i;
    if (!fresh) {
      EXPECT_EQ(fresh.error(), into.error()) << i;
      ++failures;
      continue;
    }
    ++successes;
    ASSERT_EQ(reused, *fresh) << i;
  }
  EXPECT_GT(successes, 250u);
  EXPECT_GT(failures, 60u);
}

// A plan with one receiver built is the whole plan's send and that one
// receiver, and fails exactly when and as the whole plan does: ordinary and
// paired broadcasts of random receiver sets (some repeating a tile or missing
// a mate), the first, the last, a random and no receiver asked for, payloads
// around the lengths at which one row's paired controls coincide, written
// over a plan that held anything before.
TEST(TransferPlan, OneReceiverPlansMatchWholePlans) {
  std::mt19937 rng(977);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  const uint16_t tiles = static_cast<uint16_t>(board().size());
  TransferPlan reused;
  size_t built = 0;
  size_t unbuilt = 0;
  size_t failures = 0;
  size_t row_failures = 0;
  for (int i = 0; i < 800; ++i) {
    const bool paired = pick(0, 1) == 1;
    const uint16_t source = static_cast<uint16_t>(pick(0, tiles - 1));
    // 2 rows + 51 and + 53 units make an early paired receiver's controls
    // coincide: 51..97 covers every row of the board.
    const uint32_t words = pick(0, 9) == 0 ? pick(0, 4) : pick(40, 100);
    std::vector<uint16_t> receivers;
    for (uint32_t k = 0, count = pick(1, 30); k < count; ++k) {
      const uint16_t r = static_cast<uint16_t>(pick(0, tiles - 1));
      auto partner = board().paired_logical(r);
      if (std::find(receivers.begin(), receivers.end(), r) != receivers.end()) continue;
      if (!paired) {
        receivers.push_back(r);
        continue;
      }
      if (!partner || std::find(receivers.begin(), receivers.end(), *partner) != receivers.end()) continue;
      receivers.push_back(r);
      receivers.push_back(*partner);
    }
    if (pick(0, 9) == 0 && !receivers.empty()) receivers.push_back(receivers.front());
    if (pick(0, 4) == 0) receivers.push_back(source);
    if (paired && pick(0, 9) == 0 && !receivers.empty()) receivers.pop_back();
    const size_t n = receivers.size();
    const size_t index = std::array<size_t, 4>{0, n == 0 ? 0 : n - 1, n, pick(0, 40)}[pick(0, 3)];
    const uint32_t offset = pick(0, 3) == 0 ? pick(0, 4100) : 0;
    auto whole = paired ? paired_multicast(board(), source, receivers, words)
                        : multicast(board(), source, receivers, words, offset);
    auto one = paired ? paired_multicast_receiver_into(board(), source, receivers, words, index, reused)
                      : multicast_receiver_into(board(), source, receivers, words, offset, index, reused);
    SCOPED_TRACE(::testing::Message() << "round " << i << " index " << index << " of " << n);
    ASSERT_EQ(whole.has_value(), one.has_value()) << error_of(whole);
    if (!whole) {
      EXPECT_EQ(whole.error(), one.error());
      ++failures;
      // One row's receivers fail while the others pass.
      if (words >= 40 && error_of(whole) == reason("paired receive coincident controls")) ++row_failures;
      continue;
    }
    EXPECT_EQ(reused.send, whole->send);
    EXPECT_EQ(reused.words, whole->words);
    EXPECT_EQ(reused.send_start, whole->send_start);
    EXPECT_EQ(reused.send_end, whole->send_end);
    EXPECT_EQ(reused.send_horizon, whole->send_horizon);
    if (index < n) {
      ASSERT_EQ(reused.receivers.size(), 1u);
      EXPECT_EQ(reused.receivers[0], whole->receivers[index]);
      ++built;
    } else {
      EXPECT_TRUE(reused.receivers.empty());
      ++unbuilt;
    }
  }
  EXPECT_GT(built, 250u);
  EXPECT_GT(unbuilt, 80u);
  EXPECT_GT(failures, 100u);
  EXPECT_GT(row_failures, 20u);
}

TEST(TransferPlanDeathTest, BaseWritesAreNotReceiveEvents) {
  Receiver r = ordinary_receiver(10, 0, 113, 2, 0);
  r.events.push_back({300, 0x430080A7, event_kind::base_write, 0});
  EXPECT_DEATH((void)scheduled_receive_window(r, 0, 10, std::nullopt), "base writes are not primitive receive events");
}

}  // namespace
