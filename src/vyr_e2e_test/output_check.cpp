#include "vyr_e2e_test/output_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/reference_error.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_e2e_test {

void ReferenceValues::fill(uint64_t first, uint64_t step, std::span<float> out) const {
  if (fill_) {
    fill_(first, step, out);
    return;
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = values_[first + i * step];
}

std::span<const float> ReferenceValues::list(std::vector<float>& storage) const {
  if (!fill_) return values_;
  storage.resize(count_);
  fill_(0, 1, storage);
  return storage;
}

namespace {

using diagnostic::BindingShard;
using diagnostic::ElementRun;
using diagnostic::Precision;
using K = ReferenceError::Kind;

constexpr size_t listed_mismatches = 16;
// Elements taken at a time: the device and reference values of one piece of
// a run sit in buffers this long.
constexpr uint64_t piece_length = 4096;

// Stored device values read back a piece at a time, each as `decode_value`
// reads it; 8-bit codes through a table of the tensor's 256 values.
class Decoder {
 public:
  explicit Decoder(Precision p) : precision_(p) {
    if (p.kind != Precision::Kind::F8F143) return;
    for (unsigned code = 0; code < 256; ++code) {
      const auto byte = static_cast<uint8_t>(code);
      f143_[code] = diagnostic::stored_value(&byte, p);
    }
  }

  // out[i] = the value stored at bytes + i x the element width.
  void decode(const uint8_t* bytes, std::span<float> out) const {
    switch (precision_.kind) {
      case Precision::Kind::F32: return decode_each(bytes, Precision::f32(), out);
      case Precision::Kind::F16: return decode_each(bytes, Precision::f16(), out);
      case Precision::Kind::F8F143:
        for (size_t i = 0; i < out.size(); ++i) out[i] = f143_[bytes[i]];
        return;
    }
  }

 private:
  // With a constant precision, the decoding's choice of precision is made
  // once for the piece rather than once per element.
  static void decode_each(const uint8_t* bytes, Precision p, std::span<float> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = diagnostic::stored_value(bytes + size_t{p.bytes()} * i, p);
  }

  Precision precision_;
  std::array<float, 256> f143_{};
};

// One bit per logical element, set from many threads; a thread gathers the
// bits of one word before it publishes them.
class SeenElements {
 public:
  explicit SeenElements(uint64_t elements) : elements_(elements), words_((elements + 63) / 64) {}

  void publish(uint64_t word, uint64_t bits) { words_[word].fetch_or(bits, std::memory_order_relaxed); }

  // The lowest element no shard holds, if any; read once every shard is done.
  std::optional<uint64_t> lowest_unseen() const {
    for (uint64_t w = 0; w < words_.size(); ++w) {
      const uint64_t bits = words_[w].load(std::memory_order_relaxed);
      if (bits == ~uint64_t{0}) continue;
      const uint64_t element = w * 64 + static_cast<uint64_t>(std::countr_one(bits));
      if (element < elements_) return element;
    }
    return std::nullopt;
  }

 private:
  uint64_t elements_;
  std::vector<std::atomic<uint64_t>> words_;
};

class SeenMarks {
 public:
  explicit SeenMarks(SeenElements& seen) : seen_(seen) {}
  ~SeenMarks() { flush(); }
  SeenMarks(const SeenMarks&) = delete;
  SeenMarks& operator=(const SeenMarks&) = delete;

  void mark(uint64_t element) {
    if (element / 64 != word_) {
      flush();
      word_ = element / 64;
    }
    bits_ |= uint64_t{1} << (element % 64);
  }
  void flush() {
    if (bits_ != 0) seen_.publish(word_, bits_);
    bits_ = 0;
  }

 private:
  SeenElements& seen_;
  uint64_t word_ = 0;
  uint64_t bits_ = 0;
};

// What one shard's elements showed, in walk order.
struct Tally {
  uint64_t visited = 0;
  uint64_t mismatches = 0;
  float maximum = 0.0f;
  std::vector<Mismatch> first;  // at most `listed_mismatches`
};

// Why a shard's walk stopped: an error, or an element index past the
// tensor's (a broken invariant, fatal once no earlier shard stopped).
struct Stop {
  std::optional<AnyError> error;
  uint64_t beyond = 0;
};

// What every shard's check reads.
struct Context {
  const vyr_package::Binding* binding = nullptr;
  uint64_t binding_offset = 0;
  const DiagnosticTensor* metadata = nullptr;
  std::span<const uint8_t> output;
  const ReferenceValues* reference = nullptr;
  const Tolerance* tolerance = nullptr;  // none under `Cosine`
  uint64_t elements = 0;
  Decoder decoder;
  SeenElements* seen = nullptr;
  float* device = nullptr;  // every element's device value, kept under `Cosine` only
};

// Reads the device values of `piece` into `out`, with the checks of the
// walk in their order for each element: the element's range, the host
// output's end, its decoding, its index.
std::optional<Stop> read_piece(const Context& c, const BindingShard& walk, const ElementRun& piece,
                               std::span<float> out) {
  const uint32_t w = walk.runs.width();
  const unsigned __int128 last_element =
      piece.element + static_cast<unsigned __int128>(piece.count - 1) * piece.step;
  if (auto start = walk.run_start(piece, c.output.size()); start && last_element < c.elements) {
    c.decoder.decode(c.output.data() + *start, out);
    return std::nullopt;
  }
  for (uint64_t i = 0; i < piece.count; ++i) {
    auto range = walk.range(piece.offset + i * w);
    if (!range) return Stop{std::move(range.error())};
    const auto [start, end] = *range;
    if (end > c.output.size()) return Stop{AnyError(ReferenceError::plain(K::OutputExceedsHost))};
    auto d = diagnostic::decode_value(c.output.subspan(start, end - start), c.metadata->precision);
    if (!d) return Stop{AnyError(d.error())};
    const uint64_t e = piece.element + i * piece.step;
    if (e >= c.elements) return Stop{std::nullopt, e};
    out[i] = *d;
  }
  return std::nullopt;
}

// Every element of one piece against its reference value.
void compare_piece(const Context& c, const ElementRun& piece, std::span<const float> device,
                   std::span<const float> reference, Tally& tally, SeenMarks& marks) {
  for (uint64_t i = 0; i < piece.count; ++i) {
    const uint64_t e = piece.element + i * piece.step;
    const float d = device[i];
    const float r = reference[i];
    ++tally.visited;
    const float diff = std::fabs(d - r);
    tally.maximum = raise_maximum(tally.maximum, diff);
    marks.mark(e);
    // Replicas may write at once; which value stays is settled after.
    if (c.device != nullptr) std::atomic_ref<float>(c.device[e]).store(d, std::memory_order_relaxed);
    const bool mismatch = !std::isfinite(d) || !std::isfinite(r) ||
                          (c.tolerance != nullptr && diff > std::fabs(r) * c.tolerance->rtol + c.tolerance->atol);
    if (mismatch) {
      ++tally.mismatches;
      if (tally.first.size() < listed_mismatches) tally.first.emplace_back(e, r, d, diff);
    }
  }
}

// Hands each piece of the shard's runs, with its device values, to `take`;
// a failed check stops the walk.
template <class Take>
std::optional<Stop> read_shard(const Context& c, size_t shard, Take&& take) {
  auto walk = diagnostic::binding_shard(*c.binding, c.binding_offset, *c.metadata, c.metadata->shards[shard]);
  if (!walk) return Stop{std::move(walk.error())};
  std::vector<float> device(piece_length);
  std::optional<Stop> stop;
  walk->runs.each([&](const ElementRun& run) {
    for (uint64_t done = 0; done < run.count; done += piece_length) {
      const ElementRun piece{run.element + done * run.step, run.step, run.offset + done * walk->runs.width(),
                             std::min(piece_length, run.count - done)};
      const std::span<float> values = std::span(device).first(piece.count);
      if ((stop = read_piece(c, *walk, piece, values))) return false;
      take(piece, std::span<const float>(values));
    }
    return true;
  });
  return stop;
}

std::expected<Tally, Stop> check_shard(const Context& c, size_t shard) {
  Tally tally;
  SeenMarks marks(*c.seen);
  std::vector<float> reference(piece_length);
  auto stop = read_shard(c, shard, [&](const ElementRun& piece, std::span<const float> device) {
    const std::span<float> expected = std::span(reference).first(piece.count);
    c.reference->fill(piece.element, piece.step, expected);
    compare_piece(c, piece, device, expected, tally, marks);
  });
  if (stop) return std::unexpected(std::move(*stop));
  return tally;
}

std::expected<float, AnyError> check_embeddings(const DiagnosticTensor& metadata, std::span<const float> device,
                                                std::span<const float> reference, double minimum, float maximum) {
  if (metadata.shape.empty()) return reference_failure(ReferenceError::plain(K::NoFeatureDimension));
  const uint64_t f = metadata.shape.back();
  const uint64_t n = reference.size();
  if (f == 0 || n == 0 || n % f != 0) return reference_failure(ReferenceError::plain(K::InvalidEmbedding));
  double smallest = 1.0;
  for (uint64_t k = 0; k < n / f; ++k) {
    double dot = 0.0;
    double dd = 0.0;
    double rr = 0.0;
    for (uint64_t i = k * f; i < (k + 1) * f; ++i) {
      if (!std::isfinite(device[i]) || !std::isfinite(reference[i])) {
        return reference_failure(ReferenceError::numbered(K::NonFiniteEmbedding, k));
      }
      const double d = device[i];
      const double r = reference[i];
      dot += d * r;
      dd += d * d;
      rr += r * r;
    }
    if (dd == 0.0 || rr == 0.0) return reference_failure(ReferenceError::numbered(K::ZeroNorm, k));
    const double similarity = dot / std::sqrt(dd * rr);
    if (similarity < smallest) smallest = similarity;
  }
  standard_output::write(fmt::format("referenceMinimumCosineSimilarity={:.9f}\n", smallest));
  if (minimum >= smallest) return reference_failure(ReferenceError::cosine_too_low(smallest, minimum));
  return maximum;
}

}  // namespace

std::expected<float, AnyError> verify_logical_output(const vyr_package::Application& application,
                                                     const DiagnosticTensor& metadata, std::span<const uint8_t> output,
                                                     const ReferenceValues& reference, const OutputCheck& check) {
  auto location = application.output_binding(logical_output_binding);
  if (!location) return std::unexpected(AnyError(std::move(location.error())));
  const uint64_t n = diagnostic::element_count(metadata.shape);
  if (reference.size() != n) return reference_failure(ReferenceError::plain(K::InconsistentMetadata));

  const Tolerance* tolerance = std::get_if<Tolerance>(&check);
  SeenElements seen(n);
  std::vector<float> device(tolerance != nullptr ? 0 : n, 0.0f);
  const Context context{location->binding, location->offset, &metadata,  output, &reference, tolerance, n,
                        Decoder(metadata.precision), &seen, device.empty() ? nullptr : device.data()};
  const size_t shards = metadata.shards.size();
  vyr_support::progress::Task progress("vyr_e2e_test", "output shards", shards,
                                       {vyr_support::log::field("elements", n)});
  auto tallies = vyr_support::parallel_map(shards, [&](size_t shard) {
    auto tally = check_shard(context, shard);
    progress.advance();
    return tally;
  });
  progress.finish();
  if (!tallies) {
    Stop& stop = tallies.error();
    if (stop.error) return std::unexpected(std::move(*stop.error));
    vyr_support::fatal(fmt::format("output binding holds element {} beyond its {} elements", stop.beyond, n));
  }

  // The shards' findings in walk order.
  uint64_t visited = 0;
  uint64_t mismatches = 0;
  float maximum = 0.0f;
  std::vector<Mismatch> first;
  for (Tally& tally : *tallies) {
    visited += tally.visited;
    mismatches += tally.mismatches;
    maximum = raise_maximum(maximum, tally.maximum);
    for (Mismatch& m : tally.first) {
      if (first.size() == listed_mismatches) break;
      first.push_back(std::move(m));
    }
  }
  if (auto unseen = seen.lowest_unseen()) return reference_failure(ReferenceError::numbered(K::MissingElement, *unseen));
  if (mismatches > 0) {
    return reference_failure(ReferenceError::numerical_mismatch(mismatches, visited, maximum, std::move(first)));
  }
  if (tolerance != nullptr) return maximum;

  // Every element seen and more visits than elements: some are held by
  // several shards, and the last shard in walk order gives the value.
  if (visited != n) {
    for (size_t shard = 0; shard < shards; ++shard) {
      read_shard(context, shard, [&](const ElementRun& piece, std::span<const float> values) {
        for (uint64_t i = 0; i < piece.count; ++i) device[piece.element + i * piece.step] = values[i];
      });
    }
  }
  std::vector<float> computed;
  return check_embeddings(metadata, device, reference.list(computed), std::get<Cosine>(check).minimum, maximum);
}

}  // namespace vyr_e2e_test
