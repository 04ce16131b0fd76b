// Worker wrappers: worker_call and cast_f8_call run a compiled vertex codelet
// on the tile's workers. Their parameter words are the frame size, the
// argument register list (a count, then the register numbers) and the call
// of the codelet, whose marker says which codelet it is. The codelet's
// argument i is the supervisor register the list names at position i. Workers
// run the whole codelet before the wrapper returns.
//
// The card reads every one of these words: the frame holds the argument
// registers (4 bytes each, rounded up to 16), the wrapper is the one the
// codelet's entry names (cast_f8_call for the half-to-8-bit cast,
// worker_call for every other codelet), and the codelet's parameter words
// are followed by its call of the worker support routine.
#include <fmt/format.h>

#include <vector>

#include "routine_markers.hpp"
#include "sim/natives/operands.hpp"

namespace vyr_sim {

namespace {

constexpr uint32_t most_arguments = 16;
constexpr uint32_t worker_support_marker = *vyr_platform::marker_word("worker_support");

// The fault of a wrapper whose frame, wrapper kind or codelet's worker
// support call is not the one its codelet is built with.
std::optional<NativeOutcome> check_wrapper(NativeCall& call, std::string_view routine, uint32_t count,
                                           const CodeletCall& codelet, const CodeletEntry& entry) {
  const uint32_t frame = (4 * count + 15) / 16 * 16;
  if (const auto word = call.parameter(0); word != frame) {
    return bad_shape(routine, fmt::format("parameter 1 (frame) {}, expected 0x{:x} for {} argument registers",
                                          parameter_text(call, 0), frame, count));
  }
  const std::string_view wrapper = entry.wrapper != nullptr ? entry.wrapper(codelet) : "worker_call";
  if (wrapper != routine) {
    return bad_shape(routine, fmt::format("wraps {} at 0x{:x}, expected {}", entry.name, codelet.entry(), wrapper));
  }
  const uint32_t at = codelet.entry() + 4 + 4 * entry.parameters;
  const auto word = codelet.parameter(entry.parameters);
  const auto support = call_target(word);
  if (!support || !call.accessible(*support, 4, 4) || call.memory().read32(*support) != worker_support_marker) {
    return bad_shape(routine, fmt::format("{} at 0x{:x}: word at 0x{:x} {}, expected a call of worker_support",
                                          entry.name, codelet.entry(), at,
                                          word ? fmt::format("is 0x{:08x}", *word) : std::string("lies outside tile memory")));
  }
  return std::nullopt;
}

NativeOutcome run_wrapper(NativeCall& call, std::string_view routine) {
  const auto count = call.parameter(1);
  if (!count || *count == 0 || *count > most_arguments) {
    return bad_shape(routine, fmt::format("parameter 2 (argument register count) {}, expected 0x1 to 0x{:x}",
                                          parameter_text(call, 1), most_arguments));
  }
  std::vector<uint32_t> arguments;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto r = call.parameter(2 + i);
    if (!r || *r > 15) {
      return bad_shape(routine, fmt::format("parameter {} (argument register {}) {}, expected a register number, 0x0 "
                                            "to 0xf",
                                            3 + i, i, parameter_text(call, 2 + i)));
    }
    arguments.push_back(call.reg(*r));
  }
  const auto word = call.parameter(2 + *count);
  const auto target = call_target(word);
  if (!target || !call.accessible(*target, 4, 4)) {
    return bad_shape(routine, fmt::format("parameter {} (codelet call) {}, expected a call of a codelet in tile memory",
                                          3 + *count, parameter_text(call, 2 + *count)));
  }
  const uint32_t codelet = *target;
  const uint32_t marker = call.memory().read32(codelet);
  const CodeletEntry* entry = find_codelet(marker);
  if (entry == nullptr) {
    return bad_shape(routine, fmt::format("codelet at 0x{:x} holds 0x{:08x}, expected the marker of a codelet the card "
                                          "runs",
                                          codelet, marker));
  }
  CodeletCall run(call, codelet, arguments);
  if (auto f = check_wrapper(call, routine, *count, run, *entry)) return *f;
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
