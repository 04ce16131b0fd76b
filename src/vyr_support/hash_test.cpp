#include "vyr_support/hash.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_support::SipHasher13;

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

TEST(Hash, MapsUseTheFixedHash) {
  vyr_support::HashMap<std::vector<uint32_t>, int> m;
  m[{1, 2}] = 3;
  EXPECT_EQ(m.at({1, 2}), 3);
  EXPECT_EQ(vyr_support::FixedHash<uint32_t>{}(5), vyr_support::FixedHash<uint32_t>{}(5));
}

}  // namespace
