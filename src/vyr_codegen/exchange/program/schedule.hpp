// The exchange work placed on one tile during the scheduling of one phase:
// its outgoing messages and its timed receive-side events, with the cached
// row encoding of the current contents and the resume information that lets
// the next encoding start from the last unchanged point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/program/chunked.hpp"
#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange::program {

namespace encoding {
struct EncodedSchedule;
}

// Whether an encoding records the checkpoints that the next encoding of a
// changed schedule resumes from. A row encoded only to be read, as the
// finished rows of a phase are, skips them: they are most of
// what an encoding writes.
enum class Checkpoints : uint8_t { record, skip };

// Whether an encoding keeps the row it writes. Checking that a changed
// schedule still encodes needs only the row's word count (the alignment of
// its pairs) and the checkpoints; a kept row is copied from the encoding it
// resumes from and freed with it, at every check of every touched tile.
enum class Rows : uint8_t { keep, count };

// Kinds of receive events. 0..3 are XPIC-stream controls, 4..6 PIC-stream
// controls, 7 an outgoing base write.
namespace event_kind {
inline constexpr uint8_t select = 0;
inline constexpr uint8_t teardown = 1;
inline constexpr uint8_t paired_select = 2;
inline constexpr uint8_t paired_teardown = 3;
inline constexpr uint8_t paired_pointer = 4;
inline constexpr uint8_t pointer = 5;
inline constexpr uint8_t route = 6;
inline constexpr uint8_t base_write = 7;
}  // namespace event_kind

constexpr bool is_xpic_stream(uint8_t kind) { return kind <= event_kind::paired_teardown; }
constexpr bool is_pic_stream(uint8_t kind) { return kind >= event_kind::paired_pointer && kind <= event_kind::route; }
// Kinds whose value's low 18 bits hold a receive address / 4.
constexpr bool carries_receive_address(uint8_t kind) {
  return kind == event_kind::paired_pointer || kind == event_kind::pointer;
}

// The only events that may share a cycle: a pointer with the select or
// teardown control of the same ordinary receive (one SENDPICP).
constexpr bool compatible_pair(uint8_t a, uint8_t b) {
  auto xpic = [](uint8_t k) { return k == event_kind::select || k == event_kind::teardown; };
  return (a == event_kind::pointer && xpic(b)) || (b == event_kind::pointer && xpic(a));
}

// Orders a short list by `cycle`, keeping equal cycles in their order: what
// std::stable_sort gives, without the buffer it allocates. Receivers hold a
// handful of events and a broadcast builds one per receiving tile.
template <class Event>
void stable_sort_by_cycle(std::span<Event> events) {
  for (size_t i = 1; i < events.size(); ++i) {
    const Event e = events[i];
    size_t j = i;
    for (; j > 0 && e.cycle < events[j - 1].cycle; --j) events[j] = events[j - 1];
    events[j] = e;
  }
}

// Checks the runs of equal cycle of a cycle-ordered event list, from the run
// that holds event `from` on.
template <class Events>
ExchangeResult<void> check_simultaneous(const Events& events, uint64_t from = 0) {
  const uint64_t count = events.size();
  if (from < count) {
    while (from > 0 && events[from - 1].cycle == events[from].cycle) --from;
  }
  uint64_t i = from;
  while (i < count) {
    uint64_t j = i + 1;
    while (j < count && events[j].cycle == events[i].cycle) ++j;
    if (j - i > 2 || (j - i == 2 && !compatible_pair(events[i].kind, events[i + 1].kind))) {
      return std::unexpected(ExchangeError::schedule("incompatible simultaneous receive controls"));
    }
    i = j;
  }
  return {};
}

// One outgoing message.
struct Sender {
  uint32_t transfer = 0;
  // The initial Explicit send: control and address field already set.
  uint32_t word = 0;
  uint32_t words = 0;
  uint32_t start = 0;
  // start + words: the cycle at which the last unit has been sent.
  uint32_t end = 0;
  uint32_t horizon = 0;

  bool operator==(const Sender&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A timed event on the receive side: an incoming control that takes effect at
// `cycle`, or (kind 7) an outgoing base write that has taken effect at `cycle`.
struct ReceiveEvent {
  uint32_t cycle = 0;
  uint32_t word = 0;
  uint8_t kind = 0;
  uint8_t reg = 0;  // kind 7 only

  bool operator==(const ReceiveEvent&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// What the last receive staged on a tile left behind: the stream a following
// receive may continue.
struct IncomingStream {
  std::optional<uint32_t> route;
  std::optional<uint32_t> route_end;
  std::optional<uint32_t> address_end;
  uint32_t source_end = 0;
  uint32_t payload_end = 0;
  bool paired = false;

  bool operator==(const IncomingStream&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TileProgramSchedule;

// Prefetching for a loop over the tiles of a broadcast, which reads each
// tile's schedule and the end of its receive events, every tile cold: tile
// i + 12's schedule, i + 6's last chunk slot and i + 2's last events are
// asked for as tile i is worked on. Only a hint: nothing changes.
template <class Schedules, class Tiles>
void prefetch_receivers(const Schedules& schedules, const Tiles& tiles, size_t i);

struct TileProgramSchedule {
  // Ordered by start; messages do not overlap.
  chunked::Chunked<Sender> senders;
  // End cycles of the tile's outgoing base writes, in placement order.
  std::vector<uint32_t> base_switches;
  // Ordered by cycle; equal cycles only for a pointer with a select or
  // teardown control.
  chunked::Chunked<ReceiveEvent> receive_events;
  // The encoding of the current contents, once made.
  std::shared_ptr<const encoding::EncodedSchedule> encoding;
  // The encoding of an earlier state, the base to resume from.
  std::shared_ptr<const encoding::EncodedSchedule> previous_encoding;
  // Leading senders and receive events unchanged since `previous_encoding`.
  uint64_t valid_senders = 0;
  uint64_t valid_receive_events = 0;
  std::optional<IncomingStream> incoming_stream;
  uint32_t outgoing_free = 0;
  // The cycle at which the tile's row ends.
  uint32_t horizon = 0;

  // The shared encoding of the current contents, made on first use. A cached
  // encoding is returned whether or not it recorded checkpoints, and whether
  // or not it kept its row when only the word count is asked for; a row asked
  // for of a schedule whose cached encoding only counted replaces that one.
  ExchangeResult<std::shared_ptr<const encoding::EncodedSchedule>> encoded(
      Checkpoints checkpoints = Checkpoints::record, Rows rows = Rows::keep);

  TileProgramSchedule clone() const { return *this; }

  // Every change goes through these, so that the next encoding resumes from
  // the last point before the change.
  void invalidate_encoding();
  void changed_sender(uint64_t index);
  void changed_receive_event(uint64_t index);
  void insert_sender(uint64_t index, Sender sender);
  void insert_receive_event(uint64_t index, ReceiveEvent event);
  ReceiveEvent remove_receive_event(uint64_t index);
};

template <class Schedules, class Tiles>
void prefetch_receivers(const Schedules& schedules, const Tiles& tiles, size_t i) {
  constexpr size_t schedule_ahead = 20;
  constexpr size_t slot_ahead = 10;
  constexpr size_t events_ahead = 4;
  // Tiles past the schedules are left to the loop to refuse.
  auto ahead = [&](size_t k) -> const TileProgramSchedule* {
    if (i + k >= tiles.size() || tiles[i + k] >= schedules.size()) return nullptr;
    return &schedules[tiles[i + k]];
  };
  if (const TileProgramSchedule* s = ahead(schedule_ahead)) {
    const char* bytes = reinterpret_cast<const char*>(s);
    for (size_t line = 0; line < sizeof(TileProgramSchedule); line += 64) __builtin_prefetch(bytes + line);
  }
  if (const TileProgramSchedule* s = ahead(slot_ahead)) s->receive_events.prefetch_last_slot();
  if (const TileProgramSchedule* s = ahead(events_ahead)) s->receive_events.prefetch_last_elements();
}

}  // namespace vyr_codegen::exchange::program
