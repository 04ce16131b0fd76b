// The supervisor program of one tile before machine code exists: the tile
// address operands of its steps and the steps themselves. Here: addresses and
// the compute step (a call of one device routine); the step is a tagged union
// that grows a variant per kind of step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::supervisor {

// A tile SRAM byte address operand: the address itself, or the current value
// of repeat pointer `pointer` of the enclosing repeat plus a signed offset.
struct TileAddress {
  struct Absolute {
    uint32_t address = 0;
    bool operator==(const Absolute&) const = default;
  };
  struct Relative {
    uint16_t pointer = 0;
    int32_t offset = 0;
    bool operator==(const Relative&) const = default;
  };

  std::variant<Absolute, Relative> value;

  static TileAddress absolute(uint32_t address) { return {Absolute{address}}; }
  static TileAddress relative(uint16_t pointer, int32_t offset) { return {Relative{pointer, offset}}; }

  bool operator==(const TileAddress&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One step of a tile program.
struct TileStep {
  // A call of one device routine (a kernel or a copy routine). `address` is
  // the primary operand (the output or destination), `addresses` the further
  // operands in register order, then the scalar arguments. A present sample
  // field stores a cycle-counter sample at that tile address just before or
  // after the call.
  struct Compute {
    std::string symbol;
    TileAddress address;
    std::vector<TileAddress> addresses;
    std::vector<uint32_t> scalars;
    std::optional<uint32_t> sample_before;
    std::optional<uint32_t> sample_after;

    bool operator==(const Compute&) const = default;
    void debug_fmt(vyr_support::DebugWriter& w) const;
  };

  std::variant<Compute> value;

  bool operator==(const TileStep&) const = default;
};

}  // namespace vyr_codegen::supervisor
