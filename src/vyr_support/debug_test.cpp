/*
 * Checks the debug forms end to end. These cover a member debug_fmt, a free debug_fmt found by
 * argument lookup, empty records and tuples, nested containers, escaped texts, both float forms,
 * and embedding through dbg() in fmt texts.
 */
#include "vyr_support/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Point {
  uint32_t x;
  int32_t y;
  // DebugWriter::value tries the member form before any free function.
  void debug_fmt(vyr_support::DebugWriter& w) const { w.record("Point").field("x", x).field("y", y).finish(); }
};

struct Id {
  uint32_t value;
};
// The free form is found by argument-dependent lookup in this same unnamed namespace.
void debug_fmt(vyr_support::DebugWriter& w, const Id& id) { w.tuple("Id").field(id.value).finish(); }

enum class Color { Red, Green };
void debug_fmt(vyr_support::DebugWriter& w, Color c) { w.write(c == Color::Red ? "Red" : "Green"); }

TEST(Debug, RecordsTuplesAndUnits) {
  EXPECT_EQ(vyr_support::debug(Point{1, -2}), "Point { x: 1, y: -2 }");
  EXPECT_EQ(vyr_support::debug(Id{5}), "Id(5)");
  EXPECT_EQ(vyr_support::debug(Color::Green), "Green");
  std::string out;
  vyr_support::DebugWriter w(out);
  // Without fields, a record and a tuple print only their names.
  w.record("Unit").finish();
  w.write(" ");
  w.tuple("Empty").finish();
  EXPECT_EQ(out, "Unit Empty");
}

TEST(Debug, Containers) {
  EXPECT_EQ(vyr_support::debug(std::vector<uint32_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(vyr_support::debug(std::vector<uint32_t>{}), "[]");
  // The optional wraps its value in Some(...), and the inner Id goes through its free debug_fmt.
  EXPECT_EQ(vyr_support::debug(std::optional<Id>(Id{3})), "Some(Id(3))");
  EXPECT_EQ(vyr_support::debug(std::optional<int>()), "None");
  EXPECT_EQ(vyr_support::debug(std::pair<uint32_t, uint32_t>(1, 2)), "(1, 2)");
  EXPECT_EQ(vyr_support::debug(std::tuple<int, std::string, bool>(1, "a", true)), "(1, \"a\", true)");
  std::map<uint32_t, std::vector<Id>> m{{1, {Id{2}}}, {3, {}}};
  // std::map iterates in key order, so the text is fixed; the empty vector under key 3 prints as
  // [].
  EXPECT_EQ(vyr_support::debug(m), "{1: [Id(2)], 3: []}");
  EXPECT_EQ(vyr_support::debug(std::vector<Point>{{1, 2}}), "[Point { x: 1, y: 2 }]");
}

TEST(Debug, TextsAreQuotedWithEscapes) {
  EXPECT_EQ(vyr_support::debug(std::string("text")), "\"text\"");
  EXPECT_EQ(vyr_support::debug(std::string_view("a\"b\\c\nd\te\x01")), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(vyr_support::debug("it's"), "\"it's\"");
}

TEST(Debug, Floats) {
  struct Case {
    double value;
    bool single;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {1.0, true, "1", "1.0"},
      {0.1, true, "0.1", "0.1"},
      {-2.5, true, "-2.5", "-2.5"},
      {1e-7, true, "0.0000001", "1e-7"},
      {1.5e16, false, "15000000000000000", "1.5e16"},
      {1e15, false, "1000000000000000", "1000000000000000.0"},
      {0.0001, false, "0.0001", "0.0001"},
      {0.1f, false, "0.10000000149011612", "0.10000000149011612"},
      {-0.0, true, "-0", "-0.0"},
      {std::numeric_limits<double>::infinity(), true, "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), true, "-inf", "-inf"},
      {std::nan(""), true, "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyr_support::float_display(c.value, c.single), c.display) << c.value;
    EXPECT_EQ(vyr_support::float_debug(c.value, c.single), c.debug) << c.value;
  }
  // A float argument selects the single-precision path, so 0.5f prints as "0.5".
  EXPECT_EQ(vyr_support::debug(0.5f), "0.5");
}

TEST(Debug, EmbedsInFormatTexts) {
  // dbg() routes the value through debug() inside fmt's formatter.
  EXPECT_EQ(fmt::format("invalid value binding {}", vyr_support::dbg(Id{5})), "invalid value binding Id(5)");
}

}  // namespace
