// Links the stand-in static runtime and kernels of device/ the way every tile
// image is linked.
#include <gtest/gtest.h>

#include "routine_markers.hpp"
#include "vyr_elf/link.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using Flags = std::vector<std::string>;

// Base name of the worker; the flags below derive the output and inner symbols by appending
// "_output" and "_inner", and the test checks the init routine stores this symbol's address.
const std::string W = "gemm_f16_packed64_worker";
const std::string init_symbol = "gemm_f16_init_rows_packed64_k64_c16_r128";
const std::string accumulate_symbol = "gemm_f16_accumulate_rows_packed64_k64_c16_r128";

class DeviceLink : public ::testing::Test {
 protected:
  // Object order matters to the tests: index 0 must be the runtime (the entry is expected at the
  // first region's start), 1 the dispatcher-only unit, 2 the worker-only unit and 3 the
  // specialised kernel, since later tests pick them by index.
  static void SetUpTestSuite() {
    // Every test of this suite runs in a process of its own: the shared cache
    // makes all but the first find the units compiled.
    auto toolchain = vyr_elf::testing::standin_toolchain();
    // On a failed compile this records a test failure and yields an empty object, so each object
    // keeps its index in the list.
    auto compile = [&](const std::string& source, const Flags& flags) {
      auto a = toolchain.compile(vyr_elf::testing::device_dir() / source, source, flags);
      if (!a) {
        ADD_FAILURE() << source << ": " << a.error().message();
        return std::vector<uint8_t>{};
      }
      return vyr_elf::testing::read_bytes(a->object);
    };
    const Flags worker = {"-DGEMM_WORKER_SYMBOL=" + W, "-DGEMM_WORKER_OUTPUT_SYMBOL=" + W + "_output",
                          "-DGEMM_WORKER_INNER_SYMBOL=" + W + "_inner"};
    // The specialised unit repeats the worker symbol defines so its references to the worker
    // resolve to the same names the worker-only unit defines.
    Flags specialised = worker;
    for (const char* f : {"-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch", "-DGEMM_OUTPUT_GROUP=64", "-DGEMM_ROWS=128",
                          "-DGEMM_OUTPUT_COLUMNS=16", "-DGEMM_INNER_BLOCK_DIMENSION=64"}) {
      specialised.push_back(f);
    }
    specialised.push_back("-DGEMM_INIT_SYMBOL=" + init_symbol);
    specialised.push_back("-DGEMM_ACCUMULATE_SYMBOL=" + accumulate_symbol);
    Flags worker_unit = worker;
    for (const char* f : {"-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=64", "-DGEMM_OUTPUT_GROUP_SHIFT=2"}) {
      worker_unit.push_back(f);
    }

    // Heap-allocated so the objects outlive each test; TearDownTestSuite deletes them.
    objects_ = new std::vector<std::vector<uint8_t>>{
        compile("static_runtime.S", {}),
        compile("gemm_f16_amp.S", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"}),
        compile("gemm_f16_amp.S", worker_unit),
        compile("gemm_f16_amp.S", specialised),
        compile("cast_f32_f16.cpp", {"-O2"}),
        compile("worker_call.S", {"-DWORKER_CALL_SYMBOL=cast_f32_f16", "-DWORKER_CODELET_SYMBOL=__runCodelet_CastF32ToF16",
                                  "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "-DWORKER_FRAME_BYTES=16"}),
        compile("reduce_add_f16.S", {}),
        compile("gelu_f16.S", {}),
        compile("worker_support.S", {}),
    };
  }
  static void TearDownTestSuite() {
    delete objects_;
  }

  // The request of a tile's link: regions, entry and base of every tile, the
  // given retained symbols and the tile's absolute symbols.
  static vyr_elf::LinkOptions tile_options(std::vector<std::string> retained, uint32_t logical_tile = 0) {
    // Absolute symbols are in a fixed order: index 3 is vyr_stack_static_program, which
    // RuntimeNeedsTheTileAbsoluteSymbols erases. The sync context is 8 * logical_tile and the seed
    // 8 * logical_tile + 8, so tile 0 gives 0 and 8.
    return {{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
            "vyr_stack_static_start",
            std::move(retained),
            {{"vyr_stack_static_worker_sync_context", 8 * logical_tile},
             {"vyr_stack_static_worker_stack_base", 0x580E0},
             {"vyr_stack_static_prng_seed", 8 * logical_tile + 8},
             {"vyr_stack_static_program", 0x60000},
             {"vyr_stack_static_completion", 0x58000},
             {"vyr_stack_static_host_staging", 0x50180}},
            0x4C000};
  }

  static uint32_t word(const vyr_elf::LinkedImage& image, uint32_t address) {
    // A segment matches only if all four bytes fit before its end, so a word straddling a segment
    // end is not read.
    for (const auto& s : image.segments) {
      if (address >= s.start && address + 4 <= s.end) {
        return vyr_elf::object::load_u32(image.bytes.data() + s.offset + (address - s.start));
      }
    }
    ADD_FAILURE() << "address " << address << " lies in no segment";
    return 0;
  }

  // Dereferences the lookup unchecked, so only names known to have a marker word may be passed.
  static uint32_t marker(std::string_view name) { return *vyr_platform::marker_word(name); }

  static std::vector<std::vector<uint8_t>>* objects_;
};

std::vector<std::vector<uint8_t>>* DeviceLink::objects_ = nullptr;

TEST_F(DeviceLink, RuntimeAndKernelsLinkAtTheTileAddresses) {
  auto image = vyr_elf::link(*objects_, tile_options({"vyr_stack_static_complete", "vyr_stack_static_worker_barrier",
                                                      "vyr_stack_static_patch_row", "cast_f32_f16", init_symbol,
                                                      accumulate_symbol}));
  ASSERT_TRUE(image) << image.error().message();
  const auto& s = image->symbols;
  EXPECT_EQ(image->entry, s.at("vyr_stack_static_start"));
  // Equals the first region's start because the runtime, which defines the entry, is object 0.
  EXPECT_EQ(image->entry, 0x4C018u) << "the runtime is the first object";
  for (const auto& seg : image->segments) {
    // Each segment must lie wholly inside one of the two regions given in tile_options.
    EXPECT_TRUE((seg.start >= 0x4C018 && seg.end <= 0x50000) || (seg.start >= 0x5C000 && seg.end <= 0x80000));
  }

  // The start routine: its marker, then the tile's absolute symbols.
  EXPECT_EQ(word(*image, image->entry), marker("vyr_stack_static_start"));
  // The words after the start marker follow the absolute symbols: worker stack base, sync context
  // (0 for tile 0), seed (8), program.
  EXPECT_EQ(word(*image, image->entry + 4), 0x580E0u);
  EXPECT_EQ(word(*image, image->entry + 8), 0u);
  EXPECT_EQ(word(*image, image->entry + 12), 8u);
  EXPECT_EQ(word(*image, image->entry + 16), 0x60000u);
  // The complete routine sets register 0 to the stop address and jumps there.
  const uint32_t complete = s.at("vyr_stack_static_complete");
  EXPECT_EQ(word(*image, complete + 4), 0x58000u);
  // The word combines a fixed high pattern with the absolute address of vyr_stack_static_completed
  // in its low bits.
  EXPECT_EQ(word(*image, complete + 8), 0x19000000u | s.at("vyr_stack_static_completed"));
  EXPECT_EQ(word(*image, complete + 12), 0x43000000u);
  // The host run routine names the worker barrier as a word offset from the base.
  const uint32_t barrier_words = (s.at("vyr_stack_static_worker_barrier") - 0x4C000) / 4;
  EXPECT_EQ(word(*image, s.at("vyr_stack_static_host_run") + 8),
            (barrier_words & 0xFFF) | ((barrier_words & 0xF000) << 4));

  // Every routine begins with its marker, and calls reach their targets.
  for (const char* routine : {"copy_u64", "static_copy_u32", "fill_zero_strided_u64", "static_assert_equal_u32"}) {
    EXPECT_EQ(word(*image, s.at(routine)), marker(routine)) << routine;
  }
  EXPECT_EQ(word(*image, s.at(init_symbol)), marker("gemm_init"));
  EXPECT_EQ(word(*image, s.at(accumulate_symbol)), marker("gemm_accumulate"));
  EXPECT_EQ(word(*image, s.at("gemm_f16_dispatch")), marker("gemm_dispatch"));
  // Call words hold the target's address divided by 4, OR'd into a fixed pattern; the word at +28
  // holds the worker's plain address.
  EXPECT_EQ(word(*image, s.at(init_symbol) + 24), 0x18A00000u | (s.at("gemm_f16_dispatch") >> 2));
  EXPECT_EQ(word(*image, s.at(init_symbol) + 28), s.at(W));
  EXPECT_EQ(word(*image, s.at("cast_f32_f16")), marker("worker_call"));
  EXPECT_EQ(word(*image, s.at("cast_f32_f16") + 24), 0x18A00000u | (s.at("__runCodelet_CastF32ToF16") >> 2));
  EXPECT_EQ(word(*image, s.at("__runCodelet_CastF32ToF16") + 4), 0x18A00000u | (s.at("vyr_worker_support") >> 2));

  // Kernels nothing retains or reaches stay out of the image.
  EXPECT_FALSE(s.contains("reduce_sum_f16"));
  EXPECT_FALSE(s.contains("gelu_tanh_approx_f16"));
}

TEST_F(DeviceLink, RetainingOneRuntimeRoutineKeepsThemAll) {
  // Only the runtime object is linked; its routines come in as one piece, giving a single segment.
  auto image = vyr_elf::link(std::span(objects_->data(), 1), tile_options({"vyr_stack_static_complete"}));
  ASSERT_TRUE(image) << image.error().message();
  for (const char* routine : {"static_copy_u16", "static_copy_u32", "copy_u64", "copy_strided_u32", "copy_strided_u64",
                              "fill_zero_u64", "fill_zero_strided_u64", "static_worker_delay",
                              "vyr_stack_static_host_run", "vyr_stack_static_repeat_call"}) {
    EXPECT_TRUE(image->symbols.contains(routine)) << routine;
  }
  EXPECT_EQ(image->segments.size(), 1u);
}

TEST_F(DeviceLink, LastTilesSeedStillFitsItsWord) {
  // The largest tile checked here: 8 * 0x1FFFFFFE is 0xFFFFFFF0 and the seed adds 8 to 0xFFFFFFF8,
  // both still within 32 bits.
  auto image = vyr_elf::link(std::span(objects_->data(), 1), tile_options({}, 0x1FFFFFFE));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(word(*image, image->entry + 8), 0xFFFFFFF0u);
  EXPECT_EQ(word(*image, image->entry + 12), 0xFFFFFFF8u);
}

TEST_F(DeviceLink, RuntimeNeedsTheTileAbsoluteSymbols) {
  auto options = tile_options({});
  options.absolute.erase(options.absolute.begin() + 3);
  EXPECT_EQ(vyr_elf::link(std::span(objects_->data(), 1), options).error().message(),
            "link error: undefined symbol vyr_stack_static_program");
}

TEST_F(DeviceLink, KernelWithoutItsDispatcherIsUndefined) {
  // Object 1, the dispatcher-only unit, is left out, so the specialised kernel's call to the
  // dispatcher has no definition.
  std::vector<std::vector<uint8_t>> objects = {(*objects_)[0], (*objects_)[2], (*objects_)[3]};
  EXPECT_EQ(vyr_elf::link(objects, tile_options({init_symbol})).error().message(),
            "link error: undefined symbol gemm_f16_dispatch");
}

}  // namespace
