/*
 * Builds a one-line text describing unfinished tiles on a device after a failure. Tile states come
 * from completion progress, or from supervisor states when that read fails. Up to sixteen tiles
 * with a non-zero state each get a record holding the main context's program counter and symbol,
 * the package's code words near it beside the device's, and the exchange row's readback
 * differences and decode. Each record also carries the M registers, exchange state, receive error,
 * worker context states and each busy worker's stop point. A failed device read is written as an
 * error inside its field, not returned, so one bad read does not hide the rest.
 */
#include "vyr_e2e_test/failure_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/debug_result.hpp"
#include "vyr_e2e_test/exchange_rows.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_driver::DriverError;
using vyr_support::DebugWriter;
namespace exchange_diagnostic = vyr_codegen::exchange::program::diagnostic;

// Caps both the number of listed differences and the number of tile records.
constexpr size_t listed_limit = 16;
constexpr uint32_t m_registers = 16;
constexpr uint32_t worker_contexts = 6;
constexpr size_t row_context_lines = 12;

// The end of [address, address + size), saturating at the top of the
// address space.
uint32_t saturating_end(uint32_t address, uint32_t size) {
  // For example, address 0xFFFFFFF0 with size 0x20 gives UINT32_MAX instead of wrapping to 0x10,
  // which would make the range check reject every pc.
  return size > UINT32_MAX - address ? UINT32_MAX : address + size;
}

using Difference = std::tuple<size_t, uint32_t, uint32_t>;

// (segment address, memory size, window start offset, expected words)
using CodeWindow = std::tuple<uint32_t, uint32_t, size_t, std::vector<uint32_t>>;
// (words read, differing words, first differences)
using CodeReadback = std::tuple<size_t, size_t, std::vector<Difference>>;

// Either part may be absent: no window when the pc lies outside the package's data, and no
// readback when the device read fails or is too short.
struct CodeView {
  std::optional<CodeWindow> window;
  std::optional<CodeReadback> readback;
};

// The package's words around the program counter (two before its word, two
// after) and the device's words at the same places.
CodeView code_view(const vyr_driver::Device& device, const vyr_package::Application& application, uint16_t tile,
                   uint32_t pc) {
  CodeView view;
  const vyr_package::TileImage* image = exchange_rows::tile_image(application, tile);
  if (image == nullptr) return view;
  const vyr_package::Segment* segment = nullptr;
  for (const auto& s : image->segments) {
    if (s.address <= pc && pc < saturating_end(s.address, s.memory_size)) {
      segment = &s;
      break;
    }
  }
  if (segment == nullptr) return view;
  // Offset 0x20 gives start 0x18 and end 0x2C, so five words: two before the pc's word, the word
  // itself and two after. Offset 5 gives start 0 and end 16.
  const size_t offset = pc - segment->address;
  const size_t start = (offset < 8 ? 0 : offset - 8) / 4 * 4;
  const size_t end = std::min(offset + 12, segment->data.size()) / 4 * 4;
  // The pc can lie in a segment's memory beyond its data; end then falls below start and no window
  // is given.
  if (end < start) return view;
  std::vector<uint32_t> expected = exchange_rows::words(segment->data, start, end);
  view.window = CodeWindow{segment->address, segment->memory_size, start, expected};

  // The whole segment is read, so difference indices are word positions from the segment start
  // (start / 4 + i), not from the window.
  auto actual = device.read_tile_words_from_inactive_context(tile, 1, segment->address, segment->memory_size / 4);
  if (!actual || actual->size() < start / 4 + expected.size()) return view;
  std::vector<Difference> differences;
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint32_t device_word = (*actual)[start / 4 + i];
    if (device_word == expected[i]) continue;
    ++differing;
    // Every differing word is counted, but only the first sixteen are kept.
    if (differences.size() < listed_limit) differences.emplace_back(start / 4 + i, expected[i], device_word);
  }
  view.readback = CodeReadback{actual->size(), differing, std::move(differences)};
  return view;
}

// The decoded row around the program counter, or the decoder's error.
std::expected<std::string, vyr_codegen::exchange::program::ExchangeError> decoded_around(
    const std::vector<uint32_t>& words, uint32_t base, uint32_t pc) {
  // The whole row is decoded from its base address, then rendered as twelve lines around the pc.
  auto decoded = exchange_diagnostic::diagnose_plan_program(words, base);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->render_around_address(pc, row_context_lines);
}

// The package's row against the device's, both decoded around the program
// counter; nothing when the row cannot be found or read.
std::optional<std::string> exchange_row_text(const vyr_driver::Device& device,
                                             const vyr_package::Application& application, uint16_t tile, uint32_t pc) {
  const vyr_package::DebugRegion* region = nullptr;
  for (const auto& r : application.debug_regions) {
    // The pc must fall inside a region of the named exchange-row kind on this very tile.
    if (r.tile == tile && r.name == exchange_rows::region_name && r.address <= pc &&
        pc < saturating_end(r.address, r.size)) {
      region = &r;
      break;
    }
  }
  if (region == nullptr) return std::nullopt;
  const vyr_package::TileImage* image = exchange_rows::tile_image(application, tile);
  if (image == nullptr) return std::nullopt;
  const vyr_package::Segment* segment = exchange_rows::row_segment(*image, *region);
  if (segment == nullptr) return std::nullopt;
  const std::vector<uint32_t> expected = exchange_rows::words(segment->data);
  auto actual = device.read_tile_words_from_inactive_context(tile, 1, region->address, region->size / 4);
  if (!actual) return std::nullopt;

  std::vector<Difference> differences;
  size_t differing = 0;
  // Only the shared length is compared, so a device read of a different length adds no differences
  // for the extra words.
  for (size_t i = 0; i < std::min(expected.size(), actual->size()); ++i) {
    if (expected[i] == (*actual)[i]) continue;
    ++differing;
    if (differences.size() < listed_limit) differences.emplace_back(i, expected[i], (*actual)[i]);
  }
  const auto expected_decode = decoded_around(expected, region->address, pc);
  std::optional<std::expected<std::string, vyr_codegen::exchange::program::ExchangeError>> actual_decode;
  // The device's words are decoded only when they differ from the package's, including in length,
  // so actualDecode=None means the row read back unchanged.
  if (*actual != expected) actual_decode = decoded_around(*actual, region->address, pc);

  std::string actual_text = "None";
  if (actual_decode) actual_text = "Some(" + vyr_support::debug(debug_result(*actual_decode)) + ")";
  return fmt::format(
      "exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences={} firstDifferences={} expectedDecode={} "
      "actualDecode={}",
      region->address, region->address + region->size, pc, differing, vyr_support::debug(differences),
      vyr_support::debug(debug_result(expected_decode)), actual_text);
}

// A busy worker: its program counter, symbol and exception.
using WorkerStop = std::tuple<uint32_t, std::optional<std::string>, DebugResult<vyr_driver::TileException, DriverError>>;

// Reads indices first to last inclusive, for example 0 to 15 for the sixteen M registers, and
// stops at the first error.
template <class T>
std::expected<std::vector<T>, DriverError> read_all(
    uint32_t first, uint32_t last, const std::function<std::expected<T, DriverError>(uint32_t)>& read) {
  std::vector<T> values;
  for (uint32_t i = first; i <= last; ++i) {
    auto value = read(i);
    if (!value) return std::unexpected(value.error());
    values.push_back(static_cast<T>(*value));
  }
  return values;
}

// One record: the twelve fields, in their fixed order, as a parenthesized
// group.
std::string tile_record(const vyr_driver::Device& device, const vyr_package::Application& application, uint16_t tile,
                        uint32_t state) {
  std::string out;
  DebugWriter w(out);
  w.write("(");
  w.value(tile);
  w.write(", ");
  w.value(state);
  w.write(", ");
  const auto pc = device.read_tile_program_counter(tile, 0);
  w.value(debug_result(pc));
  w.write(", ");
  // Without a pc, the four pc-dependent fields are written as None, so later fields keep their
  // positions.
  if (pc) {
    w.value(application.symbolize_pc(tile, *pc));
    const CodeView code = code_view(device, application, tile, *pc);
    w.write(", ");
    w.value(code.window);
    w.write(", ");
    w.value(code.readback);
    w.write(", ");
    w.value(exchange_row_text(device, application, tile, *pc));
  } else {
    w.write("None, None, None, None");
  }
  w.write(", ");

  const auto m =
      read_all<uint32_t>(0, m_registers - 1, [&](uint32_t i) { return device.read_tile_m_register(tile, 0, i); });
  w.value(debug_result(m));
  w.write(", ");
  w.value(debug_result(device.tile_exchange_state(tile)));
  w.write(", ");
  w.value(debug_result(device.tile_exchange_receive_error(tile)));
  w.write(", ");
  // Worker contexts are 1 to 6; context 0 is the main context read above.
  const auto workers = read_all<uint32_t>(1, worker_contexts, [&](uint32_t c) -> std::expected<uint32_t, DriverError> {
    auto s = device.tile_context_state(tile, c);
    if (!s) return std::unexpected(s.error());
    return *s;
  });
  w.value(debug_result(workers));
  w.write(", [");
  if (workers) {
    bool first = true;
    for (uint32_t c = 1; c <= worker_contexts; ++c) {
      // A zero state counts as idle and is skipped; the rest are listed by context number.
      if ((*workers)[c - 1] == 0) continue;
      if (!first) w.write(", ");
      first = false;
      w.write("(");
      w.value(c);
      w.write(", ");
      const auto worker_pc = device.read_tile_program_counter(tile, c);
      if (!worker_pc) {
        // A failed pc read is written as the error. Otherwise the status is read and turned into
        // an exception, or its read error is kept in that place.
        w.value(debug_result(worker_pc));
      } else {
        const auto status = device.read_tile_context_status(tile, c);
        std::expected<vyr_driver::TileException, DriverError> exception =
            status
                ? std::expected<vyr_driver::TileException, DriverError>(vyr_driver::tile_exception_from_status(*status))
                : std::unexpected(status.error());
        w.write("Ok(");
        w.value(WorkerStop{*worker_pc, application.symbolize_pc(tile, *worker_pc), debug_result(exception)});
        w.write(")");
      }
      w.write(")");
    }
  }
  w.write("])");
  return out;
}

}  // namespace

std::string device_failure_diagnostics(const vyr_driver::Device& device, const vyr_package::Application& application) {
  // Tiles that finished through the completed symbol count as finished; if
  // that cannot be read, every tile counts by its state.
  auto states = completion::progress_states(device, application);
  if (!states) states = completion::supervisor_states(device, application);
  if (!states) return fmt::format("supervisor state read failed: {}", states.error().message());
  std::vector<std::string> records;
  for (const auto& [tile, state] : *states) {
    // Tiles in state 0 are skipped; the rest are recorded in the order states lists them, up to
    // sixteen.
    if (state == 0) continue;
    if (records.size() == listed_limit) break;
    records.push_back(tile_record(device, application, tile, state));
  }
  // The summary covers every tile's state, including those left out by the cap.
  std::string out = completion::summarize_states(*states) + " contexts=[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ", ";
    out += records[i];
  }
  out += "]";
  return out;
}

}  // namespace vyr_e2e_test
