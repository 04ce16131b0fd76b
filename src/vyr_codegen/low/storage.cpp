#include "vyr_codegen/low/storage.hpp"

#include "vyr_codegen/low/graph.hpp"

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

vyr_codegen::storage::StorageResult<std::vector<vyr_codegen::storage::ByteSpan>> logical_view_byte_spans(
    const graph::BlockValue& shard, const graph::ShardView& view) {
  namespace st = vyr_codegen::storage;
  if (view.shard != shard.id) return std::unexpected(st::StorageError::wrong_shard());
  return st::logical_byte_spans(st::TensorStorage{shard.tensor_type.format, shard.extents}, view.extents);
}

}  // namespace vyr_codegen::low::storage
