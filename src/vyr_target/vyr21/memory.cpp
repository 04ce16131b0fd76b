/*
 * Lists the memory elements that a range of words touches, by stepping from element to element
 * until the saturated end.
 */
#include "vyr_target/vyr21/memory.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_target::vyr21::memory {

std::vector<uint32_t> effective_memory_elements(uint32_t start, uint32_t words) {
  std::vector<uint32_t> out;
  append_effective_memory_elements(start, words, out);
  return out;
}

void append_effective_memory_elements(uint32_t start, uint32_t words, std::vector<uint32_t>& out) {
  using vyr_support::saturating_add;
  using vyr_support::saturating_mul;
  constexpr uint32_t high_base = 0x80000;
  // The end is exclusive and saturates, so when words is 0 the loop never runs and nothing is
  // appended.
  uint32_t end = saturating_add<uint32_t>(start, saturating_mul<uint32_t>(4, words));
  uint32_t cursor = start;
  while (cursor < end) {
    uint32_t element;
    uint32_t size;
    if (cursor < high_base) {
      size = 0x4000;
      element = cursor & ~(size - 1);
    } else {
      size = 0x8000;
      // Above 0x80000, alignment is counted from 0x80000 rather than from 0.
      element = high_base + ((cursor - high_base) & ~(size - 1));
    }
    out.push_back(element);
    uint32_t next = saturating_add<uint32_t>(element, size);
    // A next address that has saturated to 0xFFFFFFFF also ends the loop here. Example: start
    // 0x7FFFC with 2 words gives end 0x80004 and elements 0x7C000 and 0x80000, after which next is
    // 0x88000 and the loop stops.
    if (next >= end) break;
    cursor = next;
  }
}

}  // namespace vyr_target::vyr21::memory
