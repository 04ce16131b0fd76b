#include "vyr_support/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace log = vyr_support::log;

TEST(Log, CaptureSeesEventsWithFieldsAndSpans) {
  log::Capture capture;
  {
    log::Span outer(log::Level::Info, "vyr_codegen::pipeline", "build", {log::field("tiles", 64u)});
    VYR_DEBUG("vyr_codegen::storage", "tensor view falls outside its storage shard", log::field("shard", 3u),
              log::field("view", std::vector<uint32_t>{1, 2}), log::field("ok", true));
  }
  auto events = capture.find("tensor view falls outside its storage shard");
  ASSERT_EQ(events.size(), 1u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.level, log::Level::Debug);
  EXPECT_EQ(e.target, "vyr_codegen::storage");
  EXPECT_EQ(e.field_text("shard"), "3");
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
  VYR_DEBUG("vyr_elf::toolchain", "below the capture level");
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  EXPECT_TRUE(capture.find("below the capture level").empty());
}

TEST(Log, FilterDirectivesPickTheMostSpecificTarget) {
  log::set_filter("warn,vyr_codegen::storage=debug,vyr_codegen::storage::geometry=error");
  EXPECT_TRUE(log::enabled(log::Level::Debug, "vyr_codegen::storage::traversal"));
  EXPECT_FALSE(log::enabled(log::Level::Trace, "vyr_codegen::storage::traversal"));
  EXPECT_FALSE(log::enabled(log::Level::Warn, "vyr_codegen::storage::geometry"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "vyr_elf"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "vyr_elf"));
  log::set_filter("");
  EXPECT_TRUE(log::enabled(log::Level::Info, "anything"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "anything"));
  log::set_filter("info");
}

TEST(Log, FilterParsesOnlyWhenEveryDirectiveDoes) {
  for (const char* good : {"", "info", "warn,vyr_codegen::storage=debug", "vyr_driver", " debug , a=trace"}) {
    EXPECT_TRUE(log::filter_parses(good)) << good;
  }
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
  VYR_TRACE("vyr_codegen", "never", log::field("x", count()));
  EXPECT_EQ(evaluated, 0);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(log::parse_level("DEBUG"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("verbose"), std::nullopt);
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
}

}  // namespace
