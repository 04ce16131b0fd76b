// Kernel runs bound to tile storage: the byte offset of a run's operand
// inside its shard's storage, and the supervisor compute step of a run once
// storage is placed. Binding itself is `KernelRun::bind` (run.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::kernel::run {

using binding::KernelResult;
using binding::MidOperationKind;
using binding::MemoryOperand;
using low::graph::BlockValue;
using low::graph::KernelRun;

// The offset of the operand's first byte inside the storage of its view's
// own shard. Every operand must be one contiguous byte span of its shard,
// except the seed of a multi-partial reduction (a strided span) and the
// output of a block-major FP16 GEMM (whole columns within one row block).
KernelResult<uint32_t> view_offset(const KernelRun& run, MemoryOperand operand, std::span<const BlockValue> shards);

// The compute step of the run: the kernel symbol and scalars, every input
// then the outputs from the second on as operand addresses, and the first
// output as the primary address.
KernelResult<supervisor::TileStep::Compute> materialize_kernel_run(
    const KernelRun& run, std::span<const BlockValue> shards, const low::storage::ShardAddresses& shard_addresses,
    const low::storage::AddressOverrides& address_overrides);

}  // namespace vyr_codegen::kernel::run
