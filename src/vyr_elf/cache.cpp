#include "vyr_elf/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyr_elf/toolchain.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/others_write.hpp"
#include "vyr_support/files/output_rules.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/files/process_directory.hpp"
#include "vyr_support/temporary_directory.hpp"
#include "vyr_support/utf8.hpp"

namespace vyr_elf {

using vyr_support::files::IoError;
using vyr_support::files::failed_on;

namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one code point of the UTF-8 at `at`, advancing it, and never
// reads past the end of `s`. A sequence cut short by the end or by a byte
// that does not continue it is U+FFFD, and only its first byte is taken.
char32_t next_code_point(std::string_view s, size_t& at) {
  constexpr char32_t replacement = 0xFFFD;
  const unsigned char b = static_cast<unsigned char>(s[at]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  if (n > s.size() - at) {
    ++at;
    return replacement;
  }
  for (size_t i = 1; i < n; ++i) {
    const unsigned char next = static_cast<unsigned char>(s[at + i]);
    if (!is_continuation(next)) {
      ++at;
      return replacement;
    }
    c = (c << 6) | (next & 0x3F);
  }
  at += n;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t at = 0;
  while (at < s.size()) {
    size_t next = at;
    if (!is_white_space(next_code_point(s, next))) break;
    at = next;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    size_t probe = start;
    if (!is_white_space(next_code_point(s, probe))) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

CacheEnvironment CacheEnvironment::from_process() {
  CacheEnvironment env;
  env.vyr_kernel_cache = variable("VYR_KERNEL_CACHE");
  env.xdg_cache_home = variable("XDG_CACHE_HOME");
  env.home = variable("HOME");
  env.temporary_directory = vyr_support::temporary_directory();
  return env;
}

CacheRoot cache_root(const CacheEnvironment& env) {
  if (env.vyr_kernel_cache) return {fs::path(*env.vyr_kernel_cache), false};
  if (env.xdg_cache_home) return {fs::path(*env.xdg_cache_home) / "vyr-stack/kernels", false};
  if (env.home) return {fs::path(*env.home) / ".cache/vyr-stack/kernels", false};
  return {env.temporary_directory / "vyr-stack-kernels", true};
}

CacheRoot kernel_cache_root() { return cache_root(CacheEnvironment::from_process()); }

std::string kernel_cache_root_text(const fs::path& root) {
  if (!root.empty()) return "kernel cache root " + root.string();
  std::error_code ec;
  const fs::path working = fs::current_path(ec);
  return fmt::format("kernel cache root {} (the working directory: VYR_KERNEL_CACHE is set but empty)",
                     ec ? std::string(".") : working.string());
}

std::expected<void, IoError> check_temporary_root(const fs::path& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(failed_on("read", root, errno));
  }
  // Another user's link there is named with its owner, as every refused
  // link is; the user's own link is no directory either.
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid()) {
    return std::unexpected(IoError::other(fmt::format("{} is a symbolic link owned by {}; it is not followed",
                                                      kernel_cache_root_text(root),
                                                      vyr_support::files::user_text(st.st_uid))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::other(kernel_cache_root_text(root) + " is not a directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(IoError::other(fmt::format("{} is owned by {}", kernel_cache_root_text(root),
                                                      vyr_support::files::user_text(st.st_uid))));
  }
  if (vyr_support::files::others_may_write(st.st_mode)) {
    return std::unexpected(IoError::other(kernel_cache_root_text(root) + " is writable by other users"));
  }
  return {};
}

std::expected<void, ElfError> prepare_temporary_root(const fs::path& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    // Made where the link rule of every output leads, never through a link.
    auto made = vyr_support::files::open_directory_path(root, 0700);
    if (!made) return std::unexpected(vyr_support::files::io_error_of(made.error()));
    ::close(*made);
  }
  if (auto checked = check_temporary_root(root); !checked) return std::unexpected(std::move(checked.error()));
  return {};
}

std::vector<std::string> quoted_includes(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_end(trim_start(line));
    if (!line.starts_with('#')) continue;
    line = trim_start(line.substr(1));
    if (!line.starts_with("include")) continue;
    line = trim_start(line.substr(7));
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    size_t close = line.find('"');
    if (close == std::string_view::npos) continue;
    names.emplace_back(line.substr(0, close));
  }
  return names;
}

bool entry_owner_trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

std::expected<void, vyr_support::AnyError> temporary_directory_exists(const fs::path& temporary_directory) {
  // The run never makes it: a missing one is named as missing, also below
  // a directory the user may not write into, where asking whether it could
  // be made there would only say Permission denied.
  auto walked = vyr_support::files::find_output_target(temporary_directory);
  if (!walked) return {};
  if (!walked->exists()) {
    return std::unexpected(vyr_support::files::creating(
        temporary_directory, vyr_support::AnyError(IoError::other(fmt::format(
                                 "the temporary directory \"{}\" does not exist", temporary_directory.string())))));
  }
  // Named as itself, as every directory output is, not as a path below it
  // that cannot be walked.
  if (*walked->type != S_IFDIR) {
    return std::unexpected(vyr_support::files::creating(
        temporary_directory, vyr_support::AnyError(IoError::other(
                                 vyr_support::files::wrong_kind_text(walked->file, *walked->type, "a directory")))));
  }
  return {};
}

std::expected<vyr_support::files::OutputTarget, vyr_support::AnyError> run_kernel_place(
    const fs::path& temporary_directory) {
  if (auto exists = temporary_directory_exists(temporary_directory); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  return vyr_support::files::directory_target(temporary_directory);
}

namespace {

constexpr std::string_view run_kernels_prefix = "vyr-run-kernels-";

// The run's kernel directory, made at its first use and removed at exit.
// It is its maker's, a process as one user: a child forked from the maker
// starts without one, and so does a process that changes user (which may
// not write into its former user's directory); the directory of the user
// it was stays that user's, held live as long as the process is.
class RunKernelDirectory {
 public:
  ~RunKernelDirectory() {
    const Maker current = Maker::current();
    for (const Made& made : made_) {
      if (made.parent < 0) continue;
      // A child forked from this process exits with a copy of it, and this
      // process as another user may not write into it: a directory is its
      // maker's to remove.
      if (made.maker == current) {
        vyr_support::files::remove_own_process_directory(made.parent, made.name, made.directory);
      }
      ::close(made.directory);
      ::close(made.parent);
      // The lock is let go only once its directory is gone; a child's copy
      // closed leaves its maker's held.
      ::close(made.lock);
    }
  }

  std::vector<fs::path> use_place(const fs::path& place) {
    const std::lock_guard<std::mutex> hold(mutex_);
    Made& made = current_made();
    // A directory made already stays where it is.
    if (made.parent < 0) made.place = place;
    auto fd = vyr_support::files::open_resolved_directory(place);
    if (!fd) return {};
    auto removed = vyr_support::files::remove_stale_process_directories(*fd, place, run_kernels_prefix);
    ::close(*fd);
    return removed;
  }

  std::expected<fs::path, ElfError> path() {
    const std::lock_guard<std::mutex> hold(mutex_);
    Made& made = current_made();
    if (made.parent >= 0) return *made.place / made.name;
    if (!made.place) {
      auto resolved = run_kernel_place(CacheEnvironment::from_process().temporary_directory);
      if (!resolved) return std::unexpected(vyr_support::files::io_error_of(resolved.error()));
      made.place = resolved->file;
    }
    // The place as resolved holds no link: one put on its way since is
    // refused, never followed.
    auto fd = vyr_support::files::open_resolved_directory(*made.place);
    if (!fd) return std::unexpected(failed_on("open", *made.place, fd.error()));
    auto directory = vyr_support::files::make_process_directory(*fd, run_kernels_prefix);
    if (!directory) {
      ::close(*fd);
      return std::unexpected(failed_on(
          "create", *made.place / fmt::format("{}{}-XXXXXX", run_kernels_prefix, ::getpid()), directory.error()));
    }
    made.parent = *fd;
    made.name = std::move(directory->name);
    made.lock = directory->lock;
    made.directory = directory->directory;
    return *made.place / made.name;
  }

 private:
  struct Maker {
    pid_t process = 0;
    uid_t user = 0;
    static Maker current() { return {::getpid(), ::geteuid()}; }
    bool operator==(const Maker&) const = default;
  };

  // What one maker was given and made: its place (its temporary
  // directory), and, once made, the place open and the directory `name`
  // made in it, held open as `directory`, whose lock `lock` holds.
  struct Made {
    Maker maker;
    std::optional<fs::path> place;
    int parent = -1;
    std::string name;
    int directory = -1;
    int lock = -1;
  };

  // Closes what a forked child inherited of what its parent made (the
  // place open, the directory and its lock) and forgets it, leaving the
  // directories and their locks to the parent: a copy of a lock's
  // descriptor closed lets nothing go.
  void drop_inherited() {
    const pid_t process = ::getpid();
    for (const Made& made : made_) {
      if (made.maker.process == process || made.parent < 0) continue;
      ::close(made.directory);
      ::close(made.parent);
      ::close(made.lock);
    }
    std::erase_if(made_, [&](const Made& made) { return made.maker.process != process; });
  }

  // What this process as its current user was given and made, once what
  // it inherited from a parent it forked from is let go.
  Made& current_made() {
    drop_inherited();
    return own_made();
  }

  // What this process as its current user was given and made. A process
  // keeps what it made as a user it no longer is, lock held, until it
  // exits, and takes it up again once it is that user again.
  Made& own_made() {
    const Maker now = Maker::current();
    for (Made& made : made_) {
      if (made.maker == now) return made;
    }
    Made made;
    made.maker = now;
    return made_.emplace_back(std::move(made));
  }

  std::mutex mutex_;
  std::vector<Made> made_;
};

RunKernelDirectory& run_directory() {
  static RunKernelDirectory directory;
  return directory;
}

}  // namespace

std::vector<fs::path> use_run_kernel_place(const fs::path& place) { return run_directory().use_place(place); }

std::expected<fs::path, ElfError> run_kernel_directory() { return run_directory().path(); }

std::expected<void, ElfError> hash_local_source(Sha256& digest, const fs::path& source, std::set<fs::path>& visited) {
  std::error_code ec;
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return std::unexpected(failed_on("read", source, ec));
  if (!visited.insert(canonical).second) return {};

  auto bytes = read_file(source, device_source_limit);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  digest.update(text);
  digest.update(std::string_view("\0", 1));

  fs::path directory = source.parent_path();
  if (directory.empty()) directory = ".";
  for (const std::string& name : quoted_includes(vyr_support::decode_utf8_lossy(text))) {
    fs::path candidate = directory / name;
    if (!fs::is_regular_file(candidate, ec)) continue;
    digest.update(name);
    digest.update(std::string_view("\0", 1));
    auto nested = hash_local_source(digest, candidate, visited);
    if (!nested) return nested;
  }
  return {};
}

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const fs::path& tool) {
  std::error_code ec;
  fs::path canonical = fs::canonical(tool, ec);
  if (ec) return std::unexpected(failed_on("read", tool, ec));
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(failed_on("read", tool, errno));
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  if (st.st_mtim.tv_sec >= 0) {
    seconds = static_cast<uint64_t>(st.st_mtim.tv_sec);
    nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  }
  digest.update(canonical.native());
  digest.update_u64_le(static_cast<uint64_t>(st.st_size));
  digest.update_u64_le(seconds);
  digest.update_u32_le(nanoseconds);
  return {};
}

}  // namespace vyr_elf
