#include "vyr_target/vyr21/memory.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_target::vyr21::memory::effective_memory_elements;
using V = std::vector<uint32_t>;

TEST(MemoryElements, Table) {
  struct Case {
    uint32_t start, words;
    V elements;
  };
  const Case cases[] = {
      {0x7FFFC, 2, {0x7C000, 0x80000}},
      {0x4C000, 0, {}},
      {0x80000, 0x2001, {0x80000, 0x88000}},
      {0x4C000, 1, {0x4C000}},
      {0x4FFFC, 1, {0x4C000}},
      {0x4FFFC, 2, {0x4C000, 0x50000}},
      {0x87FFC, 2, {0x80000, 0x88000}},
      // The end saturates: the last element is the one holding 0xFFFFFFFE.
      {0xFFFF0000, 0x40000000, {0xFFFF0000, 0xFFFF8000}},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_memory_elements(c.start, c.words), c.elements) << c.start;
}

TEST(MemoryElements, SaturatedEndStopsAtTheTopOfTheAddressSpace) {
  V all = effective_memory_elements(0xFFFE8000, 0xFFFFFFFF);
  EXPECT_EQ(all, (V{0xFFFE8000, 0xFFFF0000, 0xFFFF8000}));
}

}  // namespace
