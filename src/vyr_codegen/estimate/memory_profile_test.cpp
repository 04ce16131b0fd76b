/*
 * Tests the memory profile: write is run on a small planned program (Program) into fresh temporary
 * directories (TempDir). These tests check file names and sequence numbers, the JSON document, the
 * HTML page, the log event and each kind of error result. Timeline's recording of values and
 * steps, operation_text, and Profile::make's peak steps, budget figures and JSON form are tested
 * directly on hand-built inputs. Sequence numbers are counted per process, so tests read the first
 * number from a directory listing rather than assume it.
 */
#include "vyr_codegen/estimate/memory_profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/temporary.hpp"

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
  // The process id and a static counter make each name unique across processes and across several
  // TempDirs in one process; remove_all clears anything left from an earlier run under the same
  // name.
  TempDir() {
    static std::atomic<int> next{0};
    path_ = vyr_support::testing::temporary_directory() / fmt::format("vyr-memory-profile-{}-{}", ::getpid(), next++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added back before removal, so remove_all can still enter the
    // directory. Errors are collected rather than thrown, because the destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode returns the file's bytes unchanged, which the compactness and escaping checks rely
// on.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorting puts a stem's .html before its .json and lower sequence numbers first while they share a
// width. The index-based checks (files[0], files[1]) depend on this order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The sequence number of a written profile's file name.
uint64_t sequence_of(const std::string& file) {
  std::smatch m;
  // The greedy prefix leaves the last two digit runs to the groups, so group 2 is the sequence and
  // group 1 the pid; "s-7-0012.json" gives 12. Names that do not match, such as the .html ones,
  // give UINT64_MAX.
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

  // The high graph holds input x and a gelu on it. The mid program copies input x into y with
  // automatic copy, staged packing and source operation 0, and makes y its only output. Tile count
  // 4 matches config.tiles.
  explicit Program(std::string input_name = "x", InputKind kind = InputKind::HostInput) {
    // The results are dereferenced without checks, so building must succeed; the gelu result is
    // dropped because only the graph's record of it matters.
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

// Three writes: with a directory, with a copy of the config whose directory is removed, and with
// the directory again. The middle write runs under a log capture to show it emits no event, and
// the listing holds only the two numbered pairs.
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

// Four digits is a minimum width; 10000 and beyond print in full rather than being cut.
TEST(MemoryProfileWrite, FileStemPadsTheSequenceToFourDigits) {
  EXPECT_EQ(file_stem("baseline", 4242, 0), "baseline-4242-0000");
  EXPECT_EQ(file_stem("baseline", 4242, 1), "baseline-4242-0001");
  EXPECT_EQ(file_stem("baseline", 4242, 9999), "baseline-4242-9999");
  EXPECT_EQ(file_stem("baseline", 4242, 10000), "baseline-4242-10000");
  EXPECT_EQ(file_stem("s", 7, 123456), "s-7-123456");
}

// Everything after the last dot of the scope is dropped, pid and sequence included, so scope
// "run.one" gives plain run.html and run.json.
TEST(MemoryProfileWrite, ScopeWithADotLosesEverythingFromItsLastDot) {
  TempDir dir;
  Program p;
  p.config.memory_profile_directory = dir.path();
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "run.one"));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"run.html", "run.json"}));
}

// The nested directory a/b does not exist beforehand, so write must create it. The reserve of 1000
// adds to the peak, and the input name "x<y" tests escaping in the page.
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
  // 188 is the length of model_text, checked again in the summary test.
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
  // Source 0 is the copy's graph::OperationId(0).
  EXPECT_EQ(steps[0]["source"], 0);
  EXPECT_EQ(steps[0]["operation"], "Copy Automatic Staged");
  // With a single step, that step is necessarily the total peak.
  EXPECT_EQ(doc["total_peak_step"], steps[0]["index"]);

  fs::path html_path = json_path;
  html_path.replace_extension("html");
  EXPECT_EQ(files[0], html_path.filename().string());
  const std::string html = read(html_path);
  // The raw name must not appear anywhere in the page, not only inside the data element.
  EXPECT_EQ(html.find("x<y"), std::string::npos);
  const std::string open = R"(<script type="application/json" id="data">)";
  const size_t start = html.find(open);
  ASSERT_NE(start, std::string::npos);
  const size_t end = html.find("</script>", start);
  // Takes the text up to the first closing script tag after the opening one. Because every "<" in
  // the document is escaped, that tag can only be the element's own end.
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
  // The event's fields come in this fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"path", "scope", "peak_step", "effective_peak_bytes"}));
  EXPECT_EQ(events[0].field_text("path"), json_path.string());
  EXPECT_EQ(events[0].field_text("scope"), "baseline");
  // The event's peak_step is the total peak step, here the one step's index.
  EXPECT_EQ(events[0].field_text("peak_step"), std::to_string(steps[0]["index"].get<uint64_t>()));
  EXPECT_EQ(events[0].field_text("effective_peak_bytes"), std::to_string(doc["effective_peak_bytes"].get<uint64_t>()));
}

// Removing the operations and outputs leaves both values but no steps. Every peak step then
// serialises as null, and the event still reports effective_peak_bytes.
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
    // The mid input is a host input in both runs; only the high graph's input kind differs.
    ASSERT_EQ(p.mid.graph.inputs[0].kind, InputKind::HostInput);
    const MidValueId z = p.mid.value(mt::f16({8, 4}, mt::row_major(4)));
    // Adds a second step that copies y (id 1) into z, so x's last use is the first step.
    p.mid.add(mt::copy(MidValueId(1), z));
    p.mid.graph.outputs = {z};
    p.config.memory_profile_directory = dir.path();
    ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "s"));
    const ordered_json doc = ordered_json::parse(read(dir.path() / listing(dir.path())[1]));
    ASSERT_EQ(doc["timeline"]["steps"].size(), 2u);
    live_at_second_step[static_cast<int>(kind)] = doc["timeline"]["steps"][1]["live"].get<std::vector<uint64_t>>();
  }
  // Live roots at step two: a host input x has been released, leaving y and z (1 and 2); a
  // parameter x (0) stays.
  EXPECT_EQ(live_at_second_step[0], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(live_at_second_step[1], (std::vector<uint64_t>{0, 1, 2}));
}

// A GatherThenMulticast copy cannot be costed. The error comes before any directory is created,
// which is why "never" is still absent.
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

// A path beneath a regular file cannot be created. The error carries the path and the OS error
// text.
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
  EXPECT_EQ(result.error().message(), fmt::format("memory profile: create {}: Not a directory (os error 20)",
                                                 (dir.path() / "file" / "sub").string()));

  // The numbers on both sides of the failure are consecutive.
  ASSERT_TRUE(write(p.high, ok, p.mid.graph, "s"));
  const auto files = listing(dir.path() / "ok");
  ASSERT_EQ(files.size(), 4u);
  // files[1] and files[3] are the two JSON names of the "ok" directory.
  EXPECT_EQ(sequence_of(files[3]), sequence_of(files[1]) + 1);
}

// A directory at a target path makes that file's creation fail, yet the number is used up.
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
  const auto taken = [](const fs::path& path) {
    return fmt::format("memory profile: create {0}: \"{0}\" is a directory, not a regular file, a device or a FIFO",
                       path.string());
  };
  EXPECT_EQ(result.error().message(), taken(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 1)));
  // The HTML page after it: the JSON file stays without its page.
  fs::create_directory(dir.path() / fmt::format("s-{}-{:04}.html", pid(), first + 2));
  result = write(p.high, p.config, p.mid.graph, "s");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), taken(dir.path() / fmt::format("s-{}-{:04}.html", pid(), first + 2)));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 2)));
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "s"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / fmt::format("s-{}-{:04}.json", pid(), first + 3)));
}

// Serialising the name "bad\xff" fails at byte index 3. This happens before any file is created,
// so the directory stays empty.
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

// Builds a mid value from its id, type, origin graph value and root mid value; the second field is
// left empty.
vyr_codegen::mid::MidValue mid_value(uint32_t id, uint32_t origin, uint32_t root, tensor::layout::TensorType type) {
  return vyr_codegen::mid::MidValue{MidValueId(id), {}, std::move(type), graph::ValueId(origin), MidValueId(root)};
}

// The arguments after the value are root 5, shard bytes 16, aligned bytes 32, copies 2, bytes 64,
// and the per-tile shards and bytes.
TEST(MemoryProfileTimeline, ValueIsRecordedAsTheAnalysisReportsIt) {
  Timeline t;
  const std::vector<uint64_t> shards{16, 16, 0, 0};
  const std::vector<uint64_t> bytes{64, 64, 0, 0};
  t.value(mid_value(3, 9, 2, mt::f16({8, 4}, mt::row_major(2))), 5, 16, 32, 2, 64, shards, bytes);
  ASSERT_EQ(t.values.size(), 1u);
  const Value& v = t.values[0];
  EXPECT_EQ(v.id, 3u);
  EXPECT_EQ(v.origin, 9u);
  // root comes from the explicit argument (5). The mid value's own root (2) is recorded as
  // storage_group.
  EXPECT_EQ(v.root, 5u);
  EXPECT_EQ(v.storage_group, 2u);
  // With nothing given in the value's empty field, name and group are both empty.
  EXPECT_EQ(v.name, "");
  EXPECT_EQ(v.group, "");
  EXPECT_EQ(v.shape, (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(v.precision, "F16");
  EXPECT_EQ(v.layout, "Layout { order: RowMajor, tiling: TensorTiling { tile_count: 2, replicas: 1, axes: [AxisTiling { axis: "
            "FromEnd(2), partitions: 2, padding_groups: 1, block_size: 1, padding_multiple: 1, "
            "shard_padding_multiple: 1, padding: Reject, tile_stride: None }] }, memory_class: Vyr21Standard }");
  EXPECT_EQ(v.layout_error, std::nullopt);
  EXPECT_EQ(v.memory_class, "Vyr21Standard");
  EXPECT_EQ(v.shard_bytes, 16u);
  EXPECT_EQ(v.aligned_bytes, 32u);
  EXPECT_EQ(v.copies, 2u);
  EXPECT_EQ(v.bytes, 64u);
  EXPECT_EQ(v.tile_shards, shards);
  EXPECT_EQ(v.tile_bytes, bytes);

  Layout interleaved = mt::row_major(2);
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  // Only the memory class differs from the first value, and it is recorded under its own name.
  t.value(mid_value(4, 4, 4, mt::f16({8, 4}, interleaved)), 4, 16, 32, 1, 32, shards, bytes);
  EXPECT_EQ(t.values[1].memory_class, "Vyr21Interleaved");
}

// layout_error is set only when shard bytes is UINT64_MAX. If the layout resolves, the error is
// "shard size overflow"; otherwise it is the resolution's own error. UINT64_MAX − 1 and 0 give
// none.
TEST(MemoryProfileTimeline, LayoutErrorOnlyForShardsThatCannotBeSized) {
  struct Case {
    uint64_t shard_bytes;
    std::vector<uint32_t> shape;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {UINT64_MAX - 1, {2, 4}, std::nullopt},
      {0, {2, 4}, std::nullopt},
      // The mark with a layout that resolves: the size itself overflowed.
      {UINT64_MAX, {8, 4}, "shard size overflow"},
      // A scalar has no row axis to cut.
      {UINT64_MAX, {}, "axis FromEnd(2) is outside rank 0"},
  };
  for (const Case& c : cases) {
    Timeline t;
    t.value(mid_value(0, 0, 0, mt::f16(c.shape, mt::row_major(4))), 0, c.shard_bytes, 0, 1, 0, {}, {});
    EXPECT_EQ(t.values[0].layout_error, c.expected) << c.shard_bytes;
  }
}

// A copy shows its copy policy then its packing, a repeat its count and "boundary", a cast its
// fields in braces, and gelu just its name.
TEST(MemoryProfileTimeline, OperationTexts) {
  using Kind = MidOperationKind;
  using tensor::layout::Precision;
  vyr_codegen::mid::MidRepeat repeat;
  repeat.count = 5;
  struct Case {
    MidOperationKind kind;
    std::string expected;
  };
  const Case cases[] = {
      {{Kind::Copy{{}, vyr_codegen::mid::CopyPolicy::DirectRetile, vyr_codegen::mid::PackingPolicy::Direct}},
       "Copy DirectRetile Direct"},
      {{Kind::Copy{{}, vyr_codegen::mid::CopyPolicy::Automatic, vyr_codegen::mid::PackingPolicy::Staged}},
       "Copy Automatic Staged"},
      {{Kind::Repeat{repeat}}, "Repeat 5 boundary"},
      {{Kind::Gelu{}}, "Gelu"},
      {{Kind::Cast{Precision::f16(), Precision::f32()}}, "Cast { from: F16, to: F32 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(operation_text(c.kind), c.expected);
}

// step takes the index, operation, execution count, one live flag per root, scratch, usage,
// per-tile usage and per-tile scratch.
TEST(MemoryProfileTimeline, StepRecordsLiveRootsUsageAndCoarseUsage) {
  Timeline t;
  Layout interleaved = mt::row_major(1);
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  const auto standard_type = mt::f16({4}, mt::row_major(1));
  const auto interleaved_type = mt::f16({4}, interleaved);
  // Root 0: a standard value of 10 bytes, then an interleaved one of 30;
  // the class of the first decides, the larger bytes count.
  t.value(mid_value(0, 0, 0, standard_type), 0, 0, 0, 1, 10, {}, {});
  t.value(mid_value(1, 1, 0, interleaved_type), 0, 0, 0, 1, 30, {}, {});
  // Root 1 is not live.
  t.value(mid_value(2, 2, 2, standard_type), 1, 0, 0, 1, 100, {}, {});
  // Root 2: one interleaved value.
  t.value(mid_value(3, 3, 3, interleaved_type), 2, 0, 0, 1, 5, {}, {});

  vyr_codegen::mid::MidOperation op = mt::operation({MidOperationKind::Gelu{}}, {}, {}, graph::OperationId(8));
  const std::vector<MemoryUsage> usage{{3, 4}, {5, 6}};
  const std::vector<MemoryUsage> share{{1, 0}, {0, 2}};
  // Coarse usage adds scratch to the live roots' bytes. Root 0 counts its larger 30 bytes as
  // standard (the class of its first value), and root 2 adds 5 interleaved. {1,2} plus {30,5}
  // gives {31,7}; root 1 is not live.
  t.step(7, op, 3, {true, false, true}, MemoryUsage{1, 2}, MemoryUsage{5, 6}, usage, share);
  // Without a source operation, the step records a null source.
  op.source.reset();
  t.step(8, op, 1, {false, false, false}, MemoryUsage{0, 0}, MemoryUsage{0, 0}, {}, {});

  ASSERT_EQ(t.steps.size(), 2u);
  const Step& s = t.steps[0];
  EXPECT_EQ(s.index, 7u);
  EXPECT_EQ(s.source, 8u);
  EXPECT_EQ(s.operation, "Gelu");
  EXPECT_EQ(s.execution_count, 3u);
  EXPECT_EQ(s.live, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.scratch, (MemoryUsage{1, 2}));
  EXPECT_EQ(s.usage, (MemoryUsage{5, 6}));
  EXPECT_EQ(s.tile_usage, (std::vector<std::array<uint64_t, 2>>{{3, 4}, {5, 6}}));
  EXPECT_EQ(s.tile_scratch, (std::vector<std::array<uint64_t, 2>>{{1, 0}, {0, 2}}));
  EXPECT_EQ(s.coarse_usage, (MemoryUsage{1 + 30, 2 + 5}));
  EXPECT_EQ(t.steps[1].source, std::nullopt);
  EXPECT_TRUE(t.steps[1].live.empty());
  EXPECT_EQ(t.steps[1].coarse_usage, (MemoryUsage{0, 0}));
}

// Fills only the fields that peak selection reads; every other field keeps its default.
Step step_with(uint64_t index, MemoryUsage usage, std::vector<std::array<uint64_t, 2>> tiles) {
  Step s;
  s.index = index;
  s.usage = usage;
  s.tile_usage = std::move(tiles);
  return s;
}

TEST(MemoryProfileSummary, PeakStepsTakeTheEarliestLargestKey) {
  Timeline t;
  // Totals 10, 10, 2: the tie keeps step 10. The largest standard tile value
  // is at step 11 (7), the largest interleaved at step 10 (9); the busiest
  // tile's usage alone would pick otherwise.
  t.steps.push_back(step_with(10, {5, 5}, {{1, 9}, {2, 0}}));
  t.steps.push_back(step_with(11, {6, 4}, {{7, 0}, {0, 3}}));
  t.steps.push_back(step_with(12, {9, 1}, {{3, 0}, {0, 2}}));
  // Peak steps depend only on the timeline, so default peaks and config are enough.
  const Profile p = Profile::make("s", config::PipelineConfig{}, MemoryPeaks{}, t);
  EXPECT_EQ(p.total_peak_step, 10u);
  EXPECT_EQ(p.standard_peak_step, 11u);
  EXPECT_EQ(p.interleaved_peak_step, 10u);

  // A total that would wrap saturates and stays the largest.
  Timeline big;
  big.steps.push_back(step_with(20, {5, 5}, {}));
  // UINT64_MAX plus 1 saturates at UINT64_MAX instead of wrapping to 0, so step 21 beats step 20's
  // total of 10.
  big.steps.push_back(step_with(21, {UINT64_MAX, 1}, {}));
  const Profile q = Profile::make("s", config::PipelineConfig{}, MemoryPeaks{}, big);
  EXPECT_EQ(q.total_peak_step, 21u);
  // Steps without tiles count 0; the first step wins.
  EXPECT_EQ(q.standard_peak_step, 20u);
  EXPECT_EQ(q.interleaved_peak_step, 20u);

  // An empty timeline has no step to name, so every peak step is empty.
  const Profile empty = Profile::make("s", config::PipelineConfig{}, MemoryPeaks{}, Timeline{});
  EXPECT_EQ(empty.total_peak_step, std::nullopt);
  EXPECT_EQ(empty.standard_peak_step, std::nullopt);
  EXPECT_EQ(empty.interleaved_peak_step, std::nullopt);
}

// The cases show that budget_bytes is the smaller of the configured budget and 586960, and that
// effective bytes is the peak total plus the reserve, saturating. Fitting fails when effective
// bytes pass budget_bytes, when the interleaved peak passes 424880, or when there is contiguous
// overflow. The peak fields run standard, interleaved, total, exchange rows, largest standard
// allocation.
TEST(MemoryProfileSummary, BudgetFigures) {
  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t reserve;
    MemoryPeaks peak;
    uint64_t budget_bytes;
    uint64_t effective;
    uint64_t overflow;
    bool fits;
  };
  const Case cases[] = {
      {"at the budget", 100000, 1000, {0, 0, 99000, 0, 0}, 100000, 100000, 0, true},
      {"one byte over the budget", 100000, 1000, {0, 0, 99001, 0, 0}, 100000, 100001, 0, false},
      {"budget above the cap", 600000, 0, {0, 0, 586960, 0, 0}, 586960, 586960, 0, true},
      {"cap exceeded", 600000, 0, {0, 0, 586961, 0, 0}, 586960, 586961, 0, false},
      {"interleaved at its limit", 586960, 0, {0, 424880, 424880, 0, 0}, 586960, 424880, 0, true},
      {"interleaved over its limit", 586960, 0, {0, 424881, 424881, 0, 0}, 586960, 424881, 0, false},
      {"contiguous at its limit", 586960, 0, {424880, 0, 424880, 0, 424880}, 586960, 424880, 0, true},
      {"contiguous one over", 586960, 0, {424881, 0, 424881, 0, 424881}, 586960, 424881, 1, false},
      {"reserve saturates", 586960, UINT64_MAX, {0, 0, 1, 0, 0}, 586960, UINT64_MAX, 0, false},
  };
  for (const Case& c : cases) {
    config::PipelineConfig config;
    config.tile_memory_budget = c.budget;
    config.support_reserve = c.reserve;
    config.tiles = 12;
    // An empty timeline keeps the figures independent of any steps.
    const Profile p = Profile::make("scope", config, c.peak, Timeline{});
    EXPECT_EQ(p.budget_bytes, c.budget_bytes) << c.name;
    EXPECT_EQ(p.effective_peak_bytes, c.effective) << c.name;
    EXPECT_EQ(p.standard_contiguous_overflow_bytes, c.overflow) << c.name;
    EXPECT_EQ(p.fits_budget, c.fits) << c.name;
    EXPECT_EQ(p.interleaved_budget_bytes, 424880u) << c.name;
    EXPECT_EQ(p.support_reserve_bytes, c.reserve) << c.name;
    EXPECT_EQ(p.tile_count, 12u) << c.name;
    EXPECT_EQ(p.scope, "scope") << c.name;
    EXPECT_EQ(p.version, 3u) << c.name;
    EXPECT_EQ(p.peak, c.peak) << c.name;
  }
}

TEST(MemoryProfileSummary, DocumentKeysAndValuesInOrder) {
  Timeline t;
  Value v;
  v.id = 1;
  v.origin = 2;
  v.root = 3;
  v.name = "n";
  v.group = "g";
  v.shape = {4, 5};
  v.precision = "F16";
  v.layout = "L";
  v.memory_class = "Vyr21Standard";
  v.storage_group = 6;
  v.shard_bytes = 7;
  v.aligned_bytes = 8;
  v.copies = 9;
  v.bytes = 10;
  v.tile_shards = {11};
  v.tile_bytes = {12};
  t.values.push_back(v);
  v.layout_error = "e";
  t.values.push_back(v);
  Step s = step_with(13, {14, 15}, {{16, 17}});
  s.source = 18;
  s.operation = "op";
  s.execution_count = 19;
  s.live = {20};
  s.scratch = {21, 22};
  s.tile_scratch = {{23, 24}};
  s.coarse_usage = {25, 26};
  t.steps.push_back(s);
  s.source.reset();
  t.steps.push_back(s);
  config::PipelineConfig config;
  config.tiles = 2;
  config.support_reserve = 100;
  // The default budget gives 586960, and the effective figure is total 3 plus reserve 100, which
  // is 103. Both steps have index 13 and equal usage, so every peak step is 13.
  const Profile p = Profile::make("b", config, MemoryPeaks{1, 2, 3, 4, 5}, t);
  const std::string value =
      R"({"id":1,"origin":2,"root":3,"name":"n","group":"g","shape":[4,5],"precision":"F16","layout":"L",)"
      R"("layout_error":null,"class":"Vyr21Standard","storage_group":6,"shard_bytes":7,"aligned_bytes":8,)"
      R"("copies":9,"bytes":10,"tile_shards":[11],"tile_bytes":[12]})";
  std::string with_error = value;
  // The first "null" in the value text is layout_error, the only null field.
  with_error.replace(with_error.find("null"), 4, R"("e")");
  const std::string step =
      R"({"index":13,"source":18,"operation":"op","execution_count":19,"live":[20],)"
      R"("scratch":{"standard":21,"interleaved":22},"usage":{"standard":14,"interleaved":15},)"
      R"("tile_usage":[[16,17]],"tile_scratch":[[23,24]],"coarse_usage":{"standard":25,"interleaved":26}})";
  std::string without_source = step;
  // The first "18" is the source field, since no earlier number contains it.
  without_source.replace(without_source.find("18"), 2, "null");
  const std::string expected =
      R"({"version":3,"scope":"b","model":"Per-tile live storage using selected ownership, before address )"
      R"(placement. Scratch remains estimated. Repeat execution counts do not multiply scratch. Exchange rows are )"
      R"(reserved separately.","tile_count":2,"budget_bytes":586960,"interleaved_budget_bytes":424880,)"
      R"("standard_contiguous_overflow_bytes":0,"fits_budget":true,"support_reserve_bytes":100,)"
      R"("effective_peak_bytes":103,"peak":{"standard":1,"interleaved":2,"total":3,"exchange_rows":4,)"
      R"("maximum_standard_allocation":5},"total_peak_step":13,"standard_peak_step":13,"interleaved_peak_step":13,)"
      R"("timeline":{"values":[)" +
      value + "," + with_error + R"(],"steps":[)" + step + "," + without_source + "]}}";
  EXPECT_EQ(ordered_json(p).dump(), expected);
  // The model text is also checked by length in the write test.
  EXPECT_EQ(model_text.size(), 188u);
}

// The page that scripts/check-viewers opens in a browser: names that look
// like markup must show as text. With VYR_VIEWER_SAMPLE_DIRECTORY set the
// files go there and stay.
TEST(MemoryProfileViewerSample, NamesThatLookLikeMarkupStayText) {
  TempDir temporary;
  // When the variable is set, the files go to that directory and outlive the TempDir.
  const char* kept = std::getenv("VYR_VIEWER_SAMPLE_DIRECTORY");
  Program p("w<img src=x onerror=\"document.title='bad'\">");
  // Gives value 0 a sequence name that would close the script element if written raw.
  ASSERT_TRUE(p.high.value_sequence("weights</script><b>", {graph::ValueId(0)}));
  p.config.memory_profile_directory = kept != nullptr ? fs::path(kept) : temporary.path();
  ASSERT_TRUE(write(p.high, p.config, p.mid.graph, "baseline"));
  const std::string html = read(*p.config.memory_profile_directory /
                                fmt::format("baseline-{}-{:04}.html", pid(),
                                            sequence_of(listing(*p.config.memory_profile_directory).back())));
  // The raw image tag and the raw closing sequence must be absent; the name survives only in
  // escaped form.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_NE(html.find(R"(weights\u003c/script>\u003cb>)"), std::string::npos);
}

}  // namespace
}  // namespace vyr_codegen::estimate::memory_profile
