// The placement profile: an exact map of every tile's memory after the
// package is built, one labelled byte range per piece of value storage,
// support memory, image data or padding, with the program steps during which
// it is live. This file holds the map's model and the steps that do not
// depend on where placement put the shards: labels, support regions, image
// data the map does not otherwise account for, the order of a tile's ranges
// and their lanes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/place/analysis.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::place::profile {

// First and last addresses of tile memory the map shows.
inline constexpr uint32_t map_start = 0x4C000;
inline constexpr uint32_t map_end = 0xE8000;
// The low placement window, which the program's own storage may use while
// it runs (`low_window`): a support region covering exactly it is live only
// before and after the program. Where the application stops loading
// (`window_ceiling`), the rest of tile memory is a tail.
inline constexpr uint32_t before_program = 0;

// One labelled byte range [start, end) of one tile; bytes from payload_end
// to end are padding or unused capacity. JSON keys in field order.
struct Allocation {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t payload_end = 0;
  uint64_t label = 0;  // index into the profile's labels
  std::string kind;    // "activation", "parameter", "scratch", "padding" or "support"
  uint32_t first = 0;  // first live program step
  uint32_t last = 0;   // last live program step
  std::vector<uint32_t> shards;  // ascending shard ids stored in the range

  bool operator==(const Allocation&) const = default;
};

struct Tile {
  uint16_t logical = 0;
  uint16_t physical = 0;
  std::vector<Allocation> allocations;

  bool operator==(const Tile&) const = default;
};

// Label texts in first-seen order; each text once.
class Labels {
 public:
  // The position of `text`, appending it when it is new.
  uint64_t intern(std::string_view text);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::map<std::string, uint64_t, std::less<>> positions_;
};

struct Profile {
  uint32_t schema_version = 1;
  uint32_t start = map_start;
  uint32_t end = map_end;
  Labels labels;
  std::vector<Tile> tiles;
};

void to_json(nlohmann::ordered_json& j, const Allocation& allocation);
void to_json(nlohmann::ordered_json& j, const Tile& tile);
void to_json(nlohmann::ordered_json& j, const Profile& profile);

// The whole map, tile by tile in the order of `images`: the storage of every
// alias group the final placement put on the tile, its support areas, the
// package's support regions and the image bytes nothing else accounts for.
// A tile is numbered by the board's logical tile of its image's physical id
// (the lowest one holding it). Touches no file.
std::expected<Profile, package::PackageBuildError> collect(const low::LowGraph& graph, const Placement& placement,
                                                           std::span<const memory::MemoryAllocation> regions,
                                                           std::span<const vyr_package::TileImage> images,
                                                           const vyr_target::vyr21::fabric::Topology& topology);

// Writes the map of the final placement into `directory` (created with its
// missing parents): "placement-{pid}.json", the viewer page
// "placement-{pid}.html" and its data folder "placement-{pid}.data". Files
// written before a failure stay.
std::expected<void, package::PackageBuildError> write(const std::filesystem::path& directory,
                                                      const low::LowGraph& graph, const Placement& placement,
                                                      std::span<const memory::MemoryAllocation> regions,
                                                      std::span<const vyr_package::TileImage> images,
                                                      const vyr_target::vyr21::fabric::Topology& topology);

// Writes the data folder (the HTML path with the extension "data": one
// chunk file per 16 tiles) and the viewer page with the summary embedded.
std::expected<void, package::PackageBuildError> write_html(const Profile& profile,
                                                           const std::filesystem::path& html_path);

// The package's named support regions, the same on every tile: each as kind
// "support" over its reserved range, live for the whole program, except one
// that covers exactly the low placement window, which is listed once before
// and once after the program.
void append_support_regions(Tile& tile, std::span<const memory::MemoryAllocation> regions, Labels& labels);

// The bytes of the tile's image (the first image with the tile's physical
// id) that no allocation of the tile covers yet, each once, then the tail
// above the application's load range.
void append_image_data(Tile& tile, std::span<const vyr_package::TileImage> images, Labels& labels);

// Orders a tile's allocations by (first, start, last), equal ones in the
// order they were appended.
void sort_allocations(Tile& tile);

// The tile's allocations dealt into lanes in the tile's order: each goes to
// the first lane where it overlaps nothing, else to a new lane. Every lane
// is in ascending start order; a tile without allocations has one empty
// lane.
std::vector<std::vector<const Allocation*>> allocation_lanes(const Tile& tile);

// Tiles per chunk file of the viewer's data folder.
inline constexpr size_t chunk_size = 16;
// Where the memory elements double in size; the viewer marks it.
inline constexpr uint32_t region_boundary = 0x80000;

// Chunk `k` of the data folder: per tile of the chunk (tiles 16k to
// 16k + 15), its lanes, each a list of allocations in ascending start order.
nlohmann::ordered_json chunk(const Profile& profile, size_t k);

// The number of chunk files of the profile.
size_t chunk_count(const Profile& profile);

// "placement-{pid}": the name of the map's files in the directory, without
// their extensions.
std::string file_stem(uint64_t pid);

// "tiles-{k}.json": the name of chunk `k` in the data folder.
std::string chunk_file_name(uint64_t k);

// What the viewer page carries: the map's bounds and labels and, per tile,
// its numbers and the counts of allocations, lanes and allocations off the
// main lane. Keys in alphabetical order; `directory` is the data folder's
// file name.
nlohmann::ordered_json summary(const Profile& profile, std::string_view directory);

}  // namespace vyr_codegen::place::profile
