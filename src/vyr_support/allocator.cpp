#include "vyr_support/allocator.hpp"

// Sanitizer runtimes bring their own allocator, which ignores these settings.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VYR_GLIBC_ALLOCATOR 1
#include <malloc.h>
#endif

namespace vyr_support::allocator {

bool retain_freed_memory() {
#if defined(VYR_GLIBC_ALLOCATOR)
  // Blocks up to 32 MiB (the largest threshold glibc accepts) come from the
  // heaps; up to 512 MiB of freed top stays mapped; heaps grow 64 MiB at a
  // time.
  constexpr int mmap_threshold = 32 << 20;
  constexpr int trim_threshold = 512 << 20;
  constexpr int top_pad = 64 << 20;
  const bool mapped = mallopt(M_MMAP_THRESHOLD, mmap_threshold) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, trim_threshold) == 1;
  const bool padded = mallopt(M_TOP_PAD, top_pad) == 1;
  return mapped && trimmed && padded;
#else
  return true;
#endif
}

}  // namespace vyr_support::allocator
