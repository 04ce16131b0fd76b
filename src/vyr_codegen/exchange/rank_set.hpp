// A set of ranks below a fixed size: a bitset with a summary level above it
// per 64 words, so that a change costs a word per level and the least member
// at or after a rank is a few word scans, not a walk through a tree. The
// least member and the count are kept beside the words: a search from below
// the least member, or past it in a set of one, reads no word at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vyr_codegen::exchange {

class RankSet {
 public:
  // An empty set of ranks below `size`.
  explicit RankSet(size_t size = 0);

  size_t capacity() const { return size_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool contains(size_t rank) const;
  // Both need a rank below the capacity.
  void insert(size_t rank);
  void erase(size_t rank);
  void clear();
  // The least member not below `from`.
  std::optional<size_t> next(size_t from) const;

 private:
  static constexpr size_t max_levels = 12;
  uint64_t& word(size_t level, size_t index) { return words_[begin_[level] + index]; }
  uint64_t word(size_t level, size_t index) const { return words_[begin_[level] + index]; }
  size_t level_words(size_t level) const { return begin_[level + 1] - begin_[level]; }

  // The least member not below `from`, from the words.
  std::optional<size_t> scan(size_t from) const;

  size_t size_ = 0;
  size_t count_ = 0;
  // The least member; the capacity when there is none.
  size_t least_ = 0;
  size_t levels_ = 0;
  // Level k's words are words_[begin_[k]] to words_[begin_[k + 1]]: level 0
  // holds a bit per rank, level k + 1 a bit per word of level k that is not
  // zero. The top level is one word.
  std::array<size_t, max_levels + 1> begin_{};
  std::vector<uint64_t> words_;
};

}  // namespace vyr_codegen::exchange
