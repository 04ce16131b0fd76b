/*
 * Checks the deduplication rules and the worker-vertex flags of `KernelObjects`. Units are matched
 * by name. An identical repeat is kept once in first-registration order, while a different source
 * or differently ordered flags under the same name must kill the process. The vertex cases pin the
 * exact define strings, their order after the given wrapper flags, and the frame-size rounding.
 */
#include "vyr_codegen/kernel/build.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::kernel::build::KernelCompilation;
using vyr_codegen::kernel::build::KernelObjects;
using Flags = std::vector<std::string>;

TEST(KernelObjects, StartsEmpty) {
  const KernelObjects objects;
  EXPECT_TRUE(objects.units.empty());
  EXPECT_TRUE(objects.symbols.empty());
}

// The repeated unit is not appended again, and the unit registered in between keeps second place.
TEST(KernelObjects, SameUnitTwiceIsKeptOnce) {
  KernelObjects objects;
  const KernelCompilation unit{"gemm_f16_amp.S", "gemm_f16_dispatch", {"-DGEMM_DISPATCH_ONLY=1"}};
  objects.add_compilation(unit);
  objects.add_compilation({"reduce_add_f16.S", "reduce_add_f16", {}});
  objects.add_compilation(unit);
  ASSERT_EQ(objects.units.size(), 2u);
  EXPECT_EQ(objects.units[0], unit);
  EXPECT_EQ(objects.units[1].name, "reduce_add_f16");
}

// Death tests: a name collision with other flags or another source must abort with the conflict
// message.
TEST(KernelObjectsDeathTest, SameNameWithOtherFlagsStops) {
  KernelObjects objects;
  objects.add_compilation({"gemm_f16_amp.S", "gemm_f16_dispatch", {"-DGEMM_DISPATCH_ONLY=1"}});
  EXPECT_DEATH(objects.add_compilation(
                   {"gemm_f16_amp.S", "gemm_f16_dispatch", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_NATIVE_FP8=1"}}),
               "conflicting kernel object definitions");
  EXPECT_DEATH(objects.add_compilation({"other.S", "gemm_f16_dispatch", {"-DGEMM_DISPATCH_ONLY=1"}}),
               "conflicting kernel object definitions");
  // Same flags in another order are other flags.
  objects.add_compilation({"a.S", "two", {"-DA=1", "-DB=1"}});
  EXPECT_DEATH(objects.add_compilation({"a.S", "two", {"-DB=1", "-DA=1"}}), "conflicting kernel object definitions");
}

TEST(KernelCompilation, DebugForm) {
  const KernelCompilation unit{"worker_support.S", "worker_support", {"-O2"}};
  EXPECT_EQ(vyr_support::debug(unit),
            "KernelCompilation { source: \"worker_support.S\", name: \"worker_support\", flags: [\"-O2\"] }");
}

// The register list {3, 2, 4} keeps its given order in WORKER_ARGUMENTS, and 3 registers × 4 bytes
// = 12 rounds up to a 16-byte frame.
TEST(KernelObjects, VertexWithRegistersGetsWorkerDefines) {
  KernelObjects objects;
  const uint8_t registers[] = {3, 2, 4};
  objects.add_vertex("cast_f32_f16.cpp", "cast_f32_f16", "CastF32ToF16", {"-O2"}, registers, "worker_call.S", {});
  ASSERT_EQ(objects.units.size(), 2u);
  EXPECT_EQ(objects.units[0], (KernelCompilation{"cast_f32_f16.cpp", "cast_f32_f16_codelet", {"-O2"}}));
  // Each define is one argument: "$m3,$m2,$m4" is data, not shell text.
  EXPECT_EQ(objects.units[1],
            (KernelCompilation{"worker_call.S",
                               "cast_f32_f16_wrapper",
                               {"-DWORKER_CALL_SYMBOL=cast_f32_f16", "-DWORKER_CODELET_SYMBOL=__runCodelet_CastF32ToF16",
                                "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "-DWORKER_FRAME_BYTES=16"}}));
}

// The caller's "-DEXTRA=1" stays first, and the four worker defines follow in fixed order.
TEST(KernelObjects, VertexFlagsFollowTheGivenWrapperFlags) {
  KernelObjects objects;
  const uint8_t registers[] = {10};
  objects.add_vertex("v.S", "v", "V", {}, registers, "worker_call.S", {"-DEXTRA=1"});
  EXPECT_EQ(objects.units[1].flags,
            (Flags{"-DEXTRA=1", "-DWORKER_CALL_SYMBOL=v", "-DWORKER_CODELET_SYMBOL=__runCodelet_V",
                   "-DWORKER_ARGUMENTS=$m10", "-DWORKER_FRAME_BYTES=16"}));
}

// With no argument registers the wrapper receives exactly the given flags and no worker defines.
TEST(KernelObjects, VertexWithoutRegistersKeepsWrapperFlags) {
  KernelObjects objects;
  objects.add_vertex("v.cpp", "v", "V", {"-O2"}, {}, "worker_call.S", {"-DA=1", "-DB=2"});
  ASSERT_EQ(objects.units.size(), 2u);
  EXPECT_EQ(objects.units[1], (KernelCompilation{"worker_call.S", "v_wrapper", {"-DA=1", "-DB=2"}}));
}

// 4 bytes per register rounded to 16: 1 gives 4 and 4 gives 16, both framed as 16; 5 gives 20,
// framed as 32. `flags.back()` is the frame define because it is appended last.
TEST(KernelObjects, FrameBytesRoundUpToSixteen) {
  const struct {
    std::vector<uint8_t> registers;
    const char* frame;
  } cases[] = {
      {{1}, "-DWORKER_FRAME_BYTES=16"},
      {{1, 2, 3}, "-DWORKER_FRAME_BYTES=16"},
      {{1, 2, 3, 4}, "-DWORKER_FRAME_BYTES=16"},
      {{1, 2, 3, 4, 5}, "-DWORKER_FRAME_BYTES=32"},
  };
  for (const auto& c : cases) {
    KernelObjects objects;
    objects.add_vertex("v.S", "v", "V", {}, c.registers, "worker_call.S", {});
    EXPECT_EQ(objects.units[1].flags.back(), c.frame) << c.registers.size();
  }
}

// Both units of the second call already exist with identical definitions, so the count stays at 2.
TEST(KernelObjects, SameVertexTwiceIsKeptOnce) {
  KernelObjects objects;
  const uint8_t registers[] = {1, 2};
  objects.add_vertex("v.S", "v", "V", {}, registers, "worker_call.S", {});
  objects.add_vertex("v.S", "v", "V", {}, registers, "worker_call.S", {});
  EXPECT_EQ(objects.units.size(), 2u);
}

}  // namespace
