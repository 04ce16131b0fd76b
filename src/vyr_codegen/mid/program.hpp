// The mid-level program: typed values with their owner maps and a schedule of
// operations over them, after layouts and implementations have been chosen
// and before anything is assigned to individual tiles. Values refer to each
// other only through `MidValueId`s; a `MidGraph` owns everything reachable
// from it, so copying it copies everything (owner maps share their tile
// lists).
//
// The operations on the model live beside it: validation in validate.hpp,
// fragment appending in fragment.hpp, list rewriting in rewrite.hpp, copy
// composition in copy.hpp and the operand window operations in compute.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/estimate/mid.hpp"
#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/graph/operation.hpp"
#include "vyr_codegen/kernel/gemm.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_codegen/tensor/owners.hpp"
#include "vyr_codegen/tensor/view.hpp"

namespace vyr_codegen::mid {

using vyr_support::DebugWriter;

VYR_DEFINE_ID(MidValueId);

using graph::AttentionOptions;
using graph::InputKind;
using graph::OperationId;
using graph::ValueId;
using tensor::TensorShape;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorType;
using tensor::owners::OwnerMap;
using tensor::view::AxisFactorView;

class ProgramError;  // validate.hpp

struct MidInput {
  std::string name;
  MidValueId value;  // the value that holds the input
  InputKind kind = InputKind::HostInput;

  bool operator==(const MidInput&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

struct MidValue {
  MidValueId id;  // always its index in the graph's values
  OwnerMap owners;  // the layout's logical tiles onto device tiles
  TensorType tensor_type;
  ValueId origin;  // the high-level value it represents
  // Storage root: values with equal roots occupy one storage; a value with
  // storage of its own has root == id.
  MidValueId root;

  bool operator==(const MidValue&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

// One entry of a window: axis `axis` restricted to [start, end).
struct WindowEntry {
  uint16_t axis = 0;
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const WindowEntry&) const = default;
  void debug_fmt(DebugWriter& w) const;  // (axis, start, end)
};

// The part of a tensor an operation reads or writes. Entries naming the same
// axis apply one after the other. The operations are defined in compute.cpp.
struct OperandWindow {
  std::vector<WindowEntry> entries;

  bool empty() const { return entries.empty(); }

  // The extent restricted to the window, absent when the window does not fit.
  // Absolute mode takes window coordinates as tensor coordinates and rejects
  // an entry outside the extent; relative mode takes them as offsets from the
  // extent's start and clips them to the extent.
  std::optional<ShardExtent> select_axis(ShardExtent extent, bool relative) const;
  // `select_axis` of every extent in order; absent as soon as one is.
  std::optional<std::vector<ShardExtent>> select(std::span<const ShardExtent> extents, bool relative) const;
  // The largest windowed shard of the tensor's layout, one extent per axis;
  // absent when the layout does not resolve or no shard fits the window.
  std::optional<std::vector<ShardExtent>> local_extents(const TensorType& type, bool relative) const;

  bool operator==(const OperandWindow&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

namespace indexing {
// Read element by element together with results[result], broadcasting to its
// shape.
struct Elementwise {
  uint64_t result = 0;
  bool operator==(const Elementwise&) const = default;
};
// The window in absolute element coordinates of the operand.
struct Local {
  OperandWindow window;
  bool operator==(const Local&) const = default;
};
// The window relative to the start of each tile's shard, clipped to it.
struct Fragment {
  OperandWindow window;
  bool operator==(const Fragment&) const = default;
};
}  // namespace indexing

// How a tile finds its part of an operand.
struct OperandIndexing {
  using Elementwise = indexing::Elementwise;
  using Local = indexing::Local;
  using Fragment = indexing::Fragment;

  std::variant<Elementwise, Local, Fragment> value;

  static OperandIndexing elementwise(uint64_t result) { return {Elementwise{result}}; }
  static OperandIndexing local(OperandWindow window) { return {Local{std::move(window)}}; }
  static OperandIndexing fragment(OperandWindow window) { return {Fragment{std::move(window)}}; }

  bool operator==(const OperandIndexing&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

// The element of a copy's result at coordinates x is the element at
// x + offsets of the input seen through `view` (missing trailing offsets are
// 0; no view means the input itself).
struct CoordinateMapping {
  std::vector<uint32_t> offsets;
  std::optional<AxisFactorView> view;

  // first: U -> V, second: V -> R; the mapping U -> R when the two compose
  // (defined in copy.cpp).
  static std::optional<CoordinateMapping> compose(const CoordinateMapping& first, const CoordinateMapping& second,
                                                  const TensorShape& u, const TensorShape& v,
                                                  const TensorShape& r);

  bool operator==(const CoordinateMapping&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// How tile lowering moves a copy's data; Automatic is resolved by
// `default_copy_policy`.
enum class CopyPolicy : uint8_t {
  Automatic = 0,
  LocalKernel = 1,
  DirectRetile = 2,
  GatherThenMulticast = 3,
  StageLogicalThenTransform = 4,
};
void debug_fmt(DebugWriter& w, CopyPolicy p);

enum class PackingPolicy : uint8_t { Direct = 0, Staged = 1 };
void debug_fmt(DebugWriter& w, PackingPolicy p);

struct MidOperation;

// A nested operation list with its own parameters.
struct MidRegion {
  std::vector<MidValueId> arguments;  // values defined on entry
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;  // values that leave the region

  bool operator==(const MidRegion&) const;
  void debug_fmt(DebugWriter& w) const;
};

// A counted loop. The Repeat operation's inputs are the carried values then
// the invariant ones; its results hold the carried values after the last
// iteration. The body's arguments are one per input followed by one per
// iterated sequence; its yields are the carried values of the next iteration.
// The values of `iterated_inputs` are read by the Repeat operation in the
// enclosing region, not by the body.
struct MidRepeat {
  uint32_t count = 1;
  uint64_t carried_inputs = 0;
  uint64_t invariant_inputs = 0;
  // One sequence per per-iteration input; element i is read by iteration i.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;

  bool operator==(const MidRepeat&) const;
  void debug_fmt(DebugWriter& w) const;
};

// The alternatives of MidOperationKind.
namespace kinds {

// Moves the single input into the single result.
struct Copy {
  CoordinateMapping mapping;
  CopyPolicy policy = CopyPolicy::Automatic;
  PackingPolicy packing = PackingPolicy::Direct;
  bool operator==(const Copy&) const = default;
};
// Zeros in the strided byte span `range` of the result's storage.
struct FillZero {
  storage::traversal::StridedSpan range;
  bool padding_only = false;
  bool operator==(const FillZero&) const = default;
};
struct Gemm {
  kernel::gemm::GemmAxes axes;
  Precision multiply;
  kernel::gemm::AccumulationPrecision accumulate = kernel::gemm::AccumulationPrecision::F32;
  kernel::gemm::GemmKernelMode mode = kernel::gemm::GemmKernelMode::Initialize;
  kernel::gemm::GemmWeightLoad weights = kernel::gemm::GemmWeightLoad::Standard;
  uint32_t inner_block = 0;
  uint32_t output_columns = 0;
  bool operator==(const Gemm&) const = default;
};
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
struct BiasGelu {
  bool operator==(const BiasGelu&) const = default;
};
struct AddLayerNorm {
  bool operator==(const AddLayerNorm&) const = default;
};
struct LayerNorm {
  bool operator==(const LayerNorm&) const = default;
};
struct LayerNormMoments {
  bool operator==(const LayerNormMoments&) const = default;
};
struct AddLayerNormMoments {
  bool operator==(const AddLayerNormMoments&) const = default;
};
struct LayerNormApply {
  uint16_t parts = 0;
  bool operator==(const LayerNormApply&) const = default;
};
struct ReductionSum {
  uint16_t partials = 0;
  bool operator==(const ReductionSum&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
struct FlashAttention {
  AttentionOptions options;
  kernel::gemm::AccumulationPrecision accumulate = kernel::gemm::AccumulationPrecision::F32;
  bool operator==(const FlashAttention&) const = default;
};
struct AttentionSoftmax {
  uint32_t head_dimension = 0;
  uint32_t key_columns = 0;
  uint32_t padded_key_columns = 0;
  bool operator==(const AttentionSoftmax&) const = default;
};
struct AttentionMerge {
  uint32_t value_dimension = 0;
  uint32_t padded_value_dimension = 0;
  bool initial = false;
  bool final_block = false;
  bool operator==(const AttentionMerge&) const = default;
};
struct Cast {
  Precision from;
  Precision to;
  bool operator==(const Cast&) const = default;
};
// On-tile change of element order.
struct Rearrange {
  Layout from;
  Layout to;
  bool operator==(const Rearrange&) const = default;
};
struct Repeat {
  MidRepeat repeat;
  bool operator==(const Repeat&) const = default;
};

}  // namespace kinds

// What an operation does. The alternatives are in variant-index order;
// 1 (FillZero) to 16 (Rearrange) are the compute kinds that become kernel
// runs, Copy and Repeat are lowered by tile lowering itself.
struct MidOperationKind {
  using Copy = kinds::Copy;
  using FillZero = kinds::FillZero;
  using Gemm = kinds::Gemm;
  using Gelu = kinds::Gelu;
  using BiasGelu = kinds::BiasGelu;
  using AddLayerNorm = kinds::AddLayerNorm;
  using LayerNorm = kinds::LayerNorm;
  using LayerNormMoments = kinds::LayerNormMoments;
  using AddLayerNormMoments = kinds::AddLayerNormMoments;
  using LayerNormApply = kinds::LayerNormApply;
  using ReductionSum = kinds::ReductionSum;
  using Add = kinds::Add;
  using FlashAttention = kinds::FlashAttention;
  using AttentionSoftmax = kinds::AttentionSoftmax;
  using AttentionMerge = kinds::AttentionMerge;
  using Cast = kinds::Cast;
  using Rearrange = kinds::Rearrange;
  using Repeat = kinds::Repeat;

  using Variant = std::variant<Copy, FillZero, Gemm, Gelu, BiasGelu, AddLayerNorm, LayerNorm, LayerNormMoments,
                               AddLayerNormMoments, LayerNormApply, ReductionSum, Add, FlashAttention,
                               AttentionSoftmax, AttentionMerge, Cast, Rearrange, Repeat>;
  Variant value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  size_t index() const { return value.index(); }
  // Everything but Copy and Repeat.
  bool is_compute() const { return !is<Copy>() && !is<Repeat>(); }

  bool operator==(const MidOperationKind&) const;
  void debug_fmt(DebugWriter& w) const;
};

// One scheduled operation.
struct MidOperation {
  std::optional<OperationId> source;  // the high-level operation it implements
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  // Entry k indexes inputs[k]; may be shorter than inputs.
  std::vector<OperandIndexing> operands;
  // (result index, input index): the result is written in place into the
  // storage of that input.
  std::vector<std::pair<uint64_t, uint64_t>> output_aliases;
  // Entry k is the window of results[k] that the operation writes; may be
  // shorter than results.
  std::vector<OperandWindow> output_windows;

  bool operator==(const MidOperation&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

struct MidGraph {
  std::vector<MidInput> inputs;  // the arguments of the top-level region
  std::vector<MidValue> values;  // values[n] has identifier n
  std::vector<MidOperation> operations;  // the top-level region in schedule order
  std::vector<MidValueId> outputs;  // the yields of the top-level region
  estimate::mid::MidEstimate estimate;  // of the last analysis
  uint16_t tile_count = 0;  // device tiles the program runs on

  // Success or the first violation of the well-formedness rules (defined in
  // validate.cpp; include validate.hpp to call them).
  std::expected<void, ProgramError> validate() const;
  // The check of one region; `defined` collects every value defined so far
  // anywhere in the graph.
  std::expected<void, ProgramError> validate_region(std::span<const MidValueId> arguments,
                                                    std::span<const MidOperation> operations,
                                                    std::span<const MidValueId> yields,
                                                    std::set<MidValueId>& defined) const;

  bool operator==(const MidGraph&) const = default;
  void debug_fmt(DebugWriter& w) const;
};

}  // namespace vyr_codegen::mid
