#include "vyr_support/files/interrupt_cleanup.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace vyr_support::files {

namespace {

std::mutex cleanup_owner;
// What the handler reads: the file's name and identity, valid while
// `armed` is set.
char armed_file[PATH_MAX];
dev_t armed_device = 0;
ino_t armed_inode = 0;
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

void remove_armed_file(int) {
  // The name is removed only while it names the file armed: another
  // process may have put a file of its own there since.
  struct stat named{};
  if (armed.load() && ::lstat(armed_file, &named) == 0 && named.st_dev == armed_device &&
      named.st_ino == armed_inode) {
    ::unlink(armed_file);
  }
}

}  // namespace

InterruptCleanup::InterruptCleanup() : lock_(cleanup_owner), on_ending_(remove_armed_file) {}

InterruptCleanup::~InterruptCleanup() { armed.store(false); }

void InterruptCleanup::arm(const std::filesystem::path& file, int fd) {
  armed.store(false);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return;
  // Absolute, so that the handler removes the same file whatever the
  // working directory is by then.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  const std::string& text = absolute.native();
  if (text.size() >= sizeof armed_file) return;
  std::memcpy(armed_file, text.c_str(), text.size() + 1);
  armed_device = opened.st_dev;
  armed_inode = opened.st_ino;
  armed.store(true);
}

void InterruptCleanup::disarm() { armed.store(false); }

}  // namespace vyr_support::files
