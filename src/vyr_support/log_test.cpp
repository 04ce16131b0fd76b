/*
 * Exercises the logging module: capture of events with their fields and spans across threads,
 * filter directives and their parsing, skipped argument evaluation, level names, how both output
 * formats show invalid UTF-8 and control characters, and last words written while other threads
 * log. Output tests read standard error through written_lines, which sets the format for one call
 * and then goes back to text. Filter tests change the process-wide filter, so each one sets "info"
 * again before it ends.
 */
#include "vyr_support/log.hpp"
#include "vyr_support/log/last_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyr_support/testing/standard_error.hpp"

namespace {

namespace log = vyr_support::log;

TEST(Log, CaptureSeesEventsWithFieldsAndSpans) {
  log::Capture capture;
  {
    // The field value 64u is unsigned, so it is stored as uint64_t.
    log::Span outer(log::Level::Info, "vyr_codegen::pipeline", "build", {log::field("tiles", 64u)});
    // This Debug event is collected even though the default filter is "info": a Capture collects
    // at its own level (Trace here), whatever the filter says.
    VYR_DEBUG("vyr_codegen::storage", "tensor view falls outside its storage shard", log::field("shard", 3u),
              log::field("view", std::vector<uint32_t>{1, 2}), log::field("ok", true));
  }
  auto events = capture.find("tensor view falls outside its storage shard");
  ASSERT_EQ(events.size(), 1u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.level, log::Level::Debug);
  EXPECT_EQ(e.target, "vyr_codegen::storage");
  EXPECT_EQ(e.field_text("shard"), "3");
  // A vector is not a number, a path or a text, so field() falls through to debug(), which gives
  // "[1, 2]".
  EXPECT_EQ(e.field_text("view"), "[1, 2]");
  EXPECT_EQ(e.field_text("ok"), "true");
  EXPECT_EQ(e.field_text("missing"), std::nullopt);
  ASSERT_EQ(e.spans.size(), 1u);
  EXPECT_EQ(e.spans[0].name, "build");
}

TEST(Log, CaptureCollectsOtherThreads) {
  log::Capture capture(log::Level::Info);
  std::thread t([] { VYR_INFO("vyr_elf::toolchain", "using cached kernel artifact"); });
  t.join();
  // Debug is below this capture's Info level, so the event is not collected.
  VYR_DEBUG("vyr_elf::toolchain", "below the capture level");
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  EXPECT_TRUE(capture.find("below the capture level").empty());
}

TEST(Log, FilterDirectivesPickTheMostSpecificTarget) {
  // When several directives match a target, the longest matching prefix decides.
  log::set_filter("warn,vyr_codegen::storage=debug,vyr_codegen::storage::geometry=error");
  // "traversal" matches the storage=debug directive but not the geometry directive, so Debug
  // passes and Trace does not.
  EXPECT_TRUE(log::enabled(log::Level::Debug, "vyr_codegen::storage::traversal"));
  EXPECT_FALSE(log::enabled(log::Level::Trace, "vyr_codegen::storage::traversal"));
  // geometry's own error directive overrides storage=debug, so even Warn is blocked here.
  EXPECT_FALSE(log::enabled(log::Level::Warn, "vyr_codegen::storage::geometry"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "vyr_elf"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "vyr_elf"));
  // An empty text resets the filter to "info".
  log::set_filter("");
  EXPECT_TRUE(log::enabled(log::Level::Info, "anything"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "anything"));
  log::set_filter("info");
}

TEST(Log, FilterParsesOnlyWhenEveryDirectiveDoes) {
  // Spaces around directives are accepted, and so is a bare target with no level.
  for (const char* good : {"", "info", "warn,vyr_codegen::storage=debug", "vyr_driver", " debug , a=trace"}) {
    EXPECT_TRUE(log::filter_parses(good)) << good;
  }
  // These fail because of an unknown level name, an empty target, and a second '='.
  for (const char* bad : {"vyr_driver=loud", "info,=debug", "a=b=c"}) {
    EXPECT_FALSE(log::filter_parses(bad)) << bad;
  }
}

TEST(Log, EventArgumentsAreNotEvaluatedWhenDisabled) {
  log::set_filter("info");
  int evaluated = 0;
  auto count = [&] {
    ++evaluated;
    return 1;
  };
  // The macro checks enabled() before it builds the field list, so count() never runs while Trace
  // is filtered out.
  VYR_TRACE("vyr_codegen", "never", log::field("x", count()));
  EXPECT_EQ(evaluated, 0);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(log::parse_level("DEBUG"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("verbose"), std::nullopt);
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
}

// What `f` writes to standard error, with the given output format.
template <class F>
std::string written_lines(bool json, F f) {
  return vyr_support::testing::standard_error_of([&] {
    log::set_json(json);
    f();
    log::set_json(false);
  });
}

// The text of one line after its timestamp and level.
std::string after_level(const std::string& line) {
  // Only INFO lines are expected: everything up to and including "INFO " is dropped, which is 5
  // characters.
  size_t at = line.find("INFO ");
  return at == std::string::npos ? line : line.substr(at + 5);
}

// This is U+FFFD, the UTF-8 replacement character that lossy decoding puts in place of invalid
// bytes.
const std::string replacement = "\xEF\xBF\xBD";

TEST(LogOutput, JsonShowsInvalidUtf8LossilyEverywhere) {
  std::string out = written_lines(true, [] {
    log::Span span(log::Level::Info, "vyr_elf", "link\xFF", {log::field("object", std::string("a\xFF"))});
    VYR_INFO("vyr_elf", "message \xFE", log::field("symbol", std::string("sym\xC3")),
             log::field("path", std::filesystem::path("/src/k\xFF.S")), log::field("name\xFF", 1u));
  });
  // The span does not get a line of its own: it is nested in the event's single JSON line under
  // "span".
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["fields"]["message"], "message " + replacement);
  EXPECT_EQ(j["fields"]["symbol"], "sym" + replacement);
  EXPECT_EQ(j["fields"]["path"], "/src/k" + replacement + ".S");
  // Field names are decoded lossily too, not only field values.
  EXPECT_EQ(j["fields"]["name" + replacement], 1);
  EXPECT_EQ(j["span"]["name"], "link" + replacement);
  EXPECT_EQ(j["span"]["object"], "a" + replacement);
  // Valid texts pass unchanged, control characters as JSON escapes.
  out = written_lines(true, [] { VYR_INFO("vyr_elf", "caf\xC3\xA9", log::field("v", std::string("1\n2"))); });
  j = nlohmann::json::parse(out);
  EXPECT_EQ(j["fields"]["message"], "caf\xC3\xA9");
  EXPECT_EQ(j["fields"]["v"], "1\n2");
}

TEST(LogOutput, TextEscapesControlCharactersSoNoLineIsForged) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // Each case pairs a raw field value with the text expected after "compiler=" on the line.
  const Case cases[] = {
      {"0.1.0", "0.1.0"},
      {"0.1.0\n2026-01-01T00:00:00.000000Z  INFO vyr_package: forged", "0.1.0\\n2026-01-01T00:00:00.000000Z  INFO vyr_package: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"\x1f \x20", "\\u{1f}  "},
      // C1 controls (U+0085 is a line break for some readers), but not U+00A0.
      {"x\xC2\x85y\xC2\x9F\xC2\xA0", "x\\u{85}y\\u{9f}\xC2\xA0"},
      {"bad\xFF", "bad" + replacement},
  };
  for (const Case& c : cases) {
    std::string out = written_lines(false, [&] { VYR_INFO("vyr_package", "application package read", log::field("compiler", c.value)); });
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(after_level(out), "vyr_package: application package read compiler=" + c.shown + "\n");
  }
  // Messages, spans and paths are shown the same way.
  std::string out = written_lines(false, [] {
    log::Span span(log::Level::Info, "vyr_elf", "s\n", {log::field("f", std::string("\n"))});
    VYR_INFO("vyr_elf", "m\n", log::field("path", std::filesystem::path("/a\n\xFF")));
  });
  // The span is shown as name{fields}, then ": target: message", then the event's fields.
  EXPECT_EQ(after_level(out), "s\\n{f=\\n}: vyr_elf: m\\n path=/a\\n" + replacement + "\n");
}

// Last words written while other threads log stay whole, after whole log
// lines, and no line of those threads follows them, though they go on
// logging.
TEST(LogDeathTest, LastWordsStayWholeWhileOtherThreadsLog) {
  // The child process starts threads, so the threadsafe death-test style is used, which re-runs
  // the test binary for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto speak = [] {
    std::atomic<uint64_t> logged = 0;
    std::atomic<bool> done = false;
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
      loggers.emplace_back([&] {
        while (!done) {
          VYR_INFO("vyr_codegen::pipeline", "compile stage started", log::field("stage", "place"));
          ++logged;
        }
      });
    }
    while (logged < 200) std::this_thread::yield();
    // At least 200 lines have already been written, so whole log lines come before the words.
    log::write_last_words("Error: out of memory\n\nCaused by:\n    during the compile\n");
    const uint64_t at_the_words = logged;
    while (logged < at_the_words + 200) std::this_thread::yield();
    done = true;
    for (std::thread& t : loggers) t.join();
    // The child ends at once with code 0; its exit code and standard error are then checked by
    // EXPECT_EXIT.
    std::_Exit(0);
  };
  // The pattern allows only whole log lines followed by the last words at the very end. A line
  // broken up inside the words, or any line after them, fails the match.
  EXPECT_EXIT(speak(), ::testing::ExitedWithCode(0),
              "^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO vyr_codegen::pipeline: compile stage started stage=place\n)+"
              "Error: out of memory\n\nCaused by:\n    during the compile\n$");
}

}  // namespace
