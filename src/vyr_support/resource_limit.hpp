// This process's limits on its resources, as `ulimit` sets them.
#pragma once

#include <cstdint>
#include <optional>

namespace vyr_support {

// The soft limit on `resource` (RLIMIT_AS, say) this process runs under;
// nothing when it has none or it cannot be read.
std::optional<uint64_t> soft_limit(int resource);

// The smaller of two limits, either of which may be none; nothing when
// neither is set.
std::optional<uint64_t> smaller_limit(std::optional<uint64_t> a, std::optional<uint64_t> b);

}  // namespace vyr_support
