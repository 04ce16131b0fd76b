// Profile steps (one profiled stretch of a tile program between two cycle
// samples, as stored in the package file) and the cycle profile report that
// pairs a profiled run's samples with them.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

#include "vyr_package/error.hpp"

namespace vyr_package::wire {
// The encoded forms of a profile step (see vyr_package/wire.hpp).
class ProfileStepReader;
class ProfileStepBuilder;
}  // namespace vyr_package::wire

namespace vyr_package::profile {

// Stored as a 16-bit value.
enum class ProfileStepCategory : uint16_t { Exchange = 0, Compute = 1, Sync = 2, Idle = 3 };
// Same numbering as the exchange schedule's activity kinds.
enum class ProfileExchangeKind : uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };

void debug_fmt(vyr_support::DebugWriter& w, ProfileStepCategory category);
void debug_fmt(vyr_support::DebugWriter& w, ProfileExchangeKind kind);

struct ProfileMetadata {
  std::string key;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One busy interval of the tile in the exchange phase a step measures.
struct ProfileExchangeActivity {
  ProfileExchangeKind kind = ProfileExchangeKind::Send;
  uint16_t receivers = 0;
  uint32_t payload_start = 0;  // cycles in the phase's own count
  uint32_t payload_end = 0;
  bool flag = false;

  bool operator==(const ProfileExchangeActivity&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct ProfileStep {
  std::string label;  // "operation.{}" or empty
  std::string kind;   // "exchange", "sync", "idle", ..., or the called symbol
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange;
  uint32_t index = 0;  // runs from sample `index` to sample `index + 1`
  // Exchange phase id with bit 31 set for "exchange" and "sync" steps; the
  // position of the first work item otherwise.
  uint32_t work_ref = 0;
  uint32_t repeat_group = 0;
  ProfileStepCategory category = ProfileStepCategory::Exchange;
  uint32_t scheduled_cycles = 0;

  // Decodes a stored step: Capnp for a malformed pointer or list, Utf8 for a
  // text that is not UTF-8, SchemaEnum for a category above 3 or an activity
  // kind above 2.
  static std::expected<ProfileStep, PackageError> read(const wire::ProfileStepReader& reader);
  // Fills an initialised stored step.
  void write(wire::ProfileStepBuilder& builder) const;

  bool operator==(const ProfileStep&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct CycleSample {
  ProfileStep step;
  uint32_t start = 0;  // sample at the start of the step
  uint32_t end = 0;    // sample at the start of the next step, or after the last

  bool operator==(const CycleSample&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TileProfile {
  uint32_t tile = 0;
  std::vector<CycleSample> samples;

  bool operator==(const TileProfile&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct ProfileReport {
  std::vector<TileProfile> tiles;  // in the order of the application's plans
  uint64_t clock_hz = 0;

  // Writes the report file (one unpacked Cap'n Proto message) and flushes the
  // stream; any failure of the writer or the stream is `Capnp`.
  std::expected<void, PackageError> write(std::ostream& writer) const;

  bool operator==(const ProfileReport&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_package::profile
