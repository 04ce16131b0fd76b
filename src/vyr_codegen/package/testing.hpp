// Inputs of the package building tests: the stand-in static runtime object
// and a small placed, exchange-scheduled compile.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/place/model.hpp"
#include "vyr_codegen/place/testing.hpp"
#include "vyr_codegen/tile/testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::package::testing {

// The stand-in static runtime, compiled once per process.
inline const std::vector<std::vector<uint8_t>>& runtime_objects() {
  static const auto* objects = [] {
    auto artifact = vyr_elf::testing::standin_toolchain()
                        .compile(vyr_elf::testing::device_dir() / "static_runtime.S", "static_runtime", {});
    if (!artifact) vyr_support::fatal(artifact.error().message());
    return new std::vector<std::vector<uint8_t>>{artifact->object_bytes()};
  }();
  return *objects;
}

// The bytes of the application's package file.
inline std::vector<uint8_t> file_bytes(const vyr_package::Application& app) {
  std::ostringstream out;
  if (!app.write(out)) vyr_support::fatal("the package file could not be written");
  const std::string s = out.str();
  return {s.begin(), s.end()};
}

// Every tile t of the compile copies 16 * (t + 1) bytes from a 64-byte shard
// at 0xC0000 + 0x100 t into one at 0xC8000 + 0x100 t; the first shard of
// tile 0 is the graph input "in", the second the graph output, and the first
// shard of tile 1 (when there is one) the parameter "w". Every tile
// takes part in `phase_count` exchange phases, each tile's row sending from
// 0x40 * (tile + phase), without a boundary synchronisation. The placement leaves [0x90000, 0xA0000) free on
// every tile of the compile.
struct Compile {
  place::testing::Program program;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  uint32_t input = 0;
  uint32_t output = 1;
  uint32_t weight = 2;

  Compile(uint16_t tiles, uint32_t phase_count, bool bound = true) : program(tiles) {
    for (uint16_t t = 0; t < tiles; ++t) {
      const uint32_t a = program.shard(64, t);
      const uint32_t b = program.shard(64, t);
      placement.addresses[low::graph::BlockValueId(a)] = 0xC0000 + 0x100 * t;
      placement.addresses[low::graph::BlockValueId(b)] = 0xC8000 + 0x100 * t;
      program.copy(t, a, b, 4);
      program.graph().copies.back().operation.bytes = 16 * (t + 1);
      placement.free_ranges.push_back({{0x90000, 0xA0000}});
    }
    if (bound) {
      program.input(input);
      program.output(output);
      if (tiles > 1) {
        program.input(weight, graph::InputKind::Parameter);
        program.graph().inputs.back().name = "w";
      }
    }
    for (uint32_t id = 0; id < phase_count; ++id) {
      program.exchange({});
      std::vector<exchange::program::row::EncodedRow> rows;
      for (uint32_t t = 0; t < tiles; ++t) rows.push_back(send_row(0x40 * (t + id)));
      phases.push_back(tile::testing::phase(id, rows));
    }
  }

  low::LowGraph low() const { return program.low(); }

  // [send from `address`, return], its send address field in word 0.
  static exchange::program::row::EncodedRow send_row(uint32_t address) {
    return {{tile::testing::send(address), tile::testing::ret}, {{0, 0, 0, 2}}, {}, {}};
  }
};

}  // namespace vyr_codegen::package::testing
