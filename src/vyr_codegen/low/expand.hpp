// Tile expansion: a mid-level program becomes the tile graph. Every value the
// program uses gets one shard per logical owner on that owner's device tile;
// the operation list is walked in order, batches of independent copies going
// to copy lowering, repeats to repeat expansion and everything else to
// compute expansion (expand/compute.cpp); the low passes then rewrite the
// graph, which is frozen and shared from then on.
//
// `ExpansionError` is the one error of expansion, the low passes and the
// program cycle model.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::storage::geometry {
class GeometryCache;
}  // namespace vyr_codegen::storage::geometry

namespace vyr_codegen::low::expand {

using graph::BlockRegion;
using graph::BlockValue;
using graph::BlockValueId;
using graph::KernelRun;
using graph::ShardView;
using graph::TileGraph;
using graph::WorkProvenance;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValueId;
using KernelError = vyr_codegen::kernel::binding::KernelError;
using LayoutError = vyr_codegen::tensor::layout::LayoutError;
using StorageError = vyr_codegen::storage::StorageError;
using GeometryCache = vyr_codegen::storage::geometry::GeometryCache;

class ExpansionError final : public vyr_support::Error {
 public:
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct UnknownValue {
    MidValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct ResultArity {
    bool operator==(const ResultArity&) const = default;
  };
  struct InvalidOperatorPlan {
    bool operator==(const InvalidOperatorPlan&) const = default;
  };
  struct InvalidCopyPlan {
    bool operator==(const InvalidCopyPlan&) const = default;
  };
  struct InvalidRepeat {
    bool operator==(const InvalidRepeat&) const = default;
  };
  struct RepeatRequiresInPlace {
    uint64_t carried = 0;
    bool operator==(const RepeatRequiresInPlace&) const = default;
  };
  // Every 32-bit overflow of identifiers, copy offsets and staging sizes.
  struct IdOverflow {
    bool operator==(const IdOverflow&) const = default;
  };
  struct Layout {
    LayoutError error;
    bool operator==(const Layout&) const = default;
  };
  struct Kernel {
    KernelError error;
    bool operator==(const Kernel&) const = default;
  };
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };

  using Variant = std::variant<EmptyTileGroup, UnknownValue, ResultArity, InvalidOperatorPlan, InvalidCopyPlan,
                               InvalidRepeat, RepeatRequiresInPlace, IdOverflow, Layout, Kernel, Storage>;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ExpansionError> && std::is_constructible_v<Variant, T &&>)
  ExpansionError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit from a variant

  static ExpansionError empty_tile_group() { return EmptyTileGroup{}; }
  static ExpansionError unknown_value(MidValueId value) { return UnknownValue{value}; }
  static ExpansionError result_arity() { return ResultArity{}; }
  static ExpansionError invalid_operator_plan() { return InvalidOperatorPlan{}; }
  static ExpansionError invalid_copy_plan() { return InvalidCopyPlan{}; }
  static ExpansionError invalid_repeat() { return InvalidRepeat{}; }
  static ExpansionError repeat_requires_in_place(uint64_t carried) { return RepeatRequiresInPlace{carried}; }
  static ExpansionError id_overflow() { return IdOverflow{}; }
  static ExpansionError layout(LayoutError error) { return Layout{std::move(error)}; }
  static ExpansionError kernel(KernelError error) { return Kernel{std::move(error)}; }
  static ExpansionError storage(StorageError error) { return Storage{std::move(error)}; }

  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // The inner error of `Layout`, `Kernel` and `Storage`.
  const vyr_support::Error* cause() const override;
  bool operator==(const ExpansionError& other) const { return value_ == other.value_; }

 private:
  Variant value_;
};

template <class T>
using ExpansionResult = std::expected<T, ExpansionError>;

// Per value, per tile (as many lists as the graph has tiles): the value's
// views whose shard lies on that tile, in the value's view order.
using TileViews = std::vector<std::vector<std::vector<ShardView>>>;

// The working state of one expansion.
class TileGraphBuilder {
 public:
  TileGraph graph;
  // Per mid value: the value's storage root.
  std::vector<uint32_t> roots;
  // Handed to every kernel binding of the expansion.
  graph::MetadataCache metadata_cache;
  // The compile's shared geometry memo, consulted by copy lowering.
  GeometryCache* geometry = nullptr;

  // Expands one operation list (the top level, or a repeat body with
  // `checkpoints` off).
  ExpansionResult<BlockRegion> build_region(std::span<const MidOperation> operations, bool checkpoints);

  // Appends the shard with `id` set to its position; `IdOverflow` when the
  // list is full.
  ExpansionResult<BlockValueId> push_shard(BlockValue shard);

  // The shards of the value's views, in view order: `UnknownValue` for a
  // value without views, `InvalidOperatorPlan` for a view that is not its
  // whole shard.
  ExpansionResult<std::vector<BlockValueId>> allocation_shards(MidValueId value) const;

  // Compute expansion: kernel runs for one operation that is neither a copy
  // nor a repeat, and its output aliases (expand/compute.cpp).
  ExpansionResult<void> build_compute(const MidOperation& operation, BlockRegion& region);
  ExpansionResult<TileViews> views_by_tile(std::span<const MidValueId> values) const;
  // The input's view aligned (broadcasting) with result shard `result`, or
  // nothing when it cannot serve that shard.
  std::optional<ShardView> elementwise_view(const ShardView& view, const mid::MidValue& input,
                                            BlockValueId result) const;
  ExpansionResult<KernelRun> bind_kernel(WorkProvenance provenance, MidOperationKind kind,
                                         std::vector<ShardView> inputs, std::vector<ShardView> outputs);
  // Appends the run and a kernel step on `tile`; `IdOverflow` when the run
  // list is full.
  ExpansionResult<void> append_kernel(BlockRegion& region, uint16_t tile, KernelRun run);

  // Repeat expansion (expand/repeat.cpp).
  ExpansionResult<void> build_repeat(const MidOperation& operation, BlockRegion& region);
  // The shard of `value` with the extents of `reference`: the first such on
  // the reference's tile, else the first anywhere; `UnknownValue` when none.
  ExpansionResult<BlockValueId> corresponding_shard(MidValueId value, BlockValueId reference) const;

  // Copy lowering of one batch of independent copies (expand/copy/realize.cpp).
  ExpansionResult<void> lower_copies(std::span<const MidOperation> operations, BlockRegion& region);
};

// The identifier of the next entry of a list of `length` entries: ids are
// 32-bit, so a list of 2^32 entries takes no more (`IdOverflow`).
ExpansionResult<uint32_t> next_id(uint64_t length);

// Why work of this operation exists.
WorkProvenance operation_provenance(const MidOperation& operation);

// Expands the whole program without running the low passes: the tile graph
// exactly as compute, copy and repeat expansion leave it.
ExpansionResult<TileGraph> expand_before_passes(const mid::MidGraph& graph, bool checkpoints, GeometryCache& geometry);

// Expands the whole program and runs the low passes; the result is shared
// read-only. `checkpoints` inserts a diagnostic stop after each top-level
// graph operation; `donate_casts` enables cast donation in the passes.
ExpansionResult<std::shared_ptr<const TileGraph>> expand_tiles_cached(const mid::MidGraph& graph, bool checkpoints,
                                                                      bool donate_casts,
                                                                      GeometryCache& geometry);

}  // namespace vyr_codegen::low::expand
