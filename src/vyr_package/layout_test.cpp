// The schemas must give every struct exactly the size and every field exactly
// the position the file formats fix.
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include "vyr_package/wire.hpp"

namespace {

using namespace vyr_package;

// One expected or measured field placement; describe() turns it into a string, so a mismatch
// prints every part at once.
struct Field {
  std::string name;
  // "data" fields: byte offset (bit offset for bools) and width in bits;
  // "pointer" fields: the pointer index.
  std::string section;
  // For data fields this is a byte offset, or a bit offset for bools; for pointer fields it is the
  // pointer index.
  uint32_t position;
  // Stays 0 for pointer fields, both in the expected lists built by p() and in actual().
  uint32_t bits = 0;
};

// The expected shape of one struct: its data section size in 8-byte words, its pointer count and
// its fields in the order getFields lists them.
struct Layout {
  capnp::StructSchema schema;
  uint16_t data_words;
  uint16_t pointers;
  std::vector<Field> fields;
};

// Maps the field types used in these schemas to their width in bits; any other type gets 0, which
// actual() reads as a pointer slot.
uint32_t width_bits(capnp::Type type) {
  switch (type.which()) {
    case capnp::schema::Type::BOOL: return 1;
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM: return 16;
    case capnp::schema::Type::UINT32: return 32;
    case capnp::schema::Type::UINT64: return 64;
    default: return 0;
  }
}

// Builds a Field from the schema's slot, which stores offsets in units of the field's own width.
Field actual(capnp::StructSchema::Field field) {
  auto slot = field.getProto().getSlot();
  uint32_t bits = width_bits(field.getType());
  if (bits == 0) return {field.getProto().getName(), "pointer", slot.getOffset()};
  // Converts the slot offset to bytes, except for bools, which keep their bit offset. For example,
  // a UInt32 at slot 2 sits at byte 2 * 32 / 8 = 8, and a UInt64 at slot 1 also sits at byte 8.
  uint32_t position = bits == 1 ? slot.getOffset() : slot.getOffset() * bits / 8;
  return {field.getProto().getName(), "data", position, bits};
}

std::string describe(const Field& f) { return fmt::format("{} {} {} {}", f.name, f.section, f.position, f.bits); }

TEST(SchemaLayout, StructSizesAndFieldPositions) {
  using capnp::Schema;
  // d() builds a data field from a byte position and width; p() builds a pointer field from its
  // index.
  auto d = [](std::string name, uint32_t byte, uint32_t bits) { return Field{std::move(name), "data", byte, bits}; };
  auto p = [](std::string name, uint32_t index) { return Field{std::move(name), "pointer", index}; };
  // In ExchangeActivity, flag is given as bit 96, which is the first bit of byte 12 in its two
  // data words.
  const Layout layouts[] = {
      {Schema::from<schema::Application>(),
       2,
       12,
       {d("formatVersion", 0, 32), p("compilerVersion", 0), p("target", 1), d("tileMemoryBase", 4, 32),
        d("tileMemorySize", 8, 32), p("tiles", 2), p("inputs", 3), p("outputs", 4), p("weights", 5),
        p("hostExchange", 6), p("entryPoints", 7), p("deviceConfigWrites", 8), p("profileTiles", 9),
        p("debugSymbols", 10), p("debugRegions", 11)}},
      {Schema::from<schema::TileImage>(),
       2,
       1,
       {d("physicalTile", 0, 32), d("entryAddress", 4, 32), d("reserved", 8, 32), d("completionAddress", 12, 32),
        p("segments", 0)}},
      {Schema::from<schema::Segment>(),
       2,
       1,
       {d("address", 0, 32), d("memorySize", 4, 32), d("flags", 8, 32), p("data", 0)}},
      {Schema::from<schema::Binding>(), 0, 4, {p("name", 0), p("elementType", 1), p("shape", 2), p("slices", 3)}},
      {Schema::from<schema::RegionSlice>(),
       3,
       0,
       {d("tile", 0, 32), d("address", 4, 32), d("fileOffset", 8, 64), d("length", 16, 64)}},
      {Schema::from<schema::HostExchange>(),
       2,
       3,
       {d("startupMark", 0, 32), d("commandPage", 4, 32), d("commandOffset", 8, 64), p("pages", 0), p("attachPages", 1),
        p("calls", 2)}},
      {Schema::from<schema::HostPage>(), 2, 0, {d("id", 0, 32), d("size", 8, 64)}},
      {Schema::from<schema::HostCall>(),
       2,
       5,
       {d("command", 0, 32), d("phases", 4, 32), d("invocations", 8, 32), p("name", 0), p("inputSlices", 1),
        p("outputSlices", 2), p("inputBatchEnds", 3), p("outputBatchEnds", 4)}},
      {Schema::from<schema::HostSlice>(),
       4,
       0,
       {d("page", 0, 32), d("pageOffset", 8, 64), d("hostOffset", 16, 64), d("length", 24, 64)}},
      {Schema::from<schema::EntryPoint>(), 1, 1, {d("reserved0", 0, 32), d("reserved1", 4, 32), p("name", 0)}},
      {Schema::from<schema::DeviceConfigWrite>(), 1, 0, {d("offset", 0, 32), d("value", 4, 32)}},
      {Schema::from<schema::TileProfilePlan>(), 1, 1, {d("tile", 0, 32), p("steps", 0)}},
      {Schema::from<schema::DebugSymbol>(), 1, 1, {d("address", 0, 32), p("name", 0)}},
      {Schema::from<schema::DebugRegion>(),
       2,
       1,
       {d("tile", 0, 32), d("address", 4, 32), d("size", 8, 32), p("name", 0)}},
      {Schema::from<schema::ProfileStep>(),
       3,
       4,
       {d("index", 0, 32), d("workRef", 4, 32), d("repeatGroup", 8, 32), d("category", 12, 16),
        d("scheduledCycles", 16, 32), p("label", 0), p("kind", 1), p("metadata", 2), p("exchange", 3)}},
      {Schema::from<schema::MetadataEntry>(), 0, 2, {p("key", 0), p("value", 1)}},
      {Schema::from<schema::ExchangeActivity>(),
       2,
       0,
       {d("kind", 0, 16), d("receivers", 2, 16), d("payloadStart", 4, 32), d("payloadEnd", 8, 32), d("flag", 96, 1)}},
      {Schema::from<schema::Profile>(), 2, 1, {d("formatVersion", 0, 32), d("clockHz", 8, 64), p("tiles", 0)}},
      {Schema::from<schema::TileProfile>(), 1, 1, {d("tile", 0, 32), p("samples", 0)}},
      {Schema::from<schema::CycleSample>(), 1, 1, {d("startCycle", 0, 32), d("endCycle", 4, 32), p("step", 0)}},
  };
  // The display name in the trace shows which struct a failed expectation belongs to.
  for (const Layout& layout : layouts) {
    auto node = layout.schema.getProto();
    SCOPED_TRACE(std::string(node.getDisplayName().cStr()));
    // Data words are 8 bytes each, so Application's 2 words hold 16 bytes, enough for
    // tileMemorySize at bytes 8 to 11.
    EXPECT_EQ(node.getStruct().getDataWordCount(), layout.data_words);
    EXPECT_EQ(node.getStruct().getPointerCount(), layout.pointers);
    auto fields = layout.schema.getFields();
    // ASSERT stops the test when the counts differ, so the indexing below stays in range.
    ASSERT_EQ(fields.size(), layout.fields.size());
    for (size_t i = 0; i < layout.fields.size(); ++i) {
      // Fields are compared pairwise by position in the list, so declaring the same fields in
      // another order also fails.
      EXPECT_EQ(describe(actual(fields[static_cast<unsigned>(i)])), describe(layout.fields[i]));
    }
  }
}

// Every field of the listed structs must have no explicit default, except HostCall.invocations,
// whose default must be 1.
TEST(SchemaLayout, OnlyInvocationsHasANonZeroDefault) {
  for (auto schema : {capnp::Schema::from<schema::Application>(), capnp::Schema::from<schema::TileImage>(),
                      capnp::Schema::from<schema::Segment>(), capnp::Schema::from<schema::RegionSlice>(),
                      capnp::Schema::from<schema::HostExchange>(), capnp::Schema::from<schema::HostPage>(),
                      capnp::Schema::from<schema::HostCall>(), capnp::Schema::from<schema::HostSlice>(),
                      capnp::Schema::from<schema::EntryPoint>(), capnp::Schema::from<schema::DeviceConfigWrite>(),
                      capnp::Schema::from<schema::TileProfilePlan>(), capnp::Schema::from<schema::DebugSymbol>(),
                      capnp::Schema::from<schema::DebugRegion>(), capnp::Schema::from<schema::ProfileStep>(),
                      capnp::Schema::from<schema::ExchangeActivity>(), capnp::Schema::from<schema::Profile>(),
                      capnp::Schema::from<schema::TileProfile>(), capnp::Schema::from<schema::CycleSample>()}) {
    for (auto field : schema.getFields()) {
      auto slot = field.getProto().getSlot();
      std::string name =
          fmt::format("{}.{}", schema.getProto().getDisplayName().cStr(), field.getProto().getName().cStr());
      SCOPED_TRACE(name);
      // The display name carries a file prefix, so the field is matched by suffix.
      bool invocations = name.ends_with("HostCall.invocations");
      // Also fails if invocations ever loses its explicit default.
      EXPECT_EQ(slot.getHadExplicitDefault(), invocations);
      if (invocations) {
        // Read as UInt32, the type that invocations has in the layout test above.
        EXPECT_EQ(slot.getDefaultValue().getUint32(), 1u);
      }
    }
  }
}

// Checks the enumerant names at fixed ordinals, and that the C++ profile enums share their numbers
// with the schema enums, so values cast between them keep their meaning.
TEST(SchemaLayout, EnumerationValues) {
  auto category = capnp::Schema::from<schema::ProfileStepCategory>().getEnumerants();
  ASSERT_EQ(category.size(), 4u);
  EXPECT_EQ(category[0].getProto().getName(), "exchange");
  EXPECT_EQ(category[3].getProto().getName(), "idle");
  auto kind = capnp::Schema::from<schema::ProfileExchangeKind>().getEnumerants();
  ASSERT_EQ(kind.size(), 3u);
  EXPECT_EQ(kind[2].getProto().getName(), "partnerBusy");
  // Both sides are cast to uint16_t, the 16-bit width that enum fields have in the layout.
  EXPECT_EQ(static_cast<uint16_t>(profile::ProfileStepCategory::Idle),
            static_cast<uint16_t>(schema::ProfileStepCategory::IDLE));
  EXPECT_EQ(static_cast<uint16_t>(profile::ProfileExchangeKind::PartnerBusy),
            static_cast<uint16_t>(schema::ProfileExchangeKind::PARTNER_BUSY));
}

}  // namespace
