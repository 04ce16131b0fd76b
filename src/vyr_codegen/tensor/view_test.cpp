/*
 * Table-driven checks of AxisFactorView: shapes derived in both directions, slices mapped or
 * refused for each validation branch, mapping at extents near the 32-bit limit, and the debug
 * text.
 */
#include "vyr_codegen/tensor/view.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::tensor;
using namespace vyr_codegen::tensor::view;
using Ranges = std::vector<AxisRange>;
using Dims = std::vector<uint32_t>;

// heads4 divides axis 2 by 4 and multiplies axis 0 by 4, turning {2,8,12} into {8,8,3}. merge4 has
// the same fields but reversed, so it maps {8,8,3} back to {2,8,12}.
constexpr AxisFactorView heads4{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
constexpr AxisFactorView merge4{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = true};

TEST(AxisFactorView, OutputShape) {
  struct Case {
    AxisFactorView view;
    Dims input;
    std::optional<Dims> output;
  };
  // Each nullopt case trips one check: 12 is not divisible by 5, the factor is 0, the axes are
  // equal, a split or merge axis of 3 is beyond rank 3, reversed divides 12 on the merge axis, or
  // 0x80000000 times 2 passes 32 bits in either direction. 0x7FFFFFFF times 2 = 0xFFFFFFFE still
  // fits.
  const Case cases[] = {
      {heads4, {2, 8, 12}, Dims{8, 8, 3}},
      {merge4, {8, 8, 3}, Dims{2, 8, 12}},
      {{.split_axis = 0, .merge_axis = 1, .factor = 3, .reversed = false}, {6, 5}, Dims{2, 15}},
      {{.split_axis = 2, .merge_axis = 0, .factor = 5, .reversed = false}, {2, 8, 12}, std::nullopt},
      {{.split_axis = 2, .merge_axis = 0, .factor = 0, .reversed = false}, {2, 8, 12}, std::nullopt},
      {{.split_axis = 1, .merge_axis = 1, .factor = 2, .reversed = false}, {2, 8, 12}, std::nullopt},
      {{.split_axis = 3, .merge_axis = 0, .factor = 2, .reversed = false}, {2, 8, 12}, std::nullopt},
      {{.split_axis = 2, .merge_axis = 3, .factor = 2, .reversed = false}, {2, 8, 12}, std::nullopt},
      // Reversed divides the merge axis: 12 on axis 0 is not a multiple of 5.
      {{.split_axis = 2, .merge_axis = 0, .factor = 5, .reversed = true}, {12, 8, 3}, std::nullopt},
      // The multiplied extent would pass 32 bits.
      {{.split_axis = 2, .merge_axis = 0, .factor = 2, .reversed = false}, {0x80000000u, 8, 12}, std::nullopt},
      {{.split_axis = 2, .merge_axis = 0, .factor = 2, .reversed = false}, {0x7FFFFFFFu, 8, 12},
       Dims{0xFFFFFFFEu, 8, 6}},
      {{.split_axis = 2, .merge_axis = 0, .factor = 2, .reversed = true}, {8, 8, 0x80000000u}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyr_support::debug(c.view) + " on " + vyr_support::debug(c.input));
    std::optional<TensorShape> out = c.view.output_shape(TensorShape(c.input));
    // ASSERT rather than EXPECT, so a presence mismatch ends the test before an empty optional is
    // dereferenced.
    ASSERT_EQ(out.has_value(), c.output.has_value());
    if (out) {
      EXPECT_EQ(out->dims, *c.output);
    }
  }
}

TEST(AxisFactorView, MapSlice) {
  // The split pair is heads4's input and output; the merge pair is the same shapes swapped, for
  // merge4.
  const TensorShape split_in{2, 8, 12}, split_out{8, 8, 3};
  const TensorShape merge_in{8, 8, 3}, merge_out{2, 8, 12};
  struct Case {
    const char* what;
    AxisFactorView view;
    TensorShape input, output;
    Ranges ranges;
    std::optional<Ranges> result;
  };
  // Traced: heads4 at output merge 7 gives q = 1, r = 3 and shift 9, so split {0,3} becomes
  // {9,12}. merge4 with merge 0 and split {10,12} on chunks of 3 gives q = 3, so the input merge
  // index is 3 and split becomes {1,3}. Split {2,4} straddles chunks 0 and 1 and is refused.
  const Case cases[] = {
      {"one merge index", heads4, split_in, split_out, {{5, 6}, {0, 8}, {1, 3}}, Ranges{{1, 2}, {0, 8}, {4, 6}}},
      {"merge index 0", heads4, split_in, split_out, {{0, 1}, {2, 3}, {0, 3}}, Ranges{{0, 1}, {2, 3}, {0, 3}}},
      {"last merge index", heads4, split_in, split_out, {{7, 8}, {0, 8}, {0, 3}}, Ranges{{1, 2}, {0, 8}, {9, 12}}},
      {"two merge indexes", heads4, split_in, split_out, {{4, 6}, {0, 8}, {1, 3}}, std::nullopt},
      {"reversed in one chunk", merge4, merge_in, merge_out, {{1, 2}, {0, 8}, {3, 6}}, Ranges{{5, 6}, {0, 8}, {0, 3}}},
      {"reversed inside a chunk", merge4, merge_in, merge_out, {{0, 1}, {1, 2}, {10, 12}},
       Ranges{{3, 4}, {1, 2}, {1, 3}}},
      {"reversed across chunks", merge4, merge_in, merge_out, {{1, 2}, {0, 8}, {2, 4}}, std::nullopt},
      {"reversed two merge indexes", merge4, merge_in, merge_out, {{0, 2}, {0, 8}, {0, 3}}, std::nullopt},
      {"output shape differs from the rule", heads4, split_in, TensorShape{8, 8, 4}, {{0, 1}, {0, 8}, {0, 3}},
       std::nullopt},
      {"no output shape", {.split_axis = 2, .merge_axis = 0, .factor = 5, .reversed = false}, split_in, split_out,
       {{0, 1}, {0, 8}, {0, 3}}, std::nullopt},
      {"too few ranges", heads4, split_in, split_out, {{0, 1}, {0, 8}}, std::nullopt},
      {"too many ranges", heads4, split_in, split_out, {{0, 1}, {0, 8}, {0, 3}, {0, 1}}, std::nullopt},
      {"empty range", heads4, split_in, split_out, {{0, 1}, {4, 4}, {0, 3}}, std::nullopt},
      {"reversed range", heads4, split_in, split_out, {{0, 1}, {5, 4}, {0, 3}}, std::nullopt},
      {"range beyond its extent", heads4, split_in, split_out, {{0, 1}, {0, 9}, {0, 3}}, std::nullopt},
      {"merge range beyond its extent", heads4, split_in, split_out, {{8, 9}, {0, 8}, {0, 3}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.view.map_slice(c.input, c.output, c.ranges), c.result);
  }
}

// Whenever the shapes agree, the mapped box stays inside the input, so even
// at the largest extents no arithmetic wraps.
TEST(AxisFactorView, MapSliceAtThirtyTwoBitExtents) {
  const AxisFactorView wide{.split_axis = 1, .merge_axis = 0, .factor = 2, .reversed = false};
  const TensorShape in{1, 0xFFFFFFFEu}, out{2, 0x7FFFFFFFu};
  ASSERT_EQ(wide.output_shape(in), out);
  // With factor 2 the output split extent is 0x7FFFFFFF, so remainder 1 shifts the split range by
  // 0x7FFFFFFF. Split {0,1} lands at {0x7FFFFFFF,0x80000000}, and the last index lands at
  // 0xFFFFFFFD, just inside 0xFFFFFFFE.
  EXPECT_EQ(wide.map_slice(in, out, Ranges{{1, 2}, {0, 1}}), (Ranges{{0, 1}, {0x7FFFFFFFu, 0x80000000u}}));
  EXPECT_EQ(wide.map_slice(in, out, Ranges{{1, 2}, {0x7FFFFFFEu, 0x7FFFFFFFu}}),
            (Ranges{{0, 1}, {0xFFFFFFFDu, 0xFFFFFFFEu}}));

  // Reversed with factor 0x80000000, the view divides the input merge extent 0x80000000 down to 1
  // and multiplies split extent 1 up to 0x80000000. With chunks of 1, split index 0x7FFFFFFF
  // becomes input merge index 0 x factor + 0x7FFFFFFF, and the split range becomes {0,1}.
  const AxisFactorView back{.split_axis = 1, .merge_axis = 0, .factor = 0x80000000u, .reversed = true};
  const TensorShape big_out{1, 0x80000000u};
  ASSERT_EQ(back.output_shape(TensorShape{0x80000000u, 1}), big_out);
  EXPECT_EQ(back.map_slice(TensorShape{0x80000000u, 1}, big_out, Ranges{{0, 1}, {0x7FFFFFFFu, 0x80000000u}}),
            (Ranges{{0x7FFFFFFFu, 0x80000000u}, {0, 1}}));
}

// The debug text lists the fields in declaration order, with the flag printed as false.
TEST(AxisFactorView, DebugForm) {
  EXPECT_EQ(vyr_support::debug(heads4), "AxisFactorView { split_axis: 2, merge_axis: 0, factor: 4, reversed: false }");
}

}  // namespace
