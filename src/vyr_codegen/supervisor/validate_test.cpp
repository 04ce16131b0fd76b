/*
 * Table-driven tests of tile program validation. Each case builds steps and host phases, runs
 * validate::program with the case's invocation count, and expects either success or the exact text
 * of the first failure, of kind Invalid. Further tests check four things: placed tables come back
 * once each in address order; validate_steps adds to a caller's map and is checked against it; the
 * patch and repeat flags gate patches and relative addresses; and TileProgram copies deeply and
 * prints its debug text.
 */
#include "vyr_codegen/supervisor/validate.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/supervisor/testing.hpp"

namespace {

using namespace vyr_codegen::supervisor;
using namespace vyr_codegen::supervisor::testing;

// An empty expected text marks a case that must validate.
constexpr const char* ok = "";
// The full texts shared by several cases. They carry the "invalid tile program: " prefix that the
// error message puts before the text given to invalid_program.
constexpr const char* boundary_text = "invalid tile program: exchange phase has an invalid boundary or timed program";
constexpr const char* participation_text = "invalid tile program: exchange participation does not match timed program";
constexpr const char* pointer_text = "invalid tile program: compute address refers to an unavailable repeat pointer";
constexpr const char* patch_text = "invalid tile program: exchange patch has invalid shape or address";
constexpr const char* setup_text = "invalid tile program: exchange setup patch has an invalid shape";
constexpr const char* shared_text = "invalid tile program: different exchange rows share an address";

// The host program defaults to empty and the invocation count to one, so most cases give only a
// name, steps and the expected text.
struct Case {
  std::string name;
  std::vector<TileStep> steps;
  std::string expected;  // empty: the program validates
  HostProgram host = {};
  uint32_t invocations = 1;
};

// Applies a change to a copy of a built exchange step. This lets a case break one field that the
// exchange builder derived from the words, such as active or boundary.
ExchangeStep with(ExchangeStep s, auto change) {
  change(s);
  return s;
}

// A three-word active row {send, send, ret} at 0x60100 with the given patches attached. Word
// indices 0 to 2 are patchable and index 3 is past the row.
ExchangeStep patched(std::vector<ExchangePatch> patches) {
  ExchangeStep s = exchange({send, send, ret}, 0x60100);
  s.patches = std::move(patches);
  return s;
}

PlacedExchangeRow table(std::vector<uint32_t> words, uint32_t address) { return {std::move(words), address}; }

// Wraps the body in one repeat whose pointers are all RepeatPointer{0x60000, 4}. By default there
// are two pointers, so relative indices 0 and 1 are valid, and three iterations, so a table patch
// needs exactly three words.
std::vector<TileStep> in_repeat(std::vector<TileStep> body, size_t pointers = 2, uint32_t count = 3) {
  return {repeat(std::vector<RepeatPointer>(pointers, RepeatPointer{0x60000, 4}), std::move(body), count)};
}

// A kernel_a call with the given numbers of absolute operand addresses and scalars. The primary
// address is not counted, so operands(4, 3) makes seven operands, the most allowed, and
// operands(4, 4) makes eight.
TileStep operands(size_t addresses, size_t scalars) {
  return compute("kernel_a", TileAddress::absolute(0x60000),
                 std::vector<TileAddress>(addresses, TileAddress::absolute(0x61000)),
                 std::vector<uint32_t>(scalars, 9));
}

// A host program with one phase appended to the list chosen by the member pointer: weights, inputs
// or outputs.
HostProgram host_with(std::vector<HostPhase> HostProgram::*list, HostPhase phase) {
  HostProgram host;
  (host.*list).push_back(phase);
  return host;
}

std::vector<Case> cases() {
  // Validation reads only the pointer index of a relative address, so the second argument is the
  // same in every case.
  const auto relative = [](uint16_t pointer) { return TileAddress::relative(pointer, 8); };
  // An active phase with no run table (std::nullopt). program rejects it in any of the three
  // lists, and with zero invocations it is never reached.
  const HostPhase active_without_table{std::nullopt, 0x50400, true};
  return {
      {"empty program", {}, ok},
      {"zero invocations", {}, "invalid tile program: invocation count must be nonzero", {}, 0},
      {"zero invocations come before host phases", {}, "invalid tile program: invocation count must be nonzero",
       host_with(&HostProgram::weights, active_without_table), 0},
      {"inactive host phase without run table", {}, ok,
       host_with(&HostProgram::inputs, {std::nullopt, 0x50400, false})},
      {"active weight phase without run table", {}, "invalid tile program: active host phase has no run table",
       host_with(&HostProgram::weights, active_without_table)},
      {"active input phase without run table", {}, "invalid tile program: active host phase has no run table",
       host_with(&HostProgram::inputs, active_without_table)},
      {"active output phase without run table", {}, "invalid tile program: active host phase has no run table",
       host_with(&HostProgram::outputs, active_without_table)},
      {"active host phase with run table", {}, ok, host_with(&HostProgram::outputs, {0x50800, 0x50400, true})},

      // Rows and participation.
      {"return alone, inactive", {step(exchange({ret}, 0x60100))}, ok},
      {"return alone, active", {step(with(exchange({ret}, 0x60100), [](auto& s) { s.active = true; }))},
       participation_text},
      {"boundary and return, inactive", {step(exchange({bsync, ret}, 0x60100))}, ok},
      {"boundary and return, active", {step(with(exchange({bsync, ret}, 0x60100), [](auto& s) { s.active = true; }))},
       participation_text},
      {"boundary row with a send, active", {step(exchange({bsync, send, ret}, 0x60100))}, ok},
      {"boundary row with a send, inactive",
       {step(with(exchange({bsync, send, ret}, 0x60100), [](auto& s) { s.active = false; }))}, participation_text},
      {"row with a send, inactive", {step(with(exchange({send, ret}, 0x60100), [](auto& s) { s.active = false; }))},
       participation_text},
      {"empty row", {step(exchange({}, 0x60100))}, boundary_text},
      {"row address not a multiple of 4", {step(exchange({ret}, 0x60102))}, boundary_text},
      {"row address a multiple of 4", {step(exchange({ret}, 0x60104))}, ok},
      {"row without the final return", {step(exchange({send, send}, 0x60100))}, boundary_text},
      {"boundary word first but not a boundary step",
       {step(with(exchange({bsync, send, ret}, 0x60100), [](auto& s) { s.boundary = false; }))}, boundary_text},
      {"boundary step without the boundary word",
       {step(with(exchange({send, send, ret}, 0x60100), [](auto& s) { s.boundary = true; }))}, boundary_text},
      {"boundary word after the first", {step(exchange({send, bsync, ret}, 0x60100))}, boundary_text},
      {"boundary word twice", {step(exchange({bsync, bsync, ret}, 0x60100))}, boundary_text},
      {"idle handshake word in a row", {step(exchange({send, 0x40C00000, ret}, 0x60100))}, boundary_text},

      // Bases and setup.
      {"outgoing base with preserved bases",
       {step(with(exchange({ret}, 0x60100),
                  [](auto& s) {
                    // With both set, the preserved-bases conflict is reported before availability
                    // of the base is checked.
                    s.outgoing_base = TileAddress::absolute(0x62000);
                    s.preserve_bases = true;
                  }))},
       "invalid tile program: exchange base relocation conflicts with preserved bases"},
      {"absolute outgoing base",
       {step(with(exchange({ret}, 0x60100), [](auto& s) { s.outgoing_base = TileAddress::absolute(0x62000); }))}, ok},
      {"relative outgoing base outside a repeat",
       {step(with(exchange({ret}, 0x60100), [&](auto& s) { s.outgoing_base = relative(0); }))}, pointer_text},
      {"relative outgoing base on the last pointer",
       in_repeat({step(with(exchange({ret}, 0x60100), [&](auto& s) { s.outgoing_base = relative(1); }))}), ok},
      {"relative outgoing base past the pointers",
       in_repeat({step(with(exchange({ret}, 0x60100), [&](auto& s) { s.outgoing_base = relative(2); }))}),
       pointer_text},
      {"setup with empty tables",
       {step(with(exchange({ret}, 0x60100),
                  [](auto& s) { s.setup = ExchangeSetupPatch{table({}, 0x60200), table({}, 0x60300)}; }))},
       setup_text},
      {"setup tables of different lengths",
       {step(with(exchange({ret}, 0x60100),
                  [](auto& s) { s.setup = ExchangeSetupPatch{table({0}, 0x60200), table({1, 2}, 0x60300)}; }))},
       setup_text},
      {"setup tables of one length",
       {step(with(exchange({ret}, 0x60100),
                  [](auto& s) { s.setup = ExchangeSetupPatch{table({0}, 0x60200), table({1}, 0x60300)}; }))},
       ok},

      // Patches (the repeat runs 3 times).
      {"patch outside a repeat", {step(patched({ExchangePatch::arithmetic(0, 4, 0)}))}, patch_text},
      {"arithmetic patch in a repeat", in_repeat({step(patched({ExchangePatch::arithmetic(0, 4, 0)}))}), ok},
      {"table of one word per iteration",
       in_repeat({step(patched({ExchangePatch::table(table({1, 2, 3}, 0x60300), 1)}))}), ok},
      {"table one word short", in_repeat({step(patched({ExchangePatch::table(table({1, 2}, 0x60300), 1)}))}),
       patch_text},
      {"table one word long", in_repeat({step(patched({ExchangePatch::table(table({1, 2, 3, 4}, 0x60300), 1)}))}),
       patch_text},
      {"table address not a multiple of 4",
       in_repeat({step(patched({ExchangePatch::table(table({1, 2, 3}, 0x60302), 1)}))}), patch_text},
      {"patch of the last row word", in_repeat({step(patched({ExchangePatch::arithmetic(0, 4, 2)}))}), ok},
      {"patch past the row", in_repeat({step(patched({ExchangePatch::arithmetic(0, 4, 3)}))}), patch_text},
      {"two patches of one word",
       in_repeat({step(patched({ExchangePatch::arithmetic(0, 4, 1),
                                ExchangePatch::table(table({1, 2, 3}, 0x60300), 1)}))}),
       patch_text},
      {"two patches of two words",
       in_repeat({step(patched({ExchangePatch::arithmetic(0, 4, 0),
                                ExchangePatch::table(table({1, 2, 3}, 0x60300), 1)}))}),
       ok},

      // Tables shared between steps.
      {"one row placed twice", {step(exchange({send, ret}, 0x60100)), step(exchange({send, ret}, 0x60100))}, ok},
      {"two rows at one address",
       {step(exchange({send, ret}, 0x60100)), step(exchange({send + 8, ret}, 0x60100))}, shared_text},
      {"a longer row at the address of a shorter one",
       {step(exchange({send, ret}, 0x60100)), step(exchange({send, send, ret}, 0x60100))}, shared_text},
      {"a patch table at a row's address",
       in_repeat({step(patched({ExchangePatch::table(table({1, 2, 3}, 0x60100), 1)}))}), shared_text},
      {"a setup table over a row of a later step",
       {step(with(exchange({ret}, 0x60100),
                  [](auto& s) { s.setup = ExchangeSetupPatch{table({0}, 0x60200), table({1}, 0x60300)}; })),
        step(exchange({send, ret}, 0x60300))},
       shared_text},

      // Compute steps.
      {"empty symbol", {compute("", TileAddress::absolute(0x60000), {}, {})},
       "invalid tile program: compute symbol is empty"},
      {"seven operands", {operands(4, 3)}, ok},
      {"one operand", {operands(0, 1)}, ok},
      {"eight operands", {operands(4, 4)},
       "invalid tile program: kernel kernel_a needs 8 input/argument registers; 1..=7 are supported"},
      {"no operands", {operands(0, 0)},
       "invalid tile program: kernel kernel_a needs 0 input/argument registers; 1..=7 are supported"},
      {"relative primary address outside a repeat", {compute("k", relative(0), {}, {1})}, pointer_text},
      {"relative further address outside a repeat",
       {compute("k", TileAddress::absolute(0x60000), {relative(0)}, {})}, pointer_text},
      {"relative address on the last pointer", in_repeat({compute("k", relative(1), {relative(1)}, {})}), ok},
      {"relative address past the pointers", in_repeat({compute("k", relative(0), {relative(2)}, {})}),
       pointer_text},

      // Repeats and checkpoints.
      {"nested repeat", in_repeat({repeat({}, {}, 2)}),
       "invalid tile program: nested finalized repeats are not yet supported"},
      {"repeat count zero", {repeat({}, {}, 0)}, "invalid tile program: repeat count must be nonzero"},
      {"repeat count one", {repeat({}, {}, 1)}, ok},
      {"65534 repeat pointers", {repeat(std::vector<RepeatPointer>(65534), {}, 1)}, ok},
      {"65535 repeat pointers", {repeat(std::vector<RepeatPointer>(65535), {}, 1)},
       "invalid tile program: too many repeat pointers"},
      {"failure inside a repeat body", in_repeat({checkpoint(2)}),
       "invalid tile program: checkpoint breakpoint must be zero or one"},
      {"checkpoint 0", {checkpoint(0)}, ok},
      {"checkpoint 1", {checkpoint(1)}, ok},
      {"checkpoint 2", {checkpoint(2)}, "invalid tile program: checkpoint breakpoint must be zero or one"},
      {"first failure decides", {checkpoint(2), compute("", TileAddress::absolute(0), {}, {})},
       "invalid tile program: checkpoint breakpoint must be zero or one"},
  };
}

// Validation reads only the steps of the program, so the tile number 3 plays no part.
TEST(TileProgramValidation, ProgramsAndTheirFirstFailure) {
  for (const Case& c : cases()) {
    const TileProgram program{c.steps, 3};
    EmitOptions options;
    options.invocations = c.invocations;
    const auto result = validate::program(program, c.host, options);
    // There are three outcomes: expected success, expected failure with a matching text and the
    // Invalid kind, or an unexpected success reported by case name.
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else if (!result) {
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
      EXPECT_EQ(result.error().kind(), CodegenError::Kind::Invalid) << c.name;
    } else {
      ADD_FAILURE() << c.name << " validated";
    }
  }
}

// The default EmitOptions must have a nonzero invocation count, since program rejects zero; an
// empty program then places nothing.
TEST(TileProgramValidation, EmptyProgramPlacesNoTables) {
  const auto rows = validate::program({}, {}, EmitOptions{});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// shared is placed twice along with its two setup tables. looped has a two-word patch table,
// matching the repeat count of 2, and an arithmetic patch on word 1. The result holds every table
// once, ascending by address, with shared's row only at 0x60400.
TEST(TileProgramValidation, TablesComeOnceEachInAddressOrder) {
  ExchangeStep shared = exchange({send, send, ret}, 0x60400);
  shared.setup = ExchangeSetupPatch{table({4}, 0x60200), table({0x1234}, 0x60210)};
  ExchangeStep looped = exchange({send, send, ret}, 0x60100);
  looped.patches = {ExchangePatch::table(table({5, 6}, 0x60300), 0), ExchangePatch::arithmetic(0, 4, 1)};
  // The repeat has no pointers, which is enough because looped uses no relative addresses.
  const TileProgram program{{step(shared), repeat({}, {step(looped)}, 2), step(shared)}, 0};
  const auto rows = validate::program(program, {}, EmitOptions{});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<PlacedExchangeRow>{{{send, send, ret}, 0x60100},
                                                   {{4}, 0x60200},
                                                   {{0x1234}, 0x60210},
                                                   {{5, 6}, 0x60300},
                                                   {{send, send, ret}, 0x60400}}));
}

TEST(TileProgramValidation, StepListsAddToTheGivenTableMap) {
  validate::TableMap tables = {{0x60100, {send, ret}}};
  const std::vector<TileStep> steps = {step(exchange({send, ret}, 0x60100)), step(exchange({ret}, 0x60200))};
  // The row already at 0x60100 is identical, so it is accepted, and the new row at 0x60200 is
  // added.
  ASSERT_TRUE(validate::validate_steps(steps, false, 0, false, 0, tables));
  EXPECT_EQ(tables, (validate::TableMap{{0x60100, {send, ret}}, {0x60200, {ret}}}));

  validate::TableMap other = {{0x60200, {send, ret}}};
  // Here 0x60200 already holds {send, ret}, so the second step's {ret} conflicts and the call
  // fails on that step.
  const auto refused = validate::validate_steps(steps, false, 0, false, 0, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), shared_text);
}

TEST(TileProgramValidation, PatchesNeedThePatchFlagAndRelativeAddressesTheRepeatFlag) {
  validate::TableMap tables;
  const std::vector<TileStep> patch = {step(patched({ExchangePatch::arithmetic(0, 4, 0)}))};
  // The same patch passes or fails on the patches_allowed flag alone, with one pointer and two
  // iterations.
  EXPECT_TRUE(validate::validate_steps(patch, true, 1, true, 2, tables));
  EXPECT_FALSE(validate::validate_steps(patch, true, 1, false, 2, tables));
  const std::vector<TileStep> relative = {compute("k", TileAddress::relative(0, 0), {}, {1})};
  EXPECT_TRUE(validate::validate_steps(relative, true, 1, false, 2, tables));
  // With in_repeat false, relative pointer 0 is refused even though the pointer count is 1,
  // because both are needed.
  EXPECT_FALSE(validate::validate_steps(relative, false, 1, false, 2, tables));
}

// A copy owns its nested repeat bodies: growing the copy's body leaves the original with one step,
// and the two then compare unequal.
TEST(TileProgram, ClonesAreDeep) {
  const TileProgram original{{repeat({{1, 2}}, {compute("k", TileAddress::relative(0, 4), {}, {1})}, 2)}, 9};
  TileProgram copy = original;
  std::get<TileStep::Repeat>(copy.steps[0].value).body.push_back(checkpoint(0));
  EXPECT_EQ(std::get<TileStep::Repeat>(original.steps[0].value).body.size(), 1u);
  EXPECT_NE(copy, original);
}

// Row words and addresses print in decimal: the return word 0x43A00000 shows as 1134559232 and
// 0x60100 as 393472. The checkpoint's operation 7 comes from the testing builder.
TEST(TileProgram, DebugForm) {
  const TileProgram program{{checkpoint(1), step(exchange({ret}, 0x60100))}, 2};
  EXPECT_EQ(vyr_support::debug(program),
            "TileProgram { steps: [Checkpoint { sample_before: None, sample_after: None, operation: 7, breakpoint: 1 "
            "}, Exchange(ExchangeStep { row: PlacedExchangeRow { words: [1134559232], address: 393472 }, patches: "
            "[], setup: None, control_a6: None, sample_before: None, sample_after: None, outgoing_base: None, "
            "control_a0: None, control_a1: None, incoming_base: 0, active: false, preserve_bases: false, boundary: "
            "false, control_a3: 0 })], tile: 2 }");
}

}  // namespace
