// The stand-in kernel compiler's assembler: turns preprocessed device source
// text in the directive language of platform/README.md into a relocatable
// Vastorn ELF32 little-endian object.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_sdk {

struct AssemblyError {
  std::string file;
  size_t line = 0;
  std::string message;

  // "file:line: message"
  std::string text() const;
};

// `text` is the preprocessor's output (line markers allowed); `file_name`
// names the source in messages and in the object's file symbol.
std::expected<std::vector<uint8_t>, AssemblyError> assemble(std::string_view text, std::string_view file_name);

}  // namespace vyr_sdk
