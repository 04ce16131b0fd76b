// Worker wrappers: worker_call and cast_f8_call run a compiled vertex codelet
// on the tile's workers. Their parameter words are the frame size, the
// argument register list (a count, then the register numbers) and the call
// of the codelet, whose marker says which codelet it is. The codelet's
// argument i is the supervisor register the list names at position i. Workers
// run the whole codelet before the wrapper returns.
#include <fmt/format.h>

#include <vector>

#include "sim/natives/operands.hpp"

namespace vyr_sim {

namespace {

constexpr uint32_t call_form_mask = 0xFFF80000;
constexpr uint32_t call_form = 0x18A00000;
constexpr uint32_t most_arguments = 16;

NativeOutcome run_wrapper(NativeCall& call, std::string_view routine) {
  const auto count = call.parameter(1);
  if (!count || *count > most_arguments) return bad_shape(routine, "argument register list missing or too long");
  std::vector<uint32_t> arguments;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto r = call.parameter(2 + i);
    if (!r || *r > 15) return bad_shape(routine, fmt::format("argument {} names no register", i));
    arguments.push_back(call.reg(*r));
  }
  const auto word = call.parameter(2 + *count);
  if (!word || (*word & call_form_mask) != call_form) return bad_shape(routine, "no codelet call after the argument list");
  const uint32_t codelet = (*word & ~call_form_mask) << 2;
  if (!call.accessible(codelet, 4, 4)) return bad_shape(routine, fmt::format("codelet 0x{:x} outside tile memory", codelet));
  const uint32_t marker = call.memory().read32(codelet);
  const CodeletEntry* entry = find_codelet(marker);
  if (entry == nullptr) return bad_shape(routine, fmt::format("unknown codelet marker 0x{:08x} at 0x{:x}", marker, codelet));
  CodeletCall run(call, codelet, arguments);
  NativeOutcome out = entry->run(run);
  if (out.kind == NativeOutcome::Kind::Return) out.cycles += 20;  // the workers' start and join
  return out;
}

NativeOutcome worker_call(NativeCall& call) { return run_wrapper(call, "worker_call"); }
NativeOutcome cast_f8_call(NativeCall& call) { return run_wrapper(call, "cast_f8_call"); }

constexpr NativeEntry entries[] = {
    {"worker_call", worker_call},
    {"cast_f8_call", cast_f8_call},
};

}  // namespace

std::span<const NativeEntry> worker_natives() { return entries; }

}  // namespace vyr_sim
