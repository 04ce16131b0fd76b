// Searches of ordered lists whose answer mostly lies near the end: a tile's
// receive events and messages are searched for where a new placement goes,
// and placements mostly go among the last few.
#pragma once

#include <cstdint>

namespace vyr_codegen::exchange::program::tail_search {

// The point between `lo` and `hi`, given that `pred` holds below `lo` and
// fails from `hi` on: a binary search of the elements between.
template <class List, class Pred>
uint64_t between(const List& list, uint64_t lo, uint64_t hi, Pred pred) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (pred(list[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// `list.partition_point(pred)` (the number of leading elements for which
// `pred` holds; it must hold for a prefix), found by probing back from the
// end at distances 1, 2, 4, ... and then searching between the last two
// probes: the point `d` elements before the end costs about 2 log2(d) reads,
// all near the end, where a search of the whole list makes each of its
// first steps a cache miss far from it. The last element is read through
// `back()`, which a chunked list keeps beside its chunk table.
template <class List, class Pred>
uint64_t partition_point(const List& list, Pred pred) {
  uint64_t hi = list.size();  // `pred` fails from here on
  if (hi == 0 || pred(list.back())) return hi;
  --hi;
  uint64_t lo = 0;  // `pred` holds below here
  for (uint64_t step = 1; hi > 0; step *= 2) {
    const uint64_t probe = hi > step ? hi - step : 0;
    if (pred(list[probe])) {
      lo = probe + 1;
      break;
    }
    hi = probe;
  }
  return between(list, lo, hi, pred);
}

// `max(list.partition_point(pred), from)` for a point expected just past
// `from`, with `from` at most the list's size: found by probing forward from
// `from` at distances 0, 1, 3, 7, ... and then searching between the last
// two probes. An encoding walks a tile's events in order and asks at every
// message where the events up to its start and its end lie; the answers are
// mostly a few elements on, where a search of the whole list reads far
// away.
template <class List, class Pred>
uint64_t partition_point_from(const List& list, uint64_t from, Pred pred) {
  uint64_t lo = from;  // `pred` holds from `from` up to here
  uint64_t hi = list.size();  // `pred` fails from here on, if below the size
  for (uint64_t step = 1; lo < hi; step *= 2) {
    const uint64_t probe = hi - lo > step - 1 ? lo + step - 1 : hi - 1;
    if (!pred(list[probe])) {
      hi = probe;
      break;
    }
    lo = probe + 1;
  }
  return between(list, lo, hi, pred);
}

}  // namespace vyr_codegen::exchange::program::tail_search
