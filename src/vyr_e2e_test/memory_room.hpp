// The room a process's memory limits leave it: the address-space limit
// (RLIMIT_AS, `ulimit -v`) counts every mapping, the data-segment limit
// (RLIMIT_DATA, `ulimit -d`) the private writable ones, and the room a run
// counts is the smaller that either leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr_e2e_test {

// The address space the process has mapped; nothing when it cannot be read.
std::optional<uint64_t> mapped_address_space();

// The address space the process may still map under its limit (RLIMIT_AS,
// as `ulimit -v` sets it); nothing when it has no limit or the size mapped
// cannot be read.
std::optional<uint64_t> address_space_left();

// What Linux counts against the data-segment limit (RLIMIT_DATA, as `ulimit
// -d` sets it), read from `status`, the text of /proc/self/status: its
// VmData line, the private writable mappings that are no stack (the heap,
// the allocator's arenas as far as they are writable, thread stacks and
// anonymous buffers), in bytes. Nothing when the text has no such line or
// the line is not a size in kB.
std::optional<uint64_t> counted_data(std::string_view status);

// counted_data of this process; nothing when it cannot be read.
std::optional<uint64_t> data_segment();

// What the process may still make writable under its data-segment limit;
// nothing when it has no limit or its data cannot be read.
std::optional<uint64_t> data_segment_left();

// The limit that leaves a process its room.
enum class MemoryLimit : uint8_t { AddressSpace, DataSegment };

// The room one limit leaves, in bytes.
struct MemoryRoom {
  MemoryLimit limit = MemoryLimit::AddressSpace;
  uint64_t bytes = 0;
  bool operator==(const MemoryRoom&) const = default;
};

// The smaller of the rooms the address-space and the data-segment limits
// leave (nothing for one not set; vyr_support::smaller_limit), the address
// space's when they are equal; nothing when neither limit is set.
std::optional<MemoryRoom> smaller_room(std::optional<uint64_t> address_space, std::optional<uint64_t> data_segment);

// The room this process has: smaller_room(address_space_left(),
// data_segment_left()).
std::optional<MemoryRoom> memory_left();

}  // namespace vyr_e2e_test
