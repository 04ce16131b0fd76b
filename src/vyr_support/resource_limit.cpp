/*
 * Reads this process's soft resource limits through getrlimit and picks the tighter of two
 * optional limits.
 */
#include "vyr_support/resource_limit.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <sys/resource.h>

namespace vyr_support {

std::optional<uint64_t> soft_limit(int resource) {
  rlimit limit{};
  // A failed call and an unlimited soft limit both give nothing.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> smaller_limit(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  // One side empty gives the other, so (5, none) gives 5.
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

}  // namespace vyr_support
