// Fixed-seed hashing. Every hash-keyed cache uses these so that hashes, and
// anything derived from them, are the same in every run: SipHash-1-3 with both
// keys zero, fed with the little-endian bytes of the hashed values.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vyr_support {

class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(uint64_t k0, uint64_t k1);

  void write(std::span<const uint8_t> bytes);
  void write(const void* data, size_t size) {
    write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  }
  template <std::integral T>
  void write_int(T v) {
    using U = std::make_unsigned_t<T>;
    absorb(static_cast<uint64_t>(static_cast<U>(v)), sizeof(T));
  }
  uint64_t finish() const;

 private:
  // Takes the `n` (1 to 8) low-order bytes of `bits`, least significant
  // first, exactly as `write` takes those bytes; `bits` has no higher byte
  // set. Whole words at once: hashing a key is mostly small integers.
  void absorb(uint64_t bits, size_t n) {
    length_ += n;
    tail_ |= bits << (8 * ntail_);  // ntail_ < 8; bytes past the word are taken below
    const size_t filled = ntail_ + n;
    if (filled < 8) {
      ntail_ = filled;
      return;
    }
    compress(tail_);
    const size_t used = 8 - ntail_;
    tail_ = used < 8 ? bits >> (8 * used) : 0;
    ntail_ = filled - 8;
  }
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t ntail_ = 0;
  uint64_t length_ = 0;
};

// hash_append(h, value): feeds a value into a hasher. Integers as their
// little-endian bytes; texts as their bytes plus 0xFF; sequences as their
// length (u64) and elements; optionals as a u64 discriminant (0 none, 1 some)
// and the value. Types take part by a hash_append overload found by ADL or a
// member `void hash_append(SipHasher13&) const`.
template <std::integral T>
void hash_append(SipHasher13& h, T v) {
  h.write_int(v);
}
inline void hash_append(SipHasher13& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_int(uint8_t{0xFF});
}
inline void hash_append(SipHasher13& h, const std::string& s) { hash_append(h, std::string_view(s)); }
template <class T>
  requires std::is_enum_v<T>
void hash_append(SipHasher13& h, T v) {
  h.write_int(static_cast<std::underlying_type_t<T>>(v));
}
template <class T>
  requires requires(const T& t, SipHasher13& h) { t.hash_append(h); }
void hash_append(SipHasher13& h, const T& v) {
  v.hash_append(h);
}
template <class T>
void hash_append(SipHasher13& h, const std::vector<T>& v);
template <class T>
void hash_append(SipHasher13& h, const std::optional<T>& v);
template <class A, class B>
void hash_append(SipHasher13& h, const std::pair<A, B>& v);

template <class T>
void hash_append(SipHasher13& h, const std::vector<T>& v) {
  h.write_int(static_cast<uint64_t>(v.size()));
  for (const auto& x : v) hash_append(h, x);
}
template <class T>
void hash_append(SipHasher13& h, const std::optional<T>& v) {
  h.write_int(static_cast<uint64_t>(v ? 1 : 0));
  if (v) hash_append(h, *v);
}
template <class A, class B>
void hash_append(SipHasher13& h, const std::pair<A, B>& v) {
  hash_append(h, v.first);
  hash_append(h, v.second);
}

template <class... Ts>
uint64_t fixed_hash(const Ts&... values) {
  SipHasher13 h;
  (hash_append(h, values), ...);
  return h.finish();
}

// Hash functor for unordered containers keyed by any hash_append-able type.
template <class T>
struct FixedHash {
  size_t operator()(const T& value) const { return static_cast<size_t>(fixed_hash(value)); }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, FixedHash<K>>;
template <class K>
using HashSet = std::unordered_set<K, FixedHash<K>>;

}  // namespace vyr_support
