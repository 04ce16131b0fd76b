// The executing part of the simulated card: every tile's state, and the pump
// that runs the started tiles to quiescence (every tile waiting at a
// barrier that cannot be released yet, stopped, halted or past the
// instruction cap), releasing barriers as they fill. Tiles run in parallel
// between barriers; they share nothing there, so results do not depend on
// the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/memory.hpp"
#include "sim/tile.hpp"

namespace vyr_sim {

struct MachineOptions {
  bool execute = false;  // tiles run from the final mark on
  uint32_t poison = default_poison;
  unsigned threads = 0;  // 0: the pool's default
  uint64_t instruction_cap = 20'000'000;
};

class Machine {
 public:
  static constexpr uint32_t max_tiles = 5120;

  explicit Machine(MachineOptions options) : options_(options) {}

  const MachineOptions& options() const { return options_; }
  // The tile, created on first use; `physical` below max_tiles.
  Tile& tile(uint32_t physical);
  const Tile* find(uint32_t physical) const;
  // Tiles created so far, by physical id.
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t t = 0; t < tiles_.size(); ++t) {
      if (tiles_[t]) f(t, *tiles_[t]);
    }
  }

  // Every loaded tile's supervisor starts at the bootstrap jump.
  void start();
  bool started() const { return !started_.empty(); }
  // Something changed that may let a tile run: the next pump looks.
  void wake() { dirty_ = true; }
  // Runs to quiescence; returns at once when nothing changed since the last.
  void pump();
  // Tiles that reached the runtime's completed symbol.
  unsigned completions() const;
  unsigned started_tiles() const { return static_cast<unsigned>(started_.size()); }

 private:
  void run_tiles();

  MachineOptions options_;
  std::vector<std::unique_ptr<Tile>> tiles_;
  std::vector<Tile*> started_;
  bool dirty_ = false;
};

}  // namespace vyr_sim
