// The vendor SDK's kernel compiler and object tool, and the compilation of
// device sources through the shared on-disk kernel artifact cache.
//
// An entry of the cache is <root>/<key>, the key being a SHA-256 digest of the
// source closure, the final compiler arguments and the two tools' identities.
// A user builds and writes only its own entries and takes root's complete
// ones (cache_entry.hpp); any other entry is passed over with a warning,
// and its kernel compiled into a directory of the run's own
// (run_kernel_directory). One advisory lock per entry of the user's own
// (flock on "kernel.lock", the user's alone, each compile opening its own
// descriptor) serialises processes and threads alike from the cache test
// to the return, so the second comer waits and then finds a hit; root's
// entries are read by others without it. A kernel is built in a fresh
// directory and its files moved into the entry, the digest of the files and
// the key last; a hit whose files no longer match it is rebuilt, so a
// changed byte, or an entry moved to another key's name, never reaches a
// package. The object a compile hands over is the one it read once and
// checked, built or hit: nothing of an entry is read by name after that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_elf {

struct KernelArtifact {
  KernelArtifact() = default;
  KernelArtifact(std::filesystem::path compiled_file, std::filesystem::path object_file,
                 std::filesystem::path metadata_file)
      : compiled(std::move(compiled_file)), object(std::move(object_file)), metadata(std::move(metadata_file)) {}

  std::filesystem::path compiled;  // <entry>/kernel.tb
  std::filesystem::path object;    // <entry>/kernel.o
  std::filesystem::path metadata;  // <entry>/kernel.json
  // <entry>/kernel.sha256: the digest of the three files above, written once
  // they are complete and checked on every cache hit.
  std::filesystem::path digest() const;
  // The same files, however their bytes are held.
  bool operator==(const KernelArtifact& other) const {
    return compiled == other.compiled && object == other.object && metadata == other.metadata;
  }
};

// A kernel a compile handed over: its entry's files, and the object's
// bytes as the compile held them: a fresh build's as built and checked,
// the ones its digest covers; a hit's as read for the digest's check.
class CompiledKernel : public KernelArtifact {
 public:
  CompiledKernel(KernelArtifact files, std::shared_ptr<const std::vector<uint8_t>> object)
      : KernelArtifact(std::move(files)), object_(std::move(object)) {}

  const std::vector<uint8_t>& object_bytes() const { return *object_; }
  // The object's bytes checked with inspect_object.
  std::expected<ObjectSummary, ElfError> inspect() const { return inspect_object(*object_); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> object_;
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
  std::expected<CompiledKernel, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  const std::vector<std::string>& arguments) const;

  // The entry of a source and its final argument list; reads the source
  // closure and the tools' metadata, writes nothing.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          const std::vector<std::string>& final_arguments) const;

 private:
  // Finds the entry `artifact` names complete, or compiles into it when it
  // is this user's own; nothing (after a warning) when this user passes it
  // over (use_of_entry), leaving it as it is and never waiting on it.
  std::expected<std::optional<CompiledKernel>, ElfError> compile_in_entry(
      const KernelArtifact& artifact, const std::filesystem::path& source, std::string_view name,
      const std::vector<std::string>& final_list) const;
  // Builds the kernel in a fresh directory of its own and moves its files
  // into the locked entry `entry`; returns the object's bytes as read in
  // that directory and checked before the move, which nothing in the entry
  // can change after it.
  std::expected<std::shared_ptr<const std::vector<uint8_t>>, ElfError> build_entry(
      const KernelArtifact& artifact, const Descriptor& entry, const std::filesystem::path& source,
      std::string_view name, const std::vector<std::string>& final_list) const;
  // The compiler's command line, run inside the build directory open as
  // `directory` and writing the file of `output`'s name there: the source,
  // its include directory and the compiler absolute, as the run's working
  // directory names them.
  std::expected<Command, ElfError> compile_command(const std::filesystem::path& source,
                                                   const std::vector<std::string>& final_list,
                                                   const Descriptor& directory,
                                                   const std::filesystem::path& output) const;
  std::expected<KernelArtifact, ElfError> artifact_in(const CacheRoot& root, const std::filesystem::path& source,
                                                      const std::vector<std::string>& final_arguments) const;
};

// The most bytes a device source, or a file of a kernel's cache entry, may
// hold: 16 bytes for each byte of a tile's 0x9C000-byte memory, the most
// code a kernel can put there. That is a 64-byte source line for every
// 4-byte instruction word, and room for an object's relocation and symbol
// entries for every word beside its sections.
inline constexpr uint64_t kernel_file_maximum_bytes = 16 * uint64_t{0x9C000};
// The limits of each file, named in the refusal of a larger one.
inline constexpr vyr_support::files::ReadLimit device_source_limit{kernel_file_maximum_bytes, "device source"};
inline constexpr vyr_support::files::ReadLimit kernel_object_limit{kernel_file_maximum_bytes, "kernel object"};
// Any file of an entry that its digest covers or records.
inline constexpr vyr_support::files::ReadLimit kernel_artifact_limit{kernel_file_maximum_bytes, "kernel artifact"};

// The whole contents of a file of at most `limit.bytes` bytes
// (vyr_support::files::read_file_bounded): a failure, the system's or the
// refusal of a larger file naming the limit, comes under the context
// "read {}" with the path.
std::expected<std::vector<uint8_t>, vyr_support::files::IoError> read_file(const std::filesystem::path& path,
                                                                           vyr_support::files::ReadLimit limit);

// "-O2" followed by the arguments, unless one of them already chooses an
// optimisation level (two or more characters starting with "-O").
std::vector<std::string> final_arguments(const std::vector<std::string>& arguments);

}  // namespace vyr_elf
