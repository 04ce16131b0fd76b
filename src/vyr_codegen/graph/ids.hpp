// Identifiers of the input graph. Values and operations are numbered by the
// graph's two counters in creation order; a sequence identifier is the index
// of the sequence in the graph's list.
#pragma once

#include "vyr_support/id.hpp"

namespace vyr_codegen::graph {

VYR_DEFINE_ID(ValueId);
VYR_DEFINE_ID(OperationId);
VYR_DEFINE_ID(ValueSequenceId);

}  // namespace vyr_codegen::graph
