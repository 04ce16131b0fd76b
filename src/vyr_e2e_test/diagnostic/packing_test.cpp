/*
 * Tests the diagnostic packing code. It covers packing host tensor values into binding byte
 * images, walking a shard's elements as runs and sites, bounding runs and file ranges against
 * 64-bit overflow, and the errors packing reports. Most tests build one tensor with bound_tensor,
 * pack counting values with pack_one, and read the bytes back by an independent path: either the
 * element visitor or the storage module's own coordinate maps, with slice i read as shard i.
 * Table-driven tests break one field of a valid binding per case and compare the error text. The
 * last test checks that the packed image does not depend on the TBB thread count.
 */
#include "vyr_e2e_test/diagnostic/packing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <tbb/global_control.h>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;
using vyr_codegen::storage::amp_matrix_coordinates;
using vyr_codegen::storage::block_major_matrix_coordinates;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;
using vyr_e2e_test::testing::counting_tensor;

// The largest 64-bit offset, used to put binding and file offsets right at the edge of unsigned
// arithmetic so the overflow checks can be probed byte by byte.
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

// Reduces a packing result to one string, "success" or the error message, so one expected text in
// a table covers both outcomes.
std::string error_text(const std::expected<std::vector<uint8_t>, AnyError>& r) {
  return r ? std::string("success") : r.error().message();
}

// The value map holds only this tensor's values under its ValueId, and the binding and its
// metadata are passed as one-element spans, so any result or error comes from this tensor alone.
std::expected<std::vector<uint8_t>, AnyError> pack_one(const BoundTensor& b, const HostTensor& values) {
  TensorMap tensors{{b.tensor.value, values}};
  return pack_bindings(std::span(&b.binding, 1), std::span(&b.tensor, 1), tensors);
}

// One layout to check packing against: a logical shape, an element precision, and the layout that
// decides shards, padding and slot order.
struct LayoutCase {
  const char* name;
  std::vector<uint32_t> shape;
  Precision precision;
  Layout layout;
};

// Covers row-sharded, logical-linear, AMP and block-major orders in F16 and F32. Names ending in
// "padded" mark cases whose storage must contain padding slots, which the storage test asserts.
std::vector<LayoutCase> layout_cases() {
  return {
      {"row-major", {6, 5}, Precision::f16(), Layout::row_sharded(3)},
      {"row-major f32", {2, 3, 4}, Precision::f32(), Layout::row_sharded(3)},
      {"linear", {5, 7}, Precision::f16(), Layout::logical_linear(4, 5)},
      {"amp padded", {8, 24}, Precision::f16(), Layout::amp_left(32, 2)},
      {"amp", {4, 32}, Precision::f32(), Layout::amp_left(8, 2)},
      {"block-major padded", {20, 100}, Precision::f16(), Layout::block_major_matrix(16, 2)},
  };
}

// Every element packed into a binding is found again at its logical index.
TEST(PackBindings, PackingThenVisitingGivesBackEveryElement) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const BoundTensor b = bound_tensor("x", ValueId(3), c.shape, c.precision, c.layout);
    const HostTensor values = counting_tensor(c.shape);
    auto image = pack_one(b, values);
    ASSERT_TRUE(image) << image.error().message();
    // The image must match the binding's declared byte length exactly, padding included.
    EXPECT_EQ(image->size(), b.binding.byte_len().value());

    // One counter per logical element. After the walk every counter must be 1, so an element the
    // visitor skips or reaches twice fails at its own index.
    std::vector<int> visits(values.values.size(), 0);
    auto walked = visit_binding_elements(b.binding, 0, b.tensor,
                                         [&](uint64_t e, uint64_t start, uint64_t end) -> std::expected<void, AnyError> {
                                           EXPECT_EQ(end - start, c.precision.bytes());
                                           // Decodes the visited bytes straight out of the image,
                                           // so the check covers both where pack_bindings wrote
                                           // and where the visitor looks.
                                           auto d = decode_value(std::span(*image).subspan(start, end - start),
                                                                 c.precision);
                                           EXPECT_EQ(d.value(), values.values.at(e)) << e;
                                           ++visits.at(e);
                                           return {};
                                         });
    ASSERT_TRUE(walked) << walked.error().message();
    for (size_t e = 0; e < visits.size(); ++e) EXPECT_EQ(visits[e], 1) << e;
  }
}

// Reads the matrix element a storage slot of a rank-2 shard holds, by the
// storage module's own coordinate maps; padding slots read as nothing.
std::optional<uint64_t> slot_element(const BoundTensor& b, const DiagnosticShard& s, uint32_t slot) {
  const ShardExtent& r = s.shard.extents[0];
  const ShardExtent& c = s.shard.extents[1];
  // Physical widths give the stored grid that the slot indexes; logical widths, checked below,
  // mark which cells hold real elements.
  const uint32_t rows = r.physical_width();
  const uint32_t columns = c.physical_width();
  const auto& order = s.shard.tensor_type.format.layout.order;
  std::pair<uint32_t, uint32_t> rc;
  // Row-major slots run along the physical row, so with 4 physical columns slot 5 is local (1, 1).
  // AMP and block-major orders ask the storage module instead, and .value() throws if it reports
  // an error.
  if (order.is_row_major()) {
    rc = {slot / columns, slot % columns};
  } else if (auto amp = order.amp()) {
    rc = amp_matrix_coordinates(*amp, b.tensor.precision, rows, columns, slot).value();
  } else {
    rc = block_major_matrix_coordinates(*order.block_major(), b.tensor.precision, rows, columns, slot).value();
  }
  // A cell past either logical width is padding.
  if (rc.first >= r.logical_width() || rc.second >= c.logical_width()) return std::nullopt;
  // Local coordinates are shifted by each extent's start and flattened with the tensor's column
  // count. In the padded row-major case (rows from 2, 3 columns), local (1, 1) gives (2 + 1) * 3 +
  // 0 + 1 = 10.
  return static_cast<uint64_t>(r.start + rc.first) * b.tensor.shape[1] + c.start + rc.second;
}

TEST(PackBindings, BytesLieWhereTheShardStorageKeepsThem) {
  for (const LayoutCase& c : layout_cases()) {
    // Only rank-2 shapes have the row and column extents slot_element reads, so the 3-D F32 case
    // is skipped.
    if (c.shape.size() != 2) continue;
    SCOPED_TRACE(c.name);
    const BoundTensor b = bound_tensor("x", ValueId(0), c.shape, c.precision, c.layout);
    const HostTensor values = counting_tensor(c.shape);
    auto image = pack_one(b, values);
    ASSERT_TRUE(image) << image.error().message();
    const uint32_t w = c.precision.bytes();
    size_t padding_slots = 0;
    for (size_t i = 0; i < b.tensor.shards.size(); ++i) {
      // Slice i is read as the storage of shard i. Its length divided by the element width gives
      // the slot count, padding slots included.
      const auto& slice = b.binding.slices[i];
      for (uint32_t slot = 0; slot < slice.length / w; ++slot) {
        auto stored = decode_value(std::span(*image).subspan(slice.file_offset + slot * w, w), c.precision).value();
        if (auto e = slot_element(b, b.tensor.shards[i], slot)) {
          EXPECT_EQ(stored, values.values[*e]) << "shard " << i << " slot " << slot;
        } else {
          ++padding_slots;
          // Padding must hold zero rather than whatever the buffer held before.
          EXPECT_EQ(stored, 0.0f) << "padding of shard " << i << " slot " << slot;
        }
      }
    }
    // A "padded" case that produced no padding slot would never exercise the padding branch, so it
    // fails as well.
    if (std::string(c.name).ends_with("padded")) {
      EXPECT_GT(padding_slots, 0u);
    }
  }
}

TEST(ShardElements, PaddedRowMajorShard) {
  // Rows [2, 4) of a [4, 3] F16 tensor, columns padded to 4.
  DiagnosticTensor tensor{{4, 3}, {}, "x", ValueId(0), Precision::f16()};
  DiagnosticShard shard;
  shard.shard.tensor_type = vyr_codegen::tensor::layout::TensorType::make({4, 3}, Precision::f16(), Layout::row_sharded(2));
  // Each extent lists its axis, start, logical end and physical end: rows 2 to 4, and columns 0 to
  // 3 stored 4 wide.
  shard.shard.extents = {{0, 2, 4, 4}, {1, 0, 3, 4}};
  auto sites = shard_elements(tensor, shard);
  ASSERT_TRUE(sites) << sites.error().message();
  // Sites pair a logical element with its byte offset in the shard. Elements 6 to 8 fill bytes 0
  // to 4, the slot at byte 6 is padding, and row 3 begins at byte 8 with element 9.
  EXPECT_EQ(*sites, (std::vector<ElementSite>{{6, 0}, {7, 2}, {8, 4}, {9, 8}, {10, 10}, {11, 12}}));
}

// Runs break where a span ends or the window's last axis wraps; each run's
// first element comes from the window coordinates, also after a carry
// through several axes.
TEST(ShardRuns, RunsFollowTheWindow) {
  struct RunCase {
    const char* name;
    std::vector<uint32_t> shape;
    Precision precision;
    std::vector<ShardExtent> extents;
    std::vector<ElementRun> runs;
    std::vector<ElementSite> sites;
  };
  // Runs list first element, a field that is 1 in every case, byte offset in the shard, and
  // element count. In the [2, 4, 6] case the window starts at 0 * 24 + 1 * 6 + 2 = 8, and the next
  // middle-axis row starts at 14. When the middle axis passes its end it wraps back to 1 and
  // carries into the first axis: 24 + 6 + 2 = 32.
  const RunCase cases[] = {
      {"rows 2..4 of [4, 3], columns padded to 4",
       {4, 3},
       Precision::f16(),
       {{0, 2, 4, 4}, {1, 0, 3, 4}},
       {{6, 1, 0, 3}, {9, 1, 8, 3}},
       {{6, 0}, {7, 2}, {8, 4}, {9, 8}, {10, 10}, {11, 12}}},
      {"columns 4..7 of [3, 8]: each row starts a stride further",
       {3, 8},
       Precision::f32(),
       {{0, 0, 3, 3}, {1, 4, 7, 7}},
       {{4, 1, 0, 3}, {12, 1, 12, 3}, {20, 1, 24, 3}},
       {{4, 0}, {5, 4}, {6, 8}, {12, 12}, {13, 16}, {14, 20}, {20, 24}, {21, 28}, {22, 32}}},
      {"a window of [2, 4, 6] whose middle axis carries into the first",
       {2, 4, 6},
       Precision::f32(),
       {{0, 0, 2, 2}, {1, 1, 3, 3}, {2, 2, 4, 4}},
       {{8, 1, 0, 2}, {14, 1, 8, 2}, {32, 1, 16, 2}, {38, 1, 24, 2}},
       {{8, 0}, {9, 4}, {14, 8}, {15, 12}, {32, 16}, {33, 20}, {38, 24}, {39, 28}}},
      {"an empty window", {4, 3}, Precision::f16(), {{0, 2, 2, 4}, {1, 0, 3, 4}}, {}, {}},
  };
  for (const RunCase& c : cases) {
    DiagnosticTensor tensor{c.shape, {}, "x", ValueId(0), c.precision};
    DiagnosticShard shard;
    // The row_sharded(1) layout only supplies the tensor type; the extents set next define the
    // window being walked.
    shard.shard.tensor_type = vyr_codegen::tensor::layout::TensorType::make(c.shape, c.precision, Layout::row_sharded(1));
    shard.shard.extents = c.extents;
    auto runs = ShardRuns::make(tensor, shard);
    ASSERT_TRUE(runs) << c.name << ": " << runs.error().message();
    std::vector<ElementRun> seen;
    // each reports true when the callback let it finish, and the runs must arrive in the listed
    // order.
    EXPECT_TRUE(runs->each([&](const ElementRun& run) {
      seen.push_back(run);
      return true;
    }));
    EXPECT_EQ(seen, c.runs) << c.name;
    // In these cases each run expands to count consecutive elements at successive element-width
    // byte offsets, so sites and runs must agree.
    auto sites = shard_elements(tensor, shard);
    ASSERT_TRUE(sites) << c.name;
    EXPECT_EQ(*sites, c.sites) << c.name;
  }
}

TEST(ShardRuns, StopsWhenTold) {
  DiagnosticTensor tensor{{3, 8}, {}, "x", ValueId(0), Precision::f32()};
  DiagnosticShard shard;
  shard.shard.tensor_type = vyr_codegen::tensor::layout::TensorType::make({3, 8}, Precision::f32(), Layout::row_sharded(1));
  shard.shard.extents = {{0, 0, 3, 3}, {1, 4, 7, 7}};
  auto runs = ShardRuns::make(tensor, shard);
  ASSERT_TRUE(runs);
  int calls = 0;
  // The callback returns false on its second call. each stops there, never reaching the third run,
  // and reports false.
  EXPECT_FALSE(runs->each([&](const ElementRun&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A run is taken whole only when its last element passes every check that
// the element-by-element walk makes.
TEST(BindingShard, RunStartOnlyWhenTheLastElementFits) {
  // One F32 shard of 4 elements, its slice at file offset 8 of a binding
  // that starts at 100: elements at 108, 112, 116, 120.
  BoundTensor b = bound_tensor("x", ValueId(0), {1, 4}, Precision::f32(), Layout::row_sharded(1));
  b.binding.slices[0].file_offset = 8;
  struct StartCase {
    const char* name;
    uint64_t binding_offset;
    uint64_t slice_length;
    ElementRun run;
    uint64_t limit;
    std::optional<uint64_t> start;
  };
  // run_start gives the file offset of the run's first element. It gives nothing when the run's
  // last byte would pass the limit or the slice's length, or when a sum overflows. Run {2, 1, 8,
  // 2} starts at 100 + 8 + 8 = 116 and ends at 124, exactly the limit. In the last case (2^64 -
  // 13) + 8 = 2^64 - 5, and one F32 element ends at 2^64 - 1, so it still fits.
  const StartCase cases[] = {
      {"ends at the limit", 100, 16, {0, 1, 0, 4}, 124, 108},
      {"ends one byte past the limit", 100, 16, {0, 1, 0, 4}, 123, std::nullopt},
      {"a later run", 100, 16, {2, 1, 8, 2}, 124, 116},
      {"ends at the slice's end", 100, 12, {0, 1, 0, 3}, 1000, 108},
      {"ends past the slice's end", 100, 12, {0, 1, 0, 4}, 1000, std::nullopt},
      {"start overflows", u64_max - 7, 16, {0, 1, 0, 1}, u64_max, std::nullopt},
      {"ends at 2^64 - 1", u64_max - 12, 16, {0, 1, 0, 1}, u64_max, u64_max - 4},
  };
  for (const StartCase& c : cases) {
    // The same BoundTensor is reused, so each case sets its own slice length before the walk is
    // built from it.
    b.binding.slices[0].length = c.slice_length;
    auto walk = binding_shard(b.binding, c.binding_offset, b.tensor, b.tensor.shards[0]);
    ASSERT_TRUE(walk) << c.name;
    EXPECT_EQ(walk->run_start(c.run, c.limit), c.start) << c.name;
  }
}

TEST(ShardElements, StorageErrorsPassThrough) {
  DiagnosticTensor tensor{{4, 3}, {}, "x", ValueId(0), Precision::f16()};
  DiagnosticShard shard;
  shard.shard.tensor_type = vyr_codegen::tensor::layout::TensorType::make({4, 3}, Precision::f16(), Layout::row_sharded(2));
  // A logical end past the physical end is no valid window.
  shard.shard.extents = {{0, 2, 5, 4}, {1, 0, 3, 4}};
  auto sites = shard_elements(tensor, shard);
  ASSERT_FALSE(sites);
  // The storage module's message comes back unchanged, with no diagnostic prefix.
  EXPECT_EQ(sites.error().message(), "view extents are not a valid subset of the shard");
}

TEST(VisitBindingElements, BindingOffsetShiftsEveryRange) {
  const BoundTensor b = bound_tensor("x", ValueId(0), {2, 2}, Precision::f32(), Layout::row_sharded(1));
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> seen;
  auto walked = visit_binding_elements(b.binding, 100, b.tensor, [&](uint64_t e, uint64_t s, uint64_t end) {
    seen.emplace_back(e, s, end);
    return std::expected<void, AnyError>{};
  });
  ASSERT_TRUE(walked);
  // With one F32 shard at file offset 0 and binding offset 100, element e covers [100 + 4e, 104 +
  // 4e).
  EXPECT_EQ(seen, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
                      {0, 100, 104}, {1, 104, 108}, {2, 108, 112}, {3, 112, 116}}));
}

TEST(VisitBindingElements, VisitorErrorEndsTheWalk) {
  const BoundTensor b = bound_tensor("x", ValueId(0), {2, 2}, Precision::f32(), Layout::row_sharded(1));
  int calls = 0;
  auto walked = visit_binding_elements(b.binding, 0, b.tensor, [&](uint64_t, uint64_t, uint64_t) {
    // The first visit fails, so calls staying at 1 shows the walk stops at once and returns the
    // visitor's error as its own.
    ++calls;
    return std::expected<void, AnyError>(std::unexpected(AnyError(DiagnosticError::plain(DiagnosticError::Kind::TruncatedValue))));
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "truncated diagnostic value");
  EXPECT_EQ(calls, 1);
}

TEST(VisitBindingElements, TensorWithoutShardsVisitsNothingEvenWithoutSlices) {
  BoundTensor b = bound_tensor("x", ValueId(0), {2, 2}, Precision::f32(), Layout::row_sharded(1));
  // With no shards there is nothing to look up, so the missing slices are never noticed and the
  // walk succeeds.
  b.tensor.shards.clear();
  b.binding.slices.clear();
  auto walked = visit_binding_elements(b.binding, 0, b.tensor, [](uint64_t, uint64_t, uint64_t) {
    ADD_FAILURE() << "visited";
    return std::expected<void, AnyError>{};
  });
  EXPECT_TRUE(walked);
}

TEST(VisitBindingElements, OffsetArithmeticOverflow) {
  // One F16 element at offset 0 of its slice.
  BoundTensor b = bound_tensor("x", ValueId(0), {1, 1}, Precision::f16(), Layout::row_sharded(1));
  auto walk = [&](uint64_t binding_offset) {
    auto r = visit_binding_elements(b.binding, binding_offset, b.tensor,
                                    [](uint64_t, uint64_t, uint64_t) { return std::expected<void, AnyError>{}; });
    return r ? std::string("success") : r.error().message();
  };
  EXPECT_EQ(walk(u64_max - 2), "success");  // ends exactly at 2^64 - 1
  // The start 2^64 - 2 fits, but adding the 2-byte width overflows, which is reported as the range
  // overflowing.
  EXPECT_EQ(walk(u64_max - 1), "binding file range overflows");
  EXPECT_EQ(walk(u64_max), "binding file range overflows");
  b.binding.slices[0].file_offset = 1;
  EXPECT_EQ(walk(u64_max - 1), "binding file range overflows");  // start 2^64 - 1 still fits
  // Here binding offset plus file offset already overflows, which has its own message, distinct
  // from the end overflowing.
  EXPECT_EQ(walk(u64_max), "binding file offset overflows");
}

TEST(PackBindings, Failures) {
  const HostTensor values = counting_tensor({4, 4});
  struct Case {
    const char* name;
    void (*change)(BoundTensor&);
    const char* expected;
  };
  // Each case breaks one thing in a valid 4x4 F16 binding with two row shards, holding elements 0
  // to 7 and 8 to 15. Slices are matched to shards by tile and address, so moving either one
  // leaves the shard without a slice, even though the moved slice still covers it. A shard absent
  // from the metadata is reported by the first logical element nothing stores: 8 here, and 0 when
  // no shard is left.
  const Case cases[] = {
      {"no metadata", [](BoundTensor& b) { b.tensor.name = "other"; }, "diagnostic metadata for x is missing"},
      {"slice at another address",
       [](BoundTensor& b) { b.binding.slices[1].address -= 2; },  // still covers the shard
       "binding slice for x shard is missing"},
      {"slice on another tile", [](BoundTensor& b) { b.binding.slices[0].tile += 1; },
       "binding slice for x shard is missing"},
      {"no slices", [](BoundTensor& b) { b.binding.slices.clear(); }, "binding slice for x shard is missing"},
      {"slice one byte short", [](BoundTensor& b) { b.binding.slices[1].length -= 1; },
       "logical element exceeds binding x shard"},
      {"region size overflows", [](BoundTensor& b) { b.binding.slices[1].file_offset = u64_max - 4; },
       "invalid package: binding x file range overflows"},
      {"a shard missing from the metadata", [](BoundTensor& b) { b.tensor.shards.erase(b.tensor.shards.begin() + 1); },
       "binding x does not store logical element 8"},
      {"no shards", [](BoundTensor& b) { b.tensor.shards.clear(); }, "binding x does not store logical element 0"},
  };
  for (const Case& c : cases) {
    BoundTensor b = bound_tensor("x", ValueId(0), {4, 4}, Precision::f16(), Layout::row_sharded(2));
    c.change(b);
    EXPECT_EQ(error_text(pack_one(b, values)), c.expected) << c.name;
  }
  // The unchanged binding packs, so each failure above comes from its own change alone.
  BoundTensor exact = bound_tensor("x", ValueId(0), {4, 4}, Precision::f16(), Layout::row_sharded(2));
  EXPECT_EQ(error_text(pack_one(exact, values)), "success");
}

TEST(PackBindings, ZeroElementTensorPacksToItsZeroRegion) {
  BoundTensor b = bound_tensor("x", ValueId(0), {1, 4}, Precision::f16(), Layout::row_sharded(1));
  b.tensor.shape = {0, 4};
  b.tensor.shards.clear();
  // The tensor now has no elements and no shards, but the binding keeps the 8-byte slice made for
  // shape {1, 4}. The image keeps that length, all zeros.
  auto image = pack_one(b, HostTensor{{0, 4}, {}});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(*image, std::vector<uint8_t>(8, 0));
}

TEST(PackBindings, ReplicasAreWrittenAtEverySlice) {
  BoundTensor b = bound_tensor("x", ValueId(0), {2, 3}, Precision::f16(), Layout::row_sharded(1));
  DiagnosticShard replica = b.tensor.shards[0];
  // The replica copies the shard, address included, and differs only in tile. It therefore needs
  // its own slice on tile 77, placed at file bytes 12 to 24.
  replica.physical_tile = 77;
  b.tensor.shards.push_back(replica);
  b.binding.slices.push_back({77, replica.address, 12, 12});
  auto image = pack_one(b, counting_tensor({2, 3}));
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 24u);
  // Both halves hold the same six F16 values. The last one, at byte 22, is 6, the final value of
  // the counting tensor.
  EXPECT_TRUE(std::equal(image->begin(), image->begin() + 12, image->begin() + 12));
  EXPECT_EQ(decode_value(std::span(*image).subspan(22, 2), Precision::f16()).value(), 6.0f);
}

TEST(PackInputs, WeightsFirstThenInputs) {
  const BoundTensor x = bound_tensor("x", ValueId(0), {2, 2}, Precision::f32(), Layout::row_sharded(1));
  const BoundTensor w = bound_tensor("w", ValueId(1), {2, 1}, Precision::f16(), Layout::row_sharded(1));
  const BoundTensor v = bound_tensor("v", ValueId(2), {1, 1}, Precision::f8f143(0), Layout::row_sharded(1));
  vyr_package::Application app;
  app.inputs = {x.binding};
  app.weights = {w.binding, v.binding};
  // One metadata list serves inputs and weights alike, and each binding finds its entry by name.
  const std::vector<DiagnosticTensor> metadata = {x.tensor, w.tensor, v.tensor};
  const TensorMap tensors{{ValueId(0), counting_tensor({2, 2})},
                          {ValueId(1), counting_tensor({2, 1}, 5.0f)},
                          {ValueId(2), counting_tensor({1, 1}, -1.5f)}};
  auto images = pack_inputs(app, metadata, tensors);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(images->weights, (std::vector<uint8_t>{0x00, 0x45, 0x00, 0x46, 0xC4}));  // 5, 6 in F16; -1.5 in F8
  // x is 2x2 F32, 16 bytes. Byte 3 is the high byte of its first value, 1.0, in little-endian
  // order.
  EXPECT_EQ(images->inputs.size(), 16u);
  EXPECT_EQ(images->inputs[3], 0x3F);  // 1.0f
  // A copy of a weight binding, renamed to a name no metadata carries, makes the whole call fail.
  app.weights.push_back(app.weights[0]);
  app.weights.back().name = "unknown";
  auto failed = pack_inputs(app, metadata, tensors);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "diagnostic metadata for unknown is missing");
}

TEST(PackBindings, SameImageForOneAndManyThreads) {
  std::vector<BoundTensor> bound;
  TensorMap tensors;
  // Twenty-four F16 tensors cycle through AMP, block-major and row-sharded layouts with growing
  // widths, so the work spans many bindings of different sizes.
  for (uint32_t i = 0; i < 24; ++i) {
    const Layout layout = i % 3 == 0 ? Layout::amp_left(32, 4) : i % 3 == 1 ? Layout::block_major_matrix(16, 2)
                                                                            : Layout::row_sharded(4);
    bound.push_back(bound_tensor("t" + std::to_string(i), ValueId(i), {16, 40 + 8 * i}, Precision::f16(), layout));
    tensors.emplace(ValueId(i), counting_tensor({16, 40 + 8 * i}, static_cast<float>(i)));
  }
  std::vector<vyr_package::Binding> bindings;
  std::vector<DiagnosticTensor> metadata;
  for (const auto& b : bound) {
    bindings.push_back(b.binding);
    metadata.push_back(b.tensor);
  }
  std::vector<std::vector<uint8_t>> images;
  for (int threads : {1, 8}) {
    // The parallelism cap lasts only for this loop iteration, while pack_bindings runs. The images
    // made under one thread and under eight must be byte-for-byte equal.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto image = pack_bindings(bindings, metadata, tensors);
    ASSERT_TRUE(image) << image.error().message();
    images.push_back(std::move(*image));
  }
  EXPECT_EQ(images[0], images[1]);
}

}  // namespace
