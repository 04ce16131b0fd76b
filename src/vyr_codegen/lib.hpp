// The compiler library's entry: what a caller hands to package building.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vyr_codegen/config.hpp"
#include "vyr_elf/toolchain.hpp"

namespace vyr_codegen {

// The input of one package build; only read by the build.
struct PackageConfig {
  vyr_elf::Toolchain toolchain;
  // The static runtime assembly source.
  std::filesystem::path runtime_source;
  // Each kernel compilation unit's source file name is joined to this.
  std::filesystem::path runtime_directory;
  config::PipelineConfig pipeline;
  // Invocations of the "run" host call.
  uint32_t invocations = 1;
};

}  // namespace vyr_codegen
