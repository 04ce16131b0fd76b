/*
 * Gives the profile records their debug text, copies profile steps to and from the Cap'n Proto
 * schema, writes a whole profile report as one message, and builds that report from a profiled
 * run's output. Reading a step checks both enum fields against the highest raw value accepted and
 * turns any other into a schema_enum error; text failures from wire::read_text are returned as
 * they are. Application::profile_report finds the "profile.cycles" output binding, picks one slice
 * per tile, and cuts each plan's cycle counters out of the output bytes, pairing step i with
 * counters i and i + 1.
 */
#include "vyr_package/profile.hpp"

#include <ostream>

#include "vyr_package/wire.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_package::profile {

namespace {

template <class T>
using Result = std::expected<T, PackageError>;

// The highest raw values read accepts for a step category and an exchange activity kind; anything
// above is reported with its number.
constexpr uint16_t last_category = 3;
constexpr uint16_t last_exchange_kind = 2;

}  // namespace

// Known categories print their bare name; a value outside the enumerators, which a cast can
// produce, falls out of the switch and prints as ProfileStepCategory(n).
void debug_fmt(vyr_support::DebugWriter& w, ProfileStepCategory category) {
  switch (category) {
    case ProfileStepCategory::Exchange: w.write("Exchange"); return;
    case ProfileStepCategory::Compute: w.write("Compute"); return;
    case ProfileStepCategory::Sync: w.write("Sync"); return;
    case ProfileStepCategory::Idle: w.write("Idle"); return;
  }
  w.tuple("ProfileStepCategory").field(static_cast<uint16_t>(category)).finish();
}

// Same scheme as the category form: bare names for known kinds, ProfileExchangeKind(n) for any
// other value.
void debug_fmt(vyr_support::DebugWriter& w, ProfileExchangeKind kind) {
  switch (kind) {
    case ProfileExchangeKind::Send: w.write("Send"); return;
    case ProfileExchangeKind::Receive: w.write("Receive"); return;
    case ProfileExchangeKind::PartnerBusy: w.write("PartnerBusy"); return;
  }
  w.tuple("ProfileExchangeKind").field(static_cast<uint16_t>(kind)).finish();
}

void ProfileMetadata::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProfileMetadata").field("key", key).field("value", value).finish();
}

void ProfileExchangeActivity::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProfileExchangeActivity")
      .field("kind", kind)
      .field("receivers", receivers)
      .field("payload_start", payload_start)
      .field("payload_end", payload_end)
      .field("flag", flag)
      .finish();
}

// Fields print in this order, which debug-form expectations depend on; metadata and exchange print
// as lists of their own records.
void ProfileStep::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProfileStep")
      .field("label", label)
      .field("kind", kind)
      .field("metadata", metadata)
      .field("exchange", exchange)
      .field("index", index)
      .field("work_ref", work_ref)
      .field("repeat_group", repeat_group)
      .field("category", category)
      .field("scheduled_cycles", scheduled_cycles)
      .finish();
}

void CycleSample::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("CycleSample").field("step", step).field("start", start).field("end", end).finish();
}

void TileProfile::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TileProfile").field("tile", tile).field("samples", samples).finish();
}

void ProfileReport::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProfileReport").field("tiles", tiles).field("clock_hz", clock_hz).finish();
}

// Scalars first, then texts through wire::text, then the two lists: each init call sizes its list
// up front, so the count is cast to the unsigned the builder takes and every entry is filled by
// position.
void ProfileStep::write(wire::ProfileStepBuilder& b) const {
  b.setIndex(index);
  b.setWorkRef(work_ref);
  b.setRepeatGroup(repeat_group);
  b.setCategory(static_cast<schema::ProfileStepCategory>(category));
  b.setScheduledCycles(scheduled_cycles);
  b.setLabel(wire::text(label));
  b.setKind(wire::text(kind));
  auto entries = b.initMetadata(static_cast<unsigned>(metadata.size()));
  for (size_t i = 0; i < metadata.size(); ++i) {
    entries[static_cast<unsigned>(i)].setKey(wire::text(metadata[i].key));
    entries[static_cast<unsigned>(i)].setValue(wire::text(metadata[i].value));
  }
  auto activities = b.initExchange(static_cast<unsigned>(exchange.size()));
  for (size_t i = 0; i < exchange.size(); ++i) {
    const ProfileExchangeActivity& activity = exchange[i];
    auto a = activities[static_cast<unsigned>(i)];
    a.setKind(static_cast<schema::ProfileExchangeKind>(activity.kind));
    a.setReceivers(activity.receivers);
    a.setPayloadStart(activity.payload_start);
    a.setPayloadEnd(activity.payload_end);
    a.setFlag(activity.flag);
  }
}

// Fields are read in a fixed order and the first failure ends the read: label, category, kind,
// then per metadata entry the key before the value, then each activity's kind. The plain numbers
// are copied last without checks.
Result<ProfileStep> ProfileStep::read(const wire::ProfileStepReader& r) {
  return wire::catching<ProfileStep>([&]() -> Result<ProfileStep> {
    ProfileStep step;
    auto label = wire::read_text(r.getLabel());
    if (!label) return std::unexpected(std::move(label.error()));
    step.label = std::move(*label);
    auto category = static_cast<uint16_t>(r.getCategory());
    // A stored category of 7, for example, returns schema_enum(7), whose message says the value
    // was not present in the schema.
    if (category > last_category) return std::unexpected(PackageError::schema_enum(category));
    step.category = static_cast<ProfileStepCategory>(category);
    auto kind = wire::read_text(r.getKind());
    if (!kind) return std::unexpected(std::move(kind.error()));
    step.kind = std::move(*kind);
    auto entries = r.getMetadata();
    // Reserving from the list sizes avoids regrowth; on a failure partway the partial step is
    // dropped with the error.
    step.metadata.reserve(entries.size());
    for (auto e : entries) {
      auto key = wire::read_text(e.getKey());
      if (!key) return std::unexpected(std::move(key.error()));
      auto value = wire::read_text(e.getValue());
      if (!value) return std::unexpected(std::move(value.error()));
      step.metadata.push_back({std::move(*key), std::move(*value)});
    }
    auto activities = r.getExchange();
    step.exchange.reserve(activities.size());
    for (auto a : activities) {
      auto activity_kind = static_cast<uint16_t>(a.getKind());
      if (activity_kind > last_exchange_kind) return std::unexpected(PackageError::schema_enum(activity_kind));
      step.exchange.push_back({static_cast<ProfileExchangeKind>(activity_kind), a.getReceivers(), a.getPayloadStart(),
                               a.getPayloadEnd(), a.getFlag()});
    }
    step.index = r.getIndex();
    step.work_ref = r.getWorkRef();
    step.repeat_group = r.getRepeatGroup();
    step.scheduled_cycles = r.getScheduledCycles();
    return step;
  });
}

// Builds the root Profile with the format version and clock rate, then for each tile a sample list
// sized up front; each sample stores its start and end cycles and its step through
// ProfileStep::write. Nothing is written until the whole message is built.
std::expected<void, PackageError> ProfileReport::write(std::ostream& writer) const {
  return wire::catching<void>([&]() -> std::expected<void, PackageError> {
    capnp::MallocMessageBuilder message(wire::first_segment_words, capnp::AllocationStrategy::GROW_HEURISTICALLY);
    auto root = message.initRoot<schema::Profile>();
    root.setFormatVersion(wire::format_version);
    root.setClockHz(clock_hz);
    auto out_tiles = root.initTiles(static_cast<unsigned>(tiles.size()));
    for (size_t i = 0; i < tiles.size(); ++i) {
      const TileProfile& tile = tiles[i];
      auto t = out_tiles[static_cast<unsigned>(i)];
      t.setTile(tile.tile);
      auto samples = t.initSamples(static_cast<unsigned>(tile.samples.size()));
      for (size_t k = 0; k < tile.samples.size(); ++k) {
        const CycleSample& sample = tile.samples[k];
        auto s = samples[static_cast<unsigned>(k)];
        s.setStartCycle(sample.start);
        s.setEndCycle(sample.end);
        wire::ProfileStepBuilder step(s.initStep());
        sample.step.write(step);
      }
    }
    wire::write_message(writer, message);
    return {};
  });
}

}  // namespace vyr_package::profile

namespace vyr_package {

// The located offset is the byte count of the outputs laid before this binding, so the slice
// offsets below are relative to it within the whole output buffer.
std::expected<profile::ProfileReport, PackageError> Application::profile_report(std::span<const uint8_t> output,
                                                                                uint64_t clock_hz) const {
  auto located = output_binding("profile.cycles");
  if (!located) return std::unexpected(std::move(located.error()));
  const Binding& binding = *located->binding;

  // The later of two slices naming one tile wins.
  vyr_support::HashMap<uint32_t, const RegionSlice*> by_tile;
  // Assignment overwrites, so with two slices for tile 3 the map keeps the second.
  for (const RegionSlice& slice : binding.slices) by_tile[slice.tile] = &slice;

  profile::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(profile_tiles.size());
  // Every plan must find a slice; report tiles follow the order of profile_tiles, and slices for
  // tiles with no plan are ignored.
  for (const TileProfilePlan& plan : profile_tiles) {
    auto found = by_tile.find(plan.tile);
    if (found == by_tile.end()) {
      return std::unexpected(PackageError::invalid(fmt::format("cycle profile has no slice for tile {}", plan.tile)));
    }
    const RegionSlice& slice = *found->second;
    // n steps need n + 1 32-bit counters because step i runs from counter i to counter i + 1: 3
    // steps need 4 counters, 16 bytes.
    uint64_t expected = 4 * (static_cast<uint64_t>(plan.steps.size()) + 1);
    if (slice.length != expected) {
      return std::unexpected(PackageError::invalid(
          fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.tile, slice.length, expected)));
    }
    // Both sums are checked so a wrapped range cannot pass the size test; binding offset 8 and
    // file offset 4 with length 16 cover bytes 12 to 28, which the output must hold.
    auto start = vyr_support::checked_add(located->offset, slice.file_offset);
    auto end = start ? vyr_support::checked_add(*start, slice.length) : std::nullopt;
    if (!end) return std::unexpected(PackageError::invalid("profile output range overflow"));
    if (*end > output.size()) return std::unexpected(PackageError::invalid("profile binding exceeds runtime output"));

    // Reads counter i at start + 4i, least significant byte first: bytes 0x10, 0, 0, 0 give 16.
    auto sample = [&](size_t i) {
      const uint8_t* p = output.data() + *start + 4 * i;
      return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
    };
    profile::TileProfile tile{plan.tile, {}};
    tile.samples.reserve(plan.steps.size());
    // Each step is copied into its sample; the last step's end is the extra counter, so sample(i +
    // 1) stays inside the slice checked above.
    for (size_t i = 0; i < plan.steps.size(); ++i) tile.samples.push_back({plan.steps[i], sample(i), sample(i + 1)});
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace vyr_package
