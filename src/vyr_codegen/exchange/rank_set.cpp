#include "vyr_codegen/exchange/rank_set.hpp"

#include <algorithm>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange {

namespace {

constexpr size_t bits = 64;

uint64_t bit(size_t index) { return uint64_t{1} << (index % bits); }

}  // namespace

RankSet::RankSet(size_t size) : size_(size), least_(size) {
  size_t words = (size + bits - 1) / bits;
  begin_[0] = 0;
  for (;;) {
    if (levels_ == max_levels) vyr_support::fatal("rank set levels cover its size");
    begin_[levels_ + 1] = begin_[levels_] + words;
    ++levels_;
    if (words <= 1) break;
    words = (words + bits - 1) / bits;
  }
  words_.assign(begin_[levels_], 0);
}

bool RankSet::contains(size_t rank) const { return rank < size_ && (word(0, rank / bits) & bit(rank)) != 0; }

void RankSet::insert(size_t rank) {
  if (rank >= size_) vyr_support::fatal("rank set member is below its capacity");
  if (contains(rank)) return;
  ++count_;
  least_ = std::min(least_, rank);
  // A word that held a member already has its bit in the level above.
  for (size_t level = 0; level < levels_; ++level, rank /= bits) {
    uint64_t& w = word(level, rank / bits);
    const bool was_empty = w == 0;
    w |= bit(rank);
    if (!was_empty) break;
  }
}

void RankSet::erase(size_t rank) {
  if (rank >= size_) vyr_support::fatal("rank set member is below its capacity");
  if (!contains(rank)) return;
  --count_;
  const size_t erased = rank;
  // Only a word that has just become empty clears its bit in the level above.
  for (size_t level = 0; level < levels_; ++level, rank /= bits) {
    uint64_t& w = word(level, rank / bits);
    w &= ~bit(rank);
    if (w != 0) break;
  }
  if (least_ == erased) least_ = scan(erased + 1).value_or(size_);
}

void RankSet::clear() {
  std::fill(words_.begin(), words_.end(), 0);
  count_ = 0;
  least_ = size_;
}

std::optional<size_t> RankSet::next(size_t from) const {
  if (count_ == 0) return std::nullopt;
  if (from <= least_) return least_;
  if (count_ == 1) return std::nullopt;
  return scan(from);
}

std::optional<size_t> RankSet::scan(size_t from) const {
  // Up while the rest of the word at `at` is empty, `at` then naming the next
  // word as a bit of the level above; down through the first member below.
  size_t at = from;
  size_t level = 0;
  for (;; ++level) {
    if (level == levels_) return std::nullopt;
    const size_t index = at / bits;
    if (index >= level_words(level)) return std::nullopt;
    const uint64_t rest = word(level, index) & (~uint64_t{0} << (at % bits));
    if (rest != 0) {
      at = index * bits + static_cast<size_t>(__builtin_ctzll(rest));
      break;
    }
    at = index + 1;
  }
  for (; level > 0; --level) at = at * bits + static_cast<size_t>(__builtin_ctzll(word(level - 1, at)));
  return at;
}

}  // namespace vyr_codegen::exchange
