// Loading a whole board (1472 tile images of about 100 KiB) into the
// simulated card through the driver's loader: frames per second and peak
// resident memory, with a 64-tile load measured in the same run as the
// baseline (a per-tile stage should cost at most about 25 times more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "vyr_package/test_fixtures.hpp"
#include "peak_rss.hpp"
#include "sim/card.hpp"
#include "vyr_driver/lib.hpp"
#include "vyr_elf/object_writer.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_target/k537.hpp"

namespace {

using vyr_bench::peak_rss_mib;
using vyr_bench::reset_peak_rss;

using vyr_package::fixtures::pattern;

// Code, runtime data and generated program: about 100 KiB per tile.
vyr_package::Application board(uint32_t tiles) {
  vyr_package::Application app = vyr_package::Application::make();
  for (uint32_t t = 0; t < tiles; ++t) {
    vyr_package::TileImage tile{
        vyr_target::k537::logical_to_physical(static_cast<uint16_t>(t)), 0x4C010, 0, 0x58000, {}};
    tile.segments.push_back({0x4C010, 0x3F00, 5, pattern(0x3F00, t)});
    tile.segments.push_back({0x50180, 0x1000, 1, pattern(0x1000, t + 1)});
    tile.segments.push_back({0x5C000, 0xC000, 5, pattern(0xC000, t + 2)});
    tile.segments.push_back({0x68000, 0x7500, 5, pattern(0x7400, t + 3)});
    app.tiles.push_back(std::move(tile));
  }
  app.host_exchange.pages = {{0, 4096}};
  app.host_exchange.attach_pages = {0};
  return app;
}

std::vector<uint8_t> bootloader() {
  namespace obj = vyr_elf::object;
  obj::ObjectWriter writer(obj::machine_vastorn, obj::type_executable);
  uint16_t s = writer.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4, pattern(16, 0));
  writer.set_section_address(s, 0x4C000);
  writer.add_load_segment(s, 5);
  return writer.finish();
}

// Seconds per load of each tile count measured so far in this run.
std::map<int64_t, double>& seconds_per_load() {
  static std::map<int64_t, double> m;
  return m;
}

void BM_LoadIntoSimulatedCard(benchmark::State& state) {
  const auto tiles = static_cast<uint32_t>(state.range(0));
  const vyr_package::Application app = board(tiles);
  const std::vector<uint8_t> boot = bootloader();
  uint64_t frames = 0;
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    frames += (std::max<size_t>(image->size(), 0x4134) + 991) / 992;
  }
  reset_peak_rss();
  double total = 0;
  static int card_number = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = "bench" + std::to_string(card_number++);
    auto card = vyr_sim::SimCard::create(name);
    card->set_logging(false);
    auto device = vyr_driver::Device::open("sim:" + name);
    if (!device) state.SkipWithError("open failed");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto loader = vyr_driver::Loader::make(*device, boot);
    auto r = loader->load(app, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(card);
  }
  const double per_load = total / static_cast<double>(state.iterations());
  seconds_per_load()[tiles] = per_load;
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames) / per_load);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (auto base = seconds_per_load().find(64); base != seconds_per_load().end() && tiles != 64) {
    state.counters["ratio_to_64_tiles"] = per_load / base->second;
  }
}
// The 64-tile baseline runs first.
BENCHMARK(BM_LoadIntoSimulatedCard)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
