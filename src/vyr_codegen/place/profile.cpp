#include "vyr_codegen/place/profile.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::place::profile {

uint64_t Labels::intern(std::string_view text) {
  if (auto found = positions_.find(text); found != positions_.end()) return found->second;
  const uint64_t position = texts_.size();
  texts_.emplace_back(text);
  positions_.emplace(std::string(text), position);
  return position;
}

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
    const auto [start, end] = region.reserved;
    const uint32_t payload_end = region.range.second;
    if (start == low_window_start && end == low_window_end) {
      tile.allocations.push_back(support(start, end, payload_end, label, before_program, before_program));
      tile.allocations.push_back(support(start, end, payload_end, label, after_program, after_program));
    } else {
      tile.allocations.push_back(support(start, end, payload_end, label, before_program, after_program));
    }
  }
}

void append_image_data(Tile& tile, std::span<const vyr_package::TileImage> images, Labels& labels) {
  std::vector<memory::Range> covered;
  covered.reserve(tile.allocations.size());
  for (const Allocation& a : tile.allocations) covered.emplace_back(a.start, a.end);
  covered = memory::merge_ranges(std::move(covered));

  const auto image = std::find_if(images.begin(), images.end(), [&](const vyr_package::TileImage& i) {
    return i.physical_tile == tile.physical;
  });
  if (image != images.end()) {
    const uint64_t label = labels.intern("Per-tile image data / host descriptors");
    for (const vyr_package::Segment& segment : image->segments) {
      // A segment reaching past the address space ends with it.
      const uint32_t end = vyr_support::saturating_add(segment.address, segment.memory_size);
      for (const auto& [start, piece_end] : memory::uncovered_ranges(segment.address, end, covered)) {
        tile.allocations.push_back(support(start, piece_end, piece_end, label, before_program, after_program));
        covered.emplace_back(start, piece_end);
      }
      covered = memory::merge_ranges(std::move(covered));
    }
  }
  const uint64_t tail = labels.intern("Outside application load range");
  tile.allocations.push_back(Allocation{load_end, map_end, load_end, tail, "padding", before_program, after_program, {}});
}

void sort_allocations(Tile& tile) {
  std::stable_sort(tile.allocations.begin(), tile.allocations.end(), [](const Allocation& a, const Allocation& b) {
    return std::tie(a.first, a.start, a.last) < std::tie(b.first, b.start, b.last);
  });
}

std::vector<std::vector<const Allocation*>> allocation_lanes(const Tile& tile) {
  std::vector<std::vector<const Allocation*>> lanes(1);
  for (const Allocation& a : tile.allocations) {
    bool placed = false;
    for (auto& lane : lanes) {
      const auto at = std::lower_bound(lane.begin(), lane.end(), a.start,
                                       [](const Allocation* entry, uint32_t start) { return entry->start < start; });
      const bool after_previous = at == lane.begin() || (*std::prev(at))->end <= a.start;
      const bool before_next = at == lane.end() || (*at)->start >= a.end;
      if (after_previous && before_next) {
        lane.insert(at, &a);
        placed = true;
        break;
      }
    }
    if (!placed) lanes.push_back({&a});
  }
  return lanes;
}

size_t chunk_count(const Profile& profile) { return (profile.tiles.size() + chunk_size - 1) / chunk_size; }

nlohmann::ordered_json chunk(const Profile& profile, size_t k) {
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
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
    entry["reused_count"] = tile.allocations.size() - lanes[0].size();
    tiles.push_back(std::move(entry));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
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
