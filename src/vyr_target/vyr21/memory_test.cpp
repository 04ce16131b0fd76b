#include "vyr_target/vyr21/memory.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_target::vyr21::memory::append_effective_memory_elements;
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

// Appending leaves what the list held and adds the elements that hold some
// byte of the range, each once and ascending, byte by byte: around the 16 KiB
// element edges, the switch to 32 KiB elements at 0x80000 and empty ranges.
TEST(MemoryElements, AppendedElementsHoldEveryByteOfTheRange) {
  auto element = [](uint32_t byte) {
    return byte < 0x80000 ? byte & ~uint32_t{0x3FFF} : 0x80000 + ((byte - 0x80000) & ~uint32_t{0x7FFF});
  };
  const uint32_t starts[] = {0, 0x3FFC, 0x4000, 0x4C000, 0x7BFFC, 0x7C000, 0x7FFF8, 0x7FFFC, 0x80000, 0x87FFC,
                             0x88000, 0xFFFF8};
  const uint32_t counts[] = {0, 1, 2, 3, 0x1000, 0x1001, 0x2000, 0x2001, 0x3001};
  for (uint32_t start : starts) {
    for (uint32_t words : counts) {
      V expected = {7};
      for (uint64_t byte = start; byte < uint64_t{start} + 4 * uint64_t{words}; ++byte) {
        const uint32_t e = element(static_cast<uint32_t>(byte));
        if (expected.back() != e) expected.push_back(e);
      }
      V out = {7};
      append_effective_memory_elements(start, words, out);
      EXPECT_EQ(out, expected) << start << " " << words;
    }
  }
}

}  // namespace
