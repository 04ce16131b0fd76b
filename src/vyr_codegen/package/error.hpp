// The one error of package building. Each stage's error is wrapped in a
// variant of its own that prints a stage phrase before the inner message and
// names the inner error as its cause; topology and instruction errors pass
// through unchanged; plain-text refusals are `Invalid`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_package/error.hpp"
#include "vyr_support/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"
#include "vyr_target/vyr21/instruction.hpp"

namespace vyr_codegen::package {

class PackageBuildError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    Topology,
    Instruction,
    ExchangeTransferLimitExceeded,
    ExchangeBudgetExceeded,
    Codegen,
    Elf,
    Exchange,
    Package,
    Io,
    Integer,
    Invalid,
    Planning,
    Program,
    Low,
    Kernel,
    Placement,
    ExchangeLowering,
    TileLowering,
    Storage,
  };

  // A refusal of the tile memory map: its message becomes an `Invalid` text.
  PackageBuildError(const memory::MemoryLayoutError& error);  // NOLINT: implicit conversion

  static PackageBuildError topology(vyr_target::vyr21::fabric::TopologyError e) { return {Kind::Topology, e}; }
  static PackageBuildError instruction(vyr_target::vyr21::instruction::InstructionError e) {
    return {Kind::Instruction, e};
  }
  static PackageBuildError exchange_transfer_limit_exceeded(uint64_t transfers, uint64_t limit);
  static PackageBuildError exchange_budget_exceeded(uint64_t bytes, uint64_t budget);
  static PackageBuildError codegen(supervisor::CodegenError e) { return {Kind::Codegen, std::move(e)}; }
  static PackageBuildError elf(vyr_elf::ElfError e) { return {Kind::Elf, std::move(e)}; }
  static PackageBuildError exchange(exchange::program::ExchangeError e) { return {Kind::Exchange, e}; }
  static PackageBuildError package(vyr_package::PackageError e) { return {Kind::Package, std::move(e)}; }
  // An operating-system I/O failure.
  static PackageBuildError io(vyr_support::files::IoError e) { return {Kind::Io, std::move(e)}; }
  // A number that does not fit the integer type it is converted to.
  static PackageBuildError integer() { return {Kind::Integer, vyr_support::IntegerConversionError()}; }
  static PackageBuildError invalid(std::string text);
  // The planner's error.
  static PackageBuildError planning(vyr_support::AnyError e) { return {Kind::Planning, std::move(e)}; }
  static PackageBuildError program(mid::ProgramError e) { return {Kind::Program, std::move(e)}; }
  static PackageBuildError low(low::expand::ExpansionError e) { return {Kind::Low, std::move(e)}; }
  static PackageBuildError kernel(kernel::binding::KernelError e) { return {Kind::Kernel, std::move(e)}; }
  // The final placement's error.
  static PackageBuildError placement(vyr_support::AnyError e) { return {Kind::Placement, std::move(e)}; }
  static PackageBuildError exchange_lowering(exchange::ExchangeLoweringError e) {
    return {Kind::ExchangeLowering, std::move(e)};
  }
  // Tile program lowering's error.
  static PackageBuildError tile_lowering(vyr_support::AnyError e) { return {Kind::TileLowering, std::move(e)}; }
  static PackageBuildError storage(storage::StorageError e) { return {Kind::Storage, e}; }

  Kind kind() const { return kind_; }
  // The text of `Invalid`, empty for the other kinds.
  const std::string& text() const { return text_; }
  // The counts of the two limit variants, 0 for the others.
  uint64_t transfers() const { return kind_ == Kind::ExchangeTransferLimitExceeded ? a_ : 0; }
  uint64_t limit() const { return kind_ == Kind::ExchangeTransferLimitExceeded ? b_ : 0; }
  uint64_t bytes() const { return kind_ == Kind::ExchangeBudgetExceeded ? a_ : 0; }
  uint64_t budget() const { return kind_ == Kind::ExchangeBudgetExceeded ? b_ : 0; }
  // The wrapped error, whether or not it is reported as the cause.
  const vyr_support::AnyError* inner() const { return inner_ ? &*inner_ : nullptr; }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;

 private:
  PackageBuildError(Kind kind, vyr_support::AnyError inner) : kind_(kind), inner_(std::move(inner)) {}
  explicit PackageBuildError(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string text_;
  std::optional<vyr_support::AnyError> inner_;
};

template <class T>
using PackageResult = std::expected<T, PackageBuildError>;

// The plain-text refusal of package building: `Invalid` with a copy of the text.
PackageBuildError invalid(std::string_view text);

}  // namespace vyr_codegen::package
