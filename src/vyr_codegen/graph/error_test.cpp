/*
 * Checks every GraphError kind against its exact message and debug string in one table, and checks
 * that none carries a cause. It then checks that equality depends on both kind and payload. The
 * table fixes the wording users see, so any change to message() or debug_fmt must update it.
 */
#include "vyr_codegen/graph/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::graph;

TEST(GraphError, MessagesAndDebugForms) {
  struct Case {
    GraphError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {GraphError::empty_name(), "graph name must not be empty", "EmptyName"},
      {GraphError::unknown_value(ValueId(7)), "value ValueId(7) is not available in this operation list",
       "UnknownValue(ValueId(7))"},
      {GraphError::unknown_sequence(ValueSequenceId(3)), "value sequence ValueSequenceId(3) does not exist",
       "UnknownSequence(ValueSequenceId(3))"},
      {GraphError::empty_repeat(), "repeat count must be nonzero", "EmptyRepeat"},
      {GraphError::short_sequence(ValueSequenceId(2), 3, 4),
       "value sequence ValueSequenceId(2) has 3 entries for 4 iterations",
       "ShortSequence { sequence: ValueSequenceId(2), available: 3, required: 4 }"},
      {GraphError::yield_arity(1, 2), "repeat body yielded 2 values for 1 carried values",
       "YieldArity { expected: 1, actual: 2 }"},
      {GraphError::invalid_shape("GEMM inner dimensions do not match"),
       "operation has invalid shapes: GEMM inner dimensions do not match",
       "InvalidShape(\"GEMM inner dimensions do not match\")"},
      {GraphError::sequence_shape(2), "value sequence entry 2 has a different shape from its first entry",
       "SequenceShape { entry: 2 }"},
      {GraphError::yield_shape(1), "repeat yield 1 does not have the shape of carried value 1",
       "YieldShape { index: 1 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // Each builder error is a leaf: it carries nothing beneath it.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

TEST(GraphError, Equality) {
  EXPECT_EQ(GraphError::unknown_value(ValueId(1)), GraphError::unknown_value(ValueId(1)));
  EXPECT_NE(GraphError::unknown_value(ValueId(1)), GraphError::unknown_value(ValueId(2)));
  // Same payload number, different variant.
  EXPECT_NE(GraphError::sequence_shape(1), GraphError::yield_shape(1));
  // text_ takes part in equality, so two shape errors with different texts differ.
  EXPECT_NE(GraphError::invalid_shape("a"), GraphError::invalid_shape("b"));
}

}  // namespace
