// Device sources become object bytes: compiled through the toolchain's
// kernel cache, the object's bytes those the compile handed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_codegen/package/error.hpp"
#include "vyr_elf/toolchain.hpp"

namespace vyr_codegen::package {

// The object file of `source` compiled with `flags` (the toolchain adds its
// default optimisation). A failed compile is `Elf`.
PackageResult<std::vector<uint8_t>> compile_object(const vyr_elf::Toolchain& toolchain,
                                                   const std::filesystem::path& source, std::string_view name,
                                                   const std::vector<std::string>& flags);

}  // namespace vyr_codegen::package
