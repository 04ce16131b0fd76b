// Editing of operation lists: renaming the values they refer to, and
// removing and inserting operations by index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid {

// Replaces every value identifier of the operations (inputs, results, and for
// a Repeat its iterated sequences, body arguments, yields and body operations)
// by remap[identifier]; a present `source` replaces every operation's source.
// An identifier outside `remap` is a broken invariant and stops the process.
void remap_operations(std::vector<MidOperation>& operations, std::span<const MidValueId> remap,
                      std::optional<OperationId> source);

// Drops the operations whose index (before the call) is in `removed` and
// inserts the replacements stored for an index before the operation at that
// index. Replacements for indices at or beyond the list length are discarded.
void apply_edits(std::vector<MidOperation>& operations, const std::set<uint64_t>& removed,
                 std::map<uint64_t, std::vector<MidOperation>> replacements);

}  // namespace vyr_codegen::mid
