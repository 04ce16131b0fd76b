#include "vyr_codegen/exchange/program/builder.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_codegen/exchange/program/encoding.hpp"

#include <algorithm>
#include <map>
#include <random>

namespace {

using namespace vyr_codegen::exchange::program;
using vyr_target::vyr21::fabric::Topology;

using Tiles = std::vector<uint16_t>;
using Events = std::vector<ReceiveEvent>;

const Topology& board() { return Topology::k537(); }

std::string reason(const std::string& text) { return "exchange schedule is not encodable: " + text; }

template <class T>
std::string error_of(const ExchangeResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TransferPlan p2p(uint16_t from, uint16_t to, uint32_t words, uint32_t source_address = 0x4C000,
                 uint32_t destination = 0x60000) {
  TransferPlan plan = *point_to_point(board(), from, to, words);
  EXPECT_TRUE(patch_sender_address(plan.send, source_address));
  EXPECT_TRUE(patch_receiver_address(plan.receivers[0], destination));
  return plan;
}

// Everything a builder has committed, for "nothing changed" checks.
std::vector<std::tuple<Tiles, std::vector<Sender>, Events, uint32_t, uint32_t, std::optional<IncomingStream>>> state(
    const PhaseProgramBuilder& b) {
  std::vector<std::tuple<Tiles, std::vector<Sender>, Events, uint32_t, uint32_t, std::optional<IncomingStream>>> out;
  for (const TileProgramSchedule& s : b.schedules()) {
    Tiles switches(s.base_switches.begin(), s.base_switches.end());
    out.emplace_back(switches, s.senders.to_vector(), s.receive_events.to_vector(), s.outgoing_free, s.horizon,
                     s.incoming_stream);
  }
  return out;
}

TEST(PhaseProgramBuilder, EmptyBuilders) {
  auto none = PhaseProgramBuilder::make(0).finish();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->tile_horizons.empty());
  EXPECT_EQ(none->horizon, 0u);
  auto idle = PhaseProgramBuilder::make(3).finish();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->rows, (std::vector<std::optional<row::EncodedRow>>(3)));
  EXPECT_EQ(idle->tile_horizons, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(idle->horizon, 0u);
}

TEST(PhaseProgramBuilder, OnePointToPointTransfer) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  TransferPlan plan = p2p(0, 1, 100);
  plan.send.transfer = 7;
  const Tiles to = {1};
  auto offset = b.earliest_transfer_offset(0, {}, to, plan, 100, 0);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 0u);
  ASSERT_TRUE(b.staged());
  EXPECT_EQ(b.staged()->offset, 0u);
  auto timing = b.append_transfer_at(0, {}, to, plan, 0, 100);
  ASSERT_TRUE(timing);
  EXPECT_FALSE(b.staged());
  EXPECT_EQ(*timing, (TransferTiming{{{165, 265, 270}}, 140, 240, 240, 270}));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(programs->tile_horizons, (std::vector<uint32_t>{240, 270, 0, 0}));
  EXPECT_EQ(programs->horizon, 270u);
  ASSERT_TRUE(programs->rows[0]);
  ASSERT_TRUE(programs->rows[1]);
  EXPECT_FALSE(programs->rows[2]);
  // The sender: a delay to 140, 64 units from 0x4C000 (field 0x13000), 36
  // more, Return.
  EXPECT_EQ(programs->rows[0]->words, (std::vector<uint32_t>{0x40A0008B, 0x7FE98001, 0x74600001, 0x43A00000}));
  EXPECT_EQ(programs->rows[0]->send_addresses, (std::vector<row::SendAddress>{{1, 7, 0, 2}}));
  // The receiver: select at 113, pointer (0x60000 / 4) at 165, teardown at 213.
  EXPECT_EQ(programs->rows[1]->receive_address_words, (std::vector<uint32_t>{1}));
  EXPECT_EQ(programs->rows[1]->words[1], 0x60000000u | 51 << 19 | (0x60000 >> 2));
  auto decoded = diagnostic::diagnose_plan_program(programs->rows[1]->words, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->total_cycles, 270u);
  // A second finish reuses the cached encodings.
  EXPECT_EQ(*b.finish(), *programs);
}

TEST(PhaseProgramBuilder, OverlappingSendsMoveToTheFirstSendsEnd) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan first = p2p(0, 1, 100);
  const TransferPlan second = p2p(0, 2, 50, 0x4D000, 0x70000);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, first, 0, 100));
  const Tiles to = {2};
  auto offset = b.earliest_transfer_offset(0, {}, to, second, 50, 0);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset + second.send_start, 240u);  // where the first send ends
  // One cycle earlier overlaps and changes nothing.
  const auto before = state(b);
  EXPECT_EQ(error_of(b.append_transfer_at(0, {}, to, second, *offset - 1, 50)), reason("overlapping outgoing messages"));
  EXPECT_EQ(state(b), before);
  EXPECT_FALSE(b.staged());
  ASSERT_TRUE(b.append_transfer_at(0, {}, to, second, *offset, 50));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(b.schedules()[0].senders.len(), 2u);
  EXPECT_EQ(programs->rows[0]->send_addresses.size(), 2u);
  // A send before the first one must end before it starts.
  const TransferPlan early = p2p(0, 3, 10, 0x4E000, 0x70000);
  EXPECT_EQ(error_of(b.append_transfer_at(0, {}, Tiles{3}, early, 0, 10)), reason("overlapping outgoing messages"));
}

TEST(PhaseProgramBuilder, ReceiverLists) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan plan = p2p(0, 1, 10);
  const Tiles two = {1, 2};
  EXPECT_EQ(error_of(b.append_transfer_at(0, {}, two, plan, 0, 10)), reason("receiver row count"));
  EXPECT_EQ(error_of(b.earliest_transfer_offset(0, {}, two, plan, 10, 0)), reason("receiver row count"));
  EXPECT_EQ(error_of(b.transfer_timing_at(0, two, plan, 0, 10)), reason("receiver row count"));
  EXPECT_EQ(b.append_transfer_at(4, {}, Tiles{1}, plan, 0, 10).error(), ExchangeError::tile(4));
  EXPECT_EQ(b.append_transfer_at(0, {}, Tiles{4}, plan, 0, 10).error(), ExchangeError::tile(4));

  TransferPlan shared = *multicast(board(), 0, Tiles{1, 2}, 10, 0);
  const Tiles twice = {1, 1};
  const auto before = state(b);
  EXPECT_EQ(b.append_transfer_at(0, {}, twice, shared, 0, 10).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(state(b), before);
}

// A long receiver list (beyond what is compared pairwise) refuses a repeat
// wherever it stands and changes nothing.
TEST(PhaseProgramBuilder, LongReceiverListRepeats) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(32);
  Tiles distinct;
  for (uint16_t t = 1; t <= 20; ++t) distinct.push_back(t);
  const TransferPlan plan = *multicast(board(), 0, distinct, 10, 0);
  const auto before = state(b);
  for (size_t at : {size_t{1}, size_t{10}, size_t{19}}) {
    Tiles repeated = distinct;
    repeated[at] = distinct[at - 1];
    EXPECT_EQ(b.append_transfer_at(0, {}, repeated, plan, 0, 10).error(), ExchangeError::duplicate_tile()) << at;
    EXPECT_EQ(b.earliest_transfer_offset(0, {}, repeated, plan, 10, 0).error(), ExchangeError::duplicate_tile())
        << at;
  }
  EXPECT_EQ(state(b), before);
  EXPECT_TRUE(b.append_transfer_at(0, {}, distinct, plan, 0, 10));
}

TEST(PhaseProgramBuilder, LoopbackReceiveLandsOnTheSource) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  TransferPlan plan = *multicast(board(), 0, Tiles{0, 1}, 10, 0);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[0], 0x60000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[1], 0x60000));
  const Tiles to = {0, 1};
  auto offset = b.earliest_transfer_offset(0, {}, to, plan, 10, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  ASSERT_TRUE(b.append_transfer_at(0, {}, to, plan, *offset, 10));
  const TileProgramSchedule& source = b.schedules()[0];
  EXPECT_EQ(source.senders.len(), 1u);
  EXPECT_EQ(source.receive_events.len(), 3u);
  EXPECT_TRUE(source.incoming_stream);
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_TRUE(programs->rows[0]);
  EXPECT_TRUE(programs->rows[1]);
}

TEST(PhaseProgramBuilder, Partners) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(6);
  const TransferPlan plan = p2p(0, 1, 100);
  const Tiles to = {1};
  EXPECT_EQ(b.append_transfer_at(0, Tiles{0}, to, plan, 0, 100).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(b.append_transfer_at(0, Tiles{5, 5}, to, plan, 0, 100).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(b.append_transfer_at(0, Tiles{6}, to, plan, 0, 100).error(), ExchangeError::tile(6));
  EXPECT_EQ(b.earliest_transfer_offset(0, Tiles{6}, to, plan, 100, 0).error(), ExchangeError::tile(6));
  auto timing = b.append_transfer_at(0, Tiles{5}, to, plan, 0, 100);
  ASSERT_TRUE(timing);
  EXPECT_EQ(b.schedules()[5].outgoing_free, 240u);
  EXPECT_EQ(b.schedules()[5].horizon, 240u);
  EXPECT_TRUE(b.schedules()[5].senders.empty());
  // A later send from the partner starts no earlier than that.
  const TransferPlan from_partner = p2p(5, 2, 10);
  auto offset = b.earliest_transfer_offset(5, {}, Tiles{2}, from_partner, 10, 0);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 240u - from_partner.send_start);
  // And a send that names the busy tile as its partner waits for it too.
  const TransferPlan other = p2p(2, 3, 10);
  auto waiting = b.earliest_transfer_offset_impl(2, Tiles{5}, Tiles{3}, other, 10, 0, false);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 240u);
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  // The partner's row only waits.
  EXPECT_EQ(programs->rows[5]->words, (std::vector<uint32_t>{0x40A000EF, 0x43A00000}));
}

TEST(PhaseProgramBuilder, OutgoingBaseSwitches) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(1472);
  EXPECT_EQ(error_of(b.switch_outgoing_base(770, 16)), reason("put source register"));
  EXPECT_EQ(b.switch_outgoing_base(1472, 6).error(), ExchangeError::tile(1472));
  ASSERT_TRUE(b.switch_outgoing_base(770, 15));
  const TileProgramSchedule& tile = b.schedules()[770];
  EXPECT_EQ(tile.receive_events.to_vector(), (Events{{13, 0x43F080A7, event_kind::base_write, 15}}));
  EXPECT_EQ(tile.base_switches, (std::vector<uint32_t>{13}));
  EXPECT_EQ(tile.horizon, 13u);
  // From 770 to 0 a multicast needs no lead: its send would start at 0.
  TransferPlan plan = *multicast(board(), 770, Tiles{0}, 10, 0);
  ASSERT_EQ(plan.send_start, 0u);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[0], 0x60000));
  EXPECT_EQ(error_of(b.append_transfer_at(770, {}, Tiles{0}, plan, 12, 10)),
            reason("send crosses outgoing base transition"));
  auto offset = b.earliest_transfer_offset(770, {}, Tiles{0}, plan, 10, 0);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 13u);
  ASSERT_TRUE(b.append_transfer_at(770, {}, Tiles{0}, plan, 13, 10));
  // The next switch comes 13 cycles after the send's end (23).
  ASSERT_TRUE(b.switch_outgoing_base(770, 6));
  EXPECT_EQ(b.schedules()[770].base_switches, (std::vector<uint32_t>{13, 36}));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(programs->rows[770]->outgoing_base_writes,
            (std::vector<row::OutgoingBaseWrite>{{0, 15}, {2, 6}}));
  EXPECT_EQ(programs->rows[770]->words.front(), 0x43F080A7u);
}

TEST(PhaseProgramBuilder, BaseSwitchWaitsForReceiveControls) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  // A multicast from 0 to 1 puts the select at 1, the teardown at 11 and the
  // pointer at 53.
  TransferPlan plan = *multicast(board(), 0, Tiles{1}, 10, 0);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[0], 0x60000));
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, 0, 10));
  // Every control before the base write lies at least 13 cycles earlier.
  ASSERT_TRUE(b.switch_outgoing_base(1, 6));
  EXPECT_EQ(b.schedules()[1].base_switches, (std::vector<uint32_t>{24}));
  EXPECT_EQ(b.schedules()[1].receive_events[2], (ReceiveEvent{24, 0x436080A7, event_kind::base_write, 6}));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(programs->rows[1]->outgoing_base_writes, (std::vector<row::OutgoingBaseWrite>{{2, 6}}));
}

TEST(PhaseProgramBuilder, ValidationBudget) {
  const TransferPlan first = p2p(0, 1, 10);
  const TransferPlan second = p2p(2, 3, 10, 0x4C000, 0x60000);
  {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(4).with_validation_budget(0);
    EXPECT_EQ(b.earliest_transfer_offset(0, {}, Tiles{1}, first, 10, 0).error(),
              ExchangeError::validation_budget_exceeded());
    // Searches without validation are not charged.
    EXPECT_TRUE(b.earliest_transfer_offset_impl(0, {}, Tiles{1}, first, 10, 0, false));
  }
  {
    // Two empty tiles cost 2; a search that matches the staged one is free.
    PhaseProgramBuilder b = PhaseProgramBuilder::make(4).with_validation_budget(2);
    EXPECT_TRUE(b.earliest_transfer_offset(0, {}, Tiles{1}, first, 10, 0));
    EXPECT_EQ(b.validation_budget()->load(), 0u);
    EXPECT_TRUE(b.earliest_transfer_offset(0, {}, Tiles{1}, first, 10, 0));
    EXPECT_EQ(b.earliest_transfer_offset(2, {}, Tiles{3}, second, 10, 0).error(),
              ExchangeError::validation_budget_exceeded());
    // The counter is shared by copies.
    PhaseProgramBuilder copy = b;
    EXPECT_EQ(copy.validation_budget(), b.validation_budget());
  }
  {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(4).with_validation_budget(1);
    EXPECT_EQ(b.earliest_transfer_offset(0, {}, Tiles{1}, first, 10, 0).error(),
              ExchangeError::validation_budget_exceeded());
  }
  {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
    for (uint32_t i = 0; i < 20; ++i) {
      const TransferPlan plan = p2p(0, 1, 10, 0x4C000, 0x60000 + 40 * i);
      auto offset = b.earliest_transfer_offset(0, {}, Tiles{1}, plan, 10, 0);
      ASSERT_TRUE(offset) << offset.error().message();
      ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, *offset, 10));
    }
    EXPECT_TRUE(b.finish());
  }
}

TEST(PhaseProgramBuilder, BackToBackReceivesKeepOneStream) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan first = p2p(0, 1, 10, 0x4C000, 0x60000);
  const TransferPlan second = p2p(2, 1, 10, 0x4C000, 0x60028);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, first, 0, 10));
  auto offset = b.earliest_transfer_offset(2, {}, Tiles{1}, second, 10, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  // The second select comes exactly at the first source's end.
  EXPECT_EQ(*offset, 10u);
  // Any earlier and the streams overlap.
  EXPECT_EQ(error_of(b.append_transfer_at(2, {}, Tiles{1}, second, 9, 10)), reason("overlapping receive streams"));
  ASSERT_TRUE(b.append_transfer_at(2, {}, Tiles{1}, second, 10, 10));
  // No teardown of the first stream and no pointer for the second.
  EXPECT_EQ(b.schedules()[1].receive_events.to_vector(),
            (Events{{113, 0x64000000, event_kind::select, 0},
                    {123, 0x64000040, event_kind::select, 0},
                    {133, 0x64000640, event_kind::teardown, 0},
                    {165, 0x60018000, event_kind::pointer, 0}}));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
}

TEST(PhaseProgramBuilder, SeparateReceivesWait) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, p2p(0, 1, 10, 0x4C000, 0x60000), 0, 10));
  // Another address: the pointer must wait for the first payload's end.
  const TransferPlan second = p2p(2, 1, 10, 0x4C000, 0x70000);
  auto offset = b.earliest_transfer_offset(2, {}, Tiles{1}, second, 10, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  auto timing = b.transfer_timing_at(2, Tiles{1}, second, *offset, 10);
  ASSERT_TRUE(timing);
  EXPECT_GE(timing->receivers[0].payload_start, 175u);
  ASSERT_TRUE(b.append_transfer_at(2, {}, Tiles{1}, second, *offset, 10));
  EXPECT_TRUE(b.finish());
}

TEST(PhaseProgramBuilder, TimingLeavesTheBuilderAlone) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan plan = p2p(0, 1, 10);
  const auto before = state(b);
  auto timing = b.transfer_timing_at(0, Tiles{1}, plan, 1000, 10);
  ASSERT_TRUE(timing);
  EXPECT_EQ(*timing, (TransferTiming{{{1165, 1175, 1180}}, 1140, 1150, 1150, 1180}));
  EXPECT_EQ(state(b), before);
  // The send horizon is offset + 150, the receiver's offset + 180.
  EXPECT_EQ(error_of(b.transfer_timing_at(0, Tiles{1}, plan, 0xFFFFFFFF - 180, 10)), "ok");
  EXPECT_EQ(error_of(b.transfer_timing_at(0, Tiles{1}, plan, 0xFFFFFFFF - 179, 10)), reason("receive offset overflow"));
  EXPECT_EQ(error_of(b.transfer_timing_at(0, Tiles{1}, plan, 0xFFFFFFFF - 149, 10)),
            reason("sender event horizon overflow"));
  EXPECT_EQ(b.transfer_timing_at(0, Tiles{9}, plan, 0, 10).error(), ExchangeError::tile(9));
}

TEST(PhaseProgramBuilder, SendsDoNotStartOnReceiveControls) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, p2p(0, 1, 10), 0, 10));
  // Tile 1 has a control at 165: a send from 1 may not start at 164 or 165.
  const TransferPlan reply = p2p(1, 2, 10);
  const uint32_t at_control = 165 - reply.send_start;
  const auto before = state(b);
  EXPECT_EQ(error_of(b.append_transfer_at(1, {}, Tiles{2}, reply, at_control, 10)),
            reason("unencodable initial send control"));
  EXPECT_EQ(error_of(b.append_transfer_at(1, {}, Tiles{2}, reply, at_control - 1, 10)),
            reason("unencodable initial send control"));
  EXPECT_EQ(state(b), before);
  auto offset = b.earliest_transfer_offset_impl(1, {}, Tiles{2}, reply, 10, at_control - 1, false);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, at_control + 1);
}

TEST(PhaseProgramBuilder, ReceivesAvoidBaseWrites) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  // Tile 1 writes a base at 13: a select at 1..13 would collide with it.
  ASSERT_TRUE(b.switch_outgoing_base(1, 6));
  TransferPlan plan = *multicast(board(), 0, Tiles{1}, 10, 0);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[0], 0x60000));
  ASSERT_EQ(plan.receivers[0].select, 1u);
  auto offset = b.earliest_transfer_offset_impl(0, {}, Tiles{1}, plan, 10, 0, false);
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 13u);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, *offset, 10));
  EXPECT_TRUE(b.finish());
}

TEST(PhaseProgramBuilder, PairedTransfer) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(6);
  const Tiles pair = {2, 3};
  TransferPlan plan = *paired_multicast(board(), 0, pair, 20);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[0], 0x60000));
  ASSERT_TRUE(patch_receiver_address(plan.receivers[1], 0x60000));
  // The source's pair partner (logical 1) shares its outgoing link.
  auto offset = b.earliest_transfer_offset(0, Tiles{1}, pair, plan, 20, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  ASSERT_TRUE(b.append_transfer_at(0, Tiles{1}, pair, plan, *offset, 20));
  EXPECT_EQ(b.schedules()[3].incoming_stream->address_end, 0x60000u + 160);
  EXPECT_EQ(b.schedules()[3].incoming_stream->route, 1u);
  EXPECT_TRUE(b.schedules()[3].incoming_stream->paired);
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(programs->rows[0]->send_addresses.front().unit_shift, 3);
}

TEST(PhaseProgramBuilder, ReceiveAddressOverflow) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  TransferPlan plan = p2p(0, 1, 10);
  plan.receivers[0].address = 0xFFFFFFF0;
  EXPECT_EQ(error_of(b.append_transfer_at(0, {}, Tiles{1}, plan, 0, 10)), reason("receive address overflow"));
  plan.receivers[0].address = 0xFFFFFFFF - 40;
  EXPECT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, 0, 10));
}

}  // namespace

namespace {

// Numbers a random phase's transfer and gives it addresses: the sender reads
// one fixed buffer, each receiver writes after what it received before.
bool address_transfer(TransferPlan& plan, uint32_t transfer, const Tiles& receivers,
                      const std::vector<uint32_t>& next_address) {
  if (!patch_sender_address(plan.send, 0x4C000)) return false;
  plan.send.transfer = transfer;
  for (size_t k = 0; k < receivers.size(); ++k) {
    if (!patch_receiver_address(plan.receivers[k], next_address[receivers[k]])) return false;
  }
  return true;
}

// The first offset at or after `not_before` at which a send of `plan` from
// the tile overlaps none of its messages and does not start on one of its
// receive controls (a base write may take effect there), by trying every
// offset in turn.
uint32_t first_free_send_offset(const TileProgramSchedule& tile, const TransferPlan& plan, uint32_t not_before) {
  uint32_t free = tile.outgoing_free;
  if (!tile.base_switches.empty()) free = std::max(free, tile.base_switches.back());
  for (uint32_t t = std::max(not_before, free > plan.send_start ? free - plan.send_start : 0);; ++t) {
    const uint32_t start = t + plan.send_start;
    const uint32_t end = t + plan.send_end;
    bool fits = true;
    for (const Sender& x : tile.senders) fits = fits && !(x.start < end && start < x.end);
    for (const ReceiveEvent& e : tile.receive_events) {
      fits = fits && !(start <= e.cycle && e.cycle <= start + 1 && e.kind != event_kind::base_write);
    }
    if (fits) return t;
  }
}

// A source holding hundreds of messages with gaps between them, receives
// and base writes among them: a send from it to a tile that receives
// nothing, searched from anywhere in its row, lands where trying every
// offset does, often in a gap far before its last message.
TEST(PhaseProgramBuilder, SendSearchFindsTheFirstFreeOffset) {
  std::mt19937 rng(57);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int compared = 0;
  int before_last = 0;
  int moved = 0;
  for (int round = 0; round < 4; ++round) {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(10);
    std::vector<uint32_t> next_address(10, 0x60000);
    for (uint32_t i = 0; i < 200; ++i) {
      const bool into_source = pick(0, 3) == 0;
      const auto other = static_cast<uint16_t>(pick(1, 8));
      const uint16_t source = into_source ? other : 0;
      const uint16_t to = into_source ? 0 : other;
      const uint32_t words = pick(1, 40);
      auto plan = point_to_point(board(), source, to, words);
      ASSERT_TRUE(plan);
      const Tiles receivers{to};
      ASSERT_TRUE(address_transfer(*plan, i, receivers, next_address));
      if (!into_source && pick(0, 30) == 0) {
        auto switched = b.switch_outgoing_base(0, pick(0, 1) == 0 ? 6 : 15);
        ASSERT_TRUE(switched) << switched.error().message();
      }
      auto offset = b.earliest_transfer_offset_impl(source, {}, receivers, *plan, words, pick(0, 6000), false);
      ASSERT_TRUE(offset) << offset.error().message();
      ASSERT_TRUE(b.append_transfer_at(source, {}, receivers, *plan, *offset, words));
      next_address[to] += words * 4;

      const uint32_t probe_words = pick(1, 40);
      auto probe = point_to_point(board(), 0, 9, probe_words);
      ASSERT_TRUE(probe);
      ASSERT_TRUE(address_transfer(*probe, 1000 + i, Tiles{9}, next_address));
      const uint32_t not_before = pick(0, 6000);
      auto found = b.earliest_transfer_offset_impl(0, {}, Tiles{9}, *probe, probe_words, not_before, false);
      ASSERT_TRUE(found) << found.error().message();
      const TileProgramSchedule& tile = b.schedules()[0];
      EXPECT_EQ(*found, first_free_send_offset(tile, *probe, not_before)) << "round " << round << " transfer " << i;
      ++compared;
      if (*found > not_before) ++moved;
      if (!tile.senders.empty() && *found + probe->send_start < tile.senders.back().start) ++before_last;
    }
  }
  EXPECT_EQ(compared, 800);
  EXPECT_GT(moved, 100);
  EXPECT_GT(before_last, 100);
}

// Random transfers among a few tiles, each placed at its earliest validated
// offset: every placement must append, and the finished rows validate.
TEST(PhaseProgramBuilder, RandomPhasesFinish) {
  std::mt19937 rng(2024);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  std::map<std::string, int> failures;
  int placed = 0;
  for (int round = 0; round < 20; ++round) {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(12);
    std::vector<uint32_t> next_address(12, 0x60000);
    for (int i = 0; i < 30; ++i) {
      const uint16_t source = static_cast<uint16_t>(pick(0, 11));
      const uint32_t words = pick(1, 120);
      Tiles receivers;
      ExchangeResult<TransferPlan> plan = std::unexpected(ExchangeError::receiver_set());
      Tiles partners;
      switch (pick(0, 2)) {
        case 0: {
          uint16_t to = static_cast<uint16_t>(pick(0, 11));
          if (to == source) continue;
          receivers = {to};
          plan = point_to_point(board(), source, to, words);
          break;
        }
        case 1: {
          for (uint16_t t = 0; t < 12; ++t) {
            if (pick(0, 3) == 0) receivers.push_back(t);
          }
          plan = multicast(board(), source, receivers, words, pick(0, 50));
          break;
        }
        default: {
          const uint16_t first = static_cast<uint16_t>(2 * pick(0, 5));
          receivers = {first, static_cast<uint16_t>(first + 1)};
          plan = paired_multicast(board(), source, receivers, words);
          partners = {static_cast<uint16_t>(source ^ 1)};
          break;
        }
      }
      if (!plan) continue;
      const bool paired = !partners.empty();
      ASSERT_TRUE(address_transfer(*plan, static_cast<uint32_t>(i), receivers, next_address));
      // Sometimes the source switches its outgoing base first.
      if (pick(0, 4) == 0) {
        auto switched = b.switch_outgoing_base(source, pick(0, 1) == 0 ? 6 : 15);
        ASSERT_TRUE(switched) << switched.error().message();
      }
      auto offset = b.earliest_transfer_offset(source, partners, receivers, *plan, words, pick(0, 200));
      if (!offset) {
        ++failures[offset.error().message()];
        continue;
      }
      auto timing = b.append_transfer_at(source, partners, receivers, *plan, *offset, words);
      ASSERT_TRUE(timing) << timing.error().message();
      for (uint16_t r : receivers) next_address[r] += words * (paired ? 8 : 4);
      ++placed;
    }
    auto programs = b.finish();
    ASSERT_TRUE(programs) << programs.error().message() << " in round " << round;
  }
  EXPECT_GT(placed, 300);
  for (const auto& [text, count] : failures) ADD_FAILURE() << count << " x " << text;
}

// The search over every receiver of a broadcast gives the offset found by
// searching the receivers one at a time, over and over, until none moves it:
// each of those steps only ever moves the offset to its receiver's next
// fitting one, so both reach the first offset at which all fit. Later
// receivers often move the offset past earlier ones, which are then searched
// again from there.
TEST(PhaseProgramBuilder, BroadcastSearchMatchesSearchingReceiversOneByOne) {
  std::mt19937 rng(31);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int compared = 0;
  int moved = 0;
  for (int round = 0; round < 30; ++round) {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(16);
    std::vector<uint32_t> next_address(16, 0x60000);
    for (int i = 0; i < 20; ++i) {
      const uint16_t source = static_cast<uint16_t>(pick(0, 15));
      const uint32_t words = pick(1, 80);
      Tiles receivers;
      for (uint16_t t = 0; t < 16; ++t) {
        if (t != source && pick(0, 2) != 0) receivers.push_back(t);
      }
      std::shuffle(receivers.begin(), receivers.end(), rng);
      if (receivers.size() < 2) continue;
      auto plan = multicast(board(), source, receivers, words, pick(0, 40));
      ASSERT_TRUE(plan);
      ASSERT_TRUE(address_transfer(*plan, static_cast<uint32_t>(i), receivers, next_address));
      const uint32_t not_before = pick(0, 300);
      auto offset = b.earliest_transfer_offset_impl(source, {}, receivers, *plan, words, not_before, false);
      ASSERT_TRUE(offset) << offset.error().message();
      uint32_t one_by_one = not_before;
      for (bool again = true; again;) {
        again = false;
        for (size_t r = 0; r < receivers.size(); ++r) {
          TransferPlan single = *plan;
          single.receivers = {plan->receivers[r]};
          auto found = b.earliest_transfer_offset_impl(source, {}, Tiles{receivers[r]}, single, words, one_by_one, false);
          ASSERT_TRUE(found) << found.error().message();
          again = again || *found != one_by_one;
          one_by_one = *found;
        }
      }
      EXPECT_EQ(*offset, one_by_one) << "round " << round << " transfer " << i;
      ++compared;
      if (*offset > not_before) ++moved;
      ASSERT_TRUE(b.append_transfer_at(source, {}, receivers, *plan, *offset, words));
      for (uint16_t r : receivers) next_address[r] += words * 4;
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_GT(moved, 100);
}

// Finishing a phase again validates only the rows changed since: a builder
// finished after every placement (and twice over) ends with the rows and
// horizons of a twin with the same placements finished once, and each
// intermediate finish equals the twin's at that point.
TEST(PhaseProgramBuilder, RepeatedFinishesMatchOneFinish) {
  std::mt19937 rng(99);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int compared = 0;
  for (int round = 0; round < 10; ++round) {
    PhaseProgramBuilder often = PhaseProgramBuilder::make(12);
    PhaseProgramBuilder once = PhaseProgramBuilder::make(12);
    std::vector<uint32_t> next_address(12, 0x60000);
    for (int i = 0; i < 25; ++i) {
      const uint16_t source = static_cast<uint16_t>(pick(0, 11));
      const uint32_t words = pick(1, 120);
      Tiles receivers;
      for (uint16_t t = 0; t < 12; ++t) {
        if (t != source && pick(0, 3) == 0) receivers.push_back(t);
      }
      if (receivers.empty()) continue;
      auto plan = receivers.size() == 1 ? point_to_point(board(), source, receivers[0], words)
                                        : multicast(board(), source, receivers, words, pick(0, 50));
      if (!plan) continue;
      ASSERT_TRUE(address_transfer(*plan, static_cast<uint32_t>(i), receivers, next_address));
      if (pick(0, 4) == 0) {
        const uint8_t reg = pick(0, 1) == 0 ? 6 : 15;
        ASSERT_TRUE(often.switch_outgoing_base(source, reg));
        ASSERT_TRUE(once.switch_outgoing_base(source, reg));
      }
      auto offset = often.earliest_transfer_offset_impl(source, {}, receivers, *plan, words, pick(0, 200), false);
      if (!offset) continue;
      ASSERT_TRUE(often.append_transfer_at(source, {}, receivers, *plan, *offset, words));
      ASSERT_TRUE(once.append_transfer_at(source, {}, receivers, *plan, *offset, words));
      for (uint16_t r : receivers) next_address[r] += words * 4;
      auto first = often.finish();
      ASSERT_TRUE(first) << first.error().message();
      if (pick(0, 2) == 0) {
        auto again = often.finish();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
      }
      // A copy of the twin, never finished before, validates every row.
      PhaseProgramBuilder copy = once;
      auto expected = copy.finish();
      ASSERT_TRUE(expected) << expected.error().message();
      EXPECT_EQ(*first, *expected);
      ++compared;
    }
    auto repeated = often.finish();
    auto single = once.finish();
    ASSERT_TRUE(repeated);
    ASSERT_TRUE(single);
    EXPECT_EQ(*repeated, *single);
  }
  EXPECT_GT(compared, 100);
}

}  // namespace

namespace {

// A random transfer among 12 tiles: a paired send to one receiving pair,
// with the source's pair partner, or an ordinary multicast, loopback
// receives included; a plan that could be made is addressed as transfer
// `transfer` at the receivers' next addresses.
struct RandomTransfer {
  uint16_t source = 0;
  uint32_t words = 0;
  Tiles receivers;
  Tiles partners;
  ExchangeResult<TransferPlan> plan = std::unexpected(ExchangeError::receiver_set());
  bool addressed = false;
};

RandomTransfer random_transfer(std::mt19937& rng, uint32_t transfer, const std::vector<uint32_t>& next_address) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  RandomTransfer out;
  out.source = static_cast<uint16_t>(pick(0, 11));
  out.words = pick(1, 120);
  if (pick(0, 2) == 0) {
    const uint16_t first = static_cast<uint16_t>(2 * pick(0, 5));
    out.receivers = {first, static_cast<uint16_t>(first + 1)};
    out.plan = paired_multicast(board(), out.source, out.receivers, out.words);
    out.partners = {static_cast<uint16_t>(out.source ^ 1)};
  } else {
    for (uint16_t t = 0; t < 12; ++t) {
      if (pick(0, 2) == 0) out.receivers.push_back(t);
    }
    std::shuffle(out.receivers.begin(), out.receivers.end(), rng);
    out.plan = multicast(board(), out.source, out.receivers, out.words, pick(0, 50));
  }
  if (out.plan) out.addressed = address_transfer(*out.plan, transfer, out.receivers, next_address);
  return out;
}

// The same random phases placed twice: once through validated searches,
// whose staged copies are committed, and once straight into the schedules.
// Both builders must hold the same schedules after every placement.
TEST(PhaseProgramBuilder, InPlacePlacementsMatchStagedCopies) {
  std::mt19937 rng(537);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int placed = 0;
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    PhaseProgramBuilder staged = PhaseProgramBuilder::make(12);
    PhaseProgramBuilder direct = PhaseProgramBuilder::make(12);
    std::vector<uint32_t> next_address(12, 0x60000);
    for (int i = 0; i < 30; ++i) {
      RandomTransfer random = random_transfer(rng, static_cast<uint32_t>(i), next_address);
      if (!random.plan) continue;
      ASSERT_TRUE(random.addressed);
      auto& [source, words, receivers, partners, plan, addressed] = random;
      const bool paired = !partners.empty();
      if (pick(0, 5) == 0) {
        const uint8_t reg = pick(0, 1) == 0 ? 6 : 15;
        // A placement made without validation may leave a row that the
        // switch cannot encode: then it fails on both.
        auto a = staged.switch_outgoing_base(source, reg);
        auto b = direct.switch_outgoing_base(source, reg);
        ASSERT_EQ(error_of(a), error_of(b));
        ASSERT_EQ(state(staged), state(direct));
      }
      auto offset = staged.earliest_transfer_offset(source, partners, receivers, *plan, words, pick(0, 200));
      if (!offset) continue;
      ASSERT_TRUE(staged.staged());
      // An earlier offset usually collides somewhere; a failed placement
      // must leave every schedule as it was.
      if (*offset > 0) {
        const auto before = state(direct);
        if (!direct.append_transfer_at(source, partners, receivers, *plan, *offset - 1, words)) {
          EXPECT_EQ(state(direct), before);
          ++refused;
        } else {
          // It fitted after all: place it on the other builder as well.
          ASSERT_TRUE(staged.append_transfer_at(source, partners, receivers, *plan, *offset - 1, words));
          ASSERT_EQ(state(staged), state(direct)) << "round " << round << " transfer " << i;
          for (uint16_t r : receivers) next_address[r] += words * (paired ? 8 : 4);
          continue;
        }
      }
      ASSERT_TRUE(staged.append_transfer_at(source, partners, receivers, *plan, *offset, words));
      ASSERT_TRUE(direct.append_transfer_at(source, partners, receivers, *plan, *offset, words));
      ASSERT_EQ(state(staged), state(direct)) << "round " << round << " transfer " << i;
      for (uint16_t r : receivers) next_address[r] += words * (paired ? 8 : 4);
      ++placed;
    }
    auto a = staged.finish();
    auto b = direct.finish();
    ASSERT_EQ(a.has_value(), b.has_value()) << "round " << round;
    if (a) {
      EXPECT_EQ(*a, *b) << "round " << round;
    }
  }
  EXPECT_GT(placed, 100);
  EXPECT_GT(refused, 50);
}

// The search hands back every receiver's window at the offset it found. They
// must be the windows worked out afresh at that offset, whichever pass of
// the search last touched each receiver, and the timing made from them the
// timing `transfer_windows_at` gives; the list passed in keeps whatever an
// earlier search left in it.
TEST(PhaseProgramBuilder, SearchWindowsMatchWindowsWorkedOutAtTheOffset) {
  std::mt19937 rng(4242);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int compared = 0;
  int moved = 0;
  std::vector<ReceiveWindow> found;
  std::vector<ReceiveWindow> fresh;
  for (int round = 0; round < 20; ++round) {
    PhaseProgramBuilder b = PhaseProgramBuilder::make(12);
    std::vector<uint32_t> next_address(12, 0x60000);
    for (int i = 0; i < 30; ++i) {
      RandomTransfer random = random_transfer(rng, static_cast<uint32_t>(i), next_address);
      if (!random.plan) continue;
      ASSERT_TRUE(random.addressed);
      auto& [source, words, receivers, partners, plan, addressed] = random;
      const bool paired = !partners.empty();
      if (pick(0, 5) == 0 && !b.switch_outgoing_base(source, pick(0, 1) == 0 ? 6 : 15)) continue;
      const uint32_t not_before = pick(0, 200);
      const bool validate = pick(0, 1) == 0;
      auto offset =
          b.earliest_transfer_offset_impl(source, partners, receivers, *plan, words, not_before, validate, &found);
      if (!offset) continue;
      auto timing = b.transfer_windows_at(source, receivers, *plan, *offset, words, fresh);
      ASSERT_TRUE(timing) << timing.error().message();
      ASSERT_EQ(found, fresh) << "round " << round << " transfer " << i;
      auto made = timing_of_windows(*plan, *offset, found);
      ASSERT_TRUE(made);
      EXPECT_EQ(*made, *timing);
      ++compared;
      if (*offset > not_before) ++moved;
      ASSERT_TRUE(b.append_windows_at(source, partners, receivers, *plan, *offset, words, std::move(*made), found));
      for (uint16_t r : receivers) next_address[r] += words * (paired ? 8 : 4);
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_GT(moved, 150);
}

TEST(PhaseProgramBuilder, TimingOfWindowsRefusesASendHorizonPastTheLastCycle) {
  const TransferPlan plan = p2p(0, 1, 10);
  std::vector<ReceiveWindow> windows(1);
  windows[0].payload_start = 5;
  windows[0].payload_end = 15;
  windows[0].horizon = 20;
  const uint32_t last = 0xFFFFFFFF - plan.send_horizon;
  for (const auto& [offset, expected] : std::vector<std::pair<uint32_t, std::string>>{
           {last, "ok"}, {last + 1, reason("sender event horizon overflow")}}) {
    EXPECT_EQ(error_of(timing_of_windows(plan, offset, windows)), expected) << offset;
  }
  auto timing = timing_of_windows(plan, 100, windows);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->send_start, 100 + plan.send_start);
  EXPECT_EQ(timing->send_end, 100 + plan.send_end);
  EXPECT_EQ(timing->send_horizon, 100 + plan.send_horizon);
  // The later of the send's and the receivers' horizons.
  EXPECT_EQ(timing->horizon, std::max(100 + plan.send_horizon, 20u));
  EXPECT_EQ(timing->receivers, (std::vector<ScheduledPayloadTiming>{{5, 15, 20}}));
}

// A receive control may not take effect as one of the receiving tile's own
// messages starts, nor one cycle after. With the tile's two messages placed
// first, the search from every offset around them must give the first offset
// whose window keeps clear of both, near the last message as well as the
// earlier one.
TEST(PhaseProgramBuilder, ReceivesAvoidTheStartsOfTheTilesOwnMessages) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan first_send = p2p(1, 2, 10, 0x4C000, 0x60000);
  const TransferPlan second_send = p2p(1, 3, 10, 0x4C100, 0x60000);
  ASSERT_TRUE(b.append_transfer_at(1, {}, Tiles{2}, first_send, 300, 10));
  ASSERT_TRUE(b.append_transfer_at(1, {}, Tiles{3}, second_send, 500, 10));
  std::vector<uint32_t> starts;
  for (const Sender& x : b.schedules()[1].senders) starts.push_back(x.start);
  ASSERT_EQ(starts.size(), 2u);
  const TransferPlan incoming = p2p(0, 1, 10, 0x4C000, 0x61000);
  auto clear_at = [&](uint32_t t) {
    auto w = scheduled_receive_window(incoming.receivers[0], t, 10, std::nullopt);
    EXPECT_TRUE(w);
    for (const ReceiveEvent& e : w->events) {
      for (uint32_t start : starts) {
        if (start <= e.cycle && e.cycle <= start + 1) return false;
      }
    }
    return true;
  };
  size_t moved = 0;
  for (uint32_t from = 0; from < 700; ++from) {
    uint32_t expected = from;
    while (!clear_at(expected)) ++expected;
    if (expected != from) ++moved;
    auto found = b.earliest_transfer_offset_impl(0, {}, Tiles{1}, incoming, 10, from, false);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, expected) << "from " << from;
  }
  // Both messages push some searches on, on both of their cycles.
  EXPECT_GE(moved, 4u);
}

// Failures found at the last receiver or at a partner, after every earlier
// check passed, leave every schedule as it was.
TEST(PhaseProgramBuilder, LateFailuresChangeNothing) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(8);
  const TransferPlan first = p2p(0, 4, 100);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{4}, first, 0, 100));
  TransferPlan plan = *multicast(board(), 1, Tiles{2, 3, 4}, 10, 0);
  ASSERT_TRUE(patch_sender_address(plan.send, 0x4C000));
  for (Receiver& r : plan.receivers) ASSERT_TRUE(patch_receiver_address(r, 0x61000));
  const auto before = state(b);
  // Tile 4 still receives the first transfer at offset 0.
  EXPECT_EQ(error_of(b.append_transfer_at(1, {}, Tiles{2, 3, 4}, plan, 0, 10)), reason("overlapping receive streams"));
  EXPECT_EQ(state(b), before);
  EXPECT_EQ(b.append_transfer_at(1, Tiles{5, 5}, Tiles{2, 3, 4}, plan, 400, 10).error(),
            ExchangeError::duplicate_tile());
  EXPECT_EQ(state(b), before);
  EXPECT_EQ(b.append_transfer_at(1, Tiles{8}, Tiles{2, 3, 4}, plan, 400, 10).error(), ExchangeError::tile(8));
  EXPECT_EQ(state(b), before);
  EXPECT_TRUE(b.append_transfer_at(1, Tiles{5}, Tiles{2, 3, 4}, plan, 400, 10));
  EXPECT_EQ(b.schedules()[5].outgoing_free, 400 + plan.send_horizon);
}

TEST(PhaseProgramBuilder, AlignmentRetryMovesOneCycle) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  // Tile 1 sends 7 words (143..150) and then writes a base at 163.
  ASSERT_TRUE(b.append_transfer_at(1, {}, Tiles{2}, p2p(1, 2, 7), 0, 7));
  ASSERT_TRUE(b.switch_outgoing_base(1, 6));
  ASSERT_EQ(b.schedules()[1].base_switches, (std::vector<uint32_t>{163}));
  // 52 words to tile 1: the pointer and the teardown meet at offset + 165 in
  // one SENDPICP. At offset 0 it would follow the base write directly at an
  // odd word index; one cycle later a delay word aligns it.
  const TransferPlan plan = p2p(0, 1, 52, 0x4C000, 0x70000);
  auto plain = b.earliest_transfer_offset_impl(0, {}, Tiles{1}, plan, 52, 0, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 0u);
  EXPECT_EQ(error_of(b.append_transfer_at(0, {}, Tiles{1}, plan, 0, 52)), "ok");
  auto unaligned = b.finish();
  EXPECT_EQ(error_of(unaligned), reason("SENDPICP instruction alignment"));
}

TEST(PhaseProgramBuilder, ValidatedSearchSkipsUnalignedOffsets) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  ASSERT_TRUE(b.append_transfer_at(1, {}, Tiles{2}, p2p(1, 2, 7), 0, 7));
  ASSERT_TRUE(b.switch_outgoing_base(1, 6));
  const TransferPlan plan = p2p(0, 1, 52, 0x4C000, 0x70000);
  auto offset = b.earliest_transfer_offset(0, {}, Tiles{1}, plan, 52, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(*offset, 1u);
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, *offset, 52));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
}

}  // namespace

namespace {

TEST(PhaseProgramBuilder, SearchFailures) {
  PhaseProgramBuilder b = PhaseProgramBuilder::make(4);
  const TransferPlan plan = p2p(0, 1, 10);
  // The send would start past the last cycle.
  EXPECT_EQ(error_of(b.earliest_transfer_offset(0, {}, Tiles{1}, plan, 10, 0xFFFFFFFF - 139)),
            reason("send offset overflow"));
  EXPECT_EQ(b.earliest_transfer_offset(4, {}, Tiles{1}, plan, 10, 0).error(), ExchangeError::tile(4));
  EXPECT_EQ(b.earliest_transfer_offset(0, {}, Tiles{4}, plan, 10, 0).error(), ExchangeError::tile(4));
  ASSERT_TRUE(b.append_transfer_at(0, {}, Tiles{1}, plan, 0, 10));
  // Tile 1 now has a stream: a following receive needs its source and
  // pointer cycles.
  TransferPlan no_source = p2p(2, 1, 10);
  no_source.receivers[0].select.reset();
  EXPECT_EQ(error_of(b.earliest_transfer_offset(2, {}, Tiles{1}, no_source, 10, 0)), reason("receive source timing"));
  TransferPlan no_pointer = p2p(2, 1, 10);
  no_pointer.receivers[0].pointer.reset();
  EXPECT_EQ(error_of(b.earliest_transfer_offset(2, {}, Tiles{1}, no_pointer, 10, 0)), reason("receive pointer event"));
  // Failed searches leave nothing staged.
  EXPECT_FALSE(b.staged());
}

}  // namespace
