// The block-level program of one compile (the tile graph): its shards, the
// views of shards that kernel runs read and write, kernel runs with their
// shared metadata, and the block operations of its regions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/movement.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/id.hpp"

namespace vyr_codegen::kernel::build {
struct KernelObjects;
}  // namespace vyr_codegen::kernel::build

namespace vyr_codegen::low::copy {
struct CopyRun;
}  // namespace vyr_codegen::low::copy

namespace vyr_codegen::low::graph {

// Index of a shard in the tile graph's shard table.
VYR_DEFINE_ID(BlockValueId);
// Index of a kernel run in the tile graph's kernel runs.
VYR_DEFINE_ID(KernelRunId);
// Index of a local copy in the tile graph's copy runs.
VYR_DEFINE_ID(LocalCopyId);
// Index of an exchange phase in the tile graph's exchange phases.
VYR_DEFINE_ID(ExchangePhaseId);

struct BlockValue;

// A window of one shard: one extent per axis, inside the shard's own extents.
struct ShardView {
  BlockValueId shard;
  std::vector<tensor::layout::ShardExtent> extents;

  // The view checked against its shard, with the storage root it resolves
  // to (defined with the storage functions, in storage.cpp).
  vyr_codegen::storage::StorageResult<storage::BoundShardView> bind(std::span<const BlockValue> shards) const;

  bool operator==(const ShardView&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("ShardView").field("shard", shard).field("extents", extents).finish();
  }
};

// Where a shard's storage comes from: its own (`Value`, `Staging`) or
// another shard's (the three aliases; `ShiftedAlias` starts `offset` bytes
// after the start of the source's storage).
struct ShardDefinition {
  struct Value {
    mid::MidValueId value;
    bool operator==(const Value&) const = default;
  };
  struct Staging {
    bool operator==(const Staging&) const = default;
  };
  struct Alias {
    BlockValueId source;
    bool operator==(const Alias&) const = default;
  };
  struct WritableAlias {
    BlockValueId source;
    bool operator==(const WritableAlias&) const = default;
  };
  struct ShiftedAlias {
    BlockValueId source;
    int32_t offset = 0;
    bool operator==(const ShiftedAlias&) const = default;
  };

  std::variant<Value, Staging, Alias, WritableAlias, ShiftedAlias> value;

  // Owns storage: `Value` or `Staging`.
  bool is_root() const { return value.index() < 2; }
  // The shard whose storage an alias uses; nothing for a storage root.
  std::optional<BlockValueId> source() const;

  bool operator==(const ShardDefinition&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One tile's shard of one tensor.
struct BlockValue {
  BlockValueId id;  // its position in the shard table
  uint16_t tile = 0;
  tensor::layout::TensorType tensor_type;            // of the whole tensor
  std::vector<tensor::layout::ShardExtent> extents;  // the part it holds, padding included
  ShardDefinition definition;

  bool operator==(const BlockValue&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

enum class WorkReason : uint8_t {
  OperatorKernel = 0,
  OperatorInputs = 1,
  PrecisionCast = 2,
  LayoutRearrangement = 3,
  Repeat = 4,
};
void debug_fmt(vyr_support::DebugWriter& w, WorkReason reason);

// Why a piece of tile work exists.
struct WorkProvenance {
  std::optional<vyr_codegen::graph::OperationId> operation;
  std::optional<mid::MidValueId> value;
  WorkReason reason = WorkReason::OperatorKernel;

  bool operator==(const WorkProvenance&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};


// What every run of one kernel binding shares: the operand formats the run
// was bound with, the operand groups placement pairs up, the operation kind
// and why the work exists.
struct KernelRunMetadata {
  kernel::binding::KernelRequirements requirements;
  mid::MidOperationKind kind;
  WorkProvenance provenance;

  bool operator==(const KernelRunMetadata&) const = default;
};

using MetadataCache = std::vector<std::shared_ptr<const KernelRunMetadata>>;

// One kernel invocation on one tile.
struct KernelRun {
  std::optional<std::pair<uint64_t, uint64_t>> flops;  // (useful, issued), GEMM runs only
  std::vector<ShardView> inputs;                       // in operand order
  std::vector<ShardView> outputs;                      // in result order
  std::shared_ptr<const KernelRunMetadata> metadata;

  // Checks the views, proves that a device kernel serves them and that every
  // operand can be addressed, and shares the metadata of an earlier run with
  // equal provenance, kind and operand formats from `cache` (appending a new
  // record otherwise). Defined with the kernel run operations in
  // kernel/run.cpp.
  static kernel::binding::KernelResult<KernelRun> bind(WorkProvenance provenance, mid::MidOperationKind kind,
                                                       std::vector<ShardView> inputs, std::vector<ShardView> outputs,
                                                       std::span<const BlockValue> shards, MetadataCache& cache);

  // The kernel call of the run: each view's extents paired with the
  // requirement format of its position, then `KernelCall::select`; with
  // `objects` the kernel's compilation units are registered too.
  kernel::binding::KernelResult<kernel::binding::KernelCall> call(kernel::build::KernelObjects* objects) const;

  // The first output as the kernel sees it: the requirement format with the
  // view's extents. Borrows the run.
  vyr_codegen::storage::TensorStorage geometry() const;

  // Metadata records compare by content.
  bool operator==(const KernelRun& other) const;
};

// One transfer from one tile to one or more tiles; every destination view
// holds the same elements as the source.
struct LogicalExchange {
  ShardView source;
  std::vector<ShardView> destinations;
  vyr_codegen::storage::movement::CopyOrder order = vyr_codegen::storage::movement::CopyOrder::Semantic;

  // The order in which the transfer's bytes are walked: panels or storage
  // order as marked; a semantic transfer walks storage order when every
  // destination keeps the source's element order, and so does one without
  // destinations.
  vyr_codegen::storage::movement::CopyOrder span_order(std::span<const BlockValue> shards) const;

  bool operator==(const LogicalExchange&) const = default;
};

// One synchronised exchange step of all tiles.
struct ExchangePhase {
  std::vector<LogicalExchange> exchanges;
  WorkProvenance provenance;  // of the copies it implements
  ExchangePhaseId id;         // its own position

  bool operator==(const ExchangePhase&) const = default;
};

// A carried repeat value on one tile: all four shards use `input`'s storage.
struct RepeatCarried {
  BlockValueId input;     // the outer input's shard
  BlockValueId argument;  // the body argument's shard
  BlockValueId yielded;   // the body yield's shard
  BlockValueId result;    // the repeat result's shard
  bool operator==(const RepeatCarried&) const = default;
};

struct RepeatInvariant {
  BlockValueId input;
  BlockValueId argument;
  bool operator==(const RepeatInvariant&) const = default;
};

// The outer shard each iteration reads through the argument.
struct RepeatIterated {
  std::vector<BlockValueId> iterations;
  BlockValueId argument;
  bool operator==(const RepeatIterated&) const = default;
};

// How one tile's shards enter and leave a repeat body, in argument order.
struct BlockRepeatBinding {
  std::vector<RepeatCarried> carried{};
  std::vector<RepeatInvariant> invariant{};
  std::vector<RepeatIterated> iterated{};
  uint16_t tile = 0;

  // Input, argument, yielded and result of every carried entry, then input
  // and argument of every invariant entry; iterated entries are left out.
  std::vector<BlockValueId> bound_shards() const;

  bool operator==(const BlockRepeatBinding&) const = default;
};

// The steps of a block program. A synchronised exchange phase on every tile.
struct ExchangeStep {
  ExchangePhaseId phase;
  bool operator==(const ExchangeStep&) const = default;
};
// A local copy on one tile.
struct CopyStep {
  uint16_t tile = 0;
  LocalCopyId copy;
  bool operator==(const CopyStep&) const = default;
};
// A kernel run on one tile.
struct KernelStep {
  uint16_t tile = 0;
  KernelRunId kernel;
  bool operator==(const KernelStep&) const = default;
};
// A diagnostic stop of every tile after a graph operation; `breakpoint`
// alternates 0 and 1 over the checkpoints of a region.
struct CheckpointStep {
  uint8_t breakpoint = 0;
  vyr_codegen::graph::OperationId operation;
  bool operator==(const CheckpointStep&) const = default;
};

// One step, generic over what a repeat step holds: the repeat itself in the
// tile graph, the position of a tile's repeat run in per-tile work lists.
template <class RepeatPayload>
struct BasicBlockOperation {
  using Exchange = ExchangeStep;
  using Copy = CopyStep;
  using Kernel = KernelStep;
  struct Repeat {
    RepeatPayload repeat;
    bool operator==(const Repeat&) const = default;
  };
  using Checkpoint = CheckpointStep;

  std::variant<Exchange, Copy, Kernel, Repeat, Checkpoint> value;

  bool operator==(const BasicBlockOperation&) const = default;
};

struct BlockRepeat;
using BlockOperation = BasicBlockOperation<BlockRepeat>;

// An ordered list of block operations: the top program or a repeat body.
struct BlockRegion {
  std::vector<BlockOperation> operations;

  // Keeps the steps for which `keep` holds, in order, here and in every
  // repeat body; repeat steps themselves always stay.
  template <class Keep>
  void retain(Keep&& keep);
  // Calls `visit` on every step in depth-first pre-order: a repeat step,
  // then its body.
  template <class Visit>
  void walk(Visit&& visit) const;

  bool operator==(const BlockRegion&) const;
};

// A repeat in the block program: its body, executed `count` times, and one
// binding per tile (binding t for tile t).
struct BlockRepeat {
  std::vector<BlockRepeatBinding> bindings;
  BlockRegion body;
  WorkProvenance provenance{std::nullopt, std::nullopt, WorkReason::Repeat};
  uint32_t count = 1;

  bool operator==(const BlockRepeat&) const = default;
};

template <class Keep>
void BlockRegion::retain(Keep&& keep) {
  std::vector<BlockOperation> kept;
  kept.reserve(operations.size());
  for (BlockOperation& step : operations) {
    if (auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) {
      repeat->repeat.body.retain(keep);
      kept.push_back(std::move(step));
    } else if (keep(std::as_const(step))) {
      kept.push_back(std::move(step));
    }
  }
  operations = std::move(kept);
}

template <class Visit>
void BlockRegion::walk(Visit&& visit) const {
  for (const BlockOperation& step : operations) {
    visit(step);
    if (const auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) repeat->repeat.body.walk(visit);
  }
}

// The block-level program of one compile. Every identifier indexes one of
// its lists. Mutable while it is expanded and passed, then shared read-only.
struct TileGraph {
  std::vector<BlockValue> shards;        // position = BlockValueId
  std::vector<ExchangePhase> exchanges;  // position = ExchangePhaseId
  std::vector<mid::MidInput> inputs;
  BlockRegion region;                    // the top-level program
  std::vector<KernelRun> kernels;        // position = KernelRunId
  std::vector<copy::CopyRun> copies;     // position = LocalCopyId
  // Per mid value: the whole-shard views of its shards in owner order;
  // empty for a value that received no shards.
  std::vector<std::vector<ShardView>> views;
  std::vector<mid::MidValueId> outputs;
  std::vector<mid::MidValue> values;
  // Per run of top-level operations with one source: that source and the
  // results of the run's last operation.
  std::vector<std::pair<vyr_codegen::graph::OperationId, std::vector<mid::MidValueId>>> provenance;
  uint16_t tiles = 0;
  // Set when a padding clear was dropped because kernels are assumed to find
  // zeros in the low placement window.
  bool zero_padding_assumed = false;

  TileGraph();
  ~TileGraph();
  TileGraph(const TileGraph&);
  TileGraph(TileGraph&&) noexcept;
  TileGraph& operator=(const TileGraph&);
  TileGraph& operator=(TileGraph&&) noexcept;

  bool operator==(const TileGraph&) const;
};

// The shard `id` names; an id past the list is a broken invariant of the
// step that holds it (`what` names that step in the stop message).
const BlockValue& shard_of(std::span<const BlockValue> shards, BlockValueId id, std::string_view what);

}  // namespace vyr_codegen::low::graph
