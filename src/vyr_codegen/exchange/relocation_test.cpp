#include "vyr_codegen/exchange/relocation.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::program::row::EncodedRow;
using vyr_codegen::exchange::program::row::OutgoingBaseWrite;
using vyr_codegen::exchange::program::row::SendAddress;
using vyr_codegen::exchange::testing::error_of;

constexpr uint32_t shard_address = 0x50000;
constexpr uint32_t source = 0x50040;  // 0x40 into the shard
// Bits outside the address field, kept by every rewrite.
constexpr uint32_t send_bits = 0x40200005;

uint32_t send_word(uint32_t address, uint8_t shift = 2) { return send_bits | (address >> shift) << 3; }

PendingTransfer varying(std::vector<uint32_t> sources) {
  PendingTransfer t = vyr_codegen::exchange::testing::transfer(0, {{1, 0x60000}}, std::move(sources), 4);
  t.source_shard = BlockValueId(5);
  return t;
}

// Tile 0 sends transfer 0 from word 1 after selecting the repeat base at word 0.
PhysicalExchangePhase phase_with(uint32_t word, uint8_t shift = 2, uint32_t offset = 0) {
  PhysicalExchangePhase p;
  EncodedRow row;
  row.words = {0x43F060A7, word, 0x43A00000};
  row.send_addresses = {SendAddress{1, 0, offset, shift}};
  row.outgoing_base_writes = {OutgoingBaseWrite{0, 6}};
  p.rows = {row, EncodedRow::inactive()};
  p.row_patches.resize(2);
  p.outgoing_bases.resize(2);
  return p;
}

const std::vector<uint32_t> iterations = {source, source + 0x100, source + 0x200};

TEST(RelocateRepeatRows, FixedSourcesSelectTheFixedBase) {
  PhysicalExchangePhase p = phase_with(send_word(0x58000));
  const std::vector<PendingTransfer> list = {vyr_codegen::exchange::testing::transfer(0, {{1, 0x60000}}, 0x58000, 4)};
  ASSERT_TRUE(relocate_repeat_rows(p, list, {}, {}));
  EXPECT_EQ(p.rows[0].words, (std::vector<uint32_t>{0x43F080A7, send_word(0x58000), 0x43A00000}));
  EXPECT_EQ(p.rows[0].outgoing_base_writes[0].reg, 15);
  EXPECT_EQ(p.rows[1], EncodedRow::inactive());
  EXPECT_EQ(p.outgoing_bases, std::vector<OutgoingBase>(2));
  EXPECT_EQ(p.row_patches, std::vector<std::vector<ExchangeRowPatch>>(2));
}

TEST(RelocateRepeatRows, BaseThatMovesWithTheSourceNeedsNoPatch) {
  PhysicalExchangePhase p = phase_with(send_word(source), 2, 0x10);
  const ShardAddresses addresses = {{BlockValueId(5), shard_address}};
  const RepeatSourceBases bases = {{BlockValueId(5), {shard_address, shard_address + 0x100, shard_address + 0x200}}};
  ASSERT_TRUE(relocate_repeat_rows(p, std::vector{varying(iterations)}, addresses, bases));
  EXPECT_EQ(p.outgoing_bases[0], std::make_pair(BlockValueId(5), uint32_t{0x40}));
  // (A - B + offset) >> 2, B being the base of iteration 0.
  EXPECT_EQ(p.rows[0].words[1], send_bits | (0x10u >> 2) << 3);
  EXPECT_EQ(p.rows[0].words[0], 0x43F060A7u);  // the repeat base stays selected
  EXPECT_TRUE(p.row_patches[0].empty());
}

TEST(RelocateRepeatRows, TileWithoutBaseGetsOneWordPerIteration) {
  PhysicalExchangePhase p = phase_with(send_word(source + 0x10), 2, 0x10);
  // The source shard has no address of its own, so the tile gets no base.
  ASSERT_TRUE(relocate_repeat_rows(p, std::vector{varying(iterations)}, {}, {}));
  EXPECT_EQ(p.outgoing_bases[0], std::nullopt);
  EXPECT_EQ(p.rows[0].words[0], 0x43F080A7u);
  EXPECT_EQ(p.rows[0].words[1], send_word(source + 0x10));
  ASSERT_EQ(p.row_patches[0].size(), 1u);
  EXPECT_EQ(p.row_patches[0][0],
            (ExchangeRowPatch{{send_word(source + 0x10), send_word(source + 0x110), send_word(source + 0x210)}, 1}));
}

TEST(RelocateRepeatRows, Errors) {
  const ShardAddresses addresses = {{BlockValueId(5), shard_address}};
  auto run = [&](uint32_t word, uint8_t shift, std::vector<uint32_t> base_entries) {
    PhysicalExchangePhase p = phase_with(word, shift);
    const RepeatSourceBases bases = {{BlockValueId(5), std::move(base_entries)}};
    return relocate_repeat_rows(p, std::vector{varying({source, source + 0x100})}, addresses, bases);
  };
  const auto text = [](const LoweringResult<void>& r) { return r ? std::string("ok") : r.error().message(); };
  // Iteration 1's base lies 4 bytes below the source: fine in words, not in 8-byte units.
  EXPECT_EQ(text(run(send_word(source), 2, {shard_address, shard_address + 0xFC})), "ok");
  EXPECT_EQ(text(run(send_word(source, 3), 3, {shard_address, shard_address + 0xFC})),
            "tile address 0x4 is not encodable");
  EXPECT_EQ(text(run(send_word(source, 3), 3, {shard_address, shard_address + 0xF8})), "ok");
  // The base of iteration 1 passes the source.
  EXPECT_EQ(text(run(send_word(source), 2, {shard_address, shard_address + 0x100})), "ok");
  EXPECT_EQ(text(run(send_word(source), 2, {shard_address, shard_address + 0x104})),
            "exchange address arithmetic overflowed");
  // Base entry plus offset beyond 32 bits.
  EXPECT_EQ(text(run(send_word(source), 2, {shard_address, 0xFFFFFFC0})), "exchange address arithmetic overflowed");
  // Without a base the encoded row must hold iteration 0's address.
  PhysicalExchangePhase p = phase_with(send_word(source + 4));
  EXPECT_EQ(text(relocate_repeat_rows(p, std::vector{varying({source, source + 0x100})}, {}, {})),
            "structured-repeat exchange incompatibility: relocation changes the first iteration");
}

}  // namespace
