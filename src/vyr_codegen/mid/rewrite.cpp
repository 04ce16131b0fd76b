/*
 * Renames value identifiers through a remap table, descending into Repeat bodies, and rebuilds
 * operation lists from a set of removed indices and a map of insertions keyed by index. Both
 * functions change the caller's vector in place.
 */
#include "vyr_codegen/mid/rewrite.hpp"

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::mid {

namespace {

void remap_ids(std::vector<MidValueId>& ids, std::span<const MidValueId> remap) {
  for (MidValueId& id : ids) {
    // A value's position in remap is its index, so the bound is checked before indexing.
    if (id.index() >= remap.size()) vyr_support::fatal("operation refers to a value outside the remap list");
    id = remap[id.index()];
  }
}

}  // namespace

void remap_operations(std::vector<MidOperation>& operations, std::span<const MidValueId> remap,
                      std::optional<OperationId> source) {
  for (MidOperation& op : operations) {
    // The override is passed down to the recursive call, so operations inside Repeat bodies also
    // get it.
    if (source) op.source = source;
    remap_ids(op.inputs, remap);
    remap_ids(op.results, remap);
    if (auto* repeat = op.kind.get_if<MidOperationKind::Repeat>()) {
      MidRepeat& r = repeat->repeat;
      for (auto& sequence : r.iterated_inputs) remap_ids(sequence, remap);
      remap_ids(r.body.arguments, remap);
      remap_ids(r.body.yields, remap);
      remap_operations(r.body.operations, remap, source);
    }
  }
}

void apply_edits(std::vector<MidOperation>& operations, const std::set<uint64_t>& removed,
                 std::map<uint64_t, std::vector<MidOperation>> replacements) {
  if (replacements.empty()) {
    // When there are no replacements, a plain filter is enough. With nothing removed either, the
    // list stays untouched.
    if (removed.empty()) return;
    std::vector<MidOperation> kept;
    kept.reserve(operations.size());
    for (uint64_t i = 0; i < operations.size(); ++i) {
      if (!removed.contains(i)) kept.push_back(std::move(operations[i]));
    }
    operations = std::move(kept);
    return;
  }
  std::vector<MidOperation> rebuilt;
  rebuilt.reserve(operations.size());
  // The map is ordered by index, so one iterator moves in step with i. Keys at or beyond the list
  // size are never reached, which is why they are dropped.
  auto next = replacements.begin();
  for (uint64_t i = 0; i < operations.size(); ++i) {
    if (next != replacements.end() && next->first == i) {
      for (MidOperation& op : next->second) rebuilt.push_back(std::move(op));
      ++next;
    }
    // Removal and insertion are independent. For example, [o0,o1,o2] with 1 removed and {1:[a,b]}
    // becomes [o0,a,b,o2].
    if (!removed.contains(i)) rebuilt.push_back(std::move(operations[i]));
  }
  operations = std::move(rebuilt);
}

}  // namespace vyr_codegen::mid
