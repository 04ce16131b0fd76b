#pragma once

#include <cstdint>
#include <optional>

namespace vyr_support::allocator {

// What the C allocator is asked for in this process.
struct Settings {
  // The most arenas (heaps that threads take their blocks from) it may
  // make; 0 leaves its own bound, eight per core.
  int arenas = 0;
  // Blocks up to this size come from the heaps rather than a mapping each.
  int mmap_threshold = 0;
  // Up to this much freed memory at a heap's top stays mapped.
  int trim_threshold = 0;
  // What a heap grows by beyond the block that makes it grow.
  int top_pad = 0;
  bool operator==(const Settings&) const = default;
};

// The settings for a process whose memory is limited to `limit` bytes
// (nothing: no limit). A compile allocates and frees gigabytes in waves on
// every pool thread: the allocator keeps what it gets back for reuse and
// takes large blocks from its heaps, or each wave faults its pages in
// again. Under a limit it makes no more than a few arenas: each thread
// would otherwise reserve an arena of its own, 64 MiB of address space at a
// time, and a run that needs a few hundred MiB would run out of room.
// `arenas_chosen`: the environment chose the bound, which stays.
Settings settings_for(std::optional<uint64_t> limit, bool arenas_chosen);

// Whether the environment, given by its MALLOC_ARENA_MAX and GLIBC_TUNABLES
// (nullptr when unset), chooses the allocator's bound on arenas.
bool arenas_chosen(const char* arena_max, const char* tunables);

// Asks the allocator for settings_for(this process's memory limit, its
// environment); to be called before the process starts a thread. The memory
// limit is the smaller of the address-space limit (RLIMIT_AS, `ulimit -v`)
// and the data-segment limit (RLIMIT_DATA, `ulimit -d`), which counts the
// heaps' writable pages. Returns whether every setting was accepted; where
// the allocator has no such settings it changes nothing and returns true.
bool set_up();

}  // namespace vyr_support::allocator
