// The application package file: one unpacked Cap'n Proto message whose root
// is the schema struct `Application`. The writer stores every field of the
// model, so reading a written file gives back an equal application.
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <istream>
#include <ostream>

#include "vyr_package/wire.hpp"
#include "vyr_support/log.hpp"

namespace vyr_package {

namespace wire {

namespace {

template <class T>
using Result = std::expected<T, PackageError>;

// out must already have been sized to values.size() by its init call, as every caller here does;
// set would otherwise write past the list.
void write_u32_list(const std::vector<uint32_t>& values, capnp::List<uint32_t>::Builder out) {
  for (size_t i = 0; i < values.size(); ++i) out.set(static_cast<unsigned>(i), values[i]);
}

std::vector<uint32_t> read_u32_list(capnp::List<uint32_t>::Reader in) {
  std::vector<uint32_t> values;
  values.reserve(in.size());
  for (uint32_t v : in) values.push_back(v);
  return values;
}

// Same sizing precondition as write_u32_list. Each schema element gets the four fields of one
// HostSlice.
void write_host_slices(const std::vector<HostSlice>& slices, capnp::List<schema::HostSlice>::Builder out) {
  for (size_t i = 0; i < slices.size(); ++i) {
    auto b = out[static_cast<unsigned>(i)];
    b.setPage(slices[i].page);
    b.setPageOffset(slices[i].page_offset);
    b.setHostOffset(slices[i].host_offset);
    b.setLength(slices[i].length);
  }
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader in) {
  std::vector<HostSlice> slices;
  slices.reserve(in.size());
  for (auto r : in) slices.push_back({r.getPage(), r.getPageOffset(), r.getHostOffset(), r.getLength()});
  return slices;
}

}  // namespace

// When external is given, a non-empty segment's data field is only sized with initData and handed
// to external along with the source bytes, instead of being copied into the message. With no
// external, or with empty data, the bytes are copied in directly.
void write_tiles(const std::vector<TileImage>& tiles, capnp::List<schema::TileImage>::Builder out,
                 ExternalBytes* external) {
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto b = out[static_cast<unsigned>(i)];
    b.setPhysicalTile(tile.physical_tile);
    b.setEntryAddress(tile.entry_address);
    b.setReserved(tile.reserved);
    b.setCompletionAddress(tile.completion_address);
    auto segments = b.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (size_t k = 0; k < tile.segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      auto s = segments[static_cast<unsigned>(k)];
      s.setAddress(segment.address);
      s.setMemorySize(segment.memory_size);
      if (external != nullptr && !segment.data.empty()) {
        external->add(s.initData(static_cast<unsigned>(segment.data.size())), segment.data);
      } else {
        s.setData(kj::arrayPtr(segment.data.data(), segment.data.size()));
      }
      s.setFlags(segment.flags);
    }
  }
}

// copied is called for each segment only after its bytes have been copied into the vector.
// read_path relies on that order, because its callback releases the mapped pages behind data.
Result<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader in, const CopiedBytes& copied) {
  std::vector<TileImage> tiles;
  tiles.reserve(in.size());
  for (auto r : in) {
    // Segments start empty and are filled below. The aggregate order follows the TileImage field
    // order, not the order of the schema setters.
    TileImage tile{r.getPhysicalTile(), r.getEntryAddress(), r.getReserved(), r.getCompletionAddress(), {}};
    auto segments = r.getSegments();
    tile.segments.reserve(segments.size());
    for (auto s : segments) {
      auto data = s.getData();
      tile.segments.push_back({s.getAddress(), s.getMemorySize(), s.getFlags(), {data.begin(), data.end()}});
      if (copied) copied(data);
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

// Names and element types go through text(). The shape and slice lists are sized to match before
// being filled.
void write_bindings(const std::vector<Binding>& bindings, capnp::List<schema::Binding>::Builder out) {
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto b = out[static_cast<unsigned>(i)];
    b.setName(text(binding.name));
    b.setElementType(text(binding.element_type));
    write_u32_list(binding.shape, b.initShape(static_cast<unsigned>(binding.shape.size())));
    auto slices = b.initSlices(static_cast<unsigned>(binding.slices.size()));
    for (size_t k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      auto s = slices[static_cast<unsigned>(k)];
      s.setTile(slice.tile);
      s.setAddress(slice.address);
      s.setFileOffset(slice.file_offset);
      s.setLength(slice.length);
    }
  }
}

// The first name or element type that read_text rejects ends the whole read with that error, and
// the bindings built so far are dropped.
Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader in) {
  std::vector<Binding> bindings;
  bindings.reserve(in.size());
  for (auto r : in) {
    Binding binding;
    auto name = read_text(r.getName());
    if (!name) return std::unexpected(std::move(name.error()));
    binding.name = std::move(*name);
    auto element_type = read_text(r.getElementType());
    if (!element_type) return std::unexpected(std::move(element_type.error()));
    binding.element_type = std::move(*element_type);
    binding.shape = read_u32_list(r.getShape());
    auto slices = r.getSlices();
    binding.slices.reserve(slices.size());
    for (auto s : slices) binding.slices.push_back({s.getTile(), s.getAddress(), s.getFileOffset(), s.getLength()});
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  // Each list is created with its final length before its elements are set, because Cap'n Proto
  // lists cannot grow afterwards.
  auto pages = out.initPages(static_cast<unsigned>(exchange.pages.size()));
  for (size_t i = 0; i < exchange.pages.size(); ++i) {
    auto p = pages[static_cast<unsigned>(i)];
    p.setId(exchange.pages[i].id);
    p.setSize(exchange.pages[i].size);
  }
  write_u32_list(exchange.attach_pages, out.initAttachPages(static_cast<unsigned>(exchange.attach_pages.size())));
  auto calls = out.initCalls(static_cast<unsigned>(exchange.calls.size()));
  for (size_t i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto c = calls[static_cast<unsigned>(i)];
    c.setName(text(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    c.setInvocations(call.invocations);  // stored XOR its default of 1
    write_u32_list(call.input_batch_ends, c.initInputBatchEnds(static_cast<unsigned>(call.input_batch_ends.size())));
    write_u32_list(call.output_batch_ends, c.initOutputBatchEnds(static_cast<unsigned>(call.output_batch_ends.size())));
    write_host_slices(call.input_slices, c.initInputSlices(static_cast<unsigned>(call.input_slices.size())));
    write_host_slices(call.output_slices, c.initOutputSlices(static_cast<unsigned>(call.output_slices.size())));
  }
}

// Only call names are checked as text; every other field is copied without checks.
Result<HostExchange> read_host_exchange(schema::HostExchange::Reader in) {
  HostExchange exchange;
  exchange.startup_mark = in.getStartupMark();
  exchange.command_page = in.getCommandPage();
  exchange.command_offset = in.getCommandOffset();
  auto pages = in.getPages();
  exchange.pages.reserve(pages.size());
  for (auto p : pages) exchange.pages.push_back({p.getId(), p.getSize()});
  exchange.attach_pages = read_u32_list(in.getAttachPages());
  auto calls = in.getCalls();
  exchange.calls.reserve(calls.size());
  for (auto c : calls) {
    HostCall call;
    auto name = read_text(c.getName());
    if (!name) return std::unexpected(std::move(name.error()));
    call.name = std::move(*name);
    call.command = c.getCommand();
    call.phases = c.getPhases();
    // The getter undoes the XOR noted in write_host_exchange, so the stored invocation count comes
    // back unchanged.
    call.invocations = c.getInvocations();
    call.input_slices = read_host_slices(c.getInputSlices());
    call.output_slices = read_host_slices(c.getOutputSlices());
    call.input_batch_ends = read_u32_list(c.getInputBatchEnds());
    call.output_batch_ends = read_u32_list(c.getOutputBatchEnds());
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

// Each step writes its own fields through a ProfileStepBuilder that wraps the list element.
void write_profile_tiles(const std::vector<TileProfilePlan>& plans, capnp::List<schema::TileProfilePlan>::Builder out) {
  for (size_t i = 0; i < plans.size(); ++i) {
    const TileProfilePlan& plan = plans[i];
    auto p = out[static_cast<unsigned>(i)];
    p.setTile(plan.tile);
    auto steps = p.initSteps(static_cast<unsigned>(plan.steps.size()));
    for (size_t k = 0; k < plan.steps.size(); ++k) {
      ProfileStepBuilder step(steps[static_cast<unsigned>(k)]);
      plan.steps[k].write(step);
    }
  }
}

// Each step is decoded by ProfileStep::read; the first step that fails ends the read with its
// error.
Result<std::vector<TileProfilePlan>> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader in) {
  std::vector<TileProfilePlan> plans;
  plans.reserve(in.size());
  for (auto p : in) {
    TileProfilePlan plan{p.getTile(), {}};
    auto steps = p.getSteps();
    plan.steps.reserve(steps.size());
    for (auto s : steps) {
      auto step = ProfileStep::read(ProfileStepReader(s));
      if (!step) return std::unexpected(std::move(step.error()));
      plan.steps.push_back(std::move(*step));
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The header fields come from the package constants, not from app. decode_application compares
// them against the same constants, so a package written here passes its header checks.
void encode_application(const Application& app, schema::Application::Builder root, ExternalBytes* external) {
  root.setFormatVersion(format_version);
  root.setCompilerVersion(text(app.compiler_version));
  // target is wrapped in a Text::Reader from its data and size instead of going through text().
  root.setTarget(capnp::Text::Reader(target.data(), target.size()));
  root.setTileMemoryBase(tile_memory_start);
  root.setTileMemorySize(tile_memory_size);
  write_tiles(app.tiles, root.initTiles(static_cast<unsigned>(app.tiles.size())), external);
  write_bindings(app.inputs, root.initInputs(static_cast<unsigned>(app.inputs.size())));
  write_bindings(app.outputs, root.initOutputs(static_cast<unsigned>(app.outputs.size())));
  write_bindings(app.weights, root.initWeights(static_cast<unsigned>(app.weights.size())));
  write_host_exchange(app.host_exchange, root.initHostExchange());
  auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (size_t i = 0; i < app.entry_points.size(); ++i) {
    auto e = entries[static_cast<unsigned>(i)];
    e.setName(text(app.entry_points[i].name));
    e.setReserved0(app.entry_points[i].reserved0);
    e.setReserved1(app.entry_points[i].reserved1);
  }
  // writes[i] is indexed twice; each index returns a builder for the same element, so both setters
  // land on it.
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
  for (size_t i = 0; i < app.device_config_writes.size(); ++i) {
    writes[static_cast<unsigned>(i)].setOffset(app.device_config_writes[i].offset);
    writes[static_cast<unsigned>(i)].setValue(app.device_config_writes[i].value);
  }
  write_profile_tiles(app.profile_tiles, root.initProfileTiles(static_cast<unsigned>(app.profile_tiles.size())));
  auto symbols = root.initDebugSymbols(static_cast<unsigned>(app.debug_symbols.size()));
  for (size_t i = 0; i < app.debug_symbols.size(); ++i) {
    symbols[static_cast<unsigned>(i)].setName(text(app.debug_symbols[i].name));
    symbols[static_cast<unsigned>(i)].setAddress(app.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(static_cast<unsigned>(app.debug_regions.size()));
  for (size_t i = 0; i < app.debug_regions.size(); ++i) {
    const DebugRegion& region = app.debug_regions[i];
    auto r = regions[static_cast<unsigned>(i)];
    r.setTile(region.tile);
    r.setAddress(region.address);
    r.setSize(region.size);
    r.setName(text(region.name));
  }
}

namespace {

// Everything after the header checks: the lists in file order, each list
// ending the read at its first failing element.
Result<Application> decode_application(schema::Application::Reader root, const CopiedBytes& copied = {}) {
  // The target is checked before the version and memory layout. A package with a foreign target is
  // therefore reported as an unsupported target even if its other header fields also differ.
  auto target_text = read_text(root.getTarget());
  if (!target_text) return std::unexpected(std::move(target_text.error()));
  if (*target_text != target) return std::unexpected(PackageError::invalid("unsupported package target"));
  // The format version and the tile memory base and size must all equal the constants
  // encode_application writes; any mismatch gives one shared error.
  if (root.getFormatVersion() != format_version || root.getTileMemoryBase() != tile_memory_start ||
      root.getTileMemorySize() != tile_memory_size) {
    return std::unexpected(PackageError::invalid("incompatible package header"));
  }
  auto compiler = read_text(root.getCompilerVersion());
  if (!compiler) return std::unexpected(std::move(compiler.error()));

  // The application starts from make() and each list below replaces the matching field, in file
  // order.
  Application app = Application::make();
  app.compiler_version = std::move(*compiler);
  auto tiles = read_tiles(root.getTiles(), copied);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  app.tiles = std::move(*tiles);
  // Shared by the three binding lists, which are read in the order inputs, outputs, weights; the
  // first failure ends the decode.
  auto take_bindings = [](std::vector<Binding>& out, capnp::List<schema::Binding>::Reader in) -> Result<void> {
    auto bindings = read_bindings(in);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    out = std::move(*bindings);
    return {};
  };
  if (auto r = take_bindings(app.inputs, root.getInputs()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = take_bindings(app.outputs, root.getOutputs()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = take_bindings(app.weights, root.getWeights()); !r) return std::unexpected(std::move(r.error()));
  auto exchange = read_host_exchange(root.getHostExchange());
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  app.host_exchange = std::move(*exchange);
  auto entries = root.getEntryPoints();
  app.entry_points.reserve(entries.size());
  for (auto e : entries) {
    auto name = read_text(e.getName());
    if (!name) return std::unexpected(std::move(name.error()));
    app.entry_points.push_back({std::move(*name), e.getReserved0(), e.getReserved1()});
  }
  auto writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  // Device config writes carry no text, so this list cannot fail here.
  for (auto w : writes) app.device_config_writes.push_back({w.getOffset(), w.getValue()});
  auto plans = read_profile_tiles(root.getProfileTiles());
  if (!plans) return std::unexpected(std::move(plans.error()));
  app.profile_tiles = std::move(*plans);
  auto symbols = root.getDebugSymbols();
  app.debug_symbols.reserve(symbols.size());
  for (auto s : symbols) {
    auto name = read_text(s.getName());
    if (!name) return std::unexpected(std::move(name.error()));
    app.debug_symbols.push_back({std::move(*name), s.getAddress()});
  }
  auto regions = root.getDebugRegions();
  app.debug_regions.reserve(regions.size());
  for (auto r : regions) {
    auto name = read_text(r.getName());
    if (!name) return std::unexpected(std::move(name.error()));
    app.debug_regions.push_back({std::move(*name), r.getTile(), r.getAddress(), r.getSize()});
  }
  return app;
}

}  // namespace

}  // namespace wire

std::expected<void, PackageError> Application::write(std::ostream& writer) const {
  // Both validate and check_encodable run before anything is encoded, so a model that fails either
  // one leaves the stream untouched.
  if (auto r = validate(); !r) return r;
  if (auto r = wire::check_encodable(*this); !r) return r;
  VYR_INFO("vyr_package", "writing application package", vyr_support::log::field("tiles", tiles.size()));
  auto written = wire::catching<void>([&]() -> std::expected<void, PackageError> {
    // The builder starts with first_segment_words words and grows its later segments
    // heuristically.
    capnp::MallocMessageBuilder message(wire::first_segment_words, capnp::AllocationStrategy::GROW_HEURISTICALLY);
    // Segment data, nearly all of a package, goes from the tiles straight to
    // the stream.
    wire::ExternalBytes external;
    wire::encode_application(*this, message.initRoot<schema::Application>(), &external);
    // external is passed along with the message so that write_message can emit the segment bytes
    // that encode_application left out of the message.
    wire::write_message(writer, message, &external);
    return {};
  });
  // A failure reported by wire::catching returns here, before the completion log line.
  if (!written) return written;
  VYR_INFO("vyr_package", "application package written");
  return {};
}

namespace {

// Decode errors pass through unchanged. A decoded application must also pass validate, the same
// check Application::write applies, before it is logged and returned.
std::expected<Application, PackageError> validated(std::expected<Application, PackageError> app) {
  if (!app) return app;
  if (auto r = app->validate(); !r) return std::unexpected(std::move(r.error()));
  VYR_INFO("vyr_package", "application package read", vyr_support::log::field("tiles", app->tiles.size()),
           vyr_support::log::field("compiler", app->compiler_version));
  return app;
}

// A stream cannot be released in parts, so no copied callback is given.
std::expected<Application, PackageError> read_stream(std::istream& in) {
  return validated(wire::catching<Application>([&]() -> std::expected<Application, PackageError> {
    wire::ReadMessage message(in);
    return wire::decode_application(message.reader().getRoot<schema::Application>());
  }));
}

}  // namespace

std::expected<Application, PackageError> Application::read(std::istream& reader) {
  VYR_INFO("vyr_package", "reading application package");
  return read_stream(reader);
}

// The descriptor is opened with O_CLOEXEC. errno is read right away to build the IoError for a
// failed open.
std::expected<Application, PackageError> Application::read_path(const std::filesystem::path& path) {
  VYR_INFO("vyr_package", "reading application package");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PackageError::io(IoError(std::error_code(errno, std::generic_category()))));
  auto mapped = wire::MappedFile::open(fd);
  // mmap reports ENODEV for files that cannot be mapped, such as pipes. Only that error falls back
  // to reading a stream; any other mapping error is returned below.
  if (!mapped && mapped.error() == std::errc::no_such_device) {
    // Pipes and other streams are read as their bytes arrive.
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);  // closes the file
    std::istream in(&buffer);
    return read_stream(in);
  }
  ::close(fd);
  if (!mapped) return std::unexpected(PackageError::io(IoError(mapped.error())));
  return validated(wire::catching<Application>([&]() -> std::expected<Application, PackageError> {
    // Read in place; each segment's pages go back once its data is copied,
    // so the file is not held in memory beside the application.
    wire::ReadMessage message(mapped->bytes());
    // The callback hands each segment's data range back to mapped after read_tiles has copied it.
    return wire::decode_application(
        message.reader().getRoot<schema::Application>(),
        [&](kj::ArrayPtr<const kj::byte> data) { mapped->release(data.begin(), data.size()); });
  }));
}

}  // namespace vyr_package
