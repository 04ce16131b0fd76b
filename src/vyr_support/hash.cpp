/*
 * Holds the SipHash-1-3 state: write packs bytes little-endian into tail_ and compresses each full
 * word with one round; finish works on copies, so more bytes may follow it.
 */
#include "vyr_support/hash.hpp"

namespace vyr_support {
namespace {

// b must be 1 to 63, since shifting a 64-bit value by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  for (uint8_t b : bytes) {
    tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the length's low byte at the top and the 0 to 7 pending bytes below it;
  // e.g. after 3 bytes it is 0x03 << 56 | tail_.
  uint64_t b = ((length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  // One round per message word, then three after this 0xFF mark: the 1 and 3 of SipHash-1-3.
  v2 ^= 0xFF;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vyr_support
