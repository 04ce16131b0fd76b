// Helpers shared by the vyr_elf tests: scratch directories, environment
// changes undone at scope exit, file access, the stand-in SDK's location and
// the kernel cache the tests compile into.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vyr_elf/toolchain.hpp"
#include "vyr_support/fatal.hpp"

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

// A fresh directory under the system's temporary directory (or `parent`),
// removed at scope exit.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}
  explicit ScratchDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vyr-elf-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) vyr_support::fatal("cannot create a scratch directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Make everything removable again, whatever a test did to the modes.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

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

}  // namespace vyr_elf::testing
