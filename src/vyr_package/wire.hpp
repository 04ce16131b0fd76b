// The encoded side of the package and profile files: the generated schema
// types, the per-list encoding steps, text checks, stream adapters and the
// message framing. Only the package crate (and its tests) include this.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vyr_package/lib.hpp"
#include "vyr_package/schema/package.capnp.h"
#include "vyr_package/schema/profile.capnp.h"

namespace vyr_package::wire {

class ProfileStepReader : public schema::ProfileStep::Reader {
 public:
  explicit ProfileStepReader(schema::ProfileStep::Reader reader) : schema::ProfileStep::Reader(reader) {}
};

class ProfileStepBuilder : public schema::ProfileStep::Builder {
 public:
  explicit ProfileStepBuilder(schema::ProfileStep::Builder builder) : schema::ProfileStep::Builder(builder) {}
};

// The fixed values of the package file header.
inline constexpr uint32_t format_version = 5;
inline constexpr std::string_view target = "vyr21";

// The heap message builder both files use: a first segment of 1024 words,
// each later segment at least as large as the growing next-segment size.
inline constexpr unsigned first_segment_words = 1024;

// Reading limits. Messages up to 1 GiB are accepted, more than the data of
// every tile of the board at its full memory window; traversal is bounded by
// the size of the message actually read, so no file makes the reader
// allocate far beyond its own size.
inline constexpr uint64_t framing_limit_words = uint64_t{1} << 27;
inline constexpr int nesting_limit = 64;

// A message read from a stream or found in place in memory, ready to
// traverse.
class ReadMessage {
 public:
  // Reads one message in the standard unpacked stream framing and nothing
  // past it. Memory follows the bytes that arrive, not the sizes the segment
  // table claims. Throws the library's exception type on a framing or stream
  // failure.
  explicit ReadMessage(std::istream& in);
  // Frames the message that starts the bytes, in place: they must be word
  // aligned and outlive the message. Bytes past the message are ignored.
  explicit ReadMessage(std::span<const std::byte> bytes);
  ~ReadMessage();
  capnp::MessageReader& reader() { return *reader_; }

 private:
  void frame(const capnp::word* at, const std::vector<uint32_t>& sizes, uint64_t words);

  std::unique_ptr<uint64_t[]> buffer_;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::unique_ptr<capnp::MessageReader> reader_;
};

// A read-only private mapping of a regular file, for reading a message in
// place. Pages whose bytes have been copied out can be given back; touching
// them again reads the file anew.
class MappedFile {
 public:
  // The file's mapping, or the system's error. A file that is not a regular
  // file (a pipe, a terminal) cannot be mapped: `ENODEV`.
  static std::expected<MappedFile, std::error_code> open(int fd);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // Gives back the pages the range touches; it lies in the mapping.
  void release(const void* begin, size_t size) const;

 private:
  MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}
  const std::byte* data_;
  size_t size_;
};

// Bytes the application already holds that a built message stands for: the
// message keeps zeroed room of the same size for each, and writing sends the
// application's bytes in its place, so they are copied once, into the
// stream.
class ExternalBytes {
 public:
  struct Range {
    const kj::byte* room;
    std::span<const uint8_t> bytes;
  };

  void add(kj::ArrayPtr<const kj::byte> room, std::span<const uint8_t> bytes);
  // The ranges in the order of their rooms' addresses.
  std::span<const Range> sorted();

 private:
  std::vector<Range> ranges_;
};

// Writes the message to the stream in the unpacked stream framing and flushes
// it, with the external bytes (if any) in their rooms. Throws the library's
// exception when the stream fails.
void write_message(std::ostream& out, capnp::MessageBuilder& message, ExternalBytes* external = nullptr);

// Runs `body`, which returns std::expected<T, PackageError>; an exception of
// the Cap'n Proto library becomes `Capnp` with the library's description.
template <class T, class F>
std::expected<T, PackageError> catching(F&& body) {
  try {
    return body();
  } catch (const kj::Exception& e) {
    return std::unexpected(PackageError::capnp(CapnpError(std::string(e.getDescription().cStr()))));
  } catch (const std::bad_alloc&) {
    // Sizes come from outside bytes: a failed allocation is a malformed or
    // unaffordable message, never a crash.
    return std::unexpected(PackageError::capnp(CapnpError("out of memory")));
  }
}

// A stored text, which must be UTF-8.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text);
inline capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

// Every text of the application is UTF-8 and every profile enumeration value
// is one the schema lists, so that what is written reads back.
std::expected<void, PackageError> check_encodable(const Application& app);

// Encodes the application into the root without validating it.
void encode_application(const Application& app, schema::Application::Builder root,
                        ExternalBytes* external = nullptr);

// Segment data goes into the message, or only its room when `external` is
// given. `copied` hears of every data blob once its bytes are copied out.
using CopiedBytes = std::function<void(kj::ArrayPtr<const kj::byte>)>;
void write_tiles(const std::vector<TileImage>& tiles, capnp::List<schema::TileImage>::Builder out,
                 ExternalBytes* external = nullptr);
std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<schema::TileImage>::Reader in,
                                                               const CopiedBytes& copied = {});
void write_bindings(const std::vector<Binding>& bindings, capnp::List<schema::Binding>::Builder out);
std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader in);
void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out);
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in);
void write_profile_tiles(const std::vector<TileProfilePlan>& plans, capnp::List<schema::TileProfilePlan>::Builder out);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader in);

}  // namespace vyr_package::wire
