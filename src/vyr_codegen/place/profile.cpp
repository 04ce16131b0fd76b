/*
 * Builds a per-tile map of memory after placement and writes it out as JSON plus a viewer page.
 * collect turns each tile image into a Tile. It fills the tile with the storage of the alias
 * groups placed on it (through TileStorage), then auxiliary areas, support regions and leftover
 * image bytes, and finally sorts it. All label texts go through one shared Labels, so each
 * allocation carries only an index into it. write calls collect before creating any file, writes
 * the full JSON, then has write_html split the tiles into chunk files and embed a summary in the
 * page; allocation_lanes supplies the rows both of these use.
 */
#include "vyr_codegen/place/profile.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "vyr_codegen/estimate/memory_profile/viewer.hpp"
#include "vyr_codegen/place/profile/viewer.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/write_file.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::place::profile {

// The map's transparent comparator lets a string_view be looked up without building a string. A
// new text's position is its index in texts_, so interning "a", "b", "a" yields 0, 1, 0.
uint64_t Labels::intern(std::string_view text) {
  if (auto found = positions_.find(text); found != positions_.end()) return found->second;
  const uint64_t position = texts_.size();
  texts_.emplace_back(text);
  positions_.emplace(std::string(text), position);
  return position;
}

// ordered_json keeps insertion order, so keys come out in field order; label is written as a
// number indexing the profile's label array, not as text.
void to_json(nlohmann::ordered_json& j, const Allocation& a) {
  j = nlohmann::ordered_json::object();
  j["start"] = a.start;
  j["end"] = a.end;
  j["payload_end"] = a.payload_end;
  j["label"] = a.label;
  j["kind"] = a.kind;
  j["first"] = a.first;
  j["last"] = a.last;
  j["shards"] = a.shards;
}

void to_json(nlohmann::ordered_json& j, const Tile& tile) {
  j = nlohmann::ordered_json::object();
  j["logical"] = tile.logical;
  j["physical"] = tile.physical;
  j["allocations"] = tile.allocations;
}

void to_json(nlohmann::ordered_json& j, const Profile& profile) {
  j = nlohmann::ordered_json::object();
  j["schema_version"] = profile.schema_version;
  j["start"] = profile.start;
  j["end"] = profile.end;
  // Label texts go out once as a plain array; every allocation's label number indexes into it.
  j["labels"] = profile.labels.texts();
  j["tiles"] = profile.tiles;
}

namespace {

Allocation support(uint32_t start, uint32_t end, uint32_t payload_end, uint64_t label, uint32_t first,
                   uint32_t last) {
  return Allocation{start, end, payload_end, label, "support", first, last, {}};
}

}  // namespace

void append_support_regions(Tile& tile, std::span<const memory::MemoryAllocation> regions, Labels& labels) {
  for (const memory::MemoryAllocation& region : regions) {
    const uint64_t label = labels.intern(region.name);
    // reserved is the range drawn for the region; range.second becomes payload_end, so bytes from
    // there to the reserved end show as unused capacity.
    const auto [start, end] = region.reserved;
    const uint32_t payload_end = region.range.second;
    // A region covering exactly the low window becomes two one-step entries, at before_program and
    // at after_program, so the window shows as occupied by support only at those two steps and
    // free while the program runs.
    if (start == low_window.first && end == low_window.second) {
      tile.allocations.push_back(support(start, end, payload_end, label, before_program, before_program));
      tile.allocations.push_back(support(start, end, payload_end, label, after_program, after_program));
    } else {
      tile.allocations.push_back(support(start, end, payload_end, label, before_program, after_program));
    }
  }
}

void append_image_data(Tile& tile, std::span<const vyr_package::TileImage> images, Labels& labels) {
  std::vector<memory::Range> covered;
  // covered starts from every range already on the tile, so this must run after storage, auxiliary
  // and support ranges have been appended, or image bytes they hold would be listed again.
  covered.reserve(tile.allocations.size());
  for (const Allocation& a : tile.allocations) covered.emplace_back(a.start, a.end);
  covered = memory::merge_ranges(std::move(covered));

  // Only the first image whose physical id matches is used; with no match, only the tail is
  // appended.
  const auto image = std::find_if(images.begin(), images.end(), [&](const vyr_package::TileImage& i) {
    return i.physical_tile == tile.physical;
  });
  if (image != images.end()) {
    const uint64_t label = labels.intern("Per-tile image data / host descriptors");
    for (const vyr_package::Segment& segment : image->segments) {
      // A segment reaching past the address space ends with it.
      const uint32_t end = vyr_support::saturating_add(segment.address, segment.memory_size);
      // Each gap becomes a support entry whose payload_end equals its end; adding it to covered
      // and merging again stops a later, overlapping segment from listing the same bytes twice.
      for (const auto& [start, piece_end] : memory::uncovered_ranges(segment.address, end, covered)) {
        tile.allocations.push_back(support(start, piece_end, piece_end, label, before_program, after_program));
        covered.emplace_back(start, piece_end);
      }
      covered = memory::merge_ranges(std::move(covered));
    }
  }
  // The tail is appended whether or not an image matched; its payload_end equals its start, so the
  // whole range reads as padding.
  const uint64_t tail = labels.intern("Outside application load range");
  tile.allocations.push_back(
      Allocation{window_ceiling, map_end, window_ceiling, tail, "padding", before_program, after_program, {}});
}

namespace {

using low::graph::ShardDefinition;

// Reads the final placement of one tile.
class TileStorage {
 public:
  TileStorage(const low::LowGraph& graph, const Placement& placement, const AllocationAnalysis& analysis,
              const TileAllocations& groups, const std::map<uint32_t, const mid::MidInput*>& inputs)
      : graph_(graph), placement_(placement), analysis_(analysis), groups_(groups), inputs_(inputs) {}

  // The group's members, ascending.
  const std::vector<uint32_t>& members(uint32_t root) const {
    const auto found = groups_.groups.find(root);
    // A root with no entry or an empty member list aborts the build, because base() takes front()
    // of this list.
    if (found == groups_.groups.end() || found->second.empty()) {
      vyr_support::fatal(fmt::format("placement profile: alias group {} is not in the allocation analysis", root));
    }
    return found->second;
  }

  // Where the group's offset-0 point lies.
  uint32_t base(uint32_t root) const {
    const uint32_t first = members(root).front();
    const auto address = placement_.addresses.find(low::graph::BlockValueId(first));
    if (address == placement_.addresses.end()) {
      vyr_support::fatal(fmt::format("placement profile: shard {} has no placed address", first));
    }
    // The first member's placed address minus its offset within the group; an address of 0x90040
    // at offset 0x40 gives base 0x90000.
    return address->second - analysis_.offsets.at(first);
  }

  // Appends the ranges of one request.
  PlacementResult<void> append(const AllocationRequest& request, Tile& tile, Labels& labels) const {
    if (request.members.empty()) vyr_support::fatal("placement profile: an allocation request without members");
    const uint32_t first_base = base(request.members.front().root);
    uint32_t span = request.bytes;
    // A banked request whose first group lies at or above high_region spans stride times member
    // count instead of its byte count: stride 0x100 with 3 members gives 0x300.
    if (request.banked_stride && first_base >= high_region) {
      const auto strided = vyr_support::checked_mul<uint32_t>(*request.banked_stride,
                                                              static_cast<uint32_t>(request.members.size()));
      if (!strided) return std::unexpected(PlacementError::overflow());
      span = *strided;
    }
    const auto request_end = vyr_support::checked_add<uint32_t>(first_base, span);
    if (!request_end) return std::unexpected(PlacementError::overflow());

    for (size_t i = 0; i < request.members.size(); ++i) {
      const uint32_t root = request.members[i].root;
      const std::vector<uint32_t>& group = members(root);
      const uint32_t start = base(root);
      // Each member's entry runs to the next member's base, the last one's to request_end.
      const uint32_t next = i + 1 < request.members.size() ? base(request.members[i + 1].root) : *request_end;
      auto full = allocation_bytes(graph_, group, analysis_.offsets, analysis_.requirements.at(root));
      if (!full) return std::unexpected(std::move(full.error()));
      // The same size computed with a default requirement gives the payload; the bytes between
      // payload_end and end are drawn as padding inside the entry.
      auto payload = allocation_bytes(graph_, group, analysis_.offsets, PlacementRequirement{});
      if (!payload) return std::unexpected(std::move(payload.error()));
      const auto end = vyr_support::checked_add<uint32_t>(start, *full);
      const auto payload_end = vyr_support::checked_add<uint32_t>(start, *payload);
      if (!end || !payload_end) return std::unexpected(PlacementError::overflow());

      const auto [kind, label_base] = describe(group);
      const low::graph::BlockValue& shard = graph_.graph->shards.at(group.front());
      const auto& type = shard.tensor_type;
      // The group's description is joined with the first shard's precision, dimensions and memory
      // class; identical texts share one label index.
      const uint64_t label =
          labels.intern(fmt::format("{}\n{} [{}] · {}", label_base, vyr_support::debug(type.format.precision),
                                    fmt::join(type.shape.dims, ", "), vyr_support::debug(type.format.layout.memory_class)));
      tile.allocations.push_back(Allocation{start, *end, *payload_end, label, kind, request.lifetime.first,
                                            request.lifetime.last, group});
      // Storage that stops short of the next member leaves a gap that becomes its own padding
      // entry with the request's lifetime, e.g. end 0x900C0 and next 0x90100 give padding
      // 0x900C0–0x90100.
      if (*end < next) {
        tile.allocations.push_back(Allocation{*end, next, *end, labels.intern("Repeat stride padding"), "padding",
                                              request.lifetime.first, request.lifetime.last, {}});
      }
    }
    return {};
  }

 private:
  // The kind and label base of a group: its first member that views a graph
  // input, else its first member's definition.
  std::pair<std::string, std::string> describe(const std::vector<uint32_t>& group) const {
    for (uint32_t member : group) {
      // The first member that views a graph input decides: Parameter inputs give "parameter",
      // every other input kind "activation", named after the input.
      if (auto input = inputs_.find(member); input != inputs_.end()) {
        const bool parameter = input->second->kind == graph::InputKind::Parameter;
        return {parameter ? "parameter" : "activation", input->second->name};
      }
    }
    const ShardDefinition& definition = graph_.graph->shards.at(group.front()).definition;
    if (const auto* value = std::get_if<ShardDefinition::Value>(&definition.value)) {
      const mid::MidValue& mid_value = graph_.graph->values.at(value->value.index());
      return {"activation", fmt::format("value {} · origin {}", value->value.value, mid_value.origin.value)};
    }
    // Any other definition kind is "scratch", labelled with its debug text.
    return {"scratch", vyr_support::debug(definition)};
  }

  // Only references are held, so a TileStorage must not outlive the objects passed in; collect
  // builds one per tile inside its loop.
  const low::LowGraph& graph_;
  const Placement& placement_;
  const AllocationAnalysis& analysis_;
  const TileAllocations& groups_;
  const std::map<uint32_t, const mid::MidInput*>& inputs_;
};

// The lowest logical tile that holds physical tile `physical`.
std::optional<uint16_t> logical_tile(const vyr_target::vyr21::fabric::Topology& topology, uint16_t physical) {
  const auto& ids = topology.physical();
  const auto found = std::find(ids.begin(), ids.end(), physical);
  if (found == ids.end()) return std::nullopt;
  // The logical id is the position of the first matching entry in topology.physical().
  return static_cast<uint16_t>(found - ids.begin());
}

}  // namespace

std::expected<Profile, package::PackageBuildError> collect(const low::LowGraph& graph, const Placement& placement,
                                                           std::span<const memory::MemoryAllocation> regions,
                                                           std::span<const vyr_package::TileImage> images,
                                                           const vyr_target::vyr21::fabric::Topology& topology) {
  using package::PackageBuildError;
  auto analysis = analyze_allocations(graph);
  if (!analysis) return std::unexpected(PackageBuildError::placement(std::move(analysis.error())));

  // Which graph input each shard views; a later input wins.
  std::map<uint32_t, const mid::MidInput*> inputs;
  for (const mid::MidInput& input : graph.graph->inputs) {
    if (input.value.index() >= graph.graph->views.size()) continue;
    // Inputs whose value index has no view list are skipped; every shard that views an input maps
    // to it, and a later input overwrites an earlier one.
    for (const auto& view : graph.graph->views[input.value.index()]) inputs[view.shard.value] = &input;
  }

  Profile profile;
  for (const vyr_package::TileImage& image : images) {
    // A physical id that does not fit in uint16_t ends collection with an integer error.
    const auto physical = vyr_support::checked_cast<uint16_t>(image.physical_tile);
    if (!physical) return std::unexpected(PackageBuildError::integer());
    const auto logical = logical_tile(topology, *physical);
    if (!logical) {
      return std::unexpected(
          PackageBuildError::invalid(fmt::format("tile image of physical tile {} is not on the board", *physical)));
    }
    profile.tiles.push_back(Tile{*logical, *physical, {}});
  }

  for (Tile& tile : profile.tiles) {
    // A tile the lowered program does not use holds no value storage.
    if (tile.logical < analysis->tiles.size() && tile.logical < graph.tiles.size()) {
      const TileStorage storage(graph, placement, *analysis, analysis->tiles[tile.logical], inputs);
      // Requests are appended in the order they are returned; the first failing one ends
      // collection with a placement error.
      auto requests = allocation_requests(graph, *analysis, tile.logical);
      if (!requests) return std::unexpected(PackageBuildError::placement(std::move(requests.error())));
      for (const AllocationRequest& request : *requests) {
        if (auto appended = storage.append(request, tile, profile.labels); !appended) {
          return std::unexpected(PackageBuildError::placement(std::move(appended.error())));
        }
      }
    }
    if (tile.logical < placement.auxiliary.size()) {
      for (const AuxiliaryAllocation& a : placement.auxiliary[tile.logical]) {
        const auto end = vyr_support::checked_add<uint32_t>(a.address, a.size);
        if (!end) return std::unexpected(PackageBuildError::placement(PlacementError::overflow()));
        // Auxiliary areas count their whole size as payload.
        tile.allocations.push_back(
            Allocation{a.address, *end, *end, profile.labels.intern(a.name), "support", a.first, a.last, {}});
      }
    }
    // Order matters: support regions must be on the tile before append_image_data searches for
    // gaps, and sorting comes last so lanes see the final order.
    append_support_regions(tile, regions, profile.labels);
    append_image_data(tile, images, profile.labels);
    sort_allocations(tile);
  }
  return profile;
}

namespace {

// A failure of the files module as the build's I/O error, with its chain
// (the file's context over the system's reason) as the text.
package::PackageBuildError io_failure(const vyr_support::AnyError& error) {
  return package::PackageBuildError::io(vyr_support::files::IoError::other(vyr_support::error_chain_text(error)));
}

std::expected<void, package::PackageBuildError> make_directories(const std::filesystem::path& directory) {
  if (auto made = vyr_support::files::make_directory_path(directory); !made) return std::unexpected(io_failure(made.error()));
  return {};
}

// Compact JSON text, or the writer's refusal (a text that is not UTF-8).
std::expected<std::string, package::PackageBuildError> json_text(const nlohmann::ordered_json& j) {
  try {
    // dump with default arguments throws on text that is not valid UTF-8; the exception's message
    // is passed on as an invalid-input error.
    return j.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(package::PackageBuildError::invalid(e.what()));
  }
}

std::expected<void, package::PackageBuildError> store(const std::filesystem::path& path, std::string_view text) {
  if (auto written = vyr_support::files::write_file(path, text); !written) return std::unexpected(io_failure(written.error()));
  return {};
}

}  // namespace

std::expected<void, package::PackageBuildError> write_html(const Profile& profile,
                                                           const std::filesystem::path& html_path) {
  std::filesystem::path data = html_path;
  // "out/placement-42.html" gives the data folder "out/placement-42.data".
  data.replace_extension("data");
  if (!data.has_filename()) vyr_support::fatal("placement profile: the data folder has no file name");
  if (auto made = make_directories(data); !made) return made;
  for (size_t k = 0; k < chunk_count(profile); ++k) {
    auto text = json_text(chunk(profile, k));
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto stored = store(data / chunk_file_name(k), *text); !stored) return stored;
  }
  // The summary is written only after every chunk file was stored; it holds just the folder's file
  // name, so the page fetches chunks relative to its own location.
  auto text = json_text(summary(profile, vyr_support::path_display(data.filename())));
  if (!text) return std::unexpected(std::move(text.error()));
  return store(html_path, estimate::memory_profile::viewer::embed_json(viewer::page_template(), *text));
}

std::expected<void, package::PackageBuildError> write(const std::filesystem::path& directory,
                                                      const low::LowGraph& graph, const Placement& placement,
                                                      std::span<const memory::MemoryAllocation> regions,
                                                      std::span<const vyr_package::TileImage> images,
                                                      const vyr_target::vyr21::fabric::Topology& topology) {
  // collect runs before anything touches the disk, so a collection failure creates no directory or
  // file.
  auto profile = collect(graph, placement, regions, images, topology);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (auto made = make_directories(directory); !made) return made;
  // The stem includes the process id; replace_extension adds ".json" to "placement-42", giving
  // "placement-42.json".
  const std::filesystem::path stem = directory / file_stem(static_cast<uint64_t>(::getpid()));
  std::filesystem::path json_path = stem;
  json_path.replace_extension("json");
  auto text = json_text(*profile);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto stored = store(json_path, *text); !stored) return stored;
  std::filesystem::path html_path = stem;
  html_path.replace_extension("html");
  if (auto written = write_html(*profile, html_path); !written) return written;
  vyr_support::log::emit(vyr_support::log::Level::Info, "vyr_codegen::place::profile",
                         "wrote exact tile placement profile", {vyr_support::log::field("path", html_path)});
  return {};
}

void sort_allocations(Tile& tile) {
  // Being stable, equal (first, start, last) keys keep append order: storage, auxiliary, support,
  // image data, tail.
  std::stable_sort(tile.allocations.begin(), tile.allocations.end(), [](const Allocation& a, const Allocation& b) {
    return std::tie(a.first, a.start, a.last) < std::tie(b.first, b.start, b.last);
  });
}

std::vector<std::vector<const Allocation*>> allocation_lanes(const Tile& tile) {
  std::vector<std::vector<const Allocation*>> lanes(1);
  for (const Allocation& a : tile.allocations) {
    bool placed = false;
    for (auto& lane : lanes) {
      // Entries in a lane never overlap and stay sorted by start, so only the neighbours either
      // side of the insertion point need checking. Ranges are half-open: [0x100,0x200) and
      // [0x200,0x300) share a lane, while [0x180,0x280) after [0x100,0x200) goes to another lane.
      const auto at = std::lower_bound(lane.begin(), lane.end(), a.start,
                                       [](const Allocation* entry, uint32_t start) { return entry->start < start; });
      const bool after_previous = at == lane.begin() || (*std::prev(at))->end <= a.start;
      const bool before_next = at == lane.end() || (*at)->start >= a.end;
      if (after_previous && before_next) {
        // The pointers point into tile.allocations and stay valid only while that vector is
        // unchanged.
        lane.insert(at, &a);
        placed = true;
        break;
      }
    }
    if (!placed) lanes.push_back({&a});
  }
  return lanes;
}

// Ceiling division: 33 tiles give 3 chunks, 0 tiles give 0.
size_t chunk_count(const Profile& profile) { return (profile.tiles.size() + chunk_size - 1) / chunk_size; }

std::string file_stem(uint64_t pid) { return fmt::format("placement-{}", pid); }

std::string chunk_file_name(uint64_t k) { return fmt::format("tiles-{}.json", k); }

nlohmann::ordered_json chunk(const Profile& profile, size_t k) {
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
  // Clamping makes a k past the last chunk yield an empty array instead of reading out of range.
  const size_t first = std::min(k * chunk_size, profile.tiles.size());
  const size_t last = std::min(first + chunk_size, profile.tiles.size());
  for (size_t t = first; t < last; ++t) {
    nlohmann::ordered_json lanes = nlohmann::ordered_json::array();
    for (const auto& lane : allocation_lanes(profile.tiles[t])) {
      nlohmann::ordered_json entries = nlohmann::ordered_json::array();
      for (const Allocation* a : lane) entries.push_back(*a);
      lanes.push_back(std::move(entries));
    }
    tiles.push_back(std::move(lanes));
  }
  return tiles;
}

nlohmann::ordered_json summary(const Profile& profile, std::string_view directory) {
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
  for (const Tile& tile : profile.tiles) {
    const auto lanes = allocation_lanes(tile);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["allocation_count"] = tile.allocations.size();
    entry["lane_count"] = lanes.size();
    entry["logical"] = tile.logical;
    entry["physical"] = tile.physical;
    // Counts entries outside lane 0; allocation_lanes always returns at least one lane, so a tile
    // with no allocations gives 0.
    entry["reused_count"] = tile.allocations.size() - lanes[0].size();
    tiles.push_back(std::move(entry));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keys are inserted alphabetically because ordered_json keeps insertion order.
  j["chunk_size"] = chunk_size;
  j["directory"] = directory;
  j["end"] = profile.end;
  j["labels"] = profile.labels.texts();
  j["region_boundaries"] = nlohmann::ordered_json::array({region_boundary});
  j["start"] = profile.start;
  j["tiles"] = std::move(tiles);
  return j;
}

}  // namespace vyr_codegen::place::profile
