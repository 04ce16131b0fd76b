// Lookup of the runtime and kernel entry points that supervisor code calls.
#pragma once

#include <string_view>

#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::supervisor {

// The address of `name`, or "missing runtime symbol {name}".
CodegenResult<uint32_t> symbol(const SymbolMap& symbols, std::string_view name);

}  // namespace vyr_codegen::supervisor
