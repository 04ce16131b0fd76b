#include "vyr_codegen/planner/search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include <tbb/task_arena.h>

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
using vyr_codegen::planner::candidates::BoundaryValue;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

// x, a host input, and two parameters: w read by the second operation, u by
// none: y = gelu(x), z = add(y, w).
struct Chain {
  HighGraph g;
  PipelineConfig config;
  ValueId x, w, u, y, z;

  Chain() {
    config.tiles = 1;
    x = ok(g.host_input("x", {4, 8}));
    w = ok(g.parameter("w", {4, 8}));
    u = ok(g.parameter("u", {4, 8}));
    y = ok(g.gelu(x));
    z = ok(g.add(y, w));
    EXPECT_TRUE(g.set_outputs({z}));
  }

  std::expected<Search, PlanningError> make(SearchLimits limits = {}) const {
    BoundaryLayouts boundary;
    return Search::make(g, boundary, config, limits);
  }
};

// A summary with one tile holding `total` transient bytes.
Memory tile_memory(uint64_t total) {
  Memory m;
  m.tiles.resize(1);
  m.tiles[0].standard = total;
  m.tiles[0].total = total;
  m.summed_peak = total;
  return m;
}

std::shared_ptr<const Candidate> costing(uint64_t cycles, uint64_t next) {
  auto c = std::make_shared<Candidate>();
  c->fragment.estimate.cost.cycles = cycles;
  c->next_operation = next;
  return c;
}

// A boundary that differs from others by the number of its only value.
Boundary key(uint32_t n) {
  return Boundary{{ValueId(n), BoundaryValue{TensorType{vyr_codegen::tensor::TensorShape({1}), {Precision::f16(), Layout::row_sharded(1)}}, {}}}};
}

std::vector<PathRef> start(Search& s) {
  s.start(Candidate{}, Memory{}, {});
  auto states = s.take_states(0);
  EXPECT_EQ(states.size(), 1u);
  return states.empty() ? std::vector<PathRef>{} : states[0].paths;
}

TEST(Search, LifetimesAndSelectableParameters) {
  const Chain c;
  const auto s = c.make();
  ASSERT_TRUE(s) << s.error().message();
  const std::map<ValueId, Lifetime> lifetimes{
      {c.x, {0, 1}}, {c.w, {0, 2}}, {c.u, {0, 3}}, {c.y, {1, 2}}, {c.z, {2, 3}}};
  EXPECT_EQ(s->lifetimes(), lifetimes);
  EXPECT_EQ(s->selectable(), (std::map<ValueId, size_t>{{c.w, 1}}));
  EXPECT_EQ(s->selectable_parameters(1), std::vector<ValueId>{c.w});
  EXPECT_TRUE(s->selectable_parameters(0).empty());
}

TEST(Search, ConfiguredParameterIsNotSelectable) {
  const Chain c;
  BoundaryLayouts boundary{{c.w, Layout::row_sharded(1)}};
  const auto s = Search::make(c.g, boundary, c.config, {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->selectable().empty());
}

TEST(Search, UseBeforeDefinition) {
  struct Case {
    const char* name;
    void (*change)(Chain&);
    const char* message;
  };
  const Case cases[] = {
      {"reads a later result", [](Chain& c) { std::swap(c.g.operations[0], c.g.operations[1]); },
       "invalid planner fragment: high use before definition"},
      {"reads its own result", [](Chain& c) { c.g.operations[0].inputs[0] = c.g.operations[0].outputs[0]; },
       "invalid planner fragment: high use before definition"},
      {"undefined output", [](Chain& c) { c.g.outputs.push_back(ValueId(77)); },
       "invalid planner fragment: undefined graph output"},
  };
  for (const Case& k : cases) {
    Chain c;
    k.change(c);
    const auto s = c.make();
    ASSERT_FALSE(s) << k.name;
    EXPECT_EQ(s.error().message(), k.message) << k.name;
  }
}

// Three states whose best paths are (5, 100), (5, 90), (4, 200).
Search ranked(SearchLimits limits) {
  static const Chain c;
  auto s = c.make(limits);
  EXPECT_TRUE(s);
  const auto initial = start(*s);
  s->record(0, 1, key(1), initial, costing(5, 1), tile_memory(100));
  s->record(0, 1, key(2), initial, costing(5, 1), tile_memory(90));
  s->record(0, 1, key(3), initial, costing(4, 1), tile_memory(200));
  return std::move(*s);
}

TEST(Search, StatesRankByBestPath) {
  Search s = ranked({});
  const auto states = s.take_states(1);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].boundary, key(3));
  EXPECT_EQ(states[1].boundary, key(2));
  EXPECT_EQ(states[2].boundary, key(1));
  EXPECT_TRUE(s.take_states(1).empty());  // taken once
}

TEST(Search, StateCapKeepsTheBest) {
  for (size_t cap : {2u, 3u, 4u}) {
    Search s = ranked(SearchLimits{cap, std::nullopt, 0});
    const auto states = s.take_states(1);
    ASSERT_EQ(states.size(), std::min<size_t>(cap, 3)) << cap;
    EXPECT_EQ(states[0].boundary, key(3));
    EXPECT_EQ(states[1].boundary, key(2));
  }
}

TEST(Search, PathsRankAndCap) {
  for (std::optional<size_t> cap : {std::optional<size_t>{}, std::optional<size_t>{1}, std::optional<size_t>{2}}) {
    const Chain c;
    auto s = c.make(SearchLimits{std::nullopt, cap, 0});
    ASSERT_TRUE(s);
    const auto initial = start(*s);
    // Neither dominates the other: fewer cycles but more memory.
    s->record(0, 1, key(1), initial, costing(7, 1), tile_memory(10));
    s->record(0, 1, key(1), initial, costing(3, 1), tile_memory(50));
    const auto states = s->take_states(1);
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0].paths.size(), cap ? *cap : 2u);
    EXPECT_EQ(states[0].paths[0]->cycles, 3u);
    EXPECT_EQ(states[0].paths[0]->peaks.total, 50u);
  }
}

TEST(Search, RecordAdmitsOnlyUndominatedPaths) {
  const Chain c;
  auto s = c.make();
  ASSERT_TRUE(s);
  const auto initial = start(*s);
  s->record(0, 1, key(1), initial, costing(10, 1), tile_memory(100));
  // Same cycles, dominated memory: discarded.
  s->record(0, 1, key(1), initial, costing(10, 1), tile_memory(100));
  s->record(0, 1, key(1), initial, costing(10, 1), tile_memory(101));
  ASSERT_EQ(s->paths_at(1, key(1)).size(), 1u);
  // More cycles but less memory: kept beside it.
  s->record(0, 1, key(1), initial, costing(11, 1), tile_memory(99));
  ASSERT_EQ(s->paths_at(1, key(1)).size(), 2u);
  // Fewer cycles and dominating memory: replaces the 10-cycle path only.
  s->record(0, 1, key(1), initial, costing(9, 1), tile_memory(100));
  const auto& paths = s->paths_at(1, key(1));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0]->cycles, 11u);
  EXPECT_EQ(paths[1]->cycles, 9u);
  EXPECT_EQ(paths[1]->previous, initial[0]);
  EXPECT_EQ(paths[1]->chain().size(), 1u);
}

TEST(Search, PathsOverBudgetAreDropped) {
  const Chain c;
  auto s = c.make();
  ASSERT_TRUE(s);
  const auto initial = start(*s);
  const uint64_t limit = c.config.tile_memory_budget - c.config.support_reserve;
  s->record(0, 1, key(1), initial, costing(1, 1), tile_memory(limit + 1));
  EXPECT_TRUE(s->paths_at(1, key(1)).empty());
  s->record(0, 1, key(1), initial, costing(1, 1), tile_memory(limit));
  EXPECT_EQ(s->paths_at(1, key(1)).size(), 1u);
}

TEST(Search, EqualPathsKeepTheFirstRecorded) {
  const Chain c;
  auto s = c.make();
  ASSERT_TRUE(s);
  const auto initial = start(*s);
  const auto first = costing(4, 1);
  s->record(0, 1, key(1), initial, first, tile_memory(8));
  s->record(0, 1, key(1), initial, costing(4, 1), tile_memory(8));
  ASSERT_EQ(s->paths_at(1, key(1)).size(), 1u);
  EXPECT_EQ(s->paths_at(1, key(1))[0]->candidate, first);
}

// A one-tile summary with random peaks, with a resident record of `w` when
// given; one in `over` is past the budget.
Memory random_memory(std::mt19937_64& rng, std::optional<ValueId> w, uint64_t budget, uint64_t over) {
  Memory m;
  m.tiles.resize(1);
  MemoryPeaks& p = m.tiles[0];
  p.standard = rng() % 40;
  p.interleaved = rng() % 40;
  p.total = p.standard + p.interleaved;
  p.maximum_standard_allocation = rng() % 3;
  m.summed_peak = p.total + rng() % 2;
  if (w) m.resident[*w] = {vyr_codegen::estimate::memory::MemoryUsage{rng() % 4, 0}};
  if (rng() % over == 0) p.total = budget;
  return m;
}

// What a list of paths holds, in order.
using Listed = std::tuple<uint64_t, Memory, MemoryPeaks, const Candidate*, const Path*>;
std::vector<Listed> listed(const std::vector<PathRef>& paths) {
  std::vector<Listed> out;
  for (const PathRef& p : paths) out.emplace_back(p->cycles, p->memory, p->peaks, p->candidate.get(), p->previous.get());
  return out;
}

// Recording many candidates at once, over several batches of new paths and
// with one thread or many, keeps the paths that extending every path by each
// candidate in turn and admitting the fitting ones one by one keeps.
TEST(Search, RecordingManyCandidatesAtOnceKeepsWhatOneByOneKeeps) {
  const Chain c;
  std::mt19937_64 rng(5);
  auto s = c.make();
  ASSERT_TRUE(s);
  const auto initial = start(*s);
  // Until operation 1 reads it, `w` has no storage on the paths.
  for (int k = 0; k < 40; ++k) {
    s->record(0, 1, key(1), initial, costing(rng() % 8, 1),
              random_memory(rng, std::nullopt, c.config.tile_memory_budget, 1000));
  }
  const std::vector<PathRef> paths = s->take_states(1).at(0).paths;
  ASSERT_GE(paths.size(), 4u);

  std::vector<Memory> memories;
  std::vector<Extension> extensions;
  for (int k = 0; k < 60; ++k) memories.push_back(random_memory(rng, c.w, c.config.tile_memory_budget, 5));
  for (const Memory& m : memories) extensions.push_back(Extension{costing(rng() % 8, 2), &m});
  ASSERT_GT(extensions.size() * paths.size(), 128u);

  // Straightforward: each pair combined, tested and admitted in turn; the
  // parameter `w` is first read by operation 1, so only the candidate's
  // record of it counts.
  std::vector<PathRef> expected;
  size_t dropped = 0;
  for (const Extension& x : extensions) {
    for (const PathRef& p : paths) {
      Memory combined = Memory::combine(p->memory, *x.memory, {c.w});
      if (!vyr_codegen::planner::budget::fits_search_budget(combined, {}, c.config)) {
        ++dropped;
        continue;
      }
      auto path = std::make_shared<Path>();
      path->outline = vyr_codegen::planner::budget::outline::Outline::of(combined);
      path->peaks = combined.summarise();
      path->memory = std::move(combined);
      path->previous = p;
      path->candidate = x.candidate;
      path->cycles = p->cycles + x.candidate->fragment.estimate.cost.cycles;
      vyr_codegen::planner::budget::admit(
          expected, std::move(path), [](const PathRef& e) { return e->cycles; },
          [](const PathRef& e) -> const Memory& { return e->memory; });
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(expected.size(), 1u);

  // Each thread count records into a state of its own.
  for (const uint32_t threads : {1u, 4u}) {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] { s->record(1, 2, key(threads), paths, extensions); });
    EXPECT_EQ(listed(s->paths_at(2, key(threads))), listed(expected)) << threads;
  }
}

}  // namespace
