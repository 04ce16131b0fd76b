// The application loader: the tile bootloader goes into every tile through
// the hardware autoloader; then each tile image travels in 1024-byte frames
// through a pinned transport buffer, 64 tiles per mark handshake, and the
// bootloader on the card writes it at 0x4C010. An execute sentinel and the
// final mark start the application.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vyr_driver/device.hpp"
#include "vyr_driver/error.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_driver {

inline constexpr size_t frame_bytes = 1024;
inline constexpr size_t frame_payload_bytes = 992;
inline constexpr size_t frame_payload_offset = 16;
inline constexpr uint32_t frame_last_flag = 0x08000000;
// Where the bootloader writes a tile image, and its limits.
inline constexpr uint32_t secondary_loader_address = 0x4C010;
inline constexpr size_t minimum_image_bytes = 0x4134;
inline constexpr uint32_t maximum_image_frames = 643;
inline constexpr uint32_t bootloader_address = 0x4C000;
inline constexpr size_t bootloader_maximum_bytes = 4096;
// The largest bootloader file worth reading: an ELF whose loadable bytes fill
// a tile's memory, and as much again for its headers, tables and symbols.
inline constexpr uint64_t bootloader_file_maximum_bytes = 2 * uint64_t{vyr_package::tile_memory_size};
// The transport buffer: a descriptor area of 64 slots, then the frames.
inline constexpr size_t transport_buffer_bytes = 0x2842000;
inline constexpr size_t descriptor_area_bytes = 4096;
inline constexpr uint32_t loader_batch_tiles = 64;
inline constexpr uint32_t maximum_loader_tiles = 2048;

// The frames of one tile image, back to back.
std::expected<std::vector<uint8_t>, DriverError> frame_tile(uint32_t tile, std::span<const uint8_t> image);

// While tile images load, the exchange buffer registers hold their loading
// value and the control register has bits 1 and 10 cleared; the guard puts
// them back when asked and again when destroyed.
class ExchangeBufferGuard {
 public:
  explicit ExchangeBufferGuard(const Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard() { restore_all(); }

  void restore_bank_a();
  void restore_all();

 private:
  const Device& device_;
  uint32_t saved_control_;
};

class Loader {
 public:
  // Takes the bootloader from its ELF file (either class, either byte
  // order): the file bytes of the one loadable segment at 0x4C000,
  // zero-padded to a multiple of 1024.
  static std::expected<Loader, DriverError> make(const Device& device, std::span<const uint8_t> bootloader_file);

  // Loads every tile image of the application and performs the initial
  // synchronisation with `final_mark` (0: one per 64-tile batch).
  std::expected<void, DriverError> load(const vyr_package::Application& app, uint32_t final_mark) const;

  const std::vector<uint8_t>& bootloader_image() const { return image_; }

 private:
  Loader(const Device& device, std::vector<uint8_t> image) : device_(&device), image_(std::move(image)) {}
  const Device* device_;
  std::vector<uint8_t> image_;
};

}  // namespace vyr_driver
