/*
 * Checks that operand spans lie in tile memory, builds fault outcomes for routines, and converts
 * between tile bytes and floats for 8-bit, half and single elements. A matrix stored in a layout's
 * element order is loaded into row-major floats and stored back the same way, so routines can
 * compute on plain row-major arrays.
 */
#include "sim/natives/operands.hpp"

#include <fmt/format.h>

#include <cstring>

#include "sim/numbers.hpp"

namespace vyr_sim {

// Spans are checked in the order given, and the first one that fails is reported as a BadAddress
// fault. An empty list passes.
std::optional<NativeOutcome> check_operands(const NativeCall& call, std::string_view routine,
                                            std::initializer_list<OperandSpan> spans) {
  for (const OperandSpan& s : spans) {
    if (!call.accessible(s.address, s.bytes, s.align)) {
      return NativeOutcome::fault(BadAddress, fmt::format("{}: {} of {} bytes at 0x{:x} outside tile memory or misaligned",
                                                          routine, s.what, s.bytes, s.address));
    }
  }
  return std::nullopt;
}

NativeOutcome bad_shape(std::string_view routine, std::string_view why) {
  return NativeOutcome::fault(InvalidInstruction, fmt::format("{}: {}", routine, why));
}

namespace {

// Only F8 uses `scale`, applying it as a power of two to the decoded value. F16 takes two
// little-endian bytes. The return after the switch covers a type value outside the enum.
float decode(const uint8_t* p, ElementType type, int32_t scale) {
  switch (type) {
    case ElementType::F8:
      return scale_by_power_of_two(f8_value(p[0]), scale);
    case ElementType::F16:
      return f16_to_f32(static_cast<uint16_t>(p[0] | p[1] << 8));
    case ElementType::F32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
  }
  return 0;
}

// F16 writes its low byte first, the same order `decode` reads.
void encode(uint8_t* p, float value, ElementType type, int32_t scale) {
  switch (type) {
    case ElementType::F8:
      p[0] = f8_from_f32(scale, value);
      return;
    case ElementType::F16: {
      const uint16_t h = f32_to_f16(value);
      p[0] = static_cast<uint8_t>(h);
      p[1] = static_cast<uint8_t>(h >> 8);
      return;
    }
    case ElementType::F32:
      std::memcpy(p, &value, 4);
      return;
  }
}

}  // namespace

// All bytes come from one read of count times element size. For example, 3 F16 elements read 6
// bytes.
std::vector<float> load_elements(const TileMemory& memory, uint32_t address, uint64_t count, ElementType type,
                                 int32_t scale) {
  const uint32_t size = element_bytes(type);
  const std::vector<uint8_t> bytes = memory.read(address, count * size);
  std::vector<float> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = decode(bytes.data() + i * size, type, scale);
  return out;
}

void store_elements(TileMemory& memory, uint32_t address, std::span<const float> values, ElementType type,
                    int32_t scale) {
  const uint32_t size = element_bytes(type);
  std::vector<uint8_t> bytes(values.size() * size);
  for (size_t i = 0; i < values.size(); ++i) encode(bytes.data() + i * size, values[i], type, scale);
  memory.write(address, bytes.data(), bytes.size());
}

// Storage index i holds the element at `layout.at(i)`, placed at row * columns + column. With 4
// columns, coordinate (1, 2) lands at 6.
std::vector<float> load_matrix(const TileMemory& memory, uint32_t address, const MatrixLayout& layout,
                               ElementType type, int32_t scale) {
  const std::vector<float> stored = load_elements(memory, address, layout.elements(), type, scale);
  std::vector<float> out(stored.size());
  for (uint32_t i = 0; i < stored.size(); ++i) {
    const MatrixCoordinate c = layout.at(i);
    out[static_cast<size_t>(c.row) * layout.columns + c.column] = stored[i];
  }
  return out;
}

// This inverts `load_matrix`: `values` is row-major, and one element is stored per value.
void store_matrix(TileMemory& memory, uint32_t address, const MatrixLayout& layout, std::span<const float> values,
                  ElementType type, int32_t scale) {
  std::vector<float> stored(values.size());
  for (uint32_t i = 0; i < stored.size(); ++i) {
    const MatrixCoordinate c = layout.at(i);
    stored[i] = values[static_cast<size_t>(c.row) * layout.columns + c.column];
  }
  store_elements(memory, address, stored, type, scale);
}

}  // namespace vyr_sim
