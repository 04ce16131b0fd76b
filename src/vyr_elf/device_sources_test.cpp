// Every stand-in device source compiles with the stand-in SDK in the
// configurations the kernel families register (the units come from the
// families themselves, so a new define or source name is caught here), and
// together the units define every symbol a program calls or a unit needs.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyr_codegen/kernel/family_testing.hpp"
#include "vyr_codegen/kernel/select.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyr_codegen::kernel::family_testing;
namespace testing = vyr_codegen::kernel::testing;
using Names = std::vector<std::string>;

// One kernel call of a family, with the operands it is bound to.
struct FamilyCall {
  // Label used in failure messages.
  const char* what;
  MidOperationKind kind;
  std::vector<Operand> inputs;
  std::vector<Operand> outputs;
};

// Both layouts carry only an element order, with their other parts left empty.
MidOperationKind rearrange(ElementOrder from, ElementOrder to) {
  return {MidOperationKind::Rearrange{Layout{std::move(from), {}, {}}, Layout{std::move(to), {}, {}}}};
}

// A call of every kernel family in each configuration that picks another
// device source or routine, as a program would bind them.
std::vector<FamilyCall> family_calls() {
  using K = MidOperationKind;
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  // The f8f143 argument differs between these formats so that each family call below picks another
  // configuration.
  const TensorFormat f8 = format(Precision::f8f143(0));
  const TensorFormat f8_scaled = format(Precision::f8f143(-1));
  const TensorFormat f16_left = format(Precision::f16(), amp(AmpOrder::Left));
  const TensorFormat f8_left = format(Precision::f8f143(0), amp(AmpOrder::Left));
  const TensorFormat f8_scaled_left = format(Precision::f8f143(-1), amp(AmpOrder::Left));
  const TensorFormat f8_packed = format(Precision::f8f143(-2));
  const ElementOrder row_major = ElementOrder::row_major();
  // Shorthand for a format of the given precision with a non-default element order.
  const auto as = [](Precision p, const ElementOrder& order) { return format(p, order); };
  const Precision h = Precision::f16();
  const Precision q = Precision::f8f143(-2);
  return {
      {"gemm", testing::gemm_kind(h, 16, 16), {{f16, dense({8, 16})}, {f16, dense({16, 16})}},
       {{f16, dense({8, 16})}}},
      {"gelu", K{K::Gelu{}}, {{f16, dense({8, 64})}}, {{f16, dense({8, 64})}}},
      {"bias gelu", K{K::BiasGelu{}}, {{f16, dense({8, 64})}, {f16, dense({64})}}, {{f16, dense({8, 64})}}},
      {"fp8 gelu", K{K::Gelu{}}, {{f16, dense({8, 768})}}, {{f8_scaled, dense({8, 768})}}},
      {"fp8 bias gelu", K{K::BiasGelu{}}, {{f16, dense({4, 20})}, {f16, dense({20})}},
       {{f8_scaled_left, dense({4, 32})}}},
      {"add", K{K::Add{}}, {{f16, dense({8, 64})}, {f16, dense({64})}}, {{f16, dense({8, 64})}}},
      {"layer norm", K{K::LayerNorm{}}, {{f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}},
       {{f16, dense({8, 64})}}},
      {"add layer norm", K{K::AddLayerNorm{}},
       {{f16, dense({8, 64})}, {f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}},
       {{f16, dense({8, 64})}}},
      {"moments", K{K::LayerNormMoments{}}, {{f16, dense({8, 64})}}, {{f32, dense({8, 2})}}},
      {"add moments", K{K::AddLayerNormMoments{}}, {{f16, dense({8, 64})}, {f16, dense({8, 64})}},
       {{f32, dense({8, 2})}, {f16, dense({8, 64})}}},
      {"apply", K{K::LayerNormApply{2}},
       {{f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}, {f32, dense({2, 8, 2})}},
       {{f16, dense({8, 64})}}},
      {"flash attention", K{K::FlashAttention{}},
       {{f16, dense({16, 64})}, {f16, dense({16, 64})}, {f16, dense({16, 64})}}, {{f32, dense({16, 64})}}},
      {"softmax", K{K::AttentionSoftmax{64, 64, 64}}, {{f16_left, dense({16, 64})}},
       {{f16_left, dense({16, 64})}, {f32, dense({2, 16})}, {f32, dense({2, 16, 3})}}},
      {"merge", K{K::AttentionMerge{64, 64, true, true}}, {{f16_left, dense({16, 64})}, {f32, dense({2, 16})}},
       {{f16, dense({16, 64})}}},
      {"cast f16 to fp8 panels", K{K::Cast{h, Precision::f8f143(0)}}, {{f16, padded({{64, 64}, {100, 128}})}},
       {{f8_left, dense({64, 128})}}},
      {"cast fp8 to f16", K{K::Cast{Precision::f8f143(0), h}}, {{f8, dense({64})}}, {{f16, dense({64})}}},
      {"cast f32 to f16", K{K::Cast{Precision::f32(), h}}, {{f32, dense({1000})}}, {{f16, dense({1000})}}},
      {"reduce", K{K::ReductionSum{2}}, {{f16, dense({64})}, {f16, dense({1, 64})}}, {{f16, dense({64})}}},
      {"pack transposed right", rearrange(row_major, amp(AmpOrder::TransposedRight)), {{f16, dense({64, 16})}},
       {{as(h, amp(AmpOrder::TransposedRight)), dense({64, 16})}}},
      {"pack 40 rows transposed right", rearrange(row_major, amp(AmpOrder::TransposedRight)),
       {{f16, padded({{40, 64}, {16, 16}})}}, {{as(h, amp(AmpOrder::TransposedRight)), padded({{40, 64}, {16, 16}})}}},
      {"pack blocks", rearrange(row_major, block(32)), {{f16, dense({2, 32, 64})}},
       {{as(h, block(32)), dense({2, 32, 64})}}},
      {"pack left", rearrange(row_major, amp(AmpOrder::Left)), {{f16, padded({{20, 24}, {40, 48}})}},
       {{f16_left, padded({{20, 24}, {40, 48}})}}},
      {"unpack transposed left", rearrange(amp(AmpOrder::TransposedLeft), row_major),
       {{as(h, amp(AmpOrder::TransposedLeft)), dense({24, 32})}}, {{f16, dense({24, 32})}}},
      {"unpack blocks", rearrange(block(64), row_major), {{as(h, block(64)), dense({64, 32})}},
       {{f16, dense({64, 32})}}},
      {"fp8 pack left", rearrange(row_major, amp(AmpOrder::Left)), {{f8_packed, dense({32, 32})}},
       {{as(q, amp(AmpOrder::Left)), dense({32, 32})}}},
      {"fp8 pack blocks", rearrange(row_major, block(32)), {{f8_packed, dense({32, 32})}},
       {{as(q, block(32)), dense({32, 32})}}},
  };
}

// The units the kernel families register for the calls above, worker
// support included, in registration order.
const std::vector<KernelCompilation>& family_units() {
  // Computed once per process through a function-local static, so the test instantiation and every
  // test share one selection.
  static const std::vector<KernelCompilation> units = [] {
    KernelObjects objects;
    for (const FamilyCall& c : family_calls()) {
      const auto inputs = storages(c.inputs);
      const auto outputs = storages(c.outputs);
      // Each successful select records its units and symbols in objects; a failed select marks the
      // test failed but the loop goes on with the remaining calls.
      auto call = KernelCall::select(c.kind, inputs, outputs, &objects);
      if (!call) ADD_FAILURE() << c.what << ": " << call.error().message();
    }
    // Worker support goes in after every family call, so it follows the family units in the list.
    vyr_codegen::kernel::binding::add_worker_support(objects);
    return objects.units;
  }();
  return units;
}

// The symbols every family call selects.
std::set<std::string> called_symbols() {
  // Selection errors are ignored here because family_units already reports them for the same
  // calls.
  KernelObjects objects;
  for (const FamilyCall& c : family_calls()) {
    const auto inputs = storages(c.inputs);
    const auto outputs = storages(c.outputs);
    (void)KernelCall::select(c.kind, inputs, outputs, &objects);
  }
  return objects.symbols;
}

// A unit's symbols, or why it did not compile or read.
struct UnitSummary {
  vyr_elf::ObjectSummary summary;
  // Empty when the unit compiled and its summary was read.
  std::string failure;
};

UnitSummary summarize(const vyr_elf::Toolchain& toolchain, const std::string& source, const std::string& label,
                      const Names& flags) {
  auto artifact = toolchain.compile(vyr_elf::testing::device_dir() / source, label, flags);
  // Every failure message is prefixed with the unit's label, so parallel results stay
  // attributable.
  if (!artifact) return {{}, label + ": " + artifact.error().message()};
  auto summary = artifact->inspect();
  if (!summary) return {{}, label + ": " + summary.error().message()};
  return {*summary, ""};
}

vyr_elf::ObjectSummary compiled(const std::string& source, const std::string& label, const Names& flags) {
  UnitSummary unit = summarize(vyr_elf::testing::standin_toolchain(), source, label, flags);
  if (!unit.failure.empty()) ADD_FAILURE() << unit.failure;
  return unit.summary;
}

// The runtime and every registered unit, in registration order.
struct Unit {
  std::string source, name;
  Names flags;
};

std::vector<Unit> registered_units() {
  // The runtime comes first, since the kernel families do not register it.
  std::vector<Unit> units = {{"static_runtime.S", "static_runtime", {}}};
  for (const KernelCompilation& u : family_units()) units.push_back({std::string(u.source), u.name, u.flags});
  return units;
}

// Every unit's summary, in the units' order. On a fresh kernel cache every
// unit is a compile of its own: they run at once, on the pool.
std::vector<UnitSummary> summarize_all(const vyr_elf::Toolchain& toolchain, const std::vector<Unit>& units) {
  // Each index compiles independently and writes only its own slot, so the result lines up with
  // units by index.
  return vyr_support::parallel_map(
      units.size(), [&](size_t i) { return summarize(toolchain, units[i].source, units[i].name, units[i].flags); });
}

// Symbols the tile link request supplies as absolute values.
const std::set<std::string> link_request_symbols = {
    "vyr_stack_static_completion", "vyr_stack_static_host_staging",      "vyr_stack_static_prng_seed",
    "vyr_stack_static_program",    "vyr_stack_static_worker_stack_base", "vyr_stack_static_worker_sync_context"};

TEST(DeviceSources, StaticRuntimeDefinesItsRoutines) {
  const auto summary = compiled("static_runtime.S", "static_runtime", {});
  // Lists are alphabetical, which is the order the summary is expected to report them in.
  EXPECT_EQ(summary.defined,
            (Names{"copy_strided_u32", "copy_strided_u64", "copy_u64", "fill_zero_strided_u64", "fill_zero_u64",
                   "static_assert_equal_u32", "static_copy_u16", "static_copy_u32", "static_patch_repeat_arithmetic",
                   "static_patch_repeat_tables", "static_worker_delay", "vyr_stack_static_complete",
                   "vyr_stack_static_completed", "vyr_stack_static_host_run", "vyr_stack_static_patch_row",
                   "vyr_stack_static_repeat_call", "vyr_stack_static_sample_cycle", "vyr_stack_static_start",
                   "vyr_stack_static_worker_barrier"}));
  // Built from the ordered set, so the runtime must refer to exactly these six symbols, sorted,
  // and define none of them.
  EXPECT_EQ(summary.undefined, Names(link_request_symbols.begin(), link_request_symbols.end()));
}

// Indexes into family_units(), named after the units.
class FamilyUnit : public ::testing::TestWithParam<size_t> {};

TEST_P(FamilyUnit, Compiles) {
  // An empty defined list would mean the unit compiled to an object with no symbols for any
  // program to call.
  const KernelCompilation& u = family_units()[GetParam()];
  const auto summary = compiled(std::string(u.source), u.name, u.flags);
  EXPECT_FALSE(summary.defined.empty()) << u.name;
}

// Parameters are indices; names come from the unit names, with every non-alphanumeric character
// turned into an underscore so they are valid test names.
INSTANTIATE_TEST_SUITE_P(Registered, FamilyUnit, ::testing::Range(size_t{0}, family_units().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = family_units()[info.param].name;
                           for (char& c : name) {
                             // The cast to unsigned char keeps std::isalnum defined for negative
                             // char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(DeviceSources, RegisteredUnitsDefineEveryCalledAndReferencedSymbolOnce) {
  // Keeps the first unit defining each symbol; a later definition of the same symbol fails and
  // names both units.
  std::map<std::string, std::string> defined_by;  // symbol -> unit
  std::vector<std::pair<std::string, std::string>> references;  // (unit, symbol)
  auto add = [&](const std::string& unit, const vyr_elf::ObjectSummary& summary) {
    for (const std::string& name : summary.defined) {
      auto [at, inserted] = defined_by.emplace(name, unit);
      EXPECT_TRUE(inserted) << name << " is defined by " << at->second << " and " << unit;
    }
    for (const std::string& name : summary.undefined) references.emplace_back(unit, name);
  };
  const std::vector<Unit> units = registered_units();
  const std::vector<UnitSummary> summaries = summarize_all(vyr_elf::testing::standin_toolchain(), units);
  for (size_t i = 0; i < units.size(); ++i) {
    // A failed unit still contributes its empty summary, so the loop reaches every later unit.
    if (!summaries[i].failure.empty()) ADD_FAILURE() << summaries[i].failure;
    add(units[i].name, summaries[i].summary);
  }

  const std::set<std::string> called = called_symbols();
  // Each family call is expected to select a symbol no other call selects; if two calls share one,
  // the set is smaller.
  EXPECT_EQ(called.size(), family_calls().size());
  for (const std::string& symbol : called) EXPECT_TRUE(defined_by.contains(symbol)) << symbol << " is called";
  for (const auto& [unit, symbol] : references) {
    // An undefined reference is resolved either by some registered unit or by an absolute value
    // from the tile link request.
    EXPECT_TRUE(defined_by.contains(symbol) || link_request_symbols.contains(symbol))
        << unit << " refers to " << symbol;
  }
}

// Compiled side by side on many threads into a kernel cache of their own,
// the units read as on one thread through the shared cache, where each
// unit's test compiles it alone (and this one does, one at a time, when the
// cache is cold).
TEST(DeviceSources, UnitsCompiledOnManyThreadsReadAsOnOne) {
  const std::vector<Unit> units = registered_units();
  // A fresh cache directory forces every unit to be compiled in the parallel run, not read back
  // from earlier results.
  const vyr_support::testing::ScopedDirectory cache;
  std::vector<UnitSummary> many;
  {
    // Scoped to the braces, so the limit of 8 is lifted before the single-thread run below sets
    // its own limit of 1.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    many = summarize_all(vyr_elf::Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({cache.path()}),
                         units);
  }
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  // Uses the shared cache, so after a warm run this mostly reads results instead of compiling
  // them.
  const std::vector<UnitSummary> one = summarize_all(vyr_elf::testing::standin_toolchain(), units);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(many[i].failure, "") << units[i].name;
    // Both runs must agree on failure text and on each unit's summary; a unit defining nothing
    // fails even if both agree.
    EXPECT_EQ(many[i].failure, one[i].failure) << units[i].name;
    EXPECT_EQ(many[i].summary, one[i].summary) << units[i].name;
    EXPECT_FALSE(many[i].summary.defined.empty()) << units[i].name;
  }
}

TEST(DeviceSources, EverySourceFileHasAUnit) {
  // The runtime has no family unit, so it is counted as covered from the start.
  std::set<std::string> covered = {"static_runtime.S"};
  for (const KernelCompilation& u : family_units()) covered.insert(std::string(u.source));
  for (const auto& entry : fs::directory_iterator(vyr_elf::testing::device_dir())) {
    std::string name = entry.path().filename().string();
    // Headers are not compiled alone and need no unit.
    if (name.ends_with(".h")) continue;  // shared macros, included by the sources
    EXPECT_TRUE(covered.contains(name)) << name << " has no unit the kernel families register";
  }
}

TEST(DeviceSources, MissingRequiredDefineIsACompileError) {
  vyr_support::testing::ScopedDirectory dir;
  // A cache of its own, so no earlier result stands in for this compile.
  auto toolchain = vyr_elf::Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "cache"});
  // Only the call symbol is defined; the other defines this source takes, such as the codelet
  // symbol, arguments and frame size, are left out.
  auto r = toolchain.compile(vyr_elf::testing::device_dir() / "worker_call.S", "w", {"-DWORKER_CALL_SYMBOL=x"});
  ASSERT_FALSE(r);
  // The failure comes from the assembler tool's exit status.
  EXPECT_EQ(r.error().message(), "tool failed: tamc exited with exit status: 1");
}

}  // namespace
