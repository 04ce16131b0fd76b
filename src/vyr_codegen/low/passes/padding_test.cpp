/*
 * Tests the padding clear elimination pass on tile graphs of shards whose 16 rows of 32 bytes each
 * end in 8 bytes of padding. `PaddingFixture` builds a clear of shard 0, any extra steps and an
 * optional `Add` reader. It then runs `eliminate_with` with one contract returned for every kernel
 * run the pass asks about, and reports whether one step fewer remains. The tests vary the listed
 * regions, the readers and the other writers of shard 0, and a two-operand conditional contract on
 * a parameter. The last test checks that contract and region failures end the pass with an error.
 */
#include "vyr_codegen/low/passes/padding.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::OperationId;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::kernel::binding::KernelResult;
using vyr_codegen::kernel::binding::PaddingRequirement;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::passes::padding::eliminate;
using vyr_codegen::low::passes::padding::eliminate_with;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::storage::traversal::StridedSpan;

// 16 rows of 16 F16 elements of which 12 are data: each 32-byte row ends in
// 8 bytes of padding.
const Extents padded{{0, 0, 16, 16}, {1, 0, 12, 16}};
// The padding columns of rows [r0, r1).
Extents padding_rows(uint32_t r0, uint32_t r1) { return {{0, r0, r1, r1}, {1, 12, 16, 16}}; }

// Shard 0 is cleared (the padding of `rows` rows) and read by one kernel
// whose contract the fixture gives; shard 1 is that kernel's second input.
struct PaddingFixture {
  TileGraph g;
  // Returned for any kernel run the pass asks about; the default `none()` lists no padding
  // regions.
  PaddingRequirement contract = PaddingRequirement::none();
  // Steps placed between the clear and the reader, registered on `g` by the tests before `removed`
  // runs.
  std::vector<BlockOperation> extra;
  // When false, no `Add` reads shard 0 after the clear, so only the steps in `extra` can read it.
  bool reader = true;

  PaddingFixture() {
    g.tiles = 1;
    // Three shards of the same padded layout, each on its own storage; shard 2 is the far end of
    // the copies and exchanges the tests add.
    g.shards = {shard(0, padded, owned(0)), shard(1, padded, owned(1)), shard(2, padded, owned(2))};
  }

  // With a 32-byte row stride, offset 24 and 8 bytes select exactly each row's padding, columns
  // 12..16 of two-byte elements.
  uint32_t clear_offset = 24, clear_bytes = 8;

  KernelRun clear(uint32_t rows) {
    // Writes `rows` rows of the strided span into the whole of shard 0 and has no inputs.
    return kernel_run(MidOperationKind::FillZero{StridedSpan{clear_offset, clear_bytes, rows, 32}, true}, {},
                      {whole(g.shards[0])});
  }

  // Runs the pass; true when the clear step is gone.
  bool removed(uint32_t rows = 16) {
    // Registering the kernels here, after the tests set their fields, fixes the step order: clear,
    // extras, reader.
    std::vector<BlockOperation> ops{add_kernel(g, clear(rows))};
    ops.insert(ops.end(), extra.begin(), extra.end());
    if (reader) {
      ops.push_back(add_kernel(g, kernel_run(MidOperationKind::Add{}, {whole(g.shards[0]), whole(g.shards[1])}, {})));
    }
    g.region.operations = ops;
    const auto result = eliminate_with(g, [&](const KernelRun&) -> KernelResult<PaddingRequirement> {
      return contract;
    });
    EXPECT_TRUE(result.has_value()) << vyr_support::debug(result.error());
    // Judged by count alone: the fixture does not check which step went.
    return g.region.operations.size() + 1 == ops.size();
  }
};

TEST(PaddingClears, GraphWithoutClearsIsUnchangedAndSilent) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  TileGraph g;
  g.tiles = 1;
  g.shards = {shard(0, padded, owned(0))};
  g.region.operations = {add_kernel(g, kernel_run(MidOperationKind::Gelu{}, {whole(g.shards[0])}, {}))};
  // Copied so the whole graph, not only its steps, can be compared after the pass.
  const auto before = g;
  ASSERT_TRUE(eliminate(g).has_value());
  EXPECT_EQ(g, before);
  // With no clear removed, the summary event is not logged at Info level.
  EXPECT_TRUE(capture.find("eliminated padding clears using kernel access contracts").empty());
}

TEST(PaddingClears, UnreadClearGoes) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  PaddingFixture f;
  // With no reader, nothing reads shard 0, so even the empty default contract lets the clear go.
  f.reader = false;
  EXPECT_TRUE(f.removed());
  // No conditional contract was used, so no zero-padding assumption is recorded.
  EXPECT_FALSE(f.g.zero_padding_assumed);
  const auto events = capture.find("eliminated padding clears using kernel access contracts");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::low::passes::padding");
  EXPECT_EQ(events[0].field_text("removed"), "1");
}

TEST(PaddingClears, ListedRegionsCoverTheClearedRows) {
  PaddingFixture all;
  all.contract = PaddingRequirement::regions({padding_rows(0, 16)});
  EXPECT_TRUE(all.removed());
  EXPECT_FALSE(all.g.zero_padding_assumed);

  PaddingFixture first_row;
  first_row.contract = PaddingRequirement::regions({padding_rows(0, 1)});
  // One cleared row, row 0, lies inside the single listed region.
  EXPECT_TRUE(first_row.removed(1));
  PaddingFixture second_row_outside;
  second_row_outside.contract = PaddingRequirement::regions({padding_rows(0, 1)});
  // Two cleared rows, but the region holds only row 0, so row 1's padding is unlisted.
  EXPECT_FALSE(second_row_outside.removed(2));

  // A cleared range of bytes 24..40 crosses from row 0 into row 1: the
  // spans of the two rows touch and together hold it, each alone does not.
  PaddingFixture joined;
  // Starting at byte 24, 16 bytes end at byte 40, past row 0's end at byte 32.
  joined.clear_bytes = 16;
  joined.contract = PaddingRequirement::regions({{{0, 0, 2, 2}, {1, 0, 16, 16}}});
  // Rows 0..2 with all 16 columns give spans 0..32 and 32..64, which join into 0..64 and hold
  // bytes 24..40.
  EXPECT_TRUE(joined.removed(1));
  PaddingFixture one_row;
  one_row.clear_bytes = 16;
  one_row.contract = PaddingRequirement::regions({{{0, 0, 1, 1}, {1, 0, 16, 16}}});
  // Only bytes 0..32 are listed, so bytes 32..40 of the clear are not.
  EXPECT_FALSE(one_row.removed(1));
  // Touching spans of two different regions are not one run.
  PaddingFixture two_regions;
  two_regions.clear_bytes = 16;
  two_regions.contract = PaddingRequirement::regions({{{0, 0, 1, 1}, {1, 0, 16, 16}}, {{0, 1, 2, 2}, {1, 0, 16, 16}}});
  EXPECT_FALSE(two_regions.removed(1));
}

TEST(PaddingClears, EmptyContractKeepsClearsWithRows) {
  PaddingFixture rows;
  // With `none()` any cleared row is unlisted, so the clear stays.
  EXPECT_FALSE(rows.removed(1));
  PaddingFixture no_rows;
  // A clear of zero rows writes no bytes, so nothing needs to be listed.
  EXPECT_TRUE(no_rows.removed(0));
}

TEST(PaddingClears, OnlyTheFirstInputHasRegions) {
  PaddingFixture f;
  f.contract = PaddingRequirement::regions({padding_rows(0, 16)});
  f.reader = false;
  // Shard 0 is this kernel's second input, and the regions cover only the first, so its cleared
  // rows count as unlisted.
  f.extra = {add_kernel(f.g, kernel_run(MidOperationKind::Add{}, {whole(f.g.shards[1]), whole(f.g.shards[0])}, {}))};
  EXPECT_FALSE(f.removed());
}

TEST(PaddingClears, UncontractedReadersKeepTheClear) {
  const auto kept_with = [](auto add) {
    PaddingFixture f;
    f.contract = PaddingRequirement::regions({padding_rows(0, 16)});
    add(f);
    return !f.removed();
  };
  // A copy out of shard 0 into shard 2 reads its bytes without a contract.
  EXPECT_TRUE(kept_with([](PaddingFixture& f) { f.extra = {add_copy(f.g, contiguous_copy(0, 0, 2, 0, 64))}; }));
  EXPECT_TRUE(kept_with([](PaddingFixture& f) {
    // An exchange from shard 0 into shard 2 is another reader without a contract.
    f.extra = {add_exchange(f.g, {{whole(f.g.shards[0]), {whole(f.g.shards[2])}, {}}})};
  }));
  EXPECT_TRUE(kept_with([](PaddingFixture& f) {
    // Mid value 0 names shard 0, and operation 3's provenance is that value, so the checkpoint
    // step reaches shard 0.
    f.g.views = {{whole(f.g.shards[0])}};
    f.g.provenance = {{OperationId(3), {MidValueId(0)}}};
    f.extra = {{vyr_codegen::low::graph::CheckpointStep{0, OperationId(3)}}};
  }));
  EXPECT_TRUE(kept_with([](PaddingFixture& f) {
    f.g.views = {{whole(f.g.shards[0])}};
    // Shard 0 backs a graph output.
    f.g.outputs = {MidValueId(0)};
  }));
}

TEST(PaddingClears, OtherWritersOfTheStorage) {
  const auto removed_with = [](auto add) {
    PaddingFixture f;
    f.contract = PaddingRequirement::regions({padding_rows(0, 16)});
    add(f);
    return f.removed();
  };
  // An ordinary kernel output makes the storage its own padding origin.
  EXPECT_FALSE(removed_with([](PaddingFixture& f) {
    // Gelu writes shard 0 itself, so its padding does not come from the clear or a cleared source.
    f.extra = {add_kernel(f.g, kernel_run(MidOperationKind::Gelu{}, {}, {whole(f.g.shards[0])}))};
  }));
  // A whole copy of identically laid-out storage carries its padding.
  EXPECT_TRUE(removed_with([](PaddingFixture& f) { f.extra = {add_copy(f.g, contiguous_copy(2, 0, 0, 0, 512))}; }));
  // 256 bytes cover only rows 0..8 of the 512-byte shard, so it is not a whole copy.
  EXPECT_FALSE(removed_with([](PaddingFixture& f) { f.extra = {add_copy(f.g, contiguous_copy(2, 0, 0, 0, 256))}; }));
  EXPECT_TRUE(removed_with([](PaddingFixture& f) {
    // A whole-shard exchange from the identically laid-out shard 2 carries shard 2's padding.
    f.extra = {add_exchange(f.g, {{whole(f.g.shards[2]), {whole(f.g.shards[0])}, {}}})};
  }));
  EXPECT_FALSE(removed_with([](PaddingFixture& f) {
    // An exchange into the padding columns alone is not a whole write of shard 0.
    f.extra = {add_exchange(f.g, {{whole(f.g.shards[2]), {ShardView{BlockValueId(0), padding_rows(0, 16)}}, {}}})};
  }));
}

// The conditional contract: the second input (shard 1) is a parameter
// whose padding columns the right-hand region lies in.
struct ConditionalFixture : PaddingFixture {
  ConditionalFixture() {
    // Both operands list the padding of all rows; the second one's region is what the zero-padding
    // condition is tested on.
    contract = PaddingRequirement::operands(padding_rows(0, 16), padding_rows(0, 16));
    // Mid value 1 is the whole of shard 1, which the input entry declares a parameter.
    g.views = {{}, {whole(g.shards[1])}};
    g.inputs = {MidInput{"w", MidValueId(1), InputKind::Parameter}};
  }
};

TEST(PaddingClears, ConditionalContractAssumesZeroPadding) {
  ConditionalFixture f;
  EXPECT_TRUE(f.removed());
  // The removal rests on the parameter's padding being zero, which the graph now records.
  EXPECT_TRUE(f.g.zero_padding_assumed);

  // The right-hand region inside the data: the condition fails.
  ConditionalFixture inside;
  // Column 11 is data in the 12-column layout, so the right-hand region reaches outside the
  // padding.
  inside.contract = PaddingRequirement::operands(padding_rows(0, 16), {{0, 0, 16, 16}, {1, 11, 16, 16}});
  EXPECT_FALSE(inside.removed());
  EXPECT_FALSE(inside.g.zero_padding_assumed);

  // Not a parameter.
  ConditionalFixture host;
  // Only a parameter meets the condition; the same value as a host input keeps the clear.
  host.g.inputs[0].kind = InputKind::HostInput;
  EXPECT_FALSE(host.removed());

  // The parameter is written by the program.
  ConditionalFixture written;
  // Gelu writing shard 1 means the program changes the parameter's storage.
  written.extra = {add_kernel(written.g, kernel_run(MidOperationKind::Gelu{}, {}, {whole(written.g.shards[1])}))};
  EXPECT_FALSE(written.removed());
}

TEST(PaddingClears, ConditionalContractNeedsAnAllF16Graph) {
  ConditionalFixture f;
  // One F32 shard anywhere in the graph is enough to refuse the conditional contract.
  f.g.shards.push_back(shard(3, dense({8}), owned(3), 0, format(Precision::f32())));
  EXPECT_FALSE(f.removed());
}

TEST(PaddingClears, ContractErrorsEndThePass) {
  PaddingFixture f;
  f.g.region.operations = {add_kernel(f.g, f.clear(1)),
                           add_kernel(f.g, kernel_run(MidOperationKind::Gelu{}, {whole(f.g.shards[0])}, {}))};
  const auto result = eliminate_with(f.g, [](const KernelRun&) -> KernelResult<PaddingRequirement> {
    return std::unexpected(KernelError::requirement_mismatch());
  });
  // The contract's kernel error comes back wrapped as an expansion error, not as a kept clear.
  EXPECT_EQ(result, std::unexpected(ExpansionError::kernel(KernelError::requirement_mismatch())));
  f.g.region.operations.pop_back();
  // A fresh reader kernel replaces the old one for the second run.
  f.g.region.operations.push_back(add_kernel(f.g, kernel_run(MidOperationKind::Gelu{},
                                                             {whole(f.g.shards[0])}, {})));
  const auto bad_region = eliminate_with(f.g, [](const KernelRun&) -> KernelResult<PaddingRequirement> {
    // Rows 0..17 go past the shard's 16 rows.
    return PaddingRequirement::regions({{{0, 0, 17, 17}, {1, 0, 16, 16}}});
  });
  ASSERT_FALSE(bad_region.has_value());
  // Binding that region to the shard fails, and the pass reports it as a storage error.
  EXPECT_TRUE(bad_region.error().is<ExpansionError::Storage>());
}

}  // namespace
