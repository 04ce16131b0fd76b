// The executing part of the simulated card: every tile's state, and the pump
// that runs the started tiles to quiescence (every tile waiting at a
// barrier that cannot be released yet, stopped, halted or past the
// instruction cap), releasing barriers as they fill. Tiles run in parallel
// between barriers; they share nothing there, so results do not depend on
// the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <string>

#include "sim/gateway.hpp"
#include "sim/memory.hpp"
#include "sim/progress.hpp"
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
  // The host buffers attached now, in attach order.
  void set_host_space(HostSpace host) { host_ = std::move(host); }
  // A host sync mark: the acknowledgement that releases the next host-gated
  // barrier once every tile has arrived. The first after a session start is
  // the session's own and is taken at once (the tiles need not wait for the
  // host to attach its pages: they touch host memory only after a later
  // barrier).
  void acknowledge_host();
  void start_session() { session_starting_ = true; }
  // An acknowledgement not yet taken by a barrier.
  bool host_acknowledgement_pending() const { return host_ack_; }
  // Gateway faults and other reports since the last call, in order.
  std::vector<std::string> take_reports() { return std::exchange(reports_, {}); }
  // Tiles that reached the runtime's completed symbol.
  unsigned completions() const;
  unsigned started_tiles() const { return static_cast<unsigned>(started_.size()); }
  // Wall seconds spent in pumps that ran tiles.
  double execution_seconds() const { return execution_seconds_; }
  // 32-bit words the fabric wrote to the tiles' memories, every run together:
  // a word a send multicasts counts once for each tile that receives it.
  uint64_t exchanged_words() const;
  // The progress of the run, while it reports; null before the start and
  // once the run completed or a tile halted.
  const RunProgress* progress() const { return progress_.get(); }
  // The run's progress reports end (the host closed the card).
  void end_progress() { progress_.reset(); }

 private:
  void run_tiles();
  // Runs the exchange rows that tiles wait at, together; false when none does.
  bool run_rows();
  // The threads of the arena that runs tiles when the options name a count:
  // that count, but no more than the pool may run now.
  int arena_threads();

  MachineOptions options_;
  std::vector<std::unique_ptr<Tile>> tiles_;
  std::vector<Tile*> started_;
  bool dirty_ = false;
  bool completion_reported_ = false;
  HostSpace host_;
  bool host_ack_ = false;
  bool session_starting_ = false;
  std::vector<std::string> reports_;
  double execution_seconds_ = 0;
  bool threads_capped_ = false;  // the card said it runs fewer threads than asked
  // From the start until the run completes or a tile halts.
  std::unique_ptr<RunProgress> progress_;
};

}  // namespace vyr_sim
