// The checks every tile program passes before code emission, and the
// collection of the word tables it places in tile memory (exchange rows,
// setup and patch tables) into one address-ordered list.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::supervisor::validate {

// The words placed at each tile address by the steps checked so far.
using TableMap = std::map<uint32_t, std::vector<uint32_t>>;

// Most operands a routine call passes besides its primary address.
inline constexpr size_t max_call_operands = 7;
inline constexpr size_t max_repeat_pointers = 65534;

// Checks the program and its host phases (of the options only the invocation
// count is read) and returns every table the program places, ascending by
// address, each address once.
CodegenResult<std::vector<PlacedExchangeRow>> program(const TileProgram& program, const HostProgram& host,
                                                      const EmitOptions& options);

// Checks a step list and adds its tables to `tables`. Inside a repeat body
// `pointers` is the repeat's pointer count and `count` its iteration count.
CodegenResult<void> validate_steps(std::span<const TileStep> steps, bool in_repeat, size_t pointers,
                                   bool patches_allowed, uint32_t count, TableMap& tables);

}  // namespace vyr_codegen::supervisor::validate
