/*
 * Renders DiagnosticError in two forms. message builds the user text from the kind and, for the
 * variants that carry them, the stored name and element. debug_fmt writes the structured form
 * through DebugWriter, taking each variant's spelling from kind_name. Every switch covers every
 * Kind and falls back to a fixed string for a value outside the enumeration.
 */
#include "vyr_e2e_test/diagnostic/error.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

// Spells each kind exactly as its enumerator; the debug forms show this spelling as the variant
// name.
std::string_view kind_name(DiagnosticError::Kind kind) {
  using K = DiagnosticError::Kind;
  switch (kind) {
    case K::MetadataMissing: return "MetadataMissing";
    case K::BindingSliceMissing: return "BindingSliceMissing";
    case K::ElementExceedsShard: return "ElementExceedsShard";
    case K::FileOffsetOverflow: return "FileOffsetOverflow";
    case K::FileRangeOverflow: return "FileRangeOverflow";
    case K::ExceedsHostBuffer: return "ExceedsHostBuffer";
    case K::ElementNotStored: return "ElementNotStored";
    case K::TruncatedValue: return "TruncatedValue";
    case K::GemmRank: return "GemmRank";
    case K::GemmInner: return "GemmInner";
    case K::Broadcast: return "Broadcast";
    case K::InvalidView: return "InvalidView";
    case K::AttentionQueryRank: return "AttentionQueryRank";
    case K::AttentionKeyRank: return "AttentionKeyRank";
    case K::AttentionValueRank: return "AttentionValueRank";
    case K::AttentionShapes: return "AttentionShapes";
    case K::IntegerConversion: return "IntegerConversion";
    case K::GemmOutput: return "GemmOutput";
  }
  // Reached only for a value cast into Kind that matches no enumerator.
  return "Unknown";
}

}  // namespace

// name_ and element_ appear only in the four variants that store them; the other variants ignore
// them.
std::string DiagnosticError::message() const {
  switch (kind_) {
    case Kind::MetadataMissing: return fmt::format("diagnostic metadata for {} is missing", name_);
    case Kind::BindingSliceMissing: return fmt::format("binding slice for {} shard is missing", name_);
    case Kind::ElementExceedsShard: return fmt::format("logical element exceeds binding {} shard", name_);
    case Kind::FileOffsetOverflow: return "binding file offset overflows";
    case Kind::FileRangeOverflow: return "binding file range overflows";
    case Kind::ExceedsHostBuffer: return "input binding exceeds host buffer";
    case Kind::ElementNotStored: return fmt::format("binding {} does not store logical element {}", name_, element_);
    case Kind::TruncatedValue: return "truncated diagnostic value";
    case Kind::GemmRank: return "GEMM diagnostic operands must have rank at least two";
    case Kind::GemmInner: return "GEMM diagnostic inner dimensions differ";
    case Kind::Broadcast: return "diagnostic broadcast shapes are incompatible";
    case Kind::InvalidView: return "invalid diagnostic view";
    case Kind::AttentionQueryRank: return "attention query must have rank three";
    case Kind::AttentionKeyRank: return "attention key must have rank three";
    case Kind::AttentionValueRank: return "attention value must have rank three";
    case Kind::AttentionShapes: return "attention diagnostic shapes are incompatible";
    case Kind::IntegerConversion: return "out of range integral type conversion attempted";
    case Kind::GemmOutput: return "host GEMM output dimensions are inconsistent";
  }
  return "unknown diagnostic error";
}

// The three single-name variants print as a tuple, e.g. MetadataMissing("x"). ElementNotStored
// prints as a record, e.g. ElementNotStored { binding: "w", element: 12 }. Every other kind prints
// its bare name.
void DiagnosticError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::MetadataMissing:
    case Kind::BindingSliceMissing:
    case Kind::ElementExceedsShard:
      w.tuple(kind_name(kind_)).field(name_).finish();
      return;
    case Kind::ElementNotStored:
      w.record(kind_name(kind_)).field("binding", name_).field("element", element_).finish();
      return;
    default:
      w.write(kind_name(kind_));
  }
}

}  // namespace vyr_e2e_test::diagnostic
