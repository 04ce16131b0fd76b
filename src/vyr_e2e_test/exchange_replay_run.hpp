// The phase replay run: the replay application is written, loaded and run
// once; at its breakpoint the poll of the "run" call samples and checks the
// touched words and resumes the tiles; completion is checked and the PASS
// line printed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>

#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/exchange_replay.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// Prints "package={} exchangeReplayPhase={} hardwareTest=PASS" on standard
// output once the card and the lock are released.
std::expected<void, vyr_support::AnyError> execute_exchange_replay(const Arguments& arguments,
                                                                   const exchange_stress::PhaseReplayPackage& package,
                                                                   const std::filesystem::path& bootloader);

// The replay in place of a compiled workload's run: phase `phase` of the
// newly compiled package is built into a replay application and run.
std::expected<void, vyr_support::AnyError> replay_exchange_phase(
    const vyr_codegen::package::CompiledPackage& package, size_t phase, const vyr_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source, const Arguments& arguments, const std::filesystem::path& bootloader);

}  // namespace vyr_e2e_test
