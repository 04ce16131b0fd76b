/*
 * Turns one tile's validated program and host phase lists into supervisor words held in a
 * TileCode, then finishes them into bytes for the given code address. emit sets the order: weight
 * phases once, then an optional invocation loop around input phases, the start sample, the tile
 * steps, the end sample and the output phases, and finally a jump to the completion routine.
 * emit_steps sends each step to the emitter for its kind, and emit_sampled wraps all kinds except
 * checkpoints with optional cycle samples before and after. A repeat reserves a frame of 4-byte
 * slots with add_immediate (remaining count, pointers, first-iteration flag) and emits its body
 * through emit_steps with a context carrying its count and guard slot. Runtime routines and
 * kernels are resolved by name through the symbol map, and every emitter returns at the first
 * error.
 */
#include "vyr_codegen/supervisor/emit.hpp"

#include <algorithm>

#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_codegen/supervisor/symbol.hpp"
#include "vyr_codegen/supervisor/validate.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::supervisor {

namespace {

// Register 2 loaded with a data block's address.
constexpr uint32_t data_block_placeholder = 0x19200000;
// Largest frame emit_repeat reserves; a larger one is refused with the same add-immediate operand
// error the encoder gives, while a frame of exactly 32768 bytes still encodes.
constexpr int64_t max_frame_bytes = 32768;

// Puts the main operand address in r2, the extra addresses in r3 onward and the scalars in the
// registers after those, then calls the kernel as a routine. With two addresses and two scalars,
// the addresses go to r3 and r4, first_scalar is 3 + 2 = 5, and the scalars land in r5 and r6.
CodegenResult<void> emit_compute(TileCode& code, const TileStep::Compute& step, const StepContext& context) {
  if (auto r = emit_address(code, 2, step.address); !r) return r;
  for (size_t i = 0; i < step.addresses.size(); ++i) {
    if (auto r = emit_address(code, static_cast<uint32_t>(3 + i), step.addresses[i]); !r) return r;
  }
  const size_t first_scalar = 3 + step.addresses.size();
  for (size_t j = 0; j < step.scalars.size(); ++j) {
    if (auto r = code.setzi(static_cast<uint32_t>(first_scalar + j), step.scalars[j]); !r) return r;
  }
  // The kernel is looked up here rather than through symbol(), so the error names the tile and the
  // kernel instead of reporting a missing runtime symbol.
  const auto at = context.symbols.find(step.symbol);
  if (at == context.symbols.end()) {
    return invalid_program(fmt::format("tile {} references missing kernel symbol {}", context.tile, step.symbol));
  }
  // routine_call refuses targets it cannot encode; kernel addresses that are unaligned or too high
  // fail here with a call operand error.
  return code.routine_call(at->second);
}

// Emits, in this order: the optional setup patch call, the per-iteration patch calls, writes of
// the bases and controls staged through r8, synchronisation, and finally a routine call into the
// exchange row itself.
CodegenResult<void> emit_exchange(TileCode& code, const ExchangeStep& step, const StepContext& context) {
  // r2 = row address, r3 = offsets table, r4 = values table and r5 = number of value words are
  // passed to patch_row before anything else touches the row.
  if (step.setup) {
    if (auto r = code.setzi(2, step.row.address); !r) return r;
    if (auto r = code.setzi(3, step.setup->offsets.address); !r) return r;
    if (auto r = code.setzi(4, step.setup->values.address); !r) return r;
    const size_t values = step.setup->values.words.size();
    // The count travels as a 32-bit immediate, so a longer value list cannot be described.
    if (values > UINT32_MAX) return invalid_program("exchange setup patch is too large");
    if (auto r = code.setzi(5, static_cast<uint32_t>(values)); !r) return r;
    VYR_TRY_ASSIGN(patch_row, symbol(context.symbols, runtime::patch_row));
    if (auto r = code.call(patch_row); !r) return r;
  }
  if (!step.patches.empty()) {
    // Patches need the enclosing repeat's iteration count. A patched step outside a repeat is
    // treated as a broken invariant, because validation is expected to reject it.
    if (!context.repeat_count) vyr_support::fatal("validated repeat patch");
    if (auto r = emit_exchange_patches(code, step, *context.repeat_count, context.symbols); !r) return r;
  }
  // Each value is set into r8 and then written by the fixed word that follows it, so every setzi
  // must stay directly before its write word.
  if (!step.preserve_bases) {
    if (auto r = code.setzi(8, step.incoming_base); !r) return r;
    code.word(words::write_incoming_base);
  }
  if (step.control_a0) {
    if (auto r = code.setzi(8, *step.control_a0); !r) return r;
    code.word(words::write_a0);
  }
  // a3 is a plain value where zero means no write, unlike the optional a0, a1 and a6 controls.
  if (step.control_a3 != 0) {
    if (auto r = code.setzi(8, step.control_a3); !r) return r;
    code.word(words::write_a3);
  }
  if (step.control_a1) {
    if (auto r = code.setzi(8, *step.control_a1); !r) return r;
    code.word(words::write_a1);
  }
  if (!step.preserve_bases) {
    // Without an explicit outgoing base, one word writes it from r15. Otherwise the address goes
    // into r6 first, which for a relative address means loading a pointer slot.
    if (!step.outgoing_base) {
      code.word(words::write_outgoing_base_r15);
    } else {
      if (auto r = emit_address(code, 6, *step.outgoing_base); !r) return r;
      code.word(words::write_outgoing_base);
    }
  }
  // An active step calls the worker barrier. It then writes a6 when a6 is given, or writes 1 when
  // the row is not a boundary row, and a non-boundary row also gets the boundary sync word.
  // Inactive steps emit only the two idle handshake words.
  if (step.active) {
    // emit resolves the barrier whenever any step is active, including steps inside repeats, so
    // its absence here aborts.
    if (!context.barrier) vyr_support::fatal("active exchange phase has worker barrier");
    if (auto r = code.barrier_call(*context.barrier); !r) return r;
    if (step.control_a6 || !step.boundary) {
      if (auto r = code.setzi(8, step.control_a6.value_or(1)); !r) return r;
      code.word(words::write_a6);
    }
    if (!step.boundary) code.word(words::boundary_sync);
  } else {
    code.word(words::idle_handshake);
    code.word(words::idle_handshake_sync);
  }
  // The row is entered as a routine, so its address must be one that routine_call can encode.
  return code.routine_call(step.row.address);
}

// Ends a loop whose remaining iterations are in slot 0: decrement, leave when
// zero, else jump back to `start`.
CodegenResult<void> emit_loop_end(TileCode& code, uint32_t start, uint32_t code_address) {
  // Loads slot 0 into r0, adds -1 and stores it back. It then opens a branch on r0 that is
  // completed to the word after the back jump. With a count of 2, the first pass leaves 1 and
  // jumps back; the second pass leaves 0 and branches out.
  if (auto r = code.load_slot(0, 0); !r) return r;
  code.add_chunked(0, -1);
  if (auto r = code.store_slot(0); !r) return r;
  const size_t exit = code.pending_branch(0);
  if (auto r = code.jump(start); !r) return r;
  // The address of the next word to be emitted is the one right after the back jump, which is
  // where the exit branch must land.
  VYR_TRY_ASSIGN(after, code.next_address(code_address));
  return code.complete_branch(exit, after);
}

// Reserves the frame, stores the count, the initial pointers and the flag, emits the body,
// advances the pointers, clears the flag, closes the loop, and releases the frame after the loop
// exits.
CodegenResult<void> emit_repeat(TileCode& code, const TileStep::Repeat& step, const StepContext& context) {
  const bool sampled = std::ranges::any_of(step.body, [](const TileStep& s) { return s.sampled(); });
  const size_t pointers = step.pointers.size();
  // Slot 0 the remaining iterations, 1..P the pointers, P + 1 the flag of the
  // first iteration when the body takes samples.
  const uint64_t slots = 1 + pointers + (sampled ? 1 : 0);
  // Slots take 4 bytes and the frame rounds up to a multiple of 8. For example, 2 pointers without
  // samples are 3 slots, or 12 bytes, rounded to 16; 1 pointer is 2 slots, or 8 bytes.
  const int64_t frame = static_cast<int64_t>((4 * slots + 7) / 8 * 8);
  // The check runs before any slot is stored. With 8192 pointers the frame is 4 * 8193 = 32772
  // bytes, rounded to 32776, so it is refused here. With fewer pointers, slot numbers above 0xFFF
  // fail in store_slot instead.
  if (frame > max_frame_bytes) {
    return std::unexpected(CodegenError(vyr_target::vyr21::instruction::InstructionError("add immediate operand")));
  }
  if (auto r = code.add_immediate(-frame); !r) return r;
  if (auto r = code.setzi(0, step.count); !r) return r;
  if (auto r = code.store_slot(0); !r) return r;
  for (size_t i = 0; i < pointers; ++i) {
    if (auto r = code.setzi(0, step.pointers[i].initial); !r) return r;
    // The min clamp only keeps the cast in range; store_slot itself refuses slot numbers it cannot
    // encode.
    if (auto r = code.store_slot(static_cast<uint32_t>(std::min<size_t>(i + 1, UINT32_MAX))); !r) return r;
  }
  // The flag slot follows the last pointer. It is set to 1 before the loop so that guarded samples
  // fire in the first iteration, and it is cleared after the body so later iterations skip them.
  const uint32_t flag = static_cast<uint32_t>(std::min<size_t>(pointers + 1, UINT32_MAX));
  if (sampled) {
    if (auto r = code.setzi(0, 1); !r) return r;
    if (auto r = code.store_slot(flag); !r) return r;
  }
  // The loop start is taken after the frame setup, so each back jump re-runs only the body and the
  // pointer updates, never the initialisation.
  VYR_TRY_ASSIGN(start, code.next_address(context.code_address));
  // The body's context carries the repeat count for exchange patches and, when the body samples,
  // the flag slot as its guard. Each nested repeat builds its own context in the same way.
  StepContext body{context.tile,  context.symbols,
                   context.barrier, step.count,
                   sampled ? std::optional<uint32_t>(flag) : std::nullopt, context.code_address};
  if (auto r = emit_steps(code, step.body, body); !r) return r;
  // Pointers advance after the body, so the first iteration sees the initial values. For example,
  // a pointer starting at 0x60000 with stride 16 reads 0x60000, 0x60010 and 0x60020 over three
  // iterations.
  for (size_t i = 0; i < pointers; ++i) {
    const uint32_t slot = static_cast<uint32_t>(std::min<size_t>(i + 1, UINT32_MAX));
    if (auto r = code.load_slot(0, slot); !r) return r;
    // The stride is added as an unsigned amount, in positive chunks.
    code.add_chunked(0, step.pointers[i].stride);
    if (auto r = code.store_slot(slot); !r) return r;
  }
  if (sampled) {
    if (auto r = code.setzi(0, 0); !r) return r;
    if (auto r = code.store_slot(flag); !r) return r;
  }
  if (auto r = emit_loop_end(code, start, context.code_address); !r) return r;
  // Releasing the frame here balances the add_immediate(-frame) above; it runs once, after the
  // loop exits.
  return code.add_immediate(frame);
}

// The before and after samples both use the context's guard, so inside a sampled repeat body they
// fire only in the first iteration, and at top level they always fire.
template <class Step>
CodegenResult<void> emit_sampled(TileCode& code, const Step& step, const StepContext& context,
                                 CodegenResult<void> (*body)(TileCode&, const Step&, const StepContext&)) {
  if (step.sample_before) {
    auto r = emit_cycle_sample_at(code, *step.sample_before, context.guard, context.symbols, context.code_address);
    if (!r) return r;
  }
  if (auto r = body(code, step, context); !r) return r;
  if (step.sample_after) {
    auto r = emit_cycle_sample_at(code, *step.sample_after, context.guard, context.symbols, context.code_address);
    if (!r) return r;
  }
  return {};
}

}  // namespace

// emit calls this before emitting anything, to decide whether the worker barrier symbol must be
// resolved. It recurses through repeat bodies; compute and checkpoint steps are never active.
bool active_exchange(const TileStep& step) {
  if (const auto* e = std::get_if<TileStep::Exchange>(&step.value)) return e->active;
  if (const auto* r = std::get_if<TileStep::Repeat>(&step.value)) {
    return std::ranges::any_of(r->body, [](const TileStep& s) { return active_exchange(s); });
  }
  return false;
}

// An absolute address is a single setzi. A relative address loads slot pointer + 1 and then adds
// the signed offset; for example, relative(0, 65535) loads slot 1 and adds 32767, 32767 and 1.
CodegenResult<void> emit_address(TileCode& code, uint32_t r, const TileAddress& address) {
  if (const auto* a = std::get_if<TileAddress::Absolute>(&address.value)) return code.setzi(r, a->address);
  const auto& relative = std::get<TileAddress::Relative>(address.value);
  // Pointer p lives in slot p + 1.
  if (auto loaded = code.load_slot(r, static_cast<uint16_t>(relative.pointer + 1)); !loaded) return loaded;
  // add_chunked splits the offset into steps the add encoding accepts, so a large offset costs
  // extra words rather than failing.
  code.add_chunked(r, relative.offset);
  return {};
}

// With a guard, loads the guard slot into r2 and opens a branch on r2 that is completed to the
// word after the routine call, so the sample is skipped when the flag is clear. r2 is then reused
// for the target address passed to sample_cycle.
CodegenResult<void> emit_cycle_sample_at(TileCode& code, uint32_t address, std::optional<uint32_t> guard,
                                         const SymbolMap& symbols, uint32_t code_address) {
  std::optional<size_t> skip;
  if (guard) {
    if (auto r = code.load_slot(2, *guard); !r) return r;
    skip = code.pending_branch(2);
  }
  if (auto r = code.setzi(2, address); !r) return r;
  // The sample routine is looked up only when a sample is emitted, so programs without samples
  // never need it.
  VYR_TRY_ASSIGN(sample, symbol(symbols, runtime::sample_cycle));
  if (auto r = code.routine_call(sample); !r) return r;
  if (skip) {
    VYR_TRY_ASSIGN(after, code.next_address(code_address));
    return code.complete_branch(*skip, after);
  }
  return {};
}

// Sets r4 from slot 0 (the remaining iterations) and r5 to the repeat's total count. Then, for
// each patch kind that has entries, it places a data block, sets r2 to the block and r3 to the
// entry count, and calls that kind's runtime routine. Tables contribute (word address, table
// address) pairs; arithmetic patches contribute (word address, base, stride) triples.
CodegenResult<void> emit_exchange_patches(TileCode& code, const ExchangeStep& step, uint32_t repeat_count,
                                          const SymbolMap& symbols) {
  if (auto r = code.load_slot(4, 0); !r) return r;
  if (auto r = code.setzi(5, repeat_count); !r) return r;
  std::vector<uint32_t> tables;
  std::vector<uint32_t> arithmetic;
  size_t table_entries = 0;
  size_t arithmetic_entries = 0;
  for (const ExchangePatch& patch : step.patches) {
    const uint64_t word = patch.word();
    // The patched word's byte address is the row address plus 4 per word index; for example, word
    // 1 of a row at 0x60100 is 0x60104.
    const uint64_t at = step.row.address + 4 * word;
    // Both values are computed and checked in 64 bits before narrowing, so a row at 0xFFFFFFFC
    // with word 1 is refused instead of wrapping around.
    if (word > 0x3FFFFFFF || at > UINT32_MAX) return invalid_program("exchange patch address overflow");
    if (const auto* t = std::get_if<ExchangePatch::Table>(&patch.value)) {
      tables.insert(tables.end(), {static_cast<uint32_t>(at), t->table.address});
      ++table_entries;
    } else {
      const auto& a = std::get<ExchangePatch::Arithmetic>(patch.value);
      arithmetic.insert(arithmetic.end(), {static_cast<uint32_t>(at), a.base, a.stride});
      ++arithmetic_entries;
    }
  }
  // Table patches are always emitted before arithmetic ones, whatever their order in step.patches.
  // A kind with no entries is skipped together with its symbol lookup.
  const struct {
    std::string_view routine;
    size_t entries;
    std::vector<uint32_t>& words;
  } lists[] = {{runtime::patch_repeat_tables, table_entries, tables},
               {runtime::patch_repeat_arithmetic, arithmetic_entries, arithmetic}};
  for (const auto& list : lists) {
    if (list.entries == 0) continue;
    if (list.entries > UINT32_MAX) return invalid_program("too many exchange patches");
    // The block's words move into the code, and r2 is loaded with the block's address once the
    // block is placed after the code words. A placement that setzi cannot encode fails the
    // emission.
    code.data_block(2, data_block_placeholder, std::move(list.words));
    if (auto r = code.setzi(3, static_cast<uint32_t>(list.entries)); !r) return r;
    VYR_TRY_ASSIGN(routine, symbol(symbols, list.routine));
    if (auto r = code.call(routine); !r) return r;
  }
  return {};
}

// Emits one runtime call per run, with the run length in r2. An idle run calls repeat_call with
// its first phase's program in r3. An active run calls host_run with its first phase's descriptor
// in r3 and program in r4. Each routine is looked up only if some phase needs it.
CodegenResult<void> emit_host_phases(TileCode& code, std::span<const HostPhase> phases, const SymbolMap& symbols) {
  if (phases.empty()) return {};
  std::optional<uint32_t> repeat_helper;
  std::optional<uint32_t> host_runner;
  if (std::ranges::any_of(phases, [](const HostPhase& p) { return !p.active; })) {
    VYR_TRY_ASSIGN(found, symbol(symbols, runtime::repeat_call));
    repeat_helper = found;
  }
  if (std::ranges::any_of(phases, [](const HostPhase& p) { return p.active; })) {
    VYR_TRY_ASSIGN(found, symbol(symbols, runtime::host_run));
    host_runner = found;
  }
  for (size_t first = 0; first < phases.size();) {
    const HostPhase& p = phases[first];
    size_t end = first + 1;
    // Idle phases merge whatever their programs; active phases merge only while the program stays
    // the same. For example, idle, idle, idle, active A, active A, active B, active A gives runs
    // of 3, 2, 1 and 1.
    while (end < phases.size() && phases[end].active == p.active && (!p.active || phases[end].program == p.program)) {
      ++end;
    }
    const size_t n = end - first;
    if (n > UINT32_MAX) return invalid_program("host run overflow");
    if (auto r = code.setzi(2, static_cast<uint32_t>(n)); !r) return r;
    if (p.active) {
      // An active phase without a descriptor should not pass validation, so it aborts here.
      if (!p.descriptor) vyr_support::fatal("validated active host phase");
      if (!host_runner) vyr_support::fatal("active host phase has host runner");
      if (auto r = code.setzi(3, *p.descriptor); !r) return r;
      if (auto r = code.setzi(4, p.program); !r) return r;
      if (auto r = code.call(*host_runner); !r) return r;
    } else {
      if (!repeat_helper) vyr_support::fatal("inactive host phase has repeat helper");
      if (auto r = code.setzi(3, p.program); !r) return r;
      if (auto r = code.call(*repeat_helper); !r) return r;
    }
    first = end;
  }
  return {};
}

// Emits the steps in order and stops at the first error. A checkpoint is one word, the checkpoint
// word plus its breakpoint, and it takes no samples; every other kind goes through emit_sampled.
CodegenResult<void> emit_steps(TileCode& code, std::span<const TileStep> steps, const StepContext& context) {
  for (const TileStep& step : steps) {
    CodegenResult<void> emitted;
    if (const auto* c = std::get_if<TileStep::Checkpoint>(&step.value)) {
      code.word(words::checkpoint + c->breakpoint);
    } else if (const auto* e = std::get_if<TileStep::Exchange>(&step.value)) {
      emitted = emit_sampled<ExchangeStep>(code, *e, context, emit_exchange);
    } else if (const auto* k = std::get_if<TileStep::Compute>(&step.value)) {
      emitted = emit_sampled<TileStep::Compute>(code, *k, context, emit_compute);
    } else {
      emitted = emit_sampled<TileStep::Repeat>(code, std::get<TileStep::Repeat>(step.value), context, emit_repeat);
    }
    if (!emitted) return emitted;
  }
  return {};
}

CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolMap& symbols, const HostProgram& host,
                                     const EmitOptions& options) {
  // Validation runs before any symbol lookup, so an invalid program reports its validation error
  // even with an empty symbol map. The collected rows are returned unchanged along with the code.
  VYR_TRY_ASSIGN(rows, validate::program(program, host, options));
  // Resolved first because every program, even an empty one, ends by jumping to the completion
  // routine.
  VYR_TRY_ASSIGN(complete, symbol(symbols, runtime::complete));
  TileCode code;
  // Weight phases come before the loop, so they run once however many invocations there are.
  if (auto r = emit_host_phases(code, host.weights, symbols); !r) return std::unexpected(r.error());
  // With one invocation no frame, counter or back jump is emitted; validation rejects a count of
  // zero.
  const bool loop = options.invocations > 1;
  if (loop) {
    // Slot 0 of an 8-byte frame counts the invocations left.
    if (auto r = code.add_immediate(-8); !r) return std::unexpected(r.error());
    if (auto r = code.setzi(0, options.invocations); !r) return std::unexpected(r.error());
    if (auto r = code.store_slot(0); !r) return std::unexpected(r.error());
  }
  // The loop start follows the counter setup, so each invocation re-runs the inputs, the start
  // sample, the steps, the end sample and the outputs.
  VYR_TRY_ASSIGN(start, code.next_address(options.code_address));
  if (auto r = emit_host_phases(code, host.inputs, symbols); !r) return std::unexpected(r.error());
  if (options.start_sample) {
    auto r = emit_cycle_sample_at(code, *options.start_sample, std::nullopt, symbols, options.code_address);
    if (!r) return std::unexpected(r.error());
  }
  std::optional<uint32_t> barrier;
  if (std::ranges::any_of(program.steps, [](const TileStep& s) { return active_exchange(s); })) {
    VYR_TRY_ASSIGN(found, symbol(symbols, runtime::worker_barrier));
    barrier = found;
  }
  // Top-level steps have no repeat count and no guard, so their samples always fire.
  const StepContext context{program.tile, symbols, barrier, std::nullopt, std::nullopt, options.code_address};
  if (auto r = emit_steps(code, program.steps, context); !r) return std::unexpected(r.error());
  if (options.end_sample) {
    auto r = emit_cycle_sample_at(code, *options.end_sample, std::nullopt, symbols, options.code_address);
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = emit_host_phases(code, host.outputs, symbols); !r) return std::unexpected(r.error());
  if (loop) {
    if (auto r = emit_loop_end(code, start, options.code_address); !r) return std::unexpected(r.error());
    if (auto r = code.add_immediate(8); !r) return std::unexpected(r.error());
  }
  // The program ends with a jump rather than a call, so control never reaches the data blocks that
  // are placed after these words.
  if (auto r = code.jump(complete); !r) return std::unexpected(r.error());
  // Branch targets and data-block addresses are resolved against options.code_address here.
  VYR_TRY_ASSIGN(bytes, code.finish(options.code_address));
  return GeneratedProgram{std::move(bytes), std::move(rows)};
}

}  // namespace vyr_codegen::supervisor
