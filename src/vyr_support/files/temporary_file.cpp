#include "vyr_support/files/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_support/log.hpp"

namespace vyr_support::files {

namespace {

constexpr std::string_view temporary_suffix = ".partial";

// The file system's limit on one name, in bytes.
constexpr size_t name_limit = 255;
// The most the process id, the dash, the counter and the suffix take:
// 10 + 1 + 20 digits and ".partial".
constexpr size_t longest_tail = 10 + 1 + 20 + temporary_suffix.size();
static_assert(1 + longest_whole_name + 1 + longest_tail == name_limit);

// What every temporary of `name` starts with: ".NAME." or, for a name too
// long to keep whole, ".PREFIX~HASH." of the same length limit.
std::string temporary_stem(std::string_view name) {
  if (name.size() <= longest_whole_name) return fmt::format(".{}.", name);
  vyr_support::SipHasher13 hasher;
  hasher.write(name.data(), name.size());
  const std::string hash = fmt::format("~{:016x}", hasher.finish());
  return fmt::format(".{}{}.", name.substr(0, longest_whole_name - hash.size()), hash);
}

// The value of `digits` when it is a number as temporary_name writes one:
// decimal digits only, no leading zero, within T.
template <class T>
std::optional<T> plain_number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<pid_t> process_id_text(std::string_view digits) {
  const auto pid = plain_number<pid_t>(digits);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::string temporary_name(std::string_view name, pid_t pid, uint64_t counter) {
  return fmt::format("{}{}-{}{}", temporary_stem(name), pid, counter, temporary_suffix);
}

std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = temporary_stem(name);
  if (entry.size() < prefix.size() + temporary_suffix.size()) return std::nullopt;
  if (!entry.starts_with(prefix) || !entry.ends_with(temporary_suffix)) return std::nullopt;
  const std::string_view numbers =
      entry.substr(prefix.size(), entry.size() - prefix.size() - temporary_suffix.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = process_id_text(numbers.substr(0, dash));
  if (!pid || !plain_number<uint64_t>(numbers.substr(dash + 1))) return std::nullopt;
  return pid;
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> removed;
  const std::string name = file.filename().string();
  const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  for (const std::string& temporary : directory_names(fd)) {
    if (!temporary_owner(temporary, name)) continue;
    // Anyone who may write the directory may leave a file of that name in
    // it: only one of this user's own is a temporary this user left.
    const std::optional<int> lock = lock_of_ended_maker(fd, temporary);
    if (!lock) continue;
    const bool gone = ::unlinkat(fd, temporary.c_str(), 0) == 0;
    ::close(*lock);
    if (!gone) continue;
    VYR_INFO("vyr_support::files", "removed the temporary output file of an ended process",
             vyr_support::log::field("path", (directory / temporary).string()));
    removed.push_back(directory / temporary);
  }
  ::close(fd);
  return removed;
}

}  // namespace vyr_support::files
