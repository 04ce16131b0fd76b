#pragma once

namespace vyr_support::allocator {

// Asks the C allocator to keep memory it gets back for reuse instead of
// returning it to the system at once, and to take large blocks from its
// heaps rather than mapping each one afresh. A compile allocates and frees
// gigabytes in waves on every pool thread; without this each wave faults
// its pages in again. Returns whether every setting was accepted; where the
// allocator has no such settings it changes nothing and returns true.
bool retain_freed_memory();

}  // namespace vyr_support::allocator
