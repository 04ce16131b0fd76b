/*
 * Implements the Device handle's lifetime and its plain operations. Opening checks the path, opens
 * and maps the port, then attaches the card; the destructor unmaps and closes whatever port a
 * Device still owns. Configuration access checks each offset before any register is touched, and
 * kernel requests return errno values that each caller labels with the operation that failed.
 * initialize runs a fixed chain of requests around an ICU mailbox reset and stops at the first
 * failure. HostBuffer owns an mmap'd region, and BufferAttachments detaches its recorded ids
 * through its Device, newest first.
 */
#include "vyr_driver/device.hpp"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "vyr_driver/registers.hpp"
#include "vyr_package/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/log.hpp"

namespace vyr_driver {

namespace {

constexpr std::string_view target = "vyr_driver";
// The label of every failure to open the card, a refused path included.
constexpr std::string_view open_operation = "open VYR device";

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Each pass copies the valid prefix, appends one U+FFFD and skips the bad bytes, so
  // "refusing:\xff" becomes "refusing:" followed by U+FFFD, as the tests expect.
  while (!text.empty()) {
    auto bad = vyr_package::check_utf8(text);
    if (!bad) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, bad->valid_up_to()));
    out.append("\xEF\xBF\xBD");
    // Without an error length the rest of the text is an unfinished sequence, so the whole tail is
    // skipped and one replacement stands for it.
    size_t skip = bad->error_len() ? *bad->error_len() : text.size() - bad->valid_up_to();
    text.remove_prefix(bad->valid_up_to() + skip);
  }
  return out;
}

std::expected<void, DriverError> check_offset(uint32_t offset) {
  // Offsets must be 4-byte aligned and not past reg::last_offset: 0x2002 fails the alignment test,
  // and the tests show 0x7FFFC accepted and 0x80000 refused.
  if (offset % 4 != 0 || offset > reg::last_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

}  // namespace

std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  // sigfillset reports failure through errno, unlike the call below.
  if (sigfillset(&all) != 0) return std::unexpected(DriverError::io("block device interrupt signals", errno));
  // pthread_sigmask returns its error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", rc));
  }
  return {};
}

std::expected<void, DriverError> Device::check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  // A path the port refuses fails to open as a missing device node does,
  // with the path and the port's reason (what it accepts) in place of the
  // system's error.
  if (auto accepted = check_port_path(path); !accepted) {
    // Both the path and the port's reason may hold bytes that are not UTF-8, so both are made
    // lossy before they go into the message.
    const auto reason = fmt::format("\"{}\": {}", lossy_utf8(path), lossy_utf8(accepted.error()));
    // An IoError built from text carries no system error number, so the resulting error's os_error
    // is 0.
    return std::unexpected(DriverError::io(open_operation, vyr_support::files::IoError::other(reason)));
  }
  return {};
}

std::expected<Device, DriverError> Device::open(std::string_view path) {
  VYR_INFO(target, "opening VYR device", vyr_support::log::field("path", path));
  // Checking first means a refused path never reaches the port factory, so nothing is created or
  // opened.
  if (auto accepted = check_path(path); !accepted) return std::unexpected(accepted.error());
  // check_path has already refused any NUL, so c_str() hands open the whole path.
  std::string c_path(path);

  std::unique_ptr<KernelPort> port = port_for_path(path);
  if (int err = port->open(c_path.c_str()); err != 0) return std::unexpected(DriverError::io(open_operation, err));
  // The Device does not exist yet, so a failed map must close the port by hand; there is no window
  // to unmap.
  if (int err = port->map_window(); err != 0) {
    port->close();
    return std::unexpected(DriverError::io("map configuration BAR", err));
  }
  // From here the Device owns the port: an early return unmaps and closes.
  Device device(std::move(port));
  // Attach comes before set ID; a failure in either returns, and the local Device's destructor
  // then unmaps and closes.
  if (int err = device.request(request::attach_vyr, 0); err != 0) {
    return std::unexpected(DriverError::io("attach VYR", err));
  }
  if (int err = device.request(request::set_vyr_id, 0); err != 0) {
    return std::unexpected(DriverError::io("set VYR ID", err));
  }
  // The path is logged a second time only once attach and set ID have both succeeded.
  VYR_INFO(target, "VYR device attached", vyr_support::log::field("path", lossy_utf8(c_path.c_str())));
  return device;
}

Device::~Device() {
  // A moved-from Device holds a null port, so only the Device that owns the port releases it.
  if (!port_) return;
  port_->unmap_window();
  port_->close();
}

// The port's 0 or errno comes back unchanged; each caller attaches its own label.
int Device::request(unsigned long number, uintptr_t argument) const { return port_->request(number, argument); }

std::expected<void, DriverError> Device::initialize() const {
  VYR_INFO(target, "initializing VYR device");
  // step turns a nonzero errno into an Io error named after the step, so the caller can tell which
  // of the six requests failed.
  auto step = [&](std::string_view label, unsigned long number,
                  uintptr_t argument) -> std::expected<void, DriverError> {
    if (int err = request(number, argument); err != 0) return std::unexpected(DriverError::io(label, err));
    return {};
  };
  if (auto r = step("stop monitoring", request::stop_monitoring, 0); !r) return r;

  std::array<uint32_t, 5> icu_request{icu_reset_request, 0, 0, 0, 0};
  std::array<uint32_t, 5> icu_response{};
  // The message carries only the addresses of the two five-word arrays, which stay on this frame
  // until the request returns.
  IcuMailboxMessage message{reinterpret_cast<uintptr_t>(icu_request.data()),
                            reinterpret_cast<uintptr_t>(icu_response.data())};
  if (auto r = step("ICU mailbox transaction", request::icu_mailbox, reinterpret_cast<uintptr_t>(&message)); !r) {
    return r;
  }
  // Only the upper 16 bits of the first reply word are compared, so the lower half may hold
  // anything.
  if (icu_response[0] >> 16 != icu_reset_reply) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = step("start monitoring", request::start_monitoring, 0); !r) return r;
  if (auto r = step("accumulate errors", request::accumulate_errors, 0); !r) return r;
  if (auto r = step("notify reset", request::notify_reset, 0); !r) return r;
  // The request declares an 8-byte argument: hand the kernel 8 zero bytes so
  // it never reads past the identifier.
  uint64_t secondary_id = 0;
  if (auto r = step("set secondary VYR ID", request::set_secondary_vyr_id, reinterpret_cast<uintptr_t>(&secondary_id));
      !r) {
    return r;
  }
  VYR_INFO(target, "VYR device initialized");
  return {};
}

std::expected<uint32_t, DriverError> Device::read_config(uint32_t offset) const {
  // A bad offset returns before the port is touched, so no register access happens.
  if (auto r = check_offset(offset); !r) return std::unexpected(r.error());
  return port_->read32(offset);
}

std::expected<void, DriverError> Device::write_config(uint32_t offset, uint32_t value) const {
  if (auto r = check_offset(offset); !r) return r;
  port_->write32(offset, value);
  return {};
}

void Device::write_posted(uint32_t offset, uint32_t value) const {
  // The read of the same register follows the write so that the write is pushed out to the card
  // before this returns.
  port_->write32(offset, value);
  (void)port_->read32(offset);
}

std::expected<void, DriverError> Device::attach_buffer(uint32_t id, const void* address, uint64_t size) const {
  // The size check comes first, so 1 << 32 reports too large rather than anything else; the record
  // keeps the size in 32 bits, at most 0xFFFFFFFF.
  if (size > UINT32_MAX) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  // The kernel reads the record through its address during the request, so a stack record that
  // lives until the call returns is enough.
  HostBufferAttachRecord record{id, static_cast<uint32_t>(size), reinterpret_cast<uintptr_t>(address)};
  if (int err = request(request::attach_host_buffer, reinterpret_cast<uintptr_t>(&record)); err != 0) {
    return std::unexpected(DriverError::io("attach host buffer", err));
  }
  return {};
}

void Device::detach_buffer(uint32_t id) const { (void)request(request::detach_host_buffer, id); }

void BufferAttachments::release() {
  // Popping from the back detaches in reverse attach order, and the emptied list makes a later
  // release, or the destructor, send nothing.
  while (!ids_.empty()) {
    device_->detach_buffer(ids_.back());
    ids_.pop_back();
  }
}

std::expected<HostBuffer, DriverError> HostBuffer::make(size_t bytes) {
  // MAP_POPULATE asks for the pages to be faulted in now; a size of 0 makes mmap fail with EINVAL,
  // as the tests show.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(DriverError::io("allocate pinned host buffer", errno));
  std::memset(p, 0, bytes);
  return HostBuffer(static_cast<uint8_t*>(p), bytes);
}

// Leaves the source with a null pointer and zero size, so its destructor unmaps nothing.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // The self-move check keeps a buffer from unmapping the very mapping it would then keep.
  if (this != &other) {
    // This buffer's own mapping is released before it takes over the other's.
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace vyr_driver
