/*
 * Tests verify_logical_output on small boards whose output bytes are packed from chosen device
 * values and then optionally damaged. Each result is compared as check_outcome text, either
 * "maximum N" or the error message, and most cases also run against a computed reference. The walk
 * cases give each shard's error or mismatch list the place a walk of the shards in order would
 * give it. Other tests cover every precision's decoding, runs longer than one 4096-element piece,
 * missing elements at 64-bit word boundaries, replicas under both checks, equal results on one or
 * eight threads, and progress events.
 */
#include "vyr_e2e_test/output_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/output_check_testing.hpp"
#include "vyr_e2e_test/reference_error.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"

namespace {

using namespace vyr_e2e_test;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;

// Non-finite values mismatch even at zero tolerance. A NaN difference never raises the maximum,
// because raise_maximum only replaces it with a value that compares greater.
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinite = std::numeric_limits<float>::infinity();

using Board = vyr_e2e_test::testing::OutputBoard;
using vyr_e2e_test::testing::check_outcome;
using vyr_e2e_test::testing::computed_reference;
using vyr_e2e_test::testing::counting_values;
using vyr_e2e_test::testing::on_threads;

// A list of reference values is a view, written out at the call, and never
// of a list that is gone when the statement ends.
static_assert(std::is_constructible_v<ReferenceValues, const std::vector<float>&>);
// Both one-argument constructors are explicit, so neither a vector nor a span turns into
// ReferenceValues unless the call names the type.
static_assert(!std::is_convertible_v<const std::vector<float>&, ReferenceValues>);
static_assert(!std::is_convertible_v<std::span<const float>, ReferenceValues>);
// A temporary vector, const or not, picks the deleted const&& constructor over const&, so a list
// that dies with the statement is refused at compile time.
static_assert(!std::is_constructible_v<ReferenceValues, std::vector<float>>);
static_assert(!std::is_constructible_v<ReferenceValues, const std::vector<float>>);

// [8, 6] in F16 over 4 tiles: shard s holds elements 12 s to 12 s + 11.
struct WalkCase {
  const char* name;
  // Changes the values before the output is packed.
  void (*values)(std::vector<float>& device, std::vector<float>& reference);
  // Changes the board and the output afterwards.
  void (*damage)(Board& board, std::vector<uint8_t>& bytes);
  // As check_outcome prints it. Counting values give element e the value e + 1, so a mismatch
  // reads (element, reference, device, difference).
  const char* expected;
};

// Cases that leave the values or the board as packed.
void no_values(std::vector<float>&, std::vector<float>&) {}
void no_damage(Board&, std::vector<uint8_t>&) {}

// Runs after packing, so the bytes stay where they were and only the walk order changes: shard 3
// is walked first.
void reverse_shards(Board& b, std::vector<uint8_t>&) {
  std::reverse(b.out.tensor.shards.begin(), b.out.tensor.shards.end());
}
// A slice moved past the output's end: its shard's elements lie beyond it.
void shard_beyond_output(Board& b, size_t shard, const std::vector<uint8_t>& bytes) {
  // The slice now starts exactly at the output's end, so the first element read from it ends past
  // the host output.
  b.slices()[shard].file_offset = bytes.size();
}
// A slice at another address: its shard has none.
void shard_without_slice(Board& b, size_t shard) { b.slices()[shard].address += 4; }

TEST(OutputCheck, FindsWhatAWalkOfTheShardsInOrderFinds) {
  const WalkCase cases[] = {
      {"equal", no_values, no_damage, "maximum 0"},
      {"mismatches listed in walk order, not index order",
       [](std::vector<float>& d, std::vector<float>&) {
         // Element 3 lies in shard 0 and element 40 in shard 3. With the shards reversed, 40 is
         // listed first, and the maximum of 2 comes from 6 - 4.
         d[3] = 6;
         d[40] = 42;
       },
       reverse_shards,
       "numerical comparison failed for 2/48 logical shard values (maximum absolute error 2): "
       "[(40, 41.0, 42.0, 1.0), (3, 4.0, 6.0, 2.0)]"},
      {"the first sixteen of twenty across four shards",
       [](std::vector<float>& d, std::vector<float>&) {
         // Five raised at the start of each 12-element shard gives 20 mismatches. The 16-entry
         // list takes all five from shards 0 to 2 and then element 36 alone from shard 3.
         for (size_t s = 0; s < 4; ++s) {
           for (size_t i = 0; i < 5; ++i) d[12 * s + i] += 0.5f;
         }
       },
       no_damage,
       "numerical comparison failed for 20/48 logical shard values (maximum absolute error 0.5): "
       "[(0, 1.0, 1.5, 0.5), (1, 2.0, 2.5, 0.5), (2, 3.0, 3.5, 0.5), (3, 4.0, 4.5, 0.5), (4, 5.0, 5.5, 0.5), "
       "(12, 13.0, 13.5, 0.5), (13, 14.0, 14.5, 0.5), (14, 15.0, 15.5, 0.5), (15, 16.0, 16.5, 0.5), "
       "(16, 17.0, 17.5, 0.5), (24, 25.0, 25.5, 0.5), (25, 26.0, 26.5, 0.5), (26, 27.0, 27.5, 0.5), "
       "(27, 28.0, 28.5, 0.5), (28, 29.0, 29.5, 0.5), (36, 37.0, 37.5, 0.5)]"},
      {"a shard beyond the host output wins over mismatches",
       [](std::vector<float>& d, std::vector<float>&) { d[0] = 7; },
       [](Board& b, std::vector<uint8_t>& bytes) { shard_beyond_output(b, 3, bytes); },
       "logical output exceeds host output"},
      {"the last element one byte beyond the host output",
       no_values, [](Board&, std::vector<uint8_t>& bytes) { bytes.pop_back(); },
       "logical output exceeds host output"},
      {"an earlier shard without a slice before a later shard beyond the output", no_values,
       [](Board& b, std::vector<uint8_t>& bytes) {
         // Shard 1's missing slice comes before shard 3's range error in walk order. It is
         // reported whichever thread finishes first.
         shard_without_slice(b, 1);
         shard_beyond_output(b, 3, bytes);
       },
       "binding slice for output.0 shard is missing"},
      {"an earlier shard beyond the output before a later shard without a slice", no_values,
       [](Board& b, std::vector<uint8_t>& bytes) {
         // Here the order is the other way, so the host output error of shard 1 is reported.
         shard_beyond_output(b, 1, bytes);
         shard_without_slice(b, 3);
       },
       "logical output exceeds host output"},
      {"an element past its slice before a later shard beyond the output", no_values,
       [](Board& b, std::vector<uint8_t>& bytes) {
         // Slice 2 loses its last byte, so its last element's range runs past the slice. That
         // error belongs to shard 2, which comes before shard 3.
         b.slices()[2].length -= 1;
         shard_beyond_output(b, 3, bytes);
       },
       "logical element exceeds binding output.0 shard"},
      {"an element past its slice and beyond the output", no_values,
       [](Board& b, std::vector<uint8_t>& bytes) {
         // Both faults are in shard 3. read_piece checks the element's range before the host
         // output's end, so the slice error is the one given.
         b.slices()[3].length -= 1;
         bytes.pop_back();
       },
       "logical element exceeds binding output.0 shard"},
      {"no slices at all", no_values, [](Board& b, std::vector<uint8_t>&) { b.slices().clear(); },
       "binding slice for output.0 shard is missing"},
      {"the lowest missing element, shards out of order", no_values,
       [](Board& b, std::vector<uint8_t>&) {
         // Shards 1 and 2 are gone, leaving elements 12 to 35 unseen. The lowest one, 12, is
         // reported whatever order the shards come in.
         auto& shards = b.out.tensor.shards;
         shards = {shards[3], shards[0]};
       },
       "output does not contain logical element 12"},
      {"a missing element wins over mismatches",
       [](std::vector<float>& d, std::vector<float>&) { d[47] = 0; },
       [](Board& b, std::vector<uint8_t>&) {
         // Dropping shard 2 leaves elements 24 to 35 unseen. The unseen check runs before the
         // mismatch report, so the mismatch at 47 in shard 3 is not shown.
         b.out.tensor.shards.erase(b.out.tensor.shards.begin() + 2);
       },
       "output does not contain logical element 24"},
      {"a NaN device value mismatches and leaves the maximum",
       [](std::vector<float>& d, std::vector<float>&) {
         // NaN minus 14 is NaN, which mismatches but leaves the maximum at 0.25 from 48.25 - 48.
         // F16 holds 48.25 exactly.
         d[13] = quiet_nan;
         d[47] = 48.25f;
       },
       no_damage,
       "numerical comparison failed for 2/48 logical shard values (maximum absolute error 0.25): "
       "[(13, 14.0, NaN, NaN), (47, 48.0, 48.25, 0.25)]"},
      {"non-finite reference values",
       [](std::vector<float>&, std::vector<float>& r) {
         // The differences are NaN and inf. Only the inf raises the maximum.
         r[5] = quiet_nan;
         r[30] = infinite;
       },
       no_damage,
       "numerical comparison failed for 2/48 logical shard values (maximum absolute error inf): "
       "[(5, NaN, 6.0, NaN), (30, inf, 31.0, inf)]"},
      {"infinite on both sides",
       [](std::vector<float>& d, std::vector<float>& r) {
         // inf - inf is NaN, so the maximum stays 0, but the element still mismatches as
         // non-finite.
         d[2] = infinite;
         r[2] = infinite;
       },
       no_damage,
       "numerical comparison failed for 1/48 logical shard values (maximum absolute error 0): "
       "[(2, inf, inf, NaN)]"},
  };
  // Each case is packed fresh, because the damage changes both the board and the bytes.
  for (const WalkCase& c : cases) {
    Board board({8, 6}, Precision::f16(), Layout::row_sharded(4));
    std::vector<float> device = counting_values(48);
    std::vector<float> reference = counting_values(48);
    c.values(device, reference);
    std::vector<uint8_t> bytes = board.bytes(device);
    c.damage(board, bytes);
    EXPECT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, bytes, ReferenceValues(reference),
                                                  Tolerance{0, 0})),
              c.expected)
        << c.name;
    EXPECT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, bytes, computed_reference(reference),
                                                  Tolerance{0, 0})),
              c.expected)
        << c.name << " (computed reference)";
  }
}

// A [4, 2] board over two shards with element 5 alone differing. Each packed value must decode
// back as listed: 70000 is beyond F16's largest finite value and comes back as inf, and F8 codes
// are read through the Decoder's 256-entry table.
TEST(OutputCheck, DecodesEveryPrecision) {
  struct PrecisionCase {
    const char* name;
    Precision precision;
    float device;
    float reference;
    const char* listed;
  };
  const PrecisionCase cases[] = {
      {"f32", Precision::f32(), 1.5f, 1.0f, "(5, 1.0, 1.5, 0.5)"},
      {"f16 subnormal", Precision::f16(), 0x1p-24f, 0.0f, "(5, 0.0, 5.9604645e-8, 5.9604645e-8)"},
      {"f16 negative subnormal", Precision::f16(), -0x1p-23f, 0.0f, "(5, 0.0, -1.1920929e-7, 1.1920929e-7)"},
      {"f16 infinity", Precision::f16(), 70000.0f, 1.0f, "(5, 1.0, inf, inf)"},
      {"f8 with a scale", Precision::f8f143(1), 1.25f, 1.0f, "(5, 1.0, 1.25, 0.25)"},
      {"f8 NaN code", Precision::f8f143(0), quiet_nan, 1.0f, "(5, 1.0, NaN, NaN)"},
  };
  for (const PrecisionCase& c : cases) {
    Board board({4, 2}, c.precision, Layout::row_sharded(2));
    std::vector<float> device(8, 1.0f);
    std::vector<float> reference(8, 1.0f);
    device[5] = c.device;
    reference[5] = c.reference;
    auto r = verify_logical_output(board.app, board.out.tensor, board.bytes(device), ReferenceValues(reference),
                                   Tolerance{0, 0});
    // Every case differs at element 5 under zero tolerance, so each must fail.
    ASSERT_FALSE(r) << c.name;
    const std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("numerical comparison failed for 1/8 ")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(std::string("[") + c.listed + "]")) << c.name << ": " << text;
  }
}

// Shard 0 is split into pieces of elements 0 to 4095 and 4096 to 4999, and shard 1 into 5000 to
// 9095 and 9096 to 9999.
TEST(OutputCheck, RunsLongerThanOnePieceKeepTheirPlaces) {
  // Each shard one row of 5000 F32 values in one span: longer than the
  // pieces the check takes at a time.
  Board board({2, 5000}, Precision::f32(), Layout::row_sharded(2));
  std::vector<float> device = counting_values(10000);
  const std::vector<float> reference = counting_values(10000);
  // The last element of the first piece, the first of the second, the first of shard 1's second
  // piece, and the very last element.
  for (size_t e : {4095, 4096, 9096, 9999}) device[e] += 1;
  const auto bytes = board.bytes(device);
  for (const ReferenceValues& values : {ReferenceValues(reference), computed_reference(reference)}) {
    EXPECT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, bytes, values, Tolerance{0, 0})),
              "numerical comparison failed for 4/10000 logical shard values (maximum absolute error 1): "
              "[(4095, 4096.0, 4097.0, 1.0), (4096, 4097.0, 4098.0, 1.0), (9096, 9097.0, 9098.0, 1.0), "
              "(9999, 10000.0, 10001.0, 1.0)]");
  }
}

// The 70 elements fill two seen-words, the second of them partly. Elements 62 and 63 close word 0,
// 64 opens word 1, and 68 lies in its used part.
TEST(OutputCheck, MissingElementsAtWordBoundaries) {
  // [35, 2] over 35 tiles: shard s holds elements 2 s and 2 s + 1.
  struct MissingCase {
    // Erasing by position from the highest down keeps the lower positions pointing at their
    // original shards.
    std::vector<size_t> dropped_shards;  // highest first
    const char* expected;
  };
  const MissingCase cases[] = {
      {{31}, "output does not contain logical element 62"},
      {{32}, "output does not contain logical element 64"},
      {{34}, "output does not contain logical element 68"},
      {{33, 10}, "output does not contain logical element 20"},
  };
  for (const MissingCase& c : cases) {
    Board board({35, 2}, Precision::f32(), Layout::row_sharded(35));
    const std::vector<float> values = counting_values(70);
    const auto bytes = board.bytes(values);
    const ReferenceValues reference(values);
    // The intact board must pass first, so the later failure comes from the dropped shards alone.
    ASSERT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, bytes, reference, Tolerance{})),
              "maximum 0");
    for (size_t shard : c.dropped_shards) {
      board.out.tensor.shards.erase(board.out.tensor.shards.begin() + static_cast<ptrdiff_t>(shard));
    }
    EXPECT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, bytes, reference, Tolerance{})),
              c.expected);
  }
}

// [2, 5] in F16 on one tile and a replica of it on tile 77 whose bytes hold
// other values: under Cosine the device value of an element is the one of
// the last shard that holds it.
TEST(OutputCheck, ReplicasLeaveTheLastShardsValueForCosine) {
  // Against the first reference row, the off row gives 99 / sqrt(9801 + 169 + 25 + 4 + 1) = 99 /
  // 100. Its second row is half the reference's, so that row's similarity is 1.
  const std::vector<float> reference = {1, 0, 0, 0, 0, 2, 4, 6, 8, 10};
  const std::vector<float> off = {99, 13, 5, 2, 1, 1, 2, 3, 4, 5};  // similarity 99/100 with the first row
  struct ReplicaCase {
    bool replica_last;
    const char* printed;
    const char* expected;
  };
  const ReplicaCase cases[] = {
      {true, "referenceMinimumCosineSimilarity=0.990000000\n",
       "minimum embedding cosine similarity 0.99 must exceed 0.99"},
      {false, "referenceMinimumCosineSimilarity=1.000000000\n", "maximum 98"},
  };
  for (const ReplicaCase& c : cases) {
    Board board({2, 5}, Precision::f16(), Layout::row_sharded(1));
    diagnostic::DiagnosticShard replica = board.out.tensor.shards[0];
    replica.physical_tile = 77;
    // A second 20-byte slice for the replica's tile, holding the same ten F16 values.
    board.slices().push_back({77, replica.address, 20, 20});
    board.out.tensor.shards.push_back(replica);
    std::vector<uint8_t> bytes = board.bytes(reference);
    const std::vector<uint8_t> other = board.bytes(off);
    // The replica's bytes are overwritten with those the off values pack to. The original keeps
    // the reference values.
    std::copy(other.begin() + 8, other.begin() + 28, bytes.begin() + 28);
    // With the replica walked first, the original's reference values win in the second walk, and
    // every similarity is 1.
    if (!c.replica_last) std::swap(board.out.tensor.shards[0], board.out.tensor.shards[1]);
    ::testing::internal::CaptureStdout();
    auto r = verify_logical_output(board.app, board.out.tensor, bytes, ReferenceValues(reference), Cosine{0.99});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.replica_last;
    // In both orders every element is visited twice (20 visits, 10 elements), which makes
    // verify_logical_output read the shards again in order. The maximum of 98 = 99 - 1 comes from
    // the replica's visit even when its value loses.
    EXPECT_EQ(check_outcome(r), c.expected) << c.replica_last;
  }
}

// Two shards hold the same ten elements, and each visit is counted and listed on its own: 2 of 20,
// with element 4 listed twice.
TEST(OutputCheck, RepeatedElementsCountEveryVisit) {
  Board board({2, 5}, Precision::f16(), Layout::row_sharded(1));
  diagnostic::DiagnosticShard replica = board.out.tensor.shards[0];
  replica.physical_tile = 77;
  board.slices().push_back({77, replica.address, 20, 20});
  board.out.tensor.shards.push_back(replica);
  std::vector<float> device = counting_values(10);
  device[4] = 9;
  const std::vector<float> reference = counting_values(10);
  EXPECT_EQ(check_outcome(verify_logical_output(board.app, board.out.tensor, board.bytes(device),
                                                ReferenceValues(reference), Tolerance{0, 0})),
            "numerical comparison failed for 2/20 logical shard values (maximum absolute error 4): "
            "[(4, 5.0, 9.0, 4.0), (4, 5.0, 9.0, 4.0)]");
}

// Enough shards, mismatches, replicas and gaps that threads interleave.
enum class Change { None, DropShard, ReplicateWithOtherValues };

struct Scenario {
  const char* name;
  std::vector<uint32_t> shape;
  Layout layout;
  OutputCheck check;
  Change change;
};

// Gives every shard a replica on a tile of its own whose bytes come after
// all the originals; returns where the replicas' bytes start.
uint64_t add_replicas(Board& board) {
  auto& shards = board.out.tensor.shards;
  const size_t originals = shards.size();
  // The end of the last original slice. Each replica's slice is moved that far on, so all replica
  // bytes follow all originals.
  const uint64_t end = board.slices().back().file_offset + board.slices().back().length;
  for (size_t i = 0; i < originals; ++i) {
    diagnostic::DiagnosticShard replica = shards[i];
    // Tiles 500 + i keep each replica on a tile of its own, apart from the originals.
    replica.physical_tile = static_cast<uint16_t>(500 + i);
    vyr_package::RegionSlice slice = board.slices()[i];
    slice.tile = replica.physical_tile;
    slice.file_offset += end;
    board.slices().push_back(slice);
    shards.push_back(replica);
  }
  return end;
}

// Uses the error's debug text instead of check_outcome's message, so any difference in detail
// between runs shows.
std::string full_outcome(const std::expected<float, AnyError>& r) {
  return r ? fmt::format("maximum {}", *r) : vyr_support::debug(r.error());
}

TEST(OutputCheck, SameResultWithOneOrManyThreads) {
  const Scenario scenarios[] = {
      {"amp, mismatches", {64, 40}, Layout::amp_left(16, 8), Tolerance{0.25f, 0.0f}, Change::None},
      {"block-major, mismatches", {40, 256}, Layout::block_major_matrix(16, 4), Tolerance{0.25f, 0.0f}, Change::None},
      {"rows, a shard dropped", {64, 40}, Layout::row_sharded(16), Tolerance{0.25f, 0.0f}, Change::DropShard},
      {"rows, cosine", {64, 40}, Layout::row_sharded(16), Cosine{0.5}, Change::None},
      {"rows, cosine, replicas holding other values", {1024, 128}, Layout::row_sharded(16), Cosine{0.5},
       Change::ReplicateWithOtherValues},
  };
  for (const Scenario& s : scenarios) {
    Board board(s.shape, Precision::f16(), s.layout);
    const size_t n = board.out.tensor.shape[0] * board.out.tensor.shape[1];
    std::vector<float> device(n);
    std::vector<float> reference(n);
    for (size_t i = 0; i < n; ++i) {
      // Where i % 7 == 3, the device value is raised by i % 5. With atol 0.25, i = 3 mismatches by
      // 3, while i = 10 is raised by 0 and passes.
      reference[i] = static_cast<float>(i % 97) * 0.5f + 1.0f;
      device[i] = reference[i] + (i % 7 == 3 ? static_cast<float>(i % 5) : 0.0f);
    }
    std::vector<uint8_t> bytes;
    if (s.change == Change::ReplicateWithOtherValues) {
      // The returned end plus 8 is where the replica bytes begin in this scenario's packed output.
      // From there on, the bytes come from values raised by 0, 0.25 or 0.5 by i % 3.
      const uint64_t replicas = 8 + add_replicas(board);
      bytes = board.bytes(device);
      std::vector<float> other = device;
      for (size_t i = 0; i < n; ++i) other[i] += static_cast<float>(i % 3) * 0.25f;
      const std::vector<uint8_t> other_bytes = board.bytes(other);
      std::copy(other_bytes.begin() + static_cast<ptrdiff_t>(replicas), other_bytes.end(),
                bytes.begin() + static_cast<ptrdiff_t>(replicas));
    } else {
      bytes = board.bytes(device);
    }
    // Reversing the shards makes the walk order differ from the index order.
    std::reverse(board.out.tensor.shards.begin(), board.out.tensor.shards.end());
    // Removed after the reversal, so it is the shard sixth in walk order that goes missing.
    if (s.change == Change::DropShard) board.out.tensor.shards.erase(board.out.tensor.shards.begin() + 5);
    auto run = [&](size_t threads) {
      return on_threads(threads, [&] {
        ::testing::internal::CaptureStdout();
        auto r = verify_logical_output(board.app, board.out.tensor, bytes, ReferenceValues(reference), s.check);
        return full_outcome(r) + ::testing::internal::GetCapturedStdout();
      });
    };
    const std::string one = run(1);
    // Each scenario must report something other than a clean match, or the comparison between
    // thread counts would show nothing.
    EXPECT_FALSE(one.starts_with("maximum 0")) << s.name << ": " << one;
    // Eight threads are run several times, because interleavings differ between runs.
    for (int attempt = 0; attempt < 4; ++attempt) EXPECT_EQ(run(8), one) << s.name;
  }
}

TEST(OutputCheck, ReportsProgressByShard) {
  // A zero interval lets every advance log an event, so the last one must show all 4 shards done.
  const vyr_support::progress::IntervalScope every_step(vyr_support::progress::Clock::duration::zero());
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  Board board({8, 6}, Precision::f16(), Layout::row_sharded(4));
  const std::vector<float> values = counting_values(48);
  ASSERT_TRUE(
      verify_logical_output(board.app, board.out.tensor, board.bytes(values), ReferenceValues(values), Tolerance{}));
  const auto events = capture.find("progress");
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.field_text("task"), "output shards");
    EXPECT_EQ(event.field_text("total"), "4");
    EXPECT_EQ(event.field_text("elements"), "48");
  }
  EXPECT_EQ(events.back().field_text("done"), "4");
}

}  // namespace
