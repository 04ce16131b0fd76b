// The application package: the loadable program in memory. For every
// physical tile the image the device loader writes into the tile's SRAM, the
// host-visible tensors and where their bytes live, the host exchange through
// which the host streams data, the register writes that follow loading, the
// cycle-profile plans and a debug map for symbolising program counters.
//
// All records are plain values that own their texts, bytes and lists. Texts
// are UTF-8. Tile addresses, tile ids and register offsets are 32-bit; byte
// offsets and lengths of host buffers are 64-bit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_package/error.hpp"
#include "vyr_package/profile.hpp"

namespace vyr_package {

using profile::ProfileStep;

// The window of tile memory that segments and binding slices may use.
inline constexpr uint32_t tile_memory_start = 0x4C000;
inline constexpr uint32_t tile_memory_size = 0x9C000;
inline constexpr uint32_t tile_memory_end = 0xE8000;
// A `DebugRegion::tile` that means "every tile".
inline constexpr uint32_t all_tiles = 0xFFFFFFFF;
// Bytes of the host exchange command word.
inline constexpr uint64_t command_word_size = 4;
// The bit of `Segment::flags` that marks executable contents.
inline constexpr uint32_t segment_executable = 4;

// One loadable range of tile memory: [address, address + memory_size). The
// bytes past `data` up to `memory_size` load as zero.
struct Segment {
  uint32_t address = 0;
  uint32_t memory_size = 0;
  uint32_t flags = 0;
  std::vector<uint8_t> data;

  bool operator==(const Segment&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TileImage {
  uint32_t physical_tile = 0;
  uint32_t entry_address = 0;       // the bootstrap jump
  uint32_t reserved = 0;            // carried through the file; nothing interprets it
  uint32_t completion_address = 0;  // the completion word
  std::vector<Segment> segments;

  bool operator==(const TileImage&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One contiguous stretch of a binding's host buffer and where it lives.
struct RegionSlice {
  uint32_t tile = 0;  // physical tile id
  uint32_t address = 0;
  uint64_t file_offset = 0;  // offset in the binding's host buffer
  uint64_t length = 0;

  bool operator==(const RegionSlice&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One named host-visible tensor.
struct Binding {
  std::string name;
  std::string element_type;  // "f8f143", "f16", "f32" or "u32"
  std::vector<uint32_t> shape;
  std::vector<RegionSlice> slices;

  // Host-buffer bytes the binding covers: the furthest slice end, 0 without
  // slices; "binding {} file range overflows" past 64 bits.
  std::expected<uint64_t, PackageError> byte_len() const;

  bool operator==(const Binding&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct HostPage {
  uint32_t id = 0;
  uint64_t size = 0;

  bool operator==(const HostPage&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One host copy between a call's input or output buffer and a host page.
struct HostSlice {
  uint32_t page = 0;
  uint64_t page_offset = 0;
  uint64_t host_offset = 0;
  uint64_t length = 0;

  bool operator==(const HostSlice&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct HostCall {
  std::string name;
  uint32_t command = 0;      // written into the command word to start the call
  uint32_t phases = 0;       // host exchange phases stepped through after the command
  uint32_t invocations = 1;  // never 0
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  // Cumulative slice counts per batch: strictly increasing, the last equal to
  // the number of slices, empty without slices.
  std::vector<uint32_t> input_batch_ends;
  std::vector<uint32_t> output_batch_ends;

  bool operator==(const HostCall&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct HostExchange {
  uint32_t startup_mark = 0;
  uint32_t command_page = 0;    // the page holding the command word
  uint64_t command_offset = 0;  // the command word's offset in that page
  std::vector<HostPage> pages;
  std::vector<uint32_t> attach_pages;
  std::vector<HostCall> calls;

  bool operator==(const HostExchange&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct EntryPoint {
  std::string name;
  uint32_t reserved0 = 0;  // carried through the file; nothing interprets them
  uint32_t reserved1 = 0;

  bool operator==(const EntryPoint&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A configuration register write applied after every tile image is loaded.
struct DeviceConfigWrite {
  uint32_t offset = 0;
  uint32_t value = 0;

  bool operator==(const DeviceConfigWrite&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TileProfilePlan {
  uint32_t tile = 0;
  std::vector<ProfileStep> steps;  // the step at position i has index i

  bool operator==(const TileProfilePlan&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct DebugSymbol {
  std::string name;
  uint32_t address = 0;

  bool operator==(const DebugSymbol&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A named address range for symbolisation. Package assembly names them
// "linked executable", "host exchange program", "generated tile program" and
// "exchange row".
struct DebugRegion {
  std::string name;
  uint32_t tile = 0;  // a physical tile id, or `all_tiles`
  uint32_t address = 0;
  uint32_t size = 0;

  bool operator==(const DebugRegion&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

class Application;

// The output binding that package assembly adds for the completion word of
// the first tile.
inline constexpr std::string_view completion_output = "completion";

// Where an output binding's bytes start in the output buffer of a run.
struct OutputLocation {
  const Binding* binding = nullptr;
  uint64_t offset = 0;
};

class Application {
 public:
  std::string compiler_version;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;  // laid back to back in a run's output buffer
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  // The empty application of compiler version "0.1.0".
  static Application make();

  // Checks every structural rule and returns the first broken one as
  // `Invalid`. Read-only.
  std::expected<void, PackageError> validate() const;

  // Validates the application and writes it as one unpacked Cap'n Proto
  // message; the stream is flushed. On a validation failure nothing is
  // written. The caller owns (and closes) the stream.
  std::expected<void, PackageError> write(std::ostream& writer) const;
  // Reads one message (nothing past it) and returns the application once it
  // has passed validation.
  static std::expected<Application, PackageError> read(std::istream& reader);
  // The same from the file at the path, read in place where the file can be
  // mapped, so that reading holds little beyond the application itself. A
  // file that cannot be opened is `Io`.
  static std::expected<Application, PackageError> read_path(const std::filesystem::path& path);

  // The flat memory image of a tile, from its lowest segment address.
  std::expected<std::vector<uint8_t>, PackageError> tile_image(uint32_t physical_tile) const;
  // "name+0x{offset}" of the symbol or debug region a program counter lies in.
  std::optional<std::string> symbolize_pc(uint32_t tile, uint32_t pc) const;
  // The output binding with that name and its offset in a run's output
  // buffer: the bytes of the outputs before it, the completion word aside.
  std::expected<OutputLocation, PackageError> output_binding(std::string_view name) const;

  // Pairs a profiled run's output bytes with the profile plans' steps.
  std::expected<profile::ProfileReport, PackageError> profile_report(std::span<const uint8_t> output,
                                                                     uint64_t clock_hz) const;

  bool operator==(const Application&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Checks one list of cumulative batch ends of a host call against the number
// of slices of that kind ("input" or "output").
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<uint32_t>& batch_ends, size_t slice_count);

}  // namespace vyr_package
