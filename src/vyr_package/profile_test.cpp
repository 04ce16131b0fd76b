/*
 * Checks how profile steps are encoded and decoded, how `profile_report` pairs a run's cycle
 * samples with profiled steps, and how the report file is written. Steps are always written into a
 * message, serialised to bytes with `fixtures::message_bytes` and read back through
 * `fixtures::Reread`, so each read goes through the stored form. The report tests build an
 * application whose `profile.cycles` output sits behind an 8-byte output. They feed it output
 * buffers made by `words`, which start with 8 filler bytes for that earlier output.
 */
#include "vyr_package/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyr_package/test_fixtures.hpp"

namespace {

using namespace vyr_package;
using namespace vyr_package::profile;
using ::testing::HasSubstr;

// Every field differs from its default, so a field the encoder dropped would break the round trip.
// Receivers 0xFFFF and payload end 0xFFFFFFFF are the largest values of their widths and show
// there is no truncation.
ProfileStep full_step() {
  ProfileStep s;
  s.label = "operation.42";
  s.kind = "exchange";
  s.metadata = {{"bytes", "4096"}, {"usefulCycles", "12.5"}, {"\xC3\xA9", ""}};
  s.exchange = {{ProfileExchangeKind::Send, 2, 10, 30, true},
                {ProfileExchangeKind::Receive, 0xFFFF, 0, 0xFFFFFFFF, false},
                {ProfileExchangeKind::PartnerBusy, 0, 5, 6, true}};
  s.index = 3;
  // Bit 31 is set as for an exchange or sync step, with phase id 7 in the low bits.
  s.work_ref = 0x80000007;
  s.repeat_group = 9;
  s.category = ProfileStepCategory::Sync;
  s.scheduled_cycles = 777;
  return s;
}

// Writes a step as the root of a message and reads it back from the bytes.
std::expected<ProfileStep, PackageError> round_trip(const ProfileStep& step) {
  capnp::MallocMessageBuilder message;
  wire::ProfileStepBuilder builder(message.initRoot<schema::ProfileStep>());
  step.write(builder);
  fixtures::Reread back(fixtures::message_bytes(message));
  return ProfileStep::read(wire::ProfileStepReader(back.root<schema::ProfileStep>()));
}

std::expected<ProfileStep, PackageError> read_message(capnp::MallocMessageBuilder& message) {
  fixtures::Reread back(fixtures::message_bytes(message));
  return ProfileStep::read(wire::ProfileStepReader(back.root<schema::ProfileStep>()));
}

TEST(ProfileStep, RoundTrip) {
  // The default step checks that empty texts and lists also come back equal.
  for (const ProfileStep& step : {full_step(), ProfileStep{}}) {
    auto back = round_trip(step);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, step);
  }
}

TEST(ProfileStep, StoredLayout) {
  capnp::MallocMessageBuilder message;
  wire::ProfileStepBuilder builder(message.initRoot<schema::ProfileStep>());
  full_step().write(builder);
  fixtures::Reread back(fixtures::message_bytes(message));
  auto root = back.root<schema::ProfileStep>();
  auto data = capnp::AnyStruct::Reader(root).getDataSection();
  // Three data words in total: index, work reference, repeat group, the 16-bit category with two
  // reserved bytes, scheduled cycles, then four zero bytes.
  ASSERT_EQ(data.size(), 24u);
  std::string bytes(data.begin(), data.end());
  EXPECT_EQ(fixtures::u32_at(bytes, 0), 3u);
  EXPECT_EQ(fixtures::u32_at(bytes, 4), 0x80000007u);
  EXPECT_EQ(fixtures::u32_at(bytes, 8), 9u);
  EXPECT_EQ(fixtures::u32_at(bytes, 12), 2u);  // category, then two reserved bytes
  EXPECT_EQ(fixtures::u32_at(bytes, 16), 777u);
  EXPECT_EQ(fixtures::u32_at(bytes, 20), 0u);
  auto activity = capnp::AnyStruct::Reader(root.getExchange()[0]).getDataSection();
  ASSERT_EQ(activity.size(), 16u);
  std::string a(activity.begin(), activity.end());
  // Read little-endian, the low half holds the kind (Send = 0) and the high half holds the
  // receiver count, so 2 << 16 gives 0x00020000.
  EXPECT_EQ(fixtures::u32_at(a, 0), 0x00020000u);  // kind 0, receivers 2
  EXPECT_EQ(fixtures::u32_at(a, 4), 10u);
  EXPECT_EQ(fixtures::u32_at(a, 8), 30u);
  EXPECT_EQ(fixtures::u32_at(a, 12), 1u);  // the flag at bit 96
}

TEST(ProfileStep, EnumerationsOutsideTheSchema) {
  {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::ProfileStep>();
    // Category 4 is one above the largest category, Idle = 3.
    root.setCategory(static_cast<schema::ProfileStepCategory>(4));
    auto r = read_message(message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackageError::schema_enum(4));
  }
  {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::ProfileStep>();
    // The bad kind is on the second activity, so the reader checks every element and not just the
    // first. The first element keeps the valid default.
    root.initExchange(2)[1].setKind(static_cast<schema::ProfileExchangeKind>(3));
    auto r = read_message(message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackageError::schema_enum(3));
    EXPECT_EQ(r.error().message(),
              "unknown schema enum value: Enum value or union discriminant 3 was not present in the schema.");
  }
}

// Each case breaks two fields. The expected error names the field that is checked first, which
// fixes the decode order: label, category, kind, metadata (key before value in each entry), then
// activities.
TEST(ProfileStep, ChecksRunInOrder) {
  struct Case {
    std::string name;
    std::function<void(schema::ProfileStep::Builder)> change;
    PackageError error;
  };
  auto bad_category = [](schema::ProfileStep::Builder b) {
    b.setCategory(static_cast<schema::ProfileStepCategory>(9));
  };
  const Case cases[] = {
      {"label before category",
       [&](auto b) {
         b.setLabel("\xFF");
         bad_category(b);
       },
       PackageError::utf8(Utf8Error(0, 1))},
      {"category before kind",
       [&](auto b) {
         bad_category(b);
         b.setKind("\xFF");
       },
       PackageError::schema_enum(9)},
      {"kind before metadata",
       [](auto b) {
         b.setKind("k\xFF");
         b.initMetadata(1)[0].setKey("\xFF");
       },
       PackageError::utf8(Utf8Error(1, 1))},
      {"key before value",
       [](auto b) {
         // Entry 0 keeps empty, valid texts, so the error comes from entry 1.
         auto e = b.initMetadata(2);
         e[1].setKey("a\xFF");
         e[1].setValue("\xFF");
       },
       PackageError::utf8(Utf8Error(1, 1))},
      {"metadata before activities",
       [](auto b) {
         b.initMetadata(1)[0].setValue("\xE2\x82");
         b.initExchange(1)[0].setKind(static_cast<schema::ProfileExchangeKind>(7));
       },
       PackageError::utf8(Utf8Error(0, std::nullopt))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capnp::MallocMessageBuilder message;
    c.change(message.initRoot<schema::ProfileStep>());
    auto r = read_message(message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ProfileStep, OneDataWordReadsZeroes) {
  capnp::MallocMessageBuilder message;
  // A struct with one data word and four pointers. It holds only index and work reference, and the
  // fields past that word must read as their defaults.
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 4);
  auto data = root.getDataSection();
  // Only the low byte of each 32-bit field is written, which gives 5 and 6 because the data is
  // little-endian.
  data[0] = 5;  // index
  data[4] = 6;  // work reference
  // Pointer slot 1 holds the kind, and slot 0 (the label) stays null and reads as empty.
  root.getPointerSection()[1].setAs<capnp::Text>("idle");
  auto r = read_message(message);
  ASSERT_TRUE(r) << r.error().message();
  ProfileStep expected;
  expected.kind = "idle";
  expected.index = 5;
  expected.work_ref = 6;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->repeat_group, 0u);
  EXPECT_EQ(r->category, ProfileStepCategory::Exchange);
  EXPECT_EQ(r->scheduled_cycles, 0u);
}

TEST(ProfileStep, MalformedListIsCapnp) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::ProfileStep>();
  // Pointer slot 2 holds a list in the schema. A struct pointer there makes the reader fail with a
  // Cap'n Proto error, not a schema or UTF-8 error.
  fixtures::any(root).getPointerSection()[2].initAsAnyStruct(1, 0);  // a struct where the list belongs
  auto r = read_message(message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Capnp);
  EXPECT_THAT(r.error().message(), HasSubstr("non-list pointer where list pointer was expected"));
}

// An application whose output "profile.cycles" follows an 8-byte output.
Application profiled(std::vector<TileProfilePlan> plans, std::vector<RegionSlice> slices) {
  Application app = fixtures::small_application({1, 2, 3});
  // The first output's slice is 8 bytes long, so `profile.cycles` starts at byte 8 of the output
  // buffer.
  app.outputs = {{"first", "u32", {2}, {{1, 0x60000, 0, 8}}}, {"profile.cycles", "u32", {}, std::move(slices)}};
  app.profile_tiles = std::move(plans);
  return app;
}

ProfileStep numbered(uint32_t i) { return fixtures::step(i, fmt::format("k{}", i)); }

// The 0xEE filler covers the earlier output. Each value is then appended as 4 little-endian bytes.
std::vector<uint8_t> words(std::vector<uint32_t> values, size_t leading_bytes = 8) {
  std::vector<uint8_t> out(leading_bytes, 0xEE);
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(ProfileReport, PairsSamplesWithSteps) {
  // Tile 2 has three steps, which needs four samples: 16 bytes at output offset 8, giving 100,
  // 150, 400 and 401. Tile 1 has no steps, so it needs one sample: its slice at file offset 16
  // reads the word 7 at byte 24 and yields no samples. Step k runs from sample k to sample k + 1,
  // so the last step ends at 401.
  Application app =
      profiled({{2, {numbered(0), numbered(1), numbered(2)}}, {1, {}}}, {{1, 0x70000, 16, 4}, {2, 0x70000, 0, 16}});
  ASSERT_TRUE(app.validate());
  auto report = app.profile_report(words({100, 150, 400, 401, 7}), 1'350'000'000);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->clock_hz, 1'350'000'000u);
  ASSERT_EQ(report->tiles.size(), 2u);
  EXPECT_EQ(report->tiles[0].tile, 2u);
  EXPECT_EQ(report->tiles[0].samples,
            (std::vector<CycleSample>{{numbered(0), 100, 150}, {numbered(1), 150, 400}, {numbered(2), 400, 401}}));
  EXPECT_EQ(report->tiles[1], (TileProfile{1, {}}));
}

TEST(ProfileReport, SamplesAreLittleEndian) {
  Application app = profiled({{3, {numbered(0)}}}, {{3, 0x70000, 0, 8}});
  std::vector<uint8_t> output(8, 0xEE);
  // The first four bytes give 1 and the next four give 0x100 = 256.
  for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}) output.push_back(b);
  auto report = app.profile_report(output, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->tiles[0].samples[0].start, 1u);
  EXPECT_EQ(report->tiles[0].samples[0].end, 256u);
}

TEST(ProfileReport, LaterSliceOfATileWins) {
  // The second slice, at file offset 8, covers words 3 and 4. The report takes its samples from
  // there and not from the first slice's 1 and 2.
  Application app = profiled({{3, {numbered(0)}}}, {{3, 0x70000, 0, 8}, {3, 0x70000, 8, 8}});
  auto report = app.profile_report(words({1, 2, 3, 4}), 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->tiles[0].samples[0].start, 3u);
  EXPECT_EQ(report->tiles[0].samples[0].end, 4u);
}

TEST(ProfileReport, NoPlansGiveNoTiles) {
  Application app = profiled({}, {});
  auto report = app.profile_report({}, 5);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (ProfileReport{{}, 5}));
}

TEST(ProfileReport, Failures) {
  struct Case {
    std::string name;
    Application app;
    std::vector<uint8_t> output;
    std::string error;
  };
  // 20 bytes: 8 filler bytes, then three samples.
  const std::vector<uint8_t> three = words({1, 2, 3});  // 8 + 12 bytes
  Case cases[] = {
      {"no profile output", fixtures::small_application(), three, "application has no profile.cycles output binding"},
      {"no slice for the tile", profiled({{2, {}}}, {{3, 0x70000, 0, 4}}), three,
       "cycle profile has no slice for tile 2"},
      {"one word too long", profiled({{2, {numbered(0)}}}, {{2, 0x70000, 0, 12}}), three,
       "cycle profile slice for tile 2 has size 12, expected 8"},
      {"one word too short", profiled({{2, {numbered(0), numbered(1)}}}, {{2, 0x70000, 0, 8}}), three,
       "cycle profile slice for tile 2 has size 8, expected 12"},
      {"empty plan needs 4 bytes", profiled({{2, {}}}, {{2, 0x70000, 0, 8}}), three,
       "cycle profile slice for tile 2 has size 8, expected 4"},
      {"ends one byte past the output", profiled({{2, {numbered(0), numbered(1)}}}, {{2, 0x70000, 1, 12}}), three,
       "profile binding exceeds runtime output"},
      {"start plus length overflows", profiled({{2, {}}}, {{2, 0x70000, 0xFFFFFFFFFFFFFFF6, 4}}), three,
       "profile output range overflow"},
      {"binding offset plus file offset overflows", profiled({{2, {}}}, {{2, 0x70000, 0xFFFFFFFFFFFFFFF8, 4}}), three,
       "profile output range overflow"},
      {"far beyond the output", profiled({{2, {}}}, {{2, 0x70000, 0xFFFFFFFFFFFFFFF0, 4}}), three,
       "profile binding exceeds runtime output"},
      {"first failing plan ends the report", profiled({{1, {}}, {2, {}}}, {{1, 0x70000, 0, 4}}), three,
       "cycle profile has no slice for tile 2"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.app.profile_report(c.output, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackageError::invalid(c.error));
  }
  // Samples ending exactly at the end of the output are accepted.
  auto exact = profiled({{2, {numbered(0), numbered(1)}}}, {{2, 0x70000, 0, 12}}).profile_report(three, 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->tiles[0].samples[1].end, 3u);
}

TEST(ProfileReportFile, EmptyReport) {
  std::ostringstream out;
  ASSERT_TRUE((ProfileReport{{}, 1'000'000'000}).write(out));
  std::string file = out.str();
  fixtures::Reread back(file);
  auto root = back.root<schema::Profile>();
  EXPECT_EQ(root.getFormatVersion(), 5u);
  EXPECT_EQ(root.getClockHz(), 1'000'000'000u);
  // An empty tile list is still written as a list and not as a null pointer.
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
  // Root pointer to 2 data words and 1 pointer, then version and clock rate.
  EXPECT_EQ(fixtures::u32_at(file, 0), 0u);
  EXPECT_EQ(file.substr(8, 8), std::string("\0\0\0\0\x02\0\x01\0", 8));
  EXPECT_EQ(fixtures::u32_at(file, 16), 5u);
  EXPECT_EQ(fixtures::u32_at(file, 24), 1'000'000'000u);
}

TEST(ProfileReportFile, SamplesAndSteps) {
  // An end sample of 0xFFFFFFFF must pass through unchanged. Tile 9 has no samples.
  ProfileReport report{{{4, {{full_step(), 10, 20}, {ProfileStep{}, 20, 0xFFFFFFFF}}}, {9, {}}}, 7};
  std::ostringstream out;
  ASSERT_TRUE(report.write(out));
  fixtures::Reread back(out.str());
  auto tiles = back.root<schema::Profile>().getTiles();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].getTile(), 4u);
  EXPECT_EQ(tiles[1].getTile(), 9u);
  EXPECT_EQ(tiles[1].getSamples().size(), 0u);
  auto samples = tiles[0].getSamples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].getStartCycle(), 10u);
  EXPECT_EQ(samples[0].getEndCycle(), 20u);
  EXPECT_EQ(samples[1].getEndCycle(), 0xFFFFFFFFu);
  for (unsigned i = 0; i < 2; ++i) {
    // Each nested step is decoded with the same reader that the step tests use.
    auto step = ProfileStep::read(wire::ProfileStepReader(samples[i].getStep()));
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, report.tiles[0].samples[i].step);
  }
}

TEST(ProfileReportFile, WriteFailureIsCapnp) {
  // Writes to /dev/full fail with ENOSPC. Where that device cannot be opened, the test is skipped.
  std::ofstream out("/dev/full", std::ios::binary);
  if (!out) GTEST_SKIP() << "no /dev/full";
  auto w = (ProfileReport{{{1, {{full_step(), 1, 2}}}}, 7}).write(out);
  ASSERT_FALSE(w);
  // The stream failure is reported as a Cap'n Proto error that carries the system's error text.
  EXPECT_EQ(w.error().message(), "Cap'n Proto error: write failed: No space left on device");
}

}  // namespace
