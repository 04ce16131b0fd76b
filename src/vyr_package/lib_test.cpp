/*
 * Checks the package library's observable behaviour through tables of cases and direct
 * expectations: the empty application from make and the rule it breaks, the kind, message, cause
 * and debug text of each PackageError kind, the chained error report, where check_utf8 places the
 * first bad sequence, that record equality sees every field down to nested profile steps, and the
 * debug form of a tile image and a profile step. Each table row runs under SCOPED_TRACE so a
 * failing row names itself.
 */
#include "vyr_package/lib.hpp"

#include <gtest/gtest.h>

#include "vyr_package/test_fixtures.hpp"

namespace {

using namespace vyr_package;

TEST(Application, MakeIsEmptyAndHasNoTiles) {
  Application app = Application::make();
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty() && app.device_config_writes.empty() && app.profile_tiles.empty());
  EXPECT_TRUE(app.debug_symbols.empty() && app.debug_regions.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);

  // make yields no tiles, and that missing tile is the first rule validate reports; the message
  // gains the prefix "invalid package: " and an Invalid error carries no cause.
  auto r = app.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackageError::invalid("application has no tiles"));
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "invalid package: application has no tiles");
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(PackageError, MessagesAndCauses) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    std::string message;
    std::string cause;  // empty: no cause
    std::string debug;
  };
  // Each row pairs an error with its kind, its Display text (a kind prefix plus the inner text),
  // its cause text and its debug form; every kind but Invalid wraps an inner error as its cause,
  // so the inner text shows both in the message and as the cause.
  const Case cases[] = {
      {PackageError::capnp(CapnpError("Premature EOF")), PackageError::Kind::Capnp, "Cap'n Proto error: Premature EOF",
       "Premature EOF", "Capnp(CapnpError { description: \"Premature EOF\" })"},
      {PackageError::io(IoError(std::make_error_code(std::errc::no_such_file_or_directory))), PackageError::Kind::Io,
       "I/O error: No such file or directory", "No such file or directory",
       "Io(IoError { code: 2, message: \"No such file or directory\" })"},
      {PackageError::utf8(Utf8Error(2, 1)), PackageError::Kind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2",
       "invalid utf-8 sequence of 1 bytes from index 2", "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {PackageError::utf8(Utf8Error(0, std::nullopt)), PackageError::Kind::Utf8,
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 0", "incomplete utf-8 byte sequence from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {PackageError::schema_enum(7), PackageError::Kind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.",
       "Enum value or union discriminant 7 was not present in the schema.", "SchemaEnum(NotInSchema(7))"},
      {PackageError::invalid("unknown tile 5"), PackageError::Kind::Invalid, "invalid package: unknown tile 5", "",
       "Invalid(\"unknown tile 5\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // An empty cause column means the error must have no cause; otherwise the cause is exactly one
    // level deep and has no cause of its own.
    if (c.cause.empty()) {
      EXPECT_EQ(c.error.cause(), nullptr);
    } else {
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->message(), c.cause);
      EXPECT_EQ(c.error.cause()->cause(), nullptr);
    }
  }
  // Equality compares the payload as well as the kind: schema_enum 7 and 8 differ, and the same
  // text under Invalid and Capnp differs too.
  EXPECT_NE(PackageError::schema_enum(7), PackageError::schema_enum(8));
  EXPECT_NE(PackageError::invalid("7"), PackageError::capnp(CapnpError("7")));
}

TEST(PackageError, ChainReport) {
  auto error = PackageError::capnp(CapnpError("write failed"));
  // The report puts the top message after "Error: " and each cause indented under "Caused by:", so
  // the Cap'n Proto text shows at both levels.
  EXPECT_EQ(vyr_support::error_report(error), "Error: Cap'n Proto error: write failed\n\nCaused by:\n    write failed");
}

TEST(CheckUtf8, FirstInvalidSequence) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> error;
  };
  // Utf8Error(valid_up_to, error_len) holds the index of the first bad byte and how many bytes the
  // broken sequence spans, or no length when the text ends inside a sequence.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // é, €, an emoji
      {"\xF4\x8F\xBF\xBF", std::nullopt},                                 // U+10FFFF
      {std::string("a\0b", 3), std::nullopt},                             // NUL is a character
      {"ab\xFF", Utf8Error(2, 1)},
      {"\x80", Utf8Error(0, 1)},              // lone continuation byte
      {"\xC0\x80", Utf8Error(0, 1)},          // overlong NUL
      {"\xE0\x80\x80", Utf8Error(0, 1)},      // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error(0, 1)},      // surrogate
      {"\xF4\x90\x80\x80", Utf8Error(0, 1)},  // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Error(0, 1)},
      {"x\xE2\x82", Utf8Error(1, std::nullopt)},  // ends inside a sequence
      {"\xE2\x82(", Utf8Error(0, 2)},             // broken after two bytes
      {"\xF0\x9F\x98(", Utf8Error(0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyr_support::debug(c.text));
    EXPECT_EQ(check_utf8(c.text), c.error);
  }
}

// The defaulted operator== compares every member, including reserved fields nothing interprets and
// a flag nested inside a profile step's exchange list; each change below must differ from the
// fixture's value for the inequality to show.
TEST(Application, RecordsCompareEveryField) {
  Application a = fixtures::full_application();
  Application b = a;
  EXPECT_EQ(a, b);
  b.tiles[0].reserved = 0;
  EXPECT_NE(a, b);
  // Reassigning from a restores the copy before the next field changes, so each inequality comes
  // from one field alone.
  b = a;
  b.entry_points[1].reserved1 = 0;
  EXPECT_NE(a, b);
  b = a;
  b.profile_tiles[0].steps[0].exchange[0].flag = false;
  EXPECT_NE(a, b);
}

TEST(Application, DebugForm) {
  Application app = Application::make();
  // Built positionally in declaration order: physical tile 1, entry 0x4C010, reserved 0,
  // completion 0x58000 and one segment with memory size 2, flags 5 and two data bytes. The debug
  // form prints numbers in decimal, so 0x4C010 reads 311312 and 0x58000 reads 360448.
  app.tiles.push_back({1, 0x4C010, 0, 0x58000, {{0x4C010, 2, 5, {9, 8}}}});
  EXPECT_EQ(vyr_support::debug(app.tiles[0]),
            "TileImage { physical_tile: 1, entry_address: 311312, reserved: 0, completion_address: 360448, "
            "segments: [Segment { address: 311312, memory_size: 2, flags: 5, data: [9, 8] }] }");
  // As the expected text shows, fixtures::step gives index 0, kind "sync" and an empty label; the
  // category and exchange kind print as bare enumerator names.
  profile::ProfileStep step = fixtures::step(0, "sync");
  step.category = profile::ProfileStepCategory::Sync;
  step.exchange = {{profile::ProfileExchangeKind::Receive, 1, 2, 3, true}};
  EXPECT_EQ(vyr_support::debug(step),
            "ProfileStep { label: \"\", kind: \"sync\", metadata: [], exchange: [ProfileExchangeActivity { kind: "
            "Receive, receivers: 1, payload_start: 2, payload_end: 3, flag: true }], index: 0, work_ref: 0, "
            "repeat_group: 0, category: Sync, scheduled_cycles: 0 }");
}

}  // namespace
