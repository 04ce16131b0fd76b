#include "vyr_codegen/estimate/memory_profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::estimate::memory_profile {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vyr_codegen::mid::InputKind;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::MemoryClass;
namespace mt = vyr_codegen::mid::testing;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> next{0};
    path_ = fs::temp_directory_path() / fmt::format("vyr-memory-profile-{}-{}", ::getpid(), next++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The sequence number of a written profile's file name.
uint64_t sequence_of(const std::string& file) {
  std::smatch m;
  static const std::regex pattern(R"(^.*-(\d+)-(\d+)\.json$)");
  if (!std::regex_match(file, m, pattern)) return UINT64_MAX;
  return std::stoull(m[2].str());
}

std::string pid() { return std::to_string(::getpid()); }

// A graph input x feeding one gelu on four tiles, planned as one mid
// program whose value identifiers equal their origins.
struct Program {
  graph::HighGraph high;
  mt::GraphBuilder mid{4};
  config::PipelineConfig config;

  explicit Program(std::string input_name = "x", InputKind kind = InputKind::HostInput) {
    const auto x = *high.input(input_name, kind, {8, 4});
    (void)*high.gelu(x);
    const MidValueId mx = mid.input(mt::f16({8, 4}, mt::row_major(4)), input_name);
    const MidValueId my = mid.value(mt::f16({8, 4}, mt::row_major(4)));
    mid.add(mt::copy(mx, my, {}, vyr_codegen::mid::CopyPolicy::Automatic, vyr_codegen::mid::PackingPolicy::Staged,
                     graph::OperationId(0)));
    mid.graph.outputs = {my};
    config.tiles = 4;
  }
};

TEST(MemoryProfileWrite, WithoutDirectoryNothingIsWrittenAndNoNumberTaken) {
  TempDir dir;
  Program p;
  p.config.memory_profile_directory = dir.path() / "profiles";
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "baseline"));
  config::PipelineConfig none = p.config;
  none.memory_profile_directory.reset();
  {
    vyr_support::log::Capture capture;
    ASSERT_TRUE(write(p.high, none, p.mid.graph, "baseline"));
    EXPECT_TRUE(capture.find("wrote planner memory profile").empty());
  }
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "baseline"));
  const auto files = listing(dir.path() / "profiles");
  ASSERT_EQ(files.size(), 4u);
  // Two profiles of one process take consecutive numbers; the call without
  // a directory took none.
  const uint64_t first = sequence_of(files[1]);
  EXPECT_EQ(files[0], fmt::format("baseline-{}-{:04}.html", pid(), first));
  EXPECT_EQ(files[1], fmt::format("baseline-{}-{:04}.json", pid(), first));
  EXPECT_EQ(files[2], fmt::format("baseline-{}-{:04}.html", pid(), first + 1));
  EXPECT_EQ(files[3], fmt::format("baseline-{}-{:04}.json", pid(), first + 1));
}

TEST(MemoryProfileWrite, FileStemPadsTheSequenceToFourDigits) {
  EXPECT_EQ(file_stem("baseline", 4242, 0), "baseline-4242-0000");
  EXPECT_EQ(file_stem("baseline", 4242, 1), "baseline-4242-0001");
  EXPECT_EQ(file_stem("baseline", 4242, 9999), "baseline-4242-9999");
  EXPECT_EQ(file_stem("baseline", 4242, 10000), "baseline-4242-10000");
  EXPECT_EQ(file_stem("s", 7, 123456), "s-7-123456");
}

TEST(MemoryProfileWrite, ScopeWithADotLosesEverythingFromItsLastDot) {
  TempDir dir;
  Program p;
  p.config.memory_profile_directory = dir.path();
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "run.one"));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"run.html", "run.json"}));
}

TEST(MemoryProfileWrite, WritesTheDocumentThePageAndOneEvent) {
  TempDir dir;
  Program p("x<y");
  p.config.memory_profile_directory = dir.path() / "a" / "b";
  p.config.support_reserve = 1000;
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "baseline"));

  const auto files = listing(p.config.memory_profile_directory.value());
  ASSERT_EQ(files.size(), 2u);
  const fs::path json_path = *p.config.memory_profile_directory / files[1];
  const std::string text = read(json_path);
  const ordered_json doc = ordered_json::parse(text);
  // Compact: dumping the parsed document gives the same bytes.
  EXPECT_EQ(doc.dump(), text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "scope", "model", "tile_count", "budget_bytes",
                                            "interleaved_budget_bytes", "standard_contiguous_overflow_bytes",
                                            "fits_budget", "support_reserve_bytes", "effective_peak_bytes", "peak",
                                            "total_peak_step", "standard_peak_step", "interleaved_peak_step",
                                            "timeline"}));
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["scope"], "baseline");
  EXPECT_EQ(doc["model"].get<std::string>().size(), 188u);
  EXPECT_EQ(doc["tile_count"], 4);
  EXPECT_EQ(doc["support_reserve_bytes"], 1000);
  EXPECT_EQ(doc["effective_peak_bytes"], doc["peak"]["total"].get<uint64_t>() + 1000);
  EXPECT_EQ(doc["fits_budget"], true);
  const auto& values = doc["timeline"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["name"], "x<y");
  EXPECT_EQ(values[0]["group"], "x<y");
  EXPECT_EQ(values[1]["name"], "operation 0 result 0");
  // Each tile holds 2 rows of 4 F16 elements of each value.
  EXPECT_EQ(values[0]["tile_shards"], ordered_json::parse("[16,16,16,16]"));
  const auto& steps = doc["timeline"]["steps"];
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["source"], 0);
  EXPECT_EQ(steps[0]["operation"], "Copy Automatic Staged");
  EXPECT_EQ(doc["total_peak_step"], steps[0]["index"]);

  fs::path html_path = json_path;
  html_path.replace_extension("html");
  EXPECT_EQ(files[0], html_path.filename().string());
  const std::string html = read(html_path);
  EXPECT_EQ(html.find("x<y"), std::string::npos);
  const std::string open = R"(<script type="application/json" id="data">)";
  const size_t start = html.find(open);
  ASSERT_NE(start, std::string::npos);
  const size_t end = html.find("</script>", start);
  const std::string embedded = html.substr(start + open.size(), end - start - open.size());
  EXPECT_NE(embedded.find(R"("name":"x\u003cy")"), std::string::npos);
  // The embedded document parses to the same names as the file.
  EXPECT_EQ(ordered_json::parse(embedded), doc);

  const auto events = capture.find("wrote planner memory profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Info);
  EXPECT_EQ(events[0].target, "vyr_codegen::estimate::memory_profile");
  std::vector<std::string> names;
  for (const auto& f : events[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"path", "scope", "peak_step", "effective_peak_bytes"}));
  EXPECT_EQ(events[0].field_text("path"), json_path.string());
  EXPECT_EQ(events[0].field_text("scope"), "baseline");
  EXPECT_EQ(events[0].field_text("peak_step"), std::to_string(steps[0]["index"].get<uint64_t>()));
  EXPECT_EQ(events[0].field_text("effective_peak_bytes"), std::to_string(doc["effective_peak_bytes"].get<uint64_t>()));
}

TEST(MemoryProfileWrite, ProgramWithoutStepsStillListsItsValues) {
  TempDir dir;
  Program p;
  p.mid.graph.operations.clear();
  p.mid.graph.outputs.clear();
  p.config.memory_profile_directory = dir.path();
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "baseline"));
  const auto files = listing(dir.path());
  ASSERT_EQ(files.size(), 2u);
  const ordered_json doc = ordered_json::parse(read(dir.path() / files[1]));
  EXPECT_EQ(doc["timeline"]["steps"], ordered_json::array());
  EXPECT_EQ(doc["timeline"]["values"].size(), 2u);
  EXPECT_TRUE(doc["total_peak_step"].is_null());
  EXPECT_TRUE(doc["standard_peak_step"].is_null());
  EXPECT_TRUE(doc["interleaved_peak_step"].is_null());
  // The event leaves the peak step out.
  const auto events = capture.find("wrote planner memory profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("peak_step"), std::nullopt);
  EXPECT_TRUE(events[0].field_text("effective_peak_bytes"));
}

TEST(MemoryProfileWrite, ParameterInputStaysLiveAfterItsLastUse) {
  // x is copied to y, y to z: a host input x is dead at the second step, a
  // parameter x stays resident. The mid program calls both host inputs; the
  // graph decides.
  std::vector<uint64_t> live_at_second_step[2];
  for (InputKind kind : {InputKind::HostInput, InputKind::Parameter}) {
    TempDir dir;
    Program p("x", kind);
    ASSERT_EQ(p.mid.graph.inputs[0].kind, InputKind::HostInput);
    const MidValueId z = p.mid.value(mt::f16({8, 4}, mt::row_major(4)));
    p.mid.add(mt::copy(MidValueId(1), z));
    p.mid.graph.outputs = {z};
    p.config.memory_profile_directory = dir.path();
    ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "s"));
    const ordered_json doc = ordered_json::parse(read(dir.path() / listing(dir.path())[1]));
    ASSERT_EQ(doc["timeline"]["steps"].size(), 2u);
    live_at_second_step[static_cast<int>(kind)] = doc["timeline"]["steps"][1]["live"].get<std::vector<uint64_t>>();
  }
  EXPECT_EQ(live_at_second_step[0], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(live_at_second_step[1], (std::vector<uint64_t>{0, 1, 2}));
}

TEST(MemoryProfileWrite, ProgramThatCannotBeCostedIsAnInvalidFragment) {
  TempDir dir;
  Program p;
  p.mid.graph.operations.clear();
  p.mid.add(mt::copy(MidValueId(0), MidValueId(1), {}, vyr_codegen::mid::CopyPolicy::GatherThenMulticast));
  p.config.memory_profile_directory = dir.path() / "never";
  auto result = write(p.high, p.config, p.mid.graph, "baseline");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PlanningError::Kind::InvalidFragment);
  EXPECT_EQ(result.error().message(), "invalid planner fragment: memory profile");
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST(MemoryProfileWrite, DirectoryThatCannotBeCreatedTakesNoNumber) {
  TempDir dir;
  Program p;
  config::PipelineConfig ok = p.config;
  ok.memory_profile_directory = dir.path() / "ok";
  ASSERT_TRUE(write(p.high, ok, p.mid.graph, "s"));

  std::ofstream(dir.path() / "file") << "x";
  p.config.memory_profile_directory = dir.path() / "file" / "sub";
  auto result = write(p.high, p.config, p.mid.graph, "baseline");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PlanningError::Kind::MemoryProfile);
  EXPECT_EQ(result.error().message(), "memory profile: Not a directory");

  // The numbers on both sides of the failure are consecutive.
  ASSERT_TRUE(write(p.high, ok, p.mid.graph, "s"));
  const auto files = listing(dir.path() / "ok");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(sequence_of(files[3]), sequence_of(files[1]) + 1);
}

TEST(MemoryProfileWrite, FileThatCannotBeWrittenConsumesItsNumber) {
  TempDir dir;
  Program p;
  p.config.memory_profile_directory = dir.path();
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "s"));
  const uint64_t first = sequence_of(listing(dir.path())[1]);
  // The next JSON path is taken by a directory.
  fs::create_directory(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 1));
  auto result = write(p.high, p.config, p.mid.graph, "s");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "memory profile: Is a directory");
  // The HTML page after it: the JSON file stays without its page.
  fs::create_directory(dir.path() / fmt::format("s-{}-{:04}.html", pid(), first + 2));
  result = write(p.high, p.config, p.mid.graph, "s");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "memory profile: Is a directory");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 2)));
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "s"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 3)));
}

TEST(MemoryProfileWrite, NameThatIsNotUtf8FailsSerialisation) {
  TempDir dir;
  Program p("bad\xff");
  p.config.memory_profile_directory = dir.path();
  auto result = write(p.high, p.config, p.mid.graph, "s");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PlanningError::Kind::MemoryProfile);
  EXPECT_EQ(result.error().message(),
            "memory profile: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_TRUE(listing(dir.path()).empty());
}

}  // namespace
}  // namespace vyr_codegen::estimate::memory_profile
