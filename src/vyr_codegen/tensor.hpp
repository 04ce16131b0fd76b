// Tensor shapes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vyr_support/debug.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::tensor {

// Dimensions of a tensor, outermost first.
struct TensorShape {
  std::vector<uint32_t> dims;

  TensorShape() = default;
  explicit TensorShape(std::vector<uint32_t> d) : dims(std::move(d)) {}
  TensorShape(std::initializer_list<uint32_t> d) : dims(d) {}
  template <size_t N>
  explicit TensorShape(const std::array<uint32_t, N>& d) : dims(d.begin(), d.end()) {}

  size_t rank() const { return dims.size(); }
  // Product of the dimensions (1 for rank 0), in 64 bits.
  uint64_t elements() const;

  auto operator<=>(const TensorShape&) const = default;
  bool operator==(const TensorShape&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("TensorShape").field(dims).finish(); }
  void hash_append(vyr_support::SipHasher13& h) const { vyr_support::hash_append(h, dims); }
};

}  // namespace vyr_codegen::tensor
