#include "vyr_support/files/process_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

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

// The names in the directory open as `directory`, "." and ".." left out;
// none when it cannot be read.
std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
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
  for (const std::string& name : names_in(directory)) remove_entry(directory, name);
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

std::expected<std::string, int> make_process_directory(int parent, std::string_view prefix) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    const std::string name = fmt::format("{}{}-{}", prefix, ::getpid(), random_suffix(attempt));
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // The umask may have taken the owner's own bits.
    if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) {
      const int error = errno;
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return std::unexpected(error);
    }
    return name;
  }
  return std::unexpected(EEXIST);
}

bool remove_tree(int parent, const std::string& name) { return remove_entry(parent, name); }

std::vector<fs::path> remove_stale_process_directories(int parent, const fs::path& directory,
                                                       std::string_view prefix) {
  std::vector<fs::path> removed;
  for (const std::string& name : names_in(parent)) {
    const auto owner = process_directory_owner(name, prefix);
    if (!owner || process_exists(*owner)) continue;
    // Anyone who may write the directory may make one of that name: only
    // one of this user's own is a directory this user's run left. It is
    // judged as opened, so that nothing put at its name meanwhile is.
    const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status{};
    const bool own = ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid();
    if (own) remove_contents(fd);
    ::close(fd);
    if (!own || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) continue;
    VYR_INFO("vyr_support::files", "removed the directory of an ended process",
             vyr_support::log::field("path", (directory / name).string()));
    removed.push_back(directory / name);
  }
  return removed;
}

}  // namespace vyr_support::files
