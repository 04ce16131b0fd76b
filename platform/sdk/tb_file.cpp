/*
 * Converts a TbFile to the .tb container and back. encode_tb writes four magic bytes, a 32-bit
 * version and three length-prefixed blocks (target, object, metadata). decode_tb walks the same
 * layout with a cursor and gives a distinct message for wrong magic, another version, a block cut
 * short, or bytes left after the last block.
 */
#include "sdk/tb_file.hpp"

#include <cstddef>
#include <cstring>

namespace vyr_sdk {
namespace {

constexpr char magic[4] = {'T', 'A', 'M', 'B'};
constexpr uint32_t version = 1;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Least significant byte first, so 1 is written as 01 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <class Bytes>
void put_block(std::vector<uint8_t>& out, const Bytes& block) {
  put_u32(out, static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

}  // namespace

std::vector<uint8_t> encode_tb(const TbFile& file) {
  std::vector<uint8_t> out(magic, magic + 4);
  put_u32(out, version);
  put_block(out, file.target);
  put_block(out, file.object);
  put_block(out, file.metadata);
  return out;
}

std::expected<TbFile, std::string> decode_tb(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  // Reads one little-endian word at the cursor and advances it; false when fewer than four bytes
  // remain. The subtraction cannot wrap because the cursor never passes the end.
  auto u32 = [&](uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    return true;
  };
  auto block = [&](auto& out) {
    uint32_t n = 0;
    // The remaining count is compared with n, rather than at + n with the size, so a huge declared
    // length cannot wrap the sum.
    if (!u32(n) || bytes.size() - at < n) return false;
    out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  if (bytes.size() < 4 || std::memcmp(bytes.data(), magic, 4) != 0) return std::unexpected("not a .tb file");
  at = 4;
  uint32_t v = 0;
  if (!u32(v) || v != version) return std::unexpected("unsupported .tb version");
  TbFile file;
  if (!block(file.target) || !block(file.object) || !block(file.metadata)) return std::unexpected("truncated .tb file");
  if (at != bytes.size()) return std::unexpected("trailing bytes in .tb file");
  return file;
}

}  // namespace vyr_sdk
