/*
 * Gives the card's native routines their shared helpers: reading parameter words after a marker,
 * decoding call words, checking operand spans and wording faults. It also looks up routines and
 * codelets by marker. Each entry type gets one marker table, built on first use. find_native then
 * lets an installed NativeOverride stand in for the entry of the same name, and the override keeps
 * the original's link register.
 */
#include "sim/natives.hpp"

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "routine_markers.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_sim {

uint64_t parameter_address(const NativeCall& call, uint32_t index) {
  // Computed in 64 bits, so an entry near the top of the 32-bit range gives an address that
  // contains rejects instead of wrapping. Example: entry 0x60000, index 0 gives 0x60004.
  return static_cast<uint64_t>(call.entry()) + 4 + 4 * static_cast<uint64_t>(index);
}

std::string parameter_text(const NativeCall& call, uint32_t index) {
  const auto word = call.parameter(index);
  return fmt::format("at 0x{:x} {}", parameter_address(call, index),
                     word ? fmt::format("is 0x{:x}", *word) : std::string("lies outside tile memory"));
}

std::optional<uint32_t> NativeCall::parameter(uint32_t index) const {
  const uint64_t address = parameter_address(*this, index);
  // Checking here keeps read32 off its fatal out-of-range path.
  if (!TileMemory::contains(address, 4)) return std::nullopt;
  return tile_.memory.read32(static_cast<uint32_t>(address));
}

std::optional<uint32_t> call_target(std::optional<uint32_t> word) {
  constexpr uint32_t form_mask = 0xFFF80000, form = 0x18A00000;
  if (!word || (*word & form_mask) != form) return std::nullopt;
  // The low 19 bits hold the target in words. For word 0x18A01000 they are 0x1000, so the target
  // is 0x4000.
  return (*word & ~form_mask) << 2;
}

bool NativeCall::accessible(uint64_t address, uint64_t bytes, uint32_t align) const {
  return address % align == 0 && TileMemory::contains(address, bytes);
}

std::optional<NativeOutcome> expect_parameter(const NativeCall& call, std::string_view routine, uint32_t index,
                                              std::string_view what, uint32_t expected) {
  const auto word = call.parameter(index);
  // A word outside tile memory is nullopt, which equals no value, so such a parameter always
  // faults.
  if (word == expected) return std::nullopt;
  return NativeOutcome::fault(InvalidInstruction, fmt::format("{}: parameter {} ({}) {}, expected 0x{:x}", routine,
                                                              index + 1, what, parameter_text(call, index), expected));
}

std::string how_reached(const Tile& tile) {
  if (tile.by_call) return fmt::format("called through $m{}", tile.call_link);
  if (tile.jump_link != no_link) return fmt::format("reached by a jump through $m{}", tile.jump_link);
  return "reached by a jump";
}

std::string loop_fault(const Tile& tile, std::string_view routine) {
  const RoutineLoop& loop = tile.loop;
  // When the faulting routine is the loop routine itself, the text leaves out its name and entry.
  const std::string waiting =
      routine == loop.routine ? "it waits" : fmt::format("{} at 0x{:x} waits", loop.routine, loop.entry);
  return fmt::format("{}: {} while {} for its program at 0x{:x} to return, expected that return first: a jump "
                     "through $m{} to 0x{:x}",
                     routine, how_reached(tile), waiting, loop.program, program_link, loop.entry);
}

NativeOutcome operand_fault(std::string_view routine, uint64_t address, uint64_t bytes) {
  return NativeOutcome::fault(BadAddress,
                              fmt::format("{}: {} bytes at 0x{:x} outside tile memory or misaligned", routine, bytes, address));
}

namespace {

// Routines or codelets by their marker words.
template <class Entry>
const Entry* by_marker(uint32_t marker, std::initializer_list<std::span<const Entry>> families) {
  // A function-local static of each instantiation, built once from the families of the first call;
  // families given on later calls are ignored. With duplicate markers, emplace keeps the first
  // entry.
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
  // Names are compared, not pointers, since the override entry is a separate object; a marker with
  // no table entry stays unknown even while an override is installed.
  return replaced != nullptr && entry != nullptr && entry->name == replaced->name ? replaced : entry;
}

NativeOverride::NativeOverride(std::string_view name, NativeRoutine replacement) : entry_{name, replacement} {
  const auto word = vyr_platform::marker_word(name);
  // The replacement takes the original's link register so it returns the same way; without such a
  // routine it keeps NativeEntry's default.
  if (const NativeEntry* original = word ? find_native(*word) : nullptr) entry_.link = original->link;
  const NativeEntry* none = nullptr;
  // Succeeds only while no override is installed, so a second live override is fatal.
  if (!installed_override.compare_exchange_strong(none, &entry_)) vyr_support::fatal("a native override is already installed");
}

NativeOverride::~NativeOverride() { installed_override.store(nullptr, std::memory_order_release); }

const CodeletEntry* find_codelet(uint32_t marker) {
  return by_marker<CodeletEntry>(marker, {pointwise_codelets(), cast_codelets(), rearrange_codelets()});
}

}  // namespace vyr_sim
