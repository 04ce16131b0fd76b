// Critical-neighbourhood repair: proposes a new transfer order for a
// materialized schedule. It follows the schedule's critical chain back from
// the last finishing transfer, widens it to the transfers that share tiles
// with the chain and stand close to it, and replays the whole phase as a list
// schedule on a model of one sending and one receiving link per tile. The old
// order is cut into buckets of isqrt(n) transfers; transfers that continue a
// tile's receive stream are preferred, and neighbourhood members win the
// remaining ties.
//
// Broad mode orders first by the cycle a transfer could start and gives up
// (no order) when its work budget runs out; local mode orders first by
// bucket, so it only reorders within buckets, and always answers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_codegen/exchange/rank_set.hpp"

namespace vyr_codegen::exchange::repair {

// The priority of one ready transfer; the entry that compares greatest is
// preferred.
struct RepairReady {
  uint64_t lead_bucket = 0;  // smaller preferred (0 in broad mode)
  uint32_t ready = 0;        // smaller preferred
  uint64_t bucket = 0;       // smaller preferred
  uint64_t continuing = 0;   // larger preferred
  bool in_neighbourhood = false;
  uint64_t work = 0;      // larger preferred
  uint64_t position = 0;  // smaller preferred
  size_t transfer = 0;    // smaller preferred

  bool operator==(const RepairReady&) const = default;
  // Whether `*this` is less preferred than `other`.
  bool operator<(const RepairReady& other) const;
};

// One (receiver tile, address) that a transfer of a group writes.
struct RepairReceive {
  uint16_t tile = 0;
  uint32_t address = 0;
  size_t transfer = 0;
};

// A transfer of a group with the static part of its key.
struct RepairMember {
  uint64_t bucket = 0;
  uint64_t position = 0;
  size_t transfer = 0;
  bool in_neighbourhood = false;

  bool operator==(const RepairMember&) const = default;
};

// The transfers sharing one endpoint key (source, partner, sorted receivers).
struct RepairGroup {
  // Every transfer of the group, most preferred first by its static key. The
  // keys never change, so a transfer's rank in this list stands for its key.
  std::vector<RepairMember> members;
  // The ranks of the ready, unplaced transfers. The preferred one is the
  // least, and a bucket's are one run.
  RankSet ready;
  // Every transfer of the group under each (receiver tile, address) it
  // writes, sorted by tile, address and transfer. One sorted block, not a
  // tree: a broadcast group of the whole board lists every transfer at every
  // tile, and its priority looks one up per receiver each time it is weighed.
  std::vector<RepairReceive> receives;
  // The sending tiles every member shares; and, when the members have only a
  // few destinations each (`receivers`), every member's destinations by
  // rank, so that weighing a member reads the group's memory rather than its
  // transfer's. A broadcast's members are read from their transfers: their
  // long lists make up for finding them, and copies would be large.
  uint16_t source = 0;
  std::optional<uint16_t> partner;
  size_t receivers = 0;
  std::vector<TransferDestination> destinations;
  uint64_t version = 0;

  // Sets the members from their static keys (distinct transfers), sorted
  // most preferred first, none of them ready.
  void set_members(std::vector<RepairReady> keys);
  // The transfers writing `address` on `tile`, in ascending order.
  std::span<const RepairReceive> receiving(uint16_t tile, uint32_t address) const;
};

// Sorts by tile, address and transfer. A group lists every transfer's
// receives in turn, so each tile's usually arrive in order already.
void sort_receives(std::vector<RepairReceive>& receives);

// The transfers that may take the place of `first`, the group's preferred
// ready transfer: the group's other ready transfers of bucket `bucket` that
// write, on some receiver tile, the address at which that tile's receive
// stream continues (`next[tile]`), into `out` in ascending order. Every
// transfer of a group has the receiver tiles of `first`, so these are the
// ready transfers of the bucket that the group lists under (tile,
// next[tile]) for `first`'s receivers; weighing a few rivals costs less than
// a look-up per receiver of a broadcast. Past `limit` rivals in the bucket
// it gives up: false and `out` empty.
bool continuing_rivals(std::span<const PendingTransfer> transfers, const RepairGroup& group, size_t first,
                       uint64_t bucket, std::span<const std::optional<uint32_t>> next, size_t limit,
                       std::vector<size_t>& out);

// Per transfer: whether it is on the schedule's critical chain or within
// isqrt(m) places of a chain transfer in some tile's list of m transfers.
std::vector<bool> critical_neighbourhood(const SchedulingProblem& problem, const MaterializedSchedule& schedule);

// `local` selects local mode. A copy of the input order means nothing to
// change; no order means the broad budget ran out.
std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, const MaterializedSchedule& schedule,
                                         bool local);

// The broad mode's order, or the local mode's when the broad budget runs
// out; both replays start from one set of groups and receive lists.
std::vector<size_t> broad_or_local_order(const SchedulingProblem& problem, const MaterializedSchedule& schedule);

}  // namespace vyr_codegen::exchange::repair
