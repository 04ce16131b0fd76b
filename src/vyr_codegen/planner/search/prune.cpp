/*
 * Keeps, of one operation's candidates, only those that no competitor dominates. `Pruner::offer`
 * normalises and costs each candidate and drops the invalid, uncostable and repeated ones. It sets
 * pass-through candidates aside uncompared, and otherwise compares the candidate within its
 * `GroupKey` group using `liveness_summaries`, which analyses the fragment under every resident or
 * transient assignment of its inputs. A candidate stays in its group only while no member beats it
 * on cycles and on every summary. `finish` restores offer order from the indices that `offer`
 * hands out.
 */
#include "vyr_codegen/planner/search/prune.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "vyr_codegen/mid/copy.hpp"
#include "vyr_codegen/mid/validate.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::planner::search {

using budget::Memory;
using estimate::mid::CopyCostCache;
using estimate::mid::MemoryObserver;
using graph::InputKind;
using mid::MidGraph;
using mid::MidValueId;

// The pruner's state holds these, so they have linkage of their own rather
// than living in the anonymous namespace.
namespace pruning {

// Candidates compete only when they start from the same operation boundary
// values and hand the same values, stored the same way, to the same next
// boundary.
struct GroupKey {
  uint64_t next_operation = 0;
  uint64_t inputs = 0;
  // Input triples come first, then output triples; `inputs` marks the split, so one input and two
  // outputs never match two inputs and one output with the same triples.
  std::vector<std::tuple<graph::ValueId, tensor::layout::TensorType, tensor::owners::OwnerMap>> values;

  explicit GroupKey(const Candidate& c) : next_operation(c.next_operation), inputs(c.fragment.inputs.size()) {
    const auto add = [&](MidValueId id) {
      const mid::MidValue& v = c.fragment.values[id.index()];
      values.emplace_back(v.origin, v.tensor_type, v.owners);
    };
    for (const mid::MidInput& input : c.fragment.inputs) add(input.value);
    for (MidValueId output : c.fragment.outputs) add(output);
  }

  bool operator==(const GroupKey&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const {
    h.write_int(next_operation);
    h.write_int(inputs);
    h.write_int(static_cast<uint64_t>(values.size()));
    for (const auto& [origin, type, owners] : values) {
      origin.hash_append(h);
      type.hash_append(h);
      owners.hash_append(h);
    }
  }
};

struct Entry {
  // The offer order, used by `finish` to restore input order.
  size_t index = 0;
  Candidate candidate;
  // One summary per input liveness assignment, in the order `liveness_summaries` produces them.
  std::vector<Memory> memory;
};

}  // namespace pruning

namespace {

uint64_t cycles_of(const Candidate& c) { return c.fragment.estimate.cost.cycles; }

// `a` is no slower than `b`, holds the same resident parameters, and is
// nowhere larger under any liveness of its inputs.
bool beats(const Candidate& a, const std::vector<Memory>& a_memory, const Candidate& b,
           const std::vector<Memory>& b_memory) {
  if (cycles_of(a) > cycles_of(b)) return false;
  // The first summary is the all-resident assignment, because `liveness_summaries` starts with
  // every input a parameter; the resident sets must match exactly.
  if (a_memory.front().resident != b_memory.front().resident) return false;
  // Candidates of one group have the same input count, so both lists hold 3^k summaries in the
  // same assignment order and pair up index by index. Equal candidates beat each other, so the
  // member already in the group wins.
  for (size_t p = 0; p < a_memory.size(); ++p) {
    if (!a_memory[p].dominates(b_memory[p])) return false;
  }
  return true;
}

bool is_pass_through(const MidGraph& fragment) {
  // A fragment whose output list contains one of its own input values hands that value on
  // unchanged.
  return std::any_of(fragment.inputs.begin(), fragment.inputs.end(), [&](const mid::MidInput& input) {
    return std::find(fragment.outputs.begin(), fragment.outputs.end(), input.value) != fragment.outputs.end();
  });
}

}  // namespace

std::optional<MemoryList> liveness_summaries(const MidGraph& fragment, CopyCostCache& copy_costs) {
  // Digit 0: resident (a parameter, kept for the whole fragment); 1:
  // transient (dies after its last use); 2: transient and live to the end.
  MidGraph work = fragment;
  const size_t k = work.inputs.size();
  std::vector<uint8_t> digits(k, 0);
  for (mid::MidInput& input : work.inputs) input.kind = InputKind::Parameter;
  MemoryList out;
  // Counts in base 3 over the inputs, first input fastest: k inputs give 3^k analyses, so 2 inputs
  // give 9, and 0 inputs give exactly 1 because the carry loop at once ends with position == k.
  while (true) {
    Memory memory;
    auto observer = memory.observer();
    const auto estimate = estimate::mid::analyze_observed(work, {}, observer, copy_costs);
    if (!estimate) return std::nullopt;
    out.summaries.push_back(std::move(memory));
    // This is overwritten on each pass, so the cycles kept are those of the last assignment, where
    // every input is transient and live to the end.
    out.cycles = estimate->cost.cycles;

    size_t position = 0;
    for (; position < k; ++position) {
      mid::MidInput& input = work.inputs[position];
      if (digits[position] == 0) {
        input.kind = InputKind::HostInput;
      } else if (digits[position] == 1) {
        // Listing the input as an output keeps it live to the end of the fragment.
        work.outputs.push_back(input.value);
      } else {
        // The search runs from the back, so it finds the copy pushed at digit 1 and leaves any
        // original output equal to this input in place; the digit then wraps to 0 and the carry
        // moves on.
        const auto kept = std::find(work.outputs.rbegin(), work.outputs.rend(), input.value);
        work.outputs.erase(std::next(kept).base());
        input.kind = InputKind::Parameter;
        digits[position] = 0;
        continue;
      }
      ++digits[position];
      break;
    }
    // Every digit has wrapped, so all assignments have been analysed.
    if (position == k) return out;
  }
}

struct Pruner::State {
  explicit State(estimate::mid::SharedCopyCosts* shared) : copy_costs(shared) {}

  CopyCostCache copy_costs;
  vyr_support::HashMap<pruning::GroupKey, std::vector<pruning::Entry>> groups;
  // Pass-through candidates with their offer index; they are never compared.
  std::vector<std::pair<size_t, Candidate>> pass_through;
  size_t next_index = 0;
};

Pruner::Pruner(estimate::mid::SharedCopyCosts* shared) : state_(std::make_unique<State>(shared)) {}
Pruner::~Pruner() = default;
Pruner::Pruner(Pruner&&) noexcept = default;
Pruner& Pruner::operator=(Pruner&&) noexcept = default;

std::expected<void, PlanningError> Pruner::offer(Candidate c) {
  State& s = *state_;
  // The index is taken before any early return, so dropped candidates still use one up and the
  // indices stay unique and rising.
  const size_t index = s.next_index++;
  MidGraph& fragment = c.fragment;
  mid::compose_region(fragment.operations, fragment.values, fragment.outputs);
  // A fragment that fails validation or that the analysis cannot cost is dropped without an error.
  if (!fragment.validate()) return {};
  MemoryObserver nothing;
  const auto estimate = estimate::mid::analyze_observed(fragment, {}, nothing, s.copy_costs);
  if (!estimate) return {};
  fragment.estimate = *estimate;

  // operator[] creates an empty group on first use, even when this candidate is then set aside or
  // dropped.
  std::vector<pruning::Entry>& group = s.groups[pruning::GroupKey(c)];
  // An exact repeat of a group member is dropped; the earlier one stays.
  if (std::any_of(group.begin(), group.end(), [&](const pruning::Entry& e) { return e.candidate == c; })) return {};
  // Aliased outputs end the whole run with an error, but only for a candidate that is not a
  // repeat.
  if (std::any_of(fragment.operations.begin(), fragment.operations.end(),
                  [](const mid::MidOperation& op) { return !op.output_aliases.empty(); })) {
    return std::unexpected(PlanningError::unimplemented("aliased DP fragments"));
  }
  if (is_pass_through(fragment)) {
    s.pass_through.emplace_back(index, std::move(c));
    return {};
  }

  auto memory = liveness_summaries(fragment, s.copy_costs);
  // Unlike the first analysis, a failed liveness analysis is an error, not a silent drop.
  if (!memory) return std::unexpected(PlanningError::invalid_fragment("uncostable mid fragment"));
  // The stored cycles become those of the all-transient, live-to-end analysis, which is the figure
  // `beats` compares.
  fragment.estimate.cost.cycles = memory->cycles;
  if (std::any_of(group.begin(), group.end(),
                  [&](const pruning::Entry& e) { return beats(e.candidate, e.memory, c, memory->summaries); })) {
    return {};
  }
  // Members the newcomer beats are removed before it joins the group.
  std::erase_if(group, [&](const pruning::Entry& e) { return beats(c, memory->summaries, e.candidate, e.memory); });
  group.push_back(pruning::Entry{index, std::move(c), std::move(memory->summaries)});
  return {};
}

std::vector<Candidate> Pruner::finish() && {
  State& s = *state_;
  std::vector<std::pair<size_t, Candidate>> survivors = std::move(s.pass_through);
  for (auto& [key, group] : s.groups) {
    for (pruning::Entry& e : group) survivors.emplace_back(e.index, std::move(e.candidate));
  }
  // Indexes are unique, so the order of the groups never shows.
  std::sort(survivors.begin(), survivors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Candidate> out;
  out.reserve(survivors.size());
  for (auto& [index, c] : survivors) out.push_back(std::move(c));
  return out;
}

std::expected<std::vector<Candidate>, PlanningError> prune(std::vector<Candidate> candidates,
                                                            estimate::mid::SharedCopyCosts* shared) {
  Pruner pruner(shared);
  for (Candidate& c : candidates) {
    // The first error stops the run; the remaining candidates are never offered.
    if (auto offered = pruner.offer(std::move(c)); !offered) return std::unexpected(std::move(offered.error()));
  }
  return std::move(pruner).finish();
}

}  // namespace vyr_codegen::planner::search
