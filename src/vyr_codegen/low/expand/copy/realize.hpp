// The tile-level primitives copy lowering reduces a copy to: local span
// copies between two views on one tile, zero fills of the bytes no copy
// writes, the row-major staging shard a copy may need on its destination
// tile, and the unpacking of panel-ordered sources into row-major shards.
//
// The routines that add kernel runs or shards work on the tile graph builder
// of the expansion, through the members `graph.shards`, `graph.views`,
// `graph.values`, `push_shard`, `bind_kernel` (kernel errors wrapped as
// `Kernel`) and `append_kernel` (a `Kernel` step on the given tile).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <tuple>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/expand/copy/mapping.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::low::expand::copy::realize {

using graph::BlockRegion;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using graph::WorkProvenance;
using mid::MidOperationKind;
using mid::MidValueId;
using mid::PackingPolicy;
using tensor::layout::Layout;
using tensor::layout::ShardExtent;
using tensor::layout::TensorType;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::geometry::DestinationGeometry;
using vyr_codegen::storage::geometry::GeometryCache;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::storage::traversal::StridedSpan;

inline constexpr std::string_view log_target = "vyr_codegen::low::expand::copy::realize";

// A local copy operation and the tile whose copy engine runs it.
using TileCopy = std::pair<uint16_t, low::copy::CopyOperation<BlockValueId>>;

// The layout of every staging shard: row-major, one tile, no tiling.
Layout row_major_staging_layout();

// Appends to `out`, each on `tile`, the copy operations that move the
// source view's bytes into the destination view's, both walked in `order`.
// Views that name no consistent shard, whose storage root is on another tile
// or that do not fit their shard are `Storage` errors.
ExpansionResult<void> append_span_copies(GeometryCache& cache, std::span<const BlockValue> shards,
                                         const ShardView& source, const ShardView& destination, uint16_t tile,
                                         std::vector<TileCopy>& out, CopyOrder order);

// The zero fills that clear the spans (ascending, disjoint) of a shard:
// spans widened to whole 8-byte words and merged across gaps below 529
// bytes, equal ranges at equal distances as one strided fill where the fill
// kernel's estimate favours it. `padding_only` when the spans are exactly
// the shard's padding.
struct ClearPlan {
  std::vector<StridedSpan> ranges;
  bool padding_only = false;

  bool operator==(const ClearPlan&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("ClearPlan").field("ranges", ranges).field("padding_only", padding_only).finish();
  }
};
ExpansionResult<ClearPlan> plan_copy_clears(const BlockValue& shard, std::span<const ByteSpan> spans);

// The plan of a row-major staging shard on a copy's destination tile, and
// the kernel that turns it into the destination layout (none when a span
// copy does).
struct CopyStaging {
  TensorType tensor_type;
  std::vector<ShardExtent> extents;
  std::optional<MidOperationKind> conversion;

  bool operator==(const CopyStaging&) const = default;
};

// Whether the data of a copy into `destination` (viewed as `extents`) must
// land in a staging shard first; see `CopyStaging`.
ExpansionResult<std::optional<CopyStaging>> destination_staging(const BlockValue& destination,
                                                                std::span<const ShardExtent> extents,
                                                                const DestinationGeometry& geometry,
                                                                PackingPolicy packing);

// Views ordered by shard, then by their extent lists (each extent by axis,
// start, logical end, physical end; a prefix before a longer list).
struct ViewOrder {
  bool operator()(const ShardView& a, const ShardView& b) const {
    return std::tie(a.shard, a.extents) < std::tie(b.shard, b.extents);
  }
};

// Per copy order, per source view: the destination views fed from it, in
// the order they were added.
using ExchangeGroups = std::map<CopyOrder, std::map<ShardView, std::vector<ShardView>, ViewOrder>>;

// The work of one copy batch, emitted around at most one exchange phase.
struct MaterializationBatch {
  std::vector<TileCopy> before_copies;  // run before the exchange phase
  std::vector<TileCopy> after_copies;   // run after it
  std::vector<std::pair<uint16_t, graph::KernelRun>> kernel_runs;  // after the after copies
  // Same-tile transfers: a multicast join or a span copy, decided when the
  // batch is emitted.
  std::vector<std::tuple<ShardView, ShardView, CopyOrder>> local_transfers;
  ExchangeGroups exchange_groups;
};

// Turns the copy pairs of one Copy operation into tile work: per destination
// shard (ascending), clears of the bytes no pair writes, a staging shard
// where the destination needs one, and every pair sorted into the batch as a
// local copy, a local transfer or an exchange group entry. Clears go to the
// region at once.
ExpansionResult<void> prepare_mapped_views(TileGraphBuilder& builder, std::vector<mapping::ViewPair> pairs,
                                           CopyOrder geometry_order, CopyOrder transfer_order,
                                           PackingPolicy packing, const WorkProvenance& provenance,
                                           MaterializationBatch& batch, BlockRegion& region);
// The same for the pairs of a copy without a reshaping view, made one
// destination at a time.
ExpansionResult<void> prepare_mapped_views(TileGraphBuilder& builder, mapping::OffsetPairs pairs,
                                           CopyOrder geometry_order, CopyOrder transfer_order,
                                           PackingPolicy packing, const WorkProvenance& provenance,
                                           MaterializationBatch& batch, BlockRegion& region);

// Emits a batch: the local transfers resolved, then the before copies, one
// exchange phase (when anything crosses tiles; with `gather` its multicasts
// are relayed through idle tiles), the after copies and the kernel runs.
ExpansionResult<void> append_materialization(TileGraphBuilder& builder, MaterializationBatch batch,
                                             const WorkProvenance& provenance, BlockRegion& region, bool gather);

// Whether `unpack_amp_to_row_major` can unpack this view of its shard.
bool unpackable(const BlockValue& shard, const ShardView& view);

template <class Builder>
concept TileWorkBuilder = requires(Builder& b, BlockRegion& region, uint16_t tile, graph::KernelRun run,
                                   BlockValue shard, const WorkProvenance& provenance, MidOperationKind kind,
                                   std::vector<ShardView> views) {
  { b.graph.shards } -> std::convertible_to<std::span<const BlockValue>>;
  { b.push_shard(std::move(shard)) } -> std::same_as<ExpansionResult<BlockValueId>>;
  { b.bind_kernel(provenance, std::move(kind), views, views) } -> std::same_as<ExpansionResult<graph::KernelRun>>;
  { b.append_kernel(region, tile, std::move(run)).has_value() } -> std::convertible_to<bool>;
};

// Appends one `FillZero` kernel run over `range` of the shard, on its tile.
template <TileWorkBuilder Builder>
ExpansionResult<void> append_zero_range(Builder& builder, BlockRegion& region, BlockValueId shard, StridedSpan range,
                                        bool padding_only, const WorkProvenance& provenance) {
  const std::span<const BlockValue> shards = builder.graph.shards;
  if (shard.index() >= shards.size()) {
    vyr_support::fatal(fmt::format("zero fill of shard {} of {}", shard.index(), shards.size()));
  }
  const BlockValue& target = shards[shard.index()];
  const uint16_t tile = target.tile;
  std::vector<ShardView> outputs{ShardView{shard, target.extents}};
  auto run = builder.bind_kernel(provenance, MidOperationKind{MidOperationKind::FillZero{range, padding_only}}, {},
                                 std::move(outputs));
  if (!run) return std::unexpected(run.error());
  auto appended = builder.append_kernel(region, tile, std::move(*run));
  if (!appended) return std::unexpected(appended.error());
  return {};
}

// Clears the spans of the shard with as few zero fills as the fill kernel's
// estimate favours (see `plan_copy_clears`). Fills appended before an error
// stay.
template <TileWorkBuilder Builder>
ExpansionResult<void> append_copy_clears(Builder& builder, BlockRegion& region, BlockValueId shard,
                                         std::span<const ByteSpan> spans, const WorkProvenance& provenance) {
  const std::span<const BlockValue> shards = builder.graph.shards;
  if (shard.index() >= shards.size()) {
    vyr_support::fatal(fmt::format("zero fill of shard {} of {}", shard.index(), shards.size()));
  }
  const auto plan = plan_copy_clears(shards[shard.index()], spans);
  if (!plan) return std::unexpected(plan.error());
  for (const StridedSpan& range : plan->ranges) {
    if (auto r = append_zero_range(builder, region, shard, range, plan->padding_only, provenance); !r) return r;
  }
  return {};
}

// For every view of a panel-ordered source value, a row-major staging shard
// on the view's tile filled by a `Rearrange` run; returns the staging views
// in the value's view order, or nothing (creating nothing) when some view
// cannot be unpacked.
template <TileWorkBuilder Builder>
ExpansionResult<std::optional<std::vector<ShardView>>> unpack_amp_to_row_major(Builder& builder, MidValueId value,
                                                                               const WorkProvenance& provenance,
                                                                               BlockRegion& region) {
  if (value.index() >= builder.graph.views.size() || builder.graph.views[value.index()].empty()) {
    return std::unexpected(ExpansionError::unknown_value(value));
  }
  const std::vector<ShardView> views = builder.graph.views[value.index()];
  auto shard_of = [&builder](const ShardView& view) -> const BlockValue& {
    const std::span<const BlockValue> shards = builder.graph.shards;
    if (view.shard.index() >= shards.size()) {
      vyr_support::fatal(fmt::format("value view names shard {} of {}", view.shard.index(), shards.size()));
    }
    return shards[view.shard.index()];
  };
  for (const ShardView& view : views) {
    const BlockValue& shard = shard_of(view);
    if (!unpackable(shard, view)) {
      VYR_DEBUG(log_target, "cannot unpack source storage into row-major order",
                vyr_support::log::field("shard", view.shard), vyr_support::log::field("rank", view.extents.size()),
                vyr_support::log::field("precision", shard.tensor_type.format.precision),
                vyr_support::log::field("order", shard.tensor_type.format.layout.order),
                vyr_support::log::field("extents", view.extents));
      return std::optional<std::vector<ShardView>>();
    }
  }
  const TensorType& own = builder.graph.values[value.index()].tensor_type;
  const Layout staging_layout = row_major_staging_layout();
  std::vector<ShardView> unpacked;
  unpacked.reserve(views.size());
  for (const ShardView& view : views) {
    const uint16_t tile = shard_of(view).tile;
    BlockValue staging{BlockValueId(0), tile, TensorType{own.shape, {own.format.precision, staging_layout}},
                       view.extents, ShardDefinition{ShardDefinition::Staging{}}};
    auto id = builder.push_shard(std::move(staging));
    if (!id) return std::unexpected(id.error());
    ShardView whole{*id, view.extents};
    auto run = builder.bind_kernel(
        provenance, MidOperationKind{MidOperationKind::Rearrange{own.format.layout, staging_layout}}, {view}, {whole});
    if (!run) return std::unexpected(run.error());
    auto appended = builder.append_kernel(region, tile, std::move(*run));
    if (!appended) return std::unexpected(appended.error());
    unpacked.push_back(std::move(whole));
  }
  return std::optional<std::vector<ShardView>>(std::move(unpacked));
}

}  // namespace vyr_codegen::low::expand::copy::realize
