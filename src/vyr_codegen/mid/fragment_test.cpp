#include "vyr_codegen/mid/fragment.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;

using Tiles = std::vector<uint16_t>;

OwnerMap owners(uint16_t rotation, std::optional<Tiles> tiles = std::nullopt) {
  OwnerMap m;
  m.rotation = rotation;
  if (tiles) m.tiles = std::make_shared<const Tiles>(*tiles);
  return m;
}

const TensorType kType = f16({4, 8});

// The target program: values t0 (own root), t1 (in t0's storage, rotated by
// 1), t2 (own root), on 4 tiles.
struct Target {
  std::vector<MidValue> values;
  std::vector<MidOperation> operations;

  Target() {
    values.push_back(MidValue{id(0), owners(0), kType, ValueId(10), id(0)});
    values.push_back(MidValue{id(1), owners(1), kType, ValueId(11), id(0)});
    values.push_back(MidValue{id(2), owners(0), kType, ValueId(12), id(2)});
    operations.push_back(gelu(id(0), id(2), OperationId(0)));
  }

  std::optional<std::vector<MidValueId>> append(const MidGraph& fragment, std::vector<MidValueId> bindings,
                                                const OwnerMap& transform = OwnerMap{},
                                                std::optional<OperationId> source = std::nullopt,
                                                std::optional<ValueId> origin = std::nullopt,
                                                uint16_t tile_count = 4) {
    return append_fragment(fragment, bindings, transform, source, origin, tile_count, values, operations);
  }
};

// A failed append leaves the target exactly as it was.
void expect_rejected(const MidGraph& fragment, std::vector<MidValueId> bindings, uint16_t tile_count = 4,
                     const OwnerMap& transform = OwnerMap{}) {
  Target t;
  const Target before = t;
  EXPECT_EQ(t.append(fragment, std::move(bindings), transform, std::nullopt, std::nullopt, tile_count), std::nullopt);
  EXPECT_EQ(t.values, before.values);
  EXPECT_EQ(t.operations, before.operations);
}

TEST(AppendFragment, PassThroughAppendsNothing) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  f.graph.outputs = {a};
  Target t;
  EXPECT_EQ(t.append(f.graph, {id(2)}), ids({2}));
  EXPECT_EQ(t.values.size(), 3u);
  EXPECT_EQ(t.operations.size(), 1u);
}

TEST(AppendFragment, ChainGetsOutputsFirstIdentifiers) {
  // Values a (input), b, c with outputs [c]: c is created first.
  for (bool shared_root : {false, true}) {
    GraphBuilder f(4);
    const MidValueId a = f.input(kType);
    const MidValueId b = f.value(kType);
    const MidValueId c = f.value(kType, shared_root ? std::optional(b) : std::nullopt);
    f.add(gelu(a, b, OperationId(1)));
    f.add(gelu(b, c, OperationId(2)));
    f.graph.outputs = {c};

    Target t;
    auto out = t.append(f.graph, {id(2)});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ids({3}));
    ASSERT_EQ(t.values.size(), 5u);
    const MidValue& new_c = t.values[3];
    const MidValue& new_b = t.values[4];
    EXPECT_EQ(new_c.id, id(3));
    EXPECT_EQ(new_b.id, id(4));
    EXPECT_EQ(new_c.origin, ValueId(c.value));
    EXPECT_EQ(new_b.origin, ValueId(b.value));
    if (shared_root) {
      // The group is rooted at its first value in creation order.
      EXPECT_EQ(new_c.root, id(3));
      EXPECT_EQ(new_b.root, id(3));
    } else {
      EXPECT_EQ(new_c.root, id(3));
      EXPECT_EQ(new_b.root, id(4));
    }
    ASSERT_EQ(t.operations.size(), 3u);
    EXPECT_EQ(t.operations[1], gelu(id(2), id(4), OperationId(1)));
    EXPECT_EQ(t.operations[2], gelu(id(4), id(3), OperationId(2)));
  }
}

TEST(AppendFragment, ViewOfABoundInputJoinsTheTargetStorage) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  const MidValueId view = f.value(kType, a);
  f.add(gelu(a, view));
  f.graph.outputs = {view};
  Target t;
  auto out = t.append(f.graph, {id(1)});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ids({3}));
  EXPECT_EQ(t.values[3].root, id(0));  // t1's root, not t1
}

TEST(AppendFragment, OwnerTransformFollowsTheBinding) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  f.graph.values[a.index()].owners = owners(1);
  const MidValueId b = f.value(kType, a);
  f.graph.values[b.index()].owners = owners(2);
  f.add(gelu(a, b));
  f.graph.outputs = {b};

  // Target rotation 3, fragment rotation 1: the group moves by 2.
  Target t;
  t.values[2].owners = owners(3);
  ASSERT_TRUE(t.append(f.graph, {id(2)}));
  EXPECT_EQ(t.values[3].owners, owners(0));

  // Target rotation 0, fragment rotation 1: the group moves by 3 (mod 4),
  // and takes the target's explicit tile list.
  Target listed;
  listed.values[2].owners = owners(0, Tiles{3, 2, 1, 0});
  ASSERT_TRUE(listed.append(f.graph, {id(2)}));
  EXPECT_EQ(listed.values[3].owners, owners(1, Tiles{3, 2, 1, 0}));
  // The tile list is shared, not copied.
  EXPECT_EQ(listed.values[3].owners.tiles.get(), listed.values[2].owners.tiles.get());
}

TEST(AppendFragment, UnboundGroupsMoveByTheGivenOwners) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  const MidValueId b = f.value(kType);
  f.graph.values[b.index()].owners = owners(2);
  const MidValueId c = f.value(kType);
  f.graph.values[c.index()].owners = owners(0, Tiles{1, 0});
  f.add(operation({MidOperationKind::Add{}}, {a, a}, {b, c}));
  f.graph.outputs = {b, c};

  Target t;
  auto out = t.append(f.graph, {id(0)}, owners(3, Tiles{2, 3, 0, 1}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ids({3, 4}));
  // No list of its own: the given list, rotation 2 + 3 mod 4.
  EXPECT_EQ(t.values[3].owners, owners(1, Tiles{2, 3, 0, 1}));
  // A list of its own: kept, with the given rotation reduced modulo its length.
  EXPECT_EQ(t.values[4].owners, owners(1, Tiles{1, 0}));

  // The identity transform leaves owner maps alone.
  Target identity;
  ASSERT_TRUE(identity.append(f.graph, {id(0)}));
  EXPECT_EQ(identity.values[3].owners, owners(2));
  EXPECT_EQ(identity.values[4].owners, owners(0, Tiles{1, 0}));
}

TEST(AppendFragment, OverridesSourceAndOrigin) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  const MidValueId b = f.value(kType);
  f.add(gelu(a, b, OperationId(1)));
  f.graph.outputs = {b};
  Target t;
  ASSERT_TRUE(t.append(f.graph, {id(0)}, OwnerMap{}, OperationId(7), ValueId(42)));
  EXPECT_EQ(t.values[3].origin, ValueId(42));
  EXPECT_EQ(t.operations[1].source, OperationId(7));
  // Bound target values keep their origin.
  EXPECT_EQ(t.values[0].origin, ValueId(10));
}

TEST(AppendFragment, InconsistentBindingsOfOneStorageGroupFail) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  f.input(kType, "b");
  f.graph.values[1].root = a;
  f.graph.outputs = {a};
  // Different target roots.
  expect_rejected(f.graph, {id(0), id(2)});
  // Same target root, but rotations 0 and 1 give different transforms.
  expect_rejected(f.graph, {id(0), id(1)});
  // Consistent: both bound to t0.
  Target t;
  EXPECT_EQ(t.append(f.graph, {id(0), id(0)}), ids({0}));
}

TEST(AppendFragment, PreconditionsLeaveTheTargetUnchanged) {
  GraphBuilder f(4);
  const MidValueId a = f.input(kType);
  const MidValueId b = f.value(kType);
  f.add(gelu(a, b));
  f.graph.outputs = {b};

  expect_rejected(f.graph, {id(0)}, 0);        // no tiles
  expect_rejected(f.graph, {id(0)}, 2);        // fragment tile count 4 exceeds 2
  expect_rejected(f.graph, {});                // binding count
  expect_rejected(f.graph, {id(0), id(1)});    // binding count
  expect_rejected(f.graph, {id(3)});           // no such target value

  MidGraph other_type = f.graph;
  other_type.values[a.index()].tensor_type = f16({8, 4});
  expect_rejected(other_type, {id(0)});

  MidGraph invalid = f.graph;
  invalid.outputs = {id(9)};
  expect_rejected(invalid, {id(0)});

  // The bound target value must be bound to its own index.
  Target t;
  t.values[1].id = id(2);
  const Target before = t;
  EXPECT_EQ(t.append(f.graph, {id(1)}), std::nullopt);
  EXPECT_EQ(t.values, before.values);

  // New owner maps must be valid on the target's tiles: tile 7 of 4.
  expect_rejected(f.graph, {id(0)}, 4, owners(0, Tiles{7, 0, 1, 2}));
}

}  // namespace
