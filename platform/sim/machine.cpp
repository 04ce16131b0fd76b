#include "sim/machine.hpp"

#include <tbb/task_arena.h>

#include "sim/barriers.hpp"
#include "sim/interpreter.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_sim {

Tile& Machine::tile(uint32_t physical) {
  if (physical >= max_tiles) vyr_support::fatal("simulated card: tile beyond the card");
  if (tiles_.size() <= physical) tiles_.resize(physical + 1);
  auto& t = tiles_[physical];
  if (!t) t = std::make_unique<Tile>(options_.poison);
  return *t;
}

const Tile* Machine::find(uint32_t physical) const {
  return physical < tiles_.size() ? tiles_[physical].get() : nullptr;
}

void Machine::start() {
  if (!options_.execute) return;
  started_.clear();
  for (auto& t : tiles_) {
    if (!t || !t->loaded) continue;
    Context& c = t->context[0];
    c = Context{};
    c.state = Running;
    c.pc = bootstrap_address;
    t->started = true;
    t->entered = true;
    started_.push_back(t.get());
  }
  VYR_INFO("vyr_sim", "simulated device: cycles and results are not hardware",
           vyr_support::log::field("tiles", started_.size()));
  dirty_ = true;
}

void Machine::run_tiles() {
  std::vector<Tile*> runnable;
  for (Tile* t : started_) {
    if (t->context[0].state == Running && t->wait == Wait::None && !t->runaway) runnable.push_back(t);
  }
  if (runnable.empty()) return;
  const auto body = [&](size_t i) {
    run_supervisor(*runnable[i], options_.instruction_cap);
    return 0;
  };
  if (options_.threads == 0) {
    vyr_support::parallel_map(runnable.size(), body);
  } else {
    tbb::task_arena arena(static_cast<int>(options_.threads));
    arena.execute([&] { vyr_support::parallel_map(runnable.size(), body); });
  }
}

void Machine::pump() {
  if (!dirty_ || started_.empty()) return;
  dirty_ = false;
  for (;;) {
    run_tiles();
    // A released barrier lets every tile run on; anything else is quiescence.
    if (settle_barrier(started_, false) != BarrierOutcome::Released) break;
  }
}

unsigned Machine::completions() const {
  unsigned n = 0;
  for (const Tile* t : started_) n += t->completed;
  return n;
}

}  // namespace vyr_sim
