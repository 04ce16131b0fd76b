/*
 * Looks up a runtime or kernel name in the symbol map and turns an absent name into an
 * invalid-program error that names it.
 */
#include "vyr_codegen/supervisor/symbol.hpp"

namespace vyr_codegen::supervisor {

CodegenResult<uint32_t> symbol(const SymbolMap& symbols, std::string_view name) {
  const auto at = symbols.find(std::string(name));
  if (at == symbols.end()) return invalid_program(fmt::format("missing runtime symbol {}", name));
  return at->second;
}

}  // namespace vyr_codegen::supervisor
