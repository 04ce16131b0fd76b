/*
 * Pins the user message and the debug form of every DiagnosticError kind, one table row each. It
 * also checks that none carries a cause and that equality takes the element into account.
 */
#include "vyr_e2e_test/diagnostic/error.hpp"

#include <gtest/gtest.h>

#include "vyr_e2e_test/lib.hpp"

namespace {

using vyr_e2e_test::diagnostic::DiagnosticError;
using K = DiagnosticError::Kind;

TEST(DiagnosticError, MessagesAndDebugForms) {
  struct Case {
    DiagnosticError error;
    const char* message;
    const char* debug;
  };
  // Debug strings show names quoted in tuple form, and ElementNotStored as a record with named
  // fields.
  const Case cases[] = {
      {DiagnosticError::metadata_missing("x"), "diagnostic metadata for x is missing", "MetadataMissing(\"x\")"},
      {DiagnosticError::binding_slice_missing("w"), "binding slice for w shard is missing", "BindingSliceMissing(\"w\")"},
      {DiagnosticError::element_exceeds_shard("w"), "logical element exceeds binding w shard",
       "ElementExceedsShard(\"w\")"},
      {DiagnosticError::plain(K::FileOffsetOverflow), "binding file offset overflows", "FileOffsetOverflow"},
      {DiagnosticError::plain(K::FileRangeOverflow), "binding file range overflows", "FileRangeOverflow"},
      {DiagnosticError::plain(K::ExceedsHostBuffer), "input binding exceeds host buffer", "ExceedsHostBuffer"},
      {DiagnosticError::element_not_stored("w", 12), "binding w does not store logical element 12",
       "ElementNotStored { binding: \"w\", element: 12 }"},
      {DiagnosticError::plain(K::TruncatedValue), "truncated diagnostic value", "TruncatedValue"},
      {DiagnosticError::plain(K::GemmRank), "GEMM diagnostic operands must have rank at least two", "GemmRank"},
      {DiagnosticError::plain(K::GemmInner), "GEMM diagnostic inner dimensions differ", "GemmInner"},
      {DiagnosticError::plain(K::Broadcast), "diagnostic broadcast shapes are incompatible", "Broadcast"},
      {DiagnosticError::plain(K::InvalidView), "invalid diagnostic view", "InvalidView"},
      {DiagnosticError::plain(K::AttentionQueryRank), "attention query must have rank three", "AttentionQueryRank"},
      {DiagnosticError::plain(K::AttentionKeyRank), "attention key must have rank three", "AttentionKeyRank"},
      {DiagnosticError::plain(K::AttentionValueRank), "attention value must have rank three", "AttentionValueRank"},
      {DiagnosticError::plain(K::AttentionShapes), "attention diagnostic shapes are incompatible", "AttentionShapes"},
      {DiagnosticError::plain(K::IntegerConversion), "out of range integral type conversion attempted",
       "IntegerConversion"},
      {DiagnosticError::plain(K::GemmOutput), "host GEMM output dimensions are inconsistent", "GemmOutput"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // DiagnosticError wraps no underlying error, so cause() is null for every kind.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  // Same binding, different element: the defaulted equality must tell them apart.
  EXPECT_NE(DiagnosticError::element_not_stored("w", 1), DiagnosticError::element_not_stored("w", 2));
}

}  // namespace
