// The tile memory plan every package shares, marked in a tile memory map
// while support memory is sized and hand-made packages are laid out: the
// linked runtime, the host exchange aperture and runtime state, and the 16 KiB
// memory elements that hold code (an element with code holds nothing else).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_elf/link.hpp"

namespace vyr_codegen::package {

inline constexpr uint32_t memory_element_bytes = 0x4000;

// Reserves every linked segment under `name`.
PackageResult<void> reserve_linked_image(memory::TileMemoryMap& map, const vyr_elf::LinkedImage& image,
                                         const std::string& name);

// Reserves the host exchange aperture and the runtime state.
PackageResult<void> reserve_fixed_runtime_memory(memory::TileMemoryMap& map);

// Reserves what is still free of the memory elements that the executable
// ranges touch, from the second executable region up.
PackageResult<void> protect_executable_elements(memory::TileMemoryMap& map,
                                                std::span<const memory::Range> executable);

// Gives every active exchange step without a setup patch a placeholder one,
// so that code measured before the final layout is as long as the final code.
void reserve_exchange_setup(std::vector<supervisor::TileStep>& steps);

}  // namespace vyr_codegen::package
