/*
 * Runs the simulated card's tiles, which are created on first use. start resets each loaded tile's
 * supervisor to the bootstrap address and collects the started tiles. Once something has marked
 * the card dirty, pump runs them to quiescence in a loop. Tiles run in parallel, then the exchange
 * rows they wait at, repeating while a row ran. Then a barrier settle either lets every tile run
 * on or ends the loop. Afterwards halted and runaway tiles are reported once each, and progress
 * ends on completion or a halt.
 */
#include "sim/machine.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <utility>

#include "sim/barriers.hpp"
#include "sim/fabric.hpp"
#include "sim/interpreter.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_sim {

Tile& Machine::tile(uint32_t physical) {
  if (physical >= max_tiles) vyr_support::fatal("simulated card: tile beyond the card");
  // Tiles sit behind unique_ptr, so growing the vector never moves a Tile, and the raw pointers in
  // started_ stay valid.
  if (tiles_.size() <= physical) tiles_.resize(physical + 1);
  auto& t = tiles_[physical];
  if (!t) t = std::make_unique<Tile>(options_.poison, physical);
  return *t;
}

const Tile* Machine::find(uint32_t physical) const {
  // Unlike tile, this never creates one: it returns null for an id not made yet.
  return physical < tiles_.size() ? tiles_[physical].get() : nullptr;
}

void Machine::start() {
  // A card that does not execute never starts, so started_ stays empty and pump does nothing.
  if (!options_.execute) return;
  started_.clear();
  completion_reported_ = false;
  for (auto& t : tiles_) {
    // Only loaded tiles start. Memory alone, with no image, is not enough.
    if (!t || !t->loaded) continue;
    Context& c = t->context[0];
    c = Context{};
    c.state = Running;
    c.pc = bootstrap_address;
    t->started = true;
    t->entered = true;
    t->by_call = false;
    t->jump_link = no_link;
    // Nothing of an earlier run's loops and 0xA6 puts carries over.
    t->loop = {};
    t->word_count = {};
    started_.push_back(t.get());
  }
  VYR_INFO("vyr_sim", "simulated device: cycles and results are not hardware",
           vyr_support::log::field("tiles", started_.size()));
  progress_.reset();
  progress_ = std::make_unique<RunProgress>(started_.size());
  // Ensures the first pump looks at the new run.
  dirty_ = true;
}

int Machine::arena_threads() {
  // An arena wider than the pool's limit gets no more workers than the limit
  // (the pool library says so in a warning of its own): the card runs the
  // limit and says so once, in its own words.
  const auto limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (options_.threads <= limit) return static_cast<int>(options_.threads);
  // exchange returns the earlier flag, so the warning comes once per machine, though each pump may
  // build several arenas.
  if (!std::exchange(threads_capped_, true)) {
    VYR_WARN("vyr_sim", "simulated card: the threads option asks for more threads than the pool runs; it runs the "
             "pool's limit",
             vyr_support::log::field("threads", options_.threads), vyr_support::log::field("limit", limit));
  }
  return static_cast<int>(limit);
}

void Machine::run_tiles() {
  std::vector<Tile*> runnable;
  for (Tile* t : started_) {
    // A tile at any wait, or past the instruction cap, is left out. Each selected tile's
    // supervisor runs on its own.
    if (t->context[0].state == Running && t->wait == Wait::None && !t->runaway) runnable.push_back(t);
  }
  if (runnable.empty()) return;
  const auto body = [&](size_t i) {
    run_supervisor(*runnable[i], options_.instruction_cap, host_);
    return 0;
  };
  if (options_.threads == 0) {
    vyr_support::parallel_map(runnable.size(), body);
  } else {
    tbb::task_arena arena(arena_threads());
    arena.execute([&] { vyr_support::parallel_map(runnable.size(), body); });
  }
}

bool Machine::run_rows() {
  std::vector<Tile*> rows;
  for (Tile* t : started_) {
    if (t->wait == Wait::Fabric) rows.push_back(t);
  }
  if (rows.empty()) return false;
  // Every waiting tile goes to one run_exchange call, so the rows run together rather than one
  // tile at a time.
  const auto run = [&] { run_exchange(rows, options_.instruction_cap, host_); };
  if (options_.threads == 0) {
    run();
  } else {
    tbb::task_arena arena(arena_threads());
    arena.execute(run);
  }
  return true;
}

void Machine::pump() {
  if (!dirty_ || started_.empty()) return;
  // Cleared before running, so only a later wake or acknowledgement makes the next pump look
  // again.
  dirty_ = false;
  const auto began = std::chrono::steady_clock::now();
  const PulseScope pulses(progress_.get(), started_);
  const auto observe = [&] {
    if (progress_) progress_->observe(started_);
  };
  for (;;) {
    run_tiles();
    observe();
    const bool rows = run_rows();
    observe();
    // A finished row can let tiles run again, so the loop returns to the tiles.
    if (rows) continue;
    // A released barrier lets every tile run on; anything else is quiescence.
    const bool host_barrier = started_.front()->wait == Wait::HostBarrier;
    if (settle_barrier(started_, host_ack_) != BarrierOutcome::Released) break;
    if (host_barrier) {
      // This release uses up the acknowledgement.
      host_ack_ = false;
      // Each tile that end_host_phase names is halted, with an exchange error and its text as the
      // fault.
      for (auto& [index, text] : end_host_phase(started_, host_)) {
        Tile& t = *started_[index];
        t.context[0].state = Halted;
        t.context[0].set_exception(ExchangeError);
        t.wait = Wait::None;
        t.fault = text;
      }
    }
  }
  bool halted = false;
  for (Tile* t : started_) {
    // Counts reported tiles too, so a halt ends progress on every later pump as well.
    halted = halted || (t->context[0].state == Halted && !t->completed);
    // The reported flag keeps each tile to one report across pumps.
    if (t->reported) continue;
    if (t->context[0].state == Halted && !t->completed) {
      t->reported = true;
      reports_.push_back(fmt::format("tile {} halted at 0x{:x}: {}", t->id, t->context[0].pc, t->fault));
    } else if (t->runaway) {
      // It stays running (state 1), as a tile in an endless loop would.
      t->reported = true;
      reports_.push_back(fmt::format("tile {} is still running at 0x{:x}: {}", t->id, t->context[0].pc, t->fault));
    }
  }
  execution_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const unsigned completed = completions();
  // A halted tile ends the run as completion does: nothing is left to show.
  if (halted || completed == started_.size()) progress_.reset();
  if (!completion_reported_ && completed == started_.size()) {
    completion_reported_ = true;
    // Started tiles never return to state 0: completion is only ever this.
    VYR_INFO("vyr_sim", "simulated device: every started tile completed through the completed symbol",
             vyr_support::log::field("completions", completed), vyr_support::log::field("tiles", started_.size()));
  }
}

void Machine::acknowledge_host() {
  // The session's own mark is taken at once. It neither counts as a host phase nor sets an
  // acknowledgement.
  if (std::exchange(session_starting_, false)) return;
  if (progress_) progress_->host_phase();
  host_ack_ = true;
  dirty_ = true;
}

uint64_t Machine::exchanged_words() const {
  uint64_t words = 0;
  // Counts every created tile, whether it started or not.
  for (const auto& t : tiles_) {
    if (t) words += t->received_words;
  }
  return words;
}

unsigned Machine::completions() const {
  unsigned n = 0;
  for (const Tile* t : started_) n += t->completed;
  return n;
}

}  // namespace vyr_sim
