/*
 * Reads the process's use of memory from /proc/self and its soft limits, and for each of the two
 * limits subtracts use from limit, stopping at zero. The address space counts the mapped size,
 * statm's first field times the page size; the data segment parses the VmData line of status.
 * memory_left takes the smaller of the two rooms and names the limit that leaves it.
 */
#include "vyr_e2e_test/memory_room.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

#include "vyr_support/checked.hpp"
#include "vyr_support/resource_limit.hpp"

namespace vyr_e2e_test {

std::optional<uint64_t> mapped_address_space() {
  // The first field of statm is the size mapped, in pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return std::nullopt;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  // A failed read or an unknown page size gives nothing rather than a wrong figure.
  if (!read || page <= 0) return std::nullopt;
  return pages * static_cast<uint64_t>(page);
}

namespace {

// The room the limit on `resource` leaves when `used()` bytes count against
// it; nothing when there is no limit or the use cannot be read.
std::optional<uint64_t> room_under(int resource, std::optional<uint64_t> (*used)()) {
  const auto limit = vyr_support::soft_limit(resource);
  if (!limit) return std::nullopt;
  const auto counted = used();
  if (!counted) return std::nullopt;
  // A limit already below the use leaves zero room instead of wrapping around.
  return vyr_support::saturating_sub(*limit, *counted);
}

}  // namespace

std::optional<uint64_t> address_space_left() { return room_under(RLIMIT_AS, mapped_address_space); }

std::optional<uint64_t> counted_data(std::string_view status) {
  constexpr std::string_view key = "VmData:";
  size_t line = 0;
  // Only the start of each line is tested, so a key inside a line, as in NoVmData:, is never
  // taken; a text without the key gives nothing.
  while (!status.substr(line).starts_with(key)) {
    line = status.find('\n', line);
    if (line == std::string_view::npos) return std::nullopt;
    ++line;
  }
  std::string_view rest = status.substr(line + key.size());
  // Skips blanks and tabs; a rest of nothing but blanks becomes empty instead of being cut at
  // npos.
  rest = rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()));
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  rest = rest.substr(static_cast<size_t>(end - rest.data()));
  // The number must be followed by exactly " kB", at the text's end or before a newline; a missing
  // or negative number already fails from_chars.
  if (ec != std::errc{} || !(rest == " kB" || rest.starts_with(" kB\n"))) return std::nullopt;
  // A count of kB too large for bytes gives nothing: 18014398509481984 kB would be 2^64 bytes.
  return vyr_support::checked_mul(kib, uint64_t{1024});
}

std::optional<uint64_t> data_segment() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return std::nullopt;
  std::string status;
  std::array<char, 4096> chunk;
  // Reads the whole file in chunks, since its length is not known ahead.
  for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) status.append(chunk.data(), got);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read ? counted_data(status) : std::nullopt;
}

std::optional<uint64_t> data_segment_left() { return room_under(RLIMIT_DATA, data_segment); }

std::optional<MemoryRoom> smaller_room(std::optional<uint64_t> address_space, std::optional<uint64_t> data_segment) {
  const std::optional<uint64_t> bytes = vyr_support::smaller_limit(address_space, data_segment);
  if (!bytes) return std::nullopt;
  // On equal rooms the address space is named, since its room matches bytes; when it is unset it
  // never matches, so the data segment is named.
  return MemoryRoom{address_space == bytes ? MemoryLimit::AddressSpace : MemoryLimit::DataSegment, *bytes};
}

std::optional<MemoryRoom> memory_left() { return smaller_room(address_space_left(), data_segment_left()); }

}  // namespace vyr_e2e_test
