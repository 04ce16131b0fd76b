#include "vyr_package/output_target.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "vyr_elf/error.hpp"

namespace vyr_package::files {

namespace {

namespace fs = std::filesystem;
using vyr_support::AnyError;

// The kernel's own limit on the links one path walk follows.
constexpr int max_links = 40;

std::unexpected<AnyError> system_error(int code) { return std::unexpected(AnyError(vyr_elf::IoError::from_errno(code))); }

// `user "name"` for a user with a name, else `uid N`.
std::string owner_text(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("user \"{}\"", found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

std::unexpected<AnyError> refused_link(const fs::path& link, uid_t owner, const fs::path& directory) {
  return std::unexpected(AnyError(vyr_elf::IoError::other(
      fmt::format("symbolic link \"{}\" is owned by {} in the sticky, world-writable directory \"{}\"; it is not "
                  "followed",
                  link.string(), owner_text(owner), directory.string()))));
}

// A walked path as a name the system calls take: the empty path is the
// working directory.
fs::path usable(const fs::path& walked) { return walked.empty() ? fs::path(".") : walked; }

}  // namespace

bool link_followed(uid_t link_owner, mode_t directory_mode, uid_t directory_owner, uid_t user) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((directory_mode & shared) != shared) return true;
  return link_owner == user || link_owner == directory_owner;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::expected<OutputTarget, AnyError> find_output_target(const fs::path& path) {
  if (path.empty()) return system_error(ENOENT);
  // The names still to walk, the next first; a followed link puts the
  // names of its target in front.
  std::deque<fs::path> pending(path.begin(), path.end());
  // What has been walked, free of links: each name in it is a real entry of
  // the directory before it.
  fs::path walked;
  int links = 0;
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
      continue;
    }
    const fs::path candidate = walked / name;
    struct stat status{};
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return system_error(errno);
      // A new name, and under it names that are new too.
      OutputTarget target{candidate, std::nullopt, std::nullopt, 1};
      for (const fs::path& rest : pending) {
        if (rest.empty() || rest == ".") continue;
        if (rest == "..") return system_error(ENOENT);
        target.file /= rest;
        ++target.missing;
      }
      return target;
    }
    if (S_ISLNK(status.st_mode)) {
      struct stat directory{};
      if (::lstat(usable(walked).c_str(), &directory) != 0) return system_error(errno);
      if (!link_followed(status.st_uid, directory.st_mode, directory.st_uid, ::geteuid())) {
        return refused_link(candidate, status.st_uid, usable(walked));
      }
      if (++links > max_links) return system_error(ELOOP);
      std::error_code ec;
      const fs::path target = fs::read_symlink(candidate, ec);
      if (ec) return system_error(ec.value());
      pending.insert(pending.begin(), target.begin(), target.end());
      continue;
    }
    // Only a directory has names below it ("file/" names none either).
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return system_error(ENOTDIR);
    walked = candidate;
  }
  struct stat status{};
  if (::lstat(usable(walked).c_str(), &status) != 0) return system_error(errno);
  return OutputTarget{usable(walked), status.st_mode & S_IFMT, FileIdentity{status.st_dev, status.st_ino}, 0};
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

}  // namespace vyr_package::files
