/*
 * Binds mid-level operation kinds to kernel calls and collects what a block region needs built.
 * `KernelCall::select` uses `FamilyOf` to pick the family function for the active kind, calls it,
 * and on success records the call's symbol in the optional collection; the family itself registers
 * compilation units there. `plan_kernel_objects` runs a `Planner` over the region's schedule,
 * adding copy symbols directly and binding kernel runs against the same collection. It then
 * appends worker support, which must come after the walk because it inspects every unit registered
 * so far.
 */
#include "vyr_codegen/kernel/select.hpp"

#include <algorithm>

#include "vyr_codegen/kernel/attention.hpp"
#include "vyr_codegen/kernel/cast.hpp"
#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/kernel/normalization.hpp"
#include "vyr_codegen/kernel/pointwise.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/kernel/reduce.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::binding {

namespace {

using Family = KernelResult<KernelCall> (*)(const MidOperationKind&, std::span<const TensorStorage>,
                                            std::span<const TensorStorage>, build::KernelObjects*);

// The family that binds each kind; none for the kinds tile lowering moves
// itself (copies and repeats).
struct FamilyOf {
  using K = MidOperationKind;
  // A null family makes `select` return `requirement_mismatch` before any binding runs.
  Family operator()(const K::Copy&) const { return nullptr; }
  Family operator()(const K::FillZero&) const { return copy::fill_call; }
  Family operator()(const K::Gemm&) const { return gemm::call; }
  Family operator()(const K::Gelu&) const { return pointwise::call; }
  Family operator()(const K::BiasGelu&) const { return pointwise::call; }
  Family operator()(const K::Add&) const { return pointwise::call; }
  Family operator()(const K::AddLayerNorm&) const { return normalization::call; }
  Family operator()(const K::LayerNorm&) const { return normalization::call; }
  Family operator()(const K::LayerNormMoments&) const { return normalization::call; }
  Family operator()(const K::AddLayerNormMoments&) const { return normalization::call; }
  Family operator()(const K::LayerNormApply&) const { return normalization::call; }
  Family operator()(const K::ReductionSum&) const { return reduce::call; }
  Family operator()(const K::FlashAttention&) const { return attention::call; }
  Family operator()(const K::AttentionSoftmax&) const { return attention::call; }
  Family operator()(const K::AttentionMerge&) const { return attention::call; }
  Family operator()(const K::Cast&) const { return cast::call; }
  Family operator()(const K::Rearrange&) const { return rearrange::call; }
  Family operator()(const K::Repeat&) const { return nullptr; }
};

// Ids in the region index `kernels` and `copies`. `objects` accumulates across the whole walk,
// including recursive repeat bodies, so anything bound once is not bound again.
struct Planner {
  std::span<const low::graph::KernelRun> kernels;
  std::span<const low::copy::CopyRun> copies;
  build::KernelObjects objects;

  // Each repeat body is walked once whatever its count, since its kernels and copies need building
  // only once. Operations that are neither copies, kernels nor repeats (exchanges, checkpoints)
  // add nothing. An out-of-range id is fatal, not an error result.
  KernelResult<void> walk(const low::graph::BlockRegion& region) {
    using Op = low::graph::BlockOperation;
    for (const Op& op : region.operations) {
      if (const auto* copy = std::get_if<Op::Copy>(&op.value)) {
        if (copy->copy.index() >= copies.size()) vyr_support::fatal("local copy step names no copy run");
        // A local copy contributes only its symbol and no compilation units.
        objects.symbols.insert(copies[copy->copy.index()].call().symbol);
      } else if (const auto* kernel = std::get_if<Op::Kernel>(&op.value)) {
        if (kernel->kernel.index() >= kernels.size()) vyr_support::fatal("kernel step names no kernel run");
        auto call = kernels[kernel->kernel.index()].call(&objects);
        // The first failing run ends the walk, and the error propagates up through every enclosing
        // repeat.
        if (!call) return std::unexpected(call.error());
      } else if (const auto* repeat = std::get_if<Op::Repeat>(&op.value)) {
        if (auto body = walk(repeat->repeat.body); !body) return body;
      }
    }
    return {};
  }
};

}  // namespace

KernelResult<KernelCall> KernelCall::select(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                            std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  // `std::visit` picks the `FamilyOf` overload matching the kind's active alternative.
  const Family family = std::visit(FamilyOf{}, kind.value);
  if (family == nullptr) return std::unexpected(KernelError::requirement_mismatch());
  KernelResult<KernelCall> call = family(kind, inputs, outputs, objects);
  // The symbol is added only when the family succeeded and a collection was given. Units that a
  // failing family registered first stay in the collection without a symbol.
  if (call && objects != nullptr) objects->symbols.insert(call->symbol);
  return call;
}

KernelResult<build::KernelObjects> plan_kernel_objects(const low::graph::BlockRegion& region,
                                                       std::span<const low::graph::KernelRun> kernels,
                                                       std::span<const low::copy::CopyRun> copies) {
  Planner planner{kernels, copies, {}};
  if (auto walked = planner.walk(region); !walked) return std::unexpected(walked.error());
  // This runs after the walk so that it sees every unit the kernel runs registered.
  add_worker_support(planner.objects);
  return std::move(planner.objects);
}

void add_worker_support(build::KernelObjects& objects) {
  // Only a ".cpp" source counts; assembly (".S") units never pull in worker support.
  const bool codelets = std::any_of(objects.units.begin(), objects.units.end(),
                                    [](const build::KernelCompilation& unit) { return unit.source.ends_with(".cpp"); });
  // A second call leaves the unit count unchanged, so worker support appears once.
  if (codelets) objects.add_compilation({"worker_support.S", "worker_support", {}});
}

}  // namespace vyr_codegen::kernel::binding
