// Copy-on-write chunked lists. A list is cut into chunks of 128 elements that
// clones share; a chunk is copied only when a list that shares it writes to
// it, so cloning costs one reference count per chunk and writing the end of a
// list copies at most its last chunk. Every chunk but the last is full and no
// chunk is empty.
//
// A list sees a prefix of its last chunk's slots, and lists sharing the chunk
// may see prefixes of different lengths: shortening a list (a truncation, the
// removal of its last element) writes nothing. A push takes the slot just
// past the list's end in place when no list has taken that slot yet, even in
// a shared chunk; the other lists never read past their own ends. So a clone
// that only grows, as a tile's staged copy or a resumed encoding does,
// copies nothing, and only the second of two clones pushing past the same
// end copies the chunk.
//
// A long list keeps its leading full chunks behind one shared table, which
// clones share whole: cloning a list costs a reference count for that table
// and one for each of its last few chunks, not one for every chunk (each a
// cache miss on a chunk's count). Those leading chunks are moved there in
// batches as the list grows, and a write among them first takes them back
// into the list's own table.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange::program::chunked {

inline constexpr uint64_t chunk_shift = 7;
inline constexpr uint64_t chunk_size = uint64_t{1} << chunk_shift;
inline constexpr uint64_t chunk_mask = chunk_size - 1;

// A range of a chunked list: borrowed from one chunk when it lies inside it,
// otherwise an owned copy. A borrowed slice lives no longer than the list's
// chunk; the list must not be written while it is in use.
template <class T>
class ChunkSlice {
 public:
  static ChunkSlice borrowed(std::span<const T> view) { return ChunkSlice(view); }
  static ChunkSlice copied(std::vector<T> items) { return ChunkSlice(std::move(items)); }

  std::span<const T> items() const {
    if (const auto* view = std::get_if<std::span<const T>>(&data_)) return *view;
    return std::get<std::vector<T>>(data_);
  }
  bool is_borrowed() const { return std::holds_alternative<std::span<const T>>(data_); }
  size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }

 private:
  explicit ChunkSlice(std::span<const T> view) : data_(view) {}
  explicit ChunkSlice(std::vector<T> items) : data_(std::move(items)) {}
  std::variant<std::span<const T>, std::vector<T>> data_;
};

// One chunk: its elements held inline, so that a chunk is a single
// allocation and an element is one pointer away from the chunk table. Its
// size is the number of slots written so far; every list that holds the
// chunk sees a prefix of them.
template <class T>
class FixedChunk {
  static_assert(std::is_trivially_copyable_v<T>, "chunks shift their elements as plain values");

 public:
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  const T* data() const { return items_.data(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& front() { return items_[0]; }
  T& back() { return items_[size() - 1]; }

  // Takes slot `at` for the one list whose end it is, when no list has taken
  // it: lists on other threads may hold the chunk too.
  bool claim(size_t at) {
    size_t expected = at;
    return size_.compare_exchange_strong(expected, at + 1, std::memory_order_relaxed);
  }

  // The rest is for a list that holds the chunk alone, which keeps the size
  // within `chunk_size`.
  void push_back(const T& value) {
    const size_t n = size();
    items_[n] = value;
    size_.store(n + 1, std::memory_order_relaxed);
  }
  void pop_back() { size_.store(size() - 1, std::memory_order_relaxed); }
  void insert(size_t at, const T& value) {
    const size_t n = size();
    std::copy_backward(items_.begin() + at, items_.begin() + n, items_.begin() + n + 1);
    items_[at] = value;
    size_.store(n + 1, std::memory_order_relaxed);
  }
  void erase(size_t at) {
    const size_t n = size();
    std::copy(items_.begin() + at + 1, items_.begin() + n, items_.begin() + at);
    size_.store(n - 1, std::memory_order_relaxed);
  }
  void shrink(size_t n) { size_.store(n, std::memory_order_relaxed); }
  void append(const T* first, const T* last) {
    const size_t n = size();
    std::copy(first, last, items_.begin() + n);
    size_.store(n + static_cast<size_t>(last - first), std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t> size_{0};
  std::array<T, chunk_size> items_;
};

template <class T>
class Chunked {
  using Chunk = FixedChunk<T>;
  using Slot = std::shared_ptr<Chunk>;

 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    Iterator(const Chunked* list, uint64_t index) : list_(list), index_(index) {}
    const T& operator*() const { return (*list_)[index_]; }
    const T* operator->() const { return &(*list_)[index_]; }
    const T& operator[](difference_type n) const { return (*list_)[index_ + n]; }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator t = *this; ++index_; return t; }
    Iterator& operator--() { --index_; return *this; }
    Iterator operator--(int) { Iterator t = *this; --index_; return t; }
    Iterator& operator+=(difference_type n) { index_ += n; return *this; }
    Iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    const Chunked* list_ = nullptr;
    uint64_t index_ = 0;
  };

  // Elements start..end of a list, in order.
  struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };

  Chunked() = default;
  Chunked(std::initializer_list<T> items) {
    for (const T& item : items) push(item);
  }

  uint64_t len() const { return len_; }
  size_t size() const { return static_cast<size_t>(len_); }
  bool empty() const { return len_ == 0; }

  const T& operator[](uint64_t index) const {
    return (*slot(static_cast<size_t>(index >> chunk_shift)))[index & chunk_mask];
  }
  const T& at(uint64_t index) const {
    require(index < len_, "at", index);
    return (*this)[index];
  }
  // Kept beside the chunk table: placement searches read the last element of
  // every receiving tile's lists at every candidate offset, and the copy
  // spares them the walk through the chunk table and the chunk.
  const T& back() const {
    require(len_ > 0, "back", 0);
    return last_;
  }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, len_); }
  Range range(uint64_t start, uint64_t end) const {
    require(start <= end && end <= len_, "range", end);
    return Range{Iterator(this, start), Iterator(this, end)};
  }

  // The number of leading elements for which `pred` holds; `pred` must hold
  // for a prefix of the list.
  template <class Pred>
  uint64_t partition_point(Pred pred) const {
    return partition_point_below(len_, pred);
  }

  // `partition_point` for a point expected among the last few elements:
  // those are tried one by one from the back before a search of the rest.
  template <class Pred>
  uint64_t partition_point_near_back(Pred pred) const {
    constexpr uint64_t tried = 8;
    uint64_t hi = len_;  // `pred` fails from here on
    for (; hi > 0 && len_ - hi < tried; --hi) {
      if (pred((*this)[hi - 1])) return hi;
    }
    return partition_point_below(hi, pred);
  }

  // `partition_point` of the first `hi` elements.
  template <class Pred>
  uint64_t partition_point_below(uint64_t hi, Pred pred) const {
    uint64_t lo = 0;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (pred((*this)[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void push(T value) {
    const size_t at = static_cast<size_t>(len_ & chunk_mask);
    if (at == 0) {
      freeze_leading();
      chunks_.push_back(new_chunk());
    }
    Slot& last = chunks_.back();
    if (last.use_count() == 1) {
      // Held alone, the chunk forgets the slots of lists since dropped.
      (*last)[at] = value;
      last->shrink(at + 1);
    } else if (last->claim(at)) {
      (*last)[at] = value;
    } else {
      auto copy = new_chunk();
      copy->append(last->data(), last->data() + at);
      copy->push_back(value);
      last = std::move(copy);
    }
    last_ = std::move(value);
    ++len_;
  }

  void insert(uint64_t index, T value) {
    require(index <= len_, "insert", index);
    if (index == len_) {
      push(std::move(value));
      return;
    }
    size_t c = own_from(static_cast<size_t>(index >> chunk_shift));
    size_t at = static_cast<size_t>(index & chunk_mask);
    // A full chunk passes its last element on to the front of the next one
    // before it takes the new one, so that no chunk outgrows its reserve.
    for (;;) {
      Chunk& chunk = unique(c);
      if (chunk.size() < chunk_size) {
        chunk.insert(at, value);
        break;
      }
      T moved = chunk.back();
      chunk.pop_back();
      chunk.insert(at, value);
      value = std::move(moved);
      at = 0;
      ++c;
      if (c == chunks_.size()) chunks_.push_back(new_chunk());
    }
    ++len_;
  }

  T remove(uint64_t index) {
    require(index < len_, "remove", index);
    if (index + 1 == len_) {
      // The last element goes by shortening the list alone.
      T removed = (*this)[index];
      truncate(index);
      return removed;
    }
    const size_t c = own_from(static_cast<size_t>(index >> chunk_shift));
    Chunk& first = unique(c);
    T removed = first[index & chunk_mask];
    first.erase(static_cast<size_t>(index & chunk_mask));
    // Every later chunk passes its first element back to the one before it.
    for (size_t next = c + 1; next < chunks_.size(); ++next) {
      Chunk& from = unique(next);
      T moved = from.front();
      from.erase(0);
      unique(next - 1).push_back(moved);
    }
    --len_;
    if ((len_ & chunk_mask) == 0) chunks_.pop_back();
    // Removing any element but the last leaves the last one in place.
    return removed;
  }

  ChunkSlice<T> slice(uint64_t start, uint64_t end) const {
    require(start <= end && end <= len_, "slice", end);
    if (start == end) return ChunkSlice<T>::borrowed({});
    if ((start >> chunk_shift) == ((end - 1) >> chunk_shift)) {
      const Chunk& chunk = *slot(static_cast<size_t>(start >> chunk_shift));
      return ChunkSlice<T>::borrowed(
          std::span<const T>(chunk.data() + (start & chunk_mask), static_cast<size_t>(end - start)));
    }
    std::vector<T> items;
    items.reserve(static_cast<size_t>(end - start));
    for (uint64_t i = start; i < end; ++i) items.push_back((*this)[i]);
    return ChunkSlice<T>::copied(std::move(items));
  }

  // Shortening writes nothing: the last chunk kept stays shared.
  void truncate(uint64_t n) {
    require(n <= len_, "truncate", n);
    if (n == len_) return;
    cut(n);
  }

  // The first `n` elements, sharing their chunks: a copy and a truncation
  // without the references to the chunks past them.
  Chunked prefix(uint64_t n) const {
    require(n <= len_, "prefix", n);
    const size_t keep = static_cast<size_t>((n + chunk_mask) >> chunk_shift);
    Chunked out;
    out.frozen_ = frozen_;
    out.frozen_data_ = frozen_data_;
    out.frozen_count_ = frozen_count_;
    if (keep > frozen_count_) {
      out.chunks_.assign(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(keep - frozen_count_));
    }
    out.len_ = len_;
    out.cut(n);
    return out;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for (size_t c = 0; c < chunk_count(); ++c) {
      out.insert(out.end(), slot(c)->data(), slot(c)->data() + chunk_len(c));
    }
    return out;
  }

  // Hints for a list whose end is about to be read, given in turn some
  // iterations ahead: the slot of its last chunk, then that chunk's last
  // elements (each read loads what the one before asked for).
  void prefetch_last_slot() const {
    if (!chunks_.empty()) __builtin_prefetch(&chunks_.back());
  }
  void prefetch_last_elements() const {
    if (!chunks_.empty()) __builtin_prefetch(chunks_.back()->data() + ((len_ - 1) & chunk_mask));
  }

  // Chunk structure, for checks of the sharing rules.
  size_t chunk_count() const { return frozen_count_ + chunks_.size(); }
  // How many leading chunks sit behind the shared table.
  size_t shared_table_chunks() const { return frozen_count_; }
  // The slots of chunk c that this list sees.
  size_t chunk_len(size_t c) const {
    return static_cast<size_t>(std::min<uint64_t>(chunk_size, len_ - (uint64_t{c} << chunk_shift)));
  }
  // The slots written in chunk c by every list that holds it.
  size_t chunk_slots(size_t c) const { return slot(c)->size(); }
  bool shares_chunk(const Chunked& other, size_t c) const {
    return c < chunk_count() && c < other.chunk_count() && slot(c) == other.slot(c);
  }
  const T* chunk_data(size_t c) const { return slot(c)->data(); }

  bool operator==(const Chunked& other) const {
    if (len_ != other.len_) return false;
    for (uint64_t i = 0; i < len_; ++i) {
      if (!((*this)[i] == other[i])) return false;
    }
    return true;
  }
  void debug_fmt(vyr_support::DebugWriter& w) const { w.list(*this); }

 private:
  // Elements are written before they are read: the chunk is not zeroed.
  static std::shared_ptr<Chunk> new_chunk() { return std::make_shared_for_overwrite<Chunk>(); }

  // Chunks beyond this many in the list's own table move behind the shared
  // one when the next chunk starts, all but the last few: writes mostly go
  // among those.
  static constexpr size_t own_limit = 16;
  static constexpr size_t own_kept = 4;

  const Slot& slot(size_t c) const { return c < frozen_count_ ? frozen_data_[c] : chunks_[c - frozen_count_]; }

  // Moves the leading chunks of a long own table behind the shared one,
  // which is made anew: other lists may hold the old one.
  void freeze_leading() {
    if (chunks_.size() < own_limit) return;
    const size_t moved = chunks_.size() - own_kept;
    auto table = std::make_shared<std::vector<Slot>>();
    table->reserve(frozen_count_ + moved);
    table->insert(table->end(), frozen_data_, frozen_data_ + frozen_count_);
    table->insert(table->end(), std::make_move_iterator(chunks_.begin()),
                  std::make_move_iterator(chunks_.begin() + static_cast<std::ptrdiff_t>(moved)));
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(moved));
    frozen_count_ = table->size();
    frozen_data_ = table->data();
    frozen_ = std::move(table);
  }

  // The own-table index of chunk c, after taking every chunk from c on back
  // from the shared table, for a write that may touch them.
  size_t own_from(size_t c) {
    if (c < frozen_count_) {
      std::vector<Slot> own;
      own.reserve(frozen_count_ - c + chunks_.size());
      own.insert(own.end(), frozen_data_ + c, frozen_data_ + frozen_count_);
      own.insert(own.end(), std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
      chunks_ = std::move(own);
      frozen_count_ = c;
      if (c == 0) {
        frozen_.reset();
        frozen_data_ = nullptr;
      }
    }
    return c - frozen_count_;
  }

  // Keeps the first n elements; the last chunk kept goes to the own table.
  void cut(uint64_t n) {
    const size_t keep = static_cast<size_t>((n + chunk_mask) >> chunk_shift);
    if (keep > frozen_count_) {
      chunks_.resize(keep - frozen_count_);
    } else if (keep == 0) {
      chunks_.clear();
      frozen_.reset();
      frozen_data_ = nullptr;
      frozen_count_ = 0;
    } else {
      chunks_.assign(1, frozen_data_[keep - 1]);
      frozen_count_ = keep - 1;
      if (frozen_count_ == 0) {
        frozen_.reset();
        frozen_data_ = nullptr;
      }
    }
    len_ = n;
    if (n > 0) last_ = (*this)[n - 1];
  }

  // Own-table chunk c, copied first if another list shares it, holding just
  // the elements this list sees. Callers ask for each chunk before they
  // change it; only the last chunk may hold slots past the list's end.
  Chunk& unique(size_t c) {
    const size_t seen = chunk_len(frozen_count_ + c);
    if (chunks_[c].use_count() != 1) {
      auto copy = new_chunk();
      copy->append(chunks_[c]->data(), chunks_[c]->data() + seen);
      chunks_[c] = std::move(copy);
    } else if (c + 1 == chunks_.size()) {
      chunks_[c]->shrink(seen);
    }
    return *chunks_[c];
  }

  void require(bool ok, const char* operation, uint64_t index) const {
    if (!ok) vyr_support::fatal(fmt::format("chunked list {} at {} of {}", operation, index, len_));
  }

  // The leading chunks behind the shared table: the first `frozen_count_`
  // of it (other lists may use more of it), all full.
  std::shared_ptr<const std::vector<Slot>> frozen_;
  const Slot* frozen_data_ = nullptr;
  size_t frozen_count_ = 0;
  // The chunks after them; the last chunk is always here.
  std::vector<Slot> chunks_;
  uint64_t len_ = 0;
  // A copy of the last element while the list is not empty.
  T last_{};
};

}  // namespace vyr_codegen::exchange::program::chunked
