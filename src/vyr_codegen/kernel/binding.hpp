// The vocabulary of the device kernel catalogue: the record of one kernel
// invocation on one tile (`KernelCall`), the operand vocabulary every kernel
// family shares (padding contracts, operand names, requirements), the one
// error type of the kernel layer, and two operand checks of the FP8 and FP16
// element-wise kernels.
//
// Every kernel function receives the operands of one kernel run as two lists
// of `TensorStorage`: the inputs and the outputs, in the order of the
// operation's inputs and results, each the operand's format with the extents
// of its view. Unless a rule says otherwise a width is physical_end - start.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::kernel::build {
struct KernelObjects;
}  // namespace vyr_codegen::kernel::build

namespace vyr_codegen::kernel::binding {

using mid::MidOperationKind;
using storage::StorageError;
using storage::TensorStorage;
using tensor::layout::ElementOrder;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;

// The padding bytes of a kernel's inputs that the kernel reads, which must
// therefore hold zeros when it runs. Any other input padding may hold
// anything.
struct PaddingRequirement {
  // The kernel reads no input padding.
  struct None {
    bool operator==(const None&) const = default;
  };
  // Regions of input 0, each one extent per axis of input 0's view, in the
  // coordinates of its shard.
  struct Regions {
    std::vector<std::vector<ShardExtent>> regions;
    bool operator==(const Regions&) const = default;
  };
  // One region of input 0 (`left`) and one of input 1 (`right`).
  struct Operands {
    std::vector<ShardExtent> left;
    std::vector<ShardExtent> right;
    bool operator==(const Operands&) const = default;
  };

  std::variant<None, Regions, Operands> value;

  static PaddingRequirement none() { return {None{}}; }
  static PaddingRequirement regions(std::vector<std::vector<ShardExtent>> r) { return {Regions{std::move(r)}}; }
  static PaddingRequirement operands(std::vector<ShardExtent> left, std::vector<ShardExtent> right) {
    return {Operands{std::move(left), std::move(right)}};
  }

  bool is_none() const { return std::holds_alternative<None>(value); }

  bool operator==(const PaddingRequirement&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One operand view of a kernel run, by position.
struct MemoryOperand {
  enum class Kind : uint16_t { Output = 0, Input = 1 };
  Kind kind = Kind::Output;
  uint16_t index = 0;

  static constexpr MemoryOperand output(uint16_t i) { return {Kind::Output, i}; }
  static constexpr MemoryOperand input(uint16_t i) { return {Kind::Input, i}; }

  constexpr auto operator<=>(const MemoryOperand&) const = default;
  constexpr bool operator==(const MemoryOperand&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
static_assert(sizeof(MemoryOperand) == 4);

// The operand contract a kernel run was bound with: one format per input
// view and per output view, and groups of operands whose views placement
// pairs up (every member of a group must name an existing view).
struct KernelRequirements {
  std::vector<TensorFormat> inputs;
  std::vector<TensorFormat> outputs;
  std::vector<std::vector<MemoryOperand>> operand_groups;

  bool operator==(const KernelRequirements&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The error of every kernel operation. It has no cause of its own: the
// storage and address variants print their inner error's message.
class KernelError final : public vyr_support::Error {
 public:
  struct RequirementMismatch {
    bool operator==(const RequirementMismatch&) const = default;
  };
  struct Fp8Scale {
    int32_t scale = 0;  // the hardware scale
    bool operator==(const Fp8Scale&) const = default;
  };
  struct PointerArity {
    uint64_t expected = 0;
    uint64_t actual = 0;
    bool operator==(const PointerArity&) const = default;
  };
  struct Unavailable {
    MidOperationKind kind;
    bool operator==(const Unavailable&) const = default;
  };
  struct MissingRearrangement {
    Precision precision;
    ElementOrder from;
    ElementOrder to;
    bool operator==(const MissingRearrangement&) const = default;
  };
  struct MissingGemmRows {
    bool operator==(const MissingGemmRows&) const = default;
  };
  struct ElementCountOverflow {
    bool operator==(const ElementCountOverflow&) const = default;
  };
  struct UnsupportedElementCount {
    std::string symbol;
    uint32_t count = 0;
    uint32_t divisor = 0;
    bool operator==(const UnsupportedElementCount&) const = default;
  };
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct Address {
    low::storage::AddressError error;
    bool operator==(const Address&) const = default;
  };
  struct FragmentedView {
    uint32_t shard = 0;
    uint64_t spans = 0;
    bool operator==(const FragmentedView&) const = default;
  };

  using Variant = std::variant<RequirementMismatch, Fp8Scale, PointerArity, Unavailable, MissingRearrangement,
                               MissingGemmRows, ElementCountOverflow, UnsupportedElementCount, Storage, Address,
                               FragmentedView>;

  // Implicit from any of the variants above.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, KernelError> && std::is_constructible_v<Variant, T &&>)
  KernelError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT

  static KernelError requirement_mismatch() { return RequirementMismatch{}; }
  static KernelError fp8_scale(int32_t scale) { return Fp8Scale{scale}; }
  static KernelError pointer_arity(uint64_t expected, uint64_t actual) { return PointerArity{expected, actual}; }
  static KernelError unavailable(const MidOperationKind& kind) { return Unavailable{kind}; }
  static KernelError missing_rearrangement(Precision precision, ElementOrder from, ElementOrder to) {
    return MissingRearrangement{precision, std::move(from), std::move(to)};
  }
  static KernelError missing_gemm_rows() { return MissingGemmRows{}; }
  static KernelError element_count_overflow() { return ElementCountOverflow{}; }
  static KernelError unsupported_element_count(std::string symbol, uint32_t count, uint32_t divisor) {
    return UnsupportedElementCount{std::move(symbol), count, divisor};
  }
  static KernelError storage(StorageError error) { return Storage{std::move(error)}; }
  static KernelError address(low::storage::AddressError error) { return Address{std::move(error)}; }
  static KernelError fragmented_view(uint32_t shard, uint64_t spans) { return FragmentedView{shard, spans}; }

  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const KernelError& other) const { return value_ == other.value_; }

 private:
  Variant value_;
};

template <class T>
using KernelResult = std::expected<T, KernelError>;

// One device kernel invocation on one tile. The pointer operands (tile
// addresses of the run's views) are appended by tile lowering when it
// materialises the run.
struct KernelCall {
  std::string symbol;             // entry symbol on the tile
  std::vector<uint32_t> scalars;  // scalar arguments in order; negatives as two's complement
  PaddingRequirement padding;
  uint64_t cycles = 0;  // estimated cycles of this invocation on one tile

  // A call that reads no input padding.
  static KernelCall make(std::string symbol, std::vector<uint32_t> scalars, uint64_t cycles) {
    return {std::move(symbol), std::move(scalars), PaddingRequirement::none(), cycles};
  }

  // The 64-bit word copy of the static runtime over `words` words.
  static KernelCall copy_u64(uint32_t words);

  // The kernel that runs an operation of `kind` over these operand storages.
  // Pure without `objects`; with them it also registers the compilation
  // units the kernel needs and its symbol (and only what was registered
  // before a failure stays registered).
  static KernelResult<KernelCall> select(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                         std::span<const TensorStorage> outputs, build::KernelObjects* objects);

  bool operator==(const KernelCall&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The scalars [rows, row width, scale, AMP flag] of an FP8-output kernel for
// `Gelu`, `BiasGelu` and `LayerNorm` with an F8F143 output; nothing when the
// operation does not run as one.
KernelResult<std::optional<std::array<uint32_t, 4>>> fp8_arguments(const MidOperationKind& kind,
                                                                   std::span<const TensorStorage> inputs,
                                                                   const TensorStorage& output);

// The logical row width of an FP16 row-major element-wise output.
KernelResult<uint32_t> f16_row_width(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                     const TensorStorage& output);

}  // namespace vyr_codegen::kernel::binding
