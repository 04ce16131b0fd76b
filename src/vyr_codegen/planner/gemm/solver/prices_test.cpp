#include "vyr_codegen/planner/gemm/solver/prices.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <set>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_support/parallel.hpp"

namespace {

using namespace vyr_codegen::planner::gemm::solver;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Precision;

Layout ordered(Layout l, ElementOrder order) {
  l.order = std::move(order);
  return l;
}

Layout replicated(uint16_t partitions, uint16_t replicas) {
  Layout l = Layout::row_sharded(partitions);
  l.tiling.replicas = replicas;
  l.tiling.tile_count = static_cast<uint16_t>(partitions * replicas);
  return l;
}

// Types that differ in one field at a time (shape, precision, order, tiling,
// replication, memory class), some with shards of odd bytes and one that
// does not resolve at all (rows not divisible into its blocks).
std::vector<TensorType> sample_types() {
  const ElementOrder matrix = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16});
  Layout interleaved = Layout::row_sharded(4);
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  Layout broken = Layout::row_sharded(4);
  broken.tiling.axes[0].block_size = 7;
  return {
      TensorType::make({64, 64}, Precision::f16(), Layout::row_sharded(4)),
      TensorType::make({64, 64}, Precision::f16(), Layout::row_sharded(8)),
      TensorType::make({64, 48}, Precision::f16(), Layout::row_sharded(4)),
      TensorType::make({64, 64}, Precision::f32(), Layout::row_sharded(4)),
      TensorType::make({64, 64}, Precision::f8f143(1), Layout::row_sharded(4)),
      TensorType::make({64, 64}, Precision::f16(), ordered(Layout::row_sharded(4), matrix)),
      TensorType::make({64, 64}, Precision::f16(), ordered(Layout::row_sharded(4), ElementOrder::amp(AmpOrder::Left))),
      TensorType::make({64, 64}, Precision::f16(), replicated(4, 2)),
      TensorType::make({64, 64}, Precision::f16(), interleaved),
      TensorType::make({64, 64}, Precision::f16(), Layout::amp_left(64, 4)),
      TensorType::make({64, 64}, Precision::f16(), Layout::block_major_matrix(64, 4)),
      TensorType::make({6, 3}, Precision::f8f143(1), Layout::row_sharded(4)),
      TensorType::make({5, 3}, Precision::f16(), Layout::row_sharded(2)),
      TensorType::make({64, 64}, Precision::f16(), broken),
  };
}

// The memo's answers are the plain functions' answers, on the first request
// and on every later one.
TEST(PriceMemo, AnswersAsThePlainFunctions) {
  const auto types = sample_types();
  for (const bool mapping : {false, true}) {
    PriceMemo memo(mapping);
    for (int round = 0; round < 2; ++round) {
      for (const TensorType& from : types) {
        SCOPED_TRACE(testing::Message() << "round " << round << " mapping " << mapping);
        EXPECT_EQ(memo.shard_bytes(from), vyr_codegen::estimate::maximum_shard_bytes(from));
        EXPECT_EQ(memo.priced_extents(from), vyr_codegen::mid::OperandWindow{}.local_extents(from, false));
        EXPECT_EQ(memo.word_aligned(from), vyr_codegen::planner::gemm::word_aligned_shards(from));
        EXPECT_EQ(memo.unpacking(from), unpacking_cycles(from));
        EXPECT_EQ(memo.gathering(from), gathering_cycles(from));
        EXPECT_EQ(memo.packing(from), packing_cycles(from));
        for (const TensorType& shape_of : types) {
          EXPECT_EQ(memo.fills_every_tile(from.format.layout, shape_of.shape),
                    vyr_codegen::planner::gemm::fills_every_tile(from.format.layout, shape_of.shape));
        }
        for (const TensorType& to : types) EXPECT_EQ(memo.conversion(from, to), conversion(from, to, mapping));
      }
    }
  }
}

// One record per distinct type: two types share a record (and an id)
// exactly when they are equal, however they were built, and the record holds
// the plain figures. Conversions found by the records' ids are the plain
// conversions.
TEST(PriceMemo, OneRecordPerDistinctType) {
  const auto types = sample_types();
  PriceMemo memo(false);
  for (const TensorType& a : types) {
    const TensorType copy = a;
    const TypePrice& record = memo.price(a);
    EXPECT_EQ(&memo.price(copy), &record);
    EXPECT_EQ(record.bytes, vyr_codegen::estimate::maximum_shard_bytes(a));
    EXPECT_EQ(record.memory_class, a.format.layout.memory_class);
    EXPECT_EQ(record.extents, vyr_codegen::mid::OperandWindow{}.local_extents(a, false));
    for (const TensorType& b : types) {
      const TypePrice& other = memo.price(b);
      EXPECT_EQ(record.id == other.id, a == b);
      EXPECT_EQ(memo.conversion(a, record, b, other), conversion(a, b, false));
      EXPECT_EQ(memo.word_aligned(b, other), vyr_codegen::planner::gemm::word_aligned_shards(b));
    }
  }
}

// The table covers both answers of every figure, so a memo that mixed up
// keys or answered from the wrong table would be caught above.
TEST(PriceMemo, SampleTypesCoverEveryKindOfAnswer) {
  const auto types = sample_types();
  bool aligned = false, unaligned = false, extents = false, no_extents = false, converts = false, fails = false;
  bool fills = false, leaves_empty = false;
  // Each per-type figure takes a value and none somewhere, and the three
  // differ on some type, so answering one from another's table shows.
  std::set<std::optional<uint64_t>> unpacked, gathered, packed;
  bool figures_differ = false;
  for (const TensorType& from : types) {
    const auto u = unpacking_cycles(from), g = gathering_cycles(from), p = packing_cycles(from);
    unpacked.insert(u);
    gathered.insert(g);
    packed.insert(p);
    figures_differ = figures_differ || (u != g && g != p && u != p);
  }
  for (const auto* figure : {&unpacked, &gathered, &packed}) {
    EXPECT_TRUE(figure->contains(std::nullopt));
    EXPECT_GE(figure->size(), 3u);
  }
  EXPECT_TRUE(figures_differ);
  for (const TensorType& from : types) {
    for (const TensorType& shape_of : types) {
      (vyr_codegen::planner::gemm::fills_every_tile(from.format.layout, shape_of.shape) ? fills : leaves_empty) = true;
    }
    (vyr_codegen::planner::gemm::word_aligned_shards(from) ? aligned : unaligned) = true;
    (vyr_codegen::mid::OperandWindow{}.local_extents(from, false) ? extents : no_extents) = true;
    for (const TensorType& to : types) (conversion(from, to, false) ? converts : fails) = true;
  }
  EXPECT_TRUE(aligned && unaligned && extents && no_extents && converts && fails && fills && leaves_empty);
}

// The unpacking, gathering and packing figures are shared between types of
// one shard and element order. Each pair below is asked of a fresh memo,
// first type first: a pair that differs in a figure's input (precision,
// order or shard extents) must not take the first type's answer, and a pair
// that differs only in tiling, replication or memory class shares it.
TEST(PriceMemo, ShardFiguresAreSharedOnlyByOneShardAndOrder) {
  const ElementOrder matrix = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16});
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const ElementOrder transposed = ElementOrder::amp(AmpOrder::TransposedLeft);
  Layout interleaved = ordered(Layout::row_sharded(4), matrix);
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  const auto type = [](std::vector<uint32_t> dims, Precision p, Layout l) {
    return TensorType::make(std::move(dims), p, std::move(l));
  };
  const TensorType base = type({64, 64}, Precision::f16(), ordered(Layout::row_sharded(4), matrix));
  struct Pair {
    TensorType first;
    TensorType second;
    bool shared;  // the second type's figures are the first's
  };
  const Pair pairs[] = {
      {base, type({64, 64}, Precision::f8f143(1), ordered(Layout::row_sharded(4), matrix)), false},
      {base, type({64, 64}, Precision::f16(), ordered(Layout::row_sharded(4), left)), false},
      {type({64, 64}, Precision::f16(), ordered(Layout::row_sharded(4), transposed)), base, false},
      {base, type({64, 48}, Precision::f16(), ordered(Layout::row_sharded(4), matrix)), false},
      {base, type({64, 64}, Precision::f16(), ordered(Layout::row_sharded(2), matrix)), false},
      {base, type({64, 64}, Precision::f16(), ordered(replicated(4, 2), matrix)), true},
      {base, type({64, 64}, Precision::f16(), interleaved), true},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(testing::Message() << "pair " << (&pair - pairs));
    ASSERT_TRUE(vyr_codegen::mid::OperandWindow{}.local_extents(pair.second, false));
    PriceMemo memo(false);
    memo.unpacking(pair.first);
    memo.gathering(pair.first);
    memo.packing(pair.first);
    EXPECT_EQ(memo.unpacking(pair.second), unpacking_cycles(pair.second));
    EXPECT_EQ(memo.gathering(pair.second), gathering_cycles(pair.second));
    EXPECT_EQ(memo.packing(pair.second), packing_cycles(pair.second));
    // A pair that must not share differs in some figure, so sharing would
    // show above.
    const bool same = unpacking_cycles(pair.first) == unpacking_cycles(pair.second) &&
                      gathering_cycles(pair.first) == gathering_cycles(pair.second) &&
                      packing_cycles(pair.first) == packing_cycles(pair.second);
    EXPECT_EQ(same, pair.shared);
  }
}

// A type converted into from more types than its record keeps by source,
// in shuffled orders and asked again: each conversion, and each floor once
// the conversion is known, is the plain one, whether it was kept in the
// record or only in the memo.
TEST(PriceMemo, ConversionsIntoOneTypeFromMoreSourcesThanItKeeps) {
  const auto types = sample_types();
  ASSERT_GT(types.size(), TypePrice::kKeptSources + 1);
  std::mt19937 random(11);
  for (const TensorType& to : types) {
    std::vector<size_t> order(types.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    PriceMemo memo(false);
    const TypePrice& b = memo.price(to);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(order.begin(), order.end(), random);
      for (const size_t i : order) {
        const TensorType& from = types[i];
        const TypePrice& a = memo.price(from);
        SCOPED_TRACE(testing::Message() << "round " << round << " from " << i);
        const auto cost = memo.conversion(from, a, to, b);
        EXPECT_EQ(cost, conversion(from, to, false));
        EXPECT_EQ(memo.conversion_floor(from, a, to, b), cost ? *cost : conversion_floor(from, to, false));
      }
    }
  }
}

// Many threads asking for the same types at once all get the plain answers.
TEST(PriceMemo, SharedByManyThreadsGivesTheSameAnswersAsOne) {
  const auto types = sample_types();
  const auto ask = [&](PriceMemo& memo) {
    return vyr_support::parallel_map(types.size() * types.size() * 4, [&](size_t i) {
      const TensorType& from = types[i / 4 % types.size()];
      const TensorType& to = types[i / 4 / types.size()];
      return std::tuple(memo.shard_bytes(from), memo.priced_extents(to), memo.word_aligned(from),
                        memo.conversion(from, to));
    });
  };
  PriceMemo one_memo(false);
  PriceMemo many_memo(false);
  decltype(ask(one_memo)) one, many;
  tbb::task_arena single(1);
  single.execute([&] { one = ask(one_memo); });
  tbb::task_arena wide(4);
  wide.execute([&] { many = ask(many_memo); });
  EXPECT_EQ(one, many);
  ASSERT_EQ(one.size(), types.size() * types.size() * 4);
  EXPECT_EQ(std::get<3>(one[1 * 4]), conversion(types[1], types[0], false));
}

// A floor is the plain floor until the conversion is priced, and the
// conversion's own cost afterwards.
TEST(PriceMemo, FloorsAsThePlainFunctionUntilTheCostIsKnown) {
  const auto types = sample_types();
  for (const bool mapping : {false, true}) {
    PriceMemo memo(mapping);
    for (const TensorType& from : types) {
      for (const TensorType& to : types) {
        SCOPED_TRACE(testing::Message() << "mapping " << mapping);
        const TypePrice& a = memo.price(from);
        const TypePrice& b = memo.price(to);
        EXPECT_EQ(memo.conversion_floor(from, a, to, b), conversion_floor(from, to, mapping));
        // Asked again, from the floors kept.
        EXPECT_EQ(memo.conversion_floor(from, a, to, b), conversion_floor(from, to, mapping));
        const auto cost = memo.conversion(from, a, to, b);
        EXPECT_EQ(cost, conversion(from, to, mapping));
        EXPECT_EQ(memo.conversion_floor(from, a, to, b), cost ? *cost : conversion_floor(from, to, mapping));
      }
    }
  }
}

}  // namespace
