// Kernel selection over a whole tile program: the collection of compilation
// units and kernel symbols that package building hands to the kernel
// toolchain. `KernelCall::select` itself is declared with `KernelCall`.
#pragma once

#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::kernel::binding {

// Walks the region depth first in schedule order (each repeat body once):
// every local copy adds its copy kernel's symbol, every kernel run is bound
// with the collection, which registers its units and symbol. When any unit
// is compiled from a ".cpp" source the worker support unit is added once.
// The first kernel error ends the walk.
KernelResult<build::KernelObjects> plan_kernel_objects(const low::graph::BlockRegion& region,
                                                       std::span<const low::graph::KernelRun> kernels,
                                                       std::span<const low::copy::CopyRun> copies);

// Adds the worker support unit, once, when any unit is compiled from a
// ".cpp" source (codelets need it beside their wrappers).
void add_worker_support(build::KernelObjects& objects);

}  // namespace vyr_codegen::kernel::binding
