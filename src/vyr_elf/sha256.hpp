// SHA-256 digest state (OpenSSL), fed incrementally.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vyr_elf {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  void update_u32_le(uint32_t v);
  void update_u64_le(uint64_t v);
  // The digest of everything fed; the state cannot be fed afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits.
std::string hex_digest(const std::array<uint8_t, 32>& digest);

}  // namespace vyr_elf
