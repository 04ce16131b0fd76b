#include "vyr_elf/cache_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/sha256.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_elf {

using vyr_support::files::failed_on;

namespace {

namespace fs = std::filesystem;
namespace progress = vyr_support::progress;
constexpr const char* cache_log_target = "vyr_elf";

using Found = std::variant<LockedEntry, PassedOver>;

fs::path lock_path_of(const KernelArtifact& artifact) {
  fs::path lock = artifact.compiled;
  lock.replace_extension("lock");
  return lock;
}

// Something at the entry's name that is no directory and neither this
// user's nor root's link (which the link rule then follows): another
// user's file, FIFO or link, or, for a user other than root, root's file
// (an entry root never finished). The user's own file fails the entry's
// creation instead.
std::optional<PassedOver> foreign_at_name(const fs::path& entry) {
  struct stat status{};
  if (::lstat(entry.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
  if (status.st_uid == ::geteuid() || (S_ISLNK(status.st_mode) && entry_owner_trusted(status.st_uid))) {
    return std::nullopt;
  }
  return PassedOver{entry, status.st_uid};
}

// The entry directory, made (with the root) where the link rule of every
// output leads and opened, so that its files are opened inside it and
// never through a link; or what stands at its name in another user's
// stead, also when it came there while the directory was being made.
std::expected<std::variant<Descriptor, PassedOver>, ElfError> open_entry(const fs::path& entry) {
  if (auto foreign = foreign_at_name(entry)) return *foreign;
  auto fd = vyr_support::files::open_directory_path(entry);
  if (!fd) {
    if (auto foreign = foreign_at_name(entry)) return *foreign;
    return std::unexpected(vyr_support::files::io_error_of(fd.error()));
  }
  return Descriptor(*fd);
}

// Says once, when a wait for an entry's lock has lasted the progress
// interval, that the run waits on it, so that a run held by another
// compile of the same kernel is not silent.
class LockWaitNotice {
 public:
  LockWaitNotice(const fs::path& entry, const fs::path& lock, std::string_view name)
      : fields_{vyr_support::log::field("entry", entry), vyr_support::log::field("lock", lock),
                vyr_support::log::field("name", name)},
        started_(progress::now()),
        ticker_([this] { tick(); }) {}

 private:
  // Called on the ticker's own thread only.
  void tick() {
    if (said_ || progress::now() - started_ < progress::interval()) return;
    said_ = true;
    if (!vyr_support::log::enabled(vyr_support::log::Level::Info, cache_log_target)) return;
    vyr_support::log::emit(vyr_support::log::Level::Info, cache_log_target, "waiting for the lock of a kernel cache entry",
                           fields_);
  }

  std::vector<vyr_support::log::Field> fields_;
  progress::Clock::time_point started_;
  bool said_ = false;
  progress::Ticker ticker_;  // last: it stops before what it uses goes
};

std::expected<void, ElfError> take_lock(const Descriptor& lock, int operation, const fs::path& entry,
                                        const fs::path& lock_path, std::string_view name) {
  if (::flock(lock.get(), operation | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(failed_on("lock", lock_path, errno));
  const LockWaitNotice notice(entry, lock_path, name);
  while (::flock(lock.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(failed_on("lock", lock_path, errno));
  }
  return {};
}

// The user's own entry: its lock made when missing, opened read-write and
// held exclusively. Another user's lock there is never waited on.
std::expected<Found, ElfError> lock_own(Descriptor entry, const fs::path& lock_path, std::string_view name) {
  const int fd =
      ::openat(entry.get(), lock_path.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failed_on("open", lock_path, errno));
  Descriptor lock(fd);
  struct stat status{};
  if (::fstat(lock.get(), &status) != 0) return std::unexpected(failed_on("read", lock_path, errno));
  if (!entry_owner_trusted(status.st_uid)) return PassedOver{lock_path, status.st_uid};
  if (auto r = take_lock(lock, LOCK_EX, lock_path.parent_path(), lock_path, name); !r) return std::unexpected(r.error());
  return LockedEntry{false, std::move(entry), std::move(lock)};
}

// Root's entry, for another user: its existing lock opened read-only (a
// FIFO there does not hold the open) and held shared; an entry that has
// none, or one this user may not open, is one root never finished.
std::expected<Found, ElfError> lock_roots(Descriptor entry, const fs::path& lock_path, std::string_view name) {
  const int fd =
      ::openat(entry.get(), lock_path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PassedOver{lock_path.parent_path(), 0};
  Descriptor lock(fd);
  struct stat status{};
  if (::fstat(lock.get(), &status) != 0) return std::unexpected(failed_on("read", lock_path, errno));
  if (!entry_owner_trusted(status.st_uid)) return PassedOver{lock_path, status.st_uid};
  if (auto r = take_lock(lock, LOCK_SH, lock_path.parent_path(), lock_path, name); !r) return std::unexpected(r.error());
  return LockedEntry{true, std::move(entry), std::move(lock)};
}

// What one of the entry's files says of the entry.
enum class FileState : uint8_t { Usable, Missing, Foreign };

FileState file_state(const struct stat& status) {
  if (!entry_owner_trusted(status.st_uid)) return FileState::Foreign;
  // A second name of the file lets whoever made it change the bytes after
  // they were checked.
  return S_ISREG(status.st_mode) && status.st_nlink == 1 ? FileState::Usable : FileState::Missing;
}

// Whether the recorded digest matches the files and the key.
bool digest_matches(const KernelArtifact& artifact) {
  auto recorded = read_file(artifact.digest(), kernel_artifact_limit);
  const std::optional<std::string> now = artifacts_digest(artifact, artifact);
  return recorded && now && std::string(recorded->begin(), recorded->end()) == *now;
}

// What a locked entry holds.
enum class EntryState : uint8_t { Complete, Missing, Stale };

// The entry directory with its lock taken, or why this user passes it over.
std::expected<Found, ElfError> lock_entry(const KernelArtifact& artifact, std::string_view name) {
  const fs::path entry_path = artifact.compiled.parent_path();
  auto opened = open_entry(entry_path);
  if (!opened) return std::unexpected(opened.error());
  if (auto* passed = std::get_if<PassedOver>(&*opened)) return *passed;
  Descriptor entry = std::move(std::get<Descriptor>(*opened));
  struct stat status{};
  if (::fstat(entry.get(), &status) != 0) return std::unexpected(failed_on("read", entry_path, errno));
  if (status.st_uid == ::geteuid()) return lock_own(std::move(entry), lock_path_of(artifact), name);
  if (status.st_uid == 0) return lock_roots(std::move(entry), lock_path_of(artifact), name);
  return PassedOver{entry_path, status.st_uid};
}

// The state of a locked entry; another user's file in it passes it over.
std::expected<std::variant<EntryState, PassedOver>, ElfError> entry_state(const KernelArtifact& artifact,
                                                                         const Descriptor& entry) {
  // Each file as it stands in the entry, a link not followed.
  const std::array<fs::path, 4> files = {artifact.object, artifact.metadata, artifact.compiled, artifact.digest()};
  bool complete = true;
  for (const fs::path& file : files) {
    struct stat status{};
    if (::fstatat(entry.get(), file.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(failed_on("read", file, errno));
      complete = false;
      continue;
    }
    const FileState state = file_state(status);
    if (state == FileState::Foreign) return PassedOver{file, status.st_uid};
    complete = complete && state == FileState::Usable;
  }
  // A failing object check is no word's worth: the entry was never
  // finished. A digest that no longer matches is: something changed it.
  if (!complete || !artifact.inspect()) return EntryState::Missing;
  return digest_matches(artifact) ? EntryState::Complete : EntryState::Stale;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> artifacts_digest(const KernelArtifact& files, const KernelArtifact& key_of) {
  Sha256 digest;
  digest.update(std::string_view("vyr-stack-kernel-artifacts-v2\0", 30));
  // The key ties the files to the entry's name: an entry moved to another
  // key's name no longer matches its digest.
  digest.update(key_of.compiled.parent_path().filename().native());
  digest.update(std::string_view("\0", 1));
  for (const fs::path& file : {files.compiled, files.object, files.metadata}) {
    auto bytes = read_file(file, kernel_artifact_limit);
    if (!bytes) return std::nullopt;
    digest.update_u64_le(bytes->size());
    digest.update(*bytes);
  }
  return hex_digest(digest.finish()) + "\n";
}

std::expected<EntryUse, ElfError> use_of_entry(const KernelArtifact& artifact, std::string_view name) {
  auto found = lock_entry(artifact, name);
  if (!found) return std::unexpected(found.error());
  if (auto* passed = std::get_if<PassedOver>(&*found)) return *passed;
  LockedEntry entry = std::move(std::get<LockedEntry>(*found));
  auto state = entry_state(artifact, entry.directory);
  if (entry.roots) {
    // Root's entry is taken only as root finished it; this user never
    // writes it, so whatever else it holds passes it over.
    if (state && std::holds_alternative<PassedOver>(*state)) return std::get<PassedOver>(*state);
    if (state && std::get<EntryState>(*state) == EntryState::Complete) return EntryHit{std::move(entry)};
    return PassedOver{artifact.compiled.parent_path(), 0};
  }
  if (!state) return std::unexpected(state.error());
  if (auto* passed = std::get_if<PassedOver>(&*state)) return *passed;
  const EntryState held = std::get<EntryState>(*state);
  if (held == EntryState::Complete) return EntryHit{std::move(entry)};
  return EntryRebuild{std::move(entry), held == EntryState::Stale};
}

}  // namespace vyr_elf
