#include "vyr_e2e_test/memory_room.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "vyr_e2e_test/tool_testing.hpp"

namespace memory_room_test {

using vyr_e2e_test::MemoryLimit;
using vyr_e2e_test::MemoryRoom;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = uint64_t{1} << 20;

// The VmData line wherever it stands, its blanks and its size in kB; no
// such line, a line whose name only contains it, a size that is no count of
// kB or one too large for a count of bytes reads as nothing.
TEST(MemoryRoom, TheDataCountedIsTheVmDataLine) {
  const std::optional<uint64_t> none;
  const struct {
    const char* status;
    std::optional<uint64_t> counted;
  } cases[] = {
      {"VmData:\t  123456 kB\n", 123456 * KiB},
      {"Name:\tvyr-tests\nVmSize:\t  900000 kB\nVmData:\t  123456 kB\nVmStk:\t     132 kB\n", 123456 * KiB},
      {"VmSize:\t  900000 kB\nVmData:\t 7 kB", 7 * KiB},
      {"VmData:0 kB\n", uint64_t{0}},
      {"VmData:\t18014398509481983 kB\n", uint64_t{18014398509481983} * KiB},
      {"VmData:\t18014398509481984 kB\n", none},
      {"VmSize:\t  900000 kB\nVmStk:\t     132 kB\n", none},
      {"", none},
      {"NoVmData:\t  123456 kB\n", none},
      {"VmDataX:\t  123456 kB\n", none},
      {"VmData:\t kB\n", none},
      {"VmData:\t -5 kB\n", none},
      {"VmData:\t  123456 MB\n", none},
      {"VmData:\t  123456 kBs\n", none},
      {"VmData:\t  123456\nVmStk:\t     132 kB\n", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(vyr_e2e_test::counted_data(c.status), c.counted);
  }
}

// Of two limits, the one that leaves less room, whichever it is; the
// address space's when both leave the same; the one set when the other is
// not; none when neither is.
TEST(MemoryRoom, TheSmallerRoomOfTheLimitsSet) {
  const std::optional<uint64_t> none;
  const std::optional<MemoryRoom> no_room;
  const struct {
    std::optional<uint64_t> address_space, data_segment;
    std::optional<MemoryRoom> room;
  } cases[] = {
      {none, none, no_room},
      {5 * MiB, none, MemoryRoom{MemoryLimit::AddressSpace, 5 * MiB}},
      {none, 5 * MiB, MemoryRoom{MemoryLimit::DataSegment, 5 * MiB}},
      {5 * MiB - 1, 5 * MiB, MemoryRoom{MemoryLimit::AddressSpace, 5 * MiB - 1}},
      {5 * MiB, 5 * MiB - 1, MemoryRoom{MemoryLimit::DataSegment, 5 * MiB - 1}},
      {5 * MiB, 5 * MiB, MemoryRoom{MemoryLimit::AddressSpace, 5 * MiB}},
      {uint64_t{0}, none, MemoryRoom{MemoryLimit::AddressSpace, 0}},
      {none, uint64_t{0}, MemoryRoom{MemoryLimit::DataSegment, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.address_space ? std::to_string(*c.address_space) : "none") + " and " +
                 (c.data_segment ? std::to_string(*c.data_segment) : "none"));
    EXPECT_EQ(vyr_e2e_test::smaller_room(c.address_space, c.data_segment), c.room);
  }
}

// Maps `bytes` as `protection` with `flags`; ends the child with status 2
// when it cannot.
void* map(size_t bytes, int protection, int flags) {
  void* p = ::mmap(nullptr, bytes, protection, flags | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::_Exit(2);
  return p;
}

// Whether `after` exceeds `before` by `grown` bytes, give or take the
// allocator's own growth below 1 MiB (reading the count allocates).
bool grew_by(std::optional<uint64_t> before, std::optional<uint64_t> after, uint64_t grown) {
  return before && after && *after >= *before + grown && *after < *before + grown + MiB;
}

// What the data-segment limit counts, as Linux counts it: a private
// writable mapping, and a reserved one once made writable (a heap's
// growth), but neither a reservation nor a shared mapping. In a child,
// whose mappings end with it, and which starts no thread that could map
// between two readings.
TEST(MemoryRoomDeathTest, TheDataCountedIsWhatTheLimitCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto child = [] {
    const auto start = vyr_e2e_test::data_segment();
    map(64 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    const auto writable = vyr_e2e_test::data_segment();
    if (!grew_by(start, writable, 64 * MiB)) std::_Exit(3);
    void* reserved = map(64 * MiB, PROT_NONE, MAP_PRIVATE | MAP_NORESERVE);
    const auto with_reserved = vyr_e2e_test::data_segment();
    if (!grew_by(writable, with_reserved, 0)) std::_Exit(4);
    map(64 * MiB, PROT_READ | PROT_WRITE, MAP_SHARED);
    const auto with_shared = vyr_e2e_test::data_segment();
    if (!grew_by(with_reserved, with_shared, 0)) std::_Exit(5);
    if (::mprotect(reserved, 16 * MiB, PROT_READ | PROT_WRITE) != 0) std::_Exit(2);
    std::_Exit(grew_by(with_shared, vyr_e2e_test::data_segment(), 16 * MiB) ? 0 : 6);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Sets the soft limit on `resource` to `bytes`; ends the child with status
// 2 when it cannot.
void limit(int resource, uint64_t bytes) {
  rlimit l{};
  if (::getrlimit(resource, &l) != 0) std::_Exit(2);
  l.rlim_cur = bytes;
  if (::setrlimit(resource, &l) != 0) std::_Exit(2);
}

// Whether `room` is `limit`'s and between `bytes` less 1 MiB and `bytes`:
// what the process counts moves a little as the room is read.
bool room_of(std::optional<MemoryRoom> room, MemoryLimit limit, uint64_t bytes) {
  return room && room->limit == limit && room->bytes <= bytes && room->bytes + MiB > bytes;
}

// Under a data-segment limit alone the room is what it leaves beyond the
// data counted; an address-space limit that leaves less takes over; a limit
// below what is counted leaves none. In a child, whose limits end with
// it, and which starts no thread that could map between a reading and the
// limit set from it.
TEST(MemoryRoomDeathTest, EachLimitLeavesItsRoomAndTheSmallerCounts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto child = [] {
    const auto data = vyr_e2e_test::data_segment();
    const auto mapped = vyr_e2e_test::mapped_address_space();
    if (!data || !mapped) std::_Exit(2);
    limit(RLIMIT_AS, RLIM_INFINITY);
    limit(RLIMIT_DATA, *data + 64 * MiB);
    if (!room_of(vyr_e2e_test::memory_left(), MemoryLimit::DataSegment, 64 * MiB)) std::_Exit(3);
    if (vyr_e2e_test::address_space_left()) std::_Exit(4);
    limit(RLIMIT_AS, *mapped + 32 * MiB);
    if (!room_of(vyr_e2e_test::memory_left(), MemoryLimit::AddressSpace, 32 * MiB)) std::_Exit(5);
    limit(RLIMIT_DATA, *data / 2);
    if (vyr_e2e_test::memory_left() != MemoryRoom{MemoryLimit::DataSegment, 0}) std::_Exit(6);
    limit(RLIMIT_DATA, RLIM_INFINITY);
    std::_Exit(vyr_e2e_test::data_segment_left() ? 7 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace memory_room_test
