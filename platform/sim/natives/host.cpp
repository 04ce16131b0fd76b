// The runtime's host exchange entries. Both call tile code in a loop: the
// card runs the loop itself, calling the program with its return address in
// $m10 pointing back at the routine, which then takes the next step. Until
// the program jumps back through $m10, the routine waits: the interpreter
// halts a program that jumps, calls or branches out of itself (or, the host
// runner's, returns before its host phase ended), and these
// routines and the completion halt the tile when code reaches them
// meanwhile.
//
// vyr_stack_static_host_run ($m2 phases, $m3 run table, $m4 program): for
// each phase, its 12-byte descriptor {staged address or 0,
// data words << 24 | no targets << 23 | staged words, data address} says
// which words to copy into the aperture before the program runs (to 0x50000,
// or 0x50008 when the phase sends no request mask) and, after it, how many
// staged words to copy from the staging buffer 0x50180 to their place.
//
// vyr_stack_static_repeat_call ($m2 phases, $m3 idle program) calls the idle
// program once per phase.
//
// Parameter words: host_run's first is the staging buffer's address (0x50180
// in every package that moves host data), then both hold the worker
// barrier's code offset (in words from 0x4C000, bits 0-11 and 16-19).
#include <fmt/format.h>

#include <expected>

#include "routine_markers.hpp"
#include "sim/natives.hpp"

namespace vyr_sim {

namespace {

constexpr uint32_t staging = 0x50180;
constexpr uint32_t relocation_base = 0x4C000;
// The largest chunk a phase stages: 4096 bytes.
constexpr uint32_t most_staged_words = 1024;
constexpr uint32_t worker_barrier_marker = *vyr_platform::marker_word("vyr_stack_static_worker_barrier");

NativeOutcome bad_parameter(std::string_view routine, std::string_view what) {
  return NativeOutcome::fault(InvalidInstruction, fmt::format("{}: {}", routine, what));
}

// The fault of a routine parameter that is not the worker barrier's code
// offset.
std::optional<NativeOutcome> check_barrier_offset(const NativeCall& call, std::string_view routine, uint32_t index) {
  const auto word = call.parameter(index);
  const auto fault = [&](std::string_view why) {
    return bad_parameter(routine, fmt::format("parameter {} (worker barrier offset) at 0x{:x} {}, expected the code "
                                              "offset of vyr_stack_static_worker_barrier",
                                              index + 1, parameter_address(call, index), why));
  };
  if (!word) return fault("lies outside tile memory");
  if ((*word & ~0x000F0FFFu) != 0) return fault(fmt::format("is 0x{:x}, with bits outside the offset", *word));
  const uint32_t at = relocation_base + 4 * ((*word & 0xFFF) | ((*word >> 4) & 0xF000));
  if (!call.accessible(at, 4, 4) || call.memory().read32(at) != worker_barrier_marker) {
    return fault(fmt::format("is 0x{:x}, naming 0x{:x}", *word, at));
  }
  return std::nullopt;
}

NativeOutcome copy_words(NativeCall& call, uint64_t from, uint64_t to, uint64_t words, std::string_view what) {
  if (!call.accessible(from, 4 * words, 4) || !call.accessible(to, 4 * words, 4)) {
    return NativeOutcome::fault(BadAddress, fmt::format("vyr_stack_static_host_run: {} of {} words from 0x{:x} to "
                                                        "0x{:x} outside tile memory or misaligned",
                                                        what, words, from, to));
  }
  for (uint64_t i = 0; i < words; ++i) {
    call.memory().write32(static_cast<uint32_t>(to + 4 * i), call.memory().read32(static_cast<uint32_t>(from + 4 * i)));
  }
  return NativeOutcome::returns(0);
}

// Calls the loop's program, returning to the routine.
NativeOutcome call_program(NativeCall& call, uint64_t cycles) {
  RoutineLoop& loop = call.tile().loop;
  call.tile().context[0].m[program_link] = loop.entry;
  loop.phases_at_call = call.tile().gateway.phases_ended;
  return {NativeOutcome::Kind::Continue, loop.program, 0, {}, cycles};
}

NativeOutcome done(NativeCall& call, uint64_t cycles) {
  RoutineLoop& loop = call.tile().loop;
  loop.active = false;
  return {NativeOutcome::Kind::Continue, loop.return_to, 0, {}, cycles};
}

// Starts a loop of `count` calls of `program`: false when this entry is
// the return from one of the loop's calls instead (the only way the card
// lets code reach a waiting loop's entry), and a fault when another loop
// still waits for its program.
// `host_phase`: each call of the program runs a host phase of its own.
std::expected<bool, NativeOutcome> begin(NativeCall& call, std::string_view routine, uint32_t count, uint32_t table,
                                         uint32_t program, bool host_phase) {
  RoutineLoop& loop = call.tile().loop;
  if (loop.active && loop.entry == call.entry()) return false;
  if (loop.active) return std::unexpected(NativeOutcome::fault(InvalidInstruction, loop_fault(call.tile(), routine)));
  loop = RoutineLoop{true, routine, call.entry(), 0, count, table, program, call.reg(call.tile().call_link), host_phase};
  return true;
}

struct Descriptor {
  uint32_t staged, shape, data;
};

// Where descriptor `phase` of the run table lies.
uint64_t descriptor_address(const NativeCall& call, uint32_t phase) {
  return static_cast<uint64_t>(call.tile().loop.table) + 12ull * phase;
}

std::optional<Descriptor> descriptor(NativeCall& call, uint32_t phase) {
  const uint64_t at = descriptor_address(call, phase);
  if (!call.accessible(at, 12, 4)) return std::nullopt;
  const uint32_t a = static_cast<uint32_t>(at);
  return Descriptor{call.memory().read32(a), call.memory().read32(a + 4), call.memory().read32(a + 8)};
}

NativeOutcome bad_table(NativeCall& call) {
  const uint32_t next = call.tile().loop.next;
  return NativeOutcome::fault(BadAddress, fmt::format("vyr_stack_static_host_run: run table entry {} at 0x{:x} outside "
                                                      "tile memory or misaligned, expected 12 bytes inside it",
                                                      next, descriptor_address(call, next)));
}

// A descriptor's staged address and staged word count go together: a phase
// that stages its chunk names both, any other phase neither.
std::optional<NativeOutcome> check_staging(const NativeCall& call, const Descriptor& d) {
  const uint32_t words = d.shape & 0x7FFFFF;
  const auto fault = [&](std::string_view why) {
    const uint32_t next = call.tile().loop.next;
    return bad_parameter("vyr_stack_static_host_run",
                         fmt::format("run table entry {} at 0x{:x} (0x{:x} 0x{:x} 0x{:x}): {}", next,
                                     descriptor_address(call, next), d.staged, d.shape, d.data, why));
  };
  if (d.staged == 0 && words != 0) return fault("staged words without a staged address, expected none");
  if (d.staged != 0 && words == 0) return fault("a staged address without staged words, expected 1 to 1024");
  if (words > most_staged_words) return fault("more staged words than a chunk holds, expected 1 to 1024");
  return std::nullopt;
}

// The phase's data words into the aperture, then its program.
NativeOutcome prepare(NativeCall& call) {
  const auto d = descriptor(call, call.tile().loop.next);
  if (!d) return bad_table(call);
  if (auto f = check_staging(call, *d)) return *f;
  const uint32_t words = d->shape >> 24;
  const uint32_t to = (d->shape >> 23) & 1 ? 0x50008 : 0x50000;
  if (auto out = copy_words(call, d->data, to, words, "data"); out.kind == NativeOutcome::Kind::Fault) return out;
  return call_program(call, 10 + words);
}

NativeOutcome host_run(NativeCall& call) {
  constexpr std::string_view routine = "vyr_stack_static_host_run";
  if (auto f = expect_parameter(call, routine, 0, "host staging", staging)) return *f;
  if (auto f = check_barrier_offset(call, routine, 1)) return *f;
  const auto started = begin(call, routine, call.reg(2), call.reg(3), call.reg(4), true);
  if (!started) return started.error();
  if (*started) {
    if (call.tile().loop.count == 0) return done(call, 4);
    return prepare(call);
  }
  // Back from phase `next`'s program: its staged words go to their place.
  RoutineLoop& loop = call.tile().loop;
  const auto d = descriptor(call, loop.next);
  if (!d) return bad_table(call);
  const uint32_t staged_words = d->shape & 0x7FFFFF;
  if (d->staged != 0) {
    if (auto out = copy_words(call, staging, d->staged, staged_words, "staged data"); out.kind == NativeOutcome::Kind::Fault) {
      return out;
    }
  }
  if (++loop.next == loop.count) return done(call, 4 + staged_words);
  return prepare(call);
}

NativeOutcome repeat_call(NativeCall& call) {
  constexpr std::string_view routine = "vyr_stack_static_repeat_call";
  if (auto f = check_barrier_offset(call, routine, 0)) return *f;
  const auto started = begin(call, routine, call.reg(2), 0, call.reg(3), false);
  if (!started) return started.error();
  if (*started) {
    if (call.tile().loop.count == 0) return done(call, 4);
    return call_program(call, 4);
  }
  if (++call.tile().loop.next == call.tile().loop.count) return done(call, 2);
  return call_program(call, 2);
}

constexpr NativeEntry entries[] = {
    {"vyr_stack_static_host_run", host_run, 9},
    {"vyr_stack_static_repeat_call", repeat_call, 9},
};

}  // namespace

std::span<const NativeEntry> host_natives() { return entries; }

}  // namespace vyr_sim
