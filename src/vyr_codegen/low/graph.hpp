// The block-level program of one compile (the tile graph): its shards, the
// views of shards that kernel runs read and write, kernel runs with their
// shared metadata, and the block operations of its regions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/id.hpp"

namespace vyr_codegen::kernel::build {
struct KernelObjects;
}  // namespace vyr_codegen::kernel::build

namespace vyr_codegen::low::graph {
struct BlockValue;
}  // namespace vyr_codegen::low::graph

namespace vyr_codegen::low::storage {
struct BoundShardView;
}  // namespace vyr_codegen::low::storage

namespace vyr_codegen::low::graph {

// Index of a shard in the tile graph's shard table.
VYR_DEFINE_ID(BlockValueId);
// Index of a kernel run in the tile graph's kernel runs.
VYR_DEFINE_ID(KernelRunId);
// Index of a local copy in the tile graph's copy runs.
VYR_DEFINE_ID(LocalCopyId);
// Index of an exchange phase in the tile graph's exchange phases.
VYR_DEFINE_ID(ExchangePhaseId);

// A window of one shard: one extent per axis, inside the shard's own extents.
struct ShardView {
  BlockValueId shard;
  std::vector<tensor::layout::ShardExtent> extents;

  // Checks the view against its own shard and finds its storage root
  // (defined with shard storage addressing, in low/storage.cpp).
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

// What every run of one kernel binding shares.
struct KernelRunMetadata {
  kernel::binding::KernelRequirements requirements;
  mid::MidOperationKind kind;
  WorkProvenance provenance;
};

// One kernel invocation on one tile.
struct KernelRun {
  std::optional<std::pair<uint64_t, uint64_t>> flops;  // (useful, issued), GEMM runs only
  std::vector<ShardView> inputs;                       // in operand order
  std::vector<ShardView> outputs;                      // in result order
  std::shared_ptr<const KernelRunMetadata> metadata;

  // The kernel call of the run: each view's extents paired with the
  // requirement format of its position, then `KernelCall::select`; with
  // `objects` the kernel's compilation units are registered too.
  kernel::binding::KernelResult<kernel::binding::KernelCall> call(kernel::build::KernelObjects* objects) const;
};

struct BlockOperation;

// An ordered list of block operations: the top program or a repeat body.
struct BlockRegion {
  std::vector<BlockOperation> operations;
};

// A repeat in the block program: its body, executed `count` times.
struct BlockRepeat {
  BlockRegion body;
  uint32_t count = 1;
};

// One step of the block program.
struct BlockOperation {
  // A synchronised exchange phase on every tile.
  struct Exchange {
    ExchangePhaseId phase;
  };
  // A local copy on one tile.
  struct Copy {
    uint16_t tile = 0;
    LocalCopyId copy;
  };
  // A kernel run on one tile.
  struct Kernel {
    uint16_t tile = 0;
    KernelRunId kernel;
  };
  struct Repeat {
    BlockRepeat repeat;
  };
  // A diagnostic stop after a graph operation.
  struct Checkpoint {
    uint8_t breakpoint = 0;
    vyr_codegen::graph::OperationId operation;
  };

  std::variant<Exchange, Copy, Kernel, Repeat, Checkpoint> value;
};

}  // namespace vyr_codegen::low::graph

// Shard storage addressing over the types above (defined in low/storage.cpp).
namespace vyr_codegen::low::storage {

// A view checked against its shard, with the storage root it writes into and
// the byte offset of its shard's storage inside the root's.
struct BoundShardView {
  const graph::BlockValue* shard = nullptr;
  std::span<const tensor::layout::ShardExtent> extents;
  graph::BlockValueId root;
  int64_t offset = 0;
};

// Follows the shard's aliases to the shard that owns the storage, summing the
// shifts on the way. Stops on an id outside the list, or after as many links
// as there are shards plus two (an alias cycle); what it stands on then is
// returned as it is.
std::pair<graph::BlockValueId, int64_t> storage_location(std::span<const graph::BlockValue> shards,
                                                         graph::BlockValueId shard);

// The storage root of a shard, checked: the id must name its own entry
// (`WrongShard`, also for a walk that leaves the list) and the root must own
// storage, be consistent and lie on the shard's tile (`InvalidView`).
vyr_codegen::storage::StorageResult<std::pair<graph::BlockValueId, int64_t>> resolve_root(
    std::span<const graph::BlockValue> shards, graph::BlockValueId shard);

// Bytes of the shard's storage: product of its physical widths times the
// element size; 2^32 bytes or more is `Overflow`.
vyr_codegen::storage::StorageResult<uint32_t> shard_storage_bytes(const graph::BlockValue& shard);

}  // namespace vyr_codegen::low::storage

namespace vyr_codegen::low::expand {

// The one error of tile expansion, the low passes and the cycle model. The
// wrapping variants (`Layout`, `Kernel`, `Storage`) show their inner error's
// message after a prefix and have it as their cause.
class ExpansionError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    EmptyTileGroup = 0,
    UnknownValue = 1,
    ResultArity = 2,
    InvalidOperatorPlan = 3,
    InvalidCopyPlan = 4,
    InvalidRepeat = 5,
    RepeatRequiresInPlace = 6,
    IdOverflow = 7,
    Layout = 8,
    Kernel = 9,
    Storage = 10,
  };

  static ExpansionError empty_tile_group() { return ExpansionError(Kind::EmptyTileGroup, {}); }
  static ExpansionError unknown_value(mid::MidValueId value) { return ExpansionError(Kind::UnknownValue, value); }
  static ExpansionError result_arity() { return ExpansionError(Kind::ResultArity, {}); }
  static ExpansionError invalid_operator_plan() { return ExpansionError(Kind::InvalidOperatorPlan, {}); }
  static ExpansionError invalid_copy_plan() { return ExpansionError(Kind::InvalidCopyPlan, {}); }
  static ExpansionError invalid_repeat() { return ExpansionError(Kind::InvalidRepeat, {}); }
  static ExpansionError repeat_requires_in_place(uint64_t carried) {
    return ExpansionError(Kind::RepeatRequiresInPlace, carried);
  }
  // Also every 32-bit overflow of copy offsets and staging sizes.
  static ExpansionError id_overflow() { return ExpansionError(Kind::IdOverflow, {}); }
  static ExpansionError layout(tensor::layout::LayoutError error) {
    return ExpansionError(Kind::Layout, std::move(error));
  }
  static ExpansionError kernel(kernel::binding::KernelError error) {
    return ExpansionError(Kind::Kernel, std::move(error));
  }
  static ExpansionError storage(vyr_codegen::storage::StorageError error) {
    return ExpansionError(Kind::Storage, std::move(error));
  }

  Kind kind() const { return kind_; }
  // The payloads; nothing for another variant.
  const mid::MidValueId* value() const { return std::get_if<mid::MidValueId>(&payload_); }
  const uint64_t* carried() const { return std::get_if<uint64_t>(&payload_); }
  const tensor::layout::LayoutError* layout_error() const {
    return std::get_if<tensor::layout::LayoutError>(&payload_);
  }
  const kernel::binding::KernelError* kernel_error() const {
    return std::get_if<kernel::binding::KernelError>(&payload_);
  }
  const vyr_codegen::storage::StorageError* storage_error() const {
    return std::get_if<vyr_codegen::storage::StorageError>(&payload_);
  }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;
  bool operator==(const ExpansionError&) const = default;

 private:
  using Payload = std::variant<std::monostate, mid::MidValueId, uint64_t, tensor::layout::LayoutError,
                               kernel::binding::KernelError, vyr_codegen::storage::StorageError>;
  ExpansionError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using ExpansionResult = std::expected<T, ExpansionError>;

}  // namespace vyr_codegen::low::expand
