/*
 * Tests the error types with a leaf error that holds a tile number: display and debug forms,
 * equality, reports with zero, one and two causes, the one-line chain, that with_context keeps a
 * success, and that AnyError keeps the concrete type.
 */
#include "vyr_support/error.hpp"

#include <gtest/gtest.h>

namespace {

class LeafError final : public vyr_support::Error {
 public:
  explicit LeafError(uint32_t tile) : tile_(tile) {}
  std::string message() const override { return fmt::format("logical tile {} is out of range", tile_); }
  void debug_fmt(vyr_support::DebugWriter& w) const override { w.tuple("Tile").field(tile_).finish(); }
  // Defaulted equality compares tile_, so two leaf errors differ only by their tile.
  bool operator==(const LeafError&) const = default;

 private:
  uint32_t tile_;
};

std::expected<int, LeafError> fails() { return std::unexpected(LeafError(7)); }
std::expected<int, LeafError> succeeds() { return 3; }

TEST(Error, DisplayAndDebugForms) {
  LeafError e(9);
  EXPECT_EQ(fmt::format("{}", e), "logical tile 9 is out of range");
  EXPECT_EQ(vyr_support::debug(e), "Tile(9)");
  EXPECT_EQ(LeafError(1), LeafError(1));
  EXPECT_NE(LeafError(1), LeafError(2));
}

TEST(Error, ReportWithoutCause) {
  EXPECT_EQ(vyr_support::error_report(LeafError(4)), "Error: logical tile 4 is out of range");
}

TEST(Error, ReportWithOneCause) {
  auto r = vyr_support::with_context(fails(), "read package.vyrexe");
  ASSERT_FALSE(r);
  EXPECT_EQ(vyr_support::error_report(r.error()),
            "Error: read package.vyrexe\n\nCaused by:\n    logical tile 7 is out of range");
  // The outer error is the ContextError itself, reached through AnyError::as.
  EXPECT_NE(r.error().as<vyr_support::ContextError>(), nullptr);
}

TEST(Error, ReportWithNumberedCauses) {
  auto inner = vyr_support::with_context(fails(), "load");
  // Wrapping the wrapped result again gives the chain run, load, leaf; with two causes the report
  // numbers them 0 and 1.
  auto outer = vyr_support::with_context(std::expected<int, vyr_support::AnyError>(std::move(inner)), "run");
  ASSERT_FALSE(outer);
  EXPECT_EQ(vyr_support::error_report(outer.error()),
            "Error: run\n\nCaused by:\n    0: load\n    1: logical tile 7 is out of range");
  EXPECT_EQ(vyr_support::error_chain_text(outer.error()), "run: load: logical tile 7 is out of range");
}

TEST(Error, ContextKeepsSuccess) {
  auto r = vyr_support::with_context(succeeds(), "unused");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

TEST(Error, AnyErrorKeepsConcreteType) {
  vyr_support::AnyError any(LeafError(2));
  ASSERT_NE(any.as<LeafError>(), nullptr);
  EXPECT_EQ(*any.as<LeafError>(), LeafError(2));
  // AnyError forwards debug_fmt to the error it holds, so the debug form is the leaf's.
  EXPECT_EQ(vyr_support::debug(any), "Tile(2)");
}

}  // namespace
