/*
 * Lowers each physical tile's program and, for profiled builds, instruments it; afterwards, emits
 * its supervisor code. prepare_tile looks up which logical tile runs on the physical tile and
 * lowers that tile. When sample addresses are present, it also builds a profile plan from that
 * logical tile's sample address. prepare_tiles runs this for every physical index in parallel.
 * emit_options and emit_tile then turn each prepared program into generated code, wrapping
 * lower-level errors as package build errors.
 */
#include "vyr_codegen/package/tile_code.hpp"

#include <fmt/format.h>

#include "vyr_codegen/package/profile.hpp"
#include "vyr_codegen/supervisor/emit.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::package {

PackageResult<PreparedTile> prepare_tile(const TileCodeInputs& inputs, uint16_t physical) {
  const uint16_t logical = inputs.physical_to_logical[physical];
  auto program = inputs.lowering.lower_tile(logical);
  if (!program) return std::unexpected(PackageBuildError::tile_lowering(std::move(program.error())));
  PreparedTile prepared{std::move(*program), std::nullopt};
  if (const auto& samples = inputs.sample_addresses) {
    // A profiled build must supply a sample address for every logical tile it lowers; a short list
    // is a fatal internal error, not a returned package error.
    if (logical >= samples->size()) {
      vyr_support::fatal(fmt::format("profiled logical tile {} has no cycle sample address", logical));
    }
    VYR_TRY_ASSIGN(plan, profile::instrument_profile(inputs.low, inputs.phases, logical, physical, prepared.program,
                                                     (*samples)[logical]));
    prepared.profile = std::move(plan);
  }
  return prepared;
}

PackageResult<std::vector<PreparedTile>> prepare_tiles(const TileCodeInputs& inputs) {
  return vyr_support::parallel_map(inputs.physical_to_logical.size(),
                                   [&](size_t p) { return prepare_tile(inputs, static_cast<uint16_t>(p)); });
}

supervisor::EmitOptions emit_options(bool profile, uint32_t code_address, uint32_t invocations) {
  supervisor::EmitOptions options;
  // Only profiled packages point the start and end samples at the runtime's fixed cycle words;
  // otherwise both keep their EmitOptions defaults.
  if (profile) {
    options.start_sample = supervisor::runtime::profile_start_cycle_address;
    options.end_sample = supervisor::runtime::profile_end_cycle_address;
  }
  options.code_address = code_address;
  options.invocations = invocations;
  return options;
}

PackageResult<supervisor::GeneratedProgram> emit_tile(const supervisor::TileProgram& program,
                                                      const supervisor::SymbolMap& symbols,
                                                      const supervisor::HostProgram& host,
                                                      const supervisor::EmitOptions& options) {
  auto generated = supervisor::emit(program, symbols, host, options);
  if (!generated) return std::unexpected(PackageBuildError::codegen(std::move(generated.error())));
  return std::move(*generated);
}

}  // namespace vyr_codegen::package
