/*
 * Keeps the set of kernel compilation units free of duplicates and builds the codelet and wrapper
 * pair of a worker vertex. `add_compilation` identifies units by name: an identical
 * re-registration is dropped, and one that differs stops the process. `add_vertex` registers both
 * units through `add_compilation`, so repeating a vertex adds nothing.
 */
#include "vyr_codegen/kernel/build.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::build {

void KernelCompilation::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("KernelCompilation").field("source", source).field("name", name).field("flags", flags).finish();
}

void KernelObjects::add_compilation(KernelCompilation unit) {
  // The search is by name only, so the first registration keeps its position in `units`.
  auto same_name = std::find_if(units.begin(), units.end(),
                                [&](const KernelCompilation& u) { return u.name == unit.name; });
  if (same_name == units.end()) {
    units.push_back(std::move(unit));
    return;
  }
  // Flags compare as ordered vectors, so the same flags in another order count as a conflict.
  if (same_name->source != unit.source || same_name->flags != unit.flags) {
    vyr_support::fatal(fmt::format("conflicting kernel object definitions\n  left: {}\n right: {}",
                                   vyr_support::dbg(*same_name), vyr_support::dbg(unit)));
  }
}

void KernelObjects::add_vertex(std::string_view codelet_source, const std::string& name, std::string_view codelet,
                               std::vector<std::string> codelet_flags, std::span<const uint8_t> argument_registers,
                               std::string_view wrapper_source, std::vector<std::string> wrapper_flags) {
  // Codelet before wrapper, so the registration order is codelet then wrapper for each vertex.
  add_compilation({codelet_source, name + "_codelet", std::move(codelet_flags)});
  if (!argument_registers.empty()) {
    std::string arguments;
    for (uint8_t r : argument_registers) {
      if (!arguments.empty()) arguments += ',';
      arguments += fmt::format("$m{}", r);
    }
    // 4 bytes per argument register, rounded up to a multiple of 16: 3 registers give 12, which
    // becomes 16; 5 give 20, which becomes 32.
    const uint64_t frame = (uint64_t{4} * argument_registers.size() + 15) / 16 * 16;
    // The worker defines are appended after the caller's wrapper flags and become part of the
    // wrapper's definition.
    wrapper_flags.push_back(fmt::format("-DWORKER_CALL_SYMBOL={}", name));
    wrapper_flags.push_back(fmt::format("-DWORKER_CODELET_SYMBOL=__runCodelet_{}", codelet));
    wrapper_flags.push_back(fmt::format("-DWORKER_ARGUMENTS={}", arguments));
    wrapper_flags.push_back(fmt::format("-DWORKER_FRAME_BYTES={}", frame));
  }
  add_compilation({wrapper_source, name + "_wrapper", std::move(wrapper_flags)});
}

void KernelObjects::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("KernelObjects").field("units", units).field("symbols", symbols).finish();
}

}  // namespace vyr_codegen::kernel::build
