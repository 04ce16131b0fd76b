/*
 * Checks decode_utf8_lossy against a table of input bytes and their expected texts, and checks
 * path_display on one path with an invalid byte and one without.
 */
#include "vyr_support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_support::decode_utf8_lossy;

TEST(Utf8Lossy, InvalidSequencesAreReplacedPerMaximalPrefix) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // A truncated sequence becomes a single replacement, however many bytes it had, and the byte
  // after it is kept as is.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      // Surrogates and overlong forms are invalid from their first byte on.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC2\x80", "\xC2\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  // Streaming c.bytes into the failure message names the failing case.
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8Lossy, PathDisplayReplacesInvalidBytes) {
  EXPECT_EQ(vyr_support::path_display("/tmp/k\xFF.S"), "/tmp/k\xEF\xBF\xBD.S");
  EXPECT_EQ(vyr_support::path_display("/tmp/\xC3\xA9.S"), "/tmp/\xC3\xA9.S");
}

}  // namespace
