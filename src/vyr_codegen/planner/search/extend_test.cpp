#include "vyr_codegen/planner/search/extend.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "vyr_codegen/planner/candidates/catalogue.hpp"
#include "vyr_codegen/planner/parameters.hpp"
#include "vyr_codegen/planner/plan.hpp"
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

// s = x + w, out = s + w: the parameter w is first read by operation 0 and
// stays live after it.
struct Bias {
  HighGraph g;
  PipelineConfig config;
  BoundaryLayouts boundary;
  ValueId x, w;
  std::vector<std::vector<Candidate>> lists;

  explicit Bias(uint32_t columns) {
    config.tiles = 1;
    x = ok(g.host_input("x", {64, columns}));
    w = ok(g.parameter("w", {64, columns}));
    const ValueId out = ok(g.add(ok(g.add(x, w)), w));
    EXPECT_TRUE(g.set_outputs({out}));
    config = std::move(config).with_input(x, TensorFormat{Precision::f16(), Layout::row_sharded(1)});
    boundary = vyr_codegen::planner::boundary_layouts(g, config);
    auto l = vyr_codegen::planner::candidates::catalogue(g, boundary, config);
    EXPECT_TRUE(l) << l.error().message();
    if (l) lists = std::move(*l);
  }

  Search search() const {
    auto s = vyr_codegen::planner::prepare(g, boundary, config, SearchLimits{});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
};

std::string extend_error(const Bias& b, void (*change)(State&, Candidate&)) {
  Search s = b.search();
  State state = std::move(s.take_states(0).at(0));
  Candidate c = b.lists.at(0).at(0);
  change(state, c);
  const auto r = extend(s, 0, std::move(state), {c});
  return r ? "" : r.error().message();
}

TEST(Extend, Errors) {
  const Bias b(4);
  struct Case {
    const char* name;
    void (*change)(State&, Candidate&);
    const char* message;
  };
  const Case cases[] = {
      {"operand not in the state", [](State& s, Candidate&) { s.boundary.clear(); },
       "invalid planner fragment: unavailable operand"},
      {"other precision",
       [](State&, Candidate& c) { c.fragment.values[0].tensor_type.format.precision = Precision::f32(); },
       "invalid planner fragment: incompatible operand requirement"},
      {"other shape", [](State&, Candidate& c) { c.fragment.values[0].tensor_type.shape.dims[0] = 63; },
       "invalid planner fragment: incompatible operand requirement"},
      {"explicit owners",
       [](State&, Candidate& c) { c.fragment.values[0].owners = vyr_codegen::tensor::owners::OwnerMap::from_tiles({0}); },
       "invalid planner fragment: incompatible operand requirement"},
      {"rotated owners", [](State&, Candidate& c) { c.fragment.values[0].owners.rotation = 1; },
       "invalid planner fragment: incompatible operand requirement"},
      {"no progress", [](State&, Candidate& c) { c.next_operation = 0; },
       "invalid planner fragment: edge does not advance within graph"},
      {"past the last operation", [](State&, Candidate& c) { c.next_operation = 3; },
       "invalid planner fragment: edge does not advance within graph"},
  };
  for (const Case& k : cases) EXPECT_EQ(extend_error(b, k.change), k.message) << k.name;
  // Ending after operation 1 needs that operation's result too.
  EXPECT_EQ(extend_error(b, [](State&, Candidate& c) { c.next_operation = 2; }),
            "invalid planner fragment: missing live export");
  EXPECT_EQ(extend_error(b, [](State&, Candidate&) {}), "");
}

// The storages of w over the states of boundary 1, after crossing
// operation 0 with every candidate.
std::vector<TensorFormat> parameter_storages(const Bias& b, size_t* states_out = nullptr) {
  Search s = b.search();
  auto states = s.take_states(0);
  EXPECT_EQ(states.size(), 1u);
  const PathRef initial = states[0].paths.at(0);
  EXPECT_FALSE(initial->memory.tiles.empty());
  EXPECT_TRUE(extend(s, 0, std::move(states[0]), b.lists.at(0)));
  // The extended state's path no longer carries its per-tile summary.
  EXPECT_TRUE(initial->memory.tiles.empty());
  std::vector<TensorFormat> out;
  for (const State& st : s.take_states(1)) {
    EXPECT_FALSE(st.paths.empty());
    for (const PathRef& p : st.paths) EXPECT_FALSE(p->memory.tiles.empty());
    out.push_back(st.boundary.at(b.w).tensor.format);
  }
  if (states_out) *states_out = out.size();
  return out;
}

// The formats the candidates of operation 0 ask for w, and w's initial one.
std::set<std::string> requested(const Bias& b) {
  std::set<std::string> out;
  for (const Candidate& c : b.lists.at(0)) {
    for (const auto& input : c.fragment.inputs) {
      const auto& v = c.fragment.values[input.value.index()];
      if (v.origin == b.w) out.insert(vyr_support::debug(v.tensor_type.format));
    }
  }
  Search s = b.search();
  out.insert(vyr_support::debug(s.take_states(0).at(0).boundary.at(b.w).tensor.format));
  return out;
}

std::set<std::string> named(const std::vector<TensorFormat>& list) {
  std::set<std::string> out;
  for (const TensorFormat& f : list) out.insert(vyr_support::debug(f));
  return out;
}

TEST(Extend, CompactAlternativeNeedsWholeWordRows) {
  const Bias narrow(3);  // rows of 6 bytes: only requested storages
  EXPECT_EQ(named(parameter_storages(narrow)), requested(narrow));

  const Bias wide(4);  // rows of 8 bytes: the compact storage too
  std::set<std::string> expected = requested(wide);
  const std::string compact =
      vyr_support::debug(vyr_codegen::planner::parameters::compact_format({{64, 4}}, wide.config));
  EXPECT_FALSE(expected.contains(compact));  // only the alternative brings it
  expected.insert(vyr_support::debug(vyr_codegen::planner::parameters::compact_format({{64, 4}}, wide.config)));
  EXPECT_EQ(named(parameter_storages(wide)), expected);
}

// What an extension recorded at boundary 1, in order: each state's
// boundary and its paths' cycles and summaries.
struct Recorded {
  std::vector<std::string> boundaries;
  std::vector<std::pair<uint64_t, vyr_codegen::planner::budget::Memory>> paths;
  std::string error;

  bool operator==(const Recorded&) const = default;
};

Recorded extend_with(const Bias& b, const std::vector<Candidate>& list, int threads) {
  Recorded out;
  tbb::task_arena arena(threads);
  arena.execute([&] {
    Search s = b.search();
    auto r = extend(s, 0, std::move(s.take_states(0).at(0)), list);
    if (!r) {
      out.error = r.error().message();
      return;
    }
    for (const State& st : s.take_states(1)) {
      out.boundaries.push_back(vyr_support::debug(st.boundary));
      for (const PathRef& p : st.paths) out.paths.emplace_back(p->cycles, p->memory);
    }
  });
  return out;
}

// Candidates are connected and costed on the pool in batches: with one
// thread or several, over several batches, the recorded states and paths
// are the same, and of two failing candidates the earlier one's error is
// returned.
TEST(Extend, SameStatesWithOneOrManyThreads) {
  const Bias b(4);
  std::vector<Candidate> list;
  // Over two batches of candidates, each candidate repeated at spread
  // places: later repeats are dominated by earlier ones.
  while (list.size() < 150) {
    for (const Candidate& c : b.lists.at(0)) list.push_back(c);
  }
  const Recorded one = extend_with(b, list, 1);
  EXPECT_EQ(one.error, "");
  EXPECT_FALSE(one.paths.empty());
  EXPECT_EQ(extend_with(b, list, 4), one);
  EXPECT_EQ(extend_with(b, b.lists.at(0), 4), one);

  std::vector<Candidate> failing = list;
  failing.at(70).next_operation = 0;
  failing.at(140).fragment.values[0].tensor_type.format.precision = Precision::f32();
  for (const int threads : {1, 4}) {
    EXPECT_EQ(extend_with(b, failing, threads).error, "invalid planner fragment: edge does not advance within graph")
        << threads;
  }
  failing.at(20).fragment.values[0].tensor_type.shape.dims[0] = 63;
  for (const int threads : {1, 4}) {
    EXPECT_EQ(extend_with(b, failing, threads).error, "invalid planner fragment: incompatible operand requirement")
        << threads;
  }
}

TEST(Extend, RepeatedRunsAgree) {
  // Extending is deterministic: two runs give the same states in order.
  const Bias b(4);
  EXPECT_EQ(parameter_storages(b), parameter_storages(b));
}

}  // namespace
