/*
 * Checks that RecentView returns exactly the traversal, or error, that a fresh GeometryCache
 * gives, over random runs of views and over a fixed sequence of boundary questions. Each check
 * computes the expected answer with a new cache and the actual one through a RecentView and a
 * cache shared across the whole test, so a wrongly reused last answer shows up as a mismatch.
 */
#include "vyr_codegen/storage/recent.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vyr_codegen/storage/movement.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::storage;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::storage::recent::RecentView;
using vyr_codegen::tensor::layout::Layout;
using RecentExtents = std::vector<ShardExtent>;

TensorFormat recent_format(ElementOrder order, Precision precision) {
  return {precision, Layout{std::move(order), {}, {}}};
}

// The traversal a fresh cache gives, or the error it reports.
StorageResult<traversal::ByteTraversal> direct(const TensorStorage& storage, const RecentExtents& view,
                                               CopyOrder order) {
  // A new cache per question keeps the expected answer free of anything asked before.
  geometry::GeometryCache fresh;
  auto answer = fresh.view(storage, view, order);
  if (!answer) return std::unexpected(answer.error());
  return (*answer)->traversal;
}

void expect_direct(RecentView& recent, geometry::GeometryCache& cache, const TensorStorage& storage,
                   const RecentExtents& view, CopyOrder order) {
  vyr_support::log::Capture capture;
  const auto expected = direct(storage, view, order);
  const auto got = recent.view(cache, storage, view, order);
  // Presence is compared first, so an error on one side is never dereferenced as a value.
  ASSERT_EQ(got.has_value(), expected.has_value()) << vyr_support::debug(view);
  if (!expected) {
    EXPECT_EQ(got.error(), expected.error());
    return;
  }
  EXPECT_EQ((*got)->traversal, *expected) << vyr_support::debug(storage.extents) << " view "
                                          << vyr_support::debug(view) << " order " << static_cast<int>(order);
}

TEST(RecentView, MatchesTheCacheOnRandomRunsOfViews) {
  using K = BlockMajorOrder::Kind;
  const TensorFormat formats[] = {
      recent_format(ElementOrder::row_major(), Precision::f16()),
      recent_format(ElementOrder::row_major(), Precision::f8f143(0)),
      recent_format(ElementOrder::row_major(), Precision::f32()),
      recent_format(ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16()),
      recent_format(ElementOrder::amp(AmpOrder::Left), Precision::f16()),
  };
  const CopyOrder orders[] = {CopyOrder::Semantic, CopyOrder::Physical};
  // The fixed seed makes every run draw the same views.
  std::mt19937 random(29);
  const auto pick = [&random](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
  };
  geometry::GeometryCache cache;
  RecentView recent;
  size_t repeated = 0;
  for (int round = 0; round < 400; ++round) {
    // A shard of two axes at some start, its widths and padding drawn small
    // so that runs of equal geometry occur, and now and then a view that
    // leaves the shard.
    const TensorFormat& f = formats[pick(0, std::size(formats) - 1)];
    // Row-major formats get axes of any small width; the others get widths in whole panels of 16
    // elements.
    const uint32_t panel = f.layout.order.is_row_major() ? 1 : 16;
    RecentExtents shard;
    RecentExtents relative;
    for (uint16_t axis = 0; axis < 2; ++axis) {
      // Row-major widths run from 1 to 4 with up to one element of padding; panelled widths are 16
      // or 32 with no padding, and their view spans the whole axis.
      const uint32_t width = panel * pick(1, 2) + (panel == 1 ? pick(0, 2) : 0);
      const uint32_t logical = width - (panel == 1 ? pick(0, 1) : 0);
      shard.push_back({axis, 0, logical, width});
      const uint32_t lo = panel == 1 ? pick(0, logical - 1) : 0;
      const uint32_t hi = panel == 1 ? pick(lo + 1, logical) : logical;
      relative.push_back({axis, lo, hi, panel == 1 ? pick(hi, width) : width});
    }
    const CopyOrder order = orders[pick(0, 1)];
    // The same relative view at up to three starts, each asked twice.
    const int starts = static_cast<int>(pick(1, 3));
    for (int s = 0; s < starts; ++s) {
      const uint32_t start = 8 * pick(0, 3);
      RecentExtents placed = shard;
      RecentExtents view = relative;
      for (size_t i = 0; i < 2; ++i) {
        for (ShardExtent* e : {&placed[i], &view[i]}) {
          e->start += start;
          e->logical_end += start;
          e->physical_end += start;
        }
      }
      // About one placement in ten gets a view axis whose physical end is 1 to 3 past the shard's
      // first-axis end, mixing in views that leave the shard.
      if (pick(0, 9) == 0) view[pick(0, 1)].physical_end = placed[0].physical_end + 1 + pick(0, 2);
      const TensorStorage storage{f, placed};
      // The second ask repeats the last question, so its answer may come from the remembered one
      // and must still match.
      for (int ask = 0; ask < 2; ++ask) {
        expect_direct(recent, cache, storage, view, order);
        ++repeated;
      }
      // The other order of the same view is another traversal.
      expect_direct(recent, cache, storage, view, orders[order == CopyOrder::Semantic ? 1 : 0]);
    }
  }
  // 400 rounds with at least one start and two asks each give 800, so exceeding it needs some
  // round with more than one start.
  EXPECT_GT(repeated, 800u);
}

TEST(RecentView, BoundaryQuestionsAfterAnAnswer) {
  const TensorFormat f16 = recent_format(ElementOrder::row_major(), Precision::f16());
  const TensorFormat f32 = recent_format(ElementOrder::row_major(), Precision::f32());
  // Rows 4 to 7; columns 0 to 5 hold data, with 2 columns of padding.
  const RecentExtents shard{{0, 4, 8, 8}, {1, 0, 6, 8}};
  const RecentExtents view{{0, 5, 7, 7}, {1, 1, 4, 5}};
  struct Case {
    const char* what;
    TensorFormat format;
    RecentExtents shard;
    RecentExtents view;
    CopyOrder order;
  };
  // Each case changes one thing from the one before it. After the two errors, the ninth case
  // repeats the sixth; a failed question returns before the remembered answer is replaced, so it
  // must still match. The tenth keeps the sixth's view offsets relative to the shard but moves the
  // shard.
  const Case cases[] = {
      {"the first question", f16, shard, view, CopyOrder::Semantic},
      {"asked again", f16, shard, view, CopyOrder::Semantic},
      {"the other order", f16, shard, view, CopyOrder::Physical},
      {"wider elements", f32, shard, view, CopyOrder::Physical},
      {"a shard one row of padding wider", f32, {{0, 4, 8, 8}, {1, 0, 6, 9}}, view, CopyOrder::Physical},
      {"the same view one element further", f32, {{0, 4, 8, 8}, {1, 0, 6, 9}},
       {{0, 5, 7, 7}, {1, 2, 6, 6}}, CopyOrder::Physical},
      {"a view one row past the shard", f32, {{0, 4, 8, 8}, {1, 0, 6, 9}},
       {{0, 5, 9, 9}, {1, 2, 6, 6}}, CopyOrder::Physical},
      {"a view with one axis too few", f32, {{0, 4, 8, 8}, {1, 0, 6, 9}}, {{0, 5, 7, 7}},
       CopyOrder::Physical},
      {"the last answer after the errors", f32, {{0, 4, 8, 8}, {1, 0, 6, 9}},
       {{0, 5, 7, 7}, {1, 2, 6, 6}}, CopyOrder::Physical},
      {"the same geometry on a shard elsewhere", f32, {{0, 0, 4, 4}, {1, 3, 9, 12}},
       {{0, 1, 3, 3}, {1, 5, 9, 9}}, CopyOrder::Physical},
      {"one axis of the shard one element shorter", f32, {{0, 0, 4, 4}, {1, 3, 9, 11}},
       {{0, 1, 3, 3}, {1, 5, 9, 9}}, CopyOrder::Physical},
  };
  // One cache and one RecentView serve every case, so each question follows the previous answer.
  geometry::GeometryCache cache;
  RecentView recent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_direct(recent, cache, TensorStorage{c.format, c.shard}, c.view, c.order);
  }
}

}  // namespace
