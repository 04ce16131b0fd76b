// Joining a planned fragment (a small MidGraph of its own, whose inputs stand
// for values of an earlier piece) into a target program.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid {

// Copies the fragment's non-input values and its operations into the target
// lists `values` and `operations` (those of a program of `tile_count` device
// tiles), binding fragment input k to target value bindings[k], giving every
// other fragment value a new identifier, carrying storage roots and tile
// ownership across. `owners` transforms the tiles of storage groups that no
// binding reaches; `source` replaces the source of every appended operation
// and `origin` the origin of every new value, when present.
//
// Returns the target identifiers of the fragment's outputs in order, or
// nothing when the fragment cannot be appended; then the target lists are
// unchanged.
std::optional<std::vector<MidValueId>> append_fragment(const MidGraph& fragment,
                                                       std::span<const MidValueId> bindings,
                                                       const OwnerMap& owners, std::optional<OperationId> source,
                                                       std::optional<ValueId> origin, uint16_t tile_count,
                                                       std::vector<MidValue>& values,
                                                       std::vector<MidOperation>& operations);

}  // namespace vyr_codegen::mid
