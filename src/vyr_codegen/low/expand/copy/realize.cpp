#include "vyr_codegen/low/expand.hpp"

namespace vyr_codegen::low::expand {

// Mid-level copies are not lowered to tile work yet: a program with one is
// refused.
ExpansionResult<void> TileGraphBuilder::lower_copies(std::span<const MidOperation>, BlockRegion&) {
  return std::unexpected(ExpansionError::invalid_copy_plan());
}

}  // namespace vyr_codegen::low::expand
