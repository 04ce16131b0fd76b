/*
 * Renders a ReferenceError in two forms. message() builds a sentence for each kind, reading only
 * the payload fields that kind's factory sets. debug_fmt writes a structured form whose shape
 * depends on the kind. kind_name supplies the bare enumerator name, which debug_fmt uses as the
 * tag or, for kinds without a payload, as the whole output.
 */
#include "vyr_e2e_test/reference_error.hpp"

namespace vyr_e2e_test {
namespace {

// Each enumerator maps to its own spelling. The trailing "Unknown" is reached only for a value
// outside the listed enumerators, such as one cast from an arbitrary uint8_t.
std::string_view kind_name(ReferenceError::Kind kind) {
  using K = ReferenceError::Kind;
  switch (kind) {
    case K::NoOutputMetadata: return "NoOutputMetadata";
    case K::NoHostOutput: return "NoHostOutput";
    case K::ChangedOutput: return "ChangedOutput";
    case K::InitialOutputTruncated: return "InitialOutputTruncated";
    case K::OutputTruncated: return "OutputTruncated";
    case K::OutputExceedsHost: return "OutputExceedsHost";
    case K::InconsistentMetadata: return "InconsistentMetadata";
    case K::MissingElement: return "MissingElement";
    case K::NumericalMismatch: return "NumericalMismatch";
    case K::NoFeatureDimension: return "NoFeatureDimension";
    case K::InvalidEmbedding: return "InvalidEmbedding";
    case K::NonFiniteEmbedding: return "NonFiniteEmbedding";
    case K::ZeroNorm: return "ZeroNorm";
    case K::CosineTooLow: return "CosineTooLow";
  }
  return "Unknown";
}

}  // namespace

// number_ is read for ChangedOutput, MissingElement, NonFiniteEmbedding and ZeroNorm.
// NumericalMismatch reads number_, visited_, maximum_ and first_, and CosineTooLow reads smallest_
// and minimum_.
std::string ReferenceError::message() const {
  switch (kind_) {
    case Kind::NoOutputMetadata: return "package has no logical output storage map";
    case Kind::NoHostOutput: return "host reference has no graph output";
    case Kind::ChangedOutput: return fmt::format("inference {} changed output with identical inputs", number_);
    case Kind::InitialOutputTruncated: return "initial output is truncated";
    case Kind::OutputTruncated: return "output is truncated";
    case Kind::OutputExceedsHost: return "logical output exceeds host output";
    case Kind::InconsistentMetadata: return "logical output metadata is inconsistent with its reference";
    case Kind::MissingElement: return fmt::format("output does not contain logical element {}", number_);
    case Kind::NumericalMismatch:
      // number_ holds the mismatch count here, so 3 failures among 1024 values show as 3/1024,
      // followed by the maximum and the listed first mismatches.
      return fmt::format("numerical comparison failed for {}/{} logical shard values (maximum absolute error {}): {}",
                         number_, visited_, vyr_support::float_display(maximum_, true), vyr_support::debug(first_));
    case Kind::NoFeatureDimension: return "embedding has no feature dimension";
    case Kind::InvalidEmbedding: return "invalid embedding dimensions for cosine similarity";
    case Kind::NonFiniteEmbedding: return fmt::format("embedding {} contains a non-finite value", number_);
    case Kind::ZeroNorm: return fmt::format("embedding {} has zero norm", number_);
    case Kind::CosineTooLow:
      return fmt::format("minimum embedding cosine similarity {} must exceed {}",
                         vyr_support::float_display(smallest_, false), vyr_support::float_display(minimum_, false));
  }
  return "unknown reference error";
}

// Numbered kinds print as a tuple tagged with the kind name and number_ as its only field.
// NumericalMismatch and CosineTooLow print as named records, and every other kind prints its name
// alone.
void ReferenceError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::ChangedOutput:
    case Kind::MissingElement:
    case Kind::NonFiniteEmbedding:
    case Kind::ZeroNorm:
      w.tuple(kind_name(kind_)).field(number_).finish();
      return;
    case Kind::NumericalMismatch:
      w.record(kind_name(kind_))
          .field("mismatches", number_)
          .field("visited", visited_)
          .field("maximum", maximum_)
          .field("first", first_)
          .finish();
      return;
    case Kind::CosineTooLow:
      w.record(kind_name(kind_)).field("smallest", smallest_).field("minimum", minimum_).finish();
      return;
    // Kinds without a case fall here, so a kind given a payload needs its own case, or the payload
    // is not shown.
    default:
      w.write(kind_name(kind_));
  }
}

}  // namespace vyr_e2e_test
