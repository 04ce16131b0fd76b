// Helpers shared by the vyr_elf tests: environment changes undone at scope
// exit, file access, an object file checked as it stands, the stand-in
// SDK's location and the kernel cache the tests compile into.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_elf/error.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/toolchain.hpp"

namespace vyr_elf::testing {

inline std::filesystem::path standin_sdk() { return VYR_STANDIN_SDK_DIR; }
inline std::filesystem::path device_dir() { return VYR_DEVICE_DIR; }
// A kernel cache that lives as long as the build tree, so the device units
// several test processes need are compiled once per build.
inline std::filesystem::path shared_kernel_cache() { return VYR_TEST_KERNEL_CACHE; }
// The stand-in SDK's tools, compiling into the shared kernel cache: never
// into the user's own.
inline Toolchain standin_toolchain() {
  return Toolchain::from_sdk(standin_sdk()).with_cache_root({shared_kernel_cache()});
}

// Sets or unsets an environment variable until scope exit.
class EnvironmentChange {
 public:
  EnvironmentChange(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentChange() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Until scope exit, the compiles that take their cache root from the
// environment (the tool's runs in this process) use the shared kernel cache,
// as the tool's runs in child processes are told to.
inline EnvironmentChange shared_kernel_cache_for_runs() {
  return EnvironmentChange("VYR_KERNEL_CACHE", shared_kernel_cache().string());
}

// Changes the working directory until scope exit.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path& p) {
  auto b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

// The object file at `path` as it now stands, read by name up to a kernel
// object's limit and checked with inspect_object: a compile hands over the
// bytes it held instead.
inline std::expected<ObjectSummary, ElfError> inspect_file(const std::filesystem::path& path) {
  auto bytes = read_file(path, kernel_object_limit);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

// The chain text (as error_chain_text prints it) of the toolchain's I/O
// error over `payload`, what was done to which file ("read {path}") or a
// refusal in words: the payload shows twice, in the error's own message and
// as its cause, followed by the system's or the reader's `reason` when the
// payload has one.
inline std::string io_error_chain(std::string_view payload, std::string_view reason = {}) {
  std::string chain = "I/O error: " + std::string(payload) + ": " + std::string(payload);
  if (!reason.empty()) chain += ": " + std::string(reason);
  return chain;
}

}  // namespace vyr_elf::testing
