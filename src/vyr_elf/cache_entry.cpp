#include "vyr_elf/cache_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/sha256.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/others_write.hpp"
#include "vyr_support/files/output_target.hpp"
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

// An entry directory's mode before the umask: no one but its owner adds,
// removes or renames a file in it, whatever the umask, from the moment it
// is made.
constexpr mode_t entry_directory_mode = 0755;

// The entry directory at `entry` (open_directory_path), made when missing:
// the directories above it as every output's are made, the entry itself
// with entry_directory_mode.
std::expected<int, vyr_support::AnyError> open_entry_directory(const fs::path& entry) {
  // A failure to find the way is left to the open, which names it.
  if (auto target = vyr_support::files::find_output_target(entry); target && target->missing > 1) {
    if (auto made = vyr_support::files::make_directories(entry, *target, target->missing - 1); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return vyr_support::files::open_directory_path(entry, entry_directory_mode);
}

// The entry directory, made (with the root) where the link rule of every
// output leads and opened, so that its files are opened inside it and
// never through a link; or what stands at its name in another user's
// stead, also when it came there while the directory was being made.
std::expected<std::variant<Descriptor, PassedOver>, ElfError> open_entry(const fs::path& entry) {
  if (auto foreign = foreign_at_name(entry)) return *foreign;
  auto fd = open_entry_directory(entry);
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

std::expected<void, ElfError> take_lock(const Descriptor& lock, const fs::path& entry, const fs::path& lock_path,
                                        std::string_view name) {
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(failed_on("lock", lock_path, errno));
  const LockWaitNotice notice(entry, lock_path, name);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(failed_on("lock", lock_path, errno));
  }
  return {};
}

constexpr const char* lock_name = "kernel.lock";
// The user's own lock file: the user's alone, whatever the umask.
constexpr mode_t lock_mode = 0600;
// How long a lock another user could have opened is waited on before the
// entry is passed over: its holder may be that user, who could hold it for
// ever.
constexpr auto open_lock_wait = std::chrono::seconds(2);
constexpr auto open_lock_poll = std::chrono::milliseconds(20);

// What stands at the entry's lock name when it cannot be opened: another
// user's anything (a link, a directory, a FIFO or file this user may not
// open) passes the entry over; the user's own is the open's failure.
std::expected<Found, ElfError> unopened_lock(const Descriptor& entry, const fs::path& lock_path, int error) {
  struct stat status{};
  if (::fstatat(entry.get(), lock_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_uid != ::geteuid()) {
    return PassedOver{lock_path, status.st_uid};
  }
  return std::unexpected(failed_on("open", lock_path, error));
}

// Whether the entry's lock name still names the file `lock` holds: a lock
// taken on a file since replaced holds nothing.
bool still_named(const Descriptor& entry, const Descriptor& lock) {
  struct stat named{};
  struct stat held{};
  return ::fstatat(entry.get(), lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(lock.get(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Takes `lock` without waiting longer than the bounded wait; false when it
// stays held.
std::expected<bool, ElfError> take_lock_bounded(const Descriptor& lock, const fs::path& lock_path) {
  const auto until = std::chrono::steady_clock::now() + open_lock_wait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(failed_on("lock", lock_path, errno));
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(open_lock_poll);
  }
  return true;
}

// The user's own entry: its lock made 0600 when missing, made usable when
// its mode keeps the user out, opened read-write and held exclusively, and
// still the entry's lock once held. A lock that another user could have
// opened (one of the user's a build of an earlier version made 0644,
// root's, anything but the user's regular file) is replaced by a fresh one
// once it is free, since a descriptor opened before stays usable; it is
// passed over when it stays held for the bounded wait, whoever owns it.
// Another user's lock there is never waited on.
//
// A lock with a second name may be a file kept as it is elsewhere
// (unreadable, or open to others): its mode is never changed, whoever
// runs. Once held it is replaced as a lock others could open is, rather
// than the entry passed over: only the entry's own name of the file goes,
// which is the user's to remove, the entry stays in use, and the runs
// waiting on the old file find it replaced and start again. One whose mode
// keeps the user from opening it cannot be held, so it stays, and the
// compile ends naming it.
std::expected<Found, ElfError> lock_own(Descriptor entry, const fs::path& lock_path, std::string_view name) {
  for (;;) {
    const int fd =
        ::openat(entry.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, lock_mode);
    if (fd < 0) {
      const int error = errno;
      // The user's own lock whose mode keeps the user out is made usable.
      if (error == EACCES && vyr_support::files::make_own_file_usable(entry.get(), lock_name, lock_mode)) continue;
      return unopened_lock(entry, lock_path, error);
    }
    Descriptor lock(fd);
    struct stat status{};
    if (::fstat(lock.get(), &status) != 0) return std::unexpected(failed_on("read", lock_path, errno));
    if (!entry_owner_trusted(status.st_uid)) return PassedOver{lock_path, status.st_uid};
    // Root's lock in the user's entry is one others could open too. The
    // file replaced loses its name, its mode as it was.
    if (!vyr_support::files::mode_is_ours_to_change(status) || (status.st_mode & 077) != 0) {
      auto taken = take_lock_bounded(lock, lock_path);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return PassedOver{lock_path, status.st_uid, true};
      // Only a holder of the named lock replaces it, so the name is still
      // this file's; those waiting on it find it replaced and start again.
      if (still_named(entry, lock) && ::unlinkat(entry.get(), lock_name, 0) != 0 && errno != ENOENT) {
        return std::unexpected(failed_on("remove", lock_path, errno));
      }
      continue;
    }
    if ((status.st_mode & 07777) != lock_mode && ::fchmod(lock.get(), lock_mode) != 0) {
      return std::unexpected(failed_on("narrow", lock_path, errno));
    }
    if (auto r = take_lock(lock, lock_path.parent_path(), lock_path, name); !r) return std::unexpected(r.error());
    if (!still_named(entry, lock)) continue;
    return LockedEntry{false, std::move(entry), std::move(lock)};
  }
}

// Root's entry, for another user: taken as it is, never locked, so that no
// hold on root's lock makes this run wait; an entry without a lock is one
// root never finished, and another user's anything at the lock's name
// passes the entry over.
Found roots_entry(Descriptor entry, const fs::path& lock_path) {
  struct stat status{};
  if (::fstatat(entry.get(), lock_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return PassedOver{lock_path.parent_path(), 0};
  }
  if (!entry_owner_trusted(status.st_uid)) return PassedOver{lock_path, status.st_uid};
  return LockedEntry{true, std::move(entry), Descriptor()};
}

// What one of the entry's files says of the entry.
enum class FileState : uint8_t { Usable, Missing, Foreign };

FileState file_state(const struct stat& status) {
  if (!entry_owner_trusted(status.st_uid)) return FileState::Foreign;
  // A second name of the file, or a mode that lets group or others write
  // it, lets someone else change the bytes after they were checked, and
  // the digest along with them.
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && !vyr_support::files::others_may_write(status.st_mode)
             ? FileState::Usable
             : FileState::Missing;
}

// What an entry holds; a complete one with the object's bytes.
enum class EntryState : uint8_t { Complete, Missing, Stale };
struct Held {
  EntryState state = EntryState::Missing;
  std::shared_ptr<const std::vector<uint8_t>> object;
};

// Takes group's and others' write bits from the user's own entry
// directory `entry` (its status `status`), which a build of an earlier
// version made as the umask let it, keeping its other bits (setgid among
// them): no one else may then add, remove or rename a file in it.
std::expected<void, ElfError> mend_own_entry(const Descriptor& entry, const struct stat& status,
                                             const fs::path& entry_path) {
  // Through the entry held, never by its name.
  auto narrowed = vyr_support::files::narrow_others_write(entry.get(), ".", status.st_mode);
  if (!narrowed) return std::unexpected(failed_on("narrow", entry_path, narrowed.error()));
  return {};
}

// The entry directory, with its lock taken when it is this user's own, or
// why this user passes it over.
std::expected<Found, ElfError> lock_entry(const KernelArtifact& artifact, std::string_view name) {
  const fs::path entry_path = artifact.compiled.parent_path();
  auto opened = open_entry(entry_path);
  if (!opened) return std::unexpected(opened.error());
  if (auto* passed = std::get_if<PassedOver>(&*opened)) return *passed;
  Descriptor entry = std::move(std::get<Descriptor>(*opened));
  struct stat status{};
  if (::fstat(entry.get(), &status) != 0) return std::unexpected(failed_on("read", entry_path, errno));
  if (status.st_uid == ::geteuid()) {
    if (auto mended = mend_own_entry(entry, status, entry_path); !mended) return std::unexpected(mended.error());
    return lock_own(std::move(entry), lock_path_of(artifact), name);
  }
  if (status.st_uid == 0) return roots_entry(std::move(entry), lock_path_of(artifact));
  return PassedOver{entry_path, status.st_uid};
}

// The entry's four files, each read once through a descriptor opened in
// the entry and judged as opened: their bytes, nothing when one is missing
// or not to be taken as it stands, or another user's file that passes the
// entry over.
using Read = std::variant<std::array<std::vector<uint8_t>, 4>, EntryState, PassedOver>;
std::expected<Read, ElfError> read_entry(const std::array<fs::path, 4>& files, const Descriptor& entry) {
  // Each file as it stands in the entry, a link not followed: another
  // user's anywhere passes the entry over, whatever else is missing.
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
  if (!complete) return EntryState::Missing;
  std::array<std::vector<uint8_t>, 4> bytes;
  for (size_t i = 0; i < files.size(); ++i) {
    const int fd = ::openat(entry.get(), files[i].filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return EntryState::Missing;
    const Descriptor file(fd);
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(failed_on("read", files[i], errno));
    const FileState state = file_state(status);
    if (state == FileState::Foreign) return PassedOver{files[i], status.st_uid};
    if (state != FileState::Usable) return EntryState::Missing;
    auto read = vyr_support::files::read_descriptor_bounded(file.get(), files[i], kernel_artifact_limit);
    if (!read) return EntryState::Missing;
    bytes[i] = std::move(*read);
  }
  return bytes;
}

// The state of an entry; another user's file in it passes it over.
std::expected<std::variant<Held, PassedOver>, ElfError> entry_state(const KernelArtifact& artifact,
                                                                   const Descriptor& entry) {
  auto read = read_entry({artifact.compiled, artifact.object, artifact.metadata, artifact.digest()}, entry);
  if (!read) return std::unexpected(read.error());
  if (auto* passed = std::get_if<PassedOver>(&*read)) return *passed;
  if (auto* state = std::get_if<EntryState>(&*read)) return Held{*state, nullptr};
  auto& [compiled, object, metadata, recorded] = std::get<0>(*read);
  // A failing object check is no word's worth: the entry was never
  // finished. Nor is a digest in the form of a build of an earlier
  // version: the entry is rebuilt to record the current one. A digest that
  // no longer matches is: something changed the entry.
  if (!inspect_object(object)) return Held{EntryState::Missing, nullptr};
  const std::string_view line(reinterpret_cast<const char*>(recorded.data()), recorded.size());
  const std::string key = artifact.compiled.parent_path().filename().native();
  if (line == digest_line(key, compiled, object, metadata)) {
    return Held{EntryState::Complete, std::make_shared<const std::vector<uint8_t>>(std::move(object))};
  }
  if (line == earlier_digest_line(compiled, object, metadata)) return Held{EntryState::Missing, nullptr};
  return Held{EntryState::Stale, nullptr};
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string digest_line(std::string_view key, const std::vector<uint8_t>& compiled, const std::vector<uint8_t>& object,
                        const std::vector<uint8_t>& metadata) {
  Sha256 digest;
  digest.update(std::string_view("vyr-stack-kernel-artifacts-v2\0", 30));
  // The key ties the files to the entry's name: an entry moved to another
  // key's name no longer matches its digest.
  digest.update(key);
  digest.update(std::string_view("\0", 1));
  for (const std::vector<uint8_t>* bytes : {&compiled, &object, &metadata}) {
    digest.update_u64_le(bytes->size());
    digest.update(*bytes);
  }
  return hex_digest(digest.finish()) + "\n";
}

std::string earlier_digest_line(const std::vector<uint8_t>& compiled, const std::vector<uint8_t>& object,
                                const std::vector<uint8_t>& metadata) {
  Sha256 digest;
  digest.update(std::string_view("vyr-stack-kernel-artifacts-v1\0", 30));
  for (const std::vector<uint8_t>* bytes : {&compiled, &object, &metadata}) {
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
    // writes it, so whatever else it holds (a file caught mid-publish
    // among them, which its digest then does not match) passes it over.
    if (state && std::holds_alternative<PassedOver>(*state)) return std::get<PassedOver>(*state);
    if (state && std::get<Held>(*state).state == EntryState::Complete) {
      return EntryHit{std::move(entry), std::move(std::get<Held>(*state).object)};
    }
    return PassedOver{artifact.compiled.parent_path(), 0};
  }
  if (!state) return std::unexpected(state.error());
  if (auto* passed = std::get_if<PassedOver>(&*state)) return *passed;
  Held& held = std::get<Held>(*state);
  if (held.state == EntryState::Complete) return EntryHit{std::move(entry), std::move(held.object)};
  return EntryRebuild{std::move(entry), held.state == EntryState::Stale};
}

}  // namespace vyr_elf
