/*
 * Builds each tile's cycle-profile plan and writes the matching sample addresses into its
 * supervisor steps. instrument_profile walks a tile's work list alongside its finalised steps, one
 * to one. Each plan step gets a sample_before at base + 4 * its plan index, and the last step also
 * gets a closing sample_after. profile_step_count predicts the same step count before any program
 * exists, so the merging of adjacent work and the inlining of repeat bodies must agree between the
 * two walks. profile_binding then lays the sample buffers of all profiled tiles end to end in one
 * output binding.
 */
#include "vyr_codegen/package/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/package/profile_work.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::package::profile {

using exchange::PhysicalExchangePhase;
using low::TileOperation;
using low::graph::WorkProvenance;
using supervisor::TileStep;
using vyr_package::profile::ProfileExchangeActivity;
using vyr_package::profile::ProfileExchangeKind;

namespace {

// Ored into a phase id to form an exchange step's work_ref, setting it apart from the plain
// work-list positions that other steps use.
constexpr uint32_t exchange_ref_bit = 0x80000000u;

// Fails with the integer error for any value above 0xFFFFFFFF.
PackageResult<uint32_t> to_u32(uint64_t value) {
  const auto narrowed = vyr_support::checked_cast<uint32_t>(value);
  if (!narrowed) return std::unexpected(PackageBuildError::integer());
  return *narrowed;
}

std::unexpected<PackageBuildError> kind_mismatch() {
  return std::unexpected(invalid("tile profile work kind does not match finalized step"));
}

// This lookup and the two below treat an out-of-range id as a broken internal invariant and stop
// the process, rather than returning a PackageResult error.
const low::RepeatRun& repeat_run(const low::LowGraph& low, uint64_t index) {
  if (index >= low.repeats.size()) vyr_support::fatal("profiled work refers to a missing repeat run");
  return low.repeats[index];
}

const low::graph::KernelRun& kernel_run(const low::graph::TileGraph& graph, low::graph::KernelRunId id) {
  if (id.index() >= graph.kernels.size()) vyr_support::fatal("profiled work refers to a missing kernel run");
  return graph.kernels[id.index()];
}

const low::copy::CopyRun& copy_run(const low::graph::TileGraph& graph, low::graph::LocalCopyId id) {
  if (id.index() >= graph.copies.size()) vyr_support::fatal("profiled work refers to a missing local copy");
  return graph.copies[id.index()];
}

// Kernels without metadata are fatal here, which also guards the later metadata->kind reads in
// profile_work_can_merge.
const WorkProvenance& kernel_provenance(const low::graph::KernelRun& run) {
  if (!run.metadata) vyr_support::fatal("profiled kernel run has no metadata");
  return run.metadata->provenance;
}

// The provenance of the exchange phase `id` of the graph; nothing for an id
// the graph does not hold.
const WorkProvenance* phase_provenance(const low::graph::TileGraph& graph, low::graph::ExchangePhaseId id) {
  // Returns null instead of stopping, so each caller decides: exchange_profile_step treats null as
  // fatal, and instrument_profile turns it into an invalid-build error.
  if (id.index() >= graph.exchanges.size()) return nullptr;
  return &graph.exchanges[id.index()].provenance;
}

void set_sample_before(TileStep& step, uint32_t address) {
  // The generic lambda sets the field on whichever alternative the step holds, so every TileStep
  // alternative must have a sample_before member; the same holds for sample_after below.
  std::visit([&](auto& s) { s.sample_before = address; }, step.value);
}
void set_sample_after(TileStep& step, uint32_t address) {
  std::visit([&](auto& s) { s.sample_after = address; }, step.value);
}

// Steps that call the same routine with the same scalars.
bool same_call(const TileStep& previous, const TileStep& step) {
  // Only two Compute steps can match; any other pairing, including two exchanges, gives false.
  const auto* a = std::get_if<TileStep::Compute>(&previous.value);
  const auto* b = std::get_if<TileStep::Compute>(&step.value);
  return a != nullptr && b != nullptr && a->symbol == b->symbol && a->scalars == b->scalars;
}

// The provenance of the first kernel or repeat after position `i`.
const WorkProvenance* next_computation(const low::LowGraph& low, std::span<const TileOperation> work, size_t i) {
  // Scans strictly after i, skipping copies, exchanges and checkpoints. A copy at the end of its
  // list, with no kernel or repeat after it, gets null.
  for (size_t j = i + 1; j < work.size(); ++j) {
    if (const auto* kernel = std::get_if<TileOperation::Kernel>(&work[j].value)) {
      return &kernel_provenance(kernel_run(*low.graph, kernel->kernel));
    }
    if (const auto* repeat = std::get_if<TileOperation::Repeat>(&work[j].value)) {
      return &repeat_run(low, repeat->repeat).provenance;
    }
  }
  return nullptr;
}

// The kinds of work a tile without work still runs.
bool shared_item(const TileOperation& item) {
  return std::holds_alternative<TileOperation::Exchange>(item.value) ||
         std::holds_alternative<TileOperation::Repeat>(item.value) ||
         std::holds_alternative<TileOperation::Checkpoint>(item.value);
}

// Whether `step` is what the shared item `item` lowers to on a tile without
// work.
bool mirrors(const TileOperation& item, const TileStep& step) {
  // Compares only which alternative each side holds, not its contents.
  if (std::holds_alternative<TileOperation::Exchange>(item.value)) {
    return std::holds_alternative<TileStep::Exchange>(step.value);
  }
  if (std::holds_alternative<TileOperation::Repeat>(item.value)) {
    return std::holds_alternative<TileStep::Repeat>(step.value);
  }
  if (std::holds_alternative<TileOperation::Checkpoint>(item.value)) {
    return std::holds_alternative<TileStep::Checkpoint>(step.value);
  }
  return false;
}

// The work list of a tile below the graph's tile count.
const std::vector<TileOperation>& own_work(const low::LowGraph& low, uint16_t tile) {
  // Callers reach this only for tiles below graph->tiles; low.tiles must then hold that tile, or
  // the process stops.
  if (tile >= low.tiles.size()) vyr_support::fatal("a tile that holds work has no work list");
  return low.tiles[tile].steps;
}

// The work list that tiles without work mirror: the first one.
const std::vector<TileOperation>& mirrored_work(const low::LowGraph& low) {
  if (low.tiles.empty()) vyr_support::fatal("the low graph has no work list");
  return low.tiles.front().steps;
}

// The steps of a tile without work: one per exchange, repeat and checkpoint
// of the mirrored work list.
uint64_t shared_step_count(const low::LowGraph& low) {
  // Example: a first list of kernel, exchange, copy, repeat and checkpoint gives 3.
  const auto& steps = mirrored_work(low);
  return static_cast<uint64_t>(std::count_if(steps.begin(), steps.end(), shared_item));
}

// Checkpoint steps carry no metadata, and both index and work_ref are the position.
ProfileStep checkpoint_profile_step(const TileOperation::Checkpoint& checkpoint, uint32_t position,
                                    ProfileStepCategory category) {
  ProfileStep step;
  step.label = fmt::format("operation.{}", checkpoint.operation.value);
  step.kind = "diagnostic-checkpoint";
  step.index = position;
  step.work_ref = position;
  step.category = category;
  return step;
}

PackageResult<ProfileStep> exchange_profile_step(const low::LowGraph& low,
                                                 std::span<const PhysicalExchangePhase> phases, uint16_t tile,
                                                 uint64_t position, low::graph::ExchangePhaseId id,
                                                 const TileStep::Exchange& step) {
  // A phase id past the scheduled phases is a recoverable invalid build, while a phase missing
  // from the tile graph is fatal just below.
  if (id.index() >= phases.size()) return std::unexpected(invalid("profile exchange phase is missing"));
  const PhysicalExchangePhase& phase = phases[id.index()];
  const WorkProvenance* provenance = phase_provenance(*low.graph, id);
  if (provenance == nullptr) vyr_support::fatal("scheduled exchange phase is not a phase of the tile graph");
  const uint32_t work_ref = id.value | exchange_ref_bit;
  // An exchange this tile takes no part in is recorded as a Sync barrier. The first metadata entry
  // is always the reason pushed by profile_description, so overwriting it replaces the reason.
  if (!step.active) {
    VYR_TRY_ASSIGN(out, profile_description(position, work_ref, *provenance, ProfileStepCategory::Sync, "sync"));
    out.metadata.front().value = "ExchangeBarrier";
    return out;
  }
  VYR_TRY_ASSIGN(out, profile_description(position, work_ref, *provenance, ProfileStepCategory::Exchange, "exchange"));
  if (tile >= phase.activities.size()) return std::unexpected(invalid("profile exchange tile is missing"));
  // Activities are indexed by logical tile. Each kind is carried across by static_cast of its
  // value, and a nonzero paired becomes true.
  for (const exchange::ExchangeActivity& activity : phase.activities[tile]) {
    out.exchange.push_back(ProfileExchangeActivity{static_cast<ProfileExchangeKind>(activity.kind), activity.receivers,
                                                   activity.start, activity.end, activity.paired != 0});
  }
  out.scheduled_cycles = phase.horizon;
  return out;
}

}  // namespace

PackageResult<uint32_t> profile_address(uint32_t base, uint64_t index) {
  // The index bound keeps 4 * index inside 32 bits; the sum check catches the base. Example: base
  // 0xFFFFFFF0 with index 3 gives 0xFFFFFFFC, but index 4 would reach 0x100000000 and fails.
  if (index > 0x3FFFFFFFu || uint64_t{base} + 4 * index > 0xFFFFFFFFu) {
    return std::unexpected(invalid("profile address overflow"));
  }
  return static_cast<uint32_t>(base + 4 * index);
}

PackageResult<ProfileStep> profile_description(uint64_t index, uint32_t work_ref, const WorkProvenance& provenance,
                                               ProfileStepCategory category, std::string kind) {
  // The label stays empty when the provenance has no operation. The reason is always the first
  // metadata entry, which several callers overwrite through metadata.front().
  ProfileStep step;
  if (provenance.operation) step.label = fmt::format("operation.{}", provenance.operation->value);
  step.kind = std::move(kind);
  step.metadata.push_back({"reason", vyr_support::debug(provenance.reason)});
  if (provenance.value) step.metadata.push_back({"value", fmt::format("{}", provenance.value->value)});
  // An index past 32 bits fails with the integer error before the step is returned.
  VYR_TRY_ASSIGN(narrowed, to_u32(index));
  step.index = narrowed;
  step.work_ref = work_ref;
  step.category = category;
  return step;
}

bool profile_work_can_merge(const low::graph::TileGraph& graph, const TileOperation& first,
                            const TileOperation& later) {
  // Both kernel_provenance calls run before ==, so both runs' metadata are checked before ->kind
  // is read. A kernel never merges with a copy, and any other pair of kinds never merges.
  if (const auto* a = std::get_if<TileOperation::Kernel>(&first.value)) {
    const auto* b = std::get_if<TileOperation::Kernel>(&later.value);
    if (b == nullptr) return false;
    const auto& x = kernel_run(graph, a->kernel);
    const auto& y = kernel_run(graph, b->kernel);
    return kernel_provenance(x) == kernel_provenance(y) && x.metadata->kind == y.metadata->kind;
  }
  if (const auto* a = std::get_if<TileOperation::Copy>(&first.value)) {
    const auto* b = std::get_if<TileOperation::Copy>(&later.value);
    if (b == nullptr) return false;
    const low::copy::CopyRun& x = copy_run(graph, a->copy);
    const low::copy::CopyRun& y = copy_run(graph, b->copy);
    // Copies join only when they move the same byte count in the same pattern through the same
    // routine.
    return x.operation.bytes == y.operation.bytes && x.operation.pattern == y.operation.pattern &&
           x.call().symbol == y.call().symbol;
  }
  return false;
}

uint64_t profile_step_count(const low::LowGraph& low, std::span<const TileOperation> work) {
  // Example: [K1, K2 mergeable with K1, repeat of 3 with body [K3], X] counts 1 + 0 + (1 + 1) + 1
  // = 4. A repeat of count 1 adds only its body, and a repeat with an empty body counts as one
  // step.
  uint64_t count = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    // Repeats never merge, so testing merge before repeat here matches instrument_active_steps,
    // which tests repeat first.
    if (i > 0 && profile_work_can_merge(*low.graph, work[i - 1], work[i])) continue;
    if (const auto* repeat = std::get_if<TileOperation::Repeat>(&work[i].value)) {
      const low::RepeatRun& run = repeat_run(low, repeat->repeat);
      if (!run.body.steps.empty()) {
        count += profile_step_count(low, run.body.steps) + (run.count >= 2 ? 1 : 0);
        continue;
      }
    }
    count += 1;
  }
  return count;
}

uint64_t tile_profile_step_count(const low::LowGraph& low, uint16_t tile) {
  // Tiles at or beyond the graph's tile count run only the shared items of the first list, each
  // one step with no merging or body inlining.
  if (tile >= low.graph->tiles) return shared_step_count(low);
  return profile_step_count(low, own_work(low, tile));
}

PackageResult<ProfileStep> profile_step(const low::LowGraph& low, std::span<const PhysicalExchangePhase> phases,
                                        uint16_t tile, uint64_t position, const TileOperation& item,
                                        const TileStep& step, const WorkProvenance* next) {
  const low::graph::TileGraph& graph = *low.graph;
  const auto* compute = std::get_if<TileStep::Compute>(&step.value);
  // Each branch requires the finalised step to be of the kind the item lowers to; copies and
  // kernels both lower to a Compute step, and any other pairing is kind_mismatch.
  if (const auto* exchange = std::get_if<TileOperation::Exchange>(&item.value)) {
    const auto* exchange_step = std::get_if<TileStep::Exchange>(&step.value);
    if (exchange_step == nullptr) return kind_mismatch();
    return exchange_profile_step(low, phases, tile, position, exchange->phase, *exchange_step);
  }
  if (const auto* copy = std::get_if<TileOperation::Copy>(&item.value)) {
    if (compute == nullptr) return kind_mismatch();
    VYR_TRY_ASSIGN(work_ref, to_u32(position));
    // A copy feeds the computation after it, so it is labelled with that;
    // without one it has no label and only its reason.
    VYR_TRY_ASSIGN(out, profile_description(position, work_ref, next != nullptr ? *next : WorkProvenance{},
                                            ProfileStepCategory::Compute, compute->symbol));
    // The provenance borrowed from the next computation supplies the label and any value, but the
    // reason is replaced so the step still reads as a copy.
    out.metadata.front().value = "LocalCopy";
    const low::copy::CopyRun& run = copy_run(graph, copy->copy);
    out.metadata.push_back({"bytes", fmt::format("{}", run.operation.bytes)});
    out.metadata.push_back({"pattern", vyr_support::debug(run.operation.pattern)});
    return out;
  }
  if (const auto* kernel = std::get_if<TileOperation::Kernel>(&item.value)) {
    if (compute == nullptr) return kind_mismatch();
    VYR_TRY_ASSIGN(work_ref, to_u32(position));
    const low::graph::KernelRun& run = kernel_run(graph, kernel->kernel);
    VYR_TRY_ASSIGN(out, profile_description(position, work_ref, kernel_provenance(run), ProfileStepCategory::Compute,
                                            compute->symbol));
    // Only the first output's element count is recorded; inputs follow as input0Elements,
    // input1Elements and so on.
    if (run.outputs.empty()) vyr_support::fatal("profiled kernel run has no output view");
    out.metadata.push_back({"kernelSpec", vyr_support::debug(run.metadata->kind)});
    out.metadata.push_back({"outputElements", fmt::format("{}", profile_work::view_elements(run.outputs.front()))});
    for (size_t k = 0; k < run.inputs.size(); ++k) {
      out.metadata.push_back(
          {fmt::format("input{}Elements", k), fmt::format("{}", profile_work::view_elements(run.inputs[k]))});
    }
    return out;
  }
  if (const auto* repeat = std::get_if<TileOperation::Repeat>(&item.value)) {
    // Reached only for a repeat with an empty body, or one whose step is not a repeat;
    // instrument_active_steps inlines the others.
    if (!std::holds_alternative<TileStep::Repeat>(step.value)) return kind_mismatch();
    VYR_TRY_ASSIGN(work_ref, to_u32(position));
    const low::RepeatRun& run = repeat_run(low, repeat->repeat);
    VYR_TRY_ASSIGN(out, profile_description(position, work_ref, run.provenance, ProfileStepCategory::Idle, "repeat"));
    out.metadata.push_back({"iterations", fmt::format("{}", run.count)});
    return out;
  }
  // Every other item must be a checkpoint: std::get throws std::bad_variant_access otherwise.
  const auto& checkpoint = std::get<TileOperation::Checkpoint>(item.value);
  if (!std::holds_alternative<TileStep::Checkpoint>(step.value)) return kind_mismatch();
  VYR_TRY_ASSIGN(narrowed, to_u32(position));
  return checkpoint_profile_step(checkpoint, narrowed, ProfileStepCategory::Sync);
}

PackageResult<void> instrument_active_steps(const low::LowGraph& low, std::span<const PhysicalExchangePhase> phases,
                                            uint16_t tile, std::span<const TileOperation> work,
                                            std::span<TileStep> steps, uint32_t sample_base,
                                            std::vector<ProfileStep>& plan) {
  // Items and steps pair by index throughout, so a length mismatch is refused before anything is
  // written.
  if (work.size() != steps.size()) {
    return std::unexpected(invalid("repeat profile work does not match finalized steps"));
  }
  std::vector<bool> same(steps.size(), false);
  // same[i] is true when step i calls the same routine with the same scalars as step i - 1;
  // same[0] stays false.
  for (size_t i = 1; i < steps.size(); ++i) same[i] = same_call(steps[i - 1], steps[i]);

  for (size_t i = 0; i < work.size(); ++i) {
    const TileOperation& item = work[i];
    if (const auto* repeat = std::get_if<TileOperation::Repeat>(&item.value)) {
      auto* repeat_step = std::get_if<TileStep::Repeat>(&steps[i].value);
      const low::RepeatRun& run = repeat_run(low, repeat->repeat);
      if (repeat_step != nullptr && !run.body.steps.empty()) {
        // The body's steps stand for one iteration, a remainder step for
        // the others; the sample opening the remainder closes the body.
        const size_t before = plan.size();
        if (auto body =
                instrument_active_steps(low, phases, tile, run.body.steps, repeat_step->body, sample_base, plan);
            !body) {
          return body;
        }
        // The new group is one above the highest group already in the plan (a first repeat gets 1,
        // the next 2). Every step the body appended takes it, nested bodies included, so nested
        // steps end up with the enclosing repeat's group.
        uint32_t group = 0;
        for (size_t s = 0; s < before; ++s) group = std::max(group, plan[s].repeat_group);
        for (size_t s = before; s < plan.size(); ++s) plan[s].repeat_group = group + 1;
        if (run.count >= 2) {
          VYR_TRY_ASSIGN(work_ref, to_u32(i));
          // The remainder's index is plan.size(), the very sample the body's closing sample_after
          // writes, and its work_ref is the repeat's position i.
          VYR_TRY_ASSIGN(remainder, profile_description(plan.size(), work_ref, run.provenance,
                                                        ProfileStepCategory::Compute, "repeat-remainder"));
          remainder.metadata.push_back({"iterations", fmt::format("{}", run.count - 1)});
          plan.push_back(std::move(remainder));
        }
        continue;
      }
    }
    // A merged item gets no sample and no plan step; its time falls inside the step of the first
    // item of its run.
    if (i > 0 && profile_work_can_merge(*low.graph, work[i - 1], item)) continue;
    const WorkProvenance* next = next_computation(low, work, i);
    VYR_TRY_ASSIGN(k, to_u32(plan.size()));
    // Sample k of the plan lives at sample_base + 4 * k. A sample above 32 bits fails as profile
    // address overflow.
    VYR_TRY_ASSIGN(address, profile_address(sample_base, k));
    set_sample_before(steps[i], address);
    VYR_TRY_ASSIGN(step, profile_step(low, phases, tile, i, item, steps[i], next));

    size_t m = 0;
    while (i + m + 1 < work.size() && profile_work_can_merge(*low.graph, item, work[i + m + 1])) ++m;
    profile_work::append_work_estimate(step.metadata, low, work.subspan(i, m + 1));
    step.metadata.push_back({"invocations", fmt::format("{}", m + 1)});
    if (const auto* compute = std::get_if<TileStep::Compute>(&steps[i].value)) {
      // The range holds same[i + 1..i + m], so a lone call (m = 0) is uniform.
      const bool uniform = std::all_of(same.begin() + static_cast<ptrdiff_t>(i + 1),
                                       same.begin() + static_cast<ptrdiff_t>(i + m + 1), [](bool b) { return b; });
      step.metadata.push_back({"uniformInvocations", uniform ? "true" : "false"});
      step.metadata.push_back({"arguments", vyr_support::debug(compute->scalars)});
    }
    VYR_TRY_ASSIGN(index, to_u32(plan.size()));
    // The plan index replaces the list position that profile_description stored, while work_ref
    // keeps the position within this list.
    step.index = index;
    plan.push_back(std::move(step));
  }
  // The closing sample follows the last plan step; for a body it is the sample that opens the
  // remainder, and an empty list writes none.
  if (!steps.empty()) {
    VYR_TRY_ASSIGN(k, to_u32(plan.size()));
    VYR_TRY_ASSIGN(address, profile_address(sample_base, k));
    set_sample_after(steps.back(), address);
  }
  return {};
}

PackageResult<vyr_package::TileProfilePlan> instrument_profile(const low::LowGraph& low,
                                                               std::span<const PhysicalExchangePhase> phases,
                                                               uint16_t tile, uint32_t physical_tile,
                                                               supervisor::TileProgram& program, uint32_t sample_base) {
  vyr_package::TileProfilePlan plan{physical_tile, {}};
  if (tile < low.graph->tiles) {
    if (auto steps =
            instrument_active_steps(low, phases, tile, own_work(low, tile), program.steps, sample_base, plan.steps);
        !steps) {
      return std::unexpected(std::move(steps.error()));
    }
  } else {
    std::vector<const TileOperation*> shared;
    for (const TileOperation& item : mirrored_work(low)) {
      if (shared_item(item)) shared.push_back(&item);
    }
    // Tiles without work may hold only the shared items of the first list, one step each and in
    // the same order.
    if (shared.size() != program.steps.size()) {
      return std::unexpected(invalid("inactive tile profile does not match finalized steps"));
    }
    for (size_t p = 0; p < shared.size(); ++p) {
      const TileOperation& item = *shared[p];
      TileStep& step = program.steps[p];
      if (!mirrors(item, step)) {
        return std::unexpected(invalid("inactive tile contains executable work"));
      }
      // With no merging here, plan index and step position coincide, so sample p opens step p.
      VYR_TRY_ASSIGN(position, to_u32(p));
      VYR_TRY_ASSIGN(address, profile_address(sample_base, position));
      set_sample_before(step, address);
      if (const auto* checkpoint = std::get_if<TileOperation::Checkpoint>(&item.value)) {
        plan.steps.push_back(checkpoint_profile_step(*checkpoint, position, ProfileStepCategory::Idle));
        continue;
      }
      const WorkProvenance* provenance = nullptr;
      uint32_t work_ref = position;
      if (const auto* exchange = std::get_if<TileOperation::Exchange>(&item.value)) {
        provenance = phase_provenance(*low.graph, exchange->phase);
        if (provenance == nullptr) return std::unexpected(invalid("profile exchange phase is missing"));
        // Exchanges keep the flagged phase id as work_ref, while repeats and checkpoints use the
        // position; repeat bodies are not inlined, matching shared_step_count.
        work_ref = exchange->phase.value | exchange_ref_bit;
      } else {
        provenance = &repeat_run(low, std::get<TileOperation::Repeat>(item.value).repeat).provenance;
      }
      VYR_TRY_ASSIGN(idle, profile_description(position, work_ref, *provenance, ProfileStepCategory::Idle, "idle"));
      idle.metadata.front().value = "InactiveTile";
      plan.steps.push_back(std::move(idle));
    }
  }
  if (!program.steps.empty()) {
    // n plan steps use n + 1 samples; the last is written after the final program step.
    VYR_TRY_ASSIGN(k, to_u32(plan.steps.size()));
    VYR_TRY_ASSIGN(address, profile_address(sample_base, k));
    set_sample_after(program.steps.back(), address);
  }
  return plan;
}

PackageResult<vyr_package::Binding> profile_binding(const low::LowGraph& low,
                                                    std::span<const uint16_t> physical_to_logical,
                                                    std::span<const uint32_t> sample_bases) {
  vyr_package::Binding out{"profile.cycles", "u32", {}, {}};
  uint64_t offset = 0;
  uint32_t total = 0;
  for (size_t p = 0; p < physical_to_logical.size(); ++p) {
    const uint16_t t = physical_to_logical[p];
    const uint64_t steps = tile_profile_step_count(low, t);
    // Tiles with no plan steps get no slice and add nothing to offset or total.
    if (steps == 0) continue;
    VYR_TRY_ASSIGN(samples, to_u32(steps + 1));
    VYR_TRY_ASSIGN(physical, to_u32(p));
    if (t >= sample_bases.size()) vyr_support::fatal("a profiled tile has no sample base");
    const uint64_t bytes = 4 * uint64_t{samples};
    // Example: tiles with 3 and 5 steps give slices at offsets 0 and 16, of 16 and 24 bytes, and a
    // total shape of {10} u32 samples.
    out.slices.push_back(vyr_package::RegionSlice{physical, sample_bases[t], offset, bytes});
    const auto next_offset = vyr_support::checked_add(offset, bytes);
    if (!next_offset) return std::unexpected(invalid("profile binding offset overflow"));
    offset = *next_offset;
    const auto next_total = vyr_support::checked_add(total, samples);
    if (!next_total) return std::unexpected(invalid("profile binding sample count overflow"));
    total = *next_total;
  }
  out.shape = {total};
  return out;
}

}  // namespace vyr_codegen::package::profile
