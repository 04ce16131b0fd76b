/*
 * Renders a GraphError two ways: message() builds the sentence a user sees, and debug_fmt writes a
 * structured form through DebugWriter. Both switch on the kind and read the payload only through
 * the per-kind accessors. Identifiers go through dbg, so a value prints as ValueId(7) rather than
 * a bare number.
 */
#include "vyr_codegen/graph/error.hpp"

namespace vyr_codegen::graph {

using vyr_support::dbg;

std::string GraphError::message() const {
  switch (kind_) {
    case Kind::EmptyName: return "graph name must not be empty";
    case Kind::UnknownValue: return fmt::format("value {} is not available in this operation list", dbg(value()));
    case Kind::UnknownSequence: return fmt::format("value sequence {} does not exist", dbg(sequence()));
    case Kind::EmptyRepeat: return "repeat count must be nonzero";
    case Kind::ShortSequence:
      return fmt::format("value sequence {} has {} entries for {} iterations", dbg(sequence()), available(),
                         required());
    case Kind::YieldArity:
      // The sentence names the yielded count before the carried count, so yield_arity(1, 2) reads
      // "repeat body yielded 2 values for 1 carried values".
      return fmt::format("repeat body yielded {} values for {} carried values", actual(), expected());
    case Kind::InvalidShape: return fmt::format("operation has invalid shapes: {}", text_);
    case Kind::SequenceShape:
      return fmt::format("value sequence entry {} has a different shape from its first entry", entry());
    case Kind::YieldShape:
      // Yields pair with carried values by position, so the one stored index fills both places:
      // yield_shape(1) names yield 1 and carried value 1.
      return fmt::format("repeat yield {} does not have the shape of carried value {}", index(), index());
  }
  // Every enumerator returns inside the switch, so this is reached only if kind_ holds a value
  // outside the enumeration.
  return {};
}

void GraphError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    // Kinds with no payload write just their name, tuple kinds write Name(payload), and record
    // kinds write Name { field: value, ... }.
    case Kind::EmptyName: w.write("EmptyName"); break;
    case Kind::UnknownValue: w.tuple("UnknownValue").field(value()).finish(); break;
    case Kind::UnknownSequence: w.tuple("UnknownSequence").field(sequence()).finish(); break;
    case Kind::EmptyRepeat: w.write("EmptyRepeat"); break;
    case Kind::ShortSequence:
      w.record("ShortSequence")
          .field("sequence", sequence())
          .field("available", available())
          .field("required", required())
          .finish();
      break;
    case Kind::YieldArity: w.record("YieldArity").field("expected", expected()).field("actual", actual()).finish(); break;
    // text_ goes in as a string field, which the writer quotes: InvalidShape("...").
    case Kind::InvalidShape: w.tuple("InvalidShape").field(text_).finish(); break;
    case Kind::SequenceShape: w.record("SequenceShape").field("entry", entry()).finish(); break;
    case Kind::YieldShape: w.record("YieldShape").field("index", index()).finish(); break;
  }
}

}  // namespace vyr_codegen::graph
