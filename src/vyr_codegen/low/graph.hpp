// The block-level program of one compile (the tile graph): its shards, the
// views of shards that kernel runs read and write, kernel runs with their
// shared metadata, and the block operations of its regions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/id.hpp"

namespace vyr_codegen::kernel::build {
struct KernelObjects;
}  // namespace vyr_codegen::kernel::build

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
