/*
 * Tests apply_edits and remap_operations. Each operation is a Gelu labelled by its source number,
 * so the resulting order can be read back as a list of numbers. Removal, front and middle
 * insertion, and out-of-range keys are checked. Renaming is checked through a Repeat to show that
 * it reaches iterated sequences, body arguments, yields and body operations, while operand
 * indexing and windows are left alone. A death test shows that an identifier beyond the remap
 * table ends the process.
 */
#include "vyr_codegen/mid/rewrite.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;
using Kind = MidOperationKind;

// Operations told apart by their source.
MidOperation named(uint32_t n) { return gelu(id(0), id(1), OperationId(n)); }

std::vector<uint32_t> sources(const std::vector<MidOperation>& ops) {
  std::vector<uint32_t> out;
  // Dereferences source, so every operation passed here must carry one.
  for (const MidOperation& op : ops) out.push_back(op.source->value);
  return out;
}

TEST(ApplyEdits, RemovesWithoutReplacements) {
  std::vector<MidOperation> ops = {named(0), named(1), named(2)};
  apply_edits(ops, {1}, {});
  EXPECT_EQ(sources(ops), (std::vector<uint32_t>{0, 2}));

  std::vector<MidOperation> all = {named(0), named(1)};
  // Index 5 is beyond the list and has no effect, because only existing indices are visited.
  apply_edits(all, {0, 1, 5}, {});
  EXPECT_TRUE(all.empty());

  std::vector<MidOperation> none = {named(0), named(1)};
  apply_edits(none, {}, {});
  EXPECT_EQ(sources(none), (std::vector<uint32_t>{0, 1}));
}

TEST(ApplyEdits, InsertsReplacementsBeforeTheirIndex) {
  std::vector<MidOperation> ops = {named(0), named(1), named(2)};
  std::map<uint64_t, std::vector<MidOperation>> replacements;
  replacements[1] = {named(10), named(11)};
  replacements[7] = {named(12)};  // beyond the list: discarded
  apply_edits(ops, {1}, std::move(replacements));
  // Index 1 is both removed and given replacements, so 10 and 11 take the place of 1. Key 7 is
  // never reached.
  EXPECT_EQ(sources(ops), (std::vector<uint32_t>{0, 10, 11, 2}));

  std::vector<MidOperation> kept = {named(0), named(1)};
  std::map<uint64_t, std::vector<MidOperation>> front;
  front[0] = {named(5)};
  apply_edits(kept, {}, std::move(front));
  // Inserting at index 0 with nothing removed puts 5 first and keeps every original operation.
  EXPECT_EQ(sources(kept), (std::vector<uint32_t>{5, 0, 1}));
}

TEST(RemapOperations, RenamesEveryIdentifierAndRecursesIntoBodies) {
  MidRepeat r;
  r.count = 2;
  r.carried_inputs = 1;
  r.iterated_inputs = {ids({1, 2})};
  r.body.arguments = ids({3, 4});
  r.body.operations = {operation({Kind::Add{}}, ids({3, 4}), ids({5}), OperationId(1))};
  r.body.yields = ids({5});
  MidOperation rep = operation({Kind::Repeat{r}}, ids({0}), ids({6}), OperationId(2));
  rep.operands = {OperandIndexing::elementwise(0)};
  rep.output_windows = {OperandWindow{{{0, 1, 2}}}};
  std::vector<MidOperation> ops = {rep};

  std::vector<MidValueId> remap;
  // Identifier i maps to 100+i for i from 0 to 6, which covers every identifier the Repeat uses.
  for (uint32_t i = 0; i < 7; ++i) remap.push_back(id(100 + i));
  remap_operations(ops, remap, std::nullopt);

  const MidOperation& op = ops[0];
  EXPECT_EQ(op.inputs, ids({100}));
  EXPECT_EQ(op.results, ids({106}));
  EXPECT_EQ(op.source, OperationId(2));
  // Operand indexing and output windows hold no value identifiers, so they stay unchanged.
  EXPECT_EQ(op.operands, rep.operands);
  EXPECT_EQ(op.output_windows, rep.output_windows);
  const MidRepeat& out = op.kind.get_if<Kind::Repeat>()->repeat;
  EXPECT_EQ(out.iterated_inputs, (std::vector<std::vector<MidValueId>>{ids({101, 102})}));
  EXPECT_EQ(out.body.arguments, ids({103, 104}));
  EXPECT_EQ(out.body.yields, ids({105}));
  EXPECT_EQ(out.body.operations[0].inputs, ids({103, 104}));
  EXPECT_EQ(out.body.operations[0].results, ids({105}));
  EXPECT_EQ(out.body.operations[0].source, OperationId(1));

  // A source override reaches the body too.
  remap_operations(ops, std::vector<MidValueId>(107, id(0)), OperationId(9));
  EXPECT_EQ(ops[0].source, OperationId(9));
  EXPECT_EQ(ops[0].kind.get_if<Kind::Repeat>()->repeat.body.operations[0].source, OperationId(9));
}

TEST(RemapOperationsDeathTest, IdentifierOutsideTheRemapStops) {
  std::vector<MidOperation> ops = {gelu(id(0), id(3))};
  // The Gelu writes identifier 3, but the table has only two entries, so renaming its results hits
  // the fatal check.
  EXPECT_DEATH(remap_operations(ops, ids({0, 1}), std::nullopt), "outside the remap list");
}

}  // namespace
