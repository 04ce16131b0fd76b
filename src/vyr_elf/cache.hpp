// The kernel artifact cache: where it lives, and the content key of an entry
// (the source closure, the compiler arguments and the identity of the tools).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_elf/error.hpp"
#include "vyr_elf/sha256.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_elf {

// The variables that place the cache, as read from an environment.
struct CacheEnvironment {
  std::optional<std::string> vyr_kernel_cache;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::filesystem::path temporary_directory;

  static CacheEnvironment from_process();
};

struct CacheRoot {
  std::filesystem::path path;
  // True for the fallback under the shared temporary directory, which must be
  // private to this user before anything is read from it or written to it.
  bool temporary = false;
  bool operator==(const CacheRoot&) const = default;
};

// VYR_KERNEL_CACHE as it stands; else $XDG_CACHE_HOME/vyr-stack/kernels; else
// $HOME/.cache/vyr-stack/kernels; else <temporary directory>/vyr-stack-kernels.
// Only whether a variable is set matters, not its value.
CacheRoot cache_root(const CacheEnvironment& environment);
// The root for this process's environment.
CacheRoot kernel_cache_root();

// The root as its refusals name it: "kernel cache root {root}"; the empty
// root, which is the working directory, by that directory's path and why
// it is the root.
std::string kernel_cache_root_text(const std::filesystem::path& root);

// Creates the temporary-directory root owner-only when it is missing, and
// refuses a root that is not a real directory, belongs to another user
// (`kernel cache root {root} is owned by user "{name}"`), or lets other
// users write into it: anyone who can write there could plant objects
// that end up in device code.
std::expected<void, ElfError> prepare_temporary_root(const std::filesystem::path& root);
// The same refusals of an existing temporary-directory root, making
// nothing; a missing root passes. A link there that another user owns is
// named with its owner.
std::expected<void, vyr_support::files::IoError> check_temporary_root(const std::filesystem::path& root);

// Whether the kernel cache entries of `owner` are this process's to use,
// lock and write: its own user's or root's. Anyone who can write an entry
// chooses the code its kernel object puts on the card.
bool entry_owner_trusted(uid_t owner);

// Refuses a temporary directory that does not exist, under "create
// {directory}": `the temporary directory "{directory}" does not exist`,
// also below a directory the user may not write into (the run never makes
// it, so whether it could is not asked); and one that is another kind of
// file, in the words of every directory output (`"{file}" is a regular
// file, not a directory`), whether a path below it or it itself is to be
// used. One that cannot be looked at passes, for the caller's own checks
// to name.
std::expected<void, vyr_support::AnyError> temporary_directory_exists(const std::filesystem::path& temporary_directory);

// The temporary directory as the place of the run's own kernel directory:
// where the link rule of every output leads (vyr_support::files::
// directory_target, its refusals under "create {directory}"), and it must
// exist (temporary_directory_exists).
std::expected<vyr_support::files::OutputTarget, vyr_support::AnyError> run_kernel_place(
    const std::filesystem::path& temporary_directory);

// Has run_kernel_directory make its directory in `place`, the temporary
// directory as run_kernel_place resolved it before the compile, and removes
// there the kernel directories that this user's ended runs left
// (vyr_support::files::remove_stale_process_directories). Returns the
// paths removed.
std::vector<std::filesystem::path> use_run_kernel_place(const std::filesystem::path& place);

// A directory of this process's own, `vyr-run-kernels-{pid}-XXXXXX`, made
// owner-only at its first use in the place use_run_kernel_place gave
// (without one, the temporary directory run_kernel_place resolves then),
// never through a link, and removed with everything in it when the process
// exits: where a kernel whose shared entry another user owns is compiled
// for this run only. It is the process's as its effective user: a forked
// child, or a process that has changed user since, makes one of its own
// in a place of its own, given or resolved as above. The one a process
// made as a user it no longer is stays, held live, until it exits (it is
// removed then if the process is that user again), and is the process's
// again once it is that user again.
std::expected<std::filesystem::path, ElfError> run_kernel_directory();

// Feeds a source file and, depth first, every local file it includes with
// `#include "name"` into the digest; files already visited (by canonical path)
// are not fed again.
std::expected<void, ElfError> hash_local_source(Sha256& digest, const std::filesystem::path& source,
                                                std::set<std::filesystem::path>& visited);

// Feeds a tool's canonical path, size and modification time into the digest.
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool);

// The include names of a source text in order: lines of the form
// `#include "name"` (white space allowed around "#" and after "include").
// Any bytes are accepted: a UTF-8 sequence that is invalid or cut short by
// the end of the text is no white space, and nothing past the end is read.
std::vector<std::string> quoted_includes(std::string_view text);

}  // namespace vyr_elf
