/*
 * Checks how every PackageBuildError kind formats its message, its debug form and its cause, using
 * a table with one row per construction path. A local StageError supplies the inner error for the
 * kinds that accept any error. The remaining tests cover full error reports, the per-variant limit
 * accessors, copying of Invalid text, and the implicit conversion of memory-layout refusals, both
 * direct and through PackageResult.
 */
#include "vyr_codegen/package/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "vyr_support/files/error.hpp"

namespace {

using vyr_codegen::package::PackageBuildError;
using Kind = PackageBuildError::Kind;

// An error of a stage whose own type is elsewhere.
class StageError final : public vyr_support::Error {
 public:
  // Planning, Placement and TileLowering all wrap this fixed message, so their expected strings
  // differ only in the prefix.
  std::string message() const override { return "no candidate fits"; }
  // Writes a bare name, so a wrapping kind's debug form reads e.g. Planning(NoCandidate).
  void debug_fmt(vyr_support::DebugWriter& w) const override { w.write("NoCandidate"); }
};

// One expected outcome per row; the loop also streams message as the failure label.
struct Case {
  PackageBuildError error;
  Kind kind;
  std::string message;
  std::string debug;
  bool has_cause;
};

// Covers each Kind once, except Program, which appears twice: once with a structural refusal and
// once with a layout refusal, matching the two branches of message().
std::vector<Case> cases() {
  using vyr_codegen::storage::StorageError;
  // Each limit row uses a count one above its limit, e.g. 16385 against 16384; formatting does not
  // compare the two values, so the pair only has to appear in the text.
  return {
      {PackageBuildError::topology(vyr_target::vyr21::fabric::TopologyError::tile(1472)), Kind::Topology,
       "logical tile 1472 is out of range", "Topology(Tile(1472))", false},
      {PackageBuildError::instruction(vyr_target::vyr21::instruction::InstructionError("setzi operand")),
       Kind::Instruction, "invalid supervisor instruction: setzi operand",
       "Instruction(InstructionError(\"setzi operand\"))", false},
      {PackageBuildError::exchange_transfer_limit_exceeded(16385, 16384), Kind::ExchangeTransferLimitExceeded,
       "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384",
       "ExchangeTransferLimitExceeded { transfers: 16385, limit: 16384 }", false},
      {PackageBuildError::exchange_budget_exceeded(81921, 81920), Kind::ExchangeBudgetExceeded,
       "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes",
       "ExchangeBudgetExceeded { bytes: 81921, budget: 81920 }", false},
      {PackageBuildError::codegen(vyr_codegen::supervisor::CodegenError::invalid("compute symbol is empty")),
       Kind::Codegen, "code generation failed: invalid tile program: compute symbol is empty",
       "Codegen(Invalid(\"compute symbol is empty\"))", true},
      {PackageBuildError::elf(vyr_elf::ElfError::link("undefined symbol gemm")), Kind::Elf,
       "ELF processing failed: link error: undefined symbol gemm", "Elf(Link(\"undefined symbol gemm\"))", true},
      {PackageBuildError::exchange(vyr_codegen::exchange::program::ExchangeError::host_packet()), Kind::Exchange,
       "exchange encoding failed: host exchange address or length is not encodable", "Exchange(HostPacket)", true},
      {PackageBuildError::package(vyr_package::PackageError::invalid("no tiles")), Kind::Package,
       "package construction failed: invalid package: no tiles", "Package(Invalid(\"no tiles\"))", true},
      {PackageBuildError::io(vyr_support::files::IoError::from_errno(ENOENT)), Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })", true},
      // The same text as every other failed integer conversion of the tool.
      {PackageBuildError::integer(), Kind::Integer, "out of range integral type conversion attempted",
       "Integer(TryFromIntError(()))", false},
      {PackageBuildError::invalid("tile count 0"), Kind::Invalid, "invalid package build: tile count 0",
       "Invalid(\"tile count 0\")", false},
      {PackageBuildError::planning(StageError()), Kind::Planning, "planning failed: no candidate fits",
       "Planning(NoCandidate)", true},
      {PackageBuildError::program(vyr_codegen::mid::ProgramError::invalid("value 3 defined twice")), Kind::Program,
       "invalid mid program: value 3 defined twice", "Program(Invalid(\"value 3 defined twice\"))", false},
      {PackageBuildError::program(
           vyr_codegen::mid::ProgramError::layout(vyr_codegen::tensor::layout::LayoutError::empty_tile_group())),
       Kind::Program, "layout has an empty tile group", "Program(Layout(EmptyTileGroup))", false},
      {PackageBuildError::low(vyr_codegen::low::expand::ExpansionError::id_overflow()), Kind::Low,
       "tile scheduling failed: too many logical shards or exchange phases", "Low(IdOverflow)", true},
      {PackageBuildError::kernel(vyr_codegen::kernel::binding::KernelError::missing_gemm_rows()), Kind::Kernel,
       "kernel planning failed: GEMM output view does not have a matrix row axis", "Kernel(MissingGemmRows)", true},
      {PackageBuildError::placement(StageError()), Kind::Placement, "placement failed: no candidate fits",
       "Placement(NoCandidate)", true},
      {PackageBuildError::exchange_lowering(vyr_codegen::exchange::ExchangeLoweringError::overflow()),
       Kind::ExchangeLowering, "exchange lowering failed: exchange address arithmetic overflowed",
       "ExchangeLowering(Overflow)", true},
      {PackageBuildError::tile_lowering(StageError()), Kind::TileLowering,
       "tile-program lowering failed: no candidate fits", "TileLowering(NoCandidate)", true},
      {PackageBuildError::storage(StorageError::overflow()), Kind::Storage,
       "storage layout failed: tensor storage size overflowed", "Storage(Overflow)", true},
  };
}

// Checks only whether a cause exists, not which error it is; the next test checks the identity.
TEST(PackageBuildError, MessagesDebugFormsAndCauses) {
  for (const Case& c : cases()) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // Rows for Topology, Instruction, Integer, Program, Invalid and the two limit kinds expect no
    // cause; every other row expects one.
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.message;
  }
}

// The cause is the StageError passed in, recovered through dynamic_cast on the Error pointer.
TEST(PackageBuildError, WrappingVariantsNameTheInnerErrorAsCause) {
  const auto error = PackageBuildError::planning(StageError());
  ASSERT_NE(error.cause(), nullptr);
  // If the cause were some other Error, the dynamic_cast would yield null and this check would
  // fail.
  EXPECT_NE(dynamic_cast<const StageError*>(error.cause()), nullptr);
  // The prefix shows the planner message and the cause shows it again.
  EXPECT_EQ(vyr_support::error_report(error),
            "Error: planning failed: no candidate fits\n\nCaused by:\n    no candidate fits");
}

// Topology reports no cause, so the report has no "Caused by" section, yet inner() still returns
// the wrapped error.
TEST(PackageBuildError, PassThroughVariantsPrintOneLine) {
  const auto error = PackageBuildError::topology(vyr_target::vyr21::fabric::TopologyError::tile(1472));
  EXPECT_EQ(vyr_support::error_report(error), "Error: logical tile 1472 is out of range");
  EXPECT_NE(error.inner(), nullptr);
}

// Each accessor returns 0 unless the error is its own kind, so reading the other variant's field
// gives 0 rather than the shared a_ or b_ value.
TEST(PackageBuildError, LimitFieldsBelongToTheirVariant) {
  const auto transfers = PackageBuildError::exchange_transfer_limit_exceeded(16385, 16384);
  EXPECT_EQ(transfers.transfers(), 16385u);
  EXPECT_EQ(transfers.limit(), 16384u);
  EXPECT_EQ(transfers.bytes(), 0u);
  const auto budget = PackageBuildError::exchange_budget_exceeded(81921, 81920);
  EXPECT_EQ(budget.bytes(), 81921u);
  EXPECT_EQ(budget.budget(), 81920u);
  EXPECT_EQ(budget.transfers(), 0u);
}

// Clearing the source string after construction shows the error keeps its own copy.
TEST(PackageBuildError, InvalidCopiesItsText) {
  std::string text = "tile 3 has no image";
  const auto error = vyr_codegen::package::invalid(text);
  text.clear();
  EXPECT_EQ(error.message(), "invalid package build: tile 3 has no image");
  EXPECT_EQ(error.text(), "tile 3 has no image");
  // Empty text still gets the prefix, leaving a trailing space.
  EXPECT_EQ(vyr_codegen::package::invalid("").message(), "invalid package build: ");
}

// Exercises the converting constructor both by direct initialisation and through std::unexpected
// into a PackageResult.
TEST(PackageBuildError, MemoryMapRefusalsBecomeInvalid) {
  const PackageBuildError error = vyr_codegen::memory::MemoryLayoutError::overlap("exchange rows", 0x58000, 0x58100);
  EXPECT_EQ(error.kind(), Kind::Invalid);
  EXPECT_EQ(error.message(),
            "invalid package build: tile-memory region exchange rows at 0x58000..0x58100 overlaps another allocation");
  // A layout refusal keeps only its text, so no cause remains.
  EXPECT_EQ(error.cause(), nullptr);
  // The lambda returns an unexpected holding a MemoryLayoutError, which converts to
  // PackageBuildError when the PackageResult<int> is built from it.
  const auto through = []() -> vyr_codegen::package::PackageResult<int> {
    return std::unexpected(vyr_codegen::memory::MemoryLayoutError::no_space("code", 64));
  }();
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "invalid package build: no tile-memory range can satisfy code (64 bytes)");
}

}  // namespace
