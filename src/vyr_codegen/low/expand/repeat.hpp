// Repeat expansion: a counted loop is expanded once, not unrolled, and every
// carried value is updated in place in the storage of its outer input for
// all iterations. These tests prove, on the mid-level body, that a carried
// yield can live in its argument's storage.
#pragma once

#include <span>
#include <utility>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::low::expand::repeat {

// True when the body may produce `yield` in the storage of `argument`:
// it is the argument itself, the end of a chain of in-place updates that
// starts at the argument, or it is produced after the last read of the
// argument and of everything written in place over it.
bool repeat_yield_can_alias(mid::MidValueId yield, mid::MidValueId argument,
                            std::span<const mid::MidOperation> operations);

// True when `producer` writes `value` as result r in place over its input
// i, and that input is `argument` or itself the end of such a chain.
bool value_can_alias(const mid::MidOperation& producer, mid::MidValueId value, std::pair<uint64_t, uint64_t> pair,
                     mid::MidValueId argument, std::span<const mid::MidOperation> operations);

}  // namespace vyr_codegen::low::expand::repeat
