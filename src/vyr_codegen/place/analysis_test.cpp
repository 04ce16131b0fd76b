/*
 * Unit tests for the placement analysis and the request builder it feeds. Each test builds a small
 * program with the `testing::Program` helper, runs `analyze_allocations` to get alias groups
 * (roots and offsets), conflicts and per-shard requirements, then checks the lifetimes from
 * `collect_lifetimes` and the per-tile requests from `allocation_requests`. Tests also cover the
 * error messages each rejection produces, the overflow checks in `allocation_bytes`, and the
 * offset-keeping union-find `DisjointSets`.
 */
#include "vyr_codegen/place/analysis.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/place/testing.hpp"

namespace vyr_codegen::place {
namespace {

using testing::Program;
using MO = kernel::binding::MemoryOperand;
using low::graph::BlockRepeatBinding;
using low::graph::RepeatCarried;
using low::graph::RepeatInvariant;
using low::graph::RepeatIterated;
using tensor::layout::MemoryClass;
using tensor::layout::Precision;

// Wraps a raw shard number as a `BlockValueId`, so repeat bindings can name shards returned by
// `Program::shard`.
BlockValueId id(uint32_t v) { return BlockValueId(v); }

// Records a non-fatal test failure carrying the analysis error message, then returns an empty
// analysis so the rest of the test can still run and report.
AllocationAnalysis analyze_ok(const Program& p) {
  auto a = analyze_allocations(p.low());
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return a ? *a : AllocationAnalysis{};
}

// Collapses success to the string "ok", so each rejection case compares one string against the
// expected error message.
std::string analyze_error(const Program& p) {
  auto a = analyze_allocations(p.low());
  return a ? "ok" : a.error().message();
}

// A two-tile program where every shard owns its storage: each shard is its own root at offset 0,
// with default requirements and no conflicts.
TEST(PlacementAnalysis, PlainShardsFormOneGroupEachWithWordAlignedRequests) {
  Program p(2);
  p.shard(40, 1);
  p.shard(12, 0);
  p.shard(8, 1);
  const AllocationAnalysis a = analyze_ok(p);
  EXPECT_EQ(a.roots, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(a.offsets, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(a.requirements, (std::vector<PlacementRequirement>(3)));
  EXPECT_EQ(a.conflicts, (std::vector<std::vector<uint32_t>>(3)));
  ASSERT_EQ(a.tiles.size(), 2u);
  // Only shards 0 and 2 sit on tile 1, so that tile's group map has just those two roots, each
  // listing itself.
  EXPECT_EQ(a.tiles[1].groups, (std::map<uint32_t, std::vector<uint32_t>>{{0, {0}}, {2, {2}}}));
  auto requests = allocation_requests(p.low(), a, 1);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].members, (std::vector<RequestMember>{{0, 0}}));
  EXPECT_EQ((*requests)[0].bytes, 40u);
  // With no requirement recorded, a request is still aligned to a 4-byte word.
  EXPECT_EQ((*requests)[0].alignment, 4u);
  EXPECT_EQ((*requests)[1].members, (std::vector<RequestMember>{{2, 0}}));
  EXPECT_EQ((*requests)[1].bytes, 8u);
  EXPECT_FALSE((*requests)[1].auxiliary.has_value());
}

// Shard 0 lives on tile 0, so asking for tile 1 yields an empty list rather than an error.
TEST(PlacementAnalysis, TileWithoutShardsHasNoRequests) {
  Program p(2);
  p.shard(16, 0);
  const AllocationAnalysis a = analyze_ok(p);
  auto requests = allocation_requests(p.low(), a, 1);
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty());
}

TEST(PlacementAnalysis, LifetimesOfInputsOutputsAndUntouchedShards) {
  Program p;
  const uint32_t host = p.shard(16);
  const uint32_t weight = p.shard(16);
  const uint32_t out = p.shard(16);
  const uint32_t idle = p.shard(16);
  const uint32_t tmp = p.shard(16);
  const uint32_t late_out = p.shard(16);
  p.input(host);
  p.input(weight, graph::InputKind::Parameter);
  p.output(out);
  p.output(late_out);
  // The four checkpoints take steps 1 to 4, which puts the two kernels at steps 5 and 6.
  for (int i = 0; i < 4; ++i) p.checkpoint(0);
  p.kernel(0, {host, weight}, {tmp});  // step 5
  p.kernel(0, {tmp}, {late_out});      // step 6
  const std::vector<Lifetime> l = collect_lifetimes(p.low());
  // An input lives from step 0 to its last reader, and a parameter lasts to 0xFFFFFFFF. An output
  // that no kernel writes has 0xFFFFFFFF at both ends. A shard nothing touches keeps {0, 0}.
  EXPECT_EQ(l[host], (Lifetime{0, 5, true}));
  EXPECT_EQ(l[weight], (Lifetime{0, 0xFFFFFFFF, true}));
  EXPECT_EQ(l[out], (Lifetime{0xFFFFFFFF, 0xFFFFFFFF, true}));
  EXPECT_EQ(l[idle], (Lifetime{0, 0, true}));
  EXPECT_EQ(l[tmp], (Lifetime{5, 6, true}));
  EXPECT_EQ(l[late_out], (Lifetime{6, 0xFFFFFFFF, true}));
  // The untouched shard still gets a request.
  auto requests = allocation_requests(p.low(), analyze_ok(p), 0);
  ASSERT_TRUE(requests);
  // Six shards, none aliased, give six requests in shard order, so indexing by shard number is
  // valid here.
  EXPECT_EQ(requests->size(), 6u);
  EXPECT_EQ((*requests)[idle].lifetime, (Lifetime{0, 0, true}));
}

TEST(PlacementAnalysis, RepeatTouchesBoundShardsAroundItsBody) {
  Program p;
  const uint32_t in = p.shard(16), arg = p.shard(16), yielded = p.shard(16), result = p.shard(16);
  const uint32_t inv_in = p.shard(16), inv_arg = p.shard(16);
  const uint32_t it0 = p.shard(16), it1 = p.shard(16), it_arg = p.shard(16);
  const uint32_t body = p.shard(16), after = p.shard(16);
  for (int i = 0; i < 3; ++i) p.checkpoint(0);  // steps 1-3
  BlockRepeatBinding binding;
  binding.carried = {RepeatCarried{id(in), id(arg), id(yielded), id(result)}};
  binding.invariant = {RepeatInvariant{id(inv_in), id(inv_arg)}};
  binding.iterated = {RepeatIterated{{id(it0), id(it1)}, id(it_arg)}};
  // The repeat itself is step 4 and its body takes steps 5 to 7. Every shard in the binding is
  // treated as touched at steps 4 and 8, around the body.
  p.repeat(0, binding, [&] {
    p.kernel(0, {body}, {body});  // 5
    p.checkpoint(0);              // 6
    p.kernel(0, {body}, {body});  // 7
  });
  p.kernel(0, {after}, {after});
  const std::vector<Lifetime> l = collect_lifetimes(p.low());
  for (uint32_t s : {in, arg, yielded, result, inv_in, inv_arg, it0, it1, it_arg})
    EXPECT_EQ(l[s], (Lifetime{4, 8, true})) << s;
  EXPECT_EQ(l[body], (Lifetime{5, 7, true}));
  // The repeat's closing counts as step 8, so the kernel after it lands at step 9.
  EXPECT_EQ(l[after], (Lifetime{9, 9, true}));
}

TEST(PlacementAnalysis, ExchangeTouchesOnlyTheTilesOwnShards) {
  Program p(2);
  const uint32_t a = p.shard(16, 0), b = p.shard(16, 1), c = p.shard(16, 1);
  p.checkpoint(1);
  // Steps are counted per tile: tile 0 has no checkpoint, so its part of the exchange is step 1,
  // while tile 1 reaches it at step 2.
  p.exchange({{a, {b}}, {c, {b}}});  // tile 0 step 1, tile 1 step 2
  const std::vector<Lifetime> l = collect_lifetimes(p.low());
  EXPECT_EQ(l[a], (Lifetime{1, 1, true}));
  EXPECT_EQ(l[b], (Lifetime{2, 2, true}));
  EXPECT_EQ(l[c], (Lifetime{2, 2, true}));
  // The exchange's shards are split by owning tile, in shard order within each tile.
  const auto lists = shards_by_tile(p.graph(), p.graph().exchanges[0]);
  EXPECT_EQ(lists, (std::vector<std::vector<uint32_t>>{{a}, {b, c}}));
}

TEST(PlacementAnalysis, NegativeShiftKeepsLowestMemberAtZero) {
  Program p;
  const uint32_t s = p.shard(128);
  // The alias starts 64 bytes below `s` and is 64 bytes long. The lowest member is moved to offset
  // 0, which puts `s` at 64, and the group spans 64 + 128 = 192 bytes.
  const uint32_t alias = p.shifted(s, -64, 64);
  const AllocationAnalysis a = analyze_ok(p);
  EXPECT_EQ(a.roots[s], a.roots[alias]);
  EXPECT_EQ(a.offsets[s], 64u);
  EXPECT_EQ(a.offsets[alias], 0u);
  auto requests = allocation_requests(p.low(), a, 0);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].bytes, 192u);
}

TEST(PlacementAnalysis, MemberOffsetMustHonourTheMembersAlignment) {
  Program p;
  const uint32_t s = p.shard(128);
  const uint32_t alias = p.shifted(s, -64, 64);
  const uint32_t other = p.shard(128);
  // The copy asks for `s` to be aligned to 128, but `s` sits at offset 64 in its group, so no
  // group start can satisfy both. The error comes back as the alias-group message.
  p.copy(0, s, other, 4, {128, 0}, {4, 0});
  EXPECT_EQ(analyze_error(p), "alias group crosses tile or memory-class boundaries");
  Program q;
  const uint32_t s2 = q.shard(128);
  q.shifted(s2, -64, 64);
  const uint32_t other2 = q.shard(128);
  // A 64-byte alignment does divide the offset of 64, so the same layout is accepted.
  q.copy(0, s2, other2, 4, {64, 0}, {4, 0});
  EXPECT_EQ(analyze_error(q), "ok");
  (void)alias;
}

TEST(PlacementAnalysis, AliasCyclesMustAgree) {
  Program agree;
  // Shard 0 is 8 above shard 1 and shard 1 is 8 below shard 0, so the cycle closes consistently.
  // With -4 the two statements disagree.
  agree.shard(64, 0, low::testing::shifted(1, 8));
  agree.shard(64, 0, low::testing::shifted(0, -8));
  EXPECT_EQ(analyze_error(agree), "ok");
  Program disagree;
  disagree.shard(64, 0, low::testing::shifted(1, 8));
  disagree.shard(64, 0, low::testing::shifted(0, -4));
  EXPECT_EQ(analyze_error(disagree), "alias group crosses tile or memory-class boundaries");
}

TEST(PlacementAnalysis, InvalidAliasTargets) {
  Program missing;
  // Alias targets are checked against the shard list: shard 7 does not exist, and shard 0 sits on
  // another tile. Both are reported with the target's number.
  missing.shard(16, 0, low::testing::alias(7));
  EXPECT_EQ(analyze_error(missing), "shard 7 refers to an invalid alias");
  Program other_tile(2);
  other_tile.shard(16, 1);
  other_tile.shard(16, 0, low::testing::alias(0));
  EXPECT_EQ(analyze_error(other_tile), "shard 0 refers to an invalid alias");
  Program same_tile(2);
  same_tile.shard(16, 1);
  same_tile.shard(16, 1, low::testing::alias(0));
  EXPECT_EQ(analyze_error(same_tile), "ok");
}

TEST(PlacementAnalysis, GroupMembersShareTileAndClass) {
  Program p;
  // Shard 0 uses the interleaved memory class while its alias uses the default, which cannot share
  // one group.
  p.shard(16, 0, low::testing::owned(), MemoryClass::Vyr21Interleaved);
  p.shard(16, 0, low::testing::alias(0));
  EXPECT_EQ(analyze_error(p), "alias group crosses tile or memory-class boundaries");
}

TEST(PlacementAnalysis, RepeatBindingErrors) {
  {
    Program p;
    const uint32_t a = p.shard(16);
    // Only shard 0 exists, so id 9 is out of range and is reported like a bad alias target.
    BlockValueId beyond(9);
    BlockRepeatBinding b;
    b.invariant = {RepeatInvariant{id(a), beyond}};
    p.repeat(0, b, [] {});
    EXPECT_EQ(analyze_error(p), "shard 9 refers to an invalid alias");
  }
  {
    Program p(2);
    const uint32_t a = p.shard(16, 0), c = p.shard(16, 1);
    BlockRepeatBinding b;
    b.invariant = {RepeatInvariant{id(a), id(c)}};
    p.repeat(0, b, [] {});
    EXPECT_EQ(analyze_error(p), "alias group crosses tile or memory-class boundaries");
  }
  {
    Program p;
    const uint32_t a = p.shard(16);
    BlockRepeatBinding b;
    // An iterated binding with an empty shard list cannot form a sequence.
    b.iterated = {RepeatIterated{{}, id(a)}};
    p.repeat(0, b, [] {});
    EXPECT_EQ(analyze_error(p), "repeat inputs do not form a valid word-aligned sequence");
  }
}

TEST(PlacementAnalysis, CarriedAndInvariantBindingsShareStorage) {
  Program p;
  const uint32_t in = p.shard(16), arg = p.shard(16), y = p.shard(32), r = p.shard(16);
  const uint32_t ii = p.shard(8), ia = p.shard(8);
  BlockRepeatBinding b;
  b.carried = {RepeatCarried{id(in), id(arg), id(y), id(r)}};
  b.invariant = {RepeatInvariant{id(ii), id(ia)}};
  p.repeat(0, b, [] {});
  const AllocationAnalysis a = analyze_ok(p);
  EXPECT_EQ(a.roots[in], a.roots[arg]);
  EXPECT_EQ(a.roots[in], a.roots[y]);
  EXPECT_EQ(a.roots[in], a.roots[r]);
  EXPECT_EQ(a.roots[ii], a.roots[ia]);
  EXPECT_NE(a.roots[in], a.roots[ii]);
  auto requests = allocation_requests(p.low(), a, 0);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  // Carried bindings join four shards into one group, and invariant bindings join two. Each
  // group's size is its largest member, so the total is 32 + 8.
  EXPECT_EQ((*requests)[0].bytes + (*requests)[1].bytes, 32u + 8u);
}

TEST(PlacementAnalysis, WideCopyBetweenAliasesIsRejected) {
  Program wide;
  const uint32_t s = wide.shard(64);
  const uint32_t alias = wide.alias(s, 64);
  // An 8-byte copy with requirements between two members of one alias group is rejected. A 4-byte
  // copy adds neither conflicts nor an error.
  wide.copy(0, s, alias, 8, {8, 0}, {8, 0});
  EXPECT_EQ(analyze_error(wide), "alias group crosses tile or memory-class boundaries");
  Program narrow;
  const uint32_t s2 = narrow.shard(64);
  const uint32_t alias2 = narrow.alias(s2, 64);
  narrow.copy(0, s2, alias2, 4);
  const AllocationAnalysis a = analyze_ok(narrow);
  EXPECT_EQ(a.conflicts, (std::vector<std::vector<uint32_t>>(2)));
}

TEST(PlacementAnalysis, WideCopyRecordsAConflictAndCopyRequirements) {
  Program p;
  const uint32_t s = p.shard(64), d = p.shard(64);
  p.copy(0, s, d, 8, {8, 12}, {16, 4});
  const AllocationAnalysis a = analyze_ok(p);
  EXPECT_EQ(a.conflicts.at(s), (std::vector<uint32_t>{d}));
  EXPECT_EQ(a.conflicts.at(d), (std::vector<uint32_t>{s}));
  EXPECT_EQ(a.requirements.at(s), (PlacementRequirement{8, 12}));
  EXPECT_EQ(a.requirements.at(d), (PlacementRequirement{16, 4}));
  auto requests = allocation_requests(p.low(), a, 0);
  ASSERT_TRUE(requests);
  // Each request is its shard's 64 bytes plus the requirement's extra bytes: 64 + 12 = 76 at
  // alignment 8 for `s`, and 64 + 4 = 68 at alignment 16 for `d`.
  EXPECT_EQ((*requests)[0].bytes, 76u);
  EXPECT_EQ((*requests)[0].alignment, 8u);
  EXPECT_EQ((*requests)[0].conflicts, (std::vector<uint32_t>{d}));
  EXPECT_EQ((*requests)[1].bytes, 68u);
  EXPECT_EQ((*requests)[1].alignment, 16u);
}

TEST(PlacementAnalysis, KernelRequirementsByOperationKind) {
  struct Case {
    const char* name;
    mid::MidOperationKind kind;
    bool in_place;
    PlacementRequirement first_input;
    PlacementRequirement other;
  };
  const Precision f8 = Precision::f8f143(0);
  const std::vector<Case> cases = {
      {"gemm f8", testing::gemm_kind(f8), false, {32, 8}, {32, 0}},
      {"gemm f16", testing::gemm_kind(Precision::f16()), false, {32, 16}, {32, 0}},
      {"gemm f32", testing::gemm_kind(Precision::f32()), false, {32, 32}, {32, 0}},
      {"in-place narrowing cast", testing::cast_kind(Precision::f16(), f8), true, {32768, 0}, {32768, 0}},
      {"narrowing cast into own storage", testing::cast_kind(Precision::f16(), f8), false, {8, 0}, {8, 0}},
      {"in-place widening cast", testing::cast_kind(f8, Precision::f16()), true, {8, 0}, {8, 0}},
      {"f32 to f8 in place", testing::cast_kind(Precision::f32(), f8), true, {8, 0}, {8, 0}},
      {"gelu", testing::gelu_kind(), false, {8, 0}, {8, 0}},
  };
  for (const Case& c : cases) {
    Program p;
    const uint32_t a = p.shard(65536), b = p.shard(64);
    // In-place cases write the output inside `a`, 32768 bytes in, so its requirement is read on
    // `a`'s root. Other cases give the output its own 64-byte shard.
    const uint32_t out = c.in_place ? p.shifted(a, 32768, 64) : p.shard(64);
    p.kernel(0, {a, b}, {out}, c.kind);
    const AllocationAnalysis an = analyze_ok(p);
    if (c.in_place) {
      EXPECT_EQ(an.requirements.at(an.roots[a]), c.first_input) << c.name;
    } else {
      EXPECT_EQ(an.requirements.at(a), c.first_input) << c.name;
      EXPECT_EQ(an.requirements.at(out), c.other) << c.name;
    }
    EXPECT_EQ(an.requirements.at(b), c.other) << c.name;
  }
}

TEST(PlacementAnalysis, KernelOperandGroupsConflictPairwise) {
  Program p;
  const uint32_t a = p.shard(64), b = p.shard(64), c = p.shard(64), d = p.shard(64);
  // The constraint lists inputs 0 and 2 and output 0. Those three shards conflict pairwise and
  // input 1 (`b`) gets no conflict.
  p.kernel(0, {a, b, c}, {d}, testing::gelu_kind(), {{MO::input(0), MO::input(2), MO::output(0)}});
  const AllocationAnalysis an = analyze_ok(p);
  EXPECT_EQ(an.conflicts.at(a), (std::vector<uint32_t>{c, d}));
  EXPECT_EQ(an.conflicts.at(c), (std::vector<uint32_t>{a, d}));
  EXPECT_EQ(an.conflicts.at(d), (std::vector<uint32_t>{a, c}));
  EXPECT_TRUE(an.conflicts.at(b).empty());
}

TEST(PlacementAnalysisDeathTest, OperandOutsideTheRunStops) {
  Program p;
  const uint32_t a = p.shard(64), d = p.shard(64);
  // The kernel has one input, so `input(1)` lies outside its operands and analysis stops with a
  // fatal message.
  p.kernel(0, {a}, {d}, testing::gelu_kind(), {{MO::input(1)}});
  EXPECT_DEATH((void)analyze_allocations(p.low()), "kernel constraints refer to bound operands");
}

TEST(PlacementAnalysis, SameTileExchangesConflict) {
  Program p(2);
  const uint32_t a = p.shard(64, 0), b = p.shard(64, 0), c = p.shard(64, 1);
  // Only exchange partners on the same tile conflict, so `c` on tile 1 records none.
  p.exchange({{a, {b, c}}});
  const AllocationAnalysis an = analyze_ok(p);
  EXPECT_EQ(an.conflicts.at(a), (std::vector<uint32_t>{b}));
  EXPECT_TRUE(an.conflicts.at(c).empty());
}

TEST(PlacementAnalysis, IteratedInputIsOneStridedRequest) {
  const testing::IteratedInput in = testing::iterated_input();
  const AllocationAnalysis an = analyze_ok(in.program);
  ASSERT_EQ(an.tiles[0].iterated.size(), 1u);
  EXPECT_EQ(an.tiles[0].iterated[0].argument, id(in.argument));
  auto requests = allocation_requests(in.program.low(), an, 0);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  const AllocationRequest& r = (*requests)[0];
  EXPECT_EQ(r.alignment, 8u);
  // Three iterations of 104 bytes sit back to back at offsets 0, 104 and 208, making one request
  // of 3 × 104 = 312 bytes.
  EXPECT_EQ(r.bytes, 312u);
  EXPECT_EQ(r.members, (std::vector<RequestMember>{
                           {an.roots[in.first], 0}, {an.roots[in.second], 104}, {an.roots[in.third], 208}}));
  EXPECT_FALSE(r.banked_stride.has_value());
  EXPECT_EQ((*requests)[1].members, (std::vector<RequestMember>{{in.scratch, 0}}));
}

TEST(PlacementAnalysis, ConflictingIterationsAreBanked) {
  const testing::IteratedInput in = testing::iterated_input(true);
  const AllocationAnalysis an = analyze_ok(in.program);
  auto requests = allocation_requests(in.program.low(), an, 0);
  ASSERT_TRUE(requests);
  const AllocationRequest& r = (*requests)[0];
  // When iterations conflict, each member takes a 16384-byte slot: 3 × 16384 = 49152 bytes at
  // 16384 alignment in the low layout. The stride recorded for the banked layout is 32768.
  EXPECT_EQ(r.alignment, 16384u);
  EXPECT_EQ(r.bytes, 49152u);
  EXPECT_EQ(r.members, (std::vector<RequestMember>{
                           {an.roots[in.first], 0}, {an.roots[in.second], 16384}, {an.roots[in.third], 32768}}));
  EXPECT_EQ(r.banked_stride, std::optional<uint32_t>(32768));
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(r.lifetime, (Lifetime{1, 6, true}));
}

TEST(PlacementAnalysis, IteratedRequestListsOutsideConflicts) {
  Program p;
  const uint32_t s0 = p.shard(16), s1 = p.shard(16), arg = p.shard(16), x = p.shard(16);
  p.copy(0, s0, x, 8, {8, 0}, {8, 0});
  p.copy(0, s1, x, 8, {8, 0}, {8, 0});
  BlockRepeatBinding b;
  b.iterated = {RepeatIterated{{id(s0), id(s1)}, id(arg)}};
  p.repeat(0, b, [] {});
  const AllocationAnalysis an = analyze_ok(p);
  auto requests = allocation_requests(p.low(), an, 0);
  ASSERT_TRUE(requests);
  // Both iterations conflict with `x`, and the combined request keeps one entry per member,
  // duplicates included.
  EXPECT_EQ((*requests)[0].conflicts, (std::vector<uint32_t>{x, x}));
  EXPECT_FALSE((*requests)[0].banked_stride.has_value());
}

TEST(PlacementAnalysis, SharedIteratedRootsOverlap) {
  Program p;
  const uint32_t s0 = p.shard(16), s1 = p.shard(16), a0 = p.shard(16);
  const uint32_t t0 = p.alias(s1, 16), a1 = p.shard(16);
  BlockRepeatBinding b;
  // `t0` aliases `s1`, so one root would have to be the second element of the first iteration and
  // the only element of the second.
  b.iterated = {RepeatIterated{{id(s0), id(s1)}, id(a0)}, RepeatIterated{{id(t0)}, id(a1)}};
  p.repeat(0, b, [] {});
  const AllocationAnalysis an = analyze_ok(p);
  auto requests = allocation_requests(p.low(), an, 0);
  ASSERT_FALSE(requests);
  EXPECT_EQ(requests.error().message(), "repeat iterated placement constraints overlap incompatibly");
}

TEST(PlacementAnalysis, OversizedShardIsAStorageError) {
  Program p;
  // 65536 × 65536 = 2^32 does not fit in 32 bits, so the size is a storage error. One row fewer
  // gives 4294901760, which fits.
  p.graph().shards.push_back(low::testing::shard(0, low::testing::dense({65536, 65536}), low::testing::owned(), 0,
                                                 testing::byte_format()));
  const AllocationAnalysis an = analyze_ok(p);
  auto requests = allocation_requests(p.low(), an, 0);
  ASSERT_FALSE(requests);
  EXPECT_EQ(requests.error().kind(), PlacementError::Kind::Storage);
  EXPECT_EQ(requests.error().message(), "tensor storage size overflowed");
  Program fits;
  fits.graph().shards.push_back(low::testing::shard(0, low::testing::dense({65536, 65535}), low::testing::owned(), 0,
                                                    testing::byte_format()));
  auto ok = allocation_requests(fits.low(), analyze_ok(fits), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].bytes, 65536u * 65535u);
}

TEST(PlacementAnalysis, GroupExtentCarryIsOverflow) {
  Program p;
  const uint32_t s = p.shard(16);
  const std::vector<uint32_t> members{s};
  const std::vector<uint32_t> offsets{0xFFFFFFEF};
  // Offset 0xFFFFFFEF plus 16 bytes is exactly 0xFFFFFFFF.
  auto fits = allocation_bytes(p.low(), members, offsets, {0, 0});
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 0xFFFFFFFFu);
  // One extra byte of padding carries past 32 bits and is reported as overflow.
  auto padded = allocation_bytes(p.low(), members, offsets, {0, 1});
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "placement arithmetic overflowed");
  const std::vector<uint32_t> none;
  // With no members the size is 0, whatever padding is asked for.
  EXPECT_EQ(allocation_bytes(p.low(), none, offsets, {0, 8}), PlacementResult<uint32_t>(0u));
}

TEST(PlacementAnalysis, DisjointSetsKeepOffsetsRelativeToTheRoot) {
  // A long chain: shard i lies 4 bytes above shard i + 1.
  constexpr uint32_t n = 200000;
  DisjointSets sets(n);
  for (uint32_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(sets.union_offset(i, i + 1, 4));
  const uint32_t root = sets.find(0);
  EXPECT_EQ(sets.find(n - 1), root);
  // Offsets are read straight from `offset` after `find`, and the test expects them to be relative
  // to the root. This includes index n/2, which was never passed to `find`.
  EXPECT_EQ(sets.offset[0] - sets.offset[n - 1], int64_t{4} * (n - 1));
  EXPECT_EQ(sets.offset[n / 2] - sets.offset[n - 1], int64_t{4} * (n - 1 - n / 2));
  // A closing join that agrees succeeds; one that disagrees does not.
  EXPECT_TRUE(sets.union_offset(0, n - 1, int64_t{4} * (n - 1)));
  EXPECT_EQ(sets.union_offset(0, n - 1, 0), std::unexpected(PlacementError::incompatible_alias()));
}

}  // namespace
}  // namespace vyr_codegen::place
