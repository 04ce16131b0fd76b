/*
 * Renders PlacementError in two forms. message() gives the user-facing text for each kind and
 * defers to the storage error's own message. debug_fmt writes the kind name with that kind's
 * payload fields, for example "OutOfMemory { tile: 3, class: Vyr21Interleaved, bytes: 600000 }".
 */
#include "vyr_codegen/place/error.hpp"

#include <fmt/format.h>

namespace vyr_codegen::place {

std::string PlacementError::message() const {
  switch (kind_) {
    // storage_ is set only by the storage() factory, and that factory is what gives Kind::Storage.
    case Kind::Storage: return storage_->message();
    case Kind::InvalidAlias: return fmt::format("shard {} refers to an invalid alias", shard_);
    case Kind::IncompatibleAlias: return "alias group crosses tile or memory-class boundaries";
    case Kind::IteratedOverlap: return "repeat iterated placement constraints overlap incompatibly";
    case Kind::IteratedStride: return "repeat inputs do not form a valid word-aligned sequence";
    case Kind::OutOfMemory:
      // The class is shown through its debug form, e.g. "Vyr21Standard".
      return fmt::format("tile {} has insufficient {} SRAM for {} bytes", tile_, vyr_support::debug(class_), bytes_);
    case Kind::Overflow: return "placement arithmetic overflowed";
  }
  // Reached only if kind_ holds a value outside the enum; the result is then an empty message.
  return {};
}

void PlacementError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::Storage: w.tuple("Storage").field(*storage_).finish(); break;
    case Kind::InvalidAlias: w.tuple("InvalidAlias").field(shard_).finish(); break;
    case Kind::IncompatibleAlias: w.write("IncompatibleAlias"); break;
    case Kind::IteratedOverlap: w.write("IteratedOverlap"); break;
    case Kind::IteratedStride: w.write("IteratedStride"); break;
    case Kind::OutOfMemory:
      w.record("OutOfMemory").field("tile", tile_).field("class", class_).field("bytes", bytes_).finish();
      break;
    case Kind::Overflow: w.write("Overflow"); break;
  }
}

}  // namespace vyr_codegen::place
