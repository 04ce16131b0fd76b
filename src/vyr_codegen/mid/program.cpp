/*
 * Gives the mid-level program types their debug output, equality and hashing. Each `debug_fmt`
 * writes a type's fields, in declaration order, to a `DebugWriter` as a named record or tuple and
 * recurses through the writer into nested values. The result is a full printed tree from
 * `MidGraph` down through operations, regions and nested Repeat bodies. Equality of the types that
 * contain operation lists is defaulted here, where `MidOperation` is complete.
 */
#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid {

void MidInput::debug_fmt(DebugWriter& w) const {
  w.record("MidInput").field("name", name).field("value", value).field("kind", kind).finish();
}

void MidValue::debug_fmt(DebugWriter& w) const {
  w.record("MidValue")
      .field("id", id)
      .field("owners", owners)
      .field("tensor_type", tensor_type)
      .field("origin", origin)
      .field("root", root)
      .finish();
}

void WindowEntry::debug_fmt(DebugWriter& w) const { w.value(std::tuple(axis, start, end)); }

void OperandWindow::debug_fmt(DebugWriter& w) const { w.tuple("OperandWindow").field(entries).finish(); }

// Checks Elementwise, then Local, and takes the last branch as Fragment, the only other
// alternative of the three. Elementwise prints its `result` index as a named field, while Local
// and Fragment print their window as a tuple.
void OperandIndexing::debug_fmt(DebugWriter& w) const {
  if (const auto* e = std::get_if<Elementwise>(&value)) {
    w.record("Elementwise").field("result", e->result).finish();
  } else if (const auto* l = std::get_if<Local>(&value)) {
    w.tuple("Local").field(l->window).finish();
  } else {
    w.tuple("Fragment").field(std::get<Fragment>(value).window).finish();
  }
}

void CoordinateMapping::debug_fmt(DebugWriter& w) const {
  w.record("CoordinateMapping").field("offsets", offsets).field("view", view).finish();
}

// Hashes exactly the two fields the defaulted `==` compares, so equal mappings hash equally. The
// order offsets-then-view is part of the hash value and must not be swapped.
void CoordinateMapping::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, offsets);
  vyr_support::hash_append(h, view);
}

// Each of the five enumerators has a case. A value outside them falls through the switch and
// writes nothing.
void debug_fmt(DebugWriter& w, CopyPolicy p) {
  switch (p) {
    case CopyPolicy::Automatic: w.write("Automatic"); break;
    case CopyPolicy::LocalKernel: w.write("LocalKernel"); break;
    case CopyPolicy::DirectRetile: w.write("DirectRetile"); break;
    case CopyPolicy::GatherThenMulticast: w.write("GatherThenMulticast"); break;
    case CopyPolicy::StageLogicalThenTransform: w.write("StageLogicalThenTransform"); break;
  }
}

// Any value other than Direct prints as "Staged".
void debug_fmt(DebugWriter& w, PackingPolicy p) { w.write(p == PackingPolicy::Direct ? "Direct" : "Staged"); }

// Defaulted out of line because the header declares MidRegion before `MidOperation` is complete,
// and comparing its operation vector needs the full type.
bool MidRegion::operator==(const MidRegion&) const = default;

void MidRegion::debug_fmt(DebugWriter& w) const {
  w.record("MidRegion").field("arguments", arguments).field("operations", operations).field("yields", yields).finish();
}

// Same reason as MidRegion: the body region holds operations, so this equality can only be
// defaulted once `MidOperation` is complete.
bool MidRepeat::operator==(const MidRepeat&) const = default;

void MidRepeat::debug_fmt(DebugWriter& w) const {
  w.record("MidRepeat")
      .field("count", count)
      .field("carried_inputs", carried_inputs)
      .field("invariant_inputs", invariant_inputs)
      .field("iterated_inputs", iterated_inputs)
      .field("body", body)
      .finish();
}

// The variant includes Repeat, which reaches MidRepeat and MidRegion, so this equality also
// depends on the complete `MidOperation`.
bool MidOperationKind::operator==(const MidOperationKind&) const = default;

namespace {

// A visitor with one overload per alternative of `MidOperationKind::Variant`, 18 in all.
// `std::visit` needs every alternative handled, so a new kind without an overload fails to
// compile.
struct KindDebug {
  DebugWriter& w;

  void operator()(const MidOperationKind::Copy& k) const {
    w.record("Copy").field("mapping", k.mapping).field("policy", k.policy).field("packing", k.packing).finish();
  }
  void operator()(const MidOperationKind::FillZero& k) const {
    w.record("FillZero").field("range", k.range).field("padding_only", k.padding_only).finish();
  }
  void operator()(const MidOperationKind::Gemm& k) const {
    w.record("Gemm")
        .field("axes", k.axes)
        .field("multiply", k.multiply)
        .field("accumulate", k.accumulate)
        .field("mode", k.mode)
        .field("weights", k.weights)
        .field("inner_block", k.inner_block)
        .field("output_columns", k.output_columns)
        .finish();
  }
  // Kinds without fields print as a bare name instead of an empty record.
  void operator()(const MidOperationKind::Gelu&) const { w.write("Gelu"); }
  void operator()(const MidOperationKind::BiasGelu&) const { w.write("BiasGelu"); }
  void operator()(const MidOperationKind::AddLayerNorm&) const { w.write("AddLayerNorm"); }
  void operator()(const MidOperationKind::LayerNorm&) const { w.write("LayerNorm"); }
  void operator()(const MidOperationKind::LayerNormMoments&) const { w.write("LayerNormMoments"); }
  void operator()(const MidOperationKind::AddLayerNormMoments&) const { w.write("AddLayerNormMoments"); }
  void operator()(const MidOperationKind::LayerNormApply& k) const {
    w.record("LayerNormApply").field("parts", k.parts).finish();
  }
  void operator()(const MidOperationKind::ReductionSum& k) const {
    w.record("ReductionSum").field("partials", k.partials).finish();
  }
  void operator()(const MidOperationKind::Add&) const { w.write("Add"); }
  void operator()(const MidOperationKind::FlashAttention& k) const {
    w.record("FlashAttention").field("options", k.options).field("accumulate", k.accumulate).finish();
  }
  void operator()(const MidOperationKind::AttentionSoftmax& k) const {
    w.record("AttentionSoftmax")
        .field("head_dimension", k.head_dimension)
        .field("key_columns", k.key_columns)
        .field("padded_key_columns", k.padded_key_columns)
        .finish();
  }
  void operator()(const MidOperationKind::AttentionMerge& k) const {
    w.record("AttentionMerge")
        .field("value_dimension", k.value_dimension)
        .field("padded_value_dimension", k.padded_value_dimension)
        .field("initial", k.initial)
        .field("final_block", k.final_block)
        .finish();
  }
  void operator()(const MidOperationKind::Cast& k) const {
    w.record("Cast").field("from", k.from).field("to", k.to).finish();
  }
  void operator()(const MidOperationKind::Rearrange& k) const {
    w.record("Rearrange").field("from", k.from).field("to", k.to).finish();
  }
  // Recurses into `MidRepeat::debug_fmt`, which prints the body region and its operations, so
  // nested loops print to any depth.
  void operator()(const MidOperationKind::Repeat& k) const { w.tuple("Repeat").field(k.repeat).finish(); }
};

}  // namespace

// Dispatches on the active alternative and passes the writer into `KindDebug`.
void MidOperationKind::debug_fmt(DebugWriter& w) const { std::visit(KindDebug{w}, value); }

void MidOperation::debug_fmt(DebugWriter& w) const {
  w.record("MidOperation")
      .field("source", source)
      .field("inputs", inputs)
      .field("results", results)
      .field("kind", kind)
      .field("operands", operands)
      .field("output_aliases", output_aliases)
      .field("output_windows", output_windows)
      .finish();
}

// Prints the entire graph, including every value, every operation with nested regions, and the
// last analysis estimate.
void MidGraph::debug_fmt(DebugWriter& w) const {
  w.record("MidGraph")
      .field("inputs", inputs)
      .field("values", values)
      .field("operations", operations)
      .field("outputs", outputs)
      .field("estimate", estimate)
      .field("tile_count", tile_count)
      .finish();
}

}  // namespace vyr_codegen::mid
