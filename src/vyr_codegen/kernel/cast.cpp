/*
 * Chooses and parameterises the precision-cast kernels. `call` checks the operands, maps the pair
 * of precisions to a kernel symbol, and then builds either the F32-to-F16 call or an FP8-family
 * call in `fp8_cast`. F16-to-FP8 runs depend on `panel_rows`, which checks how input and output
 * layouts pair up and derives a panel count, and on `input_padding`, which names the input padding
 * the kernel reads. `f16_fp8_cycles` estimates the cost of F16-to-FP8 runs. `CastChunks::make`
 * splits a cast along one axis into ranges whose FP8 output stays inside the room below its FP16
 * source. When an objects collection is given, each path registers its vertex units as it goes.
 */
#include "vyr_codegen/kernel/cast.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "vyr_codegen/kernel/cycle_math.hpp"
#include "vyr_codegen/kernel/extents.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::cast {

using binding::KernelError;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::Precision;
using namespace cycle_math;

namespace {

using Kind = MidOperationKind;
using PrecisionKind = Precision::Kind;

// Both helpers return ready-made `std::unexpected` values so that checks can return them directly.
std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }
std::unexpected<KernelError> overflow() { return std::unexpected(KernelError::element_count_overflow()); }

// The kernel of a pair of precisions, if there is one.
std::optional<std::string_view> cast_symbol(PrecisionKind from, PrecisionKind to) {
  using P = PrecisionKind;
  // Only these six ordered pairs have a kernel, including FP8 to FP8; every other pair gives
  // nullopt, which `call` reports as Unavailable.
  if (from == P::F32 && to == P::F16) return "cast_f32_f16";
  if (from == P::F16 && to == P::F8F143) return "cast_f16_f8";
  if (from == P::F32 && to == P::F8F143) return "cast_f32_f8";
  if (from == P::F8F143 && to == P::F8F143) return "cast_f8_f8";
  if (from == P::F8F143 && to == P::F16) return "cast_f8_f16";
  if (from == P::F8F143 && to == P::F32) return "cast_f8_f32";
  return std::nullopt;
}

// The FP8 hardware scale range, -32..31 inclusive, as the Fp8Scale message states.
bool valid_scale(int32_t s) { return s >= -32 && s <= 31; }

// The scale exponent of an FP8 precision, 0 for the others.
int32_t scale_of(Precision p) { return p.kind == PrecisionKind::F8F143 ? p.scale_exponent : 0; }

// Cycles are 48 per started group of 12 elements plus 330; for 100 elements, ceil(100/12) = 9, so
// 9 × 48 + 330 = 762.
KernelResult<KernelCall> f32_to_f16(uint32_t elements, build::KernelObjects* objects) {
  if (objects != nullptr) {
    static constexpr uint8_t kRegisters[] = {3, 2, 4};
    objects->add_vertex("cast_f32_f16.cpp", "cast_f32_f16", "CastF32ToF16", {"-O2"}, kRegisters, "worker_call.S", {});
  }
  return KernelCall::make("cast_f32_f16", {elements}, sat_add(sat_mul(48, ceil_div(elements, 12)), 330));
}

// The scalars are [elements, second, target scale, panels, width, last]. For F16 to FP8, `second`
// is the packed row widths or 0; for the other FP8 casts it is the source scale in two's
// complement.
KernelResult<KernelCall> fp8_cast(const Kind::Cast& kind, std::string_view symbol, const TensorStorage& input,
                                  const TensorStorage& output, uint32_t elements, build::KernelObjects* objects) {
  const bool f16_to_f8 = kind.from.kind == PrecisionKind::F16 && kind.to.kind == PrecisionKind::F8F143;
  // The panel path applies only when a row-major input is written to an AMP-left output.
  const bool panel =
      input.format.layout.order.is_row_major() && output.format.layout.order.amp() == AmpOrder::Left;

  uint32_t panels = 0;
  uint32_t second = 0;  // the packed row widths, or the source scale
  uint32_t rows = 0;
  if (f16_to_f8) {
    // Only F16-to-FP8 validates the layout pairing through `panel_rows`; its errors, including
    // overflow, pass through unchanged.
    const auto p = panel_rows(input, output);
    if (!p) return std::unexpected(p.error());
    panels = *p;
    if (panel) {
      if (input.extents.size() < 2) return mismatch();
      const ShardExtent& row_axis = input.extents[input.extents.size() - 2];
      const uint32_t logical = row_axis.logical_width();
      const uint32_t physical = row_axis.physical_width();
      // Widths are packed only when the row axis is padded and its physical width fits in 16 bits:
      // logical 18 and physical 20 give 20 × 65536 + 18 = 1310738 with rows 18. Otherwise `second`
      // stays 0 and rows is the physical width.
      if (logical < physical && physical < 65536) {
        second = physical * 65536 + logical;
        rows = logical;
      } else {
        rows = physical;
      }
    }
  } else {
    // For an F32 or F16 source `scale_of` gives 0, which always passes, so only an FP8 source can
    // fail here.
    const int32_t s = scale_of(kind.from);
    if (!valid_scale(s)) return std::unexpected(KernelError::fp8_scale(s));
    second = static_cast<uint32_t>(s);
    // The panel branch below reads the input's last axis, so an input with no axes is rejected
    // first.
    if (panel && input.extents.empty()) return mismatch();
  }

  uint32_t width = 0;
  uint32_t last = 0;
  if (panel) {
    const ShardExtent& column_axis = input.extents.back();
    const uint32_t logical = column_axis.logical_width();
    last = column_axis.physical_width();
    // The logical column width is used when it is a multiple of 4, and the physical width
    // otherwise: logical 20 in physical 32 gives 20, logical 18 in physical 20 gives 20. `last` is
    // always the physical width.
    width = logical % 4 == 0 ? logical : last;
  } else {
    // Outside the panel path the width is the input's whole physical element count.
    const auto count = extents::physical_elements_u32(input.extents);
    if (!count) return std::unexpected(count.error());
    width = *count;
  }

  const uint32_t input_bytes = kind.from.bytes();
  const uint32_t output_bytes = kind.to.bytes();
  if (objects != nullptr) {
    // The codelet name and the INPUT_BYTES and OUTPUT_BYTES defines are all derived from the two
    // precisions' byte sizes, so the unit name tracks the configuration.
    const std::string codelet = fmt::format("Cast{}To{}", input_bytes, output_bytes);
    static constexpr uint8_t kRegisters[] = {3, 2, 4, 5, 6, 7, 8, 9};
    objects->add_vertex("cast_f8.cpp", std::string(symbol), codelet,
                        {"-O2", fmt::format("-DINPUT_BYTES={}", input_bytes),
                         fmt::format("-DOUTPUT_BYTES={}", output_bytes), fmt::format("-DCAST_VERTEX={}", codelet)},
                        kRegisters, f16_to_f8 ? "cast_f8_call.S" : "worker_call.S", {});
  }
  // F16-to-FP8 cost comes from the panel model. The others cost one cycle per started 8 bytes
  // moved, input plus output bytes per element, plus 11.
  const uint64_t cycles = f16_to_f8 ? f16_fp8_cycles(elements, panels, last)
                                    : sat_add(ceil_div(sat_mul(elements, input_bytes + output_bytes), 8), 11);
  const int32_t t = scale_of(kind.to);
  // The target scale is checked after registration, so a failing run leaves its units registered,
  // as `select` allows.
  if (!valid_scale(t)) return std::unexpected(KernelError::fp8_scale(t));

  KernelCall result = KernelCall::make(std::string(symbol),
                                       {elements, second, static_cast<uint32_t>(t), panels, width, last}, cycles);
  // Padding is required only on the F16-to-FP8 panel path with nonzero panels and a nonzero last
  // width; otherwise the call keeps the None from `make`.
  if (f16_to_f8 && panel && panels != 0 && last != 0) {
    auto padding = input_padding(input.extents, rows, width);
    if (!padding) return std::unexpected(padding.error());
    result.padding = std::move(*padding);
  }
  return result;
}

}  // namespace

KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  // A wrong input count is reported as PointerArity with the actual count; a wrong output count is
  // a plain mismatch.
  if (inputs.size() != 1) return std::unexpected(KernelError::pointer_arity(1, inputs.size()));
  if (outputs.size() != 1) return mismatch();
  const auto* cast = kind.get_if<Kind::Cast>();
  if (cast == nullptr) return mismatch();
  const auto symbol = cast_symbol(cast->from.kind, cast->to.kind);
  if (!symbol) return std::unexpected(KernelError::unavailable(kind));
  // The element count is taken from the output's physical extents, and its overflow error is
  // returned as is.
  const auto elements = extents::physical_elements_u32(outputs[0].extents);
  if (!elements) return std::unexpected(elements.error());
  // F32 to F16 needs only the element count, so it skips every layout check of `fp8_cast`.
  if (cast->from.kind == PrecisionKind::F32 && cast->to.kind == PrecisionKind::F16) {
    return f32_to_f16(*elements, objects);
  }
  return fp8_cast(*cast, *symbol, inputs[0], outputs[0], *elements, objects);
}

// Returns 0 for layouts without panels (row-major to row-major, or block-major with column_block
// 0), and otherwise the panel parameter d, after checking that the orders pair up, the widths
// agree, and the element count splits into 32 × d.
KernelResult<uint32_t> panel_rows(const TensorStorage& input, const TensorStorage& output) {
  enum class Mode { Plain, Amp, Block };
  const ElementOrder& from = input.format.layout.order;
  const ElementOrder& to = output.format.layout.order;
  const bool to_amp_left = to.amp() == AmpOrder::Left;
  Mode mode = Mode::Plain;
  bool conversion = false;
  // Allowed pairings: row-major to AMP-left (a conversion) or to row-major; block-major only to an
  // identical block-major; AMP only to the same AMP order.
  if (from.is_row_major()) {
    if (to_amp_left) {
      mode = Mode::Amp;
      conversion = true;
    } else if (!to.is_row_major()) {
      return mismatch();
    }
  } else if (const BlockMajorOrder* block = from.block_major()) {
    if (to.block_major() == nullptr || *to.block_major() != *block) return mismatch();
    mode = Mode::Block;
  } else {
    if (to.amp() != from.amp()) return mismatch();
    mode = Mode::Amp;
  }

  const std::vector<uint32_t> in = input.widths();
  const std::vector<uint32_t> out = output.widths();
  if (in.size() != out.size()) return mismatch();
  // Widths must match axis by axis, except that an AMP-left output may round up the last axis:
  // row-major 20 to 32 (20 % 4 == 0 and 20 < 32), or AMP-left 48 to 64 (48 % 32 == 16 and 64 == 48
  // + 16).
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == out[i]) continue;
    const bool last = i + 1 == in.size();
    // An AMP left operand rounds its rows up: a row-major row of a multiple
    // of 4 elements to the output's width, an AMP row of an odd multiple of
    // 16 to the next multiple of 32.
    const bool rounded = last && to_amp_left &&
                         ((from.is_row_major() && in[i] % 4 == 0 && in[i] < out[i]) ||
                          (from.amp() == AmpOrder::Left && in[i] % 32 == 16 && uint64_t{out[i]} == in[i] + 16ull));
    if (!rounded) return mismatch();
  }

  if (mode == Mode::Plain) return 0u;
  if (mode == Mode::Block && from.block_major()->column_block == 0) return 0u;
  if (out.size() < 2) return mismatch();
  const uint32_t p = out.back();
  if (p == 0) return mismatch();
  // A conversion also needs an output row that is a multiple of 32 and an input row that is a
  // multiple of 4.
  if (conversion && (p % 32 != 0 || in.back() % 4 != 0)) return mismatch();
  const uint64_t c = extents::physical_elements(output.extents);
  // q is the number of output rows of width p; an output of widths [3, 32] gives c = 96, p = 32
  // and q = 3.
  const uint64_t q = c / p;

  uint64_t d = 0;
  // A single-row AMP-left output needs no panels when the input has the same physical element
  // count and its last two axes are unpadded; otherwise it is treated as one panel.
  if (to_amp_left && q == 1) {
    const size_t n = input.extents.size();
    const bool unpadded = std::all_of(input.extents.begin() + static_cast<std::ptrdiff_t>(n - 2), input.extents.end(),
                                      [](const ShardExtent& e) { return e.logical_end == e.physical_end; });
    if (extents::physical_elements(input.extents) == c && unpadded) return 0u;
    d = 1;
  } else {
    if (mode == Mode::Block) {
      d = from.block_major()->column_block;
    } else {
      // AMP-left uses the row count q, TransposedLeft the row width p, and TransposedRight a fixed
      // 16, which also requires c to be a multiple of 512.
      switch (*to.amp()) {
        case AmpOrder::Left: d = q; break;
        case AmpOrder::TransposedLeft: d = p; break;
        case AmpOrder::TransposedRight:
          if (c % 512 != 0) return mismatch();
          d = 16;
          break;
      }
    }
    if (d == 0) return 0u;
    // Keeping d below 2^59 lets 32 × d below be computed within 64 bits.
    if (d >= (uint64_t{1} << 59)) return overflow();
  }
  // For widths [3, 32] AMP-left, d = 3 and c = 96 = 32 × 3, which passes; 4 rows of 32 would give
  // c = 128, which is not a multiple of 96, so that fails.
  if (c % (32 * d) != 0) return mismatch();
  if (d > std::numeric_limits<uint32_t>::max()) return overflow();
  return static_cast<uint32_t>(d);
}

// Builds up to two boxes that must hold zeros: the rows beyond `rows` on the second-last axis, and
// the columns beyond `width` on the last axis, each spanning the whole physical range of the other
// of those two axes.
KernelResult<PaddingRequirement> input_padding(std::span<const ShardExtent> input, uint32_t rows, uint32_t width) {
  const size_t n = input.size();
  if (n < 2) return mismatch();
  std::vector<ShardExtent> base(input.begin(), input.end());
  // The leading axes are cut to their logical end, so the boxes never cover their padding; only
  // the last two axes keep their physical range.
  for (size_t i = 0; i + 2 < n; ++i) base[i].physical_end = base[i].logical_end;

  std::vector<std::vector<ShardExtent>> boxes;
  // The box of `axis` beyond `offset`, if it holds any element.
  const auto beyond = [&](size_t axis, uint32_t offset) -> KernelResult<void> {
    std::vector<ShardExtent> box = base;
    ShardExtent& e = box[axis];
    // The offset counts from the axis start, and a sum that overflows is an ElementCountOverflow.
    const auto start = vyr_support::checked_add(e.start, offset);
    if (!start) return overflow();
    e.start = *start;
    // The box's logical_end is raised to its new start so it never lies below it; start 0, logical
    // 18, physical 20 and rows 18 give a box of start 18, logical_end 18, physical_end 20.
    e.logical_end = std::max(e.logical_end, *start);
    // An empty box (start at or past physical_end) is dropped; when both are dropped the result is
    // an empty Regions, not None.
    if (*start < e.physical_end) boxes.push_back(std::move(box));
    return {};
  };
  if (auto a = beyond(n - 2, rows); !a) return std::unexpected(a.error());
  if (auto b = beyond(n - 1, width); !b) return std::unexpected(b.error());
  return PaddingRequirement::regions(std::move(boxes));
}

// Zero elements cost nothing; every other result includes a fixed overhead.
uint64_t f16_fp8_cycles(uint64_t elements, uint64_t panel_rows, uint64_t last_physical_width) {
  const uint64_t e = elements;
  const uint64_t p = panel_rows;
  if (e == 0) return 0;
  // Without panels, f counts started groups of 48 elements. A count that is not a multiple of 8
  // takes the costlier formula: 100 elements give f = 3 and (3 + 4) × 24 + 882 = 1050, while 96
  // give f = 2 and 24 × 2 + 660 = 708.
  if (p == 0) {
    const uint64_t f = ceil_div(e, 48);
    if (e % 8 != 0) return sat_add(sat_mul(sat_add(f, e % 8), 24), 882);
    return f > 3 ? sat_add(sat_mul(12, f), 714) : sat_add(sat_mul(24, f), 660);
  }
  const uint64_t panel_elements = sat_mul(32, p);
  // g is the number of panel-sized groups, at least 1 even when there are fewer elements than one
  // panel.
  const uint64_t g = e < panel_elements ? 1 : ceil_div(e, panel_elements);
  uint64_t n = 0;
  uint64_t m = 0;
  uint64_t c = 0;
  // With at most 32 panel rows and more than 5 groups, iterations cover 6 groups each; otherwise
  // they cover 6 panel rows each, once per group.
  if (p <= 32 && g > 5) {
    n = p;
    m = ceil_div(g, 6);
    c = 2;
  } else {
    n = ceil_div(p, 6);
    m = g;
    c = 12;
  }
  uint64_t per = sat_add(sat_mul(72, n), 504);
  // Long iterations (n ≥ 16) get the cheaper per-iteration cost when the last width is 0 or c ×
  // width < 4112. For p = 3 and 96 elements: g = 1, n = 1, m = 1, per = 576, total 1494.
  if (n >= 16 && (last_physical_width == 0 || sat_mul(c, last_physical_width) < 4112)) {
    per = sat_add(sat_mul(48, n), 702);
  }
  return sat_add(sat_mul(m, per), 918);
}

// Supports a 1-D row-major row, a 2-D row-major tensor chunked by rows, and a 2-D AMP-left tensor
// chunked along its columns; any other shape gives nullopt.
std::optional<CastChunks> CastChunks::make(const ElementOrder& order, std::span<const uint32_t> widths) {
  // Each chunk is a whole number of units of `unit` elements and
  // `unit_bytes` FP16 bytes along `axis`.
  uint64_t unit = 0;
  uint64_t unit_bytes = 0;
  size_t axis = 0;
  if (order.is_row_major() && widths.size() == 1) {
    if (widths[0] % 8 != 0) return std::nullopt;
    unit = 8;
    unit_bytes = 16;
  } else if (order.is_row_major() && widths.size() == 2) {
    // Keeping the row width below 2^31 keeps its 2-byte-per-element size, unit_bytes, below 2^32.
    if (widths[1] % 8 != 0 || widths[1] >= (uint32_t{1} << 31)) return std::nullopt;
    unit = 1;
    unit_bytes = 2 * uint64_t{widths[1]};
  } else if (order.amp() == AmpOrder::Left && widths.size() == 2) {
    if (widths[1] % 32 != 0 || widths[0] > 67108863) return std::nullopt;
    unit = 32;
    unit_bytes = 64 * uint64_t{widths[0]};
    axis = 1;
  } else {
    return std::nullopt;
  }
  // A zero row count or row width leaves unit_bytes at 0, which cannot be chunked.
  if (unit_bytes == 0) return std::nullopt;
  const uint64_t units = widths[axis] / unit;
  // The total must fit in 32 bits, a single unit may not exceed 32768 bytes, and there must be at
  // least one unit.
  if (units * unit_bytes > std::numeric_limits<uint32_t>::max() || unit_bytes > 32768 || units < 1) {
    return std::nullopt;
  }

  // The FP8 result starts 32768 bytes below its FP16 source and grows half
  // as fast, so how far the next chunk may reach depends on the bytes cast
  // so far.
  CastChunks chunks{{}, axis};
  uint64_t done = 0;
  while (done < units) {
    const uint64_t done_bytes = done * unit_bytes;
    if (done_bytes > 4294934527) return std::nullopt;
    const int64_t d = static_cast<int64_t>(done_bytes);
    // Room starts at 65536 bytes and grows with progress. For unit_bytes 32768 and 4 rows: the
    // first chunk takes 2 rows; then d = 65536 gives room 2 × (65536 - 32768 + 32768) = 131072, so
    // the last 2 rows fit.
    const int64_t room = 2 * (d / 32768 * 32768 - d / 2 + 32768);
    if (room < 0) return std::nullopt;
    const uint64_t take = std::min(units - done, static_cast<uint64_t>(room) / unit_bytes);
    // A next unit that does not fit makes the split impossible, and returning here also stops the
    // loop from running forever.
    if (take == 0) return std::nullopt;
    // Ranges are in elements along `axis`, contiguous and in order; since each shape's width is a
    // whole number of units, together they cover the axis.
    chunks.ranges.emplace_back(static_cast<uint32_t>(unit * done), static_cast<uint32_t>(unit * (done + take)));
    done += take;
  }
  return chunks;
}

void CastChunks::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("CastChunks").field("ranges", ranges).field("axis", axis).finish();
}

}  // namespace vyr_codegen::kernel::cast
