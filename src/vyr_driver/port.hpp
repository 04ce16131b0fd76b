// The kernel port: the one seam between the driver's algorithms and the card.
// It is the thinnest layer above the system calls: open and close the device
// file, issue a request, map and unmap the register window, and 32-bit
// register access inside the mapped window. The device path picks the
// implementation: "/dev/..." paths reach the kernel driver through libc;
// other implementations (a simulated card) register a path prefix, and may
// register a check that refuses a path before anything is opened.
//
// Every port also carries the monotonic clock and the sleep that bounded
// waits use, so that a port whose time is virtual makes long timeouts cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vyr_driver {

// Bytes of the configuration register window.
inline constexpr uint32_t register_window_bytes = 0x80000;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and a real sleep.
Clock& system_clock();

class KernelPort {
 public:
  virtual ~KernelPort() = default;

  // Each call returns 0 or the errno of the failed system call.
  virtual int open(const char* path) = 0;  // read/write, close-on-exec
  virtual int map_window() = 0;            // register_window_bytes, shared, at offset 0
  virtual int request(unsigned long number, uintptr_t argument) = 0;
  virtual void unmap_window() = 0;
  virtual void close() = 0;

  // One 32-bit access of the mapped window; the caller passes an aligned
  // offset inside the window (anything else is a broken invariant).
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;

  virtual Clock& clock() = 0;
};

using PortFactory = std::function<std::unique_ptr<KernelPort>()>;
// Why a port would not open a device path (a fixed text that names the part
// of the path at fault and what the port accepts there), or nothing.
using PathCheck = std::function<std::expected<void, std::string>(std::string_view path)>;

// Makes paths starting with `prefix` open through ports made by `factory`,
// once `check` (when given) accepts them; a later registration of the same
// prefix replaces the earlier one.
void register_port_prefix(std::string prefix, PortFactory factory, PathCheck check = {});

// The registered check of the path's port: paths of the kernel driver's port
// and of ports without a check are never refused here.
std::expected<void, std::string> check_port_path(std::string_view path);

// The port for a device path: the registered prefix it starts with, else the
// kernel driver's port.
std::unique_ptr<KernelPort> port_for_path(std::string_view path);

// The port over the kernel driver's character device.
std::unique_ptr<KernelPort> make_kernel_driver_port();

}  // namespace vyr_driver
