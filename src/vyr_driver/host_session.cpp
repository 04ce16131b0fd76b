/*
 * Runs the host side of the exchange. make() lays every host page out in one arena, start() and
 * attach() register the pages with the device, and each call runs as invoke_deferred, then
 * drive_handshake, then finish or collect. Every handshake goes through the host_sync register:
 * the host writes 1 to acknowledge, then waits for the register to read 0. pending_ carries a
 * call's output buffer and its captured-slice count from the phase loop to collect, so a new
 * invoke replaces any output still uncollected. Layout and lookup problems become Invalid errors,
 * while broken invariants of validated applications end in fatal.
 */
#include "vyr_driver/host_session.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "vyr_driver/registers.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_driver {

namespace {

constexpr std::string_view target = "vyr_driver";

// A sequentially consistent fence orders the host's plain arena stores and loads against the
// register accesses that hand the arena to and from the device.
void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// A shared callback that does nothing and always succeeds, used wherever the caller gives no poll.
// As a function-local static, references to it stay valid.
const PollCallback& no_poll() {
  static const PollCallback nothing = [](const Device&) -> std::expected<void, DriverError> { return {}; };
  return nothing;
}

}  // namespace

void HostPageRange::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostPageRange").field("offset", offset).field("size", size).finish();
}

// The size is the maximum of host_offset + length over the slices, not their sum: slices {0,4} and
// {8,4} give 12, and an empty list gives 0.
uint64_t host_data_size(std::span<const vyr_package::HostSlice> slices) {
  uint64_t size = 0;
  for (const auto& slice : slices) {
    auto end = vyr_support::checked_add(slice.host_offset, slice.length);
    // Validated applications never overflow here.
    if (!end) vyr_support::fatal("host slice end overflows");
    size = std::max(size, *end);
  }
  return size;
}

// batch_ends holds each batch's exclusive end; batch 0 starts at 0 and batch k at the end of batch
// k-1. With ends {2,5}, batch 1 is [2,5). The caller must pass batch < batch_ends.size().
std::pair<size_t, size_t> host_batch_range(const std::vector<uint32_t>& batch_ends, size_t batch) {
  const size_t start = batch == 0 ? 0 : batch_ends[batch - 1];
  const size_t end = batch_ends[batch];
  if (start > end) vyr_support::fatal("host batch ends decrease");
  return {start, end};
}

std::expected<HostSession, DriverError> HostSession::make(const Device& device, vyr_package::HostExchange exchange) {
  // sysconf returns -1 on failure, which maps to 0, and the other overload rejects 0 as an invalid
  // page size.
  const long page = ::sysconf(_SC_PAGESIZE);
  return make(device, std::move(exchange), page > 0 ? static_cast<uint64_t>(page) : 0);
}

std::expected<HostSession, DriverError> HostSession::make(const Device& device, vyr_package::HostExchange exchange,
                                                          uint64_t os_page_size) {
  // A power of two has a single bit set, so size & (size - 1) is 0: 4096 passes, while 0 and 6144
  // fail.
  if (os_page_size == 0 || (os_page_size & (os_page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  std::map<uint32_t, HostPageRange> pages;
  uint64_t end = 0;
  for (const vyr_package::HostPage& page : exchange.pages) {
    // Each page starts at the previous end rounded up to the page size. With 4096-byte pages,
    // sizes 100 then 5000 land at offsets 0 and 4096, and the arena ends at 9096.
    auto offset = vyr_support::checked_align_up(end, os_page_size);
    auto page_end = offset ? vyr_support::checked_add(*offset, page.size) : std::nullopt;
    if (!page_end) return std::unexpected(DriverError::invalid("host page arena is too large"));
    // emplace keeps the first range for a repeated id. A later duplicate still takes arena space
    // but page_range never finds it.
    pages.emplace(page.id, HostPageRange{*offset, page.size});
    end = *page_end;
  }
  // The arena length must fit in a size_t before it is allocated.
  if (end > SIZE_MAX) return std::unexpected(DriverError::invalid("host page arena is too large"));
  // An exchange with no pages leaves end at 0 and still gets a one-byte arena.
  auto arena = HostBuffer::make(std::max<uint64_t>(end, 1));
  if (!arena) return std::unexpected(arena.error());
  return HostSession(device, std::move(exchange), std::move(*arena), std::move(pages));
}

std::optional<HostPageRange> HostSession::page_range(uint32_t page) const {
  if (auto it = pages_.find(page); it != pages_.end()) return it->second;
  return std::nullopt;
}

std::expected<void, DriverError> HostSession::acknowledge_device() const {
  return device_->write_sync_mark(reg::host_sync, 1);
}

std::expected<void, DriverError> HostSession::wait_host_sync(const PollCallback& poll) const {
  return device_->wait_mark_poll(reg::host_sync, 0, mark_timeout, mark_poll_interval, poll);
}

std::expected<void, DriverError> HostSession::start() {
  VYR_INFO(target, "starting host exchange session", vyr_support::log::field("startup_mark", exchange_.startup_mark));
  // Each step needs the previous one: attach register write, mark set to 1, sync wait, page
  // attachment, acknowledge, second sync wait. Any failure returns at once and leaves the later
  // steps undone.
  if (auto r = device_->write_config(reg::host_attach, reg::host_attach_value); !r) return r;
  // The device expects 1 here; the package's startup mark is only reported.
  if (auto r = device_->set_mark(1); !r) return r;
  if (auto r = wait_host_sync(no_poll()); !r) return r;
  if (auto r = attach(); !r) return r;
  if (auto r = acknowledge_device(); !r) return r;
  if (auto r = wait_host_sync(no_poll()); !r) return r;
  VYR_INFO(target, "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::attach() {
  VYR_INFO(target, "attaching host exchange pages", vyr_support::log::field("pages", exchange_.attach_pages.size()));
  // Releasing first detaches the pages this session held, so ids() afterwards lists only this
  // call's ids. The device is then asked to detach all host buffers.
  attachments_.release();
  // request returns an errno-style code, and any nonzero value is a failure.
  if (int err = device_->request(request::detach_all_host_buffers, 0); err != 0) {
    return std::unexpected(DriverError::io("detach all host buffers", err));
  }
  for (uint32_t id : exchange_.attach_pages) {
    auto range = page_range(id);
    std::expected<void, DriverError> r;
    if (!range) {
      r = std::unexpected(DriverError::invalid(fmt::format("missing host page {}", id)));
    } else if (r = device_->write_config(reg::host_attach, reg::host_attach_value); r) {
      r = device_->attach_buffer(id, arena_.data() + range->offset, range->size);
    }
    if (!r) {
      // Only this call's ids are held: detach them all, last first.
      attachments_.release();
      return r;
    }
    // Only ids that attached successfully are pushed, so ids().size() equals attach_pages.size()
    // just when every page is attached; invoke_deferred relies on this.
    attachments_.push(id);
  }
  return {};
}

std::expected<vyr_package::HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const uint8_t> input) {
  return invoke_deferred(name, input, no_poll());
}

std::expected<vyr_package::HostCall, DriverError> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const uint8_t> input, const PollCallback& poll) {
  return invoke_deferred(name, input, poll);
}

std::expected<void, DriverError> HostSession::write_command(uint32_t command) {
  auto range = page_range(exchange_.command_page);
  if (!range) return std::unexpected(DriverError::invalid("missing command page"));
  auto end = vyr_support::checked_add<uint64_t>(exchange_.command_offset, 4);
  // Validated applications keep the command word inside its page.
  if (!end || *end > range->size) vyr_support::fatal("host command word lies outside its page");
  // The word is stored at command_offset within the command page, and the fence that follows
  // publishes it before any register access.
  vyr_elf::object::store_u32(arena_.data() + range->offset + exchange_.command_offset, command);
  full_fence();
  return {};
}

std::expected<std::span<uint8_t>, DriverError> HostSession::host_slice_range(
    const vyr_package::HostSlice& slice) const {
  auto range = page_range(slice.page);
  if (!range) return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", slice.page)));
  auto end = vyr_support::checked_add(slice.page_offset, slice.length);
  // checked_add catches overflow of page_offset + length before the slice is checked against its
  // page size.
  if (!end || *end > range->size) {
    return std::unexpected(DriverError::invalid(fmt::format("host slice exceeds page {}", slice.page)));
  }
  return arena_.bytes().subspan(range->offset + slice.page_offset, slice.length);
}

std::expected<void, DriverError> HostSession::capture_output(std::span<const vyr_package::HostSlice> slices,
                                                             PendingOutput& out) {
  // Orders the arena reads after the handshake that preceded this capture.
  full_fence();
  for (const vyr_package::HostSlice& slice : slices) {
    auto from = host_slice_range(slice);
    if (!from) return std::unexpected(from.error());
    // The output buffer is as long as the furthest slice end of its call.
    if (slice.host_offset + from->size() > out.bytes.size()) {
      vyr_support::fatal("output slice outside the output buffer of its call");
    }
    std::memcpy(out.bytes.data() + slice.host_offset, from->data(), from->size());
    ++out.captured;
  }
  return {};
}

std::expected<vyr_package::HostCall, DriverError> HostSession::invoke_deferred(std::string_view name,
                                                                               std::span<const uint8_t> input,
                                                                               const PollCallback& poll) {
  // The session counts as attached only when the last attach() pushed every listed id.
  if (attachments_.ids().size() != exchange_.attach_pages.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto found = std::find_if(exchange_.calls.begin(), exchange_.calls.end(),
                            [&](const vyr_package::HostCall& c) { return c.name == name; });
  if (found == exchange_.calls.end())
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  // The HostCall is returned by copy, and the caller passes it back to finish or collect.
  vyr_package::HostCall call = *found;
  const uint64_t input_size = host_data_size(call.input_slices);
  if (input.size() != input_size) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, input_size)));
  }
  // The output buffer is zero-filled up to the furthest output slice end and replaces any earlier
  // pending output.
  pending_ = PendingOutput{std::vector<uint8_t>(host_data_size(call.output_slices), 0), 0};
  // The command word is written before the first phase's wait, so the device can read it at the
  // first handshake.
  if (auto r = write_command(call.command); !r) return std::unexpected(r.error());
  VYR_INFO(target, "invoking host exchange call", vyr_support::log::field("call", call.name),
           vyr_support::log::field("command", call.command), vyr_support::log::field("phases", call.phases));
  if (auto r = drive_handshake(call, input, poll); !r) return std::unexpected(r.error());
  return call;
}

std::expected<void, DriverError> HostSession::drive_handshake(const vyr_package::HostCall& call,
                                                              std::span<const uint8_t> input,
                                                              const PollCallback& poll) {
  const size_t input_batches = call.input_batch_ends.size();
  const size_t output_batches = call.output_batch_ends.size();
  // Each phase waits, moves data on even phases only, acknowledges, then waits again. Even phase
  // 2k writes input batch k while k is below the input batch count; k equal to that count moves
  // nothing; later even phases capture output batch k - input_batches - 1. With 2 input batches
  // and 1 output batch, phases 0 and 2 write inputs, phase 4 moves nothing, and phase 6 captures
  // the output.
  for (uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = wait_host_sync(poll); !r) return r;
    if (phase % 2 == 0) {
      const size_t k = phase / 2;
      if (k < input_batches) {
        auto [start, end] = host_batch_range(call.input_batch_ends, k);
        for (size_t i = start; i < end; ++i) {
          const vyr_package::HostSlice& slice = call.input_slices.at(i);
          auto to = host_slice_range(slice);
          if (!to) return std::unexpected(to.error());
          // Input is read at the slice's host_offset. invoke_deferred already checked that
          // input.size() equals the furthest input slice end, so each read stays within the span.
          std::memcpy(to->data(), input.data() + slice.host_offset, to->size());
        }
      } else if (k > input_batches && k - input_batches - 1 < output_batches) {
        auto [start, end] = host_batch_range(call.output_batch_ends, k - input_batches - 1);
        if (end > call.output_slices.size()) vyr_support::fatal("host output batch beyond its slices");
        auto slices = std::span(call.output_slices).subspan(start, end - start);
        if (auto r = capture_output(slices, *pending_); !r) return r;
      }
      full_fence();
    }
    if (auto r = acknowledge_device(); !r) return r;
    // Only this second wait is rewrapped, as a Timeout naming the call and the phase. Any error
    // from the wait, whatever its kind, becomes a Timeout here.
    if (auto r = wait_host_sync(poll); !r) {
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, r.error().message())));
    }
  }
  return {};
}

std::expected<std::vector<uint8_t>, DriverError> HostSession::finish(const vyr_package::HostCall& call) {
  // The extra acknowledge and wait happen only for calls that have outputs and an odd phase count.
  if (!call.output_slices.empty() && call.phases % 2 == 1) {
    if (auto r = acknowledge_device(); !r) return std::unexpected(r.error());
    if (auto r = wait_host_sync(no_poll()); !r) return std::unexpected(r.error());
  }
  return collect(call);
}

std::expected<std::vector<uint8_t>, DriverError> HostSession::collect(const vyr_package::HostCall& call) {
  // Without pending output, for example on a second collect, every slice is captured into a fresh
  // zeroed buffer.
  PendingOutput out =
      pending_ ? std::move(*pending_) : PendingOutput{std::vector<uint8_t>(host_data_size(call.output_slices), 0), 0};
  // Clearing pending_ means a later collect starts over from a fresh buffer.
  pending_.reset();
  // Copies only the slices the phase loop did not capture, starting at the captured count.
  if (out.captured < call.output_slices.size()) {
    auto rest = std::span(call.output_slices).subspan(out.captured);
    if (auto r = capture_output(rest, out); !r) return std::unexpected(r.error());
  }
  return std::move(out.bytes);
}

}  // namespace vyr_driver
