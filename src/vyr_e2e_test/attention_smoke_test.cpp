/*
 * Tests for the FlashAttention smoke check: how query rows split into partitions, how the query,
 * key and value input images are laid out, the output verifier measured against an independently
 * computed reference, and one full run on a simulated card. The helpers work as a set. `binding`
 * builds slices that sit back to back, partition-major. `expected_output` writes a
 * double-precision reference in that same slice order. `verify_application` pairs a query binding
 * with a matching "output.0" binding, and `verify` captures the standard output printed around
 * `verify_output`.
 */
#include "vyr_e2e_test/attention_smoke.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/gaussian.hpp"

namespace {

using namespace vyr_e2e_test::attention;
using vyr_e2e_test::run_attention_smoke;

std::string error_of(const std::expected<void, vyr_support::AnyError>& r) {
  return r ? std::string("success") : r.error().message();
}
template <class T>
std::string error_of(const std::expected<T, vyr_support::AnyError>& r) {
  return r ? std::string("success") : r.error().message();
}

// Reads a little-endian binary16 value at byte offset `at`; both `at` and `at + 1` must lie inside
// the image.
uint16_t f16_at(const std::vector<uint8_t>& image, uint64_t at) {
  return static_cast<uint16_t>(image[at] | image[at + 1] << 8);
}

// One slice per head and partition, back to back, each `rows` x 80
// binary16 elements; `extra` empty slices first.
vyr_package::Binding binding(std::string name, uint32_t partitions, uint64_t slice_bytes, uint32_t extra = 0) {
  vyr_package::Binding b{std::move(name), "f16", {}, {}};
  uint64_t offset = 0;
  // Each `extra` slice takes index 0, offset 0 and length 0, so the real slices that follow still
  // start at offset 0.
  for (uint32_t i = 0; i < extra; ++i) b.slices.push_back({0, 0x60000, 0, 0});
  for (uint32_t s = 0; s < heads * partitions; ++s) {
    b.slices.push_back({s, 0x60000, offset, slice_bytes});
    offset += slice_bytes;
  }
  return b;
}

TEST(AttentionPartitions, StartsAndRowCounts) {
  struct Case {
    uint32_t partitions;
    std::vector<uint32_t> starts, rows;
  };
  // Each case lists the expected first rows and row counts for 17 rows. Where 17 does not divide
  // evenly, the leftover rows go to the first partitions: three partitions give 6, 6 and 5, and
  // four give 5, 4, 4 and 4.
  const Case cases[] = {
      {1, {0}, {17}}, {2, {0, 9}, {9, 8}}, {3, {0, 6, 12}, {6, 6, 5}}, {4, {0, 5, 9, 13}, {5, 4, 4, 4}}};
  for (const Case& c : cases) {
    for (uint32_t p = 0; p < c.partitions; ++p) {
      EXPECT_EQ(partition_start(c.partitions, p), c.starts[p]) << c.partitions << " " << p;
      EXPECT_EQ(partition_rows(c.partitions, p), c.rows[p]) << c.partitions << " " << p;
    }
  }
}

TEST(AttentionInputs, ValuesAreQuarterGaussiansRoundedToF16) {
  // gaussian(seed, 0) scaled by 0.25 and rounded to nearest-even binary16.
  EXPECT_EQ(input_bits(query_seed, 0),
            vyr_e2e_test::diagnostic::f16_bits_from_f32(vyr_e2e_test::gaussian(0x6174746E5F71, 0) * 0.25f));
  // The three tensors use different seeds, so the same element index yields different values.
  EXPECT_NE(input_bits(query_seed, 0), input_bits(key_seed, 0));
}

TEST(AttentionInputs, QueryWithOnePartitionHoldsEveryRowInOneSlice) {
  // With one partition, slice h holds head h. Its element at (row, column) sits at byte 2 * (row *
  // 80 + column) and takes flat input index (17h + row) * 72 + column.
  auto image = query_image(binding("query", 1, 17 * 80 * 2));
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 4u * 17 * 80 * 2);
  const uint64_t slice = 17 * 80 * 2;
  // Head 1, row 3, column 5.
  EXPECT_EQ(f16_at(*image, slice + 2 * (3 * 80 + 5)), input_bits(query_seed, (17 + 3) * 72 + 5));
  // Head 3, row 16, column 71 (the last real column); padding stays zero.
  EXPECT_EQ(f16_at(*image, 3 * slice + 2 * (16 * 80 + 71)), input_bits(query_seed, (51 + 16) * 72 + 71));
  EXPECT_EQ(f16_at(*image, 3 * slice + 2 * (16 * 80 + 72)), 0);
  // Head 0, row 1, column 79 is a padding element, so it stays zero.
  EXPECT_EQ(f16_at(*image, 2 * (80 + 79)), 0);
}

TEST(AttentionInputs, QueryWithTwoPartitionsSplitsRowsNineAndEight) {
  auto image = query_image(binding("query", 2, 9 * 80 * 2));
  ASSERT_TRUE(image) << image.error().message();
  // Slice index is 4 * partition + head, and each slice holds 9 rows of 80 elements, which is 1440
  // bytes.
  const uint64_t slice = 9 * 80 * 2;
  // Slice 5: head 1, partition 1, whose first row is row 9.
  EXPECT_EQ(f16_at(*image, 5 * slice), input_bits(query_seed, (17 + 9) * 72));
  // Its ninth row would be row 17: filled all the same.
  EXPECT_EQ(f16_at(*image, 5 * slice + 2 * (8 * 80)), input_bits(query_seed, (17 + 17) * 72));
}

TEST(AttentionInputs, QueryAndSliceErrors) {
  EXPECT_EQ(error_of(query_image({"query", "f16", {}, {}})), "attention query has no populated shards");
  auto three = binding("query", 1, 17 * 80 * 2);
  // Leaving one of the four needed slices empty fails the same way as having no slices at all.
  three.slices[3].length = 0;
  EXPECT_EQ(error_of(query_image(three)), "attention query has no populated shards");
  // Empty slices count toward the slice index but not the partitions.
  auto with_empty = binding("query", 1, 17 * 80 * 2, 1);
  EXPECT_EQ(error_of(query_image(with_empty)), "success");
  auto odd = binding("query", 1, 17 * 80 * 2);
  // A slice length of 7 bytes is not a whole number of 2-byte elements.
  odd.slices[2].length = 7;
  EXPECT_EQ(error_of(query_image(odd)), "binding query has a non-F16 slice");
  // Key and value bindings report a different message from query bindings when they have no
  // slices.
  EXPECT_EQ(error_of(key_image({"key", "f16", {}, {}})), "binding has no slices");
  EXPECT_EQ(error_of(value_image({"value", "f16", {}, {}})), "binding has no slices");
  auto odd_key = binding("key", 1, 19 * 80 * 2);
  odd_key.slices[0].length = 3;
  EXPECT_EQ(error_of(key_image(odd_key)), "binding key has a non-F16 slice");
}

TEST(AttentionInputs, PlainKeyRowsOnlyInTheFirstPartition) {
  // There are 8 slices of 3200 bytes each. Slice 2 is head 2 of partition 0, and its local row 19
  // lies past the key rows, so it reads zero.
  const uint64_t slice = 20 * 80 * 2;  // 20 rows: one past the key's 19
  auto image = key_image(binding("key", 2, slice));
  ASSERT_TRUE(image) << image.error().message();
  // Head 2, row 18, column 0: the last key row.
  EXPECT_EQ(f16_at(*image, 2 * slice + 2 * (18 * 80)), input_bits(key_seed, (38 + 18) * 72));
  EXPECT_EQ(f16_at(*image, 2 * slice + 2 * (19 * 80)), 0);
  // Slices of partition 1 hold zeros.
  for (uint64_t at = 4 * slice; at < 8 * slice; at += 2) ASSERT_EQ(f16_at(*image, at), 0) << at;
}

TEST(AttentionInputs, MatrixSlicesFollowTheirStorageArrangement) {
  namespace storage = vyr_codegen::storage;
  using vyr_codegen::tensor::layout::AmpOrder;
  using vyr_codegen::tensor::layout::BlockMajorOrder;
  using vyr_codegen::tensor::layout::Precision;
  // 10240 bytes is exactly a 64 x 80 binary16 matrix. At this size keys follow the transposed AMP
  // order and values follow 64 x 16 block-major order, so element e of a slice holds the input at
  // the coordinates that the storage functions give for e.
  const uint64_t slice = 10240;
  auto keys = key_image(binding("key", 1, slice));
  auto values = value_image(binding("value", 1, slice));
  ASSERT_TRUE(keys && values);
  size_t moved_keys = 0, moved_values = 0;
  for (uint32_t e = 0; e < 64 * 80; ++e) {
    auto k = storage::amp_matrix_coordinates(AmpOrder::TransposedRight, Precision::f16(), 64, 80, e);
    auto v =
        storage::block_major_matrix_coordinates({BlockMajorOrder::Kind::Matrix, 64, 16}, Precision::f16(), 64, 80, e);
    ASSERT_TRUE(k && v);
    const auto expect = [](uint64_t seed, std::pair<uint32_t, uint32_t> rc) -> uint16_t {
      // Coordinates past the 19 key rows or the 72 real columns are padding and must read zero.
      if (rc.first >= 19 || rc.second >= 72) return 0;
      return input_bits(seed, (19 + rc.first) * 72 + rc.second);  // head 1
    };
    ASSERT_EQ(f16_at(*keys, slice + 2 * e), expect(key_seed, *k)) << e;
    ASSERT_EQ(f16_at(*values, slice + 2 * e), expect(value_seed, *v)) << e;
    // Counts the elements whose coordinates differ from plain row-major order.
    moved_keys += *k != std::pair(e / 80, e % 80);
    moved_values += *v != std::pair(e / 80, e % 80);
  }
  // Both arrangements really move elements away from plain rows.
  EXPECT_GT(moved_keys, 0u);
  EXPECT_GT(moved_values, 0u);
  // One byte less is not the matrix: plain rows.
  auto plain = key_image(binding("key", 1, slice - 2));
  ASSERT_TRUE(plain);
  EXPECT_EQ(f16_at(*plain, 2 * (1 * 80 + 3)), input_bits(key_seed, 1 * 72 + 3));
}

// --- output verification ---

float input_f32(uint64_t seed, uint64_t index) {
  return vyr_e2e_test::diagnostic::f32_from_f16_bits(input_bits(seed, index));
}

// The attention output computed independently in double precision, laid
// out like an output binding with `partitions` partitions (f32, rows of 80).
std::vector<uint8_t> expected_output(uint32_t partitions) {
  // Each slice is sized for partition 0, which has the most rows, using 4-byte f32 elements. With
  // 2 partitions that is 9 * 80 * 4 = 2880 bytes.
  const uint64_t slice_bytes = uint64_t{partition_rows(partitions, 0)} * 80 * 4;
  std::vector<uint8_t> out(heads * partitions * slice_bytes, 0);
  for (uint32_t h = 0; h < heads; ++h) {
    for (uint32_t t = 0; t < query_rows; ++t) {
      // `top` tracks the largest score. Subtracting it before `exp` keeps the exponentials from
      // overflowing without changing the softmax result.
      double scores[key_rows], top = -1e300, sum = 0;
      for (uint32_t j = 0; j < key_rows; ++j) {
        double dot = 0;
        for (uint32_t d = 0; d < head_width; ++d) {
          dot += double{input_f32(query_seed, (17 * h + t) * 72 + d)} * input_f32(key_seed, (19 * h + j) * 72 + d);
        }
        scores[j] = dot / std::sqrt(72.0);
        top = std::max(top, scores[j]);
      }
      for (double s : scores) sum += std::exp(s - top);
      // Walks forward to the partition that holds row t. For example, with 2 partitions, row 12
      // falls outside rows 0 to 8, so p becomes 1 and its local row is 12 - 9 = 3.
      uint32_t p = 0;
      while (t >= partition_start(partitions, p) + partition_rows(partitions, p)) ++p;
      for (uint32_t d = 0; d < head_width; ++d) {
        double o = 0;
        for (uint32_t j = 0; j < key_rows; ++j)
          o += std::exp(scores[j] - top) / sum * input_f32(value_seed, (19 * h + j) * 72 + d);
        const float f = static_cast<float>(o);
        // The value goes to slice 4p + h, at the row's position relative to the start of its
        // partition.
        std::memcpy(out.data() + (heads * p + h) * slice_bytes + 4 * ((t - partition_start(partitions, p)) * 80 + d),
                    &f, 4);
      }
    }
  }
  return out;
}

vyr_package::Application verify_application(uint32_t partitions) {
  vyr_package::Application app = vyr_package::Application::make();
  // Only the query binding is given. The output's slice count is checked against this query
  // tiling.
  app.inputs = {binding("query", partitions, uint64_t{partition_rows(partitions, 0)} * 80 * 2)};
  vyr_package::Binding out{"output.0", "f32", {4, 17, 72}, {}};
  const uint64_t slice_bytes = uint64_t{partition_rows(partitions, 0)} * 80 * 4;
  // Output slice s starts at byte s * slice_bytes, which matches the order `expected_output`
  // writes in.
  for (uint32_t s = 0; s < heads * partitions; ++s) out.slices.push_back({s, 0x70000, s * slice_bytes, slice_bytes});
  app.outputs = {out};
  return app;
}

void add_float(std::vector<uint8_t>& out, uint64_t at, float delta) {
  float f;
  std::memcpy(&f, out.data() + at, 4);
  f += delta;
  std::memcpy(out.data() + at, &f, 4);
}

// Standard output is captured even when verification fails, so callers can check that nothing was
// printed.
std::string verify(const vyr_package::Application& app, const std::vector<uint8_t>& output, std::string* printed) {
  ::testing::internal::CaptureStdout();
  auto r = verify_output(app, output);
  *printed = ::testing::internal::GetCapturedStdout();
  return error_of(r);
}

TEST(AttentionVerify, IndependentReferencePassesWithEveryElementChecked) {
  for (uint32_t partitions : {1u, 2u}) {
    std::string printed;
    EXPECT_EQ(verify(verify_application(partitions), expected_output(partitions), &printed), "success");
    // 4896 is 4 * 17 * 72: every real element is checked once, and the padding columns are not.
    EXPECT_EQ(
        printed.rfind("attentionNumericalChecks=4896 maxError=0.000000 rmsError=0.000000 numericalTest=PASS\n", 0), 0u)
        << printed;
  }
}

TEST(AttentionVerify, OneElementBeyondTheMaximumNamesIt) {
  auto output = expected_output(2);
  // Head 1, row 12 (partition 1, its row 3), column 17.
  const uint64_t slice_bytes = 9 * 80 * 4;
  // Slice 5 is partition 1 of head 1, and its local row 3 is query row 12. Adding 0.0125 fails
  // while adding 0.0115 passes, which places the per-element bound between those two values.
  add_float(output, 5 * slice_bytes + 4 * (3 * 80 + 17), 0.0125f);
  std::string printed;
  const std::string message = verify(verify_application(2), output, &printed);
  EXPECT_EQ(message.rfind("FlashAttention numerical verification failed: checks=4896 maxError=0.012", 0), 0u)
      << message;
  EXPECT_NE(message.find(" firstMismatch=Some((1, 12, 17, "), std::string::npos) << message;
  EXPECT_EQ(printed, "");
  // Just under the bound passes.
  output = expected_output(2);
  add_float(output, 5 * slice_bytes + 4 * (3 * 80 + 17), 0.0115f);
  EXPECT_EQ(verify(verify_application(2), output, &printed), "success");
}

TEST(AttentionVerify, UniformErrorFailsOnlyTheRmsTest) {
  auto output = expected_output(1);
  // Adds 0.005 to every real column (element index modulo 80 below 72). No single element crosses
  // the per-element bound, but the RMS error of 0.005 fails, so no first mismatch is named.
  for (uint64_t at = 0; at < output.size(); at += 4) {
    if ((at / 4) % 80 < 72) add_float(output, at, 0.005f);
  }
  std::string printed;
  const std::string message = verify(verify_application(1), output, &printed);
  EXPECT_EQ(message.rfind("FlashAttention numerical verification failed: checks=4896 maxError=0.005", 0), 0u)
      << message;
  EXPECT_NE(message.find(" rmsError=0.005"), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.size() - 19), " firstMismatch=None") << message;
}

TEST(AttentionVerify, NonFiniteDeviceValueFails) {
  auto output = expected_output(1);
  const float nan = std::nanf("");
  // A NaN leaves maxError at 0 but turns rmsError into NaN, and the mismatch report names that
  // element.
  std::memcpy(output.data() + 4 * (2 * 80 + 5), &nan, 4);  // head 0, row 2, column 5
  std::string printed;
  const std::string message = verify(verify_application(1), output, &printed);
  EXPECT_EQ(message.rfind("FlashAttention numerical verification failed: checks=4896 maxError=0.000000 rmsError=NaN "
                          "firstMismatch=Some((0, 2, 5, ",
                          0),
            0u)
      << message;
  EXPECT_EQ(message.substr(message.size() - 7), ", NaN))") << message;
}

TEST(AttentionVerify, OutputBindingErrors) {
  std::string printed;
  auto app = verify_application(2);
  app.outputs[0].name = "output.1";
  EXPECT_EQ(verify(app, expected_output(2), &printed), "attention package has no output.0 binding");
  app = verify_application(2);
  // Dropping the last slice leaves 7 output slices where the 2-partition query needs 8.
  app.outputs[0].slices.pop_back();
  EXPECT_EQ(verify(app, expected_output(2), &printed), "attention output has fewer shards than its query tiling");
  app = verify_application(2);
  // Head 3, row 16 is in slice 7 at local row 7. Its column 71 ends at byte 20160 + 4 * (7 * 80 +
  // 72) = 22688 of the 23040-byte image, and resizing to one byte less cuts off that element's
  // last byte.
  auto short_output = expected_output(2);
  // The last element read (head 3, row 16, column 71) lies one byte past the end.
  short_output.resize(short_output.size() - 9 * 80 * 4 + 4 * (7 * 80 + 72) - 1);
  EXPECT_EQ(verify(app, short_output, &printed), "attention output element lies outside the run's output");
}

}  // namespace

namespace {

TEST(RunAttentionSmoke, CardAnsweringWithTheAttentionPasses) {
  // A 64-tile simulated application; its inputs and outputs are replaced below.
  vyr_package::Application app = vyr_driver::sim_testing::application(64);
  auto query = binding("query", 1, 17 * 80 * 2);
  auto key = binding("key", 1, 19 * 80 * 2);
  auto value = binding("value", 1, 19 * 80 * 2);
  for (auto& s : key.slices) s.address = 0x61000;
  for (auto& s : value.slices) s.address = 0x62000;
  app.inputs = {query, key, value};
  auto out = verify_application(1).outputs[0];
  app.outputs = {out};
  // The input is 35200 bytes at offset 0 of page 1 and the output is 21760 bytes at offset 40960.
  // The two ranges do not overlap, and the output ends at 62720, which is inside the 65536-byte
  // page.
  const uint64_t input_bytes = 4 * (17 + 19 + 19) * 80 * 2, output_bytes = 4 * 17 * 80 * 4;
  app.host_exchange.startup_mark = 3;
  app.host_exchange.pages = {{0, 4096}, {1, 65536}};
  app.host_exchange.attach_pages = {0, 1};
  vyr_package::HostCall run;
  run.name = "run";
  run.command = 1;
  run.phases = 2;
  run.input_slices = {{1, 0, 0, input_bytes}};
  run.input_batch_ends = {1};
  run.output_slices = {{1, 40960, 0, output_bytes}};
  run.output_batch_ends = {1};
  app.host_exchange.calls = {run};
  ASSERT_TRUE(app.validate()) << app.validate().error().message();

  auto loaded = vyr_e2e_test::device_testing::load_sim(app);
  const std::vector<uint8_t> answer = expected_output(1);
  auto seen_query = std::make_shared<std::vector<uint8_t>>();
  // The responder acts only when page 1 is attached and page 0's first word reads 1. It records
  // the first 320 bytes of input, which are two rows of 80 binary16 values, and writes the
  // reference output where the run reads it back.
  loaded.sim.card->set_host_sync_responder([=](const vyr_sim::HostMemoryView& view) {
    if (!view.attached(1) || view.read_u32(0, 0) != 1) return;
    *seen_query = view.read(1, 0, 2 * 80 * 2);
    view.write(1, 40960, answer);
  });
  ::testing::internal::CaptureStdout();
  // Runs at a 1 GHz clock with a 10-second timeout and writes no profile.
  auto r = run_attention_smoke(*loaded.runtime, app, 1'000'000'000, 10, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error_of(r), "success");
  EXPECT_EQ(printed.rfind("attentionNumericalChecks=4896 maxError=0.000000 rmsError=0.000000 numericalTest=PASS\n", 0),
            0u)
      << printed;
  // The card received the query image first: row 0 of head 0.
  ASSERT_EQ(seen_query->size(), 320u);
  // Byte offset 2 * 80 starts row 1 of head 0. That row holds flat input index 72, because padding
  // columns 72 to 79 come between the two rows.
  EXPECT_EQ(f16_at(*seen_query, 2 * 7), input_bits(query_seed, 7));
  EXPECT_EQ(f16_at(*seen_query, 2 * 80), input_bits(query_seed, 72));
}

}  // namespace
