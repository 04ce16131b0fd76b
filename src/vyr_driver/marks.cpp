// The HSP mark protocol: the host writes a 16-bit mark into a mark register,
// the card takes it and clears the register, the host waits for the value it
// expects. Also the replay of a captured configuration image, which ends with
// both mark registers cleared.
#include <cstring>

#include "vyr_driver/device.hpp"
#include "vyr_driver/registers.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_support/log.hpp"

namespace vyr_driver {

namespace {

// Target name under which this file's log events are filed.
constexpr std::string_view target = "vyr_driver";
// Marks are 16 bits wide. Reads are masked to this value before comparing, and writes above it are
// refused.
constexpr uint32_t max_mark = 0xFFFF;
constexpr char image_magic[8] = {'V', 'Y', 'R', 'C', 'F', 'G', '1', '\0'};
// The header is the 8-byte magic, including its trailing NUL, followed by a 32-bit count of
// register writes.
constexpr size_t image_header = 12;

std::string hex_register(uint32_t offset) { return fmt::format("0x{:x}", offset); }

}  // namespace

std::expected<void, DriverError> Device::replay_configuration(std::span<const uint8_t> image) const {
  using vyr_elf::object::load_u32;
  // The size is checked before `memcmp`, so short input is never read past its end.
  if (image.size() < image_header || std::memcmp(image.data(), image_magic, sizeof image_magic) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  uint32_t count = load_u32(image.data() + 8);
  VYR_INFO(target, "replaying device configuration", vyr_support::log::field("register_writes", count));
  // Each entry is an 8-byte offset/value pair and the size must match exactly; for example, count
  // 3 needs 36 bytes. The product is computed in 64 bits so a huge count cannot wrap.
  if (image.size() != image_header + 8 * static_cast<uint64_t>(count)) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  uint64_t skipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = image.data() + image_header + 8 * static_cast<size_t>(i);
    uint32_t offset = load_u32(entry);
    uint32_t value = load_u32(entry + 4);
    // Captured mark handshakes belong to the session they were captured in.
    if (offset == reg::loader_mark || offset == reg::host_sync) {
      ++skipped;
      continue;
    }
    // The first failing write stops the replay, and the writes already made stay in place. After
    // each write the control register is read and the value discarded.
    if (auto r = write_config(offset, value); !r) return r;
    (void)port_->read32(reg::control);
  }
  // Both mark registers are cleared, including when no captured mark writes were skipped, and only
  // their low 16 bits must read back as zero.
  for (uint32_t mark_register : {reg::loader_mark, reg::host_sync}) {
    port_->write32(mark_register, 0);
    uint32_t observed = port_->read32(mark_register);
    if ((observed & max_mark) != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register {} did not clear: observed {}", hex_register(mark_register), observed)));
    }
  }
  VYR_DEBUG(target, "discarded captured HSP protocol writes",
            vyr_support::log::field("skipped_host_sync_writes", skipped));
  return {};
}

std::expected<void, DriverError> Device::set_mark(uint32_t mark) const {
  // This only ever writes the loader mark register; `write_sync_mark` chooses between the two mark
  // registers.
  if (mark > max_mark) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  write_posted(reg::loader_mark, mark);
  return {};
}

std::expected<void, DriverError> Device::write_sync_mark(uint32_t register_offset, uint32_t mark) const {
  // The mark is checked before the register, so a bad mark with a bad register reports the mark.
  if (mark > max_mark) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (register_offset != reg::loader_mark && register_offset != reg::host_sync) {
    return std::unexpected(DriverError::invalid(
        fmt::format("{} is not an HSP synchronization control register", hex_register(register_offset))));
  }
  write_posted(register_offset, mark);
  return {};
}

std::expected<void, DriverError> Device::wait_mark(uint32_t register_offset, uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  // The static no-op callback gives plain waits the same loop as polled ones.
  static const PollCallback nothing = [](const Device&) -> std::expected<void, DriverError> { return {}; };
  return wait_mark_poll(register_offset, expected, timeout, mark_poll_interval, nothing);
}

std::expected<void, DriverError> Device::wait_mark_poll(uint32_t register_offset, uint32_t expected,
                                                        std::chrono::nanoseconds timeout,
                                                        std::chrono::nanoseconds interval,
                                                        const PollCallback& poll) const {
  VYR_TRACE(
      target, "waiting for HSP mark", vyr_support::log::field("register", hex_register(register_offset)),
      vyr_support::log::field("expected", expected),
      vyr_support::log::field("timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  Clock& time = clock();
  const std::chrono::nanoseconds deadline = time.now() + timeout;
  while (true) {
    // A read failure ends the wait at once with that error.
    auto value = read_config(register_offset);
    if (!value) return std::unexpected(value.error());
    uint32_t observed = *value & max_mark;
    if (observed == expected) {
      VYR_TRACE(target, "observed HSP mark", vyr_support::log::field("register", hex_register(register_offset)),
                vyr_support::log::field("observed", observed));
      return {};
    }
    // The callback runs only after a mismatch, and its failure ends the wait.
    if (auto r = poll(*this); !r) return r;
    // The deadline is checked after a read, so even a zero timeout reads once, and a match on the
    // last read still succeeds.
    if (time.now() >= deadline) {
      return std::unexpected(DriverError::timeout(
          fmt::format("HSP register {}: expected {}, observed {}", hex_register(register_offset), expected, observed)));
    }
    // With a zero interval the loop reads again without sleeping.
    if (interval.count() > 0) time.sleep(interval);
  }
}

}  // namespace vyr_driver
