// Worker wrappers: worker_call and cast_f8_call run a compiled vertex codelet
// on the tile's workers. Their parameter words are the frame size, the
// argument register list (a count, then the register numbers) and the call
// of the codelet, whose marker says which codelet it is. The codelet's
// argument i is the supervisor register the list names at position i. Workers
// run the whole codelet before the wrapper returns.
//
// The card reads every one of these words: the frame holds the argument
// registers (4 bytes each, rounded up to 16), cast_f8_call wraps exactly the
// half-to-8-bit cast and worker_call every other codelet, and the codelet's
// parameter words are followed by its call of the worker support routine.
#include <fmt/format.h>

#include <vector>

#include "routine_markers.hpp"
#include "sim/natives/operands.hpp"

namespace vyr_sim {

namespace {

constexpr uint32_t most_arguments = 16;
constexpr uint32_t worker_support_marker = *vyr_platform::marker_word("worker_support");

// The half-to-8-bit cast: the 8-bit cast codelet built for 2-byte inputs
// and 1-byte outputs.
bool is_half_to_f8_cast(const CodeletCall& codelet, const CodeletEntry& entry) {
  return entry.name == "codelet_cast_f8" && codelet.parameter(0) == 2u && codelet.parameter(1) == 1u;
}

// The fault of a wrapper whose frame, wrapper kind or codelet's worker
// support call is not the one its codelet is built with.
std::optional<NativeOutcome> check_wrapper(NativeCall& call, std::string_view routine, uint32_t count,
                                           const CodeletCall& codelet, const CodeletEntry& entry) {
  const auto fault = [&](std::string_view why) { return bad_shape(routine, fmt::format("on tile {}: {}", call.tile().id, why)); };
  const uint32_t frame = (4 * count + 15) / 16 * 16;
  if (const auto word = call.parameter(0); word != frame) {
    return fault(fmt::format("frame of {} bytes for {} argument registers, expected {}",
                             word ? fmt::format("{}", *word) : "no", count, frame));
  }
  const bool cast = is_half_to_f8_cast(codelet, entry);
  if (cast != (routine == "cast_f8_call")) {
    return fault(fmt::format("wraps {} at 0x{:x}, expected {}", entry.name, codelet.entry(),
                             cast ? "cast_f8_call" : "worker_call"));
  }
  const uint32_t at = codelet.entry() + 4 + 4 * entry.parameters;
  const auto support = call_target(codelet.parameter(entry.parameters));
  if (!support || !call.accessible(*support, 4, 4) || call.memory().read32(*support) != worker_support_marker) {
    return fault(fmt::format("{} at 0x{:x} has no call of the worker support routine at 0x{:x}", entry.name,
                             codelet.entry(), at));
  }
  return std::nullopt;
}

NativeOutcome run_wrapper(NativeCall& call, std::string_view routine) {
  const auto count = call.parameter(1);
  if (!count || *count == 0 || *count > most_arguments) return bad_shape(routine, "argument register list missing or too long");
  std::vector<uint32_t> arguments;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto r = call.parameter(2 + i);
    if (!r || *r > 15) return bad_shape(routine, fmt::format("argument {} names no register", i));
    arguments.push_back(call.reg(*r));
  }
  const auto word = call.parameter(2 + *count);
  const auto target = call_target(word);
  if (!target) return bad_shape(routine, "no codelet call after the argument list");
  const uint32_t codelet = *target;
  if (!call.accessible(codelet, 4, 4)) return bad_shape(routine, fmt::format("codelet 0x{:x} outside tile memory", codelet));
  const uint32_t marker = call.memory().read32(codelet);
  const CodeletEntry* entry = find_codelet(marker);
  if (entry == nullptr) return bad_shape(routine, fmt::format("unknown codelet marker 0x{:08x} at 0x{:x}", marker, codelet));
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
