/*
 * Takes the optional hardware ownership lock: opens the shared lock file, blocks on an exclusive
 * flock until it is held, and returns a move-only DeviceLock whose destruction closes the
 * descriptor and so releases the lock.
 */
#include "vyr_e2e_test/device_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/shared_file.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test {

namespace {
constexpr const char* target = "vyr_e2e_test";
}  // namespace

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    // Closing the held descriptor first releases any lock it had; the moved-from side is left at
    // -1 so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DeviceLock::~DeviceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<DeviceLock>, vyr_support::AnyError> lock_device(const Arguments& arguments) {
  if (!arguments.device_lock) return std::optional<DeviceLock>();
  const std::string& path = *arguments.device_lock;
  // Never truncated: other tools may keep notes in the lock file. Its path
  // follows the links an output follows, and no other.
  VYR_TRY_ASSIGN(fd, vyr_support::files::open_shared_file(path, fmt::format("open device lock {}", path)));
  // Wrapped at once so the error return below still closes the descriptor.
  DeviceLock lock(fd);
  VYR_INFO(target, "waiting for hardware ownership", vyr_support::log::field("path", path));
  int result;
  // A signal can interrupt the blocking wait with EINTR, so the wait is retried; any other failure
  // ends it.
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(vyr_support::files::os_failure("acquire hardware ownership", errno));
  VYR_INFO(target, "acquired hardware ownership", vyr_support::log::field("path", path));
  return std::optional<DeviceLock>(std::move(lock));
}

}  // namespace vyr_e2e_test
