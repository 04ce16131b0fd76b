// The host side of a loaded application's host exchange: its pages live in
// one pinned arena attached with the kernel driver; each host call writes its
// command word and steps through its phases, one handshake on the host sync
// register per phase, moving input batches into the pages and output batches
// out of them between handshakes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyr_driver/device.hpp"
#include "vyr_driver/error.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_driver {

// Where a host page lives in the arena.
struct HostPageRange {
  uint64_t offset = 0;  // a multiple of the OS page size
  uint64_t size = 0;
  bool operator==(const HostPageRange&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

class HostSession {
 public:
  static std::expected<HostSession, DriverError> make(const Device& device, vyr_package::HostExchange exchange);
  // The same with a given OS page size.
  static std::expected<HostSession, DriverError> make(const Device& device, vyr_package::HostExchange exchange,
                                                      uint64_t os_page_size);

  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) = delete;

  // The startup handshake, attaching every page on the way.
  std::expected<void, DriverError> start();
  // Detaches whatever is attached and attaches every `attach_pages` id.
  std::expected<void, DriverError> attach();

  // Runs one host call and returns it resolved; its outputs wait for
  // `finish` or `collect`.
  std::expected<vyr_package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                              std::span<const uint8_t> input);
  // The same, running `poll` during every wait of the phase loop.
  std::expected<vyr_package::HostCall, DriverError> invoke_streaming_deferred_with_poll(std::string_view name,
                                                                                        std::span<const uint8_t> input,
                                                                                        const PollCallback& poll);

  // The final acknowledge when the call needs one, then `collect`.
  std::expected<std::vector<uint8_t>, DriverError> finish(const vyr_package::HostCall& call);
  // The call's output bytes, copying every output slice not yet captured.
  std::expected<std::vector<uint8_t>, DriverError> collect(const vyr_package::HostCall& call);

  std::optional<HostPageRange> page_range(uint32_t page) const;
  std::span<uint8_t> arena() const { return arena_.bytes(); }
  const std::vector<uint32_t>& attached_pages() const { return attachments_.ids(); }

 private:
  struct PendingOutput {
    std::vector<uint8_t> bytes;
    size_t captured = 0;  // output slices already copied, in slice order
  };

  HostSession(const Device& device, vyr_package::HostExchange exchange, HostBuffer arena,
              std::map<uint32_t, HostPageRange> pages)
      : device_(&device),
        exchange_(std::move(exchange)),
        arena_(std::move(arena)),
        pages_(std::move(pages)),
        attachments_(device) {}

  std::expected<vyr_package::HostCall, DriverError> invoke_deferred(std::string_view name,
                                                                    std::span<const uint8_t> input,
                                                                    const PollCallback& poll);
  std::expected<void, DriverError> write_command(uint32_t command);
  std::expected<void, DriverError> drive_handshake(const vyr_package::HostCall& call, std::span<const uint8_t> input,
                                                   const PollCallback& poll);
  std::expected<std::span<uint8_t>, DriverError> host_slice_range(const vyr_package::HostSlice& slice) const;
  std::expected<void, DriverError> capture_output(std::span<const vyr_package::HostSlice> slices, PendingOutput& out);
  std::expected<void, DriverError> acknowledge_device() const;
  std::expected<void, DriverError> wait_host_sync(const PollCallback& poll) const;

  const Device* device_;
  vyr_package::HostExchange exchange_;
  // The arena outlives the attachments of its pages: members are destroyed
  // in reverse order.
  HostBuffer arena_;
  std::map<uint32_t, HostPageRange> pages_;
  BufferAttachments attachments_;
  std::optional<PendingOutput> pending_;
};

// Bytes of a call's input or output buffer: the furthest slice end.
uint64_t host_data_size(std::span<const vyr_package::HostSlice> slices);

// Slices [start, end) of batch `batch` of a list of cumulative batch ends.
std::pair<size_t, size_t> host_batch_range(const std::vector<uint32_t>& batch_ends, size_t batch);

}  // namespace vyr_driver
