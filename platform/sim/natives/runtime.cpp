// The static runtime's entry points: start, completion, the worker barrier,
// row and repeat patches and cycle samples.
#include <fmt/format.h>

#include <expected>

#include "sim/board.hpp"
#include "sim/natives.hpp"

namespace vyr_sim {

namespace {

NativeOutcome bad_operand(std::string_view routine, uint64_t address) {
  return NativeOutcome::fault(BadAddress, fmt::format("{}: operand 0x{:x} outside tile memory", routine, address));
}

// Every value the runtime's per-tile words hold is fixed by the tile's
// memory plan and its place in the board's logical numbering.
constexpr uint32_t worker_stack_base = 0x580E0;
constexpr uint32_t completion_word = 0x58000;

// The tile's worker sync context, 8 x its logical index, once `routine`'s
// parameter `index` holds it; the fault when it does not or the board
// numbers no such tile.
std::expected<uint32_t, NativeOutcome> checked_sync_context(const NativeCall& call, std::string_view routine,
                                                            uint32_t index) {
  const auto logical = board::logical_index(call.tile().id);
  if (!logical) {
    return std::unexpected(NativeOutcome::fault(
        InvalidInstruction, fmt::format("{}: the board numbers no such tile, expected one of its {}", routine, board::tiles)));
  }
  const uint32_t context = 8 * *logical;
  if (auto f = expect_parameter(call, routine, index, "worker sync context", context)) return std::unexpected(*f);
  return context;
}

// Parameters: worker stack base, worker sync context, PRNG seed, program.
// The supervisor stack starts at the worker stack base and grows down into
// the runtime state; then the tile's program runs. The first three are the
// tile's fixed words: 0x580E0, 8 x its logical index and that plus 8.
NativeOutcome start(NativeCall& call) {
  constexpr std::string_view routine = "vyr_stack_static_start";
  if (auto f = expect_parameter(call, routine, 0, "worker stack base", worker_stack_base)) return *f;
  const auto context = checked_sync_context(call, routine, 1);
  if (!context) return context.error();
  if (auto f = expect_parameter(call, routine, 2, "PRNG seed", *context + 8)) return *f;
  const auto program = call.parameter(3);
  if (!program) return bad_operand(routine, call.entry());
  call.tile().context[0].m[11] = worker_stack_base;
  return {NativeOutcome::Kind::Continue, *program, 0, {}, 4};
}

// Parameter: the completion word 0x58000. Writes 1 there; the routine's own
// code after its parameter goes on to the completed symbol. A loop routine
// still waiting for its program never finished its step: no completion then.
NativeOutcome complete(NativeCall& call) {
  constexpr std::string_view routine = "vyr_stack_static_complete";
  if (call.tile().loop.active) return NativeOutcome::fault(InvalidInstruction, loop_fault(call.tile(), routine));
  if (auto f = expect_parameter(call, routine, 0, "completion word", completion_word)) return *f;
  call.memory().write32(completion_word, 1);
  return {NativeOutcome::Kind::Continue, call.entry() + 8, 0, {}, 2};
}

NativeOutcome completed(NativeCall&) { return {NativeOutcome::Kind::Complete, 0, InvalidProgramCounter, {}, 1}; }

// Parameter: the tile's worker sync context. Workers are idle on this card:
// nothing to wait for.
NativeOutcome worker_barrier(NativeCall& call) {
  const auto context = checked_sync_context(call, "vyr_stack_static_worker_barrier", 0);
  if (!context) return context.error();
  return NativeOutcome::returns(1);
}

// $m2 row, $m3 offsets table, $m4 values table, $m5 entries: the word at
// byte offset offsets[i] from the row becomes values[i].
NativeOutcome patch_row(NativeCall& call) {
  const uint32_t row = call.reg(2), offsets = call.reg(3), values = call.reg(4), n = call.reg(5);
  if (!call.accessible(offsets, 4ull * n, 4)) return bad_operand("vyr_stack_static_patch_row", offsets);
  if (!call.accessible(values, 4ull * n, 4)) return bad_operand("vyr_stack_static_patch_row", values);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = static_cast<uint64_t>(row) + call.memory().read32(offsets + 4 * i);
    if (!call.accessible(at, 4, 4)) return bad_operand("vyr_stack_static_patch_row", at);
    call.memory().write32(static_cast<uint32_t>(at), call.memory().read32(values + 4 * i));
  }
  return NativeOutcome::returns(10 + 4ull * n);
}

// The iteration a repeat patch is for: $m4 holds the iterations still to
// run (this one included), $m5 the repeat's count.
std::optional<uint32_t> iteration(const NativeCall& call) {
  if (call.reg(4) == 0 || call.reg(4) > call.reg(5)) return std::nullopt;
  return call.reg(5) - call.reg(4);
}

// Both repeat patches walk a table at $m2 of $m3 entries of `words` words,
// the first of each naming the row word to rewrite; `value` gives its new
// value in iteration k from the entry, or the address it failed to read.
template <class Value>
NativeOutcome patch_repeat(NativeCall& call, std::string_view routine, uint32_t words, Value&& value) {
  const uint32_t table = call.reg(2), n = call.reg(3);
  const auto k = iteration(call);
  if (!k) return NativeOutcome::fault(BadAddress, fmt::format("{}: iteration outside the repeat", routine));
  if (!call.accessible(table, 4ull * words * n, 4)) return bad_operand(routine, table);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entry = table + 4 * words * i;
    const uint32_t word = call.memory().read32(entry);
    if (!call.accessible(word, 4, 4)) return bad_operand(routine, word);
    const std::expected<uint32_t, uint64_t> v = value(entry, *k);
    if (!v) return bad_operand(routine, v.error());
    call.memory().write32(word, *v);
  }
  return NativeOutcome::returns(10 + 5ull * n);
}

// Entries (word address, table address): in iteration k the word becomes
// the table's k-th word.
NativeOutcome patch_repeat_tables(NativeCall& call) {
  return patch_repeat(call, "static_patch_repeat_tables", 2,
                      [&](uint32_t entry, uint32_t k) -> std::expected<uint32_t, uint64_t> {
                        const uint64_t source = static_cast<uint64_t>(call.memory().read32(entry + 4)) + 4ull * k;
                        if (!call.accessible(source, 4, 4)) return std::unexpected(source);
                        return call.memory().read32(static_cast<uint32_t>(source));
                      });
}

// Entries (word address, base, stride): in iteration k the word becomes
// base + k * stride (wrapping).
NativeOutcome patch_repeat_arithmetic(NativeCall& call) {
  return patch_repeat(call, "static_patch_repeat_arithmetic", 3,
                      [&](uint32_t entry, uint32_t k) -> std::expected<uint32_t, uint64_t> {
                        return call.memory().read32(entry + 4) + k * call.memory().read32(entry + 8);
                      });
}

// $m2: where the low 32 bits of the tile's cycle counter go.
NativeOutcome sample_cycle(NativeCall& call) {
  const uint32_t at = call.reg(2);
  if (!call.accessible(at, 4, 4)) return bad_operand("vyr_stack_static_sample_cycle", at);
  call.memory().write32(at, static_cast<uint32_t>(call.tile().cycle));
  return NativeOutcome::returns(6);
}

constexpr NativeEntry entries[] = {
    {"vyr_stack_static_start", start, reached_by_jump},
    {"vyr_stack_static_complete", complete, reached_by_jump},
    {"vyr_stack_static_completed", completed, reached_by_jump},
    {"vyr_stack_static_worker_barrier", worker_barrier, 7},
    {"vyr_stack_static_patch_row", patch_row, 9},
    {"static_patch_repeat_tables", patch_repeat_tables, 9},
    {"static_patch_repeat_arithmetic", patch_repeat_arithmetic, 9},
    {"vyr_stack_static_sample_cycle", sample_cycle, 10},
};

}  // namespace

std::span<const NativeEntry> runtime_natives() { return entries; }

}  // namespace vyr_sim
