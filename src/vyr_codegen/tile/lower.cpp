/*
 * Turns one tile's list of work items into its supervisor program. `TileProgramLowering::make`
 * checks the tile counts and the exchange table's bounds once, and builds the phase index that
 * `lower_tile` shares read-only across tiles. `lower_tile` lays out that tile's exchange rows and
 * bundles them with the low graph, placement and index into a `WorkContext`. `lower_work` then
 * dispatches each item to a per-kind builder. A repeat re-enters `lower_work` with address
 * overrides that turn its iterated arguments into pointer-relative addresses. Tiles past the
 * scheduled count take tile 0's list through `lower_inactive_work`, which keeps only exchanges,
 * repeats and checkpoints.
 */
#include "vyr_codegen/tile/lower.hpp"

#include <algorithm>
#include <utility>

#include "vyr_codegen/kernel/run.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::tile {

using low::TileOperation;
using supervisor::TileAddress;
using supervisor::TileStep;

namespace {

// Copies only the placed row, setup, incoming base and activity flag; patches and the outgoing
// base stay empty, and `lower_exchange` fills them in where they apply.
TileStep exchange_step(const PlacedExchange& placed) {
  supervisor::ExchangeStep step;
  step.row = placed.row;
  step.setup = placed.setup;
  step.incoming_base = placed.incoming_base;
  step.active = placed.active;
  return TileStep{std::move(step)};
}

// The source item holds the breakpoint before the operation; the step takes the operation id's raw
// value third and the breakpoint fourth.
TileStep checkpoint_step(const TileOperation::Checkpoint& checkpoint) {
  return TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, checkpoint.operation.value, checkpoint.breakpoint}};
}

// An out-of-range index is treated as an internal inconsistency and aborts through `fatal`, not as
// a lowering error.
const low::RepeatRun& repeat_run(const low::LowGraph& low, uint64_t index) {
  if (index >= low.repeats.size()) vyr_support::fatal("tile work refers to a missing repeat run");
  return low.repeats[index];
}

// Fails with `unknown_exchange` unless the phase is in both the phase index and this tile's placed
// rows. Patches and an outgoing base are only legal inside a repeat body.
TileResult<TileStep> lower_exchange(const WorkContext& context, low::graph::ExchangePhaseId id,
                                    const low::storage::AddressOverrides& addresses, bool in_repeat) {
  const auto phase = context.phase_index.find(id);
  const auto placed = context.placed.find(id);
  if (phase == context.phase_index.end() || placed == context.placed.end()) {
    return std::unexpected(TileLoweringError::unknown_exchange());
  }
  TileStep step = exchange_step(placed->second);
  auto& exchange = std::get<TileStep::Exchange>(step.value);
  // Row patches are attached only in a repeat body; a top-level exchange step never carries any.
  if (in_repeat) exchange.patches = placed->second.patches;
  const auto& bases = phase->second->outgoing_bases;
  // A tile past the end of `outgoing_bases`, or with an empty entry, simply has no outgoing base.
  if (context.tile < bases.size() && bases[context.tile]) {
    const auto& [shard, offset] = *bases[context.tile];
    // An unplaced shard fails here with an address error, before the relative-address check below.
    VYR_TRY_ASSIGN(address, low::storage::resolve_address(context.low.graph->shards, context.placement.addresses,
                                                          addresses, shard, offset));
    // Only a repeat's overrides yield a relative address. Outside a repeat the shard resolves to
    // an absolute address and is refused as `invalid_repeat`.
    if (!std::holds_alternative<TileAddress::Relative>(address.value)) {
      return std::unexpected(TileLoweringError::invalid_repeat());
    }
    exchange.outgoing_base = address;
  }
  return step;
}

// Builds one compute step that calls the copy routine chosen by `CopyRun::call`, writing the
// destination and reading the single source.
TileResult<TileStep> lower_copy(const WorkContext& context, low::graph::LocalCopyId id,
                                const low::storage::AddressOverrides& addresses) {
  const auto& copies = context.low.graph->copies;
  if (id.index() >= copies.size()) vyr_support::fatal("tile work refers to a missing local copy");
  const low::copy::CopyRun& run = copies[id.index()];
  const auto& op = run.operation;
  const auto& shards = context.low.graph->shards;
  // The destination is resolved before the source, so when neither is placed the reported error
  // names the destination shard.
  VYR_TRY_ASSIGN(destination, low::storage::resolve_address(shards, context.placement.addresses, addresses,
                                                            op.destination, op.destination_offset));
  VYR_TRY_ASSIGN(source, low::storage::resolve_address(shards, context.placement.addresses, addresses, op.source,
                                                       op.source_offset));
  kernel::binding::KernelCall call = run.call();
  return TileStep{TileStep::Compute{std::move(call.symbol), destination, {source}, std::move(call.scalars)}};
}

TileResult<TileStep> lower_kernel(const WorkContext& context, low::graph::KernelRunId id,
                                  const low::storage::AddressOverrides& addresses) {
  const auto& kernels = context.low.graph->kernels;
  if (id.index() >= kernels.size()) vyr_support::fatal("tile work refers to a missing kernel run");
  // Kernel materialization errors are returned unchanged through `VYR_TRY_ASSIGN`.
  VYR_TRY_ASSIGN(compute, kernel::run::materialize_kernel_run(kernels[id.index()], context.low.graph->shards,
                                                              context.placement.addresses, addresses));
  return TileStep{std::move(compute)};
}

// Only one level of repeat is supported: a repeat inside a repeat body fails with `nested_repeat`.
TileResult<TileStep> lower_repeat(const WorkContext& context, uint64_t index, bool in_repeat) {
  if (in_repeat) return std::unexpected(TileLoweringError::nested_repeat());
  const low::RepeatRun& run = repeat_run(context.low, index);
  TileStep::Repeat repeat;
  low::storage::AddressOverrides body_addresses;
  const auto& iterated = run.binding.iterated;
  // Iterated input i becomes repeat pointer i. Example: an argument placed at 0x60100 with stride
  // 0x40 gives pointer {0x60100, 0x40}, and the body sees that argument as relative(0, 0).
  for (size_t i = 0; i < iterated.size(); ++i) {
    const low::graph::BlockValueId first = iterated[i].argument;
    const auto address = context.placement.addresses.find(first);
    const auto stride = context.placement.strides.find(first);
    // The argument must have both a placed address and a stride; either missing gives
    // `invalid_repeat`.
    if (address == context.placement.addresses.end() || stride == context.placement.strides.end()) {
      return std::unexpected(TileLoweringError::invalid_repeat());
    }
    // Pointer indices must fit the uint16_t taken by `TileAddress::relative`, so index 0x10000 or
    // above is refused before the cast.
    if (i > 0xFFFF) return std::unexpected(TileLoweringError::overflow());
    repeat.pointers.push_back({address->second, stride->second});
    // Only iterated arguments are overridden; every other shard in the body still resolves to its
    // absolute placement.
    body_addresses.insert_or_assign(first, TileAddress::relative(static_cast<uint16_t>(i), 0));
  }
  // The body is lowered with `in_repeat` set, which enables exchange patches and outgoing bases
  // and forbids nested repeats.
  VYR_TRY_ASSIGN(body, lower_work(context, run.body.steps, body_addresses, true));
  repeat.body = std::move(body);
  repeat.count = run.count;
  return TileStep{std::move(repeat)};
}

}  // namespace

// Lowers the items in order and stops at the first failing item, returning its error and
// discarding any steps already built.
TileResult<std::vector<TileStep>> lower_work(const WorkContext& context, std::span<const TileOperation> work,
                                             const low::storage::AddressOverrides& addresses, bool in_repeat) {
  std::vector<TileStep> steps;
  steps.reserve(work.size());
  for (const TileOperation& op : work) {
    TileResult<TileStep> step = std::visit(
        [&](const auto& item) -> TileResult<TileStep> {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, TileOperation::Exchange>) {
            return lower_exchange(context, item.phase, addresses, in_repeat);
          } else if constexpr (std::is_same_v<Item, TileOperation::Copy>) {
            return lower_copy(context, item.copy, addresses);
          } else if constexpr (std::is_same_v<Item, TileOperation::Kernel>) {
            return lower_kernel(context, item.kernel, addresses);
          } else if constexpr (std::is_same_v<Item, TileOperation::Repeat>) {
            return lower_repeat(context, item.repeat, in_repeat);
          } else {
            return checkpoint_step(item);
          }
        },
        op.value);
    // The error is moved out so that its payload reaches the caller unchanged.
    if (!step) return std::unexpected(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

// Copies and kernels are dropped, so an idle tile runs the same exchanges, repeats and checkpoints
// as the template list and stays in step with the others. This path never fails with an error;
// inconsistencies abort instead.
std::vector<TileStep> lower_inactive_work(const WorkContext& context, std::span<const TileOperation> work) {
  std::vector<TileStep> steps;
  for (const TileOperation& op : work) {
    if (const auto* exchange = std::get_if<TileOperation::Exchange>(&op.value)) {
      const auto placed = context.placed.find(exchange->phase);
      // An exchange with no placed row is fatal here, where the scheduled path returns
      // `unknown_exchange`.
      if (placed == context.placed.end()) vyr_support::fatal("no entry found for key");
      steps.push_back(exchange_step(placed->second));
    } else if (const auto* repeat = std::get_if<TileOperation::Repeat>(&op.value)) {
      const low::RepeatRun& run = repeat_run(context.low, repeat->repeat);
      TileStep::Repeat step;
      // The body recurses without pointers or overrides, and nothing here rejects a nested repeat.
      step.body = lower_inactive_work(context, run.body.steps);
      step.count = run.count;
      steps.push_back(TileStep{std::move(step)});
    } else if (const auto* checkpoint = std::get_if<TileOperation::Checkpoint>(&op.value)) {
      steps.push_back(checkpoint_step(*checkpoint));
    }
  }
  return steps;
}

// Validation happens once here, so `lower_tile` only reports per-tile problems. The table size is
// measured across all `tiles` execution tiles, not only the scheduled ones.
TileResult<TileProgramLowering> TileProgramLowering::make(const low::LowGraph& low, const place::Placement& placement,
                                                          std::span<const exchange::PhysicalExchangePhase> phases,
                                                          uint32_t exchange_base, uint16_t tiles, bool diagnose) {
  const uint16_t scheduled = low.graph->tiles;
  // More execution tiles than scheduled ones is allowed; the extra tiles get idle programs.
  if (tiles < scheduled) return std::unexpected(TileLoweringError::missing_execution_tiles(scheduled, tiles));
  VYR_TRY_ASSIGN(size, compact_exchange_table_bytes(phases, tiles, scheduled));
  // The sum is taken in 64 bits so that a 32-bit wrap is detected rather than hidden. Example:
  // base 0xFFFFFFF8 plus 12 bytes gives overflow.
  const uint64_t end = uint64_t{exchange_base} + size;
  if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::overflow());
  // The bound is inclusive: a table ending exactly at 0x80000, for instance base 0x7FFF8 plus 8
  // bytes, is accepted.
  if (end > executable_limit) {
    return std::unexpected(
        TileLoweringError::exchange_code_memory(exchange_base, static_cast<uint32_t>(end), executable_limit));
  }
  TileProgramLowering lowering(low, placement, phases);
  // The index points into `phases`, which must outlive the lowering. If two phases share an id,
  // the later one wins.
  for (const exchange::PhysicalExchangePhase& phase : phases) lowering.phase_index_.insert_or_assign(phase.phase, &phase);
  lowering.exchange_base_ = exchange_base;
  lowering.exchange_end_ = static_cast<uint32_t>(end);
  lowering.tiles_ = tiles;
  lowering.diagnose_ = diagnose;
  return lowering;
}

// The layout built here lives only for this call; the context refers to its placed rows, so
// nothing per-tile is stored on the object, which keeps the method usable from many threads at
// once.
TileResult<supervisor::TileProgram> TileProgramLowering::lower_tile(uint16_t tile) const {
  if (tile >= tiles_) {
    // The error reports how many tiles this request would need, tile + 1. Tile 0xFFFF saturates
    // there instead of wrapping to 0: tile 3 of 3 reports 4, tile 65535 reports 65535.
    const uint16_t scheduled = tile == 0xFFFF ? tile : static_cast<uint16_t>(tile + 1);
    return std::unexpected(TileLoweringError::missing_execution_tiles(scheduled, tiles_));
  }
  const uint16_t scheduled = low_->graph->tiles;
  // With `diagnose` set, the layout checks each row at its final address against the phase's
  // transfer data.
  VYR_TRY_ASSIGN(layout, layout_exchange_rows(phases_, tile, scheduled, exchange_base_, diagnose_));
  const WorkContext context{*low_, *placement_, phase_index_, layout.exchanges, tile};
  supervisor::TileProgram program;
  program.tile = tile;
  // Scheduled tiles lower their own list with no overrides and outside any repeat.
  if (tile < scheduled) {
    if (tile >= low_->tiles.size()) vyr_support::fatal("scheduled tile has no work list");
    VYR_TRY_ASSIGN(steps, lower_work(context, low_->tiles[tile].steps, {}, false));
    program.steps = std::move(steps);
  } else {
    // Unscheduled tiles follow tile 0's list as the template, so at least one work list must
    // exist.
    if (low_->tiles.empty()) vyr_support::fatal("the low graph has no work list");
    program.steps = lower_inactive_work(context, low_->tiles[0].steps);
  }
  return program;
}

// Each tile is lowered independently. Per the header, results come back in tile order and a
// failure yields the error of the lowest failing tile.
TileResult<std::vector<supervisor::TileProgram>> TileProgramLowering::lower_all() const {
  return vyr_support::parallel_map(tiles_, [&](size_t t) { return lower_tile(static_cast<uint16_t>(t)); });
}

}  // namespace vyr_codegen::tile
