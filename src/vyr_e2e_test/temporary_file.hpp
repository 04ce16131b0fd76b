// The temporary files a package is written to before it is renamed into
// place: `.NAME.PID-N.partial` beside the final name NAME, PID the process
// that writes it and N a counter of that process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_e2e_test {

// The temporary name for final name `name`, process `pid`, counter `counter`.
std::string temporary_name(std::string_view name, pid_t pid, uint64_t counter);

// The process id in `entry` when `entry` is exactly a temporary name of
// `name`: both numbers plain decimal digits without a leading zero, the
// process id positive. Nothing otherwise.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// Removes, beside `file`, the temporaries of its name whose process no
// longer exists (a run killed mid-write leaves one); a live process's
// temporary, a temporary of another name and anything that is not a regular
// file stay. Best effort: an unreadable directory removes nothing. Returns
// the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace vyr_e2e_test
