#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/temporary_file.hpp"
#include "vyr_support/log.hpp"

namespace vyr_support::files {

namespace {

namespace fs = std::filesystem;

constexpr size_t random_letters = 6;
constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Tries before a directory every one of whose names is taken gives up.
constexpr int name_tries = 100;

bool is_letter(char c) { return letters.find(c) != std::string_view::npos; }

// Six letters or digits from the system's random source; `attempt` varies
// them should that source fail, so a taken name is not tried again.
std::string random_suffix(int attempt) {
  std::array<uint8_t, random_letters> bytes{};
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string suffix;
  for (size_t i = 0; i < bytes.size(); ++i) {
    suffix.push_back(letters[(bytes[i] + static_cast<size_t>(attempt) * (i + 1)) % letters.size()]);
  }
  return suffix;
}

void remove_contents(int directory);

// Removes `name` in `directory`: a file or a link by unlinking it, a
// directory with everything in it, opened within `directory` without
// following a link.
bool remove_entry(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  const int fd = ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    remove_contents(fd);
    ::close(fd);
  }
  return ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void remove_contents(int directory) {
  for (const std::string& name : directory_names(directory)) remove_entry(directory, name);
}

}  // namespace

std::optional<pid_t> process_directory_owner(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = rest.substr(dash + 1);
  if (suffix.size() != random_letters || !std::all_of(suffix.begin(), suffix.end(), is_letter)) return std::nullopt;
  return process_id_text(rest.substr(0, dash));
}

std::expected<ProcessDirectory, int> make_process_directory(int parent, std::string_view prefix) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    std::string name = fmt::format("{}{}-{}", prefix, ::getpid(), random_suffix(attempt));
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // Until its lock file has its name, a sweep leaves the directory alone.
    const auto made = [&]() -> std::expected<int, int> {
      // The umask may have taken the owner's own bits.
      if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) return std::unexpected(errno);
      const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      auto lock = create_locked_file(fd, std::string(process_lock_file), 0600);
      ::close(fd);
      // Whatever the umask, so that a later sweep of the user's may open it.
      if (lock && ::fchmod(*lock, 0600) != 0) {
        const int error = errno;
        ::close(*lock);
        return std::unexpected(error);
      }
      return lock;
    }();
    if (!made) {
      remove_tree(parent, name);
      return std::unexpected(made.error());
    }
    return ProcessDirectory{std::move(name), *made};
  }
  return std::unexpected(EEXIST);
}

bool remove_tree(int parent, const std::string& name) { return remove_entry(parent, name); }

std::vector<fs::path> remove_stale_process_directories(int parent, const fs::path& directory,
                                                       std::string_view prefix) {
  std::vector<fs::path> removed;
  for (const std::string& name : directory_names(parent)) {
    if (!process_directory_owner(name, prefix)) continue;
    // Anyone who may write the directory may make one of that name: only
    // one of this user's own is a directory this user's run left. It is
    // judged as opened, so that nothing put at its name meanwhile is.
    const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status{};
    const bool own = ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid();
    const std::optional<int> lock = own ? lock_of_ended_maker(fd, std::string(process_lock_file)) : std::nullopt;
    if (lock) remove_contents(fd);
    ::close(fd);
    // The lock is held until the directory is gone, so that no other sweep
    // takes it for one of its own meanwhile.
    const bool gone = lock && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
    if (lock) ::close(*lock);
    if (!gone) continue;
    VYR_INFO("vyr_support::files", "removed the directory of an ended process",
             vyr_support::log::field("path", (directory / name).string()));
    removed.push_back(directory / name);
  }
  return removed;
}

}  // namespace vyr_support::files
