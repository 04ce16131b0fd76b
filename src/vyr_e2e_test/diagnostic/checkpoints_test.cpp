/*
 * Exercises the diagnostic checkpoint code at two levels. Table tests pin sample_indices and
 * compare_samples to exact index sets and message strings. The remaining tests build a Scenario, a
 * graph where y = x + x and z = y + x are each checkpointed, and load it on the simulated card
 * with y and z already written to tile memory. Every tile's supervisor is scripted to walk a path
 * of break addresses, and run_scenario calls run while capturing the returned error, stdout and
 * stderr. Each test then changes one thing, such as the path, a break word, a stored value or the
 * checkpoint list, and checks the reported outcome.
 */
#include "vyr_e2e_test/diagnostic/checkpoints.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/diagnostic/inputs.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;
using vyr_codegen::graph::OperationId;
using vyr_e2e_test::device_testing::load_sim;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;
using vyr_support::testing::standard_error_of;
using Layout = vyr_codegen::tensor::layout::Layout;
using Precision = vyr_codegen::tensor::layout::Precision;

// The expected spreads match floor(i * (elements - 1) / (limit - 1)) for each i below the limit.
// For example, 5 elements at limit 4 give 0, 4/3 → 1, 8/3 → 2 and 4, and 100 elements at limit 3
// give 0, 49 and 99. A limit of 0 behaves like 1, a limit at or above the count selects every
// index, and an empty tensor has no samples.
TEST(SampleIndices, EvenlySpreadOrAll) {
  struct Case {
    uint64_t elements, limit;
    std::set<uint64_t> expected;
  };
  std::set<uint64_t> all100;
  for (uint64_t i = 0; i < 100; ++i) all100.insert(i);
  const Case cases[] = {
      {100, 1, {0}},
      {100, 0, {0}},
      {100, 2, {0, 99}},
      {100, 3, {0, 49, 99}},
      {100, 5, {0, 24, 49, 74, 99}},
      {100, 100, all100},
      {100, 200, all100},
      {5, 4, {0, 1, 2, 4}},
      {1, 3, {0}},
      {0, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.limit, c.elements));
    EXPECT_EQ(sample_indices(c.elements, c.limit), c.expected);
  }
  // At 99 of 100 the step exceeds one, so no two indices collide; the set keeps all 99 and still
  // ends on the last element.
  EXPECT_EQ(sample_indices(100, 99).size(), 99u);
  EXPECT_EQ(*sample_indices(100, 99).rbegin(), 99u);
  // No overflow on the largest counts.
  EXPECT_EQ(sample_indices(UINT64_MAX, 2), (std::set<uint64_t>{0, UINT64_MAX - 1}));
}

// Folds either outcome into one string so each case compares with a single EXPECT_EQ.
std::string outcome(const std::expected<float, vyr_support::AnyError>& r) {
  return r ? fmt::format("max {}", *r) : r.error().message();
}

// Each mismatch is listed as (index, reference, device, absolute difference). Infinity against
// infinity fails because inf - inf is NaN. A NaN reference against a finite device value passes
// and contributes nothing, so that case's maximum is element 0's 0.25. A missing device sample and
// a sample past the reference's end are each reported as their own error.
TEST(CompareSamples, ToleranceBoundaryAndNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  HostTensor reference{vyr_codegen::tensor::TensorShape({4}), {1.0f, 2.0f, inf, nan}};
  const ValueId value(7);
  struct Case {
    const char* name;
    std::set<uint64_t> samples;
    std::map<uint64_t, float> device;
    const char* expected;
  };
  // atol 0.5 and rtol 0.25: element 1 (reference 2) allows an error of 1.
  const Case cases[] = {
      {"exact", {0, 1}, {{0, 1.0f}, {1, 2.0f}}, "max 0"},
      {"at the bound", {1}, {{1, 3.0f}}, "max 1"},
      {"above the bound",
       {1},
       {{1, 3.0009766f}},
       "operator 3 value 7 numerical comparison failed: [(1, 2.0, 3.0009766, 1.0009766)]"},
      {"infinity against infinity",
       {2},
       {{2, inf}},
       "operator 3 value 7 numerical comparison failed: [(2, inf, inf, NaN)]"},
      {"NaN reference against a finite value", {0, 3}, {{0, 1.25f}, {3, 5.0f}}, "max 0.25"},
      {"NaN on the device", {0}, {{0, nan}}, "operator 3 value 7 numerical comparison failed: [(0, 1.0, NaN, NaN)]"},
      {"absent sample", {0, 1}, {{0, 1.0f}}, "value 7 sample 1 is absent from all diagnostic shards"},
      {"beyond the reference", {4}, {{4, 1.0f}}, "host reference sample is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Operation 3 and value 7 serve only to label the messages.
    EXPECT_EQ(outcome(compare_samples(3, value, c.samples, c.device, reference, 0.5f, 0.25f)), c.expected);
  }
}

// With zero tolerances every device value i + 1 misses its zero reference, so all 17 samples fail,
// while the expected text is built from indices 0 to 15 only.
TEST(CompareSamples, SeventeenMismatchesReportTheFirstSixteen) {
  HostTensor reference{vyr_codegen::tensor::TensorShape({17}), std::vector<float>(17, 0.0f)};
  std::set<uint64_t> samples;
  std::map<uint64_t, float> device;
  std::string listed;
  for (uint64_t i = 0; i < 17; ++i) {
    samples.insert(i);
    device[i] = static_cast<float>(i + 1);
    if (i < 16) listed += fmt::format("{}({}, 0.0, {}.0, {}.0)", i == 0 ? "" : ", ", i, i + 1, i + 1);
  }
  EXPECT_EQ(outcome(compare_samples(0, ValueId(2), samples, device, reference, 0.0f, 0.0f)),
            "operator 0 value 2 numerical comparison failed: [" + listed + "]");
}

// --- the checkpoint state machine on the simulated card ---

constexpr uint32_t break_a = 0x58000, break_b = 0x58010;
// Tile count shared by the host-call application, the supervisor scripts and the break-word
// writes.
constexpr uint32_t tiles = 64;

// Raw IEEE bits of f, so a float can be written to tile memory as a word.
uint32_t f32_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// Little-endian bytes of v, the form in which tile memory is written and compared here.
std::vector<uint8_t> le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// x [4, 8] on two tiles, y = x + x and z = y + x, each with a checkpoint;
// z's shards lie 0x1000 above y's.
struct Scenario {
  // Serves both as the source of the host reference and as the graph passed to run.
  vyr_codegen::graph::HighGraph graph;
  CompiledPackage package;
  // The two checkpointed results; their shard addresses tell both place and run where the values
  // live.
  BoundTensor y, z;
  // Host reference values that load places on the card as if the tiles had computed them.
  HostTensor y_values, z_values;

  Scenario() {
    const ValueId x = *graph.host_input("x", vyr_codegen::tensor::TensorShape({4, 8}));
    const ValueId yv = *graph.add(x, x);
    const ValueId zv = *graph.add(yv, x);
    const BoundTensor bx = bound_tensor("x", x, {4, 8}, Precision::f32(), Layout::row_sharded(2));
    y = bound_tensor("y", yv, {4, 8}, Precision::f32(), Layout::row_sharded(2));
    z = bound_tensor("z", zv, {4, 8}, Precision::f32(), Layout::row_sharded(2));
    // Shards and binding slices move together, so run reads z exactly where place writes it.
    for (auto& shard : z.tensor.shards) shard.address += 0x1000;
    for (auto& slice : z.binding.slices) slice.address += 0x1000;
    // With the names cleared, place supplies the binding's name only on its packing copy.
    y.tensor.name.reset();
    z.tensor.name.reset();

    auto& app = package.application;
    app = vyr_e2e_test::device_testing::host_call_application(tiles, 0, 0);
    app.inputs = {bx.binding};
    const uint64_t input_bytes = *bx.binding.byte_len();
    app.host_exchange.calls[0].input_slices = {{1, 0, 0, input_bytes}};
    app.host_exchange.calls[0].input_batch_ends = {1};
    package.inputs = {bx.tensor};
    package.checkpoints = {{{y.tensor}, OperationId(0), 0}, {{z.tensor}, OperationId(1), 1}};

    // prepare_inputs supplies x's values; y and z are then computed as 2x and 3x in float, by the
    // same additions the graph describes.
    auto prepared = prepare_inputs(graph, app, package.inputs, false);
    if (!prepared) vyr_support::fatal(prepared.error().message());
    const HostTensor& xs = prepared->tensors.at(x);
    y_values = z_values = xs;
    for (size_t i = 0; i < xs.values.size(); ++i) {
      y_values.values[i] = xs.values[i] + xs.values[i];
      z_values.values[i] = y_values.values[i] + xs.values[i];
    }
  }

  // Writes a tensor's bytes where its shards lie.
  void place(vyr_sim::SimCard& card, const BoundTensor& t, const HostTensor& values) const {
    // Packs just this one binding from a map holding only its value, then copies each slice's
    // bytes [file_offset, file_offset + length) to that slice's tile and address.
    TensorMap map{{t.tensor.value, values}};
    DiagnosticTensor named = t.tensor;
    named.name = t.binding.name;
    auto bytes = pack_bindings(std::span(&t.binding, 1), std::span(&named, 1), map);
    if (!bytes) vyr_support::fatal(bytes.error().message());
    for (const auto& slice : t.binding.slices) {
      card.write_tile_memory(
          slice.tile, slice.address,
          std::vector<uint8_t>(bytes->begin() + slice.file_offset, bytes->begin() + slice.file_offset + slice.length));
    }
  }

  // Loads the card, places y and z, and scripts every tile's supervisor:
  // break words 0 at a and 1 at b, the path `path`.
  vyr_e2e_test::device_testing::LoadedSim load(std::vector<uint32_t> path, unsigned slow_tile_polls = 1) const {
    auto loaded = load_sim(package.application);
    place(*loaded.sim.card, y, y_values);
    place(*loaded.sim.card, z, z_values);
    std::map<uint32_t, vyr_sim::SimCard::SupervisorScript> scripts;
    for (uint32_t t = 0; t < tiles; ++t) {
      // Each tile holds one word at a and a different word at b. TileOnTheWrongBreakpointFails
      // swaps one tile's word at a for b's, so that tile stops with the wrong one.
      loaded.sim.card->write_tile_memory(t, break_a, le(0x41801000));
      loaded.sim.card->write_tile_memory(t, break_b, le(0x41801001));
      // Only the last tile takes slow_tile_polls, so one straggler can hold the others at a
      // checkpoint.
      scripts[t] = {path, t == tiles - 1 ? slow_tile_polls : 1};
    }
    // The session start takes the first host sync mark; the run call's
    // first acknowledge is held.
    loaded.sim.card->script_supervisors(2, std::move(scripts));
    return loaded;
  }
};

struct Outcome {
  std::string error;  // empty on success
  std::string out, err;
};

// Zero tolerances require every sampled device value to equal its reference exactly. The timeout
// is one second, and by default 5 samples are taken per tensor.
Outcome run_scenario(const Scenario& s, const vyr_e2e_test::device_testing::LoadedSim& loaded, uint64_t limit = 5) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  // Stdout is captured through gtest, while stderr, which receives the per-checkpoint lines, is
  // captured by standard_error_of.
  o.err = standard_error_of([&] {
    auto r = run(*loaded.runtime, s.graph, s.package, limit, std::chrono::seconds(1), 0.0f, 0.0f);
    if (!r) o.error = r.error().message();
  });
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
}

// How the driver reports a callback error while the card holds the mark.
const std::string callback_failure = "device timeout: host call run phase 0/2: invalid device data: ";

// Searching again from at + 1 also counts overlapping matches.
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With limit 5, each 32-element tensor yields samples 0, 7, 15, 23 and 31, hence samples=5 on each
// checkpoint line.
TEST(DiagnosticCheckpointRun, ServicesEveryCheckpointAndResumesTheTiles) {
  Scenario s;
  auto loaded = s.load({break_a, break_b}, 4);
  const Outcome o = run_scenario(s, loaded);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "diagnosticCheckpoints=2 sampleLimit=5 numericalTest=PASS\n");
  EXPECT_EQ(count(o.err, "checkpoint=0 operation=0 tensors=1 samples=5 maximumAbsoluteError=0.000000\n"), 1u) << o.err;
  EXPECT_EQ(count(o.err, "checkpoint=1 operation=1 tensors=1 samples=5 maximumAbsoluteError=0.000000\n"), 1u) << o.err;
  EXPECT_EQ(count(o.err, "checkpoint="), 2u);
  // The slow last tile kept the others waiting without any sample being
  // read early: y's samples 0, 7 and 15 lie on physical tile 1, each word
  // read once (the debug data register takes each address once).
  std::set<uint32_t> read_addresses;
  size_t reads = 0;
  for (const auto& a : loaded.sim.card->register_writes()) {
    // Keeps only writes to that register whose value lies in y's first shard: 16 floats of 4 bytes
    // span 0x60000 to 0x6003F.
    if (a.address != 0x30000 + 64 * 1 + 0x1C || a.value < 0x60000 || a.value >= 0x60040) continue;
    ++reads;
    read_addresses.insert(static_cast<uint32_t>(a.value));
  }
  EXPECT_EQ(reads, 3u);
  // Samples 0, 7 and 15 sit at byte offsets 0, 28 and 60, that is 0x60000, 0x6001C and 0x6003C.
  EXPECT_EQ(read_addresses, (std::set<uint32_t>{0x60000, 0x6001C, 0x6003C}));
  // Every breakpoint was overwritten by the resume word.
  for (uint32_t t : {0u, 31u, 63u}) {
    EXPECT_EQ(loaded.sim.card->tile_memory(t, break_a, 4), le(resume_word));
    EXPECT_EQ(loaded.sim.card->tile_memory(t, break_b, 4), le(resume_word));
  }
}

TEST(DiagnosticCheckpointRun, AnOverwrittenBreakpointDoesNotStopAgain) {
  // The path passes a again, as a loop around the checkpoints would: once
  // resumed, its break word is gone and the tiles run through.
  Scenario s;
  auto loaded = s.load({break_a, break_b, break_a});
  const Outcome o = run_scenario(s, loaded);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(count(o.err, "checkpoint="), 2u);
}

// The path stops after a, so only checkpoint 0 of the package's two is serviced.
TEST(DiagnosticCheckpointRun, ProgramEndingEarlyFails) {
  Scenario s;
  auto loaded = s.load({break_a});
  EXPECT_EQ(run_scenario(s, loaded).error, "program completed after 1 diagnostic checkpoints; expected 2");
}

// With the checkpoints trimmed to one, the tiles' stop at b is a second device checkpoint the
// package does not expect. The callback error ends the call after one completed checkpoint.
TEST(DiagnosticCheckpointRun, ExtraDeviceCheckpointEndsTheCall) {
  Scenario s;
  s.package.checkpoints.pop_back();
  auto loaded = s.load({break_a, break_b});
  vyr_support::log::Capture capture;
  EXPECT_EQ(run_scenario(s, loaded).error, callback_failure + "unexpected extra device checkpoint 1");
  auto events = capture.find("diagnostic run failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Error);
  EXPECT_EQ(events[0].field_text("completed"), std::optional<std::string>("1"));
  EXPECT_EQ(events[0].field_text("error"),
            std::optional<std::string>(callback_failure + "unexpected extra device checkpoint 1"));
  ASSERT_TRUE(events[0].field_text("device"));
  // Only the prefix of the device field is pinned.
  EXPECT_EQ(events[0].field_text("device")->rfind("counts=[0, 0, 64, 0]", 0), 0u);
}

// Only tile 5 carries b's word at a, so it stops there with a different breakpoint than the other
// 63 tiles.
TEST(DiagnosticCheckpointRun, TileOnTheWrongBreakpointFails) {
  Scenario s;
  auto loaded = s.load({break_a, break_b});
  loaded.sim.card->write_tile_memory(5, break_a, le(0x41801001));
  EXPECT_EQ(run_scenario(s, loaded).error,
            callback_failure + "tile 5 stopped at operator 0 with TEXCPT_PBRK1 (status 0x30)");
}

// Sample 31 is the last of the five. row_sharded(2) puts elements 16 to 31 in slice 1, so that
// slice's last four bytes hold element 31. Adding 1 fails under zero tolerance; checkpoint 0 still
// prints its line, and checkpoint 1 fails before printing.
TEST(DiagnosticCheckpointRun, DeviceValueOutsideTheToleranceFails) {
  Scenario s;
  auto loaded = s.load({break_a, break_b});
  // z element 31 is the last sample; it lies in the second shard.
  const auto& slice = s.z.binding.slices[1];
  const float wrong = s.z_values.values[31] + 1.0f;
  loaded.sim.card->write_tile_memory(slice.tile, slice.address + static_cast<uint32_t>(slice.length) - 4,
                                     le(f32_bits(wrong)));
  const Outcome o = run_scenario(s, loaded);
  EXPECT_EQ(o.error,
            callback_failure + fmt::format("operator 1 value 2 numerical comparison failed: [(31, {}, {}, {})]",
                                           vyr_support::float_debug(s.z_values.values[31], true),
                                           vyr_support::float_debug(wrong, true),
                                           vyr_support::float_debug(std::fabs(wrong - s.z_values.values[31]), true)));
  EXPECT_EQ(count(o.err, "checkpoint="), 1u);
}

// With limit 100 all 32 of y's elements are sampled. The shardless copy raises the tensor count to
// 2 and logs one warning naming value 1, which is y, but adds no samples.
TEST(DiagnosticCheckpointRun, TensorWithoutShardsCountsButAddsNoSamples) {
  Scenario s;
  auto shardless = s.y.tensor;
  shardless.shards.clear();
  s.package.checkpoints[0].tensors.push_back(shardless);
  auto loaded = s.load({break_a, break_b});
  vyr_support::log::Capture capture;
  const Outcome o = run_scenario(s, loaded, 100);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(count(o.err, "checkpoint=0 operation=0 tensors=2 samples=32 maximumAbsoluteError=0.000000\n"), 1u) << o.err;
  auto warnings = capture.find("operator result has no materialized canonical storage; skipping readback");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("operation"), std::optional<std::string>("0"));
  EXPECT_EQ(warnings[0].field_text("value"), std::optional<std::string>("1"));
}

// Value 9 names no value of this graph, so the host reference has no entry for it.
TEST(DiagnosticCheckpointRun, MissingReferenceFails) {
  Scenario s;
  s.package.checkpoints[1].tensors[0].value = ValueId(9);
  auto loaded = s.load({break_a, break_b});
  EXPECT_EQ(run_scenario(s, loaded).error, callback_failure + "host reference for value 9 is missing");
}

}  // namespace
