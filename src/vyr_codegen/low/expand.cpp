/*
 * Turns a mid-level graph into a tile graph in a fixed order. expand_before_passes copies the
 * graph's inputs, outputs and values into a TileGraphBuilder, records per-source provenance, and
 * gives each referenced value one shard per owner. It then walks the top-level operations with
 * build_region, which sends each step to copy lowering, repeat expansion or compute expansion and
 * can add checkpoint steps. expand_tiles_cached then runs the low passes on that graph and freezes
 * it behind a shared const pointer. ExpansionError formats each of its variants through visitors
 * and exposes the wrapped layout, kernel or storage error as its cause.
 */
#include "vyr_codegen/low/expand.hpp"

#include <chrono>
#include <set>

#include "vyr_codegen/low/passes.hpp"
#include "vyr_codegen/mid/copy.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::low::expand {

namespace {

// Log target shared by the debug-level check in build_region and every VYR_DEBUG call in this
// file.
constexpr std::string_view target = "vyr_codegen::low::expand";

using vyr_support::log::field;

}  // namespace

// One fixed text per variant; the Layout, Kernel and Storage variants append the wrapped error's
// own message.
std::string ExpansionError::message() const {
  struct Text {
    std::string operator()(const EmptyTileGroup&) const { return "tile expansion requires a nonzero tile count"; }
    std::string operator()(const UnknownValue& e) const {
      return fmt::format("value {} does not exist", vyr_support::debug(e.value));
    }
    std::string operator()(const ResultArity&) const { return "operation must have exactly one result"; }
    std::string operator()(const InvalidOperatorPlan&) const {
      return "operator plan is incompatible with its values or block dimensions";
    }
    std::string operator()(const InvalidCopyPlan&) const {
      return "copy policy is incompatible with its mapping or bindings";
    }
    std::string operator()(const InvalidRepeat&) const {
      return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
    }
    std::string operator()(const RepeatRequiresInPlace& e) const {
      return fmt::format("repeat carried value {} cannot alias its body argument", e.carried);
    }
    std::string operator()(const IdOverflow&) const { return "too many logical shards or exchange phases"; }
    std::string operator()(const Layout& e) const { return fmt::format("invalid tensor layout: {}", e.error.message()); }
    std::string operator()(const Kernel& e) const {
      return fmt::format("invalid kernel binding: {}", e.error.message());
    }
    std::string operator()(const Storage& e) const {
      return fmt::format("invalid tensor storage view: {}", e.error.message());
    }
  };
  return std::visit(Text{}, value_);
}

// Variants without data are written as bare names; variants with data are written as tuples
// holding that data.
void ExpansionError::debug_fmt(vyr_support::DebugWriter& w) const {
  struct Form {
    vyr_support::DebugWriter& w;
    void operator()(const EmptyTileGroup&) const { w.write("EmptyTileGroup"); }
    void operator()(const UnknownValue& e) const { w.tuple("UnknownValue").field(e.value).finish(); }
    void operator()(const ResultArity&) const { w.write("ResultArity"); }
    void operator()(const InvalidOperatorPlan&) const { w.write("InvalidOperatorPlan"); }
    void operator()(const InvalidCopyPlan&) const { w.write("InvalidCopyPlan"); }
    void operator()(const InvalidRepeat&) const { w.write("InvalidRepeat"); }
    void operator()(const RepeatRequiresInPlace& e) const { w.tuple("RepeatRequiresInPlace").field(e.carried).finish(); }
    void operator()(const IdOverflow&) const { w.write("IdOverflow"); }
    void operator()(const Layout& e) const { w.tuple("Layout").field(e.error).finish(); }
    void operator()(const Kernel& e) const { w.tuple("Kernel").field(e.error).finish(); }
    void operator()(const Storage& e) const { w.tuple("Storage").field(e.error).finish(); }
  };
  std::visit(Form{w}, value_);
}

const vyr_support::Error* ExpansionError::cause() const {
  if (const auto* e = std::get_if<Layout>(&value_)) return &e->error;
  if (const auto* e = std::get_if<Kernel>(&value_)) return &e->error;
  if (const auto* e = std::get_if<Storage>(&value_)) return &e->error;
  // Every other variant wraps no error, so the cause chain ends here.
  return nullptr;
}

// A list of length n gets id n, so an id always equals the entry's future index: length 4294967295
// yields id 4294967295, while length 4294967296 (2^32) yields IdOverflow.
ExpansionResult<uint32_t> next_id(uint64_t length) {
  if (length >= (uint64_t{1} << 32)) return std::unexpected(ExpansionError::id_overflow());
  return static_cast<uint32_t>(length);
}

ExpansionResult<BlockValueId> TileGraphBuilder::push_shard(BlockValue shard) {
  // The id is taken from the size before the push, so each shard's id equals its index in
  // graph.shards.
  const ExpansionResult<uint32_t> id = next_id(graph.shards.size());
  if (!id) return std::unexpected(id.error());
  shard.id = BlockValueId(*id);
  graph.shards.push_back(std::move(shard));
  return BlockValueId(*id);
}

ExpansionResult<std::vector<BlockValueId>> TileGraphBuilder::allocation_shards(MidValueId value) const {
  // A value gets no views if its index is out of range or it was left out of shard creation as
  // unused; both cases are reported as UnknownValue.
  if (value.index() >= graph.views.size() || graph.views[value.index()].empty()) {
    return std::unexpected(ExpansionError::unknown_value(value));
  }
  std::vector<BlockValueId> out;
  out.reserve(graph.views[value.index()].size());
  for (const ShardView& view : graph.views[value.index()]) {
    // A view naming a shard past the end breaks the builder's own bookkeeping, so it aborts
    // instead of returning an error.
    if (view.shard.index() >= graph.shards.size()) {
      vyr_support::fatal(fmt::format("view of {} names {}, which is not a shard", vyr_support::debug(value),
                                     vyr_support::debug(view.shard)));
    }
    // A view narrower than its shard is a window into storage owned elsewhere, which cannot serve
    // as an allocation.
    if (view.extents != graph.shards[view.shard.index()].extents) {
      return std::unexpected(ExpansionError::invalid_operator_plan());
    }
    out.push_back(view.shard);
  }
  return out;
}

// Repeat gives Repeat and Cast gives PrecisionCast; a copy gives OperatorInputs under the
// Automatic policy and LayoutRearrangement under any other; all other kinds give OperatorKernel.
// The value is the first result, or none for an operation without results.
WorkProvenance operation_provenance(const MidOperation& operation) {
  using graph::WorkReason;
  WorkReason reason = WorkReason::OperatorKernel;
  if (operation.kind.is<MidOperationKind::Repeat>()) {
    reason = WorkReason::Repeat;
  } else if (operation.kind.is<MidOperationKind::Cast>()) {
    reason = WorkReason::PrecisionCast;
  } else if (const auto* copy = operation.kind.get_if<MidOperationKind::Copy>()) {
    reason = copy->policy == mid::CopyPolicy::Automatic ? WorkReason::OperatorInputs : WorkReason::LayoutRearrangement;
  }
  std::optional<MidValueId> value;
  if (!operation.results.empty()) value = operation.results.front();
  return {operation.source, value, reason};
}

namespace {

// Only used for log fields; an operation without a source logs as empty.
std::optional<uint32_t> source_number(const MidOperation& operation) {
  if (!operation.source) return std::nullopt;
  return operation.source->value;
}

}  // namespace

// Each loop iteration consumes either a whole batch of independent copies or exactly one other
// operation, appending its steps to the local region.
ExpansionResult<BlockRegion> TileGraphBuilder::build_region(std::span<const MidOperation> operations,
                                                            bool checkpoints) {
  using Clock = std::chrono::steady_clock;
  BlockRegion region;
  uint8_t breakpoint = 0;
  size_t i = 0;
  while (i < operations.size()) {
    // Checked per iteration so the clock is read only while debug logging is enabled for this
    // target.
    const bool timed = vyr_support::log::enabled(vyr_support::log::Level::Debug, target);
    const Clock::time_point started = timed ? Clock::now() : Clock::time_point{};
    const MidOperation& operation = operations[i];
    // Length of the run of independent copies starting at i, decided with the value roots; 0 means
    // operation i is not lowered as part of a copy batch.
    const size_t batch = mid::independent_copy_prefix(operations.subspan(i), checkpoints, roots);

    ExpansionResult<void> lowered;
    if (batch > 0) {
      lowered = lower_copies(operations.subspan(i, batch), region);
    } else if (operation.kind.is<MidOperationKind::Repeat>()) {
      lowered = build_repeat(operation, region);
    } else if (operation.kind.is<MidOperationKind::Copy>()) {
      // The prefix helper is relied on to count a leading copy, so a copy with a zero batch is
      // treated as an internal inconsistency and aborts.
      vyr_support::fatal("internal error: entered unreachable code: copy prefix includes its first operation");
    } else {
      lowered = build_compute(operation, region);
    }
    if (!lowered) {
      VYR_DEBUG(target, "failed to lower mid operation to tile work", field("operation", i),
                field("source", source_number(operation)), field("kind", operation.kind),
                field("inputs", operation.inputs), field("results", operation.results),
                field("error", lowered.error()));
      // The first failure ends the walk and its error is returned as is; the partial region is
      // dropped with it.
      return std::unexpected(std::move(lowered.error()));
    }

    // Advances past the batch, or by one when there was none: i = 3 with batch 4 gives next = 7,
    // and batch 0 gives next = 4.
    const size_t next = i + std::max<size_t>(batch, 1);
    // A checkpoint closes a run of consecutive operations sharing one present source: it is
    // emitted when the next unconsumed operation is absent or has a different source, judged by
    // the first operation of the step just lowered.
    if (checkpoints && operation.source &&
        (next >= operations.size() || operations[next].source != operation.source)) {
      region.operations.push_back({graph::CheckpointStep{breakpoint, *operation.source}});
      // Consecutive checkpoints alternate breakpoint 0, 1, 0, … .
      breakpoint ^= 1;
    }
    if (timed) {
      // Truncated to whole milliseconds, so short steps log 0.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      VYR_DEBUG(target, "lowered mid operation to tile work", field("operation", i),
                field("source", source_number(operation)), field("elapsed_ms", static_cast<uint64_t>(elapsed.count())),
                field("shards", graph.shards.size()), field("exchange_phases", graph.exchanges.size()));
    }
    i = next;
  }
  return region;
}

namespace {

// Every value the program names: graph inputs and outputs, and for every
// operation (recursively into repeat bodies) its inputs, iterated inputs,
// results, body arguments and yields.
void collect_used(std::span<const MidOperation> operations, std::set<MidValueId>& used) {
  for (const MidOperation& operation : operations) {
    used.insert(operation.inputs.begin(), operation.inputs.end());
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      // Every value of every iterated-input sequence counts as used.
      for (const auto& sequence : repeat->repeat.iterated_inputs) used.insert(sequence.begin(), sequence.end());
    }
    used.insert(operation.results.begin(), operation.results.end());
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      const mid::MidRegion& body = repeat->repeat.body;
      used.insert(body.arguments.begin(), body.arguments.end());
      used.insert(body.yields.begin(), body.yields.end());
      collect_used(body.operations, used);
    }
  }
}

// One (source, results of the last operation) pair per maximal run of
// top-level operations with one present source.
std::vector<std::pair<vyr_codegen::graph::OperationId, std::vector<MidValueId>>> operation_runs(
    std::span<const MidOperation> operations) {
  std::vector<std::pair<vyr_codegen::graph::OperationId, std::vector<MidValueId>>> out;
  for (size_t i = 0; i < operations.size(); ++i) {
    // A run ends at the last operation or where the next source differs. For example, sources A,
    // A, none, B give (A, results of operation 1) and (B, results of operation 3); the run with no
    // source adds nothing.
    const bool run_ends = i + 1 == operations.size() || operations[i + 1].source != operations[i].source;
    if (run_ends && operations[i].source) out.emplace_back(*operations[i].source, operations[i].results);
  }
  return out;
}

// The shards of one value, one per logical owner in owner order, each on
// its owner's device tile.
ExpansionResult<void> create_value_shards(TileGraphBuilder& builder, MidValueId id, const mid::MidValue& value) {
  const uint16_t tiles = builder.graph.tiles;
  const tensor::layout::Layout& layout = value.tensor_type.format.layout;
  // The owner count is the layout's tile count, checked against the graph's tile count below: 8
  // owners on a 4-tile graph fail with tile_capacity(8, 4).
  const uint16_t owners = layout.tiling.tile_count;
  if (owners == 0) return std::unexpected(ExpansionError::layout(LayoutError::empty_tile_group()));
  if (owners > tiles) return std::unexpected(ExpansionError::layout(LayoutError::tile_capacity(owners, tiles)));
  // The owner map is validated before any shard is created, so a failure here leaves the builder
  // unchanged for this value.
  if (auto valid = value.owners.validate(owners, tiles); !valid) {
    return std::unexpected(ExpansionError::layout(valid.error()));
  }
  // One entry per logical owner with that owner's extents; a layout that cannot split this shape
  // fails as a Layout error.
  auto extents = layout.shard_extents(value.tensor_type.shape);
  if (!extents) return std::unexpected(ExpansionError::layout(extents.error()));
  std::vector<ShardView>& views = builder.graph.views[id.index()];
  for (auto& [owner, shard_extents] : *extents) {
    // Each owner is resolved to a device tile; if no tile comes back despite validation, it is
    // still reported as an invalid owner map.
    const std::optional<uint16_t> tile = value.owners.tile(owner, tiles);
    if (!tile) return std::unexpected(ExpansionError::layout(LayoutError::invalid_owner_map(owners, tiles)));
    // The shard carries the value's full tensor type and records the mid value it defines;
    // push_shard assigns its real id.
    BlockValue shard{BlockValueId(), *tile, value.tensor_type, shard_extents,
                     graph::ShardDefinition{graph::ShardDefinition::Value{id}}};
    const ExpansionResult<BlockValueId> id = builder.push_shard(std::move(shard));
    if (!id) return std::unexpected(id.error());
    // The view spans the whole shard, which allocation_shards relies on to treat these shards as
    // allocations.
    views.push_back(ShardView{*id, std::move(shard_extents)});
  }
  return {};
}

}  // namespace

ExpansionResult<TileGraph> expand_before_passes(const mid::MidGraph& graph, bool checkpoints,
                                                GeometryCache& geometry) {
  // Rejected before any builder state is set up.
  if (graph.tile_count == 0) return std::unexpected(ExpansionError::empty_tile_group());

  TileGraphBuilder builder;
  builder.graph.inputs = graph.inputs;
  builder.graph.outputs = graph.outputs;
  builder.graph.values = graph.values;
  // Views are indexed by mid value index; values that are never used keep an empty list.
  builder.graph.views.resize(graph.values.size());
  // Provenance comes from top-level operations only; repeat bodies are not scanned.
  builder.graph.provenance = operation_runs(graph.operations);
  builder.graph.tiles = graph.tile_count;
  builder.roots.reserve(graph.values.size());
  // roots is indexed like values and is handed to the copy-prefix helper in build_region.
  for (const mid::MidValue& value : graph.values) builder.roots.push_back(value.root.value);
  // The pointer borrows the caller's cache; the builder is local, so the pointer is not kept after
  // this call.
  builder.geometry = &geometry;

  {
    // Only referenced values get shards, and they are created in value index order, so shard ids
    // follow value order before any lowering adds more.
    std::set<MidValueId> used;
    for (const mid::MidInput& input : graph.inputs) used.insert(input.value);
    used.insert(graph.outputs.begin(), graph.outputs.end());
    collect_used(graph.operations, used);
    for (size_t v = 0; v < graph.values.size(); ++v) {
      const MidValueId id(static_cast<uint32_t>(v));
      if (!used.contains(id)) continue;
      if (auto created = create_value_shards(builder, id, graph.values[v]); !created) {
        return std::unexpected(created.error());
      }
    }
  }

  ExpansionResult<BlockRegion> region = builder.build_region(graph.operations, checkpoints);
  if (!region) return std::unexpected(std::move(region.error()));
  builder.graph.region = std::move(*region);

  // Checked once the region is lowered; an input or output without views is reported as
  // UnknownValue naming it.
  const auto has_shards = [&](MidValueId value) {
    return value.index() < builder.graph.views.size() && !builder.graph.views[value.index()].empty();
  };
  for (const mid::MidInput& input : graph.inputs) {
    if (!has_shards(input.value)) return std::unexpected(ExpansionError::unknown_value(input.value));
  }
  for (MidValueId output : graph.outputs) {
    if (!has_shards(output)) return std::unexpected(ExpansionError::unknown_value(output));
  }

  // The builder is discarded, so the graph is moved out rather than copied.
  return std::move(builder.graph);
}

ExpansionResult<std::shared_ptr<const TileGraph>> expand_tiles_cached(const mid::MidGraph& graph, bool checkpoints,
                                                                      bool donate_casts, GeometryCache& geometry) {
  ExpansionResult<TileGraph> built = expand_before_passes(graph, checkpoints, geometry);
  if (!built) return std::unexpected(std::move(built.error()));
  // The passes rewrite the graph in place; their error is returned and the graph is dropped.
  if (auto passed = passes::run(*built, donate_casts); !passed) return std::unexpected(passed.error());

  VYR_DEBUG(target, "built logical tile schedule", field("shards", built->shards.size()),
            field("exchange_phases", built->exchanges.size()));
  // From here on the graph is shared read-only.
  return std::make_shared<const TileGraph>(std::move(*built));
}

}  // namespace vyr_codegen::low::expand
