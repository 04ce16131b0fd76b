// The encoded side of the package and profile files: the generated schema
// types, the per-list encoding steps, text checks, stream adapters and the
// message framing. Only the package crate (and its tests) include this.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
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

// A message read from a stream and ready to traverse.
class ReadMessage {
 public:
  // Reads one message in the standard unpacked stream framing and nothing
  // past it. Throws the library's exception type on a framing or stream
  // failure.
  explicit ReadMessage(std::istream& in);
  ~ReadMessage();
  capnp::MessageReader& reader() { return *reader_; }

 private:
  std::unique_ptr<uint64_t[]> buffer_;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::unique_ptr<capnp::MessageReader> reader_;
};

// Writes the message to the stream in the unpacked stream framing and flushes
// it. Throws the library's exception when the stream fails.
void write_message(std::ostream& out, capnp::MessageBuilder& message);

// Runs `body`, which returns std::expected<T, PackageError>; an exception of
// the Cap'n Proto library becomes `Capnp` with the library's description.
template <class T, class F>
std::expected<T, PackageError> catching(F&& body) {
  try {
    return body();
  } catch (const kj::Exception& e) {
    return std::unexpected(PackageError::capnp(CapnpError(std::string(e.getDescription().cStr()))));
  }
}

// A stored text, which must be UTF-8.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text);
inline capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.c_str(), s.size()); }

// Every text of the application is UTF-8 and every profile enumeration value
// is one the schema lists, so that what is written reads back.
std::expected<void, PackageError> check_encodable(const Application& app);

// Encodes the application into the root without validating it.
void encode_application(const Application& app, schema::Application::Builder root);

void write_tiles(const std::vector<TileImage>& tiles, capnp::List<schema::TileImage>::Builder out);
std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<schema::TileImage>::Reader in);
void write_bindings(const std::vector<Binding>& bindings, capnp::List<schema::Binding>::Builder out);
std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader in);
void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out);
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in);
void write_profile_tiles(const std::vector<TileProfilePlan>& plans, capnp::List<schema::TileProfilePlan>::Builder out);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader in);

}  // namespace vyr_package::wire
