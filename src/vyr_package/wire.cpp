#include "vyr_package/wire.hpp"

#include <capnp/serialize.h>
#include <kj/io.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

namespace vyr_package::wire {

namespace {

// Stream failures are reported the way the library reports its own I/O
// failures: as an exception that ends the read or write.
[[noreturn]] void stream_failure(const char* what, int error) {
  kj::String description = error != 0 ? kj::str(what, " failed: ", std::strerror(error)) : kj::str(what, " failed");
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::mv(description)));
}

class OstreamOutput final : public kj::OutputStream {
 public:
  explicit OstreamOutput(std::ostream& out) : out_(out) {}

  void write(const void* buffer, size_t size) override {
    errno = 0;
    out_.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
    if (!out_) stream_failure("write", errno);
  }

  // Buffered bytes that cannot be written fail here rather than unnoticed
  // when the caller closes the stream.
  void flush() {
    errno = 0;
    out_.flush();
    if (!out_) stream_failure("write", errno);
  }

 private:
  std::ostream& out_;
};

[[noreturn]] void malformed(const char* description) {
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str(description)));
}

// Reads exactly `size` bytes; a stream that ends first is a premature end of
// the message, a stream that fails is a read failure.
void read_exact(std::istream& in, void* buffer, size_t size) {
  if (size == 0) return;
  errno = 0;
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
  if (in.bad()) stream_failure("read", errno);
  if (static_cast<size_t>(in.gcount()) != size) malformed("Premature EOF");
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ReadMessage::ReadMessage(std::istream& in) {
  // The segment table: the segment count minus one, each segment's size in
  // words, padding to a whole word.
  unsigned char head[8];
  read_exact(in, head, sizeof head);
  uint64_t count = uint64_t{le32(head)} + 1;
  if (count >= 512) malformed("Message has too many segments.");
  std::vector<uint32_t> sizes = {le32(head + 4)};
  if (count > 1) {
    std::vector<unsigned char> rest(4 * (count - 1) + (count % 2 == 0 ? 4 : 0));
    read_exact(in, rest.data(), rest.size());
    for (uint64_t i = 0; i + 1 < count; ++i) sizes.push_back(le32(rest.data() + 4 * i));
  }
  uint64_t words = 0;
  for (uint32_t size : sizes) words += size;
  if (words > framing_limit_words) malformed("Message is too large.");

  // Left uninitialised on purpose: pages are only touched as bytes arrive,
  // so a table that claims more than the stream holds costs address space,
  // not memory.
  buffer_.reset(new uint64_t[std::max<uint64_t>(words, 1)]);
  read_exact(in, buffer_.get(), words * sizeof(uint64_t));
  const auto* at = reinterpret_cast<const capnp::word*>(buffer_.get());
  for (uint32_t size : sizes) {
    segments_.push_back(kj::arrayPtr(at, size));
    at += size;
  }

  // A valid message traverses each of its words once; zero-sized list
  // elements, which are charged one word each, cannot claim more than this.
  capnp::ReaderOptions traversal;
  traversal.traversalLimitInWords = 2 * words + 1024;
  traversal.nestingLimit = nesting_limit;
  reader_ =
      std::make_unique<capnp::SegmentArrayMessageReader>(kj::arrayPtr(segments_.data(), segments_.size()), traversal);
}

ReadMessage::~ReadMessage() = default;

void write_message(std::ostream& out, capnp::MessageBuilder& message) {
  OstreamOutput stream(out);
  capnp::writeMessage(stream, message);
  stream.flush();
}

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  std::string_view bytes(text.begin(), text.size());
  if (auto error = check_utf8(bytes)) return std::unexpected(PackageError::utf8(*error));
  return std::string(bytes);
}

namespace {

std::expected<void, PackageError> utf8(const std::string& text) {
  if (auto error = check_utf8(text)) return std::unexpected(PackageError::utf8(*error));
  return {};
}

std::expected<void, PackageError> encodable(const ProfileStep& step) {
  if (auto r = utf8(step.label); !r) return r;
  if (static_cast<uint16_t>(step.category) > 3) {
    return std::unexpected(PackageError::schema_enum(static_cast<uint16_t>(step.category)));
  }
  if (auto r = utf8(step.kind); !r) return r;
  for (const auto& entry : step.metadata) {
    if (auto r = utf8(entry.key); !r) return r;
    if (auto r = utf8(entry.value); !r) return r;
  }
  for (const auto& activity : step.exchange) {
    if (static_cast<uint16_t>(activity.kind) > 2) {
      return std::unexpected(PackageError::schema_enum(static_cast<uint16_t>(activity.kind)));
    }
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> check_encodable(const Application& app) {
  if (auto r = utf8(app.compiler_version); !r) return r;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& b : *list) {
      if (auto r = utf8(b.name); !r) return r;
      if (auto r = utf8(b.element_type); !r) return r;
    }
  }
  for (const HostCall& call : app.host_exchange.calls) {
    if (auto r = utf8(call.name); !r) return r;
  }
  for (const EntryPoint& entry : app.entry_points) {
    if (auto r = utf8(entry.name); !r) return r;
  }
  for (const TileProfilePlan& plan : app.profile_tiles) {
    for (const ProfileStep& step : plan.steps) {
      if (auto r = encodable(step); !r) return r;
    }
  }
  for (const DebugSymbol& symbol : app.debug_symbols) {
    if (auto r = utf8(symbol.name); !r) return r;
  }
  for (const DebugRegion& region : app.debug_regions) {
    if (auto r = utf8(region.name); !r) return r;
  }
  return {};
}

}  // namespace vyr_package::wire
