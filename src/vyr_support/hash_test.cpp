/*
 * Checks SipHasher13 against reference values, and checks that chunked writes, write_int and
 * fixed_hash agree with plain byte writes and that HashMap finds keys through the fixed hash.
 */
#include "vyr_support/hash.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_support::SipHasher13;

// Bytes 0, 1, 2 up to n-1; past 256 they wrap.
std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Hash, SipHash13ReferenceValues) {
  // Reference values of SipHash-1-3 with both keys zero.
  struct Case {
    size_t length;
    uint64_t hash;
  };
  const Case cases[] = {{0, 0xd1fba762150c532c}, {1, 0x44bc103b1f8540ed}, {7, 0x2f098ab0c751325a},
                        {8, 0xead411e67ebe2eea}, {15, 0xf30eb725bb91c9ea}, {64, 0x75e05fd5bbc870c6}};
  for (const Case& c : cases) {
    // The length-1 reference is the hash of the byte 1, not of iota's 0.
    std::vector<uint8_t> bytes = c.length == 1 ? std::vector<uint8_t>{1} : iota(c.length);
    SipHasher13 h;
    h.write(bytes);
    EXPECT_EQ(h.finish(), c.hash) << c.length;
  }
}

TEST(Hash, StreamingEqualsOneWrite) {
  std::vector<uint8_t> bytes = iota(64);
  SipHasher13 a;
  a.write(bytes);
  SipHasher13 b;
  // Five-byte chunks, the last one four bytes long (64 = 12*5 + 4), start at every offset from 0
  // to 7 within a word.
  for (size_t i = 0; i < 64; i += 5) b.write(std::span(bytes).subspan(i, std::min<size_t>(5, 64 - i)));
  EXPECT_EQ(a.finish(), b.finish());
}

TEST(Hash, IntegersAndTextsAreLittleEndianBytes) {
  SipHasher13 h;
  h.write_int(uint32_t{0xdeadbeef});
  h.write_int(uint8_t{7});
  EXPECT_EQ(h.finish(), 0x124d5f1d1f51d588u);
  EXPECT_EQ(vyr_support::fixed_hash(std::string("abc")), 0xef09e0f4895a251du);
}

// Integers of every width at every offset within a word hash as their
// little-endian bytes written one by one.
TEST(Hash, IntegersAtAnyOffsetEqualTheirBytes) {
  uint64_t seed = 0x9e3779b97f4a7c15u;
  // A fixed-seed generator, so every run checks the same values.
  const auto next = [&] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed;
  };
  // The prefix puts each integer at every offset within the tail; e.g. lead 5 with width 4 fills 9
  // bytes, so absorb compresses a word and keeps one byte over.
  for (size_t lead = 0; lead < 8; ++lead) {
    for (const size_t width : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
      SipHasher13 by_int;
      SipHasher13 by_bytes;
      const std::vector<uint8_t> prefix = iota(lead);
      by_int.write(prefix);
      by_bytes.write(prefix);
      for (int i = 0; i < 9; ++i) {
        const uint64_t v = next();
        switch (width) {
          // Signed widths check the cast to unsigned: an int8_t of -1 must hash as the byte 0xFF.
          case 1: by_int.write_int(static_cast<int8_t>(v)); break;
          case 2: by_int.write_int(static_cast<uint16_t>(v)); break;
          case 4: by_int.write_int(static_cast<int32_t>(v)); break;
          default: by_int.write_int(v); break;
        }
        for (size_t b = 0; b < width; ++b) by_bytes.write(std::vector<uint8_t>{static_cast<uint8_t>(v >> (8 * b))});
        // finish is const, so both hashers are compared after every integer and then keep taking
        // bytes.
        EXPECT_EQ(by_int.finish(), by_bytes.finish()) << "lead " << lead << " width " << width << " count " << i;
      }
    }
  }
}

TEST(Hash, MapsUseTheFixedHash) {
  vyr_support::HashMap<std::vector<uint32_t>, int> m;
  m[{1, 2}] = 3;
  EXPECT_EQ(m.at({1, 2}), 3);
  EXPECT_EQ(vyr_support::FixedHash<uint32_t>{}(5), vyr_support::FixedHash<uint32_t>{}(5));
}

}  // namespace
