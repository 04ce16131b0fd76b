// Decoding a profiled run's output: the input is a package (its length as a
// little-endian u32, then its bytes) followed by the run's output bytes.
// - the report is taken exactly when every profiled tile has a slice of the
//   "profile.cycles" binding (the last one naming it) one word longer than
//   its steps, lying inside the output;
// - a tile's samples are its plan's steps, each running from its cycle word
//   to the next one's;
// - the report file written from it reads back as the same report.
// The target's own mutator mostly changes the output bytes, and keeps the
// length in step with the package when it changes the whole input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <spanstream>
#include <sstream>
#include <string>

#include "target.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_package/test_fixtures.hpp"
#include "vyr_package/wire.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using vyr_package::Application;
using vyr_package::profile::ProfileReport;

constexpr uint64_t clock_hz = 1'000'000'000;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The package's length, cut to what the input holds.
size_t package_length(const uint8_t* data, size_t size) {
  return size < 4 ? 0 : std::min<size_t>(le32(data), size - 4);
}

// The report the output must give, or nothing when it must be refused.
std::optional<ProfileReport> expected_report(const Application& app, std::span<const uint8_t> output) {
  auto located = app.output_binding("profile.cycles");
  if (!located) return std::nullopt;
  ProfileReport report{{}, clock_hz};
  for (const auto& plan : app.profile_tiles) {
    const vyr_package::RegionSlice* slice = nullptr;
    for (const auto& s : located->binding->slices) {
      if (s.tile == plan.tile) slice = &s;
    }
    if (slice == nullptr || slice->length != 4 * (plan.steps.size() + 1)) return std::nullopt;
    const unsigned __int128 end = static_cast<unsigned __int128>(located->offset) + slice->file_offset + slice->length;
    if (end > output.size()) return std::nullopt;
    const uint8_t* words = output.data() + located->offset + slice->file_offset;
    vyr_package::profile::TileProfile tile{plan.tile, {}};
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      tile.samples.push_back({plan.steps[i], le32(words + 4 * i), le32(words + 4 * (i + 1))});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

void check_file(const ProfileReport& report) {
  std::ostringstream out;
  if (!report.write(out)) vyr_fuzz::fail("a report cannot be written");
  vyr_package::fixtures::Reread back(std::move(out).str());
  auto root = back.root<vyr_package::schema::Profile>();
  ProfileReport read{{}, root.getClockHz()};
  for (auto t : root.getTiles()) {
    vyr_package::profile::TileProfile tile{t.getTile(), {}};
    for (auto s : t.getSamples()) {
      auto step = vyr_package::profile::ProfileStep::read(vyr_package::wire::ProfileStepReader(s.getStep()));
      if (!step) vyr_fuzz::fail("a written step does not read back");
      tile.samples.push_back({std::move(*step), s.getStartCycle(), s.getEndCycle()});
    }
    read.tiles.push_back(std::move(tile));
  }
  if (read != report) vyr_fuzz::fail("the report file reads back as another report");
}

}  // namespace

// Three times in four the output bytes alone; otherwise the whole input,
// the length then set to the package bytes it had, or fewer if cut.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (size < 4) return LLVMFuzzerMutate(data, size, max_size);
  const size_t head = 4 + package_length(data, size);
  if (seed % 4 != 0) return head + LLVMFuzzerMutate(data + head, size - head, max_size - head);
  const size_t length = package_length(data, size);
  size = LLVMFuzzerMutate(data, size, max_size);
  if (size < 4) return size;
  const uint32_t kept = static_cast<uint32_t>(std::min(length, size - 4));
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(kept >> (8 * i));
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const size_t length = package_length(data, size);
  if (size < 4) return 0;
  std::ispanstream in(std::span<const char>(reinterpret_cast<const char*>(data + 4), length));
  auto app = Application::read(in);
  if (!app) return 0;
  const std::span<const uint8_t> output(data + 4 + length, size - 4 - length);

  auto report = app->profile_report(output, clock_hz);
  const auto expected = expected_report(*app, output);
  if (report.has_value() != expected.has_value()) {
    vyr_fuzz::fail(report ? "a report was made from an output that cannot give one" : "a good output was refused");
  }
  if (!report) {
    if (report.error().message().empty()) vyr_fuzz::fail("a refusal without a message");
    return 0;
  }
  if (*report != *expected) vyr_fuzz::fail("the report pairs other samples with the steps");
  check_file(*report);
  return 0;
}
