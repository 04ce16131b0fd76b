#include "vyr_codegen/planner/gemm/solver/grid_choices.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <tuple>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/solver.hpp"
#include "vyr_support/parallel.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using namespace vyr_codegen::planner::gemm::solver;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::ElementOrder;

struct Product {
  const char* name;
  std::vector<uint32_t> left;
  std::vector<uint32_t> right;
  std::vector<uint32_t> out;
  Precision right_precision;
  uint16_t tiles;
};

// Plain, batched (two batch tilings) and mixed-precision (the left operand
// is cast into FP8) products; one of each over few tiles.
const Product kSetups[] = {
    {"plain", {32, 64}, {64, 48}, {32, 48}, Precision::f16(), 8},
    {"batched", {2, 32, 64}, {64, 48}, {2, 32, 48}, Precision::f16(), 8},
    {"mixed", {32, 96}, {96, 64}, {32, 64}, Precision::f8f143(1), 16},
    // One row of 16 columns: three column groups leave a tile empty in every
    // layout of their own, so only the requested layout reduces them.
    {"one row", {1, 64}, {64, 16}, {1, 16}, Precision::f16(), 8},
};

PipelineConfig tiles(uint16_t n) {
  PipelineConfig c;
  c.tiles = n;
  return c;
}

GemmProblem problem_of(const Product& s) {
  const Operation op{{ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{false, false}, {}};
  auto p = GemmProblem::make(op, TensorType::make(s.left, Precision::f16(), Layout::row_sharded(1)),
                             TensorType::make(s.right, s.right_precision, Layout::row_sharded(1)),
                             TensorShape(s.out), tiles(s.tiles));
  if (!p) ADD_FAILURE() << p.error().message();
  return p.value_or(GemmProblem{});
}

// The requested result types: row shards, and the kernel's own Amp order
// (which the reduction may take as it is) with and without the swap.
std::vector<TensorType> requested_types(const Product& s) {
  Layout amp = Layout::row_sharded(4);
  amp.order = ElementOrder::amp(AmpOrder::Left);
  Layout transposed = amp;
  transposed.order = ElementOrder::amp(AmpOrder::TransposedLeft);
  Layout whole = Layout::row_sharded(1);
  whole.order = ElementOrder::amp(AmpOrder::Left);
  return {TensorType::make(s.out, Precision::f16(), Layout::row_sharded(4)),
          TensorType::make(s.out, Precision::f16(), amp), TensorType::make(s.out, Precision::f16(), transposed),
          TensorType::make(s.out, Precision::f16(), whole)};
}

// Everything a record holds of one choice, with types in place of records.
struct Plain {
  GemmChoice choice;
  std::array<TensorType, 2> prepared;
  std::optional<uint64_t> kernel;
  std::array<bool, 2> cast;
  std::array<uint64_t, 2> cast_cycles;
  bool casts_run;

  bool operator==(const Plain&) const = default;
};

std::vector<Plain> plain(const PricedGrid& grid) {
  std::vector<Plain> out;
  for (const PricedRun& r : grid.runs) {
    for (uint32_t i = r.begin; i < r.end; ++i) {
      out.push_back(Plain{r.choice(grid.reduced[i]), {r.prepared[0]->type(), r.prepared[1]->type()}, r.kernel, r.cast,
                          r.cast_cycles, r.casts_run});
    }
  }
  return out;
}

// The record of a choice computed straight from the choice.
Plain direct(const GemmProblem& p, const GemmChoice& choice, const std::array<Precision, 2>& sources) {
  Plain out{choice, {}, std::nullopt, {}, {}, true};
  const auto extents = [](const TensorType& t) { return vyr_codegen::mid::OperandWindow{}.local_extents(t, false); };
  for (size_t k = 0; k < 2; ++k) {
    out.prepared[k] = TensorType{choice.operands[k].shape, {sources[k], choice.operands[k].format.layout}};
  }
  const auto l = extents(choice.operands[0]), r = extents(choice.operands[1]), o = extents(choice.output);
  if (l && r && o) {
    if (const auto cycles = vyr_codegen::kernel::gemm::estimate(gemm_kind(choice, p.transpose_left, p.transpose_right),
                                                                 {choice.operands[0].format, *l},
                                                                 {choice.operands[1].format, *r},
                                                                 {choice.output.format, *o})) {
      out.kernel = *cycles;
    }
  }
  for (size_t k = 0; k < 2 && out.kernel && out.casts_run; ++k) {
    const TensorType& target = choice.operands[k];
    if (sources[k] == target.format.precision) continue;
    out.cast[k] = true;
    const auto e = extents(target);
    if (!e) {
      out.casts_run = false;
      break;
    }
    const vyr_codegen::storage::TensorStorage input{out.prepared[k].format, *e};
    const vyr_codegen::storage::TensorStorage output{target.format, *e};
    const auto cast = vyr_codegen::kernel::binding::KernelCall::select(
        MidOperationKind{MidOperationKind::Cast{sources[k], target.format.precision}}, std::span(&input, 1),
        std::span(&output, 1), nullptr);
    if (!cast) {
      out.casts_run = false;
      break;
    }
    out.cast_cycles[k] = cast->cycles;
  }
  return out;
}

std::vector<Plain> direct(const GemmProblem& p, const GridKey& key, const TensorType& requested) {
  std::vector<Plain> out;
  for (const GemmChoice& c :
       p.assignments(key.swapped, key.batch, key.grid, requested.format.layout, key.right_class)) {
    out.push_back(direct(p, c, key.sources));
  }
  return out;
}

std::array<Precision, 2> sources_of(const Product& s, bool swapped) {
  return swapped ? std::array{s.right_precision, Precision::f16()} : std::array{Precision::f16(), s.right_precision};
}

// Grids on both sides of the one-group boundary of every dimension (a
// reduction appears with two inner groups), over every task field.
TEST(GridChoices, AreTheAssignmentsOfTheirSearchPointWithTheirFigures) {
  const Grid grids[] = {{1, 1, 1}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {2, 1, 2}, {1, 3, 2}, {2, 2, 2}, {4, 1, 2}};
  for (const Product& s : kSetups) {
    const GemmProblem p = problem_of(s);
    PriceMemo prices(false);
    GridChoices memo(p, prices);
    size_t reductions = 0, casts = 0;
    // Search points with a numbering that only the requested layout reduces,
    // and how many of them had choices.
    size_t only_requested = 0, only_requested_chosen = 0;
    for (const TensorType& requested : requested_types(s)) {
      const TypePrice& r = prices.price(requested);
      for (bool swapped : {false, true}) {
        for (uint32_t batch = 0; batch < p.batch_tilings.size(); ++batch) {
          for (MemoryClass c : {MemoryClass::Vyr21Interleaved, MemoryClass::Vyr21Standard}) {
            for (const Grid& g : grids) {
              const GridKey key{swapped, batch, g, c, r.id, sources_of(s, swapped)};
              const PricedGrid& got = memo.choices(key, r);
              const std::vector<Plain> expected = direct(p, key, requested);
              ASSERT_EQ(plain(got), expected) << s.name << " " << g.rows << "x" << g.columns << "x" << g.inner;
              const PricedGroups& groups = memo.groups(key.point());
              if (std::any_of(groups.groups.begin(), groups.groups.end(),
                              [](const PricedRun& group) { return group.begin == group.end; })) {
                ++only_requested;
                only_requested_chosen += !expected.empty();
              }
              EXPECT_EQ(got.choices().size(), expected.size());
              // Runs cover the choices in order, each a longest stretch of
              // neighbours that differ only in the reduction.
              uint32_t next = 0;
              for (const PricedRun& run : got.runs) {
                ASSERT_EQ(run.begin, next);
                ASSERT_LT(run.begin, run.end);
                next = run.end;
                casts += run.cast[0] || run.cast[1];
                // Records stand for their types.
                EXPECT_EQ(run.operands[0], &prices.price(expected[run.begin].choice.operands[0]));
                EXPECT_EQ(run.operands[1], &prices.price(expected[run.begin].choice.operands[1]));
                EXPECT_EQ(run.output, &prices.price(expected[run.begin].choice.output));
                for (uint32_t i = run.begin; i < run.end; ++i) {
                  GemmChoice a = expected[run.begin].choice, b = expected[i].choice;
                  a.reduction = b.reduction;
                  EXPECT_EQ(a, b);
                  reductions += got.reduced[i] != nullptr;
                }
                if (run.end < expected.size()) {
                  GemmChoice a = expected[run.begin].choice, b = expected[run.end].choice;
                  a.reduction = b.reduction;
                  EXPECT_NE(a, b);
                }
              }
              EXPECT_EQ(next, expected.size());
              // Asked again, the same records.
              EXPECT_EQ(&memo.choices(key, r), &got);
            }
          }
        }
      }
    }
    EXPECT_GT(reductions, 0u) << s.name;
    // Both sides of the requested layout's joining are met where only it can
    // reduce a numbering.
    if (std::string_view(s.name) == "one row") {
      EXPECT_GT(only_requested_chosen, 0u);
      EXPECT_LT(only_requested_chosen, only_requested);
    }
    EXPECT_EQ(casts > 0, s.right_precision != Precision::f16()) << s.name;
  }
}

// Everything a group's record holds.
auto fields(const PricedRun& r) {
  return std::tuple(r.operands, r.output, r.prepared, r.inner_block, r.output_columns, r.swapped, r.kernel, r.cast,
                    r.cast_cycles, r.casts_run, r.begin, r.end);
}

// A point whose twin (the same point with the kernel-right operand in the
// other memory class) was made first takes its groups from the twin's. They
// are the groups made without the twin, record for record, over grids on
// both sides of one group in every dimension, both formulations, every
// batch tiling and either class first; the twins themselves differ, so a
// copy of the twin's groups would not pass.
TEST(GridChoices, GroupsFromTheTwinClassAreTheGroupsMadeWithoutIt) {
  const Grid grids[] = {{1, 1, 1}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {2, 2, 2}, {4, 1, 2}, {1, 3, 2}};
  for (const Product& s : kSetups) {
    const GemmProblem p = problem_of(s);
    PriceMemo prices(false);
    size_t compared = 0;
    for (bool swapped : {false, true}) {
      for (uint32_t batch = 0; batch < p.batch_tilings.size(); ++batch) {
        for (const Grid& g : grids) {
          for (MemoryClass c : {MemoryClass::Vyr21Interleaved, MemoryClass::Vyr21Standard}) {
            const PointKey key{swapped, batch, g, c, sources_of(s, swapped)};
            PointKey twin = key;
            twin.right_class =
                c == MemoryClass::Vyr21Interleaved ? MemoryClass::Vyr21Standard : MemoryClass::Vyr21Interleaved;
            GridChoices with_twin(p, prices);
            const PricedGroups& first = with_twin.groups(twin);
            const PricedGroups& got = with_twin.groups(key);
            GridChoices alone(p, prices);
            const PricedGroups& expected = alone.groups(key);
            SCOPED_TRACE(testing::Message() << s.name << " " << g.rows << "x" << g.columns << "x" << g.inner
                                            << " swapped " << swapped << " batch " << batch);
            EXPECT_EQ(got.reduced, expected.reduced);
            ASSERT_EQ(got.groups.size(), expected.groups.size());
            ASSERT_EQ(first.groups.size(), expected.groups.size());
            for (size_t i = 0; i < got.groups.size(); ++i) {
              EXPECT_EQ(fields(got.groups[i]), fields(expected.groups[i])) << "group " << i;
              EXPECT_NE(got.groups[i].operands[1], first.groups[i].operands[1]);
              ++compared;
            }
          }
        }
      }
    }
    EXPECT_GT(compared, 0u) << s.name;
  }
}

// A memo that first answered a key, asked for a key that differs in one
// field, answers as a fresh memo does: every field takes part in the key.
TEST(GridChoices, KeysDifferingInOneFieldAreKeptApart) {
  const Product& s = kSetups[2];
  const GemmProblem p = problem_of(s);
  const std::vector<TensorType> requested = requested_types(s);
  using Change = void (*)(GridKey&, uint32_t other_requested);
  const std::pair<const char*, Change> changes[] = {
      {"swapped", [](GridKey& k, uint32_t) { k.swapped = !k.swapped; }},
      {"rows", [](GridKey& k, uint32_t) { k.grid.rows = 1; }},
      {"columns", [](GridKey& k, uint32_t) { k.grid.columns = 1; }},
      {"inner", [](GridKey& k, uint32_t) { k.grid.inner = 1; }},
      {"class", [](GridKey& k, uint32_t) { k.right_class = MemoryClass::Vyr21Standard; }},
      {"requested", [](GridKey& k, uint32_t other) { k.requested = other; }},
      {"left source", [](GridKey& k, uint32_t) { k.sources[0] = Precision::f8f143(1); }},
      {"right source", [](GridKey& k, uint32_t) { k.sources[1] = Precision::f16(); }},
  };
  for (const auto& [name, change] : changes) {
    PriceMemo prices(false);
    GridChoices shared(p, prices);
    const TypePrice& base_requested = prices.price(requested[1]);
    const TypePrice& other_requested = prices.price(requested[0]);
    const GridKey base{false, 0, Grid{2, 2, 2}, MemoryClass::Vyr21Interleaved, base_requested.id, sources_of(s, false)};
    GridKey changed = base;
    change(changed, other_requested.id);
    const TypePrice& r = changed.requested == base.requested ? base_requested : other_requested;
    const auto before = plain(shared.choices(base, base_requested));
    const auto after = plain(shared.choices(changed, r));
    PriceMemo fresh_prices(false);
    GridChoices fresh(p, fresh_prices);
    const TypePrice& fresh_r = fresh_prices.price(r.type());
    GridKey fresh_key = changed;
    fresh_key.requested = fresh_r.id;
    const auto expected = plain(fresh.choices(fresh_key, fresh_r));
    EXPECT_NE(before, expected) << name;  // the change matters
    EXPECT_EQ(after, expected) << name;
  }
}

// Layout triples solved one after another with one memo, in a random order,
// give the frontiers each gets with a memo of its own.
TEST(GridChoices, SharedAcrossTriplesGivesEachTriplesFrontier) {
  std::mt19937 random(7);
  for (const Product& s : kSetups) {
    const GemmProblem p = problem_of(s);
    const PipelineConfig config = tiles(s.tiles);
    const std::vector<ParameterFlag> flags{{false, ValueId(0)}, {true, ValueId(1)}};
    const std::vector<Layout> inputs{Layout::row_sharded(1), Layout::row_sharded(2), Layout::row_sharded(4)};
    struct Triple {
      TensorType left, right, requested;
    };
    std::vector<Triple> triples;
    for (const Layout& l : inputs) {
      for (const TensorType& requested : requested_types(s)) {
        triples.push_back({TensorType{TensorShape(s.left), {Precision::f16(), l}},
                           TensorType{TensorShape(s.right), {s.right_precision, inputs[random() % inputs.size()]}},
                           requested});
      }
    }
    std::shuffle(triples.begin(), triples.end(), random);
    PriceMemo prices(config.tile_mapping.has_value());
    GridChoices shared(p, prices);
    for (const Triple& t : triples) {
      const Operands operands{t.left, t.right, flags};
      const auto expected = solve(p, operands, t.requested, config);
      ASSERT_FALSE(expected.empty()) << s.name;
      EXPECT_EQ(solve(operands, t.requested, config, shared), expected) << s.name;
    }
  }
}

TEST(GridChoices, SharedByManyThreadsGivesTheSameFrontiers) {
  const Product& s = kSetups[1];
  const GemmProblem p = problem_of(s);
  const PipelineConfig config = tiles(s.tiles);
  const std::vector<ParameterFlag> flags{{false, ValueId(0)}, {true, ValueId(1)}};
  const Operands operands{TensorType::make(s.left, Precision::f16(), Layout::row_sharded(2)),
                          TensorType::make(s.right, s.right_precision, Layout::row_sharded(4)), flags};
  const std::vector<TensorType> requested = requested_types(s);
  // The triples on the pool as well as the tasks of each.
  const auto run = [&](int threads) {
    std::vector<std::vector<std::pair<GemmChoice, bool>>> out;
    PriceMemo prices(false);
    GridChoices shared(p, prices);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      out = vyr_support::parallel_map(requested.size(),
                                      [&](size_t i) { return solve(operands, requested[i], config, shared); });
    });
    return out;
  };
  const auto one = run(1);
  EXPECT_EQ(run(4), one);
  EXPECT_EQ(run(4), one);
}

}  // namespace

namespace {

// Slots start empty; the first record published for a choice stays, later
// ones return it, and other choices are untouched.
TEST(ResultSlots, FirstPublishedRecordStays) {
  ResultSlots slots(3);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(slots.find(i), nullptr);
  ResultFigures a;
  a.runs = true;
  a.cycles = 7;
  ResultFigures b = a;
  b.cycles = 8;
  const ResultFigures& first = slots.publish(1, a);
  EXPECT_EQ(first, a);
  EXPECT_EQ(&slots.publish(1, b), &first);
  EXPECT_EQ(slots.find(1), &first);
  EXPECT_EQ(slots.find(0), nullptr);
  EXPECT_EQ(slots.find(2), nullptr);
  ResultSlots moved = std::move(slots);
  EXPECT_EQ(moved.find(1), &first);
}

// Threads racing to publish different records for each choice all come
// away with the one that stayed.
TEST(ResultSlots, RacingThreadsAgreeOnOneRecord) {
  constexpr size_t choices = 64;
  ResultSlots slots(choices);
  std::vector<std::vector<const ResultFigures*>> seen(4);
  tbb::task_arena arena(4);
  arena.execute([&] {
    vyr_support::parallel_map(seen.size(), [&](size_t thread) {
      for (size_t i = 0; i < choices; ++i) {
        ResultFigures f;
        f.cycles = thread;
        seen[thread].push_back(&slots.publish(i, f));
      }
      return 0;
    });
  });
  for (size_t i = 0; i < choices; ++i) {
    for (const auto& thread : seen) EXPECT_EQ(thread[i], slots.find(i));
  }
}

}  // namespace
