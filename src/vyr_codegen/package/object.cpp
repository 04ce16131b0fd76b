/*
 * Compiles one device source through the given toolchain and hands back the object file's bytes,
 * turning a failed compile into a package build error.
 */
#include "vyr_codegen/package/object.hpp"

#include <expected>
#include <utility>

namespace vyr_codegen::package {

PackageResult<std::vector<uint8_t>> compile_object(const vyr_elf::Toolchain& toolchain,
                                                   const std::filesystem::path& source, std::string_view name,
                                                   const std::vector<std::string>& flags) {
  auto compiled = toolchain.compile(source, name, flags);
  if (!compiled) return std::unexpected(PackageBuildError::elf(std::move(compiled.error())));
  return compiled->object_bytes();
}

}  // namespace vyr_codegen::package
