/*
 * Tests for the package codec: Application values are written with write or the written fixture,
 * read back with read or read_bytes, and compared for equality, log events, exact bytes and the
 * exact error returned. Random applications drawn from a seeded engine cover every count and the
 * limits of each field. Hand-built capnp messages replace lists or pointers to model shorter
 * structs, wrong targets, wrong pointer kinds and oversized claims. The tests fix the order of
 * checks on read: target before header, header and texts before validation, and validation last.
 */
#include <capnp/any.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "vyr_package/test_fixtures.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

using namespace vyr_package;
using fixtures::encoded;
using fixtures::le_words;
using fixtures::read_bytes;
using fixtures::small_application;
using fixtures::u32_at;
using fixtures::written;
using ::testing::HasSubstr;

// Expects a Capnp-kind error and returns its cause's description, which is the message without the
// "Cap'n Proto error: " prefix (compare "Premature EOF" here with the full message in
// EmptyAndTruncatedFiles). It returns an empty string when there is no cause, so the caller's
// comparison fails visibly instead of crashing.
std::string capnp_description(const PackageError& error) {
  EXPECT_EQ(error.kind(), PackageError::Kind::Capnp) << error.message();
  return error.cause() ? error.cause()->message() : "";
}

// A random valid application: every count, including zero, and values up
// to the limits of their fields.
Application random_application(std::mt19937_64& rng) {
  // Inclusive bounds on both ends, as with std::uniform_int_distribution.
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  // One draw in four gives 0xFFFFFFFF, so the field maximum turns up far more often than a uniform
  // draw would produce it.
  auto u32 = [&]() { return static_cast<uint32_t>(pick(0, 3) == 0 ? 0xFFFFFFFF : pick(0, 0xFFFFFFFF)); };
  // Builds a text of 0 to max_len glyphs chosen from the table below. An empty text is a legal
  // outcome.
  auto text = [&](size_t max_len) {
    static const std::string glyphs[] = {"a", "Z", "0", ".", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string t;
    for (size_t i = pick(0, max_len); i > 0; --i) t += glyphs[pick(0, 7)];
    return t;
  };
  // Starts from a made application so the target and header fields already hold what the reader
  // accepts.
  Application app = Application::make();
  app.compiler_version = text(6);
  std::vector<uint32_t> ids;
  // At least one tile, because validation rejects an application with no tiles.
  for (size_t i = pick(1, 5); i > 0; --i) {
    // Ids are distinct and ascending. Tile 0 gets 0..999 and tile 1 gets 1000..1999, so a
    // duplicate id cannot occur.
    uint32_t id = static_cast<uint32_t>(ids.size() * 1000 + pick(0, 999));
    ids.push_back(id);
    TileImage tile{id, u32(), u32(), u32(), {}};
    // Segments climb from tile_memory_start, each one after an optional gap of up to 0x1000 bytes.
    // Each segment starts at or after the previous segment's end, so segments never overlap.
    uint32_t at = tile_memory_start;
    for (size_t k = pick(0, 4); k > 0; --k) {
      at += static_cast<uint32_t>(pick(0, 0x1000));
      uint32_t size = static_cast<uint32_t>(pick(0, 0x2000));
      // The data may be shorter than the segment's size, down to zero bytes, and is never longer
      // than it.
      std::vector<uint8_t> data(pick(0, size));
      for (auto& b : data) b = static_cast<uint8_t>(pick(0, 255));
      tile.segments.push_back({at, size, u32(), std::move(data)});
      at += size;
    }
    app.tiles.push_back(std::move(tile));
  }
  // The counter prefix makes binding names unique across inputs, outputs and weights together,
  // whatever random text follows it.
  int name_counter = 0;
  for (auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (size_t i = pick(0, 3); i > 0; --i) {
      Binding b{fmt::format("b{}{}", name_counter++, text(3)), text(4), {}, {}};
      for (size_t k = pick(0, 4); k > 0; --k) b.shape.push_back(u32());
      for (size_t k = pick(0, 3); k > 0; --k) {
        // The address lies inside the tile window, and the last value is at most tile_memory_end -
        // address. For example, an address of tile_memory_end forces it to 0.
        uint32_t address = static_cast<uint32_t>(pick(tile_memory_start, tile_memory_end));
        b.slices.push_back(
            {ids[pick(0, ids.size() - 1)], address, pick(0, 1ull << 40), pick(0, tile_memory_end - address)});
      }
      list->push_back(std::move(b));
    }
  }
  HostExchange& x = app.host_exchange;
  x.startup_mark = u32();
  // Page ids are multiples of 7 and are distinct within the list. Sizes start at 4 so that
  // page.size - 4 below cannot wrap.
  for (size_t i = pick(0, 3); i > 0; --i) x.pages.push_back({static_cast<uint32_t>(i * 7), pick(4, 1ull << 33)});
  for (const HostPage& p : x.pages) {
    if (pick(0, 1)) x.attach_pages.push_back(p.id);
  }
  if (!x.pages.empty()) {
    const HostPage& page = x.pages[pick(0, x.pages.size() - 1)];
    x.command_page = page.id;
    // Leaves at least 4 bytes of the chosen page after the command offset.
    x.command_offset = pick(0, page.size - 4);
    for (size_t i = pick(0, 2); i > 0; --i) {
      HostCall call;
      call.name = text(5);
      call.command = u32();
      call.phases = u32();
      // Never 0, since validation rejects a host call with no invocations (see
      // ValidationRunsLastOnRead).
      call.invocations = static_cast<uint32_t>(pick(1, 0xFFFFFFFF));
      for (auto [slices, ends] : {std::pair{&call.input_slices, &call.input_batch_ends},
                                  std::pair{&call.output_slices, &call.output_batch_ends}}) {
        for (size_t k = pick(0, 4); k > 0; --k) {
          // Each slice fits its page: the length is at most page.size, and the offset is at most
          // page.size - length.
          uint64_t length = pick(0, page.size);
          slices->push_back({page.id, pick(0, page.size - length), pick(0, 1ull << 50), length});
          // The last slice (k == 1) always closes a batch, so a nonempty slice list always ends
          // with a batch end equal to its size. Earlier slices close a batch at random.
          if (pick(0, 1) || k == 1) ends->push_back(static_cast<uint32_t>(slices->size()));
        }
      }
      x.calls.push_back(std::move(call));
    }
  } else {
    // With no pages, the command page and offset take arbitrary values, and the validity assertion
    // in the caller shows that this is accepted.
    x.command_page = u32();
    x.command_offset = pick(0, ~0ull);
  }
  for (size_t i = pick(0, 2); i > 0; --i) app.entry_points.push_back({text(4), u32(), u32()});
  for (size_t i = pick(0, 3); i > 0; --i) app.device_config_writes.push_back({static_cast<uint32_t>(i * 4), u32()});
  for (uint32_t id : ids) {
    if (pick(0, 1)) continue;
    TileProfilePlan plan{id, {}};
    for (size_t k = pick(0, 3); k > 0; --k) {
      profile::ProfileStep s;
      s.index = static_cast<uint32_t>(plan.steps.size());
      s.label = text(3);
      s.kind = text(3);
      for (size_t m = pick(0, 3); m > 0; --m) s.metadata.push_back({text(3), text(3)});
      for (size_t m = pick(0, 3); m > 0; --m) {
        // Kinds 0..2 and categories 0..3 stay inside the enumerations. The values 3 and 4 are
        // rejected in TextsAndEnumerationsThatCannotBeReadBackAreNotWritten.
        s.exchange.push_back({static_cast<profile::ProfileExchangeKind>(pick(0, 2)),
                              static_cast<uint16_t>(pick(0, 0xFFFF)), u32(), u32(), pick(0, 1) == 1});
      }
      s.work_ref = u32();
      s.repeat_group = u32();
      s.category = static_cast<profile::ProfileStepCategory>(pick(0, 3));
      s.scheduled_cycles = u32();
      plan.steps.push_back(std::move(s));
    }
    app.profile_tiles.push_back(std::move(plan));
  }
  for (size_t i = pick(0, 3); i > 0; --i) app.debug_symbols.push_back({"s" + text(3), u32()});
  for (size_t i = pick(0, 3); i > 0; --i) {
    // Keeps address + size within 32 bits. An address of 0xFFFFFFFE leaves exactly one possible
    // size, 1, and size is never 0.
    uint32_t address = static_cast<uint32_t>(pick(0, 0xFFFFFFFE));
    uint32_t size = static_cast<uint32_t>(pick(1, 0xFFFFFFFFull - address));
    // The region belongs either to all tiles or to one of the tiles created above.
    uint32_t tile = pick(0, 1) ? all_tiles : ids[pick(0, ids.size() - 1)];
    app.debug_regions.push_back({"r" + text(3), tile, address, size});
  }
  return app;
}

TEST(PackageFile, RoundTripKeepsEveryField) {
  Application app = fixtures::full_application();
  // Capture records Info-level events. The filter below keeps only the vyr_package target, so logs
  // from other targets do not disturb the expected sequence.
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  std::string file = written(app);
  auto back = read_bytes(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);

  auto events = capture.events();
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.target == "vyr_package") messages.push_back(e.message);
  }
  // The write pair must come before the read pair, and each event appears exactly once.
  EXPECT_EQ(messages, (std::vector<std::string>{"writing application package", "application package written",
                                                "reading application package", "application package read"}));
  auto writing = capture.find("writing application package");
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_EQ(writing[0].level, vyr_support::log::Level::Info);
  ASSERT_EQ(writing[0].fields.size(), 1u);
  // Only the start of writing carries a field, the tile count. Reading reports the tile count and
  // compiler version when it finishes.
  EXPECT_EQ(writing[0].field_text("tiles"), "3");
  EXPECT_TRUE(capture.find("application package written")[0].fields.empty());
  EXPECT_TRUE(capture.find("reading application package")[0].fields.empty());
  auto read = capture.find("application package read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].field_text("tiles"), "3");
  EXPECT_EQ(read[0].field_text("compiler"), "9.8.7-test");
}

TEST(PackageFile, RoundTripOfRandomApplications) {
  // A fixed seed keeps the 200 applications the same on every run, so a failure at index i can be
  // reproduced.
  std::mt19937_64 rng(20240917);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    Application app = random_application(rng);
    // Validation is checked before the round trip, so a bad generator shows up as a validation
    // failure rather than as a codec mismatch.
    auto valid = app.validate();
    ASSERT_TRUE(valid) << valid.error().message();
    auto back = read_bytes(written(app));
    ASSERT_TRUE(back) << back.error().message();
    // ASSERT stops at the first mismatch, and SCOPED_TRACE names its index.
    ASSERT_EQ(*back, app);
  }
}

TEST(PackageFile, RoundTripThroughAFile) {
  // The process id in the name keeps parallel test processes from sharing the file.
  auto path = vyr_support::testing::temporary_directory() / fmt::format("vyr_package_test_{}.vyrexe", getpid());
  Application app = small_application();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The inner scope closes the ofstream, flushing it before the file is opened for reading.
    ASSERT_TRUE(app.write(out));
  }
  std::ifstream in(path, std::ios::binary);
  auto back = Application::read(in);
  // The file is removed before any assertion, because a failing ASSERT returns early and would
  // otherwise leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
  EXPECT_EQ(back->compiler_version, "0.1.0");
}

TEST(PackageFile, BytesOfASmallApplication) {
  Application app = Application::make();
  // One default tile, the least that can be written.
  app.tiles.push_back({});
  std::string file = written(app);
  ASSERT_EQ(file.size() % 8, 0u);
  // Segment table: one segment holding the rest of the file.
  EXPECT_EQ(u32_at(file, 0), 0u);
  // The size field counts 8-byte words and excludes the table's own word. A 160-byte file is 20
  // words, of which the segment holds 19.
  EXPECT_EQ(u32_at(file, 4), file.size() / 8 - 1);
  // Word i of the segment starts after the 8-byte table, at byte 8 + 8 * i.
  auto word = [&](size_t i) { return file.substr(8 + 8 * i, 8); };
  auto hex = [](std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); };
  // Root pointer: a struct right after it, 2 data words and 12 pointers.
  EXPECT_EQ(word(0), hex({0x00, 0, 0, 0, 0x02, 0, 0x0C, 0}));
  // Format version 5, tile memory base 0x4C000 and size 0x9C000, 4 unused bytes.
  EXPECT_EQ(word(1), hex({0x05, 0, 0, 0, 0x00, 0xC0, 0x04, 0x00}));
  EXPECT_EQ(word(2), hex({0x00, 0xC0, 0x09, 0x00, 0, 0, 0, 0}));
  // Pointers 0 and 1: the compiler version and target texts (6 bytes with
  // their NUL), placed after the root struct's 14 words.
  EXPECT_EQ(word(3), hex({0x2D, 0, 0, 0, 0x32, 0, 0, 0}));
  EXPECT_EQ(word(4), hex({0x2D, 0, 0, 0, 0x32, 0, 0, 0}));
  EXPECT_EQ(word(15), std::string("0.1.0\0\0\0", 8));
  EXPECT_EQ(word(16), std::string("vyr21\0\0\0", 8));
  // Pointer 2: the tiles, an inline-composite list of 3 words after its tag.
  EXPECT_EQ(word(5), hex({0x2D, 0, 0, 0, 0x1F, 0, 0, 0}));
  EXPECT_EQ(word(17), hex({0x04, 0, 0, 0, 0x02, 0, 0x01, 0}));
}

// Invocation counts are stored as count XOR 1, so 1 is stored as 0 and 6 as 7. A zeroed or missing
// word therefore reads back as one invocation.
TEST(PackageFile, InvocationsAreStoredXorOne) {
  Application app = small_application();
  app.host_exchange.calls[0].invocations = 1;
  HostCall second = app.host_exchange.calls[0];
  second.name = "again";
  second.invocations = 6;
  app.host_exchange.calls.push_back(second);
  std::string file = written(app);
  fixtures::Reread message(file);
  auto calls = message.root<schema::Application>().getHostExchange().getCalls();
  auto stored = [&](unsigned i) {
    auto data = capnp::AnyStruct::Reader(calls[i]).getDataSection();
    // Assembles the little-endian 32-bit value at data bytes 8..11 of each call struct.
    return static_cast<uint32_t>(data[8] | data[9] << 8 | data[10] << 16 | data[11] << 24);
  };
  EXPECT_EQ(stored(0), 0u);
  EXPECT_EQ(stored(1), 7u);
}

// The application's message with the host calls or the tile images replaced
// by shorter structs, as an older or smaller writer might store them.
TEST(PackageFile, HostCallWithOneDataWordHasOneInvocation) {
  Application app = small_application();
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  wire::encode_application(app, root);
  // Replaces the calls list with one struct of 1 data word and 5 pointers. The word that would
  // hold the invocation count is absent, so it reads as the stored value 0.
  auto calls = fixtures::any(root.getHostExchange()).getPointerSection()[2].initAsListOfAnyStruct(1, 5, 1);
  auto call = calls[0];
  auto data = call.getDataSection();
  // These values, and the slices below, must match small_application's only call, because the read
  // result is compared with that application as a whole.
  data[0] = 1;  // command
  data[4] = 2;  // phases
  auto pointers = call.getPointerSection();
  pointers[0].setAs<capnp::Text>("run");
  auto in = pointers[1].initAs<capnp::List<schema::HostSlice>>(1);
  in[0].setPage(1);
  in[0].setLength(16);
  auto out = pointers[2].initAs<capnp::List<schema::HostSlice>>(1);
  out[0].setPage(1);
  out[0].setPageOffset(16);
  out[0].setLength(16);
  pointers[3].initAs<capnp::List<uint32_t>>(1).set(0, 1);
  pointers[4].initAs<capnp::List<uint32_t>>(1).set(0, 1);

  auto back = read_bytes(fixtures::message_bytes(message));
  ASSERT_TRUE(back) << back.error().message();
  // An absent stored 0 decodes to 1 through the XOR.
  EXPECT_EQ(back->host_exchange.calls[0].invocations, 1u);
  EXPECT_EQ(*back, app);
}

TEST(PackageFile, TileImageWithOneDataWord) {
  Application app = small_application();
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  wire::encode_application(app, root);
  // Replaces the tiles with one struct of a single data word and one pointer. Fields stored beyond
  // that word read back as zeros.
  auto tiles = fixtures::any(root).getPointerSection()[2].initAsListOfAnyStruct(1, 1, 1);
  auto data = tiles[0].getDataSection();
  data[0] = 3;     // physical tile
  data[4] = 0x10;  // entry address 0x4C010
  data[5] = 0xC0;
  data[6] = 0x04;
  auto segments = tiles[0].getPointerSection()[0].initAs<capnp::List<schema::Segment>>(1);
  segments[0].setAddress(0x60000);
  segments[0].setMemorySize(4);

  auto back = read_bytes(fixtures::message_bytes(message));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->tiles.size(), 1u);
  // Only the physical tile and entry address survive from the data word. The remaining tile fields
  // and the segment's third field are 0, and the segment has no data.
  EXPECT_EQ(back->tiles[0], (TileImage{3, 0x4C010, 0, 0, {{0x60000, 4, 0, {}}}}));
}

TEST(PackageFile, InvalidApplicationIsNotWritten) {
  Application app = small_application();
  app.tiles.clear();
  vyr_support::log::Capture capture;
  std::ostringstream out;
  auto r = app.write(out);
  ASSERT_FALSE(r);
  // Validation runs before any byte is written and before the write is logged.
  EXPECT_EQ(r.error().message(), "invalid package: application has no tiles");
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(capture.find("writing application package").empty());
}

TEST(PackageFile, TextsAndEnumerationsThatCannotBeReadBackAreNotWritten) {
  struct Case {
    std::string name;
    std::function<void(Application&)> change;
    PackageError error;
  };
  const Case cases[] = {
      {"compiler version", [](Application& a) { a.compiler_version = "\xFF"; }, PackageError::utf8(Utf8Error(0, 1))},
      {"binding element type", [](Application& a) { a.outputs[0].element_type = "f3\xC3"; },
       PackageError::utf8(Utf8Error(2, std::nullopt))},
      {"debug region name", [](Application& a) { a.debug_regions[0].name = "r\x80"; },
       PackageError::utf8(Utf8Error(1, 1))},
      {"step category",
       [](Application& a) {
         a.profile_tiles = {{3, {fixtures::step(0)}}};
         a.profile_tiles[0].steps[0].category = static_cast<profile::ProfileStepCategory>(4);
       },
       PackageError::schema_enum(4)},
      {"activity kind",
       [](Application& a) {
         a.profile_tiles = {{3, {fixtures::step(0)}}};
         a.profile_tiles[0].steps[0].exchange = {{static_cast<profile::ProfileExchangeKind>(3), 0, 0, 0, false}};
       },
       PackageError::schema_enum(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    c.change(app);
    // Validation accepts each change, which shows that texts and enumerations are only checked
    // while encoding.
    ASSERT_TRUE(app.validate());
    vyr_support::log::Capture capture;
    std::ostringstream out;
    auto r = app.write(out);
    ASSERT_FALSE(r);
    // Utf8Error takes the index of the bad sequence and its length. The length is nullopt where
    // the text ends inside a sequence, as with "f3" followed by a lone lead byte at index 2.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(out.str().empty());
    // The check runs before the write is logged and before any output is produced.
    EXPECT_TRUE(capture.find("writing application package").empty());
  }
}

TEST(PackageFile, InvalidUtf8InAnyStoredText) {
  // Each case stores one text holding a marker whose first byte the test
  // then turns into 0xFF.
  const std::string marker = "Q7Zmark";
  struct Case {
    std::string name;
    std::function<void(Application&, const std::string&)> place;
  };
  const Case cases[] = {
      {"compiler version", [](Application& a, const std::string& m) { a.compiler_version = m; }},
      {"target", [](Application&, const std::string&) {}},
      {"input name", [](Application& a, const std::string& m) { a.inputs[0].name = m; }},
      {"output name", [](Application& a, const std::string& m) { a.outputs[0].name = m; }},
      {"weight name",
       [](Application& a, const std::string& m) {
         a.weights = {{m, "f32", {}, {}}};
       }},
      {"element type", [](Application& a, const std::string& m) { a.inputs[0].element_type = m; }},
      {"host call name", [](Application& a, const std::string& m) { a.host_exchange.calls[0].name = m; }},
      {"entry point name", [](Application& a, const std::string& m) { a.entry_points[0].name = m; }},
      {"step label",
       [](Application& a, const std::string& m) {
         a.profile_tiles = {{3, {fixtures::step(0)}}};
         a.profile_tiles[0].steps[0].label = m;
       }},
      {"step kind",
       [](Application& a, const std::string& m) {
         a.profile_tiles = {{3, {fixtures::step(0, m)}}};
       }},
      {"metadata key",
       [](Application& a, const std::string& m) {
         a.profile_tiles = {{3, {fixtures::step(0)}}};
         a.profile_tiles[0].steps[0].metadata = {{m, "1"}};
       }},
      {"metadata value",
       [](Application& a, const std::string& m) {
         a.profile_tiles = {{3, {fixtures::step(0)}}};
         a.profile_tiles[0].steps[0].metadata = {{"k", m}};
       }},
      {"debug symbol name", [](Application& a, const std::string& m) { a.debug_symbols[0].name = m; }},
      {"debug region name", [](Application& a, const std::string& m) { a.debug_regions[0].name = m; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    c.place(app, marker);
    std::string file = written(app);
    // The target is not settable through Application, so that case corrupts the target text the
    // encoder writes.
    std::string needle = c.name == "target" ? std::string("vyr21") : marker;
    size_t at = file.find(needle);
    ASSERT_NE(at, std::string::npos);
    // A second occurrence would make the corrupted text ambiguous.
    ASSERT_EQ(file.find(needle, at + 1), std::string::npos);
    file[at] = '\xFF';
    auto r = read_bytes(file);
    ASSERT_FALSE(r);
    // Whichever field holds the bad text, the reader reports the same error, with the bad byte at
    // index 0 of that text.
    EXPECT_EQ(r.error(), PackageError::utf8(Utf8Error(0, 1)));
    EXPECT_EQ(r.error().message(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0");
  }
}

TEST(PackageFile, EmptyAndTruncatedFiles) {
  std::string file = written(small_application());
  // Every cut, down to an empty file, surfaces as the same Premature EOF.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"inside the segment table", file.substr(0, 4)},
      {"segment table only", file.substr(0, 8)},
      {"one word short", file.substr(0, file.size() - 8)},
      {"one byte short", file.substr(0, file.size() - 1)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto r = read_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cap'n Proto error: Premature EOF");
  }
}

// On Linux, ru_maxrss is the peak resident set in KiB and never decreases.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PackageFile, MalformedFraming) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string description;
  };
  // The first table word holds the segment count minus one, and the sizes that follow are in
  // 8-byte words. So 511 means 512 segments, and 1 << 27 words is 1 GiB.
  const Case cases[] = {
      {"512 segments", le_words({511, 1}) + std::string(8 * 600, '\0'), "Message has too many segments."},
      {"2^32 segments", le_words({0xFFFFFFFF, 1}) + std::string(64, '\0'), "Message has too many segments."},
      {"a segment beyond the 1 GiB limit", le_words({0, (1u << 27) + 1}) + std::string(64, '\0'), "Message is too large."},
      {"segments adding up beyond the limit", le_words({1, 1u << 26, (1u << 26) + 1, 0}) + std::string(64, '\0'),
       "Message is too large."},
      {"a huge segment that is not there", le_words({0, (1u << 27) - 1}) + std::string(8, '\0'), "Premature EOF"},
      {"a second segment cut short", le_words({1, 1, 4, 0}) + std::string(8 * 3, '\0'), "Premature EOF"},
      {"segment table cut short", le_words({5, 1, 1}), "Premature EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long peak_before = peak_rss_kib();
    auto r = read_bytes(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(capnp_description(r.error()), c.description);
    // Sizes the table claims cost nothing until the bytes arrive (the
    // address sanitizer's allocator touches what it hands out).
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024);
#else
    (void)peak_before;
#endif
  }
}

TEST(PackageFile, EmptySegmentHasNoRoot) {
  // A single segment of zero words leaves no room for the root pointer.
  auto r = read_bytes(le_words({0, 0}));
  ASSERT_FALSE(r);
  EXPECT_THAT(capnp_description(r.error()), HasSubstr("Message did not contain a root pointer."));
}

TEST(PackageFile, NullRootReadsAsAnEmptyApplication) {
  // An all-zero root pointer decodes as a default application. Its empty target fails the target
  // check before anything else is looked at.
  auto r = read_bytes(le_words({0, 1}) + std::string(8, '\0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid package: unsupported package target");
}

TEST(PackageFile, TargetIsCheckedBeforeTheHeader) {
  struct Case {
    std::string name;
    std::function<void(schema::Application::Builder)> change;
    std::string error;
  };
  // The message starts from a valid encoding, so each case isolates one change.
  const Case cases[] = {
      {"target vyr22", [](auto r) { r.setTarget("vyr22"); }, "unsupported package target"},
      {"target with a NUL inside", [](auto r) { r.setTarget(capnp::Text::Reader("vyr21\0", 6)); },
       "unsupported package target"},
      {"empty target", [](auto r) { r.disownTarget(); }, "unsupported package target"},
      {"format version 4", [](auto r) { r.setFormatVersion(4); }, "incompatible package header"},
      {"tile memory base", [](auto r) { r.setTileMemoryBase(0x4C010); }, "incompatible package header"},
      {"tile memory size", [](auto r) { r.setTileMemorySize(0x9C004); }, "incompatible package header"},
      {"wrong target and header",
       [](auto r) {
         r.setTarget("vyr20");
         r.setFormatVersion(4);
       },
       "unsupported package target"},
      {"header missing",
       [](auto r) {
         r.setFormatVersion(0);
         r.setTileMemoryBase(0);
         r.setTileMemorySize(0);
       },
       "incompatible package header"},
      {"header checked before a broken list",
       [](auto r) {
         r.setFormatVersion(6);
         r.initTiles(0);
       },
       "incompatible package header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::Application>();
    wire::encode_application(small_application(), root);
    c.change(root);
    auto r = read_bytes(fixtures::message_bytes(message));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackageError::invalid(c.error));
  }
}

TEST(PackageFile, ValidationRunsLastOnRead) {
  struct Case {
    std::string name;
    std::function<void(Application&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"segment past the window",
       [](Application& a) {
         // With base 0x4C000 and size 0x9C000, the window ends at 0xE8000. This segment runs to
         // 0xE8008, 8 bytes past it.
         a.tiles[0].segments[0] = {0xE7FF8, 16, 5, {}};
       },
       "invalid segment on tile 3: address=0xe7ff8 end=0xe8008 memory_size=16 data_size=0"},
      {"segment below the window", [](Application& a) { a.tiles[0].segments[0].address = 0x4B000; },
       "invalid segment on tile 3: address=0x4b000 end=0x4b008 memory_size=8 data_size=8"},
      {"overlapping segments",
       [](Application& a) {
         a.tiles[0].segments[1] = {0x4C014, 4, 3, {}};
       },
       "overlapping segments on tile 3: 0x4c010..0x4c018 and 0x4c014..0x4c018"},
      {"bad host startup protocol", [](Application& a) { a.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"call without invocations", [](Application& a) { a.host_exchange.calls[0].invocations = 0; },
       "host call run has no invocations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    c.change(app);
    vyr_support::log::Capture capture;
    auto r = read_bytes(encoded(app));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PackageError::invalid(c.error));
    // A failed validation means no "application package read" event is logged.
    EXPECT_TRUE(capture.find("application package read").empty());
  }
}

TEST(PackageFile, ReadingStopsAtTheFirstFailingText) {
  // A broken text in an early list is reported even when the application
  // would also fail validation.
  Application app = small_application();
  app.inputs[0].name = "\xFF";
  // An empty region name would fail later. The input's bad text is decoded first, and reading
  // stops there.
  app.debug_regions[0].name = "";
  auto r = read_bytes(encoded(app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackageError::utf8(Utf8Error(0, 1)));
}

TEST(PackageFile, MalformedPointers) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  wire::encode_application(small_application(), root);
  // The compiler version is a struct instead of a text.
  fixtures::any(root).getPointerSection()[0].initAsAnyStruct(1, 0);
  auto r = read_bytes(fixtures::message_bytes(message));
  ASSERT_FALSE(r);
  EXPECT_THAT(capnp_description(r.error()), HasSubstr("Message contains non-list pointer where text was expected."));
}

TEST(PackageFile, AmplifiedListsStopAtTheTraversalLimit) {
  // A few words claiming 100 million empty bindings: reading them would take
  // gigabytes if the traversal were not bounded by the message's size.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  wire::encode_application(small_application(), root);
  // 100 million zero-size binding structs are described by a list pointer and its tag, so the file
  // stays tiny while claiming far more elements than its words could hold.
  fixtures::any(root).getPointerSection()[3].initAsListOfAnyStruct(0, 0, 100'000'000);
  std::string file = fixtures::message_bytes(message);
  ASSERT_LT(file.size(), 4096u);
  auto r = read_bytes(file);
  ASSERT_FALSE(r);
  EXPECT_THAT(capnp_description(r.error()), HasSubstr("traversal limit"));
}

TEST(PackageFile, ProfileStepEnumerationsAreChecked) {
  Application app = small_application();
  app.profile_tiles = {{3, {fixtures::step(0)}}};
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  wire::encode_application(app, root);
  // The category value 4 lies outside the enumeration, and the reader rejects it with the same
  // error the writer gives.
  root.getProfileTiles()[0].getSteps()[0].setCategory(static_cast<schema::ProfileStepCategory>(4));
  auto r = read_bytes(fixtures::message_bytes(message));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackageError::schema_enum(4));
}

TEST(PackageFile, BytesAfterTheMessageAreNotRead) {
  std::string file = written(small_application()) + "TRAILER";
  std::istringstream in(file);
  ASSERT_TRUE(Application::read(in));
  // The reader consumes exactly the message's words, leaving the trailer in the stream.
  std::string rest(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(rest, "TRAILER");

  // Two packages back to back read one after the other.
  Application second = fixtures::full_application();
  std::istringstream both(written(small_application()) + written(second));
  // Because the first read stops at the end of its message, the second read starts exactly at the
  // next package.
  ASSERT_TRUE(Application::read(both));
  auto back = Application::read(both);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, second);
}

// A stream buffer that fails every transfer.
class FailingBuffer : public std::streambuf {
 protected:
  // Both put paths report failure, so any write through this buffer fails.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  // A throwing underflow is reported as a Capnp "read failed" error instead of escaping read.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(PackageFile, StreamFailuresAreCapnpErrors) {
  FailingBuffer buffer;
  std::ostream out(&buffer);
  auto w = small_application().write(out);
  ASSERT_FALSE(w);
  EXPECT_EQ(capnp_description(w.error()), "write failed");

  std::istream in(&buffer);
  auto r = Application::read(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(capnp_description(r.error()), "read failed");
}

TEST(PackageFile, FullDeviceFailsTheWrite) {
  // Writes to /dev/full fail with ENOSPC, and the error message carries the system's text for that
  // errno.
  std::ofstream out("/dev/full", std::ios::binary);
  // Skips where the device cannot be opened, rather than failing.
  if (!out) GTEST_SKIP() << "no /dev/full";
  auto w = small_application().write(out);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Cap'n Proto error: write failed: No space left on device");
}

}  // namespace
