#include "vyr_codegen/package/object.hpp"

#include "vyr_support/files/error.hpp"

namespace vyr_codegen::package {

PackageResult<std::vector<uint8_t>> compile_object(const vyr_elf::Toolchain& toolchain,
                                                   const std::filesystem::path& source, std::string_view name,
                                                   const std::vector<std::string>& flags) {
  auto artifact = toolchain.compile(source, name, flags);
  if (!artifact) return std::unexpected(PackageBuildError::elf(std::move(artifact.error())));
  auto object = artifact->object_bytes();
  if (!object) {
    if (const auto* io = dynamic_cast<const vyr_support::files::IoError*>(object.error().cause())) {
      return std::unexpected(PackageBuildError::io(*io));
    }
    return std::unexpected(PackageBuildError::elf(std::move(object.error())));
  }
  return std::move(*object);
}

}  // namespace vyr_codegen::package
