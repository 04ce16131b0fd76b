// The optional hardware ownership lock: an exclusive advisory lock on a file
// shared by every process of the tool that uses the card, taken only after
// compilation so compiles overlap while device runs take turns.
#pragma once

#include <expected>
#include <optional>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The open, locked lock file; closing it (destruction) releases the lock.
class DeviceLock {
 public:
  explicit DeviceLock(int fd) : fd_(fd) {}
  DeviceLock(DeviceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

 private:
  int fd_;
};

// No lock without --device-lock; otherwise blocks until the lock is held.
std::expected<std::optional<DeviceLock>, vyr_support::AnyError> lock_device(const Arguments& arguments);

}  // namespace vyr_e2e_test
