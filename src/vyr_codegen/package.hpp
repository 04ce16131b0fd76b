// What a compiled package tells the host besides its application: where each
// host-visible tensor lies on the device, shard by shard, and the precision in
// which the device stores each graph value and multiplies each GEMM's
// operands. The device runs read tensors back and build their host reference
// from these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_codegen::package {

// One placed piece of a tensor: a copy of its shard record, the view of the
// shard that belongs to the tensor, its SRAM address and its physical tile.
struct DiagnosticShard {
  low::graph::BlockValue shard;
  low::graph::ShardView view;
  uint32_t address = 0;
  uint16_t physical_tile = 0;

  bool operator==(const DiagnosticShard&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("DiagnosticShard")
        .field("shard", shard)
        .field("view", view)
        .field("address", address)
        .field("physical_tile", physical_tile)
        .finish();
  }
};

// One tensor as the device holds it. `name` is the host binding that carries
// it (a graph input's name, or "output.{}"); absent for checkpoint tensors.
struct DiagnosticTensor {
  std::vector<uint32_t> shape;
  std::vector<DiagnosticShard> shards;
  std::optional<std::string> name;
  graph::ValueId value;
  tensor::layout::Precision precision;

  bool operator==(const DiagnosticTensor&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("DiagnosticTensor")
        .field("shape", shape)
        .field("shards", shards)
        .field("name", name)
        .field("value", value)
        .field("precision", precision)
        .finish();
  }
};

// A stop after one graph operation in a diagnostic build.
struct DiagnosticCheckpoint {
  std::vector<DiagnosticTensor> tensors;
  graph::OperationId operation;
  uint8_t breakpoint = 0;  // 0 or 1: which patched break the tiles stop on

  bool operator==(const DiagnosticCheckpoint&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("DiagnosticCheckpoint")
        .field("tensors", tensors)
        .field("operation", operation)
        .field("breakpoint", breakpoint)
        .finish();
  }
};

using ValuePrecisions = std::map<graph::ValueId, tensor::layout::Precision>;
using MultiplyPrecisions = std::map<graph::OperationId, tensor::layout::Precision>;

// The result of compiling one graph into a package.
struct CompiledPackage {
  vyr_package::Application application;
  std::vector<DiagnosticTensor> inputs;   // one per graph input, in input order
  std::vector<DiagnosticTensor> outputs;  // one per graph output, "output.{}"
  std::vector<DiagnosticCheckpoint> checkpoints;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;  // the final schedule, by phase id
  ValuePrecisions value_precisions;
  MultiplyPrecisions multiply_precisions;
  uint32_t exchange_table_base = 0x586E0;
};

}  // namespace vyr_codegen::package
