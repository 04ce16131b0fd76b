// One entry of the kernel cache as the running user finds it: whose it is,
// its lock, and whether it holds a complete kernel this user may take.
//
// A user uses, locks and writes only its own entries, and its lock files
// are its alone (0600); an entry's directory lets no one else write into
// it (made without group's and others' write bits, and narrowed by its
// owner when a build of an earlier version left them). Root's entry is
// trusted too: a user other than root takes it when it is complete without
// locking it (root publishes each file by rename, so a reader sees whole
// files, and the digest over the bytes read decides the hit) and never
// writes it, so no other user's lock can make a run wait. Anything else at
// an entry's name (another user's directory, file, FIFO or link, another
// user's anything at its lock, or root's entry that is incomplete or
// stale) is passed over, and the kernel is compiled for the run only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_elf/error.hpp"

namespace vyr_elf {

struct KernelArtifact;

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why an entry is not this user's to use: the file that decided it and its
// owner, for the warning; or, `held`, the user's own lock that another
// user could open (its mode let others read or write it) held past the
// bounded wait, which may be that user's hold.
struct PassedOver {
  std::filesystem::path path;
  uid_t owner = 0;
  bool held = false;
};

// An entry this user may use, its lock held until it goes out of scope.
struct LockedEntry {
  // Root's entry, for another user: never locked and only ever read.
  bool roots = false;
  Descriptor directory;  // the entry directory, its files opened inside it
  Descriptor lock;       // closing it releases the lock; none for root's
};

// A complete entry, taken as it is, with the object's bytes as they were
// read for the digest's check.
struct EntryHit {
  LockedEntry entry;
  std::shared_ptr<const std::vector<uint8_t>> object;
};

// The user's own entry, to be built afresh: missing a file, holding one
// that is not to be taken as it stands (a link, a FIFO, a second name of
// the same file, a file group or others may write), recording the digest
// in the form of a build of an earlier version, or, `stale`, holding files
// its recorded digest does not match (changed, or moved there from another
// key's name).
struct EntryRebuild {
  LockedEntry entry;
  bool stale = false;
};

// What this user does with the entry `artifact` names, made when it is missing
// (and narrowed when it is the user's own that group or others may write into).
// The user's own entry is locked: its lock made 0600, or narrowed to 0600 when
// it is wider or keeps the user out; a lock another user could open (root's
// among them), and one with a second name (whose mode is never changed), is
// replaced by a fresh one once it is free, and passed over (`held`) when it
// stays held for the bounded wait, since the holder may be another user; a
// lock only the user could open is waited on as long as it takes,
// saying so once the wait has lasted the progress interval. Root's entry whose
// files group or others may write is passed over: anyone could have rewritten
// it, digest and all. `name` labels the log events.
using EntryUse = std::variant<EntryHit, EntryRebuild, PassedOver>;
std::expected<EntryUse, ElfError> use_of_entry(const KernelArtifact& artifact, std::string_view name);

// The digest line an entry records in kernel.sha256: 64 hexadecimal digits
// and a line feed over `key` (the entry's name) and the bytes of its three
// files (length and bytes), in the order kernel.tb, kernel.o, kernel.json.
std::string digest_line(std::string_view key, const std::vector<uint8_t>& compiled, const std::vector<uint8_t>& object,
                        const std::vector<uint8_t>& metadata);

// The digest line a build of an earlier version recorded: the three files
// alone, without the key.
std::string earlier_digest_line(const std::vector<uint8_t>& compiled, const std::vector<uint8_t>& object,
                                const std::vector<uint8_t>& metadata);

}  // namespace vyr_elf
