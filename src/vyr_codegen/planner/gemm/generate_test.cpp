/*
 * Tests GEMM candidate generation on a small graph: a host-input activation times a 64x64
 * parameter weight. `Mlp` fixes the operand types, gives each operand one candidate layout, and
 * gives the result the default layouts plus the two GEMM output layouts. The cases check the shape
 * of each candidate fragment and which layouts the weight may take. They also check that the list
 * is the same across thread counts, repeated runs and a shared copy-cost memo, and cover squared
 * operands, the FP32 rejection and where log events land.
 */
#include "vyr_codegen/planner/gemm/generate.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::planner::candidates::Candidate;
using vyr_codegen::planner::candidates::LayoutSets;
using vyr_codegen::planner::candidates::TypeMap;
using vyr_codegen::planner::candidates::default_layouts;
using vyr_codegen::planner::testing::ok;
using vyr_support::log::Capture;
using vyr_support::log::Level;

// The first GEMM of the MLP smoke workload: left [T, 64] in left panels
// times a [64, 64] weight in block-major order.
struct Mlp {
  HighGraph g;
  ValueId left, weight, hidden;
  PipelineConfig config;
  TypeMap types;
  LayoutSets layouts;

  // The activation has one row per tile (T = tiles). Adding `output_layouts` to the result's
  // defaults lets native compact results be offered as well.
  explicit Mlp(uint16_t tiles, Precision precision = Precision::f16()) {
    config.tiles = tiles;
    left = ok(g.host_input("left", {tiles, 64}));
    weight = ok(g.parameter("right.0", {64, 64}));
    hidden = ok(g.gemm(left, weight));
    types[left] = TensorType::make({tiles, 64}, precision, Layout::amp_left(64, tiles));
    types[weight] = TensorType::make({64, 64}, Precision::f16(), Layout::block_major_matrix(64, tiles));
    layouts[left] = {Layout::amp_left(64, tiles)};
    layouts[weight] = {Layout::block_major_matrix(64, tiles)};
    const TensorType result = TensorType::make({tiles, 64}, Precision::f16(), Layout{});
    layouts[hidden] = default_layouts(result.shape, Precision::f16(), tiles);
    for (const Layout& l : output_layouts(result, tiles)) layouts[hidden].insert(l);
  }

  // Runs the GEMM at position 0 without transposes; on error it records a test failure and returns
  // an empty list, which the callers' non-empty checks then catch.
  std::vector<Candidate> generate(vyr_codegen::estimate::mid::SharedCopyCosts* copy_costs = nullptr) const {
    auto r = vyr_codegen::planner::gemm::generate(g, 0, types, config, false, false, layouts, copy_costs);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return std::move(*r);
  }
};

std::vector<uint64_t> next_operations(const std::vector<Candidate>& list) {
  std::vector<uint64_t> out;
  for (const Candidate& c : list) out.push_back(c.next_operation);
  return out;
}

// Every candidate resumes at operation 1 and has two fragment inputs and exactly one GEMM. Its
// result is bound to the graph output, is in FP16 and uses one of the offered result layouts.
TEST(GemmGenerate, CandidatesRunTheGemmIntoACandidateLayout) {
  const Mlp m(16);
  const auto list = m.generate();
  ASSERT_FALSE(list.empty());
  for (const Candidate& c : list) {
    EXPECT_EQ(c.next_operation, 1u);
    ASSERT_EQ(c.fragment.outputs.size(), 1u);
    EXPECT_EQ(c.bindings.at(m.hidden), c.fragment.outputs[0]);
    const auto& result = c.fragment.values[c.fragment.outputs[0].index()];
    EXPECT_EQ(result.origin, m.hidden);
    EXPECT_EQ(result.tensor_type.format.precision, Precision::f16());
    EXPECT_TRUE(m.layouts.at(m.hidden).contains(result.tensor_type.format.layout));
    EXPECT_EQ(c.fragment.inputs.size(), 2u);
    size_t gemms = 0;
    for (const auto& op : c.fragment.operations) {
      EXPECT_EQ(op.source, m.g.operations[0].id);
      gemms += op.kind.is<MidOperationKind::Gemm>() ? 1 : 0;
    }
    EXPECT_EQ(gemms, 1u);
    EXPECT_GT(c.fragment.estimate.cost.cycles, 0u);
  }
}

TEST(GemmGenerate, ResidentWeightIsReadAsStoredOrInItsCompactLayout) {
  const Mlp m(16);
  // Builds the same problem `generate` builds, to read which compact layouts the weight may take.
  const auto problem = GemmProblem::make(m.g.operations[0], m.types.at(m.left), m.types.at(m.weight),
                                         TensorShape{16, 64}, m.config);
  ASSERT_TRUE(problem);
  size_t native = 0;
  for (const Candidate& c : m.generate()) {
    const auto& weight = c.fragment.values[c.bindings.at(m.weight).index()].tensor_type;
    const Layout& layout = weight.format.layout;
    // Compact layouts 1 and 3 are the right-role entries for unswapped and swapped choices.
    EXPECT_TRUE(layout == Layout::block_major_matrix(64, 16) || layout == problem->compact_layouts[1] ||
                layout == problem->compact_layouts[3])
        << vyr_support::debug(layout);
    // Counts candidates whose weight was rewritten; at least one must be.
    native += layout != Layout::block_major_matrix(64, 16) ? 1 : 0;
    // The activation is a host input: always as stored.
    EXPECT_EQ(c.fragment.values[c.bindings.at(m.left).index()].tensor_type, m.types.at(m.left));
  }
  EXPECT_GT(native, 0u);
}

// Compares a one-thread run, a four-thread run and a third run; the candidates and their resume
// points must match.
TEST(GemmGenerate, SameResultWithOneOrManyThreadsAndAcrossRuns) {
  const Mlp m(16);
  std::vector<Candidate> one;
  tbb::task_arena single(1);
  single.execute([&] { one = m.generate(); });
  std::vector<Candidate> many;
  tbb::task_arena wide(4);
  wide.execute([&] { many = m.generate(); });
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, many);
  EXPECT_EQ(next_operations(one), next_operations(many));
  EXPECT_EQ(m.generate(), many);
}

// The triples' pruning shares one copy-cost memo across the pool's threads:
// with one thread or four, filled or already full of the first run's
// entries, the candidates are those of pruning without it.
TEST(GemmGenerate, SharedCopyCostsChangeNoCandidate) {
  const Mlp m(16);
  const std::vector<Candidate> alone = m.generate();
  ASSERT_FALSE(alone.empty());
  vyr_codegen::estimate::mid::SharedCopyCosts shared(size_t{1} << 16);
  // Four runs into the same memo: the first fills it and the later ones read the stored entries.
  for (const int threads : {1, 4, 4, 1}) {
    std::vector<Candidate> list;
    tbb::task_arena arena(threads);
    arena.execute([&] { list = m.generate(&shared); });
    EXPECT_EQ(list, alone) << threads;
  }
  const auto counts = shared.counts();
  EXPECT_GT(counts.entries, 0u);
  // Later runs found the first run's entries.
  EXPECT_GT(counts.hits, counts.entries);
}

// `x` has two layouts and `y` one, so generation runs over two triples; each candidate must have
// `x` as its only fragment input.
TEST(GemmGenerate, SquaredOperandUsesOneLayoutForBothSides) {
  Mlp m(4);
  const ValueId x = ok(m.g.parameter("x", {64, 64}));
  const ValueId y = ok(m.g.gemm(x, x));
  m.types[x] = TensorType::make({64, 64}, Precision::f16(), Layout::row_sharded(4));
  m.layouts[x] = {Layout::row_sharded(4), Layout::row_sharded(2)};
  m.layouts[y] = {Layout::row_sharded(4)};
  auto r = generate(m.g, 1, m.types, m.config, false, false, m.layouts);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const Candidate& c : *r) {
    ASSERT_EQ(c.fragment.inputs.size(), 1u);
    EXPECT_EQ(c.fragment.values[0].origin, x);
  }
}

TEST(GemmGenerate, Fp32OperandIsNotImplemented) {
  // The activation is FP32, so the problem check rejects the GEMM before any triple is evaluated.
  const Mlp m(4, Precision::f32());
  auto r = generate(m.g, 0, m.types, m.config, false, false, m.layouts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanningError::unimplemented("FP32 GEMM or independent FP8 operand scales"));
}

TEST(GemmGenerate, EventsInsideTheCandidateSpan) {
  const Mlp m(4);
  Capture capture(Level::Debug);
  // Spans follow the thread: on one thread every search runs inside it.
  tbb::task_arena single(1);
  single.execute([&] { ASSERT_FALSE(m.generate().empty()); });
  const auto searches = capture.find("GEMM partition search");
  ASSERT_FALSE(searches.empty());
  for (const auto& e : searches) {
    EXPECT_EQ(e.target, "vyr_codegen::planner::gemm::solver");
    ASSERT_FALSE(e.spans.empty());
    EXPECT_EQ(e.spans.front().name, "gemm_candidates");
    EXPECT_EQ(e.spans.front().target, "vyr_codegen::planner::gemm::generate");
    for (const char* f : {"swapped", "batch", "native", "class", "visited", "expanded", "retained"}) {
      EXPECT_TRUE(e.field_text(f)) << f;
    }
  }
  const auto frontiers = capture.find("GEMM model frontier");
  ASSERT_FALSE(frontiers.empty());
  EXPECT_TRUE(frontiers[0].field_text("retained"));
}

}  // namespace
