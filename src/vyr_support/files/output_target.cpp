#include "vyr_support/files/output_target.hpp"

#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/files/error.hpp"

namespace vyr_support::files {

namespace {

namespace fs = std::filesystem;
using vyr_support::AnyError;

// The kernel's own limit on the links one path walk follows.
constexpr int max_links = 40;

std::unexpected<AnyError> refused_link(const fs::path& link, uid_t owner, const fs::path& directory) {
  return std::unexpected(AnyError(IoError::other(
      fmt::format("symbolic link \"{}\" is owned by {} in the sticky, world-writable directory \"{}\"; it is not "
                  "followed",
                  link.string(), user_text(owner), directory.string()))));
}

// A walked path as a name the system calls take: the empty path is the
// working directory.
fs::path usable(const fs::path& walked) { return walked.empty() ? fs::path(".") : walked; }

// Whether `directory` is a directory of /proc, whose links are the kernel's.
bool in_proc(const fs::path& directory) {
  struct statfs status{};
  return ::statfs(directory.c_str(), &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// The status of a directory the walk passed, followed through a kernel link
// in it.
std::expected<DirectoryStatus, AnyError> directory_status(const fs::path& directory) {
  struct stat status{};
  if (::stat(usable(directory).c_str(), &status) != 0) return system_failure(errno);
  return DirectoryStatus{FileIdentity{status.st_dev, status.st_ino}, status.st_mode, status.st_uid};
}

// The last `count` names of `path`, joined by "/".
std::string last_names(fs::path path, size_t count) {
  std::string names;
  for (size_t i = 0; i < count; ++i) {
    names = i == 0 ? path.filename().string() : path.filename().string() + "/" + names;
    path = path.parent_path();
  }
  return names;
}

}  // namespace

std::string user_text(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("user \"{}\"", found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

bool shared_directory_allows(uid_t owner, mode_t directory_mode, uid_t directory_owner, uid_t user) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((directory_mode & shared) != shared) return true;
  return owner == user || owner == directory_owner;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

fs::path OutputTarget::existing_directory() const {
  fs::path directory = file;
  for (size_t i = 0; i < std::max<size_t>(missing, 1); ++i) directory = directory.parent_path();
  return usable(directory);
}

OutputPlace place_of(const OutputTarget& target) {
  if (target.identity) return {*target.identity, {}};
  return {target.directory.identity, last_names(target.file, target.missing)};
}

std::optional<OutputPlace> place_above(const OutputTarget& target, size_t levels) {
  if (levels == 0) return place_of(target);
  if (levels < target.missing) {
    fs::path directory = target.file;
    for (size_t i = 0; i < levels; ++i) directory = directory.parent_path();
    return OutputPlace{target.directory.identity, last_names(directory, target.missing - levels)};
  }
  // The last existing directory of the walk.
  const size_t existing = std::max<size_t>(target.missing, 1);
  if (levels == existing) return OutputPlace{target.directory.identity, {}};
  // One further up: the walked path holds no links, so ".." is its real
  // parent.
  fs::path directory = target.existing_directory();
  for (size_t i = existing; i < levels; ++i) directory /= "..";
  const std::optional<FileIdentity> identity = identity_of(directory);
  if (!identity) return std::nullopt;
  return OutputPlace{*identity, {}};
}

std::expected<OutputTarget, AnyError> find_output_target(const fs::path& path) {
  if (path.empty()) return system_failure(ENOENT);
  // The names still to walk, the next first; a followed link puts the
  // names of its target in front.
  std::deque<fs::path> pending(path.begin(), path.end());
  // What has been walked, free of links: each name in it is a real entry of
  // the directory before it.
  fs::path walked;
  int links = 0;
  // Whether the last name walked was a kernel link, which lstat would see
  // as the link itself.
  bool kernel_link = false;
  while (!pending.empty()) {
    const fs::path name = std::move(pending.front());
    pending.pop_front();
    if (name == "/") {
      walked = "/";
      continue;
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `walked` holds no links, so its parent is the real one.
      walked = walked.empty() || walked.filename() == ".." ? walked / ".." : walked.parent_path();
      kernel_link = false;
      continue;
    }
    const fs::path candidate = walked / name;
    struct stat status{};
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return system_failure(errno);
      // No file is made under /proc: a missing name there (a closed
      // descriptor's) stays missing.
      if (in_proc(usable(walked))) return system_failure(ENOENT);
      // A new name, and under it names that are new too.
      VYR_TRY_ASSIGN(directory, directory_status(walked));
      OutputTarget target{candidate, std::nullopt, std::nullopt, 1, directory, false};
      for (const fs::path& rest : pending) {
        if (rest.empty() || rest == ".") continue;
        if (rest == "..") return system_failure(ENOENT);
        target.file /= rest;
        ++target.missing;
      }
      return target;
    }
    if (S_ISLNK(status.st_mode) && in_proc(usable(walked))) {
      // The kernel's link: what it names is found by following it.
      if (::stat(candidate.c_str(), &status) != 0) return system_failure(errno);
      if (!pending.empty() && !S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
      walked = candidate;
      kernel_link = true;
      continue;
    }
    kernel_link = false;
    if (S_ISLNK(status.st_mode)) {
      struct stat directory{};
      if (::lstat(usable(walked).c_str(), &directory) != 0) return system_failure(errno);
      if (!shared_directory_allows(status.st_uid, directory.st_mode, directory.st_uid, ::geteuid())) {
        return refused_link(candidate, status.st_uid, usable(walked));
      }
      if (++links > max_links) return system_failure(ELOOP);
      std::error_code ec;
      const fs::path target = fs::read_symlink(candidate, ec);
      if (ec) return system_failure(ec.value());
      pending.insert(pending.begin(), target.begin(), target.end());
      continue;
    }
    // Only a directory has names below it ("file/" names none either).
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
    walked = candidate;
  }
  struct stat status{};
  const fs::path file = usable(walked);
  if ((kernel_link ? ::stat(file.c_str(), &status) : ::lstat(file.c_str(), &status)) != 0) return system_failure(errno);
  VYR_TRY_ASSIGN(directory, directory_status(file.has_parent_path() ? file.parent_path() : fs::path(".")));
  return OutputTarget{file, status.st_mode & S_IFMT, FileIdentity{status.st_dev, status.st_ino}, 0, directory,
                      kernel_link};
}

std::string file_type_text(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "a file of an unknown type";
  }
}

std::string wrong_kind_text(const fs::path& file, mode_t type, std::string_view wanted) {
  return fmt::format("\"{}\" is {}, not {}", file.string(), file_type_text(type), wanted);
}

}  // namespace vyr_support::files
