#include "vyr_codegen/low/passes/movement.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_codegen/low/storage.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::low::copy::CopyPattern;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::passes::movement::eliminate_copies;
using vyr_codegen::low::uses::StorageUses;
using vyr_codegen::storage::StorageError;
using vyr_codegen::tensor::layout::MemoryClass;

// Runs the program once over byte tags: every storage starts with tags of
// its own, kernels write fresh tags, copies move tags. Returns what every
// kernel read and what the graph outputs hold at the end, so a rewrite that
// changes the program's data flow changes the result.
std::map<std::string, std::vector<int64_t>> data_flow(const TileGraph& g) {
  std::map<uint64_t, std::vector<int64_t>> memory;
  const auto bytes_of = [&](uint64_t shard) -> std::pair<std::vector<int64_t>*, int64_t> {
    const auto [root, offset] = vyr_codegen::low::storage::storage_location(g.shards, BlockValueId(shard));
    auto [it, fresh] = memory.try_emplace(root.index());
    if (fresh) {
      const uint32_t size = *vyr_codegen::low::storage::shard_storage_bytes(g.shards[root.index()]);
      for (uint32_t i = 0; i < size; ++i) it->second.push_back(-int64_t(root.index() * 100000 + i) - 1);
    }
    return {&it->second, offset};
  };
  const auto shard_bytes = [&](uint64_t shard) {
    return *vyr_codegen::low::storage::shard_storage_bytes(g.shards[shard]);
  };
  std::map<std::string, std::vector<int64_t>> seen;
  g.region.walk([&](const BlockOperation& step) {
    if (const auto* k = std::get_if<vyr_codegen::low::graph::KernelStep>(&step.value)) {
      const auto& run = g.kernels[k->kernel.index()];
      for (size_t i = 0; i < run.inputs.size(); ++i) {
        const auto [mem, at] = bytes_of(run.inputs[i].shard.index());
        auto& out = seen["kernel " + std::to_string(k->kernel.value) + " input " + std::to_string(i)];
        out.assign(mem->begin() + at, mem->begin() + at + shard_bytes(run.inputs[i].shard.index()));
      }
      for (const auto& view : run.outputs) {
        const auto [mem, at] = bytes_of(view.shard.index());
        for (uint32_t b = 0; b < shard_bytes(view.shard.index()); ++b) (*mem)[at + b] = k->kernel.value * 100000 + b;
      }
    } else if (const auto* c = std::get_if<vyr_codegen::low::graph::CopyStep>(&step.value)) {
      const auto& op = g.copies[c->copy.index()].operation;
      const auto [from, s] = bytes_of(op.source.index());
      const auto [to, d] = bytes_of(op.destination.index());
      const uint64_t source_start = uint64_t(s) + op.source_offset;
      const uint64_t destination_start = uint64_t(d) + op.destination_offset;
      if (source_start + op.bytes > from->size() || destination_start + op.bytes > to->size()) {
        // A copy past either storage moves nothing here; it is recorded, so a
        // rewrite that drops or changes it still changes the result.
        seen["copy " + std::to_string(c->copy.value) + " out of range"] = {
            int64_t(source_start), int64_t(destination_start), int64_t(op.bytes)};
        return;
      }
      const std::vector<int64_t> moved(from->begin() + source_start, from->begin() + source_start + op.bytes);
      std::copy(moved.begin(), moved.end(), to->begin() + destination_start);
    }
  });
  for (auto value : g.outputs) {
    for (const auto& view : g.views[value.index()]) {
      const auto [mem, at] = bytes_of(view.shard.index());
      seen["output shard " + std::to_string(view.shard.value)].assign(
          mem->begin() + at, mem->begin() + at + shard_bytes(view.shard.index()));
    }
  }
  return seen;
}

// Shard 0 (S): 256 f16 elements (512 bytes); shard 1 (D): 64 elements
// (128 bytes). The program writes S, copies 128 bytes of it into D and reads
// D.
struct CopyFixture {
  TileGraph g;
  uint32_t offset = 0;
  std::vector<BlockOperation> before, after;  // steps around the copy
  CopyRun copy = contiguous_copy(0, 0, 1, 0, 128);

  explicit CopyFixture(uint32_t source_offset = 0) : offset(source_offset) {
    g.tiles = 2;
    g.shards = {shard(0, dense({256}), owned(0)), shard(1, dense({64}), owned(1))};
    copy.operation.source_offset = source_offset;
  }

  void build() {
    std::vector<BlockOperation> ops{add_kernel(g, gelu_run(g, {}, {0}))};
    ops.insert(ops.end(), before.begin(), before.end());
    ops.push_back(add_copy(g, copy));
    ops.push_back(add_kernel(g, gelu_run(g, {1}, {})));
    ops.insert(ops.end(), after.begin(), after.end());
    g.region.operations = std::move(ops);
  }

  // Runs the pass; true when the copy was turned into an alias. Checks that
  // the data flow is the same either way.
  bool eliminated() {
    build();
    const auto flow = data_flow(g);
    const size_t steps = g.region.operations.size();
    const auto result = eliminate_copies(g, StorageUses::analyze(g));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(data_flow(g), flow);
    const bool gone = g.region.operations.size() + 1 == steps;
    EXPECT_EQ(g.shards[1].definition.is_root(), !gone);
    return gone;
  }
};

TEST(EliminateCopies, WholeDestinationCopyBecomesAnAlias) {
  CopyFixture at0;
  EXPECT_TRUE(at0.eliminated());
  EXPECT_EQ(at0.g.shards[1].definition, alias(0));
  CopyFixture at64(64);
  EXPECT_TRUE(at64.eliminated());
  EXPECT_EQ(at64.g.shards[1].definition, shifted(0, 64));
  // The copy records stay until copy merging rebuilds the list.
  EXPECT_EQ(at64.g.copies.size(), 1u);
}

TEST(EliminateCopies, GemmReaderRaisesTheGranule) {
  const auto with_gemm_reader = [](uint32_t offset) {
    CopyFixture f(offset);
    f.g.shards.push_back(shard(2, dense({8}), owned(2)));
    f.after = {add_kernel(f.g, kernel_run(MidOperationKind::Gemm{}, {whole(f.g.shards[1]), whole(f.g.shards[2])}, {}))};
    return f.eliminated();
  };
  EXPECT_FALSE(with_gemm_reader(40));  // a multiple of 8, not of 32
  EXPECT_TRUE(with_gemm_reader(64));
  // An ordinary kernel asks for 8 only.
  CopyFixture plain(40);
  EXPECT_TRUE(plain.eliminated());
  CopyFixture copy_aligned(36);  // the copy's own alignment (4) holds; the reading kernel's 8 does not
  EXPECT_FALSE(copy_aligned.eliminated());
}

TEST(EliminateCopies, OperandGroupNamingBothStoragesKeepsTheCopy) {
  CopyFixture f;
  f.after = {add_kernel(f.g, kernel_run(MidOperationKind::Add{}, {whole(f.g.shards[0]), whole(f.g.shards[1])}, {},
                                        {{MemoryOperand::input(0), MemoryOperand::input(1)}}))};
  EXPECT_FALSE(f.eliminated());
  CopyFixture apart;
  apart.after = {add_kernel(apart.g, kernel_run(MidOperationKind::Add{}, {whole(apart.g.shards[0]),
                                                                         whole(apart.g.shards[1])}, {}))};
  EXPECT_TRUE(apart.eliminated());
}

TEST(EliminateCopies, LaterWritersOfTheSourceOrSecondWritersKeepTheCopy) {
  CopyFixture rewritten;
  rewritten.after = {add_kernel(rewritten.g, gelu_run(rewritten.g, {}, {0}))};
  EXPECT_FALSE(rewritten.eliminated());
  CopyFixture second_writer;
  second_writer.after = {add_kernel(second_writer.g, gelu_run(second_writer.g, {}, {1}))};
  EXPECT_FALSE(second_writer.eliminated());
  CopyFixture earlier_writer;
  earlier_writer.before = {add_kernel(earlier_writer.g, gelu_run(earlier_writer.g, {}, {0}))};
  EXPECT_TRUE(earlier_writer.eliminated());
}

TEST(EliminateCopies, ShapeTileAndClassChecks) {
  const auto kept = [](auto change) {
    CopyFixture f;
    change(f);
    return !f.eliminated();
  };
  EXPECT_TRUE(kept([](CopyFixture& f) { f.copy.operation.destination_offset = 4; f.copy.operation.bytes = 124; }));
  EXPECT_TRUE(kept([](CopyFixture& f) { f.copy.operation.bytes = 124; }));
  EXPECT_TRUE(kept([](CopyFixture& f) { f.g.shards[1].tile = 1; }));
  EXPECT_TRUE(kept([](CopyFixture& f) {
    f.g.shards[1].tensor_type.format.layout.memory_class = MemoryClass::Vyr21Interleaved;
  }));
  // The copied range must end inside the source: 384 + 128 = 512 fits, 392
  // does not.
  EXPECT_FALSE(kept([](CopyFixture& f) { f.copy.operation.source_offset = 384; }));
  EXPECT_TRUE(kept([](CopyFixture& f) { f.copy.operation.source_offset = 392; }));
  EXPECT_TRUE(kept([](CopyFixture& f) {
    f.copy.operation.pattern = CopyPattern::strided(2, 64, 64, 64);
  }));
}

TEST(EliminateCopies, RepeatLiveStorages) {
  // The copy sits in a repeat body; `input` is bound to the body through an
  // invariant entry, `carried` as a carried one.
  const auto in_repeat = [](bool source_written, bool destination_bound) {
    TileGraph g;
    g.tiles = 1;
    g.shards = {shard(0, dense({64}), owned(0)), shard(1, dense({64}), owned(1)), shard(2, dense({64}), owned(2))};
    std::vector<BlockOperation> top;
    if (source_written) top.push_back(add_kernel(g, gelu_run(g, {}, {0})));
    BlockRepeatBinding binding;
    binding.invariant = {{BlockValueId(0), BlockValueId(0)}};
    if (destination_bound) binding.invariant.push_back({BlockValueId(2), BlockValueId(1)});
    const auto copy = add_copy(g, contiguous_copy(0, 0, 1, 0, 128));
    const auto read = add_kernel(g, gelu_run(g, {1}, {}));
    top.push_back(repeat_step({copy, read}, {binding}));
    g.region.operations = top;
    EXPECT_TRUE(eliminate_copies(g, StorageUses::analyze(g)).has_value());
    return !g.shards[1].definition.is_root();
  };
  EXPECT_TRUE(in_repeat(false, false));   // live but never written
  EXPECT_FALSE(in_repeat(true, false));   // live and written
  EXPECT_FALSE(in_repeat(false, true));   // the destination is live
}

TEST(EliminateCopies, ChainedCopiesUseTheOffsetInsideTheFirstStorage) {
  // A (0) -> B (1) at offset 32, B -> C (2) at offset `second`; C's granule
  // is 64 through its copy's alignment.
  const auto chain = [](uint32_t second) {
    TileGraph g;
    g.tiles = 1;
    g.shards = {shard(0, dense({256}), owned(0)), shard(1, dense({128}), owned(1)), shard(2, dense({64}), owned(2))};
    g.views = {{}, {}, {whole(g.shards[2])}};
    g.outputs = {vyr_codegen::mid::MidValueId(2)};
    CopyRun into_c = contiguous_copy(1, second, 2, 0, 128);
    into_c.destination_alignment = 64;
    g.region.operations = {add_kernel(g, gelu_run(g, {}, {0})), add_copy(g, contiguous_copy(0, 32, 1, 0, 256)),
                           add_copy(g, into_c),
                           add_kernel(g, gelu_run(g, {1}, {}))};
    const auto flow = data_flow(g);
    EXPECT_TRUE(eliminate_copies(g, StorageUses::analyze(g)).has_value());
    EXPECT_EQ(data_flow(g), flow);
    EXPECT_EQ(g.shards[1].definition, shifted(0, 32));
    return g.shards[2].definition;
  };
  EXPECT_EQ(chain(32), shifted(1, 32));  // 32 + 32 is a multiple of 64
  EXPECT_TRUE(chain(0).is_root());       // 32 + 0 is not
}

TEST(EliminateCopies, ConflictsMoveToTheAbsorbingStorage) {
  // A kernel pairs B (1) with E (2); once B lives in A (0), E conflicts with
  // A, so A's copy into E stays.
  TileGraph g;
  g.tiles = 1;
  g.shards = {shard(0, dense({64}), owned(0)), shard(1, dense({64}), owned(1)), shard(2, dense({64}), owned(2))};
  g.region.operations = {add_kernel(g, gelu_run(g, {}, {0})), add_copy(g, contiguous_copy(0, 0, 1, 0, 128)),
                         add_copy(g, contiguous_copy(0, 0, 2, 0, 128)),
                         add_kernel(g, kernel_run(MidOperationKind::Add{}, {whole(g.shards[1]), whole(g.shards[2])},
                                                  {}, {{MemoryOperand::input(0), MemoryOperand::input(1)}}))};
  EXPECT_TRUE(eliminate_copies(g, StorageUses::analyze(g)).has_value());
  EXPECT_EQ(g.shards[1].definition, alias(0));
  EXPECT_TRUE(g.shards[2].definition.is_root());
  EXPECT_EQ(g.region.operations.size(), 3u);
}

TEST(EliminateCopies, SourceOffsetFromTwoToTheThirtyOne) {
  const auto from = [](uint32_t offset) {
    TileGraph g;
    g.tiles = 1;
    const auto f8 = format(vyr_codegen::tensor::layout::Precision::f8f143(0));
    g.shards = {shard(0, dense({0x80000100u}), owned(0), 0, f8), shard(1, dense({128}), owned(1), 0, f8)};
    g.region.operations = {add_kernel(g, gelu_run(g, {}, {0})), add_copy(g, contiguous_copy(0, offset, 1, 0, 128)),
                           add_kernel(g, gelu_run(g, {1}, {}))};
    EXPECT_TRUE(eliminate_copies(g, StorageUses::analyze(g)).has_value());
    return !g.shards[1].definition.is_root();
  };
  EXPECT_FALSE(from(0x80000000u));
  EXPECT_TRUE(from(0x7FFFFF80u));
}

TEST(EliminateCopies, SourceSizeOverflowFailsEvenForStridedCopies) {
  TileGraph g;
  g.tiles = 1;
  const auto f8 = format(vyr_codegen::tensor::layout::Precision::f8f143(0));
  g.shards = {shard(0, dense({65536, 65536}), owned(0), 0, f8), shard(1, dense({128}), owned(1), 0, f8)};
  g.region.operations = {add_copy(g, strided_copy(0, 0, 1, 0, CopyPattern::strided(2, 64, 64, 64)))};
  EXPECT_EQ(eliminate_copies(g, StorageUses::analyze(g)),
            std::unexpected(ExpansionError::storage(StorageError::overflow())));
  g.shards[0] = shard(0, dense({65535, 65536}), owned(0), 0, f8);
  EXPECT_TRUE(eliminate_copies(g, StorageUses::analyze(g)).has_value());
}

}  // namespace
