#include "vyr_codegen/estimate/cycles.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace vyr_codegen::estimate::cycles;
using vyr_codegen::estimate::traffic::ExchangeEndpointLoad;
using vyr_codegen::estimate::traffic::ExchangeEndpointTraffic;
using Price = std::pair<uint64_t, uint64_t>;

constexpr uint64_t max = std::numeric_limits<uint64_t>::max();

TEST(ExchangeFragmentPrice, Table) {
  struct Case {
    uint64_t bytes, fragments, controls;
    Price price;
  };
  const Case cases[] = {
      {0, 5, 5, {0, 0}},
      {100, 0, 5, {0, 0}},
      {100, 1, 1, {625, 40}},
      {1000, 1, 200, {1200, 7204}},
      {1001, 2, 0, {1451, 80}},
      {1000, 1, 4, {850, 148}},
      // Sums of 2^62 words or more saturate the instruction bytes.
      {1, 1, 512409557603043101, {1537228672809129903, max}},
      {1, 1, max, {max, max}},
      {max, max, 0, {max, max}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_fragment_price(c.bytes, c.fragments, c.controls), c.price)
        << c.bytes << " " << c.fragments << " " << c.controls;
  }
  // Just below 2^62 words the bytes are exact: 1 + 9 x 512409557603043100 words.
  EXPECT_EQ(exchange_fragment_price(4, 1, 512409557603043100).second, max - 11);
  // At exactly 2^62 words (4 fragments + 9 x 512409557603043100 controls)
  // the bytes saturate; one word fewer is still exact.
  EXPECT_EQ(exchange_fragment_price(4, 4, 512409557603043100).second, max);
  EXPECT_EQ(exchange_fragment_price(4, 3, 512409557603043100).second, max - 3);
}

// The traffic of converting row shards of two into row shards of four.
ExchangeEndpointTraffic split_rows() {
  ExchangeEndpointTraffic t;
  t.sends = {{32, 1, 0}, {64, 2, 0}};
  t.receives = {{0, 0, 0}, {32, 1, 1}, {32, 1, 1}, {32, 1, 1}};
  return t;
}

TEST(ExchangeEndpointCycles, PayloadOrControlPlusSynchronisations) {
  const ExchangeEndpointTraffic t = split_rows();
  EXPECT_EQ(exchange_endpoint_cycles(t, 1), 616u);
  EXPECT_EQ(exchange_endpoint_cycles(t, 2), 1216u);
  EXPECT_EQ(exchange_endpoint_cycles(t, 0), 0u);
  for (uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{7}}) {
    EXPECT_EQ(exchange_endpoint_cycles(ExchangeEndpointTraffic{}, s), 0u);
  }
}

TEST(ExchangeEndpointCycles, ControlCyclesWinOverSmallPayloads) {
  ExchangeEndpointTraffic t;
  t.receives = {{4, 100, 3}};
  EXPECT_EQ(exchange_endpoint_cycles(t, 1), 203u + 600u);
  // Fragments without payload cost nothing.
  t.receives = {{0, 100, 3}};
  EXPECT_EQ(exchange_endpoint_cycles(t, 1), 0u);
}

TEST(ExchangeEndpointCycles, Saturates) {
  ExchangeEndpointTraffic t;
  t.sends = {{max, 0, 0}};
  EXPECT_EQ(exchange_endpoint_cycles(t, max), max);
  t.sends = {{8, 0, 0}};
  EXPECT_EQ(exchange_endpoint_cycles(t, max / 600 + 1), max);
}

}  // namespace
