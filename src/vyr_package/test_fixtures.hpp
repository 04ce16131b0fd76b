// Applications and message helpers shared by the package tests.
#pragma once

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <spanstream>
#include <sstream>
#include <string>
#include <vector>

#include "vyr_package/lib.hpp"
#include "vyr_package/wire.hpp"

namespace vyr_package {

// Test failures show errors and records in their debug form.
inline void PrintTo(const PackageError& e, std::ostream* os) { *os << vyr_support::debug(e); }
inline void PrintTo(const Application& a, std::ostream* os) { *os << vyr_support::debug(a); }
inline void PrintTo(const TileImage& t, std::ostream* os) { *os << vyr_support::debug(t); }
inline void PrintTo(const Utf8Error& e, std::ostream* os) { *os << vyr_support::debug(e); }

namespace profile {
inline void PrintTo(const ProfileStep& s, std::ostream* os) { *os << vyr_support::debug(s); }
inline void PrintTo(const ProfileReport& r, std::ostream* os) { *os << vyr_support::debug(r); }
}  // namespace profile

}  // namespace vyr_package

namespace vyr_package::fixtures {

inline std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) { return std::vector<uint8_t>(list); }

inline profile::ProfileStep step(uint32_t index, std::string kind = "exchange") {
  profile::ProfileStep s;
  s.index = index;
  s.kind = std::move(kind);
  return s;
}

// A valid application with one image per tile id given, a host exchange with
// one call "run", one input, one output and a debug map.
inline Application small_application(std::vector<uint32_t> tile_ids = {3}) {
  Application app = Application::make();
  for (uint32_t id : tile_ids) {
    TileImage tile{id, 0x4C010, 0, 0x58000, {}};
    tile.segments.push_back({0x4C010, 8, 5, bytes({1, 2, 3, 4, 5, 6, 7, 8})});
    tile.segments.push_back({0x58000, 4, 3, {}});
    app.tiles.push_back(std::move(tile));
  }
  uint32_t first = tile_ids.front();
  app.inputs.push_back({"x", "f32", {4}, {{first, 0x60000, 0, 16}}});
  app.outputs.push_back({"y", "f32", {4}, {{first, 0x60010, 0, 16}}});
  app.host_exchange.startup_mark = 0x1234;
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  app.host_exchange.pages = {{0, 4096}, {1, 8192}};
  app.host_exchange.attach_pages = {0, 1};
  HostCall run;
  run.name = "run";
  run.command = 1;
  run.phases = 2;
  run.invocations = 1;
  run.input_slices = {{1, 0, 0, 16}};
  run.output_slices = {{1, 16, 0, 16}};
  run.input_batch_ends = {1};
  run.output_batch_ends = {1};
  app.host_exchange.calls.push_back(run);
  app.entry_points.push_back({"run", 0, 0});
  app.device_config_writes = {{0x100, 1}, {0x104, 1}};
  app.debug_symbols = {{"main", 0x4C100}};
  app.debug_regions = {{"linked executable", all_tiles, 0x4C010, 0x3FF0}};
  return app;
}

// A valid application in which every field of every record, including the
// ones nothing interprets, holds a value other than its default.
inline Application full_application() {
  Application app = small_application({7, 2, 9});
  app.compiler_version = "9.8.7-test";
  app.tiles[0].reserved = 0xDEADBEEF;
  app.tiles[1].entry_address = 0x5C000;
  app.tiles[1].completion_address = 0x58004;
  app.tiles[1].segments.push_back({0x5C000, 0x100, 7, std::vector<uint8_t>(200, 0xAB)});
  app.tiles[1].segments.push_back({0xE8000, 0, 0xFFFFFFFF, {}});
  app.tiles[2].segments.clear();
  app.inputs.push_back({"ids", "u32", {2, 3, 5}, {{2, 0x4C000, 64, 8}, {9, 0xE7FF8, 0, 8}}});
  app.outputs.push_back({"profile.cycles", "u32", {}, {{7, 0x70000, 0, 12}, {2, 0x70000, 12, 4}, {9, 0x70000, 16, 8}}});
  app.weights.push_back({"w", "f8f143", {16, 16}, {{9, 0x80000, 0, 256}}});
  app.weights.push_back({"empty", "f16", {0}, {}});
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 8188;
  app.host_exchange.pages.push_back({0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF});
  app.host_exchange.attach_pages = {1, 0xFFFFFFFF};
  HostCall init;
  init.name = "initialize";
  init.command = 0xFFFFFFFF;
  init.phases = 0;
  init.invocations = 0xFFFFFFFF;
  init.input_slices = {{0, 0, 0, 100}, {0, 100, 100, 28}, {0xFFFFFFFF, 5, 128, 1}};
  init.input_batch_ends = {2, 3};
  app.host_exchange.calls.push_back(init);
  app.host_exchange.calls[0].invocations = 3;
  app.entry_points.push_back({"second", 0x11111111, 0x22222222});
  app.device_config_writes.push_back({0, 0xFFFFFFFF});

  profile::ProfileStep exchange_step = step(0, "exchange");
  exchange_step.label = "operation.12";
  exchange_step.metadata = {{"bytes", "4096"}, {"pattern", "Broadcast"}, {"", ""}};
  exchange_step.exchange = {{profile::ProfileExchangeKind::Send, 3, 10, 20, true},
                            {profile::ProfileExchangeKind::PartnerBusy, 0xFFFF, 0xFFFFFFFF, 0, false}};
  exchange_step.work_ref = 0x80000005;
  exchange_step.repeat_group = 0;
  exchange_step.category = profile::ProfileStepCategory::Exchange;
  exchange_step.scheduled_cycles = 1234;
  profile::ProfileStep compute_step = step(1, "gemm_f16");
  compute_step.work_ref = 7;
  compute_step.repeat_group = 2;
  compute_step.category = profile::ProfileStepCategory::Idle;
  app.profile_tiles = {{7, {exchange_step, compute_step}}, {2, {}}, {9, {step(0, "")}}};
  app.profile_tiles[2].steps[0].category = profile::ProfileStepCategory::Sync;

  app.debug_symbols.push_back({"\xC3\xA9t\xC3\xA9", 0});
  app.debug_regions.push_back({"generated tile program", 9, 0x5C000, 0x100});
  return app;
}

// The package file of an application, written by the checked writer.
inline std::string written(const Application& app) {
  std::ostringstream out;
  auto r = app.write(out);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(out).str();
}

inline std::string message_bytes(capnp::MessageBuilder& message) {
  std::ostringstream out;
  wire::write_message(out, message);
  return std::move(out).str();
}

// The file of an application encoded without validation or text checks.
inline std::string encoded(const Application& app) {
  capnp::MallocMessageBuilder message;
  wire::encode_application(app, message.initRoot<schema::Application>());
  return message_bytes(message);
}

inline std::expected<Application, PackageError> read_bytes(const std::string& file) {
  std::istringstream in(file);
  return Application::read(in);
}

// Parses message bytes and keeps them alive for the readers taken from it.
class Reread {
 public:
  explicit Reread(const std::string& file)
      : words_(kj::heapArray<capnp::word>(file.size() / sizeof(capnp::word))),
        reader_((std::memcpy(words_.begin(), file.data(), words_.asBytes().size()), words_)) {}
  template <class T>
  typename T::Reader root() {
    return reader_.getRoot<T>();
  }

 private:
  kj::Array<capnp::word> words_;
  capnp::FlatArrayMessageReader reader_;
};

// The untyped view of a struct builder, to store shapes the schema would not.
template <class Builder>
capnp::AnyStruct::Builder any(Builder builder) {
  return capnp::AnyStruct::Builder(kj::mv(builder));
}

// Little-endian u32 words as bytes, e.g. a segment table.
inline std::string le_words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
  }
  return out;
}

// Bytes of a fixed pseudo-random sequence (xorshift), different per seed.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

inline uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return v;
}

}  // namespace vyr_package::fixtures
