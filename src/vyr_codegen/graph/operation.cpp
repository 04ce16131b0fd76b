/*
 * Implements the debug forms and hashing for the graph's data types, plus Region's equality. Each
 * debug_fmt writes a named record or tuple through DebugWriter and hands nested fields back to it.
 * So an Operation's form contains its kind's form, a Repeat's contains its body Region, and that
 * Region's form contains its own operations in turn. OperationKind dispatches on its variant with
 * a visitor that has one overload per alternative.
 */
#include "vyr_codegen/graph/operation.hpp"

namespace vyr_codegen::graph {

using vyr_support::DebugWriter;

void debug_fmt(DebugWriter& w, InputKind kind) {
  // Any value other than HostInput prints as Parameter; the enum declares only those two.
  w.write(kind == InputKind::HostInput ? "HostInput" : "Parameter");
}

void GraphInput::debug_fmt(DebugWriter& w) const {
  w.record("GraphInput").field("name", name).field("shape", shape).field("value", value).field("kind", kind).finish();
}

void AttentionScale::debug_fmt(DebugWriter& w) const {
  // For InverseSqrtQueryWidth, bits is left out of the form.
  if (kind == Kind::InverseSqrtQueryWidth) {
    w.write("InverseSqrtQueryWidth");
  } else {
    w.tuple("ValueBits").field(bits).finish();
  }
}

void AttentionScale::hash_append(vyr_support::SipHasher13& h) const {
  // Both fields are always hashed, so two scales hash alike only if kind and bits both agree, as
  // the defaulted equality also requires.
  vyr_support::hash_append(h, kind);
  vyr_support::hash_append(h, bits);
}

void AttentionOptions::debug_fmt(DebugWriter& w) const {
  w.record("AttentionOptions").field("causal", causal).field("scale", scale).finish();
}

void AttentionOptions::hash_append(vyr_support::SipHasher13& h) const {
  // causal goes in as a uint8_t of 0 or 1, then the scale appends its own two fields.
  vyr_support::hash_append(h, uint8_t{causal});
  vyr_support::hash_append(h, scale);
}

// Defaulted here, where Operation is complete.
bool Region::operator==(const Region&) const = default;

void Region::debug_fmt(DebugWriter& w) const {
  w.record("Region")
      .field("parameters", parameters)
      .field("operations", operations)
      .field("yields", yields)
      .field("shapes", shapes)
      .finish();
}

namespace {

// std::visit needs an overload here for each alternative, so adding an alternative to the variant
// without one fails to compile.
struct KindDebug {
  DebugWriter& w;
  void operator()(const OperationKind::Gemm& k) const {
    w.record("Gemm").field("transpose_left", k.transpose_left).field("transpose_right", k.transpose_right).finish();
  }
  void operator()(const OperationKind::Gelu&) const { w.write("Gelu"); }
  void operator()(const OperationKind::LayerNorm&) const { w.write("LayerNorm"); }
  void operator()(const OperationKind::Add&) const { w.write("Add"); }
  void operator()(const OperationKind::View& k) const { w.tuple("View").field(k.view).finish(); }
  void operator()(const OperationKind::Slice& k) const {
    w.record("Slice").field("axis", k.axis).field("start", k.start).field("len", k.len).finish();
  }
  void operator()(const OperationKind::FlashAttention& k) const { w.tuple("FlashAttention").field(k.options).finish(); }
  // The whole body is written, so a Repeat's form grows with its body's operations, including any
  // nested Repeat.
  void operator()(const OperationKind::Repeat& k) const {
    w.record("Repeat")
        .field("sequences", k.sequences)
        .field("body", k.body)
        .field("carried_count", k.carried_count)
        .field("invariant_count", k.invariant_count)
        .field("count", k.count)
        .finish();
  }
};

}  // namespace

void OperationKind::debug_fmt(DebugWriter& w) const { std::visit(KindDebug{w}, value); }

void Operation::debug_fmt(DebugWriter& w) const {
  w.record("Operation").field("inputs", inputs).field("outputs", outputs).field("kind", kind).field("id", id).finish();
}

void ValueSequence::debug_fmt(DebugWriter& w) const {
  w.record("ValueSequence").field("name", name).field("entries", entries).field("id", id).finish();
}

}  // namespace vyr_codegen::graph
