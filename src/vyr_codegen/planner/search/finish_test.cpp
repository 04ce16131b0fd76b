/*
 * Tests the finalist stage, directly through `finish` and through `planner::plan`. The tests cover
 * how the walk stops at a finalist over the memory budget, how a re-chosen parameter storage is
 * adopted into the assembled graph, how lowered cycles replace the mid estimate, and that the
 * plan, the order of finalist events and the error are the same at any thread count. `Planned` and
 * its fixtures build a high graph, its boundary layouts and its candidate lists. `two_finalists`
 * hand-builds a search with exactly two complete paths whose order is forced through faked cycles.
 * `counting` prices each finalist at {1, 0} and counts the calls.
 */
#include "vyr_codegen/planner/search/finish.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include "vyr_support/log.hpp"

#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/planner/candidates/catalogue.hpp"
#include "vyr_codegen/planner/parameters.hpp"
#include "vyr_codegen/planner/plan.hpp"
#include "vyr_codegen/planner/search/extend.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::search;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::planner::BoundaryLayouts;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::planner::SearchLimits;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;

struct Planned {
  HighGraph g;
  PipelineConfig config;
  BoundaryLayouts boundary;
  std::vector<std::vector<Candidate>> lists;

  void prepare_lists() {
    // Boundary layouts come first because the catalogue builds its lists from them; the tests
    // index the lists by operation, so lists[0] belongs to operation 0.
    boundary = vyr_codegen::planner::boundary_layouts(g, config);
    auto l = vyr_codegen::planner::candidates::catalogue(g, boundary, config);
    ASSERT_TRUE(l) << l.error().message();
    lists = std::move(*l);
  }
  // Each call prepares a fresh Search from the fixture's current graph, boundary and config,
  // leaving the fixture untouched.
  Search search(SearchLimits limits) const {
    auto s = vyr_codegen::planner::prepare(g, boundary, config, limits);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
};

// gelu of x [64, 64] stored on one of 4 tiles: computing it there holds x
// and the result on that tile, spreading it first holds less there.
struct Gelu : Planned {
  Gelu() {
    config.tiles = 4;
    const ValueId x = ok(g.host_input("x", {64, 64}));
    EXPECT_TRUE(g.set_outputs({ok(g.gelu(x))}));
    // Row-sharded over one of the 4 tiles, x sits on a single tile, so candidates that spread it
    // first differ in memory total from those that do not.
    config = std::move(config).with_input(x, TensorFormat{Precision::f16(), Layout::row_sharded(1)});
    prepare_lists();
  }
};

struct Reached {
  Boundary boundary;
  std::shared_ptr<const Candidate> candidate;
  uint64_t total() const { return candidate->fragment.estimate.peaks.total; }
};

// The search with two complete paths only: the candidates reaching the
// largest and the smallest totals, ranked `big_first` or not by faked
// cycles. Returns them through `big` and `small`.
Search two_finalists(Gelu& t, bool big_first, Reached& big, Reached& small) {
  // The third limit is the finalist count that `finish` reads; 2 here, so both recorded paths
  // become finalists.
  Search s = t.search(SearchLimits{std::nullopt, std::nullopt, 2});
  // The paths taken from boundary 0 are kept as the predecessors the two faked paths are recorded
  // after.
  auto states = s.take_states(0);
  const std::vector<PathRef> initial = states.at(0).paths;
  EXPECT_TRUE(extend(s, 0, std::move(states[0]), t.lists[0]));
  std::vector<Reached> reached;
  // Every state reached at boundary 1 is taken out so its candidates can be collected; the two
  // paths recorded below are what `finish` then sees.
  for (const State& st : s.take_states(1)) {
    for (const PathRef& p : st.paths) reached.push_back({st.boundary, p->candidate});
  }
  EXPECT_GE(reached.size(), 2u);
  const auto by_total = [](const Reached& a, const Reached& b) { return a.total() < b.total(); };
  big = *std::max_element(reached.begin(), reached.end(), by_total);
  small = *std::min_element(reached.begin(), reached.end(), by_total);
  const auto with_cycles = [](const Reached& r, uint64_t cycles) {
    // Each candidate is copied with only its cycles changed; the lower faked count ranks first, so
    // big_first gives big 1 cycle and small 2.
    auto c = std::make_shared<Candidate>(*r.candidate);
    c->fragment.estimate.cost.cycles = cycles;
    return c;
  };
  s.record(0, 1, big.boundary, initial, with_cycles(big, big_first ? 1 : 2), Memory{});
  s.record(0, 1, small.boundary, initial, with_cycles(small, big_first ? 2 : 1), Memory{});
  return s;
}

// Counts the finalists priced.
LoweredCycles counting(size_t& calls) {
  // The lambda refers to `calls`, so the counter must outlive every call through the returned
  // function.
  return [&calls](const vyr_codegen::low::graph::TileGraph&)
             -> std::expected<vyr_codegen::estimate::program::ProgramCycles, vyr_codegen::low::expand::ExpansionError> {
    ++calls;
    return vyr_codegen::estimate::program::ProgramCycles{1, 0};
  };
}

TEST(Finish, StopsAtTheFirstFinalistOverBudget) {
  Gelu t;
  Reached big, small;
  Search s = two_finalists(t, true, big, small);
  // The gap makes the midpoint budget used below fall clearly between the two totals; with totals
  // of 9000 and 5000, for example, the budget is the reserve plus 7000.
  ASSERT_GT(big.total(), small.total() + 1024);
  // The smaller plan would fit; the first ranked does not.
  t.config.tile_memory_budget = t.config.support_reserve + (big.total() + small.total()) / 2;
  size_t calls = 0;
  const LoweredCycles priced = counting(calls);
  // Rank 0 is over budget, so the walk stops before any graph is kept: nothing is lowered, and the
  // no_plan error for boundary 1, after the only operation, comes back.
  const auto r = finish(std::move(s), &priced);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no fitting path through high operation boundary 1");
  EXPECT_EQ(calls, 0u);
}

TEST(Finish, FirstFinalistWithinBudgetIsPricedBeforeTheNextStops) {
  Gelu t;
  Reached big, small;
  // The small plan ranks first this time.
  Search s = two_finalists(t, false, big, small);
  t.config.tile_memory_budget = t.config.support_reserve + (big.total() + small.total()) / 2;
  size_t calls = 0;
  const LoweredCycles priced = counting(calls);
  const auto r = finish(std::move(s), &priced);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no fitting path through high operation boundary 1");
  // Small fits and is priced once; big, ranked second, then trips the budget, and that error is
  // still returned although a priced plan exists.
  EXPECT_EQ(calls, 1u);
}

// s = x + w, out = s + w with w [64, 4] stored as its first reader wants.
struct Bias : Planned {
  ValueId w;
  Bias() {
    config.tiles = 1;
    const ValueId x = ok(g.host_input("x", {64, 4}));
    w = ok(g.parameter("w", {64, 4}));
    EXPECT_TRUE(g.set_outputs({ok(g.add(ok(g.add(x, w)), w))}));
    config = std::move(config).with_input(x, TensorFormat{Precision::f16(), Layout::row_sharded(1)});
    prepare_lists();
  }
};

// A path on which operation 0 re-chose w's storage assembles into one graph
// that holds w in that storage from the start.
TEST(Finish, ReChosenParameterStorageIsAdopted) {
  Bias t;
  // With a finalist count of 0 nothing is lowered, so the null `lowered` passed below is never
  // called.
  Search s = t.search(SearchLimits{std::nullopt, std::nullopt, 0});
  const auto initial_storage = s.initial().fragment.values[s.initial().bindings.at(t.w).index()].tensor_type;
  const TensorFormat compact = vyr_codegen::planner::parameters::compact_format({{64, 4}}, t.config);
  // The check at the end only proves something if the compact format differs from the initial
  // storage.
  ASSERT_NE(initial_storage.format, compact);
  auto states = s.take_states(0);
  ASSERT_TRUE(extend(s, 0, std::move(states.at(0)), t.lists[0]));
  bool crossed = false;
  for (State& st : s.take_states(1)) {
    // Only boundary-1 states where operation 0 left w compact are carried through operation 1, so
    // every complete path re-chose w's storage.
    if (st.boundary.at(t.w).tensor.format != compact) continue;
    ASSERT_TRUE(extend(s, 1, std::move(st), t.lists[1]));
    crossed = true;
  }
  ASSERT_TRUE(crossed);
  const auto r = finish(std::move(s), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->validate());
  const auto& input = *std::find_if(r->inputs.begin(), r->inputs.end(), [](const auto& i) { return i.name == "w"; });
  // The graph input for w itself must hold the compact format, which shows the initial value was
  // rewritten by assembly.
  EXPECT_EQ(r->values[input.value.index()].tensor_type.format, compact);
}

TEST(Finish, LoweredCyclesReplaceTheEstimate) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = 4;
  const ValueId x = ok(g.host_input("x", {8, 64}));
  const ValueId y = ok(g.gelu(x));
  EXPECT_TRUE(g.set_outputs({y}));
  config = std::move(config).with_input(x, TensorFormat{Precision::f16(), Layout::row_sharded(4)});
  BoundaryLayouts boundary = vyr_codegen::planner::boundary_layouts(g, config);
  // The output y is pinned to rows over all 4 tiles.
  boundary[y] = Layout::row_sharded(4);
  const LoweredCycles priced = [](const vyr_codegen::low::graph::TileGraph&)
      -> std::expected<vyr_codegen::estimate::program::ProgramCycles, vyr_codegen::low::expand::ExpansionError> {
    return vyr_codegen::estimate::program::ProgramCycles{12345, 6};
  };
  // Of these limits `finish` reads only the last, the finalist count; 8 here, so the finalists are
  // lowered through `priced`.
  const auto r = vyr_codegen::planner::plan(g, boundary, config, SearchLimits{128, 16, 8}, &priced);
  ASSERT_TRUE(r) << r.error().message();
  // Every finalist gets the same faked price, so the plan carries exactly {12345, 6} whichever
  // finalist wins on peak total.
  EXPECT_EQ(r->estimate.cost, (vyr_codegen::estimate::program::ProgramCycles{12345, 6}));

  const LoweredCycles failing = [](const vyr_codegen::low::graph::TileGraph&)
      -> std::expected<vyr_codegen::estimate::program::ProgramCycles, vyr_codegen::low::expand::ExpansionError> {
    return std::unexpected(vyr_codegen::low::expand::ExpansionError::empty_tile_group());
  };
  const auto e = vyr_codegen::planner::plan(g, boundary, config, SearchLimits{128, 16, 8}, &failing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "finalist lowering/costing: " + vyr_codegen::low::expand::ExpansionError::empty_tile_group().message());
}

// A GEMM then a GeLU over 8 tiles: several complete paths reach the end.
struct GemmGelu : Planned {
  GemmGelu() {
    config.tiles = 8;
    const ValueId left = ok(g.host_input("left", {8, 64}));
    const ValueId right = ok(g.parameter("right", {64, 64}));
    EXPECT_TRUE(g.set_outputs({ok(g.gelu(ok(g.gemm(left, right))))}));
    config = std::move(config).with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, 8)});
    config = std::move(config).with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, 8)});
    prepare_lists();
  }
};

// Finalists are lowered side by side: the plan, the finalist events in rank
// order and, when every finalist fails, the error of rank 0 are the same on
// one thread and on many.
TEST(Finish, FinalistsLoweredInParallelAnswerAsInRankOrder) {
  GemmGelu t;
  const auto run = [&](int threads, const LoweredCycles* lowered) {
    // The thread cap holds while `limit` lives, so it covers this one run.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Debug level is needed to see the per-finalist events.
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto r = vyr_codegen::planner::plan(t.g, t.boundary, t.config, SearchLimits{128, 16, 8}, lowered);
    std::vector<std::string> ranks;
    for (const auto& e : capture.find("costed planning finalist")) ranks.push_back(e.field_text("rank").value());
    return std::pair{std::move(r), ranks};
  };
  const auto [one, one_ranks] = run(1, nullptr);
  const auto [many, many_ranks] = run(4, nullptr);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(many) << many.error().message();
  // The plan must come out identical at one thread and at four.
  EXPECT_EQ(*one, *many);
  ASSERT_GE(one_ranks.size(), 2u);
  EXPECT_EQ(one_ranks, many_ranks);
  // Ranks appear as 0, 1, … in order because `finish` logs after the parallel map, rank by rank.
  for (size_t k = 0; k < one_ranks.size(); ++k) EXPECT_EQ(one_ranks[k], std::to_string(k));

  // Every finalist fails with an error naming its own shard count.
  const LoweredCycles failing = [](const vyr_codegen::low::graph::TileGraph& tiles)
      -> std::expected<vyr_codegen::estimate::program::ProgramCycles, vyr_codegen::low::expand::ExpansionError> {
    return std::unexpected(vyr_codegen::low::expand::ExpansionError::unknown_value(
        vyr_codegen::mid::MidValueId(static_cast<uint32_t>(tiles.shards.size()))));
  };
  const auto [first_fails, no_ranks] = run(1, &failing);
  ASSERT_FALSE(first_fails);
  // Lowering fails before anything is logged, so no events are seen.
  EXPECT_TRUE(no_ranks.empty());
  // Repeated four-thread runs check that the surfaced error is always the one rank 0 gives at one
  // thread, never that of whichever finalist happened to finish first.
  for (int round = 0; round < 4; ++round) {
    const auto [again, again_ranks] = run(4, &failing);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first_fails.error().message());
  }
}

}  // namespace
