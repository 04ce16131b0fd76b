#include "vyr_codegen/low/expand.hpp"

namespace vyr_codegen::low::expand {

// Repeats are not lowered to tile work yet: a program with one is refused.
ExpansionResult<void> TileGraphBuilder::build_repeat(const MidOperation&, BlockRegion&) {
  return std::unexpected(ExpansionError::invalid_repeat());
}

}  // namespace vyr_codegen::low::expand
