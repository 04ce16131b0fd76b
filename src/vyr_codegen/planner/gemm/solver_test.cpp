/*
 * Tests for the GEMM solver: cost dominance, frontier insertion, task enumeration, staging
 * options, the per-task search and the merged solve. Most tests start from a Case, which builds
 * one x [32, 64] by w [64, 48] problem on four tiles, turn it into a GemmProblem, enumerate its
 * tasks from the parameter flags and run each task's search or the whole solve. The problem must
 * be built before its tasks, its staging options or its searches can be asked for, and run_task
 * results are checked against solve, against one another across thread counts, and with floors on
 * and off.
 */
#include "vyr_codegen/planner/gemm/solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/partitions.hpp"
#include "vyr_support/parallel.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using namespace vyr_codegen::planner::gemm::solver;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;

// Only the tile count differs from a default PipelineConfig; every other setting keeps its
// default.
PipelineConfig tiles(uint16_t n) {
  PipelineConfig c;
  c.tiles = n;
  return c;
}

// x [32, 64] (row-major) times w [64, 48] on four tiles, into row shards.
struct Case {
  PipelineConfig config = tiles(4);
  TensorType left = TensorType::make({32, 64}, Precision::f16(), Layout::row_sharded(4));
  TensorType right = TensorType::make({64, 48}, Precision::f16(), Layout::row_sharded(4));
  TensorType requested = TensorType::make({32, 48}, Precision::f16(), Layout::row_sharded(4));
  // The right operand (value 1) is a parameter by default and the left is not; tests that want no
  // parameter reset both flags.
  std::vector<ParameterFlag> flags{{false, ValueId(0)}, {true, ValueId(1)}};
  bool transpose_left = false;
  bool transpose_right = false;

  // The operation reads values 0 and 1 and writes value 2. If the problem cannot be built, a
  // non-fatal failure is recorded and a default GemmProblem is returned, so the test goes on and
  // fails on its own checks.
  GemmProblem problem() const {
    const Operation op{{ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{transpose_left, transpose_right}, {}};
    auto p = GemmProblem::make(op, left, right, requested.shape, config);
    if (!p) ADD_FAILURE() << p.error().message();
    return p.value_or(GemmProblem{});
  }
  Operands operands() const { return Operands{left, right, flags}; }
};

// Builds a Cost from its six fields in declaration order, so the tests below can name every field
// in one call.
Cost cost(uint64_t rs, uint64_t ri, uint64_t cycles, uint64_t s, uint64_t i, uint64_t t) {
  return Cost{rs, ri, cycles, s, i, t};
}

// Dominance is reflexive, and raising any one field by one makes the base dominate the larger cost
// but not the reverse, so every field takes part in the comparison.
TEST(SolverCost, DominanceComparesAllSixFields) {
  const Cost base = cost(1, 2, 3, 4, 5, 6);
  EXPECT_TRUE(base.dominates(base));
  for (size_t field = 0; field < 6; ++field) {
    uint64_t v[6] = {1, 2, 3, 4, 5, 6};
    v[field] += 1;
    const Cost larger = cost(v[0], v[1], v[2], v[3], v[4], v[5]);
    EXPECT_TRUE(base.dominates(larger)) << field;
    EXPECT_FALSE(larger.dominates(base)) << field;
  }
}

// Only inner_block is set, as a tag, so the frontier's contents and their order can be read back
// through tags().
FrontierEntry entry(uint32_t tag, Cost c) {
  FrontierEntry e;
  e.choice.inner_block = tag;
  e.cost = c;
  return e;
}

std::vector<uint32_t> tags(const std::vector<FrontierEntry>& frontier) {
  std::vector<uint32_t> out;
  for (const auto& e : frontier) out.push_back(e.choice.inner_block);
  return out;
}

// Because a cost dominates an equal one, the second insert counts as dominated and is dropped, and
// the first entry stays.
TEST(SolverFrontier, EqualCostsKeepTheFirst) {
  std::vector<FrontierEntry> f;
  insert(f, entry(1, cost(0, 0, 10, 5, 5, 10)));
  insert(f, entry(2, cost(0, 0, 10, 5, 5, 10)));
  EXPECT_EQ(tags(f), (std::vector<uint32_t>{1}));
}

// Entry 3 (10, 4, 4, 8) is no larger than entry 1 in any field, so it removes entry 1. It is
// appended after the surviving entry 2, which explains the order {2, 3}. Entry 2 survives because
// its 20 cycles exceed 10, while its memory figures are below entry 3's.
TEST(SolverFrontier, EqualCyclesAndLessMemoryReplaces) {
  std::vector<FrontierEntry> f;
  insert(f, entry(1, cost(0, 0, 10, 5, 5, 10)));
  insert(f, entry(2, cost(0, 0, 20, 1, 1, 2)));  // slower but smaller: both stay
  insert(f, entry(3, cost(0, 0, 10, 4, 4, 8)));  // replaces 1, keeps 2
  EXPECT_EQ(tags(f), (std::vector<uint32_t>{2, 3}));
  insert(f, entry(4, cost(0, 0, 10, 4, 4, 9)));  // dominated by 3
  EXPECT_EQ(tags(f), (std::vector<uint32_t>{2, 3}));
}

// Task fields are compared as formulation (swapped), batch tiling index, native and memory class.
// Without a parameter there are 2 formulations x 1 tiling x 2 classes = 4 tasks, ordered with
// formulation outermost and memory class innermost.
TEST(SolverTasks, TwoPerBatchTilingAndFormulationFourWithAParameter) {
  Case c;
  c.flags = {{false, ValueId(0)}, {false, ValueId(1)}};
  const GemmProblem p = c.problem();
  const auto I = MemoryClass::Vyr21Interleaved;
  const auto S = MemoryClass::Vyr21Standard;
  EXPECT_EQ(tasks(p, c.flags), (std::vector<Task>{{false, 0, false, I}, {false, 0, false, S}, {true, 0, false, I},
                                                  {true, 0, false, S}}));
  // With the right operand a parameter, native variants are added, doubling the count to 8. Each
  // native pair comes after the non-native pair of the same formulation.
  c.flags[1].parameter = true;
  EXPECT_EQ(tasks(p, c.flags),
            (std::vector<Task>{{false, 0, false, I}, {false, 0, false, S}, {false, 0, true, I}, {false, 0, true, S},
                               {true, 0, false, I}, {true, 0, false, S}, {true, 0, true, I}, {true, 0, true, S}}));
  // Every batch tiling of each formulation in turn.
  Case batched;
  batched.left = TensorType::make({2, 32, 64}, Precision::f16(), Layout::row_sharded(4));
  batched.requested = TensorType::make({2, 32, 48}, Precision::f16(), Layout::row_sharded(4));
  batched.flags = {{false, ValueId(0)}, {false, ValueId(1)}};
  const GemmProblem q = batched.problem();
  // A leading batch dimension of 2 on the left operand and the result gives two batch tilings, and
  // each one gets its own run of both memory classes.
  ASSERT_EQ(q.batch_tilings.size(), 2u);
  EXPECT_EQ(tasks(q, batched.flags), (std::vector<Task>{{false, 0, false, I}, {false, 0, false, S},
                                                        {false, 1, false, I}, {false, 1, false, S},
                                                        {true, 0, false, I}, {true, 0, false, S},
                                                        {true, 1, false, I}, {true, 1, false, S}}));
}

// Each option holds one optional layout per operand, where nullopt leaves that operand as it is.
// With both operands worth staging, the four options come as none, left only, right only, then
// both. Indices 0 and 1 of compact_layouts serve the unswapped roles.
TEST(SolverStaging, RowMajorOperandsStageInAUsefulCompactLayout) {
  Case c;
  const GemmProblem p = c.problem();
  const std::array<TensorType, 2> types{c.left, c.right};
  // Unswapped: left in left panels (Amp Left), right block-major Matrix.
  const auto options = staging_options(p, types, false);
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0], (std::array<std::optional<Layout>, 2>{}));
  EXPECT_EQ(options[1], (std::array<std::optional<Layout>, 2>{p.compact_layouts[0], std::nullopt}));
  EXPECT_EQ(options[2], (std::array<std::optional<Layout>, 2>{std::nullopt, p.compact_layouts[1]}));
  EXPECT_EQ(options[3], (std::array<std::optional<Layout>, 2>{p.compact_layouts[0], p.compact_layouts[1]}));
  // Swapped: the right operand in transposed-left panels and the left one
  // in transposed block-major order are not worth staging.
  EXPECT_EQ(staging_options(p, types, true).size(), 1u);
  // Index 3 of compact_layouts, a swapped role, is transposed-left panels, the layout the comment
  // above calls not worth staging.
  ASSERT_EQ(p.compact_layouts[3].order, ElementOrder::amp(AmpOrder::TransposedLeft));
}

// Staging is offered only for a row-major, non-FP32 operand. Each change below removes the right
// operand's option and leaves only the no-staging entry.
TEST(SolverStaging, OnlyRowMajorNonFp32Operands) {
  Case c;
  c.transpose_left = true;  // left's compact layout becomes transposed-left panels
  c.left = TensorType::make({64, 32}, Precision::f16(), Layout::row_sharded(4));
  const GemmProblem p = c.problem();
  std::array<TensorType, 2> types{c.left, c.right};
  EXPECT_EQ(staging_options(p, types, false).size(), 2u);  // only the right operand
  types[1].format.layout.order = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16});
  EXPECT_EQ(staging_options(p, types, false).size(), 1u);
  types[1] = c.right;
  types[1].format.precision = Precision::f32();
  EXPECT_EQ(staging_options(p, types, false).size(), 1u);
  // Swapped, the transposed left operand takes the right role untransposed
  // (Matrix), and the right operand the left role transposed.
  types[1] = c.right;
  const auto swapped = staging_options(p, types, true);
  ASSERT_EQ(swapped.size(), 2u);
  // In the swapped formulation, the one staged option puts compact_layouts[2] in the second slot.
  EXPECT_EQ(swapped[1][1], p.compact_layouts[2]);
}

// Each frontier entry carries its task's native and swapped values, and no entry dominates
// another. The expanded count is bounded by the product of the distinct partition counts on the
// three axes, and visited is at least expanded because a grid is visited before it is expanded.
TEST(SolverSearch, LocalFrontiersAreMutuallyNonDominated) {
  const Case c;
  const GemmProblem p = c.problem();
  const auto operands = c.operands();
  for (const Task& task : tasks(p, c.flags)) {
    SearchCounts counts;
    const auto frontier = run_task(p, operands, task, c.requested, c.config, &counts);
    for (size_t a = 0; a < frontier.size(); ++a) {
      EXPECT_EQ(frontier[a].native, task.native);
      EXPECT_EQ(frontier[a].choice.swapped, task.swapped);
      for (size_t b = 0; b < frontier.size(); ++b) {
        if (a != b) {
          EXPECT_FALSE(frontier[a].cost.dominates(frontier[b].cost)) << a << " " << b;
        }
      }
    }
    // Only grids that fit the tiles are evaluated, each at most once.
    const size_t grids = distinct_partition_counts(32, 4).size() * distinct_partition_counts(3, 4).size() *
                         distinct_partition_counts(4, 4).size();
    EXPECT_LE(counts.expanded, grids);
    EXPECT_GE(counts.visited, counts.expanded);
  }
}

TEST(SolverSearch, BoxesBeyondTheGroupTilesAreNotExpanded) {
  Case c;
  c.config = tiles(2);
  const GemmProblem p = c.problem();
  SearchCounts counts;
  run_task(p, c.operands(), Task{false, 0, false, MemoryClass::Vyr21Standard}, c.requested, c.config, &counts);
  // Counts 1 and 2 on each axis: of the eight grids only the four with at
  // most two tiles in all are evaluated, at most.
  EXPECT_LE(counts.expanded, 4u);
  // A visited count strictly above the expanded count shows that some grids were reached and
  // rejected without being evaluated.
  EXPECT_GT(counts.visited, counts.expanded);
}

// The merged result does not depend on the number of threads, and a third call outside any arena
// repeats it.
TEST(SolverSearch, MergedFrontierIsTheSameWithOneOrManyThreads) {
  const Case c;
  const GemmProblem p = c.problem();
  std::vector<std::pair<GemmChoice, bool>> one, many;
  tbb::task_arena single(1);
  single.execute([&] { one = solve(p, c.operands(), c.requested, c.config); });
  tbb::task_arena wide(4);
  wide.execute([&] { many = solve(p, c.operands(), c.requested, c.config); });
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, many);
  EXPECT_EQ(solve(p, c.operands(), c.requested, c.config), one);
}

// A task's search run inside a map that is being cancelled (memory ran out
// on another of its threads) gives itself up at its first grid rather than
// running to its end; inside a map that nothing cancels it finds the
// frontier it finds outside every map.
TEST(SolverSearch, ACancelledMapStopsTheSearchAtItsNextGrid) {
  const Case c;
  const GemmProblem p = c.problem();
  const auto operands = c.operands();
  size_t searched = 0;
  for (const Task& task : tasks(p, c.flags)) {
    SearchCounts counts;
    const std::vector<FrontierEntry> alone = run_task(p, operands, task, c.requested, c.config, &counts);
    // A task whose search expands no grid never reaches a grid, so it cannot show a stop and is
    // skipped.
    if (counts.expanded == 0) continue;
    ++searched;
    for (const bool cancelled : {false, true}) {
      SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
      std::optional<std::vector<FrontierEntry>> found;
      bool stopped = false;
      tbb::task_group group;
      group.run([&] {
        // The group is cancelled from inside its own task, before the search starts, so the first
        // grid check already sees the cancellation. MapCancelled is caught inside the lambda, so
        // group.wait does not rethrow it.
        if (cancelled) group.cancel();
        try {
          found = run_task(p, operands, task, c.requested, c.config);
        } catch (const vyr_support::detail::MapCancelled&) {
          stopped = true;
        }
      });
      group.wait();
      EXPECT_EQ(stopped, cancelled);
      if (cancelled) {
        EXPECT_FALSE(found.has_value());
      } else {
        EXPECT_EQ(found, std::optional(alone));
      }
    }
  }
  // At least one task must have been searched, or the test would pass without checking anything.
  EXPECT_GT(searched, 0u);
}

// The merged solve must equal inserting every task's entries, in task order, into one frontier
// with insert's rules, entry for entry and in the same order.
TEST(SolverSearch, MergedFrontierKeepsEveryNonDominatedTaskEntry) {
  const Case c;
  const GemmProblem p = c.problem();
  const auto operands = c.operands();
  std::vector<FrontierEntry> all;
  for (const Task& task : tasks(p, c.flags)) {
    for (auto& e : run_task(p, operands, task, c.requested, c.config)) insert(all, e);
  }
  const auto merged = solve(p, operands, c.requested, c.config);
  ASSERT_EQ(merged.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(merged[i].first, all[i].choice);
    EXPECT_EQ(merged[i].second, all[i].native);
  }
}

// When neither operand is a parameter, no task is native, so no merged entry is native.
TEST(SolverSearch, NativeEntriesOnlyWithAParameter) {
  Case c;
  c.flags = {{false, ValueId(0)}, {false, ValueId(1)}};
  for (const auto& [choice, native] : solve(c.problem(), c.operands(), c.requested, c.config)) EXPECT_FALSE(native);
}

// Dropping choices at the floor of their result steps keeps the frontier
// of the plain search, entry for entry, and drops some choices here.
TEST(SolverSearch, ResultFloorsKeepTheFrontierOfThePlainSearch) {
  // Row shards on four tiles, block-major on four tiles and row shards on two tiles give different
  // result conversions, so the floors are exercised against more than one target.
  const auto requested_layouts = {Layout::row_sharded(4), Layout::block_major_matrix(32, 4), Layout::row_sharded(2)};
  uint32_t floored = 0;
  for (const Layout& layout : requested_layouts) {
    Case c;
    c.requested = TensorType::make({32, 48}, Precision::f16(), layout);
    const GemmProblem p = c.problem();
    for (const Task& task : tasks(p, c.flags)) {
      PriceMemo fast_prices(false);
      PriceMemo plain_prices(false);
      GridChoices fast_grids(p, fast_prices);
      GridChoices plain_grids(p, plain_prices);
      SearchCounts counts;
      const auto fast = run_task(c.operands(), task, c.requested, c.config, fast_grids, &counts);
      // The trailing false turns off floors, giving the plain search that the floored one must
      // match exactly.
      const auto plain = run_task(c.operands(), task, c.requested, c.config, plain_grids, nullptr, false);
      EXPECT_EQ(fast, plain);
      floored += counts.floored;
    }
  }
  // A nonzero total shows that the floors actually pruned choices, rather than matching only
  // because they never acted.
  EXPECT_GT(floored, 0u);
}

// Tasks that share their search points meet the floors an earlier task left
// there, under several requested types and in either order of the tasks:
// each still gets the frontier of its own plain search, entry for entry.
TEST(SolverSearch, SharedResultFloorsKeepEachTasksPlainFrontier) {
  // One GridChoices and PriceMemo are shared by every task and every requested layout, so floors
  // left by earlier searches are met by later ones. A fresh plain memo per task gives the
  // reference frontier.
  const auto requested_layouts = {Layout::row_sharded(4), Layout::block_major_matrix(32, 4), Layout::row_sharded(2)};
  for (const bool reversed : {false, true}) {
    Case c;
    const GemmProblem p = c.problem();
    PriceMemo shared_prices(false);
    GridChoices shared(p, shared_prices);
    uint32_t floored = 0;
    for (const Layout& layout : requested_layouts) {
      c.requested = TensorType::make({32, 48}, Precision::f16(), layout);
      std::vector<Task> list = tasks(p, c.flags);
      if (reversed) std::reverse(list.begin(), list.end());
      for (const Task& task : list) {
        SearchCounts counts;
        const auto fast = run_task(c.operands(), task, c.requested, c.config, shared, &counts);
        PriceMemo plain_prices(false);
        GridChoices plain_grids(p, plain_prices);
        const auto plain = run_task(c.operands(), task, c.requested, c.config, plain_grids, nullptr, false);
        EXPECT_EQ(fast, plain) << "reversed " << reversed;
        floored += counts.floored;
      }
    }
    EXPECT_GT(floored, 0u);
  }
}

}  // namespace

namespace {

// One tile, operands already in the kernel's types, result wanted as the
// kernel writes it: the cost is the kernel alone and the three shards.
TEST(SolverCostModel, KernelOnlyChoiceOnOneTile) {
  Case c;
  c.config = tiles(1);
  c.left = TensorType::make({16, 16}, Precision::f16(), Layout::row_sharded(1));
  c.right = TensorType::make({16, 16}, Precision::f16(), Layout::row_sharded(1));
  c.requested = TensorType::make({16, 16}, Precision::f16(), Layout::row_sharded(1));
  const GemmProblem first = c.problem();
  // Unswapped, batch tiling 0 and a 1 x 1 x 1 grid yield exactly one kernel assignment. Its
  // operand and output types then become the inputs and the requested result, so no conversion
  // step is needed.
  const auto kernel = first.assignments(false, 0, Grid{1, 1, 1}, c.requested.format.layout, MemoryClass::Vyr21Standard);
  ASSERT_EQ(kernel.size(), 1u);
  c.left = kernel[0].operands[0];
  c.right = kernel[0].operands[1];
  c.requested = kernel[0].output;
  // The problem is rebuilt because the operand and result types changed above.
  const GemmProblem p = c.problem();

  const auto extents = [](const TensorType& t) { return *vyr_codegen::mid::OperandWindow{}.local_extents(t, false); };
  const auto l = extents(c.left), r = extents(c.right), o = extents(c.requested);
  // The expected cycles come straight from the kernel estimator, using the local extents of each
  // operand and the result.
  const auto cycles = vyr_codegen::kernel::gemm::estimate(gemm_kind(kernel[0], false, false), {c.left.format, l},
                                                          {c.right.format, r}, {c.requested.format, o});
  ASSERT_TRUE(cycles);
  // 16 x 16 FP16: 512 bytes each.
  for (bool weight : {false, true}) {
    c.flags = {{false, ValueId(0)}, {weight, ValueId(1)}};
    const auto frontier =
        run_task(p, c.operands(), Task{false, 0, false, MemoryClass::Vyr21Standard}, c.requested, c.config);
    ASSERT_EQ(frontier.size(), 1u) << weight;
    EXPECT_EQ(frontier[0].choice, kernel[0]);
    // Three 512-byte shards give 1536 in the fourth and sixth fields. The first field is 512 only
    // when the right operand is a parameter, and 0 otherwise.
    EXPECT_EQ(frontier[0].cost, (Cost{weight ? 512u : 0u, 0, *cycles, 1536, 0, 1536})) << weight;
  }
}

}  // namespace
