#include "sim/natives.hpp"

#include <map>

#include <fmt/format.h>

#include "routine_markers.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_sim {

std::optional<uint32_t> NativeCall::parameter(uint32_t index) const {
  const uint64_t address = static_cast<uint64_t>(entry_) + 4 + 4 * static_cast<uint64_t>(index);
  if (!TileMemory::contains(address, 4)) return std::nullopt;
  return tile_.memory.read32(static_cast<uint32_t>(address));
}

bool NativeCall::accessible(uint64_t address, uint64_t bytes, uint32_t align) const {
  return address % align == 0 && TileMemory::contains(address, bytes);
}

NativeOutcome operand_fault(std::string_view routine, uint64_t address, uint64_t bytes) {
  return NativeOutcome::fault(BadAddress,
                              fmt::format("{}: {} bytes at 0x{:x} outside tile memory or misaligned", routine, bytes, address));
}

const NativeEntry* find_native(uint32_t marker) {
  static const std::map<uint32_t, const NativeEntry*> table = [] {
    std::map<uint32_t, const NativeEntry*> t;
    for (auto family : {runtime_natives(), copy_natives(), test_natives(), host_natives(), gemm_natives(),
                        reduce_natives(), pointwise_natives(), rearrange_natives(), worker_natives()}) {
      for (const NativeEntry& e : family) {
        const auto marker = vyr_platform::marker_word(e.name);
        if (!marker) vyr_support::fatal("simulated card: native routine without a marker");
        t.emplace(*marker, &e);
      }
    }
    return t;
  }();
  auto it = table.find(marker);
  return it == table.end() ? nullptr : it->second;
}

const CodeletEntry* find_codelet(uint32_t marker) {
  static const std::map<uint32_t, const CodeletEntry*> table = [] {
    std::map<uint32_t, const CodeletEntry*> t;
    for (auto family : {pointwise_codelets(), cast_codelets(), rearrange_codelets()}) {
      for (const CodeletEntry& e : family) {
        const auto marker = vyr_platform::marker_word(e.name);
        if (!marker) vyr_support::fatal("simulated card: codelet without a marker");
        t.emplace(*marker, &e);
      }
    }
    return t;
  }();
  auto it = table.find(marker);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace vyr_sim
