/*
 * Tests for profile instrumentation. A ProfileProgram test helper builds a lowered graph, and
 * `instrument_profile` matches one tile's work list against the finalized TileSteps. It returns a
 * TileProfilePlan of labelled ProfileSteps and writes sample addresses into the steps'
 * sample_before/sample_after fields. Sample k lives at `base + 4 * k`, and every sampled list ends
 * with one more closing sample. The helper functions it relies on are tested directly too: step
 * counting, merge rules, address arithmetic, step descriptions, and the `profile.cycles` binding
 * that lays out every tile's sample slice.
 */
#include "vyr_codegen/package/profile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyr_codegen/package/profile_testing.hpp"
#include "vyr_codegen/tile/lower.hpp"

namespace vyr_codegen::package::profile {
namespace {

using namespace testing;  // NOLINT
using exchange::ExchangeActivity;
using exchange::ExchangeActivityKind;
using low::copy::CopyPattern;
using vyr_package::profile::ProfileExchangeActivity;
using vyr_package::profile::ProfileExchangeKind;
using vyr_package::profile::ProfileMetadata;
using Kind = mid::MidOperationKind;
using Category = ProfileStepCategory;
using Metadata = std::vector<ProfileMetadata>;

// Default first sample address. Each later sample is 4 bytes further on, so a plan of n steps uses
// base through base + 4n.
constexpr uint32_t base = 0x1000;

// A 1-element F16 GeLU kernel. The provenance sets the step's label and its reason and value
// metadata; with no operation id the label stays empty.
KernelSpec gelu(WorkProvenance provenance = {}) {
  return {Kind{Kind::Gelu{}}, Precision::f16(), extents({{1, 1}}), {}, {}, provenance};
}
// A 1-element F32 add. It differs from `gelu` in kind and precision, so the two never merge into
// one step.
KernelSpec add(WorkProvenance provenance = {}) {
  return {Kind{Kind::Add{}}, Precision::f32(), extents({{1, 1}}), {}, {}, provenance};
}

// The work estimate of one 1-element F16 GeLU.
const Metadata gelu_estimate{{"usefulCycles", "3"},
                             {"physicalWorkCycles", "3"},
                             {"workEstimateBasis", "GeLU arithmetic and optional FP8 conversion"}};
const Metadata add_estimate{
    {"usefulCycles", "0.5"}, {"physicalWorkCycles", "0.5"}, {"workEstimateBasis", "vector add issue slots"}};

// Appends each part in order, so expected metadata can be built as kernel header, work estimate
// and invocation tail.
Metadata concat(std::initializer_list<Metadata> parts) {
  Metadata out;
  for (const Metadata& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The plan result together with the tile program whose steps `instrument_profile` stamped with
// sample addresses. The program is kept even when the plan failed, so tests can see what was
// written before the error.
struct Instrumented {
  PackageResult<vyr_package::TileProfilePlan> plan;
  supervisor::TileProgram program;
};

// Instruments `steps` as logical tile `tile` (physical 100 + tile); on a tile
// that holds work, the predicted step count must match the plan.
Instrumented instrument(const ProfileProgram& p, std::vector<TileStep> steps, uint16_t tile = 0,
                        uint32_t sample_base = base,
                        std::optional<std::vector<exchange::PhysicalExchangePhase>> scheduled = std::nullopt) {
  // The schedule defaults to one phase per graph exchange for every graph tile; tests that need
  // activities or missing phases pass their own.
  const low::LowGraph low = p.low();
  if (!scheduled) scheduled = phases(static_cast<uint32_t>(low.graph->exchanges.size()), low.graph->tiles);
  // The plan starts as an error only because the struct needs a value; it is always overwritten on
  // the next line.
  Instrumented out{std::unexpected(invalid("")), supervisor::TileProgram{std::move(steps), tile}};
  // The physical tile id is the logical id plus 100, so tests can tell which id the plan reports.
  out.plan = instrument_profile(low, *scheduled, tile, 100u + tile, out.program, sample_base);
  // The count check runs only on success and only for tiles inside the graph. Higher tiles mirror
  // tile 0's list instead of owning steps.
  if (out.plan && tile < low.graph->tiles) {
    EXPECT_EQ(profile_step_count(low, low.tiles[tile].steps), out.plan->steps.size());
  }
  return out;
}

// Every TileStep alternative has `sample_before`, so the generic lambda compiles for each variant
// member.
std::optional<uint32_t> before(const TileStep& step) {
  return std::visit([](const auto& s) { return s.sample_before; }, step.value);
}
std::optional<uint32_t> after(const TileStep& step) {
  return std::visit([](const auto& s) { return s.sample_after; }, step.value);
}
// Throws `std::bad_variant_access` if the step is not a Repeat, which fails the test.
const std::vector<TileStep>& body(const TileStep& step) { return std::get<TileStep::Repeat>(step.value).body; }

// The fields every test checks at once, metadata apart.
struct Shape {
  std::string label;
  std::string kind;
  uint32_t work_ref;
  uint32_t repeat_group;
  Category category;
  bool operator==(const Shape&) const = default;
};
// Also checks that plan indices run 0, 1, 2, … with no gaps, so the `index` field need not appear
// in Shape.
std::vector<Shape> shapes(const std::vector<ProfileStep>& steps) {
  std::vector<Shape> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].index, i);
    out.push_back({steps[i].label, steps[i].kind, steps[i].work_ref, steps[i].repeat_group, steps[i].category});
  }
  return out;
}
// gtest printer so mismatched Shape vectors show readable fields. The category is printed as its
// integer value.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "{" << s.label << ", " << s.kind << ", " << s.work_ref << ", " << s.repeat_group << ", "
      << static_cast<int>(s.category) << "}";
}

// Two equal copies followed by a GeLU give two steps. The copy step borrows the label and value of
// the next kernel's provenance, and work_ref 2 is the kernel's position in the tile's list: copies
// at 0 and 1, kernel at 2.
TEST(InstrumentProfile, EqualCopiesShareOneStepLabelledWithTheNextKernel) {
  ProfileProgram p;
  p.copy_bytes(0, 64);
  p.copy_bytes(0, 64);
  p.kernel(0, gelu(provenance(7, 2)));
  auto r = instrument(p, {compute("static_copy_u32", {16}), compute("static_copy_u32", {16}), compute("gelu", {5})});
  ASSERT_TRUE(r.plan) << r.plan.error().message();
  EXPECT_EQ(r.plan->tile, 100u);
  const auto& steps = r.plan->steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(shapes(steps), (std::vector<Shape>{{"operation.7", "static_copy_u32", 0, 0, Category::Compute},
                                               {"operation.7", "gelu", 2, 0, Category::Compute}}));
  EXPECT_EQ(steps[0].metadata, (Metadata{{"reason", "LocalCopy"},
                                         {"value", "2"},
                                         {"bytes", "64"},
                                         {"pattern", "Contiguous"},
                                         {"invocations", "2"},
                                         {"uniformInvocations", "true"},
                                         {"arguments", "[16]"}}));
  EXPECT_EQ(steps[1].metadata,
            concat({{{"reason", "OperatorKernel"}, {"value", "2"}, {"kernelSpec", "Gelu"}, {"outputElements", "1"}},
                    gelu_estimate,
                    {{"invocations", "1"}, {"uniformInvocations", "true"}, {"arguments", "[5]"}}}));
  // One sample for the merged copies, at their first step.
  const auto& s = r.program.steps;
  // The merged copies share one start sample at base. The second copy step takes none, because its
  // cost falls inside the first step's span.
  EXPECT_EQ(before(s[0]), base);
  EXPECT_EQ(after(s[0]), std::nullopt);
  EXPECT_EQ(before(s[1]), std::nullopt);
  EXPECT_EQ(after(s[1]), std::nullopt);
  // The kernel opens sample 1 (base + 4) and writes the closing sample 2 (base + 8): two steps,
  // three samples.
  EXPECT_EQ(before(s[2]), base + 4);
  EXPECT_EQ(after(s[2]), base + 8);
  EXPECT_TRUE(steps[0].exchange.empty());
  EXPECT_EQ(steps[0].scheduled_cycles, 0u);
}

// The first copy is always 64 contiguous bytes with the default routine. The "same" case merges,
// which shows the default width is 4 and the pattern contiguous. Changing bytes, width or pattern
// alone splits the pair into two steps.
TEST(InstrumentProfile, CopiesMergeOnlyWithEqualRoutineBytesAndPattern) {
  struct Case {
    const char* name;
    uint32_t bytes;
    uint32_t width;
    CopyPattern pattern;
    size_t steps;
  };
  const CopyPattern strided = CopyPattern::strided(4, 16, 32, 64);
  for (const Case& c :
       {Case{"same", 64, 4, CopyPattern::contiguous(), 1}, Case{"bytes", 128, 4, CopyPattern::contiguous(), 2},
        Case{"routine", 64, 8, CopyPattern::contiguous(), 2}, Case{"pattern", 64, 4, strided, 2}}) {
    ProfileProgram p;
    p.copy_bytes(0, 64);
    p.copy_bytes(0, c.bytes, c.width, c.pattern);
    auto r = instrument(p, {compute("a"), compute("a")});
    ASSERT_TRUE(r.plan) << c.name;
    EXPECT_EQ(r.plan->steps.size(), c.steps) << c.name;
  }
  // Equal strided patterns merge; the pattern's debug form is stored.
  ProfileProgram p;
  // Equal strided copies still merge. With no provenance anywhere, the metadata has no "value"
  // entry and the label stays empty.
  p.copy_bytes(0, 64, 4, strided);
  p.copy_bytes(0, 64, 4, strided);
  auto r = instrument(p, {compute("copy_strided_u32"), compute("copy_strided_u32")});
  ASSERT_TRUE(r.plan);
  ASSERT_EQ(r.plan->steps.size(), 1u);
  EXPECT_EQ(r.plan->steps[0].metadata,
            (Metadata{{"reason", "LocalCopy"},
                      {"bytes", "64"},
                      {"pattern", "Strided { rows: 4, row_bytes: 16, source_stride: 32, destination_stride: 64 }"},
                      {"invocations", "2"},
                      {"uniformInvocations", "true"},
                      {"arguments", "[]"}}));
  // Without a later kernel or repeat, the copy has no label.
  EXPECT_EQ(r.plan->steps[0].label, "");
}

// The exchange between the copy and the repeat does not stop the lookahead. The copy takes
// operation 4 from the repeat, not operation 9 from the later kernel.
TEST(InstrumentProfile, CopyTakesTheProvenanceOfTheNextRepeat) {
  ProfileProgram p;
  p.copy_bytes(0, 64);
  p.exchange();
  p.repeat(
      0, 1, [] {}, provenance(4, std::nullopt, WorkReason::Repeat));
  p.kernel(0, gelu(provenance(9)));
  auto r = instrument(p, {compute("c"), exchange_step(false), repeat_step({}, 1), compute("g")});
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(r.plan->steps[0].label, "operation.4");
  EXPECT_EQ(r.plan->steps[0].metadata.front(), (ProfileMetadata{"reason", "LocalCopy"}));
}

// Kernels merge only when operation, value, reason and kernel kind all match. Here only the first
// two merge, so work_refs are 0, 2, 3, 4, 5 (the first item of each step). The last add has no
// operation id and gets an empty label.
TEST(InstrumentProfile, KernelsOfOneOperationShareAStep) {
  // Two runs of one mid operation, then runs that differ in value, reason and kind.
  ProfileProgram p;
  p.kernel(0, gelu(provenance(3, 1)));
  p.kernel(0, gelu(provenance(3, 1)));
  p.kernel(0, gelu(provenance(3, 2)));
  p.kernel(0, gelu(provenance(3, 2, WorkReason::PrecisionCast)));
  p.kernel(0, add(provenance(3, 2, WorkReason::PrecisionCast)));
  p.kernel(0, add(provenance(std::nullopt, 2, WorkReason::PrecisionCast)));
  auto uniform = instrument(
      p, {compute("g", {1, 2}), compute("g", {1, 2}), compute("g"), compute("g"), compute("a"), compute("a")});
  ASSERT_TRUE(uniform.plan);
  const auto& steps = uniform.plan->steps;
  EXPECT_EQ(shapes(steps), (std::vector<Shape>{{"operation.3", "g", 0, 0, Category::Compute},
                                               {"operation.3", "g", 2, 0, Category::Compute},
                                               {"operation.3", "g", 3, 0, Category::Compute},
                                               {"operation.3", "a", 4, 0, Category::Compute},
                                               {"", "a", 5, 0, Category::Compute}}));
  // Merging adds the work estimates: two GeLUs at 3 useful cycles each give 6.
  const Metadata merged =
      concat({{{"reason", "OperatorKernel"}, {"value", "1"}, {"kernelSpec", "Gelu"}, {"outputElements", "1"}},
              {{"usefulCycles", "6"},
               {"physicalWorkCycles", "6"},
               {"workEstimateBasis", "GeLU arithmetic and optional FP8 conversion"}},
              {{"invocations", "2"}, {"uniformInvocations", "true"}, {"arguments", "[1, 2]"}}});
  EXPECT_EQ(steps[0].metadata, merged);
  EXPECT_EQ(steps[3].metadata[0], (ProfileMetadata{"reason", "PrecisionCast"}));
  // The second merged call takes no sample. The next step, the third kernel, starts at base + 4.
  EXPECT_EQ(before(uniform.program.steps[1]), std::nullopt);
  EXPECT_EQ(before(uniform.program.steps[2]), base + 4);

  // Different scalars: still one step, no longer uniform; the first call's arguments.
  auto varied = instrument(
      p, {compute("g", {1, 2}), compute("g", {1, 3}), compute("g"), compute("g"), compute("a"), compute("a")});
  ASSERT_TRUE(varied.plan);
  EXPECT_EQ(varied.plan->steps[0].metadata[8], (ProfileMetadata{"uniformInvocations", "false"}));
  EXPECT_EQ(varied.plan->steps[0].metadata[9], (ProfileMetadata{"arguments", "[1, 2]"}));
  // A different symbol is not the same call either.
  auto renamed = instrument(
      p, {compute("g", {1, 2}), compute("h", {1, 2}), compute("g"), compute("g"), compute("a"), compute("a")});
  ASSERT_TRUE(renamed.plan);
  EXPECT_EQ(renamed.plan->steps[0].metadata[8], (ProfileMetadata{"uniformInvocations", "false"}));
}

TEST(InstrumentProfile, ThreeMergedKernelsAreUniformOnlyWhenEveryCallIs) {
  ProfileProgram p;
  // Three kernels with no provenance have no "value" entry. The header shrinks to 3 entries,
  // placing invocations at 6 and uniformInvocations at 7.
  for (int i = 0; i < 3; ++i) p.kernel(0, gelu());
  // The first two calls agree, so the check must compare every call, not only the first pair.
  auto last_differs = instrument(p, {compute("g", {1}), compute("g", {1}), compute("g", {2})});
  ASSERT_TRUE(last_differs.plan);
  ASSERT_EQ(last_differs.plan->steps.size(), 1u);
  EXPECT_EQ(last_differs.plan->steps[0].metadata[6], (ProfileMetadata{"invocations", "3"}));
  EXPECT_EQ(last_differs.plan->steps[0].metadata[7], (ProfileMetadata{"uniformInvocations", "false"}));
}

TEST(InstrumentProfile, KernelElementCounts) {
  ProfileProgram p;
  KernelSpec spec{Kind{Kind::FlashAttention{}}, Precision::f16(), extents({{3, 4}, {5, 8}})};
  // Each input is reported as inputNElements in order; the empty third input reports 1 element.
  spec.inputs = {extents({{2, 2}}), Extents{{0, 6, 5, 8}}, {}};
  p.kernel(0, spec);
  auto r = instrument(p, {compute("f")});
  ASSERT_TRUE(r.plan);
  // Flash attention has no work estimate.
  EXPECT_EQ(r.plan->steps[0].metadata, (Metadata{{"reason", "OperatorKernel"},
                                                 {"kernelSpec", vyr_support::debug(Kind{Kind::FlashAttention{}})},
                                                 {"outputElements", "15"},
                                                 {"input0Elements", "2"},
                                                 {"input1Elements", "0"},
                                                 {"input2Elements", "1"},
                                                 {"invocations", "1"},
                                                 {"uniformInvocations", "true"},
                                                 {"arguments", "[]"}}));
}

// Count 1 yields only the body steps. Counts of 2 or more add a "repeat-remainder" step with
// work_ref 0 (the repeat's list position), group 0 and the remaining count - 1 iterations. For
// count 5 that is 4 iterations.
TEST(InstrumentProfile, RepeatBodyStepsThenTheRemainder) {
  for (const uint32_t count : {5u, 2u, 1u}) {
    ProfileProgram p;
    p.repeat(
        0, count,
        [&] {
          p.kernel(0, gelu(provenance(1)));
          p.kernel(0, add(provenance(2)));
        },
        provenance(8, 3, WorkReason::Repeat));
    auto r = instrument(p, {repeat_step({compute("g"), compute("a")}, count)});
    ASSERT_TRUE(r.plan) << count;
    std::vector<Shape> expected{{"operation.1", "g", 0, 1, Category::Compute},
                                {"operation.2", "a", 1, 1, Category::Compute}};
    if (count >= 2) expected.push_back({"operation.8", "repeat-remainder", 0, 0, Category::Compute});
    EXPECT_EQ(shapes(r.plan->steps), expected) << count;
    if (count >= 2) {
      EXPECT_EQ(r.plan->steps[2].metadata,
                (Metadata{{"reason", "Repeat"}, {"value", "3"}, {"iterations", std::to_string(count - 1)}}));
    }
    // The repeat step itself takes no start sample; the body's last step
    // stores the sample that opens the remainder, the repeat the final one.
    const auto& s = r.program.steps;
    // For count 5 there are three steps: the body uses base and base + 4, its last step closes at
    // base + 8 to open the remainder, and the repeat writes base + 12.
    EXPECT_EQ(before(s[0]), std::nullopt);
    EXPECT_EQ(before(body(s[0])[0]), base);
    EXPECT_EQ(before(body(s[0])[1]), base + 4);
    EXPECT_EQ(after(body(s[0])[1]), base + 8);
    EXPECT_EQ(after(s[0]), base + 4 * r.plan->steps.size());
  }
}

// The repeat has no provenance, so its remainder step has an empty label. Its work_ref 1 is the
// repeat's position in the list.
TEST(InstrumentProfile, RepeatBetweenTwoSteps) {
  // [A, Repeat (count 3, body [B, C]), D]
  ProfileProgram p;
  p.kernel(0, gelu(provenance(1)));
  p.repeat(0, 3, [&] {
    p.kernel(0, add(provenance(2)));
    p.kernel(0, gelu(provenance(3)));
  });
  p.kernel(0, add(provenance(4)));
  auto r = instrument(p, {compute("A"), repeat_step({compute("B"), compute("C")}, 3), compute("D")});
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(shapes(r.plan->steps), (std::vector<Shape>{{"operation.1", "A", 0, 0, Category::Compute},
                                                       {"operation.2", "B", 0, 1, Category::Compute},
                                                       {"operation.3", "C", 1, 1, Category::Compute},
                                                       {"", "repeat-remainder", 1, 0, Category::Compute},
                                                       {"operation.4", "D", 2, 0, Category::Compute}}));
  const auto& s = r.program.steps;
  // Trace: A opens base, B opens base + 4, C opens base + 8 and writes base + 12 for the
  // remainder, D opens base + 16 and closes at base + 20. Five steps, six samples.
  EXPECT_EQ(before(s[0]), base);
  EXPECT_EQ(after(s[0]), std::nullopt);
  EXPECT_EQ(before(s[1]), std::nullopt);
  EXPECT_EQ(before(body(s[1])[0]), base + 4);
  EXPECT_EQ(after(body(s[1])[0]), std::nullopt);
  EXPECT_EQ(before(body(s[1])[1]), base + 8);
  EXPECT_EQ(after(body(s[1])[1]), base + 12);
  EXPECT_EQ(after(s[1]), std::nullopt);
  EXPECT_EQ(before(s[2]), base + 16);
  EXPECT_EQ(after(s[2]), base + 20);
}

// Each repeat takes the next group number in order, 1 then 2. Remainders and top-level steps stay
// in group 0, and the count-1 repeat adds no remainder.
TEST(InstrumentProfile, SuccessiveRepeatsGetTheirOwnGroups) {
  ProfileProgram p;
  p.kernel(0, gelu());
  p.repeat(0, 2, [&] { p.kernel(0, add()); });
  p.kernel(0, gelu());
  p.repeat(0, 1, [&] { p.kernel(0, add()); });
  p.kernel(0, gelu());
  auto r = instrument(
      p, {compute("g"), repeat_step({compute("a")}, 2), compute("g"), repeat_step({compute("a")}, 1), compute("g")});
  ASSERT_TRUE(r.plan);
  std::vector<uint32_t> groups;
  for (const ProfileStep& s : r.plan->steps) groups.push_back(s.repeat_group);
  // g, body, remainder, g, body, g
  EXPECT_EQ(groups, (std::vector<uint32_t>{0, 1, 0, 0, 2, 0}));
}

// Numbering starts at 1 even when no step comes before the first repeat.
TEST(InstrumentProfile, FirstRepeatAtTheStartIsGroupOne) {
  ProfileProgram p;
  p.repeat(0, 1, [&] { p.kernel(0, add()); });
  p.repeat(0, 1, [&] { p.kernel(0, gelu()); });
  auto r = instrument(p, {repeat_step({compute("a")}, 1), repeat_step({compute("g")}, 1)});
  ASSERT_TRUE(r.plan);
  ASSERT_EQ(r.plan->steps.size(), 2u);
  EXPECT_EQ(r.plan->steps[0].repeat_group, 1u);
  EXPECT_EQ(r.plan->steps[1].repeat_group, 2u);
}

// An empty body has nothing to profile inside. The repeat becomes one Idle step that reports the
// full count of 7, not count - 1, and gets its own start and end samples.
TEST(InstrumentProfile, RepeatWithAnEmptyBodyIsOneIdleStep) {
  ProfileProgram p;
  p.repeat(
      0, 7, [] {}, provenance(5, std::nullopt, WorkReason::Repeat));
  auto r = instrument(p, {repeat_step({}, 7)});
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(shapes(r.plan->steps), (std::vector<Shape>{{"operation.5", "repeat", 0, 0, Category::Idle}}));
  EXPECT_EQ(r.plan->steps[0].metadata, (Metadata{{"reason", "Repeat"}, {"iterations", "7"}, {"invocations", "1"}}));
  EXPECT_EQ(before(r.program.steps[0]), base);
  EXPECT_EQ(after(r.program.steps[0]), base + 4);
}

// The checkpoint id becomes the operation label. A checkpoint step is Sync and carries only the
// invocation count.
TEST(InstrumentProfile, CheckpointOnATileWithWork) {
  ProfileProgram p;
  p.checkpoint(0, 12);
  auto r = instrument(p, {checkpoint_step(12)});
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(shapes(r.plan->steps),
            (std::vector<Shape>{{"operation.12", "diagnostic-checkpoint", 0, 0, Category::Sync}}));
  EXPECT_EQ(r.plan->steps[0].metadata, (Metadata{{"invocations", "1"}}));
}

// Two tiles and two phases, each scheduled for 640 cycles. Tile 1's activity in phase 0 must not
// appear in tile 0's plan.
TEST(InstrumentProfile, ExchangeStepsCarryTheTilesActivities) {
  ProfileProgram p(2);
  p.exchange(provenance(6, 1, WorkReason::OperatorInputs));
  p.exchange(provenance(std::nullopt, std::nullopt, WorkReason::LayoutRearrangement));
  auto scheduled = phases(2, 2, 640);
  scheduled[0].activities[0] = {
      ExchangeActivity{3, 10, 50, 60, 0x60000, 10, 2, ExchangeActivityKind::Send, 1},
      ExchangeActivity{4, 70, 90, 95, 0x61000, 5, 1, ExchangeActivityKind::Receive, 0},
      ExchangeActivity{5, 100, 120, 130, 0x62000, 5, 1, ExchangeActivityKind::PartnerBusy, 0}};
  scheduled[0].activities[1] = {ExchangeActivity{9, 1, 2, 3, 0x60000, 1, 1, ExchangeActivityKind::Send, 0}};
  // Exchange work_refs are 0x80000000 plus the phase index. The active step is "exchange" and the
  // inactive one a "sync" barrier.
  auto r = instrument(p, {exchange_step(true), exchange_step(false)}, 0, base, scheduled);
  ASSERT_TRUE(r.plan);
  const auto& steps = r.plan->steps;
  EXPECT_EQ(shapes(steps), (std::vector<Shape>{{"operation.6", "exchange", 0x80000000u, 0, Category::Exchange},
                                               {"", "sync", 0x80000001u, 0, Category::Sync}}));
  EXPECT_EQ(steps[0].metadata, (Metadata{{"reason", "OperatorInputs"}, {"value", "1"}, {"invocations", "1"}}));
  // Each activity keeps its kind, two of its cycle fields and a flag. A last field of 1 becomes
  // true and 0 becomes false.
  EXPECT_EQ(steps[0].exchange,
            (std::vector<ProfileExchangeActivity>{{ProfileExchangeKind::Send, 2, 10, 50, true},
                                                  {ProfileExchangeKind::Receive, 1, 70, 90, false},
                                                  {ProfileExchangeKind::PartnerBusy, 1, 100, 120, false}}));
  EXPECT_EQ(steps[0].scheduled_cycles, 640u);
  EXPECT_EQ(steps[1].metadata, (Metadata{{"reason", "ExchangeBarrier"}, {"invocations", "1"}}));
  EXPECT_TRUE(steps[1].exchange.empty());
  // Only the active exchange reports the phase's scheduled cycles; the barrier reports 0.
  EXPECT_EQ(steps[1].scheduled_cycles, 0u);
  EXPECT_EQ(before(r.program.steps[1]), base + 4);
  EXPECT_EQ(after(r.program.steps[1]), base + 8);
}

// Tile 3 lies beyond the graph's one tile, so it mirrors the exchanges as Idle "idle" steps with
// reason InactiveTile. The plan reports physical tile 103.
TEST(InstrumentProfile, TileWithoutWorkGetsIdleSteps) {
  ProfileProgram p(1);
  p.exchange(provenance(2));
  p.exchange();
  auto r = instrument(p, {exchange_step(false), exchange_step(false)}, 3);
  ASSERT_TRUE(r.plan) << r.plan.error().message();
  EXPECT_EQ(r.plan->tile, 103u);
  EXPECT_EQ(shapes(r.plan->steps), (std::vector<Shape>{{"operation.2", "idle", 0x80000000u, 0, Category::Idle},
                                                       {"", "idle", 0x80000001u, 0, Category::Idle}}));
  EXPECT_EQ(r.plan->steps[0].metadata, (Metadata{{"reason", "InactiveTile"}}));
  EXPECT_EQ(before(r.program.steps[0]), base);
  EXPECT_EQ(after(r.program.steps[0]), std::nullopt);
  EXPECT_EQ(before(r.program.steps[1]), base + 4);
  EXPECT_EQ(after(r.program.steps[1]), base + 8);
}

// Kernels and copies are dropped from the mirror. The repeat and checkpoint take work_ref 1 and 2,
// their positions among the mirrored steps, not their list positions 2 and 4.
TEST(InstrumentProfile, TileWithoutWorkMirrorsRepeatsAndCheckpoints) {
  // Tile 0's list: kernel, exchange, repeat [kernel, exchange], copy, checkpoint.
  ProfileProgram p(1);
  p.kernel(0, gelu());
  p.exchange(provenance(1, 4));
  p.repeat(
      0, 3,
      [&] {
        p.kernel(0, gelu());
        p.exchange();
      },
      provenance(7, 5, WorkReason::Repeat));
  p.copy_bytes(0, 8);
  p.checkpoint(0, 11);
  auto r = instrument(p, {exchange_step(false), repeat_step({exchange_step(false)}, 3), checkpoint_step(11)}, 1);
  ASSERT_TRUE(r.plan) << r.plan.error().message();
  EXPECT_EQ(shapes(r.plan->steps),
            (std::vector<Shape>{{"operation.1", "idle", 0x80000000u, 0, Category::Idle},
                                {"operation.7", "idle", 1, 0, Category::Idle},
                                {"operation.11", "diagnostic-checkpoint", 2, 0, Category::Idle}}));
  // The value entries 4 and 5 come from the exchange's and the repeat's provenance.
  EXPECT_EQ(r.plan->steps[0].metadata, (Metadata{{"reason", "InactiveTile"}, {"value", "4"}}));
  EXPECT_EQ(r.plan->steps[1].metadata, (Metadata{{"reason", "InactiveTile"}, {"value", "5"}}));
  EXPECT_TRUE(r.plan->steps[2].metadata.empty());
  // Only top-level steps are sampled.
  EXPECT_EQ(before(r.program.steps[1]), base + 4);
  EXPECT_EQ(before(body(r.program.steps[1])[0]), std::nullopt);
  // Three top-level steps give four samples, the last at base + 12.
  EXPECT_EQ(after(r.program.steps[2]), base + 12);
}

// Both a tile in the graph and a tile past it yield an empty plan without touching any sample
// fields.
TEST(InstrumentProfile, ProgramWithoutStepsHasAnEmptyPlan) {
  ProfileProgram p(1);
  for (const uint16_t tile : {0, 1}) {
    auto r = instrument(p, {}, tile);
    ASSERT_TRUE(r.plan);
    EXPECT_TRUE(r.plan->steps.empty());
    EXPECT_TRUE(r.program.steps.empty());
  }
}

TEST(InstrumentProfile, EndSamplePastThirtyTwoBits) {
  ProfileProgram p;
  p.kernel(0, gelu());
  // One step needs samples at base and base + 4, and 0xFFFFFFFC + 4 passes 32 bits. The start
  // sample is still written before the failure.
  auto r = instrument(p, {compute("g")}, 0, 0xFFFFFFFC);
  ASSERT_FALSE(r.plan);
  EXPECT_EQ(r.plan.error().message(), "invalid package build: profile address overflow");
  EXPECT_EQ(before(r.program.steps[0]), 0xFFFFFFFCu);
  auto fits = instrument(p, {compute("g")}, 0, 0xFFFFFFF8);
  ASSERT_TRUE(fits.plan);
  EXPECT_EQ(after(fits.program.steps[0]), 0xFFFFFFFCu);
  // The same on a tile without work.
  ProfileProgram shared(1);
  shared.exchange();
  // Tile 1 mirrors the single exchange, so it needs the same two samples and hits the same limit.
  auto idle = instrument(shared, {exchange_step(false)}, 1, 0xFFFFFFFC);
  ASSERT_FALSE(idle.plan);
  EXPECT_EQ(idle.plan.error().message(), "invalid package build: profile address overflow");
  EXPECT_TRUE(instrument(shared, {exchange_step(false)}, 1, 0xFFFFFFF8).plan);
}

// The address is base + 4 * index and must fit 32 bits. 0 + 4 * 0x3FFFFFFF = 0xFFFFFFFC fits,
// 0x40000000 reaches 2^32, and 0xFFFFFFFB + 4 = 0xFFFFFFFF fits. An index of 2^62 checks that the
// multiply itself cannot wrap in 64 bits.
TEST(ProfileAddress, FourBytesPerSampleWithinThirtyTwoBits) {
  struct Case {
    uint32_t base;
    uint64_t index;
    std::optional<uint32_t> address;
  };
  for (const Case& c :
       {Case{0, 0x3FFFFFFF, 0xFFFFFFFC}, Case{0, 0x40000000, std::nullopt}, Case{4, 0x3FFFFFFF, std::nullopt},
        Case{0xFFFFFFFB, 1, 0xFFFFFFFF}, Case{0xFFFFFFFC, 1, std::nullopt}, Case{0x1000, 3, 0x100C},
        Case{0xFFFFFFFF, 0, 0xFFFFFFFF}, Case{0, uint64_t{1} << 62, std::nullopt}}) {
    auto address = profile_address(c.base, c.index);
    if (c.address) {
      ASSERT_TRUE(address) << c.base << " " << c.index;
      EXPECT_EQ(*address, *c.address);
    } else {
      ASSERT_FALSE(address) << c.base << " " << c.index;
      EXPECT_EQ(address.error().message(), "invalid package build: profile address overflow");
    }
  }
}

TEST(ProfileDescription, LabelAndReasonFromTheProvenance) {
  // The arguments are plan index, work_ref, provenance, category and kind. The label comes from
  // the operation id, and reason plus value become metadata.
  auto with = profile_description(4, 9, provenance(3, 8, WorkReason::PrecisionCast), Category::Compute, "k");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->label, "operation.3");
  EXPECT_EQ(with->kind, "k");
  EXPECT_EQ(with->metadata, (Metadata{{"reason", "PrecisionCast"}, {"value", "8"}}));
  EXPECT_EQ(with->index, 4u);
  EXPECT_EQ(with->work_ref, 9u);
  EXPECT_EQ(with->category, Category::Compute);
  EXPECT_EQ(with->repeat_group, 0u);
  // With no reason given, the reason defaults to OperatorKernel.
  auto without = profile_description(0, 0, provenance(std::nullopt), Category::Idle, "idle");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->label, "");
  EXPECT_EQ(without->metadata, (Metadata{{"reason", "OperatorKernel"}}));
  EXPECT_TRUE(profile_description(0xFFFFFFFF, 0, {}, Category::Idle, ""));
  // The plan index must fit 32 bits: 0xFFFFFFFF passes, 2^32 fails as an Integer error.
  auto wide = profile_description(uint64_t{1} << 32, 0, {}, Category::Idle, "");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), PackageBuildError::Kind::Integer);
}

// Failures, each with the smallest program that shows it.
TEST(InstrumentProfile, Failures) {
  struct Case {
    const char* name;
    std::function<Instrumented()> run;
    const char* message;
  };
  // `k` has [kernel, exchange]. `in_repeat` has a body of two kernels of different kinds, so two
  // body steps are expected. `r` has [repeat with body, empty repeat, checkpoint, copy].
  ProfileProgram kernel_and_exchange;
  kernel_and_exchange.kernel(0, gelu());
  kernel_and_exchange.exchange();
  ProfileProgram in_repeat;
  in_repeat.repeat(0, 2, [&] {
    in_repeat.kernel(0, gelu());
    in_repeat.kernel(0, add());
  });
  ProfileProgram repeat_and_checkpoint;
  repeat_and_checkpoint.repeat(0, 2, [&] { repeat_and_checkpoint.kernel(0, gelu()); });
  repeat_and_checkpoint.repeat(0, 2, [] {});
  repeat_and_checkpoint.checkpoint(0, 1);
  repeat_and_checkpoint.copy_bytes(0, 4);
  ProfileProgram two_tiles(2);
  two_tiles.exchange();
  // A tile past `k`'s one tile mirrors its single exchange. A tile past `r` mirrors its two
  // repeats and its checkpoint.
  const auto& k = kernel_and_exchange;
  const auto& r = repeat_and_checkpoint;
  const std::vector<Case> cases{
      {"fewer steps", [&] { return instrument(k, {compute("g")}); },
       "repeat profile work does not match finalized steps"},
      {"more steps",
       [&] {
         return instrument(k, {compute("g"), exchange_step(true), compute("g")});
       },
       "repeat profile work does not match finalized steps"},
      {"body steps", [&] { return instrument(in_repeat, {repeat_step({compute("g")}, 2)}); },
       "repeat profile work does not match finalized steps"},
      {"kernel as exchange",
       [&] {
         return instrument(k, {exchange_step(true), exchange_step(true)});
       },
       "tile profile work kind does not match finalized step"},
      {"exchange as compute",
       [&] {
         return instrument(k, {compute("g"), compute("e")});
       },
       "tile profile work kind does not match finalized step"},
      {"repeat as compute",
       [&] {
         return instrument(r, {compute("r"), repeat_step({}, 2), checkpoint_step(1), compute("c")});
       },
       "tile profile work kind does not match finalized step"},
      {"empty repeat as compute",
       [&] {
         return instrument(r, {repeat_step({compute("g")}, 2), compute("r"), checkpoint_step(1), compute("c")});
       },
       "tile profile work kind does not match finalized step"},
      {"checkpoint as compute",
       [&] {
         return instrument(r, {repeat_step({compute("g")}, 2), repeat_step({}, 2), compute("x"), compute("c")});
       },
       "tile profile work kind does not match finalized step"},
      {"copy as checkpoint",
       [&] {
         return instrument(
             r, {repeat_step({compute("g")}, 2), repeat_step({}, 2), checkpoint_step(1), checkpoint_step(1)});
       },
       "tile profile work kind does not match finalized step"},
      {"phase not scheduled",
       [&] {
         // No phases are scheduled, so the active exchange step has no phase to read.
         return instrument(k, {compute("g"), exchange_step(true)}, 0, base, phases(0, 1));
       },
       "profile exchange phase is missing"},
      {"no activities for the tile",
       [&] { return instrument(two_tiles, {exchange_step(true)}, 1, base, phases(1, 1)); },
       "profile exchange tile is missing"},
      {"inactive: fewer steps", [&] { return instrument(k, {}, 1); },
       "inactive tile profile does not match finalized steps"},
      {"inactive: more steps",
       [&] {
         return instrument(k, {exchange_step(false), exchange_step(false)}, 1);
       },
       "inactive tile profile does not match finalized steps"},
      {"inactive: exchange as compute", [&] { return instrument(k, {compute("e")}, 1); },
       "inactive tile contains executable work"},
      {"inactive: repeat as exchange",
       [&] {
         return instrument(r, {exchange_step(false), repeat_step({}, 2), checkpoint_step(1)}, 1);
       },
       "inactive tile contains executable work"},
      {"inactive: checkpoint as repeat",
       [&] {
         return instrument(r, {repeat_step({}, 2), repeat_step({}, 2), repeat_step({}, 2)}, 1);
       },
       "inactive tile contains executable work"},
  };
  // Every failure is reported with the shared "invalid package build: " prefix.
  for (const Case& c : cases) {
    const Instrumented out = c.run();
    ASSERT_FALSE(out.plan) << c.name;
    EXPECT_EQ(out.plan.error().message(), std::string("invalid package build: ") + c.message) << c.name;
  }
  // Each boundary's passing side.
  EXPECT_TRUE(instrument(k, {compute("g"), exchange_step(true)}, 0, base, phases(1, 1)).plan);
  EXPECT_TRUE(instrument(two_tiles, {exchange_step(true)}, 1, base, phases(1, 2)).plan);
  // An inactive exchange step does not read the tile's activities.
  EXPECT_TRUE(instrument(two_tiles, {exchange_step(false)}, 1, base, phases(1, 1)).plan);
  EXPECT_TRUE(
      instrument(r, {repeat_step({compute("g")}, 2), repeat_step({}, 2), checkpoint_step(1), compute("c")}).plan);
  EXPECT_TRUE(instrument(k, {exchange_step(false)}, 1).plan);
}

// The exchange is added to tile 0's list by hand and names phase 0, which this graph lacks. The
// mirror on tile 1 fails even though the schedule has a phase 0, so phases are checked against the
// graph.
TEST(InstrumentProfile, TileWithoutWorkNeedsItsPhasesInTheGraph) {
  ProfileProgram p(1);
  low::LowGraph low = p.low();
  low.tiles[0].steps.push_back({TileOperation::Exchange{low::graph::ExchangePhaseId(0)}});
  supervisor::TileProgram program{{exchange_step(false)}, 1};
  auto plan = instrument_profile(low, phases(1, 1), 1, 1, program, base);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "invalid package build: profile exchange phase is missing");
}

// Tile 0: the merged kernels give 1 step, the count-2 repeat 2 (body plus remainder) and the empty
// repeat 1, for 4. Tile 1: the two equal copies merge, the add adds one, and count 1 adds no
// remainder, for 2.
TEST(ProfileStepCount, CountsWithoutAProgram) {
  ProfileProgram p(3);
  // Tile 0: two merged kernels, a repeat of count 2 with a body of one step
  // and an empty repeat; tile 1: a repeat of count 1; tile 2: nothing.
  p.kernel(0, gelu());
  p.kernel(0, gelu());
  p.repeat(0, 2, [&] { p.kernel(0, add()); });
  p.repeat(0, 9, [] {});
  p.repeat(1, 1, [&] {
    p.copy_bytes(1, 8);
    p.copy_bytes(1, 8);
    p.kernel(1, add());
  });
  const low::LowGraph low = p.low();
  EXPECT_EQ(profile_step_count(low, low.tiles[0].steps), 4u);
  EXPECT_EQ(profile_step_count(low, low.tiles[1].steps), 2u);
  EXPECT_EQ(profile_step_count(low, low.tiles[2].steps), 0u);
}

// Nothing on tile 0 merges, since the kernel and the copy are not adjacent, so all 5 items count.
// The exchange alone gives tile 1 one step. Any higher tile, up to 0xFFFF, mirrors exchange,
// repeat and checkpoint for 3.
TEST(TileProfileStepCount, OwnWorkOrTheMirrorOfTheFirstList) {
  // Tile 0: kernel, exchange, empty repeat, copy, checkpoint (5 steps);
  // tile 1: the exchange alone. Tiles from 2 mirror exchange, repeat and
  // checkpoint.
  ProfileProgram p(2);
  p.kernel(0, gelu());
  p.exchange();
  p.repeat(0, 4, [] {});
  p.copy_bytes(0, 8);
  p.checkpoint(0, 1);
  const low::LowGraph low = p.low();
  EXPECT_EQ(tile_profile_step_count(low, 0), 5u);
  EXPECT_EQ(tile_profile_step_count(low, 1), 1u);
  EXPECT_EQ(tile_profile_step_count(low, 2), 3u);
  EXPECT_EQ(tile_profile_step_count(low, 0xFFFF), 3u);
  auto idle = instrument(p, {exchange_step(false), repeat_step({}, 4), checkpoint_step(1)}, 2);
  ASSERT_TRUE(idle.plan);
  EXPECT_EQ(idle.plan->steps.size(), 3u);
}

// Items 0 and 5 are kernels and 1 and 6 are copies, hence the modulo test. The two same-kind items
// are far apart yet still mergeable, so only kind is compared. Exchange, checkpoint and repeat
// never merge, even with themselves.
TEST(ProfileWorkCanMerge, OnlyKernelsWithKernelsAndCopiesWithCopies) {
  ProfileProgram p;
  p.kernel(0, gelu());
  p.copy_bytes(0, 8);
  p.exchange();
  p.checkpoint(0, 0);
  p.repeat(0, 1, [] {});
  p.kernel(0, gelu());
  p.copy_bytes(0, 8);
  const low::LowGraph low = p.low();
  const auto& items = low.tiles[0].steps;
  for (size_t a = 0; a < items.size(); ++a) {
    for (size_t b = 0; b < items.size(); ++b) {
      const bool expected = (a % 5 == 0 && b % 5 == 0) || (a % 5 == 1 && b % 5 == 1);
      EXPECT_EQ(profile_work_can_merge(*low.graph, items[a], items[b]), expected) << a << " " << b;
    }
  }
}

// Logical tile 0 holds [kernel, kernel, exchange] (3 steps), tile 1
// [exchange] (1 step); tiles at or above 2 hold no work and mirror the one
// exchange of tile 0's list.
ProfileProgram two_working_tiles() {
  ProfileProgram p(2);
  p.kernel(0, gelu());
  p.kernel(0, add());
  p.exchange();
  return p;
}

// Bases are indexed by logical tile, and slices follow the given physical order. Each slice takes
// 4 bytes per sample, steps + 1. Tile 1 takes 8 bytes at 0x200, tile 0 16 bytes at 0x100, tiles 5
// and 2 8 bytes each. Offsets run 0, 8, 24, 32, and the 40 bytes make 10 u32.
TEST(ProfileBinding, EveryProfiledTileInPhysicalOrder) {
  const ProfileProgram p = two_working_tiles();
  const low::LowGraph low = p.low();
  const std::vector<uint32_t> bases{0x100, 0x200, 0x300, 0x400, 0x500, 0x600};
  auto binding = profile_binding(low, std::vector<uint16_t>{1, 0, 5, 2}, bases);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(
      *binding,
      (vyr_package::Binding{
          "profile.cycles", "u32", {10}, {{0, 0x200, 0, 8}, {1, 0x100, 8, 16}, {2, 0x600, 24, 8}, {3, 0x300, 32, 8}}}));
}

TEST(ProfileBinding, TilesWithoutStepsHaveNoSlice) {
  ProfileProgram p(2);
  p.kernel(0, gelu());
  const low::LowGraph low = p.low();
  // Tile 1 and the tiles without work (mirroring no exchange) have no steps.
  auto binding = profile_binding(low, std::vector<uint16_t>{2, 1, 0}, std::vector<uint32_t>{0x100, 0x200, 0x300});
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, (vyr_package::Binding{"profile.cycles", "u32", {2}, {{2, 0x100, 0, 8}}}));
  // No tiles still give a binding, of zero length with no slices.
  auto none = profile_binding(low, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (vyr_package::Binding{"profile.cycles", "u32", {0}, {}}));
}

TEST(InstrumentProfile, ProgramsOfTileProgramLowering) {
  // Tile 0 copies, enters a phase, runs a repeat around a copy and stops at
  // a checkpoint; tile 1 is executed without work.
  ProfileProgram p(1);
  // Real lowering this time, so the instrumented steps come from `TileProgramLowering`, not
  // hand-written TileSteps.
  const uint32_t a = p.shard(64);
  const uint32_t b = p.shard(64);
  p.copy(0, a, b);
  p.exchange();
  p.Program::repeat(
      0, {}, [&] { p.copy(0, b, a); }, 3);
  p.Program::checkpoint(0);
  const low::LowGraph low = p.low();
  place::Placement placement;
  placement.addresses = {{low::graph::BlockValueId(a), 0x60000}, {low::graph::BlockValueId(b), 0x60040}};
  std::vector<exchange::PhysicalExchangePhase> scheduled = phases(1, 2);
  // Phase 0 gets inactive rows and per-tile entries for both tiles, so tile 0's exchange lowers to
  // a step that profiles as "sync", not "exchange".
  scheduled[0].rows.assign(2, exchange::program::row::EncodedRow::inactive());
  scheduled[0].active.assign(2, false);
  scheduled[0].receive_addresses.assign(2, 0);
  scheduled[0].row_patches.resize(2);
  scheduled[0].outgoing_bases.resize(2);
  auto lowering = tile::TileProgramLowering::make(low, placement, scheduled, 0x70000, 2, false);
  ASSERT_TRUE(lowering) << lowering.error().message();
  for (const uint16_t t : {0, 1}) {
    auto program = lowering->lower_tile(t);
    ASSERT_TRUE(program) << program.error().message();
    // Logical and physical ids are equal here. Tile 1 is past the graph's one tile and mirrors
    // exchange, repeat and checkpoint.
    auto plan = instrument_profile(low, scheduled, t, t, *program, 0x1000);
    ASSERT_TRUE(plan) << t << ": " << plan.error().message();
    EXPECT_EQ(plan->steps.size(), tile_profile_step_count(low, t)) << t;
    std::vector<std::string> kinds;
    for (const ProfileStep& step : plan->steps) kinds.push_back(step.kind);
    const std::vector<std::string> expected =
        t == 0 ? std::vector<std::string>{"static_copy_u32", "sync", "static_copy_u32", "repeat-remainder",
                                          "diagnostic-checkpoint"}
               : std::vector<std::string>{"idle", "idle", "diagnostic-checkpoint"};
    EXPECT_EQ(kinds, expected) << t;
    // The final sample proves the count: 5 steps on tile 0 end at 0x1000 + 20, and 3 steps on tile
    // 1 end at 0x1000 + 12.
    EXPECT_EQ(after(program->steps.back()), 0x1000 + 4 * expected.size()) << t;
  }
}

}  // namespace
}  // namespace vyr_codegen::package::profile
