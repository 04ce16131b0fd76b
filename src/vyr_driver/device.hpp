// The handle on one opened card: the kernel port of its character device with
// the mapped configuration register window, checked 32-bit register access,
// host buffer attachment, the configuration image replay and the HSP mark
// handshakes, and the autoloader that writes the tile bootloader.
//
// Every operation blocks the calling thread until the card answers or a
// bounded wait ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_driver/error.hpp"
#include "vyr_driver/port.hpp"
#include "vyr_driver/tile_debug.hpp"

namespace vyr_driver {

class Device;

// Runs between register reads while a mark wait has not seen its value; an
// error ends the wait.
using PollCallback = std::function<std::expected<void, DriverError>(const Device&)>;

inline constexpr std::chrono::milliseconds mark_timeout{10'000};
inline constexpr std::chrono::microseconds mark_poll_interval{100};
inline constexpr std::chrono::milliseconds autoloader_timeout{2'000};
inline constexpr std::chrono::milliseconds tile_debug_timeout{100};

// The largest configuration image worth reading: its 12-byte header and an
// 8-byte entry for every 32-bit register of the window (1,048,588 bytes).
inline constexpr uint64_t configuration_image_maximum_bytes = 12 + 8 * uint64_t{register_window_bytes / 4};

// Blocks every signal on the calling thread; threads created afterwards
// inherit the mask, so no signal interrupts a blocking kernel request.
std::expected<void, DriverError> block_device_interrupt_signals();

class Device {
 public:
  // Opens the card at `path`, once `check_path` accepts it.
  static std::expected<Device, DriverError> open(std::string_view path);
  // Refuses a path that cannot name a card before anything is opened: a NUL
  // in it (`Invalid`), or a path its port's check refuses (`Io` "open VYR
  // device" over the path and the port's reason). Other faults show only
  // when the card is opened.
  static std::expected<void, DriverError> check_path(std::string_view path);

  Device(Device&& other) noexcept = default;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the register window, then closes the device file.
  ~Device();

  std::expected<void, DriverError> initialize() const;

  std::expected<uint32_t, DriverError> read_config(uint32_t offset) const;
  std::expected<void, DriverError> write_config(uint32_t offset, uint32_t value) const;

  // Attaches host memory under `id`; the caller records `id` in its
  // BufferAttachments once this succeeds.
  std::expected<void, DriverError> attach_buffer(uint32_t id, const void* address, uint64_t size) const;
  // Detaches `id`; the kernel driver's answer is not needed by any caller.
  void detach_buffer(uint32_t id) const;
  // A request whose argument is a value or an address; 0 or errno.
  int request(unsigned long number, uintptr_t argument) const;

  std::expected<void, DriverError> replay_configuration(std::span<const uint8_t> image) const;
  std::expected<void, DriverError> set_mark(uint32_t mark) const;
  std::expected<void, DriverError> write_sync_mark(uint32_t register_offset, uint32_t mark) const;
  std::expected<void, DriverError> wait_mark(uint32_t register_offset, uint32_t expected,
                                             std::chrono::nanoseconds timeout) const;
  std::expected<void, DriverError> wait_mark_poll(uint32_t register_offset, uint32_t expected,
                                                  std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                                                  const PollCallback& poll) const;

  // Writes the tile bootloader image into the memory of the first `tiles`
  // tiles through the hardware autoloader.
  std::expected<void, DriverError> initialize_tile_memory(uint32_t tiles, std::span<const uint8_t> image) const;
  std::expected<void, DriverError> wait_autoloader() const;

  // --- tile debug access (tiles 0..5119, contexts 0..6) ---
  // Each operation holds the device's debug lock for its whole register
  // sequence, so operations from two threads never interleave.
  std::expected<void, DriverError> execute_tile_instruction(uint16_t tile, uint32_t context, uint32_t word) const;
  std::expected<uint8_t, DriverError> tile_context_state(uint16_t tile, uint32_t context) const;
  std::expected<std::pair<uint32_t, uint32_t>, DriverError> tile_exchange_state(uint16_t tile) const;
  std::expected<TileExchangeReceiveError, DriverError> tile_exchange_receive_error(uint16_t tile) const;
  std::expected<void, DriverError> clear_tile_exception(uint16_t tile, uint32_t context) const;
  std::expected<uint32_t, DriverError> read_tile_program_counter(uint16_t tile, uint32_t context) const;
  std::expected<uint32_t, DriverError> read_tile_context_status(uint16_t tile, uint32_t context) const;
  std::expected<uint32_t, DriverError> read_tile_m_register(uint16_t tile, uint32_t context, uint32_t index) const;
  // A word of tile memory, read in context 0.
  std::expected<uint32_t, DriverError> read_tile_word(uint16_t tile, uint32_t address) const;
  std::expected<void, DriverError> write_tile_word_from_stopped_context(uint16_t tile, uint32_t context,
                                                                        uint32_t address, uint32_t value) const;
  std::expected<std::vector<uint32_t>, DriverError> read_tile_words_from_inactive_context(uint16_t tile,
                                                                                          uint32_t context,
                                                                                          uint32_t address,
                                                                                          uint32_t count) const;
  std::expected<std::vector<uint32_t>, DriverError> read_tile_words_at_addresses_from_inactive_context(
      uint16_t tile, uint32_t context, std::span<const uint32_t> addresses) const;

  Clock& clock() const { return port_->clock(); }

 private:
  explicit Device(std::unique_ptr<KernelPort> port)
      : port_(std::move(port)), debug_lock_(std::make_unique<std::recursive_mutex>()) {}
  // The register write followed by a posting read of the same register.
  void write_posted(uint32_t offset, uint32_t value) const;

  struct TemporaryStop;
  std::expected<TemporaryStop, DriverError> begin_stop(uint16_t tile, uint32_t context, bool idle_is_stopped) const;
  void end_stop(uint16_t tile, uint32_t context, const TemporaryStop& stop) const;
  std::expected<uint32_t, DriverError> read_tile_special_in_context(uint16_t tile, uint32_t context,
                                                                    uint32_t selector) const;
  std::expected<uint32_t, DriverError> read_tile_word_from_context(uint16_t tile, uint32_t context,
                                                                   uint32_t address) const;
  std::expected<uint32_t, DriverError> read_tile_word_without_save(uint16_t tile, uint32_t context,
                                                                   uint32_t address) const;
  std::expected<uint32_t, DriverError> read_m_through_data(uint16_t tile, uint32_t context, uint32_t index) const;
  std::expected<void, DriverError> set_m_through_data(uint16_t tile, uint32_t context, uint32_t word,
                                                      uint32_t value) const;
  // Runs `body` with the context halted, stopping it first when it runs (an
  // idle context counts as halted when asked) and releasing it afterwards.
  template <class T, class Body>
  std::expected<T, DriverError> while_stopped(uint16_t tile, uint32_t context, bool idle_is_stopped, Body body) const;
  // Runs `body` with $m0 (and $m1 when asked) saved and restored around it.
  template <class T, class Body>
  std::expected<T, DriverError> with_saved_registers(uint16_t tile, uint32_t context, bool save_m1, Body body) const;

  std::unique_ptr<KernelPort> port_;
  std::unique_ptr<std::recursive_mutex> debug_lock_;
};

// Pinned host memory: an anonymous private mapping, pre-faulted and zeroed.
class HostBuffer {
 public:
  static std::expected<HostBuffer, DriverError> make(size_t bytes);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() const { return {data_, size_}; }

 private:
  HostBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The host buffer ids attached with the kernel driver, in attach order.
// Releasing (or destroying) detaches them last first, ignoring the answers.
class BufferAttachments {
 public:
  explicit BufferAttachments(const Device& device) : device_(&device) {}
  BufferAttachments(BufferAttachments&& other) noexcept : device_(other.device_), ids_(std::exchange(other.ids_, {})) {}
  BufferAttachments& operator=(BufferAttachments&&) = delete;
  BufferAttachments(const BufferAttachments&) = delete;
  BufferAttachments& operator=(const BufferAttachments&) = delete;
  ~BufferAttachments() { release(); }

  void push(uint32_t id) { ids_.push_back(id); }
  void release();
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  const Device* device_;
  std::vector<uint32_t> ids_;
};

}  // namespace vyr_driver
