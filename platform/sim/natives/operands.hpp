// What the kernel routines share: their operands' element types, the check
// that every operand span lies in tile memory before anything is written, and
// loads and stores of whole operands through the card's number codecs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/layout.hpp"
#include "sim/natives.hpp"

namespace vyr_sim {

enum class ElementType : uint8_t { F8, F16, F32 };

constexpr uint32_t element_bytes(ElementType t) { return t == ElementType::F8 ? 1 : t == ElementType::F16 ? 2 : 4; }
// Elements per 32-byte group: the E of the blocked orders.
constexpr uint32_t group_elements(ElementType t) { return 32 / element_bytes(t); }

// One operand span of a kernel: `what` names it in the fault.
struct OperandSpan {
  std::string_view what;
  uint64_t address;
  uint64_t bytes;
  uint32_t align;
};

// The fault of the first span outside tile memory or misaligned, naming the
// routine and the operand; none when every span is fine.
std::optional<NativeOutcome> check_operands(const NativeCall& call, std::string_view routine,
                                            std::initializer_list<OperandSpan> spans);

// The fault of a routine whose parameters or scalars make no sense.
NativeOutcome bad_shape(std::string_view routine, std::string_view why);

// `count` elements stored back to back at `address`, decoded to single
// precision (8-bit floats as their value x 2^scale).
std::vector<float> load_elements(const TileMemory& memory, uint32_t address, uint64_t count, ElementType type,
                                 int32_t scale = 0);
// Stores `values` back to back at `address`, each rounded to the type
// (half precision to nearest even; 8-bit floats as value / 2^scale).
void store_elements(TileMemory& memory, uint32_t address, std::span<const float> values, ElementType type,
                    int32_t scale = 0);

// A matrix stored in `layout` at `address`, returned row-major.
std::vector<float> load_matrix(const TileMemory& memory, uint32_t address, const MatrixLayout& layout,
                               ElementType type, int32_t scale = 0);
// Stores a row-major matrix into `layout` at `address`.
void store_matrix(TileMemory& memory, uint32_t address, const MatrixLayout& layout, std::span<const float> values,
                  ElementType type, int32_t scale = 0);

// A kernel's cycles on this card: a fixed call cost plus `per` cycles for
// every `elements_per` elements (rounded up).
constexpr uint64_t kernel_cycles(uint64_t fixed, uint64_t elements, uint64_t elements_per, uint64_t per = 1) {
  return fixed + per * ((elements + elements_per - 1) / elements_per);
}

}  // namespace vyr_sim
