// The vyr21 tile processor as a compile target.
#pragma once

#include <cstdint>

#include "vyr_support/hash.hpp"

namespace vyr_target {

// The target has no parameters: all instances are equal and hash to nothing,
// but it is part of cache keys so a second target could be told apart.
struct Target {
  // Largest allocation in standard memory that a plan may make on one tile.
  static constexpr uint64_t maximum_standard_allocation() { return 424880; }

  bool operator==(const Target&) const = default;
  auto operator<=>(const Target&) const = default;
  void hash_append(vyr_support::SipHasher13&) const {}
};

}  // namespace vyr_target
