/*
 * Frames tile images and loads a packaged application onto the card through a bootloader.
 * Loader::make keeps the single matching load segment of a bootloader ELF file, padded with zeros
 * to whole frames. load validates the package and initializes tile memory with that image. It then
 * attaches one pinned transport buffer and, for each batch of tiles, fills that buffer with a
 * descriptor table and the tiles' frames before doing the loader mark handshake. An all-0xFF
 * sentinel, a second handshake and a final mark then complete the load. ExchangeBufferGuard puts
 * both exchange banks into their loading values and restores them on request.
 */
#include "vyr_driver/loader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "vyr_driver/registers.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/program_headers.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_driver {

namespace {

constexpr std::string_view target = "vyr_driver";
using vyr_elf::object::store_u32;

// Registers with fixed, valid offsets.
void write_fixed(const Device& device, uint32_t offset, uint32_t value) {
  // The offsets passed here are constants, so a rejection is treated as fatal rather than
  // returned.
  if (!device.write_config(offset, value)) vyr_support::fatal("fixed register offset rejected");
}
uint32_t read_fixed(const Device& device, uint32_t offset) {
  auto value = device.read_config(offset);
  if (!value) vyr_support::fatal("fixed register offset rejected");
  return *value;
}

// Ceiling division: an image of frame_payload_bytes + 1 bytes needs 2 frames, and an empty image
// needs 0.
size_t frame_count(size_t image_bytes) { return (image_bytes + frame_payload_bytes - 1) / frame_payload_bytes; }

// Writes the frames of a non-empty image into `out`, which holds exactly
// frame_count(image.size()) zeroed frames.
void write_frames(uint32_t tile, std::span<const uint8_t> image, std::span<uint8_t> out) {
  const size_t frames = frame_count(image.size());
  for (size_t k = 0; k < frames; ++k) {
    uint8_t* frame = out.data() + k * frame_bytes;
    // Each frame's header holds the frame index, the tile and the last-frame flag, which is set
    // only on the final frame, followed by a zero word.
    store_u32(frame, static_cast<uint32_t>(k));
    store_u32(frame + 4, tile);
    store_u32(frame + 8, k + 1 == frames ? frame_last_flag : 0);
    store_u32(frame + 12, 0);
    const size_t start = k * frame_payload_bytes;
    // The final frame copies only the bytes that remain. The rest of its payload keeps the zeros
    // that the caller must provide.
    const size_t length = std::min(frame_payload_bytes, image.size() - start);
    std::memcpy(frame + frame_payload_offset, image.data() + start, length);
    // Every frame, the short final one included, gets 0xFF in the bytes after its payload area.
    std::memset(frame + frame_payload_offset + frame_payload_bytes, 0xFF,
                frame_bytes - frame_payload_offset - frame_payload_bytes);
  }
}

// Waits for the loader mark register to read 0; a timeout gets `label`.
std::expected<void, DriverError> wait_loader_mark(const Device& device, const std::string& label) {
  auto r = device.wait_mark(reg::loader_mark, 0, mark_timeout);
  // Only the timeout is labelled. The original message is embedded after `label`.
  if (!r) return std::unexpected(DriverError::timeout(fmt::format("{}: {}", label, r.error().message())));
  return {};
}

// The loader mark handshake: write 1, posting read, wait for 0.
std::expected<void, DriverError> loader_handshake(const Device& device, const std::string& label) {
  // A failure of set_mark is returned unchanged, without the label.
  if (auto r = device.set_mark(1); !r) return r;
  return wait_loader_mark(device, label);
}

// Every image must begin where the bootloader writes it. Checked for all
// tiles before the card is touched, so a bad package changes nothing.
std::expected<void, DriverError> check_image_starts(const vyr_package::Application& app) {
  for (const vyr_package::TileImage& tile : app.tiles) {
    std::optional<uint32_t> lowest;
    for (const vyr_package::Segment& segment : tile.segments) {
      lowest = lowest ? std::min(*lowest, segment.address) : segment.address;
    }
    // A tile with no segments leaves `lowest` empty, so it fails this check and the message shows
    // the empty value.
    if (lowest != secondary_loader_address) {
      return std::unexpected(
          DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                           tile.physical_tile, vyr_support::debug(lowest), secondary_loader_address)));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<uint8_t>, DriverError> frame_tile(uint32_t tile, std::span<const uint8_t> image) {
  // Rejected here because write_frames requires a non-empty image.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<uint8_t> frames(frame_count(image.size()) * frame_bytes, 0);
  write_frames(tile, image, frames);
  return frames;
}

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device)
    : device_(device), saved_control_(read_fixed(device, reg::control)) {
  for (uint32_t bank : {reg::exchange_bank_a, reg::exchange_bank_b}) {
    for (uint32_t i = 0; i < reg::exchange_bank_registers; ++i) {
      write_fixed(device_, bank + reg::exchange_bank_stride * i, reg::exchange_loading_value);
    }
  }
  // The read-back that follows makes sure the control write has reached the card before the
  // constructor returns.
  write_fixed(device_, reg::control, saved_control_ & ~reg::control_loading_clear);
  (void)read_fixed(device_, reg::control);
}

// Restores bank A only, and leaves bank B and the control register at their loading values.
void ExchangeBufferGuard::restore_bank_a() {
  for (uint32_t i = 0; i < reg::exchange_bank_registers; ++i) {
    write_fixed(device_, reg::exchange_bank_a + reg::exchange_bank_stride * i, reg::exchange_bank_a_restore);
  }
}

void ExchangeBufferGuard::restore_all() {
  restore_bank_a();
  for (uint32_t i = 0; i < reg::exchange_bank_registers; ++i) {
    write_fixed(device_, reg::exchange_bank_b + reg::exchange_bank_stride * i, reg::exchange_bank_b_restore);
  }
  // The control register is written last, after both banks.
  write_fixed(device_, reg::control, saved_control_);
  (void)read_fixed(device_, reg::control);
}

std::expected<Loader, DriverError> Loader::make(const Device& device, std::span<const uint8_t> bootloader_file) {
  namespace obj = vyr_elf::object;
  auto headers = obj::program_headers(bootloader_file);
  if (!headers) return std::unexpected(DriverError::elf(headers.error()));
  const obj::ProgramHeader* found = nullptr;
  for (const obj::ProgramHeader& segment : *headers) {
    // Only load segments at bootloader_address with a non-zero memory size count. A second match
    // is an error, not a choice.
    if (segment.type != obj::pt_load || segment.virtual_address != bootloader_address || segment.memory_size == 0) {
      continue;
    }
    if (found) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    found = &segment;
  }
  if (!found) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  // The limit applies to the file bytes, which are all that is copied.
  if (found->file_size > bootloader_maximum_bytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // The reader checked that the segment's file bytes lie inside the file.
  auto bytes = bootloader_file.subspan(found->offset, found->file_size);
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  // Pads with zeros to a multiple of frame_bytes: a segment of frame_bytes + 1 bytes becomes 2 ·
  // frame_bytes.
  image.resize((image.size() + frame_bytes - 1) / frame_bytes * frame_bytes, 0);
  return Loader(device, std::move(image));
}

std::expected<void, DriverError> Loader::load(const vyr_package::Application& app, uint32_t final_mark) const {
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) return std::unexpected(DriverError::package(valid.error()));
  const size_t tile_count = app.tiles.size();
  VYR_INFO(target, "loading application", vyr_support::log::field("tile_count", tile_count),
           vyr_support::log::field("final_mark", final_mark));
  // A load needs a positive whole number of batches within maximum_loader_tiles. For example, if
  // loader_batch_tiles were 4, then 6 tiles would be rejected.
  if (tile_count == 0 || tile_count % loader_batch_tiles != 0 || tile_count > maximum_loader_tiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = check_image_starts(app); !r) return r;
  // The whole board's images take seconds to reach the card: until they
  // have, a load that runs longer than the progress interval says how many
  // tiles it loaded, as the compile and the run do.
  std::atomic<size_t> tiles_loaded{0};
  // Held in an optional so it can be reset after the last batch, which ends its reports before the
  // sentinel and the start.
  std::optional<vyr_support::progress::Heartbeat> loading;
  loading.emplace(target, "application load running",
                  std::vector{vyr_support::log::field("tile_count", tile_count)},
                  [&tiles_loaded] {
                    return std::vector{vyr_support::log::field("tiles_loaded", tiles_loaded.load())};
                  });
  // Every tile's memory is first given the bootloader image that make prepared.
  if (auto r = device.initialize_tile_memory(static_cast<uint32_t>(tile_count), image_); !r) return r;
  write_fixed(device, reg::host_attach, reg::host_attach_value);

  // Destroyed in reverse order on every exit: the guard restores the
  // registers, the attachment is detached, then the buffer is unmapped.
  auto buffer = HostBuffer::make(transport_buffer_bytes);
  if (!buffer) return std::unexpected(buffer.error());
  BufferAttachments attachments(device);
  if (auto r = device.attach_buffer(0, buffer->data(), buffer->size()); !r) return r;
  attachments.push(0);
  ExchangeBufferGuard guard(device);
  // Bank A is set back right away, while bank B keeps its loading value until restore_all.
  guard.restore_bank_a();

  std::span<uint8_t> transport = buffer->bytes();
  size_t used = 0;  // bytes written by the previous batch; the rest is still zero
  for (size_t batch = 0; batch < tile_count / loader_batch_tiles; ++batch) {
    // Clears only the bytes the previous batch wrote. On the first batch `used` is 0, so nothing
    // is cleared.
    std::memset(transport.data(), 0, used);
    // The descriptor area at the start holds 8 bytes per slot, giving the frames' offset and their
    // count. The frames themselves start after this area.
    size_t position = descriptor_area_bytes;
    for (uint32_t slot = 0; slot < loader_batch_tiles; ++slot) {
      const vyr_package::TileImage& tile = app.tiles[batch * loader_batch_tiles + slot];
      auto image = app.tile_image(tile.physical_tile);
      if (!image) return std::unexpected(DriverError::package(image.error()));
      // Images shorter than minimum_image_bytes are padded with zeros before they are counted in
      // frames.
      if (image->size() < minimum_image_bytes) image->resize(minimum_image_bytes, 0);
      const size_t frames = frame_count(image->size());
      if (frames > maximum_image_frames) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
            "beyond 0x{:x}",
            tile.physical_tile, frames, maximum_image_frames,
            secondary_loader_address + maximum_image_frames * frame_payload_bytes)));
      }
      // Frames fit: 4096 + 64 * 643 frames never exceeds the buffer.
      const size_t length = frames * frame_bytes;
      store_u32(transport.data() + 8 * slot, static_cast<uint32_t>(position));
      store_u32(transport.data() + 8 * slot + 4, static_cast<uint32_t>(frames));
      write_frames(tile.physical_tile, *image, transport.subspan(position, length));
      position += length;
    }
    used = position;
    // Orders every write to the transport buffer before the handshake's register write.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    VYR_DEBUG(target, "submitting application tile batch", vyr_support::log::field("batch", batch),
              vyr_support::log::field("first_tile", batch * loader_batch_tiles),
              vyr_support::log::field("transport_bytes", position));
    if (auto r = loader_handshake(device, fmt::format("bootloader batch {}", batch)); !r) return r;
    // Counted only after the card acknowledged the batch.
    tiles_loaded += loader_batch_tiles;
  }
  // Starting the tiles is the run's own: it reports as the card runs them.
  loading.reset();

  // The execute sentinel: every descriptor reads 0xFFFFFFFF.
  std::memset(transport.data(), 0xFF, transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The previous mark must read 0 before the sentinel handshake writes 1.
  if (auto r = wait_loader_mark(device, "before execute sentinel"); !r) return r;
  if (auto r = loader_handshake(device, "execute sentinel"); !r) return r;
  // A final_mark of 0 means the batch count: 8 tiles in batches of 4 give mark 2.
  const uint32_t mark = final_mark != 0 ? final_mark : static_cast<uint32_t>(tile_count / loader_batch_tiles);
  if (auto r = device.set_mark(mark); !r) return r;
  if (auto r = wait_loader_mark(device, "application initial sync"); !r) return r;
  // Reached only on success, so the bank and control restore happens after the initial sync has
  // completed.
  guard.restore_all();
  VYR_INFO(target, "application loaded and initial synchronization completed",
           vyr_support::log::field("tile_count", tile_count));
  return {};
}

}  // namespace vyr_driver
