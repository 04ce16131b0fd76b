// The temporary files an output is written to before it is renamed into
// place: `.NAME.PID-N.partial` beside the final name NAME, PID the process
// that writes it and N a counter of that process. The process id only keeps
// the names of one host's processes apart: whether the writer still runs
// is told by the lock it holds on the temporary until the file is renamed
// or removed (liveness_lock.hpp), in any PID namespace and on any host
// whose file system shares flock locks. A name too long for that
// to fit the file system's limit of 255 bytes on a name (with any process id
// and counter) is shortened to its first bytes, `~` and 16 hexadecimal
// digits of a hash of the whole name: `.PREFIX~HASH.PID-N.partial`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_support::files {

// The longest final name whose temporaries keep it whole.
inline constexpr size_t longest_whole_name = 214;

// The temporary name for final name `name`, process `pid`, counter `counter`.
std::string temporary_name(std::string_view name, pid_t pid, uint64_t counter);

// The process id in `entry` when `entry` is exactly a temporary name of
// `name`: both numbers plain decimal digits without a leading zero, the
// process id positive. Nothing otherwise.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// The process id `digits` spell as a temporary's name writes one: plain
// decimal digits without a leading zero, positive. Nothing otherwise.
std::optional<pid_t> process_id_text(std::string_view digits);

// Removes, beside `file`, the temporaries of its name whose writer has
// ended (their lock free: a run killed mid-write leaves one) and that
// belong to this process's user (the effective uid, root's own for root),
// and logs each once; a live process's temporary wherever that process
// runs, a temporary of another name, another user's file of a temporary's
// name and anything that is not a regular file stay. Best effort: an
// unreadable directory removes nothing. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& file);

}  // namespace vyr_support::files
