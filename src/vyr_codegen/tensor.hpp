// Tensor shapes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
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

// The pair of dimensions, left operand's first, at which two shapes cannot be
// broadcast.
struct BroadcastError {
  uint32_t left = 0;
  uint32_t right = 0;

  bool operator==(const BroadcastError&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("BroadcastError").field("left", left).field("right", right).finish();
  }
};

// Right-aligned broadcasting: the shorter list is padded with 1 on the outer
// side; equal dimensions stay, a 1 takes the other side's dimension, and the
// outermost other pair is the error.
std::expected<TensorShape, BroadcastError> broadcast_shape(std::span<const uint32_t> left,
                                                           std::span<const uint32_t> right);

}  // namespace vyr_codegen::tensor
