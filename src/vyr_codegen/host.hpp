// Host exchange planning: how the bytes of a package's weight, input and
// output bindings travel between host memory and tile memory. Binding pieces
// are cut into chunks of at most 4096 bytes, grouped into batches in which
// each tile moves at most one chunk through its own 4096-byte slot of the host
// page arena, and every tile of the board gets one host exchange program per
// batch, the data words those programs read and a 12-byte descriptor per
// active batch, placed in its tile memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_codegen::host {

using package::PackageResult;

inline constexpr uint32_t chunk_bytes = 4096;
inline constexpr uint32_t aperture_base = 0x50000;
inline constexpr uint32_t send_descriptor_address = 0x50008;
inline constexpr uint32_t closing_address = 0x50160;
inline constexpr uint32_t staging_address = 0x50180;
inline constexpr uint16_t request_group_mask = 0x3D;
inline constexpr uint32_t startup_mark = 23;
inline constexpr uint32_t program_flags = 5;
inline constexpr uint32_t data_flags = 1;

// One chunk of one binding piece before batching.
struct PendingTransfer {
  std::optional<uint32_t> staged_address;
  uint32_t address = 0;
  uint32_t length = 0;
  uint16_t tile = 0;
  bool to_host = false;
  uint64_t host_offset = 0;

  bool operator==(const PendingTransfer&) const = default;
};

// One chunk inside a batch. Staged host-to-tile chunks arrive at the staging
// buffer (`address`) and the tile runtime copies them to `staged_address`.
struct Transfer {
  std::optional<uint32_t> staged_address;
  uint32_t address = 0;
  uint32_t arena_offset = 0;  // of the tile's slot, as the device addresses the arena
  uint32_t length = 0;
  uint16_t tile = 0;
  bool to_host = false;

  bool operator==(const Transfer&) const = default;
};

using Batch = std::vector<Transfer>;
// Physical tile id to its slot in host page 1, numbered in ascending tile order.
using SlotTable = std::map<uint16_t, uint32_t>;

struct Batches {
  std::vector<Batch> batches;
  std::vector<vyr_package::HostSlice> slices;
  std::vector<uint32_t> ends;  // cumulative slice counts per batch
};

// One tile's free data ranges; allocations take the best fitting range.
class DataArena {
 public:
  explicit DataArena(std::vector<memory::Range> ranges) : ranges_(std::move(ranges)) {}
  // A new 4-aligned allocation of `size` bytes.
  PackageResult<uint32_t> allocate(uint32_t size);
  const std::vector<memory::Range>& ranges() const { return ranges_; }

 private:
  std::vector<memory::Range> ranges_;
};

// What one tile does in every batch and what it stores for it.
struct TilePlan {
  std::vector<supervisor::HostPhase> phases;
  std::vector<vyr_package::Segment> segments;
  uint32_t data_bytes = 0;
  uint32_t program_end = 0;
};

struct HostPackagePlan {
  std::vector<supervisor::HostProgram> programs;        // by physical tile id
  std::vector<std::vector<vyr_package::Segment>> data;  // by physical tile id
  vyr_package::HostExchange exchange;
  uint32_t data_bytes = 0;   // the largest per-tile host data byte count
  uint32_t program_end = 0;  // the largest per-tile end of host programs
  uint32_t staging_address = 0;
};

// `value` rounded up to a multiple of `alignment` (a power of two).
PackageResult<uint32_t> align_up(uint32_t value, uint32_t alignment);

// The chunks of one binding list, in order.
PackageResult<std::vector<PendingTransfer>> collect(std::span<const vyr_package::Binding> bindings, bool to_host);
// Cuts one piece into chunks appended to `out`.
PackageResult<void> append_slice(std::vector<PendingTransfer>& out, uint16_t tile, uint32_t address,
                                 uint64_t host_offset, uint64_t length, bool to_host);

// Batch k holds the k-th chunk of every tile with more than k chunks, in
// ascending tile order.
PackageResult<Batches> batch(std::vector<PendingTransfer> pending, const SlotTable& slots);

// The tiles whose exchange requests tile `tile` issues in the batch.
PackageResult<std::vector<uint16_t>> xreq_targets(const Batch& batch, uint16_t tile);

PackageResult<TilePlan> plan_tile(uint16_t tile, std::span<const Batch> batches, uint32_t host_code_base,
                                  std::vector<memory::Range> data_ranges);

// `data_ranges` holds one list of free data ranges per physical tile.
PackageResult<HostPackagePlan> plan(std::span<const vyr_package::Binding> weights,
                                    std::span<const vyr_package::Binding> inputs,
                                    std::span<const vyr_package::Binding> outputs, uint16_t tile_count,
                                    uint32_t host_code_base,
                                    const std::vector<std::vector<memory::Range>>& data_ranges);

}  // namespace vyr_codegen::host
