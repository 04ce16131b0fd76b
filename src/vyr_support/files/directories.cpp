/*
 * Opens and makes directories one name at a time with openat and mkdirat, each from the descriptor
 * of the directory before it, and refuses links except the kernel's own under /proc. Handle owns
 * each descriptor as the walk moves down. open_existing walks an existing path. make_below
 * rebuilds the missing names from an OutputTarget and makes them in order. The public functions
 * add the create context or hand the descriptor to the caller.
 */
#include "vyr_support/files/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_rules.hpp"

namespace vyr_support::files {

namespace {

namespace fs = std::filesystem;
using vyr_support::AnyError;

// An open directory (O_PATH: searching it needs no read permission), closed
// on destruction.
class Handle {
 public:
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping instead of closing hands the old descriptor to other, whose destructor closes it.
  Handle& operator=(Handle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The descriptor, which the caller now closes.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool in_proc(int fd) {
  struct statfs status{};
  return ::fstatfs(fd, &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// The directory `name` in `parent`, not through a link but the kernel's.
std::expected<Handle, int> open_below(const Handle& parent, const fs::path& name) {
  int fd = ::openat(parent.fd(), name.c_str(), directory_flags | O_NOFOLLOW);
  // O_NOFOLLOW fails on a link with ELOOP, or with ENOTDIR under O_DIRECTORY; the open is retried
  // with the link followed only when the parent lies on proc.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && in_proc(parent.fd())) {
    fd = ::openat(parent.fd(), name.c_str(), directory_flags);
  }
  if (fd < 0) return std::unexpected(errno);
  return Handle(fd);
}

// The existing directory, opened name by name from the root or the working
// directory.
std::expected<Handle, int> open_existing(const fs::path& directory) {
  // Absolute paths start from the root and others from the working directory; relative_path drops
  // the root, so the loop sees only names.
  Handle handle(::open(directory.is_absolute() ? "/" : ".", directory_flags));
  if (handle.fd() < 0) return std::unexpected(errno);
  for (const fs::path& name : directory.relative_path()) {
    if (name.empty() || name == ".") continue;
    auto below = open_below(handle, name);
    if (!below) return std::unexpected(below.error());
    handle = std::move(*below);
  }
  return handle;
}

// The last of the first `count` missing names of `target` made as
// make_directories makes them, open; the existing directory when `count`
// is 0.
std::expected<Handle, AnyError> make_below(const fs::path& path, const OutputTarget& target, size_t count,
                                           mode_t mode) {
  const auto failed = [&](int code) { return std::unexpected(creating(path, AnyError(IoError::from_errno(code)))); };
  std::vector<fs::path> names;
  fs::path rest = target.file;
  // Peels target.missing names off the end of target.file, inserting each at the front so names
  // ends in path order. Example: file a/b/c with missing 2 gives names {b, c}.
  for (size_t i = 0; i < target.missing; ++i) {
    names.insert(names.begin(), rest.filename());
    rest = rest.parent_path();
  }
  auto handle = open_existing(target.existing_directory());
  if (!handle) return failed(handle.error());
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    // EEXIST is accepted so that a directory made meanwhile is taken; open_below then fails if
    // that name is a link or not a directory.
    if (::mkdirat(handle->fd(), names[i].c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
    auto below = open_below(*handle, names[i]);
    if (!below) return failed(below.error());
    handle = std::move(*below);
  }
  return std::move(*handle);
}

}  // namespace

std::expected<void, AnyError> make_directories(const fs::path& path, const OutputTarget& target, size_t count) {
  if (count == 0) return {};
  // The handle returned by make_below is dropped here, which closes the last directory.
  if (auto made = make_below(path, target, count, 0777); !made) return std::unexpected(std::move(made.error()));
  return {};
}

std::expected<void, AnyError> make_directory_path(const fs::path& directory) {
  VYR_TRY_ASSIGN(target, directory_target(directory));
  return make_directories(directory, target, target.missing);
}

std::expected<int, int> open_resolved_directory(const fs::path& path) {
  auto opened = open_existing(path);
  if (!opened) return std::unexpected(opened.error());
  return opened->release();
}

std::expected<int, AnyError> open_directory_path(const fs::path& path, mode_t mode) {
  auto target = find_output_target(path);
  if (!target) return std::unexpected(creating(path, std::move(target.error())));
  // An existing target must be a directory; it is reopened name by name, so a link put on its path
  // since the lookup is refused.
  if (target->exists()) {
    if (!S_ISDIR(*target->type)) return std::unexpected(creating(path, AnyError(IoError::from_errno(ENOTDIR))));
    auto existing = open_existing(target->file);
    if (!existing) return std::unexpected(creating(path, AnyError(IoError::from_errno(existing.error()))));
    return existing->release();
  }
  VYR_TRY_ASSIGN(made, make_below(path, *target, target->missing, mode));
  // release hands the descriptor to the caller, so the Handle does not close it.
  return made.release();
}

std::optional<std::vector<std::string>> list_directory(int directory) {
  // Opening "." through the given descriptor gives one that can be read even when the given one is
  // O_PATH, which fdopendir cannot read.
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir tells its end from an error only by errno.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // errno is read before closedir, which closes fd too and could change errno.
  const bool whole = errno == 0;
  ::closedir(listing);
  if (!whole) return std::nullopt;
  return names;
}

std::vector<std::string> directory_names(int directory) {
  return list_directory(directory).value_or(std::vector<std::string>{});
}

}  // namespace vyr_support::files
