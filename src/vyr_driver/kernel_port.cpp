// The port over the kernel driver: libc open, ioctl and mmap on the character
// device, and volatile 32-bit accesses of the mapped register window.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "vyr_driver/port.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_driver {

namespace {

// Owns one descriptor and one mapping and releases each at most once, because close and
// unmap_window reset their members. Opening or mapping twice is fatal rather than returned as an
// error code.
class KernelDriverPort final : public KernelPort {
 public:
  ~KernelDriverPort() override {
    // The mapping is removed while its descriptor is still open.
    unmap_window();
    close();
  }

  int open(const char* path) override {
    if (fd_ >= 0) vyr_support::fatal("kernel port opened twice");
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // Failures are returned as errno values and success as 0.
    if (fd < 0) return errno;
    fd_ = fd;
    return 0;
  }

  int map_window() override {
    if (fd_ < 0 || window_ != nullptr) vyr_support::fatal("register window mapped without an open device or twice");
    void* window = ::mmap(nullptr, register_window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (window == MAP_FAILED) return errno;
    window_ = static_cast<volatile uint32_t*>(window);
    return 0;
  }

  int request(unsigned long number, uintptr_t argument) override {
    if (fd_ < 0) vyr_support::fatal("kernel request without an open device");
    // Cleared so that a stale errno from an earlier call cannot be reported for this ioctl.
    errno = 0;
    if (::ioctl(fd_, number, argument) != 0) {
      // A driver that fails without setting errno still reports a failure.
      return errno != 0 ? errno : EIO;
    }
    return 0;
  }

  void unmap_window() override {
    if (window_ == nullptr) return;
    ::munmap(const_cast<uint32_t*>(window_), register_window_bytes);
    window_ = nullptr;
  }

  void close() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  // Each volatile access reaches the mapped window, and word_index aborts the process on any
  // offset outside it.
  uint32_t read32(uint32_t offset) override { return window_[word_index(offset)]; }
  void write32(uint32_t offset, uint32_t value) override { window_[word_index(offset)] = value; }

  Clock& clock() override { return system_clock(); }

 private:
  size_t word_index(uint32_t offset) const {
    // The offset must be 4-byte aligned and leave a whole word inside the window, so the last
    // valid offset is register_window_bytes - 4.
    if (window_ == nullptr || offset % 4 != 0 || offset > register_window_bytes - 4) {
      vyr_support::fatal("register access outside the mapped window");
    }
    return offset / 4;
  }

  int fd_ = -1;
  volatile uint32_t* window_ = nullptr;
};

}  // namespace

std::unique_ptr<KernelPort> make_kernel_driver_port() { return std::make_unique<KernelDriverPort>(); }

}  // namespace vyr_driver
