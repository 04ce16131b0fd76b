#include "vyr_codegen/low/storage.hpp"

namespace vyr_codegen::low::storage {

std::string AddressError::message() const {
  if (kind_ == Kind::UnplacedShard) return fmt::format("shard {} has no assigned address", shard_);
  return "storage address arithmetic overflowed";
}

void AddressError::debug_fmt(vyr_support::DebugWriter& w) const {
  if (kind_ == Kind::UnplacedShard) {
    w.tuple("UnplacedShard").field(shard_).finish();
  } else {
    w.write("Overflow");
  }
}

}  // namespace vyr_codegen::low::storage
