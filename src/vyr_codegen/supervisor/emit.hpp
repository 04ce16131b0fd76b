// Supervisor code emission: one tile's validated program and host phases
// become the words its supervisor context runs. Host weight phases, then the
// invocation loop (input phases, steps, output phases), then a jump to the
// runtime's completion routine; runtime entry points are found by name in the
// symbol map of the tile's link.
#pragma once

#include <optional>
#include <span>

#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/supervisor/code.hpp"

namespace vyr_codegen::supervisor {

// Validates the program and emits its code at `options.code_address`; the
// rows are the tables validation collected.
CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolMap& symbols, const HostProgram& host,
                                     const EmitOptions& options);

// An exchange step that sends or receives, or a repeat whose body holds one.
bool active_exchange(const TileStep& step);

// What the steps of one list are emitted in.
struct StepContext {
  uint16_t tile = 0;
  const SymbolMap& symbols;
  std::optional<uint32_t> barrier;       // the worker barrier, when resolved
  std::optional<uint32_t> repeat_count;  // inside a repeat body
  std::optional<uint32_t> guard;         // first-iteration flag slot of a sampled body
  uint32_t code_address = 0;
};

CodegenResult<void> emit_steps(TileCode& code, std::span<const TileStep> steps, const StepContext& context);

// Consecutive phases with the same activity (and, when active, the same
// program) form one run, passed to one runtime call with its phase count.
CodegenResult<void> emit_host_phases(TileCode& code, std::span<const HostPhase> phases, const SymbolMap& symbols);

// A cycle-counter sample stored at `address`; with a guard slot, only while
// that slot is nonzero.
CodegenResult<void> emit_cycle_sample_at(TileCode& code, uint32_t address, std::optional<uint32_t> guard,
                                         const SymbolMap& symbols, uint32_t code_address);

// The operand's value into register `r`.
CodegenResult<void> emit_address(TileCode& code, uint32_t r, const TileAddress& address);

// The runtime calls that rewrite the step's patched row words at the start of
// an iteration of the enclosing repeat (of `repeat_count` iterations).
CodegenResult<void> emit_exchange_patches(TileCode& code, const ExchangeStep& step, uint32_t repeat_count,
                                          const SymbolMap& symbols);

}  // namespace vyr_codegen::supervisor
