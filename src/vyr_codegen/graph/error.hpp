// Errors of the graph builder. A failed builder call leaves the graph as it
// was, so the error is all the caller needs; it has no underlying cause.
#pragma once

#include <cstdint>
#include <string>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::graph {

// One kind tag plus a shared payload: id_ holds an identifier, a_ and b_ hold numbers, and text_
// holds the shape text. Each factory fills only what its kind uses and leaves the rest at their
// defaults.
class GraphError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    EmptyName,
    UnknownValue,
    UnknownSequence,
    EmptyRepeat,
    ShortSequence,
    YieldArity,
    InvalidShape,
    SequenceShape,
    YieldShape,
  };

  static GraphError empty_name() { return GraphError(Kind::EmptyName); }
  static GraphError unknown_value(ValueId value) {
    GraphError e(Kind::UnknownValue);
    e.id_ = value.value;
    return e;
  }
  static GraphError unknown_sequence(ValueSequenceId sequence) {
    GraphError e(Kind::UnknownSequence);
    e.id_ = sequence.value;
    return e;
  }
  static GraphError empty_repeat() { return GraphError(Kind::EmptyRepeat); }
  // required arrives as uint32_t, is widened into b_, and required() narrows it back, so it
  // round-trips exactly.
  static GraphError short_sequence(ValueSequenceId sequence, uint64_t available, uint32_t required) {
    GraphError e(Kind::ShortSequence);
    e.id_ = sequence.value;
    e.a_ = available;
    e.b_ = required;
    return e;
  }
  static GraphError yield_arity(uint64_t expected, uint64_t actual) {
    GraphError e(Kind::YieldArity);
    e.a_ = expected;
    e.b_ = actual;
    return e;
  }
  // `message` is the shape rule's own text, shown after a fixed prefix.
  static GraphError invalid_shape(std::string message) {
    GraphError e(Kind::InvalidShape);
    e.text_ = std::move(message);
    return e;
  }
  static GraphError sequence_shape(uint64_t entry) {
    GraphError e(Kind::SequenceShape);
    e.a_ = entry;
    return e;
  }
  static GraphError yield_shape(uint64_t index) {
    GraphError e(Kind::YieldShape);
    e.a_ = index;
    return e;
  }

  Kind kind() const { return kind_; }
  // The accessors do not check the kind; on another kind they read whatever shares the slot, so
  // expected() on a SequenceShape returns its entry, since both use a_.
  ValueId value() const { return ValueId(id_); }                      // UnknownValue
  ValueSequenceId sequence() const { return ValueSequenceId(id_); }   // UnknownSequence, ShortSequence
  uint64_t available() const { return a_; }                           // ShortSequence
  uint32_t required() const { return static_cast<uint32_t>(b_); }     // ShortSequence
  uint64_t expected() const { return a_; }                            // YieldArity
  uint64_t actual() const { return b_; }                              // YieldArity
  const std::string& shape_message() const { return text_; }          // InvalidShape
  uint64_t entry() const { return a_; }                               // SequenceShape
  uint64_t index() const { return a_; }                               // YieldShape

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // Unused payload fields stay zero or empty, so two errors of one kind compare equal exactly when
  // their used payload matches, and kinds with the same number still differ by kind_.
  bool operator==(const GraphError&) const = default;

 private:
  // Private, so errors come only from the factories, which keep the kind and payload in step.
  explicit GraphError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint32_t id_ = 0;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
};

}  // namespace vyr_codegen::graph
