// Geometry of the tile memory elements: 16 KiB elements below 0x80000,
// 32 KiB elements (aligned from 0x80000) above.
#pragma once

#include <cstdint>
#include <vector>

namespace vyr_target::vyr21::memory {

// Start addresses, ascending, of the elements that the bytes
// [start, start + 4 x words) touch; the end saturates at 0xFFFFFFFF.
std::vector<uint32_t> effective_memory_elements(uint32_t start, uint32_t words);
// The same elements appended to `out`: a broadcast asks for them once per
// receiving tile, which one buffer serves without an allocation each.
void append_effective_memory_elements(uint32_t start, uint32_t words, std::vector<uint32_t>& out);

}  // namespace vyr_target::vyr21::memory
