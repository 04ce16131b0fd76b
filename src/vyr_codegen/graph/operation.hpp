// The data of the input graph: inputs, operations and their kinds, repeat
// bodies and value sequences. All plain values: copying an operation kind
// copies a repeat's whole body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/tensor.hpp"
#include "vyr_codegen/tensor/view.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::graph {

using tensor::TensorShape;
using tensor::view::AxisFactorView;
using ShapeMap = std::map<ValueId, TensorShape>;

// One byte, copied into the mid-level program's inputs.
enum class InputKind : uint8_t {
  HostInput = 0,  // data the host supplies at every run
  Parameter = 1,  // a weight
};
void debug_fmt(vyr_support::DebugWriter& w, InputKind kind);

struct GraphInput {
  std::string name;  // never empty
  TensorShape shape;
  ValueId value;
  InputKind kind = InputKind::HostInput;

  bool operator==(const GraphInput&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// InverseSqrtQueryWidth scales scores by 1 / sqrt(query width); ValueBits
// holds the bit pattern of a 32-bit float scale.
struct AttentionScale {
  enum class Kind : uint8_t { InverseSqrtQueryWidth = 0, ValueBits = 1 };
  Kind kind = Kind::InverseSqrtQueryWidth;
  uint32_t bits = 0;  // ValueBits only; 0 otherwise

  static constexpr AttentionScale inverse_sqrt_query_width() { return {}; }
  static constexpr AttentionScale value_bits(uint32_t bits) { return {Kind::ValueBits, bits}; }

  constexpr bool operator==(const AttentionScale&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;

  constexpr bool operator==(const AttentionOptions&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

struct Operation;

namespace detail {
template <class K, class V>
inline constexpr bool is_alternative = false;
template <class K, class... Ks>
inline constexpr bool is_alternative<K, std::variant<Ks...>> = (std::is_same_v<K, Ks> || ...);
}  // namespace detail

// A repeat body: `parameters` are defined on entry (carried values, then
// invariants, then one per sequence), `yields` are handed to the next
// iteration (one per carried value), `shapes` holds every parameter and every
// result of the body's operations.
struct Region {
  std::vector<ValueId> parameters;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  ShapeMap shapes;

  bool operator==(const Region&) const;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// What an operation computes. Variants in tag order; operands in brackets.
struct OperationKind {
  // [left, right]: matrix product over the last two axes, leading axes
  // broadcast; a set flag swaps the last two axes of that operand.
  struct Gemm {
    bool transpose_left = false;
    bool transpose_right = false;
    bool operator==(const Gemm&) const = default;
  };
  // [x]: element-wise GELU.
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };
  // [x, scale, bias]: normalization over the last axis.
  struct LayerNorm {
    bool operator==(const LayerNorm&) const = default;
  };
  // [a, b]: element-wise sum with broadcasting.
  struct Add {
    bool operator==(const Add&) const = default;
  };
  // [x]: reshaping view.
  struct View {
    AxisFactorView view;
    bool operator==(const View&) const = default;
  };
  // [x]: elements [start, start + len) along `axis`.
  struct Slice {
    uint64_t axis = 0;
    uint32_t start = 0;
    uint32_t len = 0;
    bool operator==(const Slice&) const = default;
  };
  // [query, key, value]: fused attention.
  struct FlashAttention {
    AttentionOptions options;
    bool operator==(const FlashAttention&) const = default;
  };
  // [carried values..., invariants...]: `body` runs `count` times (at least
  // 1), reading one entry of each of `sequences` per iteration.
  struct Repeat {
    std::vector<ValueSequenceId> sequences;
    Region body;
    uint64_t carried_count = 0;
    uint64_t invariant_count = 0;
    uint32_t count = 0;
    bool operator==(const Repeat&) const = default;
  };

  using Variant = std::variant<Gemm, Gelu, LayerNorm, Add, View, Slice, FlashAttention, Repeat>;
  Variant value;

  // Every variant converts; nothing else does.
  template <class K>
    requires(detail::is_alternative<std::remove_cvref_t<K>, Variant>)
  OperationKind(K&& kind) : value(std::forward<K>(kind)) {}  // NOLINT: implicit on purpose

  // The variant's position in the list above.
  size_t tag() const { return value.index(); }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&value);
  }

  bool operator==(const OperationKind&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct Operation {
  std::vector<ValueId> inputs;   // operands in operand order
  std::vector<ValueId> outputs;  // one per result (one per carried value for a Repeat)
  OperationKind kind;
  OperationId id;

  bool operator==(const Operation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A named list of values of one shape, read one entry per iteration.
struct ValueSequence {
  std::string name;  // never empty
  std::vector<ValueId> entries;
  ValueSequenceId id;  // its index in the graph's list

  bool operator==(const ValueSequence&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_codegen::graph
