// Well-formedness of a mid-level program: every value bound to its own index,
// every layout and owner map fitting the graph's tiles, every value defined
// once, every operation reading only available values and having a shape tile
// lowering can execute. `MidGraph::validate` and `MidGraph::validate_region`
// (declared with the model) report the first violation as a ProgramError.
#pragma once

#include <string>
#include <variant>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid {

using tensor::layout::LayoutError;

// Has no message of its own: it is shown in its debug form, Invalid("...")
// or Layout(<LayoutError debug form>).
class ProgramError final : public vyr_support::Error {
 public:
  // A structural violation.
  static ProgramError invalid(std::string message) { return ProgramError(std::move(message)); }
  // A layout or owner map that does not fit the graph.
  static ProgramError layout(LayoutError error) { return ProgramError(std::move(error)); }

  bool is_invalid() const { return value_.index() == 0; }
  // The message of an Invalid error, the error of a Layout one.
  const std::string* invalid_message() const { return std::get_if<std::string>(&value_); }
  const LayoutError* layout_error() const { return std::get_if<LayoutError>(&value_); }

  // The debug form.
  std::string message() const override;
  void debug_fmt(DebugWriter& w) const override;
  bool operator==(const ProgramError&) const = default;

 private:
  explicit ProgramError(std::string message) : value_(std::move(message)) {}
  explicit ProgramError(LayoutError error) : value_(std::move(error)) {}
  std::variant<std::string, LayoutError> value_;
};

}  // namespace vyr_codegen::mid
