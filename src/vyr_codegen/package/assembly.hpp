// Forms the application from finished tile images, the output bindings and
// the host exchange plan, with the debug map that names a tile's program
// counter: the runtime's layout (the same on every tile), the host exchange
// programs, and per tile its generated supervisor code and exchange rows.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr_codegen/host.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_elf/link.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_codegen::package {

// The application of the images (sorted by physical tile), the outputs and
// the fixed "completion" output, the plan's host exchange and the "run"
// entry. `runtime_link` is one link of the runtime whose layout every tile
// shares.
PackageResult<vyr_package::Application> assemble_application(std::vector<vyr_package::TileImage> images,
                                                             std::vector<vyr_package::Binding> outputs,
                                                             const vyr_elf::LinkedImage& runtime_link,
                                                             host::HostPackagePlan plan);

// The "linked executable" regions and the symbols inside them.
void add_linked_debug_map(vyr_package::Application& application, const vyr_elf::LinkedImage& runtime_link);

// The regions of one tile's generated code (placed at `code_address`) and rows.
PackageResult<void> add_generated_debug_map(vyr_package::Application& application, uint32_t tile,
                                            uint32_t code_address, const supervisor::GeneratedProgram& program);

}  // namespace vyr_codegen::package
