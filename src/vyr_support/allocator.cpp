#include "vyr_support/allocator.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <sys/resource.h>

#include "vyr_support/resource_limit.hpp"

// Sanitizer runtimes bring their own allocator, which ignores these settings.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VYR_GLIBC_ALLOCATOR 1
#include <malloc.h>
#endif

namespace vyr_support::allocator {

Settings settings_for(std::optional<uint64_t> limit, bool arenas_chosen) {
  if (!limit) {
    // Blocks up to 32 MiB (the largest threshold glibc accepts) come from
    // the heaps; up to 512 MiB of freed top stays mapped; heaps grow 64 MiB
    // at a time.
    return {.arenas = 0, .mmap_threshold = 32 << 20, .trim_threshold = 512 << 20, .top_pad = 64 << 20};
  }
  // Under a limit, two arenas: one thread's allocations need not wait for
  // another's, and the room they take stays near what the run holds. Freed
  // memory goes back as glibc would give it (a heap's top beyond 128 KiB,
  // no growth beyond the block): kept, it is room that the next large
  // block, mapped on its own, cannot use.
  return {.arenas = arenas_chosen ? 0 : 2, .mmap_threshold = 32 << 20, .trim_threshold = 128 << 10, .top_pad = 0};
}

bool arenas_chosen(const char* arena_max, const char* tunables) {
  if (arena_max != nullptr) return true;
  return tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos;
}

bool set_up() {
#if defined(VYR_GLIBC_ALLOCATOR)
  const std::optional<uint64_t> limit = smaller_limit(soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA));
  const Settings settings =
      settings_for(limit, arenas_chosen(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES")));
  bool accepted = mallopt(M_MMAP_THRESHOLD, settings.mmap_threshold) == 1;
  accepted = mallopt(M_TRIM_THRESHOLD, settings.trim_threshold) == 1 && accepted;
  accepted = mallopt(M_TOP_PAD, settings.top_pad) == 1 && accepted;
  if (settings.arenas != 0) accepted = mallopt(M_ARENA_MAX, settings.arenas) == 1 && accepted;
  return accepted;
#else
  return true;
#endif
}

}  // namespace vyr_support::allocator
