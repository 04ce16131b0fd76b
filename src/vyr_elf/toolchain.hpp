// The vendor SDK's kernel compiler and object tool, and the compilation of
// device sources through the shared on-disk kernel artifact cache.
//
// An entry of the cache is <root>/<key>, the key being a SHA-256 digest of the
// source closure, the final compiler arguments and the two tools' identities.
// One exclusive advisory lock per entry (flock on "kernel.lock", each compile
// opening its own descriptor) serialises processes and threads alike from the
// cache test to the return, so the second comer waits and then finds a hit.
// A finished entry records the digest of its files; a hit whose files no
// longer match it is rebuilt, so a changed byte never reaches a package.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_elf {

struct KernelArtifact {
  std::filesystem::path compiled;  // <entry>/kernel.tb
  std::filesystem::path object;    // <entry>/kernel.o, the file callers read
  std::filesystem::path metadata;  // <entry>/kernel.json

  // Reads the whole object file and checks it with inspect_object.
  std::expected<ObjectSummary, ElfError> inspect() const;
  // <entry>/kernel.sha256: the digest of the three files above, written once
  // they are complete and checked on every cache hit.
  std::filesystem::path digest() const;
  bool operator==(const KernelArtifact&) const = default;
};

struct Toolchain {
  std::filesystem::path compiler;     // <sdk>/bin/tamc
  std::filesystem::path object_tool;  // <sdk>/bin/tam-objdump
  // The cache root to use; none means the one the environment names at each
  // compile (kernel_cache_root).
  std::optional<CacheRoot> cache_root;

  static Toolchain from_sdk(const std::filesystem::path& sdk);
  Toolchain with_cache_root(CacheRoot root) const;

  // Compiles a source with the given compiler arguments (texts, never shell
  // words) into its cache entry, or finds the entry complete. `name` only
  // labels the log events.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  const std::vector<std::string>& arguments) const;

  // The entry of a source and its final argument list; reads the source
  // closure and the tools' metadata, writes nothing.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          const std::vector<std::string>& final_arguments) const;

 private:
  std::expected<KernelArtifact, ElfError> artifact_in(const CacheRoot& root, const std::filesystem::path& source,
                                                      const std::vector<std::string>& final_arguments) const;
};

// The whole contents of a file, read with read(2) so that a path that opens
// but cannot be read (a directory) fails with the system's error, under the
// context "read {}" with the path.
std::expected<std::vector<uint8_t>, vyr_support::files::IoError> read_file(const std::filesystem::path& path);
// The same as an `ElfError` (`Io`).
std::expected<std::vector<uint8_t>, ElfError> read_bytes(const std::filesystem::path& path);

// "-O2" followed by the arguments, unless one of them already chooses an
// optimisation level (two or more characters starting with "-O").
std::vector<std::string> final_arguments(const std::vector<std::string>& arguments);

}  // namespace vyr_elf
