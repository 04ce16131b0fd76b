#include "sim/natives.hpp"

#include <atomic>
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

std::optional<uint32_t> call_target(std::optional<uint32_t> word) {
  constexpr uint32_t form_mask = 0xFFF80000, form = 0x18A00000;
  if (!word || (*word & form_mask) != form) return std::nullopt;
  return (*word & ~form_mask) << 2;
}

bool NativeCall::accessible(uint64_t address, uint64_t bytes, uint32_t align) const {
  return address % align == 0 && TileMemory::contains(address, bytes);
}

std::optional<NativeOutcome> expect_parameter(const NativeCall& call, std::string_view routine, uint32_t index,
                                              std::string_view what, uint32_t expected) {
  const auto word = call.parameter(index);
  if (word == expected) return std::nullopt;
  return NativeOutcome::fault(InvalidInstruction,
                              fmt::format("{} on tile {}: parameter {} ({}) is {}, expected 0x{:x}", routine,
                                          call.tile().id, index + 1, what,
                                          word ? fmt::format("0x{:x}", *word) : "outside tile memory", expected));
}

NativeOutcome operand_fault(std::string_view routine, uint64_t address, uint64_t bytes) {
  return NativeOutcome::fault(BadAddress,
                              fmt::format("{}: {} bytes at 0x{:x} outside tile memory or misaligned", routine, bytes, address));
}

namespace {

// Routines or codelets by their marker words.
template <class Entry>
const Entry* by_marker(uint32_t marker, std::initializer_list<std::span<const Entry>> families) {
  static const std::map<uint32_t, const Entry*> table = [families] {
    std::map<uint32_t, const Entry*> t;
    for (auto family : families) {
      for (const Entry& e : family) {
        const auto word = vyr_platform::marker_word(e.name);
        if (!word) vyr_support::fatal("simulated card: routine without a marker");
        t.emplace(*word, &e);
      }
    }
    return t;
  }();
  auto it = table.find(marker);
  return it == table.end() ? nullptr : it->second;
}

std::atomic<const NativeEntry*> installed_override{nullptr};

}  // namespace

const NativeEntry* find_native(uint32_t marker) {
  const NativeEntry* entry =
      by_marker<NativeEntry>(marker, {runtime_natives(), copy_natives(), test_natives(), host_natives(), gemm_natives(),
                                      reduce_natives(), pointwise_natives(), rearrange_natives(), worker_natives()});
  const NativeEntry* replaced = installed_override.load(std::memory_order_acquire);
  return replaced != nullptr && entry != nullptr && entry->name == replaced->name ? replaced : entry;
}

NativeOverride::NativeOverride(std::string_view name, NativeRoutine replacement) : entry_{name, replacement} {
  const auto word = vyr_platform::marker_word(name);
  if (const NativeEntry* original = word ? find_native(*word) : nullptr) entry_.link = original->link;
  const NativeEntry* none = nullptr;
  if (!installed_override.compare_exchange_strong(none, &entry_)) vyr_support::fatal("a native override is already installed");
}

NativeOverride::~NativeOverride() { installed_override.store(nullptr, std::memory_order_release); }

const CodeletEntry* find_codelet(uint32_t marker) {
  return by_marker<CodeletEntry>(marker, {pointwise_codelets(), cast_codelets(), rearrange_codelets()});
}

}  // namespace vyr_sim
