// The runtime names and addresses that supervisor code and tile links rely
// on, checked against the static runtime source of device/.
#include "vyr_codegen/supervisor/runtime.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "vyr_elf/link.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"

namespace {

namespace runtime = vyr_codegen::supervisor::runtime;
using Names = std::vector<std::string>;

// Compiles the device's static_runtime.S under the runtime's compile name with the test toolchain
// and no extra options. Each test compiles it afresh.
std::expected<vyr_elf::CompiledKernel, vyr_elf::ElfError> compiled_runtime() {
  return vyr_elf::testing::standin_toolchain()
      .compile(vyr_elf::testing::device_dir() / "static_runtime.S", runtime::compile_name, {});
}

// Copies the fixed names into strings and sorts them, so they can be compared whole with the
// inspector's undefined list, which must then come back in ascending order.
template <size_t N>
Names sorted(const std::array<std::string_view, N>& names) {
  Names out(names.begin(), names.end());
  std::ranges::sort(out);
  return out;
}

TEST(RuntimeContract, TheRuntimeDefinesEveryEntryPointAndCopyRoutine) {
  auto artifact = compiled_runtime();
  ASSERT_TRUE(artifact) << artifact.error().message();
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary) << summary.error().message();
  // A set makes each entry point and copy routine a single lookup. A missing name is reported
  // through the streamed message.
  const std::set<std::string> defined(summary->defined.begin(), summary->defined.end());
  for (std::string_view name : runtime::entry_points) EXPECT_TRUE(defined.contains(std::string(name))) << name;
  for (std::string_view name : runtime::copy_routines) EXPECT_TRUE(defined.contains(std::string(name))) << name;
  // It refers to exactly the absolute symbols each tile's link supplies.
  EXPECT_EQ(summary->undefined, sorted(runtime::absolute_symbols));
}

TEST(RuntimeContract, TheRuntimeLinksAtTheAgreedAddresses) {
  auto artifact = compiled_runtime();
  ASSERT_TRUE(artifact) << artifact.error().message();
  const std::vector<std::vector<uint8_t>> objects = {vyr_elf::testing::read_bytes(artifact->object)};
  vyr_elf::LinkOptions options;
  for (const auto& [start, end] : runtime::executable_regions) options.regions.emplace_back(start, end);
  options.entry = runtime::start;
  options.relocation_base = runtime::relocation_base;
  // Only worker_stack_base, completion and host_staging take the agreed constants. The other
  // absolute values are sample values, with the program placed at 0x5C000, the start of the second
  // executable region.
  options.absolute = {{std::string(runtime::worker_sync_context), 0},
                      {std::string(runtime::worker_stack_base), runtime::worker_stack_base_address},
                      {std::string(runtime::prng_seed), 8},
                      {std::string(runtime::program), 0x5C000},
                      {std::string(runtime::completion), runtime::completion_address},
                      {std::string(runtime::host_staging), runtime::host_staging_address}};
  auto image = vyr_elf::link(objects, options);
  ASSERT_TRUE(image) << image.error().message();
  // The runtime is the first object: its start opens the first region.
  EXPECT_EQ(image->entry, runtime::executable_regions[0][0]);
  for (std::string_view name : runtime::entry_points) {
    const uint32_t at = image->symbols.at(std::string(name));
    // Every entry point must land in the first region, from 0x4C018 up to the host aperture at
    // 0x50000, and on a 4-byte boundary.
    EXPECT_TRUE(at >= runtime::executable_regions[0][0] && at < runtime::executable_regions[0][1]) << name;
    EXPECT_EQ(at % 4, 0u) << name;
  }
}

}  // namespace
