/*
 * Appends one GEMM and everything around it to a fragment in a fixed order: each kernel operand's
 * preparation copies and, if precision differs, a cast; the GEMM itself; when the choice has a
 * reduction, an optional reorder, two slicing copies and a ReductionSum over the stacked partials;
 * and a final copy into the requested layout. All new values go through construction::value or
 * construction::copy, so ids are assigned in exactly that order.
 */
#include "vyr_codegen/planner/gemm/append.hpp"

#include <utility>

#include "vyr_codegen/planner/construction.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::gemm {

using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidValueId;
using mid::OperandIndexing;
using tensor::TensorShape;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::TensorAxis;
using tensor::owners::OwnerMap;

namespace {

// Each input is indexed locally with no extra coordinates; every operation appended here uses this
// form.
MidOperation operation(graph::OperationId source, std::vector<MidValueId> inputs, MidValueId result,
                       MidOperationKind kind) {
  MidOperation op;
  op.source = source;
  op.inputs = std::move(inputs);
  op.results = {result};
  op.kind = std::move(kind);
  op.operands.assign(op.inputs.size(), OperandIndexing::local({}));
  return op;
}

// The shape with `first` in place of its leading axis.
TensorShape restacked(const TensorShape& rest, uint32_t first) {
  // Prepends rather than replaces: callers pass the shape with its leading axis already dropped,
  // e.g. rest [32, 48] and first 1 give [1, 32, 48].
  std::vector<uint32_t> dims{first};
  dims.insert(dims.end(), rest.dims.begin(), rest.dims.end());
  return TensorShape(std::move(dims));
}

}  // namespace

MidValueId append(mid::MidGraph& fragment, std::array<MidValueId, 2> inputs, const GemmChoice& choice,
                  bool transpose_left, bool transpose_right, const TensorShape& output_shape,
                  graph::OperationId source, graph::ValueId output, const std::optional<Layout>& requested) {
  // choice.operands and choice.preparation are in kernel order, so after a swap kernel input 0
  // reads the graph's right operand.
  if (choice.swapped) std::swap(inputs[0], inputs[1]);

  std::array<MidValueId, 2> kernel_inputs;
  for (size_t k = 0; k < 2; ++k) {
    MidValueId v = inputs[k];
    // The stored precision, read before any copy; the preparation steps are chosen from it and
    // only the cast below changes it.
    const Precision from = fragment.values[v.index()].tensor_type.format.precision;
    // Layouts change before the precision does.
    for (const TensorType& step : choice.preparation(k, from)) v = construction::copy(fragment, source, v, step, {});
    const Precision to = choice.operands[k].format.precision;
    // Any difference counts, including F8 scale exponents alone, e.g. f8f143(1) into f8f143(2).
    if (from != to) {
      // The cast's origin is the graph operand read through inputs[k]; values are re-indexed each
      // time rather than held by reference, because each append can reallocate fragment.values.
      const MidValueId cast =
          construction::value(fragment, fragment.values[inputs[k].index()].origin, choice.operands[k], OwnerMap{});
      fragment.operations.push_back(operation(source, {v}, cast, MidOperationKind{MidOperationKind::Cast{from, to}}));
      v = cast;
    }
    kernel_inputs[k] = v;
  }

  // With a reduction this is the stacked partial sums, whose leading axis counts the partials.
  MidValueId r = construction::value(fragment, output, choice.output, OwnerMap{});
  fragment.operations.push_back(operation(source, {kernel_inputs[0], kernel_inputs[1]}, r,
                                          gemm_kind(choice, transpose_left, transpose_right)));

  if (choice.reduction) {
    const Layout& reduced = *choice.reduction;
    const TensorType& partials = choice.output;
    const Precision precision = partials.format.precision;
    if (partials.shape.dims.empty()) vyr_support::fatal("GEMM partial sums without a partial axis");
    const uint32_t count = partials.shape.dims.front();
    // Reordered only when element orders differ; otherwise both slices are cut straight from the
    // GEMM result.
    if (partials.format.layout.order != reduced.order) {
      // Into the reduction's element order first, with whole 16-byte rows.
      Layout reordered = partials.format.layout;
      for (auto& axis : reordered.tiling.axes) {
        if (axis.axis == TensorAxis::from_end(1)) axis.shard_padding_multiple = 8;
      }
      reordered.order = reduced.order;
      reordered.memory_class = MemoryClass::Vyr21Standard;
      r = construction::copy(fragment, source, r, TensorType{partials.shape, {precision, reordered}}, {});
    }
    // Partials [3, 32, 48] give rest [32, 48]: the first copy takes slice 0 as [1, 32, 48], the
    // second takes slices 1 and 2 as [2, 32, 48].
    const TensorShape rest(std::vector<uint32_t>(partials.shape.dims.begin() + 1, partials.shape.dims.end()));
    const MidValueId first =
        construction::copy(fragment, source, r, TensorType{restacked(rest, 1), {precision, reduced}}, {});
    // One offset per axis of the stacked shape: the output's axes and the
    // partial axis.
    std::vector<uint32_t> offsets(output_shape.rank() + 1, 0);
    // Output [32, 48] gives offsets {1, 0, 0}: the first partial is skipped along the stacked axis
    // only.
    offsets[0] = 1;
    const MidValueId others =
        construction::copy(fragment, source, r, TensorType{restacked(rest, count - 1), {precision, reduced}}, offsets);
    const MidValueId sum = construction::value(fragment, output, TensorType{rest, {precision, reduced}}, OwnerMap{});
    // Sums count partials, fed as the first slice plus the remaining ones, into a value in the
    // reduced layout with the output as origin.
    fragment.operations.push_back(
        operation(source, {first, others}, sum, MidOperationKind{MidOperationKind::ReductionSum{
                                                    static_cast<uint16_t>(count)}}));
    r = sum;
  }

  // copy returns r itself when the layout already matches, so an equal request adds nothing.
  if (!requested) return r;
  const TensorType& result = fragment.values[r.index()].tensor_type;
  return construction::copy(fragment, source, r,
                            TensorType{result.shape, {result.format.precision, *requested}}, {});
}

}  // namespace vyr_codegen::planner::gemm
