/*
 * Tests the supervisor emitter by emitting small tile programs against a fixed table of runtime
 * addresses and comparing the resulting 32-bit words, or the error message, with hand-encoded
 * expectations. Helpers build the symbol map, drop a single symbol, set the options, and return
 * either the words or the failure text, always using tile 5. The cases cover the overall program
 * layout, host phase runs, each step kind, repeats with their frames, pointers, samples and
 * exchange patches, and the encoding limits of addresses and slots. Expected word lists are joined
 * with operator+ and most of them end with the completion words.
 */
#include "vyr_codegen/supervisor/emit.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/supervisor/testing.hpp"

namespace {

using namespace vyr_codegen::supervisor;
using namespace vyr_codegen::supervisor::testing;
using Words = std::vector<uint32_t>;

// Runtime entry points at fixed addresses; the words below encode them by hand:
// setzi r0 complete = 0x1904C040, call patch_row = 0x18913030, call tables =
// 0x18913040, call arithmetic = 0x18913050, routine call sample = 0x18A13060,
// call host_run = 0x18913070, call repeat_call = 0x18913080, barrier call =
// 0x18713020, routine call gemm = 0x18A17000.
SymbolMap runtime_symbols() {
  // The names must match the runtime names emit looks up; gemm is the kernel that the compute and
  // repeat tests call.
  return {{"vyr_stack_static_complete", 0x4C040},       {"vyr_stack_static_worker_barrier", 0x4C080},
          {"vyr_stack_static_patch_row", 0x4C0C0},      {"static_patch_repeat_tables", 0x4C100},
          {"static_patch_repeat_arithmetic", 0x4C140},  {"vyr_stack_static_sample_cycle", 0x4C180},
          {"vyr_stack_static_host_run", 0x4C1C0},       {"vyr_stack_static_repeat_call", 0x4C200},
          {"gemm", 0x5C000}};
}

// Copies the full map and erases one entry, so a test can show exactly which lookup fails or is
// skipped.
SymbolMap without(std::string_view name) {
  SymbolMap symbols = runtime_symbols();
  symbols.erase(std::string(name));
  return symbols;
}

constexpr uint32_t code_address = 0x64000;  // word i lies at 0x64000 + 4i, branch field 0x19000 + i
// The completion words that end every successful program: the setzi of complete listed above,
// followed by the jump word.
const Words complete = {0x1904C040, 0x43000000};

// Takes the left list by value so that expected lists can be built inline as a + b.
Words operator+(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// By default, code goes at code_address with one invocation, so no invocation loop appears.
EmitOptions options(uint32_t invocations = 1, uint32_t at = code_address) {
  EmitOptions o;
  o.code_address = at;
  o.invocations = invocations;
  return o;
}

// Tile 5 is the number that the missing-kernel message quotes.
CodegenResult<GeneratedProgram> emit_steps_of(std::vector<TileStep> steps, const SymbolMap& symbols = runtime_symbols(),
                                              const EmitOptions& o = options(), const HostProgram& host = {}) {
  return emit(TileProgram{std::move(steps), 5}, symbols, host, o);
}

// On failure, records the error and returns an empty list, so the word comparison also reports a
// mismatch instead of the test stopping.
Words emitted(std::vector<TileStep> steps, const HostProgram& host = {}, const EmitOptions& o = options()) {
  auto program = emit_steps_of(std::move(steps), runtime_symbols(), o, host);
  if (!program) {
    ADD_FAILURE() << program.error().message();
    return {};
  }
  return words_of(program->code);
}

// Returns "emitted" on success, so a test that expects an error shows a readable mismatch.
std::string failure(std::vector<TileStep> steps, const SymbolMap& symbols = runtime_symbols(),
                    const EmitOptions& o = options()) {
  auto program = emit_steps_of(std::move(steps), symbols, o);
  if (program) return "emitted";
  return program.error().message();
}

// An empty program is only the completion words. The second case moves complete to 0x104A40, which
// changes the jump sequence from two words to four.
TEST(EmitProgram, EmptyProgramIsTheJumpToCompletion) {
  auto program = emit_steps_of({});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->code, (std::vector<uint8_t>{0x40, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}));
  EXPECT_TRUE(program->rows.empty());

  SymbolMap high = runtime_symbols();
  high["vyr_stack_static_complete"] = 0x104A40;
  auto far = emit_steps_of({}, high);
  ASSERT_TRUE(far);
  EXPECT_EQ(words_of(far->code), (Words{0x19000104, 0x4200A00C, 0x22000A40, 0x43000000}));
}

// Even an empty program needs the completion symbol.
TEST(EmitProgram, NeedsTheCompletionRoutine) {
  EXPECT_EQ(failure({}, without("vyr_stack_static_complete")),
            "invalid tile program: missing runtime symbol vyr_stack_static_complete");
}

// Validation errors come before any lookup: the checkpoint case passes an empty symbol map and
// still gets the breakpoint error.
TEST(EmitProgram, ValidatesFirst) {
  EXPECT_EQ(failure({checkpoint(2)}, {}), "invalid tile program: checkpoint breakpoint must be zero or one");
  EXPECT_EQ(failure({}, runtime_symbols(), options(0)), "invalid tile program: invocation count must be nonzero");
}

// The input phase sits inside the loop. Counting from 0, the exit branch targets word 12, the
// frame release, which comes right after the two-word back jump at words 10 and 11.
TEST(EmitProgram, TwoInvocationsLoopAroundInputsStepsAndOutputs) {
  HostProgram host;
  host.inputs = {{std::nullopt, 0x50400, false}};
  EXPECT_EQ(emitted({}, host, options(2)),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000,        // frame, counter in slot 0
                   0x19200001, 0x19350400, 0x18913080,        // loop start: the input phase
                   0x01B0F000, 0x2200FFFF, 0x4FB0F000,        // decrement the counter
                   0x1301900C,                                // leave when zero, to word 12
                   0x1906400C, 0x43000000,                    // back to the loop start
                   0x22BB0008} +
             complete));
}

// One invocation drops the frame, the counter and the back jump, so the input phase leads straight
// into completion.
TEST(EmitProgram, OneInvocationHasNoLoop) {
  HostProgram host;
  host.inputs = {{std::nullopt, 0x50400, false}};
  EXPECT_EQ(emitted({}, host), (Words{0x19200001, 0x19350400, 0x18913080} + complete));
}

// Pins emit's order: weights, inputs, start sample, steps, end sample, outputs, completion. The
// weight phase is active, so it goes through host_run with both its descriptor and its program.
TEST(EmitProgram, PhasesAndSamplesInTheirOrder) {
  HostProgram host;
  host.weights = {{0x50800, 0x50900, true}};
  host.inputs = {{std::nullopt, 0x50400, false}};
  host.outputs = {{std::nullopt, 0x50A00, false}};
  EmitOptions o = options();
  o.start_sample = 0x58004;
  o.end_sample = 0x58008;
  EXPECT_EQ(emitted({checkpoint(0)}, host, o), (Words{0x19200001, 0x19350800, 0x19450900, 0x18913070,  // weights
                                                       0x19200001, 0x19350400, 0x18913080,              // inputs
                                                       0x19258004, 0x18A13060,                          // start
                                                       0x41801000,                                      // step
                                                       0x19258008, 0x18A13060,                          // end
                                                       0x19200001, 0x19350A00, 0x18913080} +            // outputs
                                                 complete));
}

// Seven phases become four runs. The three idle phases merge despite their differing descriptors
// and programs, and each run passes only its first phase's values.
TEST(EmitHostPhases, ConsecutivePhasesFormRuns) {
  const std::vector<HostPhase> phases = {
      {std::nullopt, 0x50400, false}, {std::nullopt, 0x50440, false}, {0x50880, 0x50400, false},
      {0x50800, 0x50900, true},       {0x50808, 0x50900, true},       // same program: one run
      {0x50810, 0x50940, true},                                       // another program
      {0x50818, 0x50900, true},                                       // the first program again
  };
  TileCode code;
  ASSERT_TRUE(emit_host_phases(code, phases, runtime_symbols()));
  EXPECT_EQ(code.words, (Words{0x19200003, 0x19350400, 0x18913080,              // three idle phases
                               0x19200002, 0x19350800, 0x19450900, 0x18913070,  // run table of the first
                               0x19200001, 0x19350810, 0x19450940, 0x18913070,
                               0x19200001, 0x19350818, 0x19450900, 0x18913070}));
}

// An empty list needs no symbols at all. Otherwise only the routine for the kind of phase present
// is looked up, and that routine's absence is the only error.
TEST(EmitHostPhases, LookUpOnlyTheRoutinesTheyCall) {
  TileCode code;
  EXPECT_TRUE(emit_host_phases(code, {}, {}));
  EXPECT_TRUE(code.words.empty());
  const std::vector<HostPhase> active = {{0x50800, 0x50900, true}};
  const std::vector<HostPhase> idle = {{std::nullopt, 0x50400, false}};
  EXPECT_TRUE(emit_host_phases(code, active, without("vyr_stack_static_repeat_call")));
  EXPECT_TRUE(emit_host_phases(code, idle, without("vyr_stack_static_host_run")));
  const auto no_runner = emit_host_phases(code, active, without("vyr_stack_static_host_run"));
  ASSERT_FALSE(no_runner);
  EXPECT_EQ(no_runner.error().message(), "invalid tile program: missing runtime symbol vyr_stack_static_host_run");
  const auto no_helper = emit_host_phases(code, idle, without("vyr_stack_static_repeat_call"));
  ASSERT_FALSE(no_helper);
  EXPECT_EQ(no_helper.error().message(), "invalid tile program: missing runtime symbol vyr_stack_static_repeat_call");
}

// The samples wrap the kernel call, and the operands fill r2 onward. Scalar 0x100000 is above
// 0xFFFFF, the largest single-word setzi, so it takes three words where 5 takes one.
TEST(EmitCompute, OperandsInRegistersThenTheCall) {
  TileStep s = compute("gemm", TileAddress::absolute(0x60000),
                       {TileAddress::absolute(0x61000), TileAddress::absolute(0x62000)}, {5, 0x100000});
  auto& c = std::get<TileStep::Compute>(s.value);
  c.sample_before = 0x58100;
  c.sample_after = 0x58104;
  EXPECT_EQ(emitted({s}), (Words{0x19258100, 0x18A13060,                          // sample before
                                 0x19260000, 0x19361000, 0x19462000,              // r2, r3, r4
                                 0x19500005, 0x19600100, 0x4266A00C, 0x22660000,  // scalars in r5, r6
                                 0x18A17000,                                      // the kernel
                                 0x19258104, 0x18A13060} +                        // sample after
                           complete));
}

// Covers a kernel absent from the map, then call targets the encoder refuses: the unaligned
// 0x5C002 and 0x200000. The target 0x1FFFFC is accepted.
TEST(EmitCompute, MissingOrUnreachableKernel) {
  const TileStep s = compute("nope", TileAddress::absolute(0x60000), {}, {1});
  EXPECT_EQ(failure({s}), "invalid tile program: tile 5 references missing kernel symbol nope");
  SymbolMap symbols = runtime_symbols();
  symbols["nope"] = 0x5C002;
  EXPECT_EQ(failure({s}, symbols), "invalid supervisor instruction: call operand");
  symbols["nope"] = 0x200000;
  EXPECT_EQ(failure({s}, symbols), "invalid supervisor instruction: call operand");
  symbols["nope"] = 0x1FFFFC;
  auto program = emit_steps_of({s}, symbols);
  ASSERT_TRUE(program);
  EXPECT_EQ(words_of(program->code), (Words{0x19260000, 0x19300001, 0x18A7FFFF} + complete));
}

// Checkpoint sample fields are ignored, so emission succeeds without the sample routine, and each
// checkpoint is one word carrying its breakpoint.
TEST(EmitCheckpoint, OneWordAndNoSamples) {
  TileStep sampled = checkpoint(0);
  std::get<TileStep::Checkpoint>(sampled.value).sample_before = 0x58100;
  auto program = emit_steps_of({sampled, checkpoint(1)}, without("vyr_stack_static_sample_cycle"));
  ASSERT_TRUE(program);
  EXPECT_EQ(words_of(program->code), (Words{0x41801000, 0x41801001} + complete));
}

// An idle exchange needs no barrier symbol. It emits the incoming base, the outgoing base from r15
// because no outgoing base is set, the two handshake words and the row call. The placed row is
// reported back in rows.
TEST(EmitExchange, InactiveTileWritesBasesAndHandshakes) {
  ExchangeStep s = exchange({ret}, 0x60100);
  s.incoming_base = 0x61000;
  auto program = emit_steps_of({step(s)}, without("vyr_stack_static_worker_barrier"));
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(words_of(program->code),
            (Words{0x19861000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18040} + complete));
  EXPECT_EQ(program->rows, (std::vector<PlacedExchangeRow>{{{ret}, 0x60100}}));
}

// Shows the write order: incoming base, a0, a3, a1, and the outgoing base through r6. Then come
// the barrier, a6 set to 1 because the row is not a boundary row, the boundary sync word, and the
// row call.
TEST(EmitExchange, ActiveTileWritesItsControlsAndSynchronises) {
  ExchangeStep s = exchange({send, ret}, 0x60100);
  s.incoming_base = 0x61000;
  s.outgoing_base = TileAddress::absolute(0x62000);
  s.control_a0 = 5;
  s.control_a3 = 2;
  s.control_a1 = 7;
  EXPECT_EQ(emitted({step(s)}), (Words{0x19861000, 0x438080A4,  // incoming base
                                       0x19800005, 0x438080A0,  // 0xA0
                                       0x19800002, 0x438080A3,  // 0xA3
                                       0x19800007, 0x438080A1,  // 0xA1
                                       0x19662000, 0x436080A7,  // outgoing base from register 6
                                       0x18713020,              // worker barrier
                                       0x19800001, 0x438080A6,  // 0xA6 = 1
                                       0x41800003, 0x18A18040} +
                                 complete));
}

// With preserve_bases on a boundary row, nothing is written before the barrier, and a6 appears
// only when given, as 0x1234 is in the second case.
TEST(EmitExchange, BoundaryRowsSynchroniseThemselves) {
  ExchangeStep s = exchange({bsync, send, ret}, 0x60100);
  s.preserve_bases = true;
  EXPECT_EQ(emitted({step(s)}), (Words{0x18713020, 0x18A18040} + complete));
  s.control_a6 = 0x1234;
  EXPECT_EQ(emitted({step(s)}), (Words{0x18713020, 0x19801234, 0x438080A6, 0x18A18040} + complete));
}

// The barrier is needed whether the active step is at top level or nested in a repeat.
TEST(EmitExchange, ActiveStepsNeedTheWorkerBarrier) {
  EXPECT_EQ(failure({step(exchange({send, ret}, 0x60100))}, without("vyr_stack_static_worker_barrier")),
            "invalid tile program: missing runtime symbol vyr_stack_static_worker_barrier");
  EXPECT_EQ(failure({repeat({}, {step(exchange({send, ret}, 0x60100))}, 2)},
                    without("vyr_stack_static_worker_barrier")),
            "invalid tile program: missing runtime symbol vyr_stack_static_worker_barrier");
}

// The setup call comes before the handshake words; r5 gets 2, the number of value words.
TEST(EmitExchange, SetupPatchCallsThePatchRoutineFirst) {
  ExchangeStep s = exchange({ret}, 0x60100);
  s.preserve_bases = true;
  s.setup = ExchangeSetupPatch{{{0, 4}, 0x60200}, {{7, 8}, 0x60210}};
  EXPECT_EQ(emitted({step(s)}), (Words{0x19260100, 0x19360200, 0x19460210, 0x19500002, 0x18913030,  // patch row
                                       0x40C00000, 0x41800001, 0x18A18040} +
                                 complete));
  EXPECT_EQ(failure({step(s)}, without("vyr_stack_static_patch_row")),
            "invalid tile program: missing runtime symbol vyr_stack_static_patch_row");
}

// Only exchanges marked active count, and they are also found inside repeat bodies; compute and
// checkpoint steps never count.
TEST(ActiveExchange, ExchangeStepsAndRepeatsHoldingThem) {
  const TileStep active = step(exchange({send, ret}, 0x60100));
  const TileStep idle = step(exchange({ret}, 0x60100));
  EXPECT_TRUE(active_exchange(active));
  EXPECT_FALSE(active_exchange(idle));
  EXPECT_TRUE(active_exchange(repeat({}, {idle, active}, 2)));
  EXPECT_FALSE(active_exchange(repeat({}, {idle, checkpoint(0)}, 2)));
  EXPECT_FALSE(active_exchange(compute("k", TileAddress::absolute(0), {}, {1})));
}

// A repeat of 2 over an active row with a table patch of word 1 and an
// arithmetic patch of word 0.
std::vector<TileStep> patched_repeat() {
  ExchangeStep s = exchange({send, send, ret}, 0x60100);
  s.incoming_base = 0x61000;
  s.patches = {ExchangePatch::table({{0xA, 0xB}, 0x60300}, 1), ExchangePatch::arithmetic(0x100, 8, 0)};
  return {repeat({}, {step(s)}, 2)};
}

// Table patch word 1 becomes the pair (0x60104, 0x60300), and arithmetic patch word 0 becomes the
// triple (0x60100, 0x100, 8). The blocks follow the completion words, 28 and 30 words after
// code_address, at 0x64070 and 0x64078.
TEST(EmitRepeat, ExchangePatchesPassTheirTablesAsDataBlocks) {
  auto program = emit_steps_of(patched_repeat());
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(words_of(program->code),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000,              // 8-byte frame, count in slot 0
                   0x01B4F000, 0x19500002,                          // loop start: remaining, count
                   0x19264070, 0x19300001, 0x18913040,              // table pairs
                   0x19264078, 0x19300001, 0x18913050,              // arithmetic triples
                   0x19861000, 0x438080A4, 0x43F080A7,              // bases
                   0x18713020, 0x19800001, 0x438080A6, 0x41800003,  // barrier, 0xA6, sync
                   0x18A18040,                                      // the row
                   0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13019019, 0x1906400C, 0x43000000, 0x22BB0008} +
             complete +
             Words{0x60104, 0x60300,              // at 0x64070: (word address, table address)
                   0x60100, 0x100, 8}));          // at 0x64078: (word address, base, stride)
  EXPECT_EQ(program->rows, (std::vector<PlacedExchangeRow>{{{send, send, ret}, 0x60100}, {{0xA, 0xB}, 0x60300}}));
}

// Placed 30 words below 0x100000, the second block would land at 0x100000, which setzi refuses.
// One word lower it lands at 0xFFFFC, and word 8 loads it into r2.
TEST(EmitRepeat, DataBlocksMustBeAddressable) {
  // 28 code words precede the blocks; the second block starts 30 words in.
  EXPECT_EQ(failure(patched_repeat(), runtime_symbols(), options(1, 0x100000 - 4 * 30)),
            "invalid supervisor instruction: setzi operand");
  auto program = emit_steps_of(patched_repeat(), runtime_symbols(), options(1, 0x100000 - 4 * 31));
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(words_of(program->code)[8], 0x192FFFFCu);
}

// Each patch routine is required only when its kind appears; an arithmetic-only repeat succeeds
// without the tables routine.
TEST(EmitRepeat, PatchRoutinesAreLookedUpWhenUsed) {
  EXPECT_EQ(failure(patched_repeat(), without("static_patch_repeat_arithmetic")),
            "invalid tile program: missing runtime symbol static_patch_repeat_arithmetic");
  EXPECT_EQ(failure(patched_repeat(), without("static_patch_repeat_tables")),
            "invalid tile program: missing runtime symbol static_patch_repeat_tables");
  ExchangeStep arithmetic_only = exchange({send, ret}, 0x60100);
  arithmetic_only.patches = {ExchangePatch::arithmetic(0, 4, 0)};
  auto program = emit_steps_of({repeat({}, {step(arithmetic_only)}, 2)}, without("static_patch_repeat_tables"));
  EXPECT_TRUE(program) << program.error().message();
}

// For a row at 0xFFFFFFFC, word 1 would be 0x100000000 and is refused. At 0xFFFFFFF8 the word
// address 0xFFFFFFFC fits, so emission gets as far as the row call.
TEST(EmitRepeat, PatchedWordAddressesFitInTheAddressSpace) {
  ExchangeStep s = exchange({send, ret}, 0xFFFFFFFC);
  s.patches = {ExchangePatch::arithmetic(0, 4, 1)};
  EXPECT_EQ(failure({repeat({}, {step(s)}, 2)}), "invalid tile program: exchange patch address overflow");
  s.row.address = 0xFFFFFFF8;
  // The patch table is made; the row itself is beyond every call target.
  EXPECT_EQ(failure({repeat({}, {step(s)}, 2)}), "invalid supervisor instruction: call operand");
}

// Two pointers make a 12-byte frame rounded to 16, and the relative operands load slots 1 and 2.
// After the body, the 0x10000 stride is added as 32767 + 32767 + 2.
TEST(EmitRepeat, PointersAdvanceAfterEveryIteration) {
  const std::vector<TileStep> body = {
      compute("gemm", TileAddress::relative(0, 4), {TileAddress::relative(1, 0)}, {7})};
  EXPECT_EQ(emitted({repeat({{0x60000, 16}, {0x70000, 0x10000}}, body, 3)}),
            (Words{0x22BBFFF0,                                  // 12-byte frame rounded to 16
                   0x19000003, 0x4FB0F000,                      // count in slot 0
                   0x19060000, 0x4FB0F001, 0x19070000, 0x4FB0F002,  // pointers in slots 1 and 2
                   0x01B2F001, 0x22220004,                      // loop start: r2 = pointer 0 + 4
                   0x01B3F002, 0x19400007, 0x18A17000,          // r3 = pointer 1, r4 = 7, call
                   0x01B0F001, 0x22000010, 0x4FB0F001,          // pointer 0 += 16
                   0x01B0F002, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F002,  // pointer 1 += 0x10000
                   0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301901A, 0x1906401C, 0x43000000, 0x22BB0010} +
             complete));
}

// Both samples in the body branch on the flag in slot 1, which is 1 for the first pass and cleared
// after the body, so only the first iteration samples.
TEST(EmitRepeat, SamplesInTheBodyAreTakenInTheFirstIterationOnly) {
  TileStep s = compute("gemm", TileAddress::absolute(0x60000), {}, {5});
  auto& c = std::get<TileStep::Compute>(s.value);
  c.sample_before = 0x58100;
  c.sample_after = 0x58104;
  EXPECT_EQ(emitted({repeat({}, {s}, 2)}),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000,
                   0x19000001, 0x4FB0F001,                          // first-iteration flag in slot 1
                   0x01B2F001, 0x13219009, 0x19258100, 0x18A13060,  // loop start: guarded sample
                   0x19260000, 0x19300005, 0x18A17000,
                   0x01B2F001, 0x13219010, 0x19258104, 0x18A13060,  // guarded sample
                   0x19000000, 0x4FB0F001,                          // flag cleared
                   0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13019018, 0x19064014, 0x43000000, 0x22BB0008} +
             complete));
}

// A sample on the repeat itself comes before the frame is reserved and has no guard.
TEST(EmitRepeat, SamplesAroundTheLoopAreUnguarded) {
  TileStep r = repeat({}, {checkpoint(0)}, 2);
  std::get<TileStep::Repeat>(r.value).sample_before = 0x58100;
  const Words words = emitted({r});
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(Words(words.begin(), words.begin() + 3), (Words{0x19258100, 0x18A13060, 0x22BBFFF8}));
}

// Builds a two-iteration repeat with the given number of default pointers. A sampled body uses a
// compute step with an after sample, which adds a flag slot.
std::vector<TileStep> repeat_of(size_t pointers, bool sampled) {
  TileStep s = checkpoint(0);
  if (sampled) s = compute("gemm", TileAddress::absolute(0x60000), {}, {5});
  if (sampled) std::get<TileStep::Compute>(s.value).sample_after = 0x58100;
  return {repeat(std::vector<RepeatPointer>(pointers), {s}, 2)};
}

// Two pointers are 3 slots, rounded to 16 bytes; sampled, they are 4 slots, still 16 bytes, with
// the flag in slot 3. One pointer is 2 slots, or 8 bytes; sampled, it is 3 slots, or 16 bytes.
TEST(EmitRepeat, FrameSizes) {
  EXPECT_EQ(emitted(repeat_of(2, false)).front(), 0x22BBFFF0u);
  const Words sampled = emitted(repeat_of(2, true));
  EXPECT_EQ(sampled.front(), 0x22BBFFF0u);
  EXPECT_EQ(Words(sampled.begin() + 7, sampled.begin() + 9), (Words{0x19000001, 0x4FB0F003}));
  EXPECT_EQ(emitted(repeat_of(1, false)).front(), 0x22BBFFF8u);
  EXPECT_EQ(emitted(repeat_of(1, true)).front(), 0x22BBFFF0u);
}

// Slot 0xFFF is the highest slot that stores accept. 4095 pointers reach it, as do 4094 sampled
// pointers with the flag. 8191 pointers fit the 32768-byte frame but not the slots, and 8192
// exceed the frame first.
TEST(EmitRepeat, SlotAndFrameLimits) {
  EXPECT_TRUE(emit_steps_of(repeat_of(4095, false)));
  EXPECT_EQ(failure(repeat_of(4096, false)), "invalid supervisor instruction: st32 operand");
  EXPECT_TRUE(emit_steps_of(repeat_of(4094, true)));
  EXPECT_EQ(failure(repeat_of(4095, true)), "invalid supervisor instruction: st32 operand");
  // A frame of 32768 bytes is still encodable; the pointer slots are not.
  EXPECT_EQ(failure(repeat_of(8191, false)), "invalid supervisor instruction: st32 operand");
  EXPECT_EQ(failure(repeat_of(8192, false)), "invalid supervisor instruction: add immediate operand");
}

// Each case loads into r2. Offset 0 is just the slot load, 65535 splits into 32767 + 32767 + 1,
// -32768 is one step and -32769 takes two, and pointer 4094 uses slot 0xFFF. Absolute 0xFFFFF is
// one word, while 0x123456 takes three.
TEST(EmitAddress, RelativeOffsetsAreAddedInChunks) {
  struct Case {
    TileAddress address;
    Words words;
  };
  const std::vector<Case> cases = {
      {TileAddress::relative(0, 0), {0x01B2F001}},
      {TileAddress::relative(0, 2 * 32767 + 1), {0x01B2F001, 0x22227FFF, 0x22227FFF, 0x22220001}},
      {TileAddress::relative(3, -32768), {0x01B2F004, 0x22228000}},
      {TileAddress::relative(0, -32769), {0x01B2F001, 0x22228000, 0x2222FFFF}},
      {TileAddress::relative(4094, 32767), {0x01B2FFFF, 0x22227FFF}},
      {TileAddress::absolute(0xFFFFF), {0x192FFFFF}},
      {TileAddress::absolute(0x123456), {0x19200123, 0x4222A00C, 0x22220456}},
  };
  for (const Case& c : cases) {
    TileCode code;
    ASSERT_TRUE(emit_address(code, 2, c.address));
    EXPECT_EQ(code.words, c.words) << vyr_support::debug(c.address);
  }
  TileCode code;
  // Pointer 4095 would need slot 0x1000, which the load refuses with an instruction error that has
  // no cause attached.
  const auto far = emit_address(code, 2, TileAddress::relative(4095, 0));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "invalid supervisor instruction: ld32 operand");
  EXPECT_EQ(far.error().kind(), CodegenError::Kind::Instruction);
  EXPECT_EQ(far.error().cause(), nullptr);
}

// Guard slot 0xFFF is loaded and branched on around the sample, while 0x1000 is refused. An
// unguarded sample still needs the sample routine.
TEST(EmitCycleSample, GuardSlotsUpTo0xFFF) {
  TileCode code;
  ASSERT_TRUE(emit_cycle_sample_at(code, 0x58100, 0xFFF, runtime_symbols(), code_address));
  EXPECT_EQ(code.words, (Words{0x01B2FFFF, 0x13219004, 0x19258100, 0x18A13060}));
  TileCode far;
  const auto refused = emit_cycle_sample_at(far, 0x58100, 0x1000, runtime_symbols(), code_address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid supervisor instruction: ld32 operand");
  TileCode missing;
  const auto no_routine = emit_cycle_sample_at(missing, 0x58100, std::nullopt, {}, code_address);
  ASSERT_FALSE(no_routine);
  EXPECT_EQ(no_routine.error().message(), "invalid tile program: missing runtime symbol vyr_stack_static_sample_cycle");
}

}  // namespace
