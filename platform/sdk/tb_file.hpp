// The stand-in compiler's output file (".tb"): a small container holding the
// target name, the relocatable ELF object and the metadata JSON text.
//
//   "TAMB" | u32 version (1) | u32 n, target | u32 n, object | u32 n, metadata
//
// All numbers are little-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vyr_sdk {

struct TbFile {
  std::string target;
  std::vector<uint8_t> object;
  std::string metadata;
};

std::vector<uint8_t> encode_tb(const TbFile& file);
// Fails with a message when the bytes are not a complete container.
std::expected<TbFile, std::string> decode_tb(const std::vector<uint8_t>& bytes);

}  // namespace vyr_sdk
