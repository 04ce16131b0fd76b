// The error of host tensor preparation, packing, decoding and the host
// reference evaluator: one fixed message per variant.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test::diagnostic {

// Holds a Kind plus an optional name and element. The constructor is private, so values come only
// from the static factories, and each factory fills exactly the fields its kind uses.
class DiagnosticError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    MetadataMissing,      // name
    BindingSliceMissing,  // binding name
    ElementExceedsShard,  // binding name
    FileOffsetOverflow,
    FileRangeOverflow,
    ExceedsHostBuffer,
    ElementNotStored,  // binding name, element
    TruncatedValue,
    GemmRank,
    GemmInner,
    Broadcast,
    InvalidView,
    AttentionQueryRank,
    AttentionKeyRank,
    AttentionValueRank,
    AttentionShapes,
    IntegerConversion,
    GemmOutput,
  };

  static DiagnosticError metadata_missing(std::string name) { return {Kind::MetadataMissing, std::move(name)}; }
  static DiagnosticError binding_slice_missing(std::string binding) {
    return {Kind::BindingSliceMissing, std::move(binding)};
  }
  static DiagnosticError element_exceeds_shard(std::string binding) {
    return {Kind::ElementExceedsShard, std::move(binding)};
  }
  static DiagnosticError element_not_stored(std::string binding, uint64_t element) {
    return {Kind::ElementNotStored, std::move(binding), element};
  }
  // Any variant without a payload.
  static DiagnosticError plain(Kind kind) { return {kind}; }

  // For kinds without a payload, name() is empty and element() is 0.
  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  uint64_t element() const { return element_; }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // Equality compares kind, name and element, so two ElementNotStored errors for different
  // elements differ.
  bool operator==(const DiagnosticError&) const = default;

 private:
  // The defaults leave the name empty and the element 0 for kinds without a payload.
  DiagnosticError(Kind kind, std::string name = {}, uint64_t element = 0)
      : kind_(kind), name_(std::move(name)), element_(element) {}
  Kind kind_;
  std::string name_;
  uint64_t element_;
};

}  // namespace vyr_e2e_test::diagnostic
