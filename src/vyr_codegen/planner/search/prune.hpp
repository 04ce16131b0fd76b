// Pruning an operation's candidates to those that no other candidate beats in
// both cycles and memory, among candidates that read and produce exactly the
// same boundary values. Every candidate is normalised and costed once on the
// way; the survivors come back in the order they were offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::search {

using candidates::Candidate;

// One pruning run, fed one candidate at a time so a generator can build each
// candidate just before it is examined.
class Pruner {
 public:
  // `shared`, when given, serves and keeps the copy costs of the run's
  // analyses beside the run's own cache.
  explicit Pruner(estimate::mid::SharedCopyCosts* shared = nullptr);
  ~Pruner();
  Pruner(Pruner&&) noexcept;
  Pruner& operator=(Pruner&&) noexcept;

  // Examines the next candidate of the sequence: drops it when it does not
  // validate, cannot be costed, repeats an earlier one or is dominated; may
  // remove earlier ones it dominates. An error ends the run.
  std::expected<void, PlanningError> offer(Candidate candidate);
  // The survivors in the order they were offered.
  std::vector<Candidate> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The survivors of `candidates` in their input order, or the first error.
std::expected<std::vector<Candidate>, PlanningError> prune(std::vector<Candidate> candidates,
                                                            estimate::mid::SharedCopyCosts* shared = nullptr);

// The memory summaries of a costed, validated fragment under every liveness
// assignment of its inputs (resident, transient, transient and live to the
// end; the first input's choice varies fastest), with the cycles of the last
// analysis; nothing when one analysis fails.
struct MemoryList {
  std::vector<budget::Memory> summaries;
  uint64_t cycles = 0;
};
std::optional<MemoryList> liveness_summaries(const mid::MidGraph& fragment,
                                             estimate::mid::CopyCostCache& copy_costs);

}  // namespace vyr_codegen::planner::search
