#include "vyr_codegen/low/passes.hpp"

namespace vyr_codegen::low::passes {

// No pass rewrites the graph yet: the expanded program is published as it
// was built.
expand::ExpansionResult<void> run(graph::TileGraph&, bool) { return {}; }

}  // namespace vyr_codegen::low::passes
