#include "vyr_codegen/mid/fragment.hpp"

#include "vyr_codegen/mid/rewrite.hpp"
#include "vyr_codegen/mid/validate.hpp"

namespace vyr_codegen::mid {

namespace {

// Where one fragment storage group goes: its target root, and the owner map
// that maps the fragment's device tiles of the group to target device tiles.
struct Group {
  MidValueId root;
  OwnerMap transform;
};

OwnerMap owner_map(uint16_t rotation, std::shared_ptr<const std::vector<uint16_t>> tiles) {
  OwnerMap map;
  map.rotation = rotation;
  map.tiles = std::move(tiles);
  return map;
}

// Length of the lookup table of an owner map with the given list on a program
// of `tile_count` tiles; nothing when the list is too long or the table empty.
std::optional<uint32_t> table_length(const std::shared_ptr<const std::vector<uint16_t>>& tiles,
                                     uint16_t tile_count) {
  const size_t n = tiles ? tiles->size() : tile_count;
  if (n == 0 || n >= 65536) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace

std::optional<std::vector<MidValueId>> append_fragment(const MidGraph& fragment,
                                                       std::span<const MidValueId> bindings,
                                                       const OwnerMap& owners, std::optional<OperationId> source,
                                                       std::optional<ValueId> origin, uint16_t tile_count,
                                                       std::vector<MidValue>& values,
                                                       std::vector<MidOperation>& operations) {
  const uint16_t T = tile_count;
  if (T == 0 || fragment.tile_count > T || bindings.size() != fragment.inputs.size()) return std::nullopt;
  if (!fragment.validate()) return std::nullopt;

  const size_t count = fragment.values.size();
  std::vector<std::optional<MidValueId>> remap(count);
  std::vector<std::optional<Group>> groups(count);

  // Bindings: each bound fragment value takes the target value, and its
  // storage group follows the target value's group and tiles.
  for (size_t k = 0; k < bindings.size(); ++k) {
    const MidValue& f = fragment.values[fragment.inputs[k].value.index()];
    const MidValueId t = bindings[k];
    if (t.index() >= values.size()) return std::nullopt;
    const MidValue& target = values[t.index()];
    if (target.id != t || target.tensor_type != f.tensor_type || target.root.index() >= values.size()) {
      return std::nullopt;
    }
    if (!target.owners.validate(target.tensor_type.format.layout.tiling.tile_count, T)) {
      return std::nullopt;
    }
    auto n = table_length(target.owners.tiles, T);
    if (!n) return std::nullopt;
    const int64_t difference = static_cast<int64_t>(target.owners.rotation) - f.owners.rotation;
    const int64_t rotation = ((difference % *n) + *n) % *n;
    Group group{target.root, owner_map(static_cast<uint16_t>(rotation), target.owners.tiles)};
    std::optional<Group>& slot = groups[f.root.index()];
    if (!slot) {
      slot = std::move(group);
    } else if (slot->root != group.root || !(slot->transform == group.transform)) {
      return std::nullopt;  // inconsistent bindings of one storage group
    }
    remap[f.id.index()] = t;
  }

  // New identifiers: the outputs first, then every other value in order.
  std::vector<size_t> created;
  auto create = [&](size_t f) {
    if (remap[f]) return true;
    const uint64_t id = values.size() + created.size();
    if (id > UINT32_MAX) return false;
    remap[f] = MidValueId(static_cast<uint32_t>(id));
    created.push_back(f);
    return true;
  };
  for (MidValueId output : fragment.outputs) {
    if (!create(output.index())) return std::nullopt;
  }
  for (size_t f = 0; f < count; ++f) {
    if (!create(f)) return std::nullopt;
  }

  // Storage groups that no binding reaches are rooted at their first new
  // value and moved by `owners`.
  for (size_t f : created) {
    const MidValue& value = fragment.values[f];
    std::optional<Group>& slot = groups[value.root.index()];
    if (slot) continue;
    if (value.owners.tiles) {
      const size_t len = value.owners.tiles->size();
      const uint16_t rotation = len == 0 ? owners.rotation : static_cast<uint16_t>(owners.rotation % len);
      slot = Group{*remap[f], owner_map(rotation, value.owners.tiles)};
    } else {
      slot = Group{*remap[f], owner_map(owners.rotation, owners.tiles)};
    }
  }

  std::vector<MidValue> added;
  added.reserve(created.size());
  for (size_t f : created) {
    MidValue value = fragment.values[f];
    const Group& group = *groups[value.root.index()];
    auto n = table_length(group.transform.tiles, T);
    if (!n) return std::nullopt;
    const uint32_t rotation = (static_cast<uint32_t>(value.owners.rotation) + group.transform.rotation) % *n;
    value.owners = owner_map(static_cast<uint16_t>(rotation), group.transform.tiles);
    if (!value.owners.validate(value.tensor_type.format.layout.tiling.tile_count, T)) return std::nullopt;
    value.id = *remap[f];
    value.root = group.root;
    if (origin) value.origin = *origin;
    added.push_back(std::move(value));
  }

  std::vector<MidValueId> complete;
  complete.reserve(count);
  for (const auto& id : remap) complete.push_back(*id);
  std::vector<MidOperation> appended = fragment.operations;
  remap_operations(appended, complete, source);

  std::vector<MidValueId> outputs;
  outputs.reserve(fragment.outputs.size());
  for (MidValueId output : fragment.outputs) outputs.push_back(complete[output.index()]);

  values.insert(values.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  operations.insert(operations.end(), std::make_move_iterator(appended.begin()),
                    std::make_move_iterator(appended.end()));
  return outputs;
}

}  // namespace vyr_codegen::mid
