// The matching-waves ordering: rebuilds a transfer order as a sequence of
// waves, each a maximum matching between sending and receiving tiles over
// the transfers whose hazard predecessors are all placed, so that within a
// wave no tile sends twice and no tile receives twice. Only point-to-point
// phases of nonempty transfers with a fairly even load are taken; for
// anything else the ordering declines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/problem.hpp"

namespace vyr_codegen::exchange::matching {

// The ready transfers of a point-to-point phase per (source tile, receiving
// tile) pair, and per source tile the first of each of its pairs by
// position: the candidates of the next wave, kept up to date as transfers
// come and go instead of gathered anew for every wave.
class ReadyPairs {
 public:
  // `position` per transfer, outliving this; every transfer has one receiver.
  ReadyPairs(const SchedulingProblem& problem, const std::vector<uint64_t>& position);

  void insert(size_t t);
  // `t` must be the first of its pair.
  void place(size_t t);

  // Per source tile, the first ready transfer of each of its pairs (smallest
  // position, then smallest transfer), by position and then receiving tile.
  const std::vector<std::vector<size_t>>& candidates() const { return candidates_; }

 private:
  // (position, transfer): the pair's first is the smallest.
  using Ready = std::pair<uint64_t, size_t>;

  uint16_t source(size_t t) const { return problem_.transfers[t].source_tile; }
  uint16_t receiver(size_t t) const { return problem_.transfers[t].destinations[0].tile; }
  std::pair<uint64_t, uint16_t> candidate_key(size_t t) const { return {position_[t], receiver(t)}; }
  std::vector<size_t>::iterator candidate_place(size_t t);
  void add_candidate(size_t t);
  void drop_candidate(size_t t);

  const SchedulingProblem& problem_;
  const std::vector<uint64_t>& position_;
  std::vector<std::vector<size_t>> candidates_;
  std::vector<uint32_t> pair_of_;
  // Per pair, a min-heap of its ready transfers.
  std::vector<std::vector<Ready>> pairs_;
};

// Every transfer once, in wave order; inside a wave, and among candidates,
// `priority` (the best order so far) breaks ties. None when declined.
std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, std::span<const size_t> priority);

}  // namespace vyr_codegen::exchange::matching
