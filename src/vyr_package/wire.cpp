#include "vyr_package/wire.hpp"

#include <capnp/serialize.h>
#include <kj/io.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>

#include "vyr_support/fatal.hpp"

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

// The segment table: the segment count minus one, each segment's size in
// words, padding to a whole word. Its first word gives the count and how
// many bytes of table follow.
struct TableHead {
  uint64_t count = 0;
  size_t rest = 0;
};

TableHead table_head(const unsigned char* head) {
  const uint64_t count = uint64_t{le32(head)} + 1;
  if (count >= 512) malformed("Message has too many segments.");
  return {count, static_cast<size_t>(4 * (count - 1) + (count % 2 == 0 ? 4 : 0))};
}

// The segment sizes and their total in words, within the framing limit.
std::vector<uint32_t> segment_sizes(const unsigned char* head, const TableHead& table, const unsigned char* rest,
                                    uint64_t& words) {
  std::vector<uint32_t> sizes = {le32(head + 4)};
  for (uint64_t i = 0; i + 1 < table.count; ++i) sizes.push_back(le32(rest + 4 * i));
  words = 0;
  for (uint32_t size : sizes) words += size;
  if (words > framing_limit_words) malformed("Message is too large.");
  return sizes;
}

// The bytes a seekable stream still holds; none for a stream that cannot
// tell. Only positions move, no byte is read.
std::optional<uint64_t> bytes_left(std::istream& in) {
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return std::nullopt;
  const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return std::nullopt;
  const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  buffer->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return std::nullopt;
  return static_cast<uint64_t>(end - here);
}

// The first buffer for a message from a stream that cannot tell its size.
constexpr uint64_t first_chunk_words = uint64_t{1} << 17;

}  // namespace

ReadMessage::ReadMessage(std::istream& in) {
  unsigned char head[8];
  read_exact(in, head, sizeof head);
  const TableHead table = table_head(head);
  std::vector<unsigned char> rest(table.rest);
  read_exact(in, rest.data(), rest.size());
  uint64_t words = 0;
  const std::vector<uint32_t> sizes = segment_sizes(head, table, rest.data(), words);

  // Memory follows the bytes that arrive: the buffer starts at what the
  // stream says it holds (or one chunk) and doubles while bytes keep coming,
  // so a table claiming more than arrives costs about what did arrive. Left
  // uninitialised: every word is read into before it is used.
  const std::optional<uint64_t> left = bytes_left(in);
  uint64_t capacity = std::min(words, left ? std::max<uint64_t>(*left / sizeof(uint64_t), 1) : first_chunk_words);
  buffer_.reset(new uint64_t[std::max<uint64_t>(capacity, 1)]);
  uint64_t filled = 0;
  for (;;) {
    read_exact(in, buffer_.get() + filled, (capacity - filled) * sizeof(uint64_t));
    filled = capacity;
    if (filled == words) break;
    const uint64_t larger = std::min(words, 2 * capacity);
    std::unique_ptr<uint64_t[]> grown(new uint64_t[larger]);
    std::memcpy(grown.get(), buffer_.get(), filled * sizeof(uint64_t));
    buffer_ = std::move(grown);
    capacity = larger;
  }
  frame(reinterpret_cast<const capnp::word*>(buffer_.get()), sizes, words);
}

ReadMessage::ReadMessage(std::span<const std::byte> bytes) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(capnp::word) != 0) {
    vyr_support::fatal("a message read in place must be word aligned");
  }
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8) malformed("Premature EOF");
  const TableHead table = table_head(head);
  if (bytes.size() - 8 < table.rest) malformed("Premature EOF");
  uint64_t words = 0;
  const std::vector<uint32_t> sizes = segment_sizes(head, table, head + 8, words);
  const size_t start = 8 + table.rest;
  if ((bytes.size() - start) / sizeof(capnp::word) < words) malformed("Premature EOF");
  frame(reinterpret_cast<const capnp::word*>(head + start), sizes, words);
}

void ReadMessage::frame(const capnp::word* at, const std::vector<uint32_t>& sizes, uint64_t words) {
  segments_.reserve(sizes.size());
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

std::expected<MappedFile, std::error_code> MappedFile::open(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::no_such_device));
  const size_t size = static_cast<size_t>(info.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The reader walks the file front to back: read ahead of it.
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const std::byte*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

void MappedFile::release(const void* begin, size_t size) const {
  if (size == 0) return;
  // A fault maps the cached pages of its whole window, also pages behind the
  // bytes being read that were already given back: the window before the
  // range goes again with it. A page shared with bytes still to be read
  // goes too; a private read-only mapping reads it from the file again when
  // it is next touched.
  constexpr uintptr_t window = 64 * 1024;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data_);
  const auto from = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = std::max(start, from / window * window - std::min(from / window * window, window)) / page * page;
  const uintptr_t last = std::min(start + size_, (from + size + page - 1) / page * page);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void ExternalBytes::add(kj::ArrayPtr<const kj::byte> room, std::span<const uint8_t> bytes) {
  if (room.size() != bytes.size()) vyr_support::fatal("external bytes differ in size from their room");
  ranges_.push_back({room.begin(), bytes});
}

std::span<const ExternalBytes::Range> ExternalBytes::sorted() {
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return std::less<>()(a.room, b.room); });
  return ranges_;
}

namespace {

// Writes what the library hands over, sending external bytes in place of
// their rooms.
class SplicingOutput final : public kj::OutputStream {
 public:
  SplicingOutput(OstreamOutput& out, std::span<const ExternalBytes::Range> ranges) : out_(out), ranges_(ranges) {}

  void write(const void* buffer, size_t size) override {
    const auto* at = static_cast<const kj::byte*>(buffer);
    const kj::byte* end = at + size;
    auto range = std::lower_bound(ranges_.begin(), ranges_.end(), at, [](const auto& r, const kj::byte* p) {
      return std::less<>()(r.room, p);
    });
    for (; range != ranges_.end() && std::less<>()(range->room, end); ++range) {
      out_.write(at, static_cast<size_t>(range->room - at));
      out_.write(range->bytes.data(), range->bytes.size());
      at = range->room + range->bytes.size();
    }
    out_.write(at, static_cast<size_t>(end - at));
  }

 private:
  OstreamOutput& out_;
  std::span<const ExternalBytes::Range> ranges_;
};

}  // namespace

void write_message(std::ostream& out, capnp::MessageBuilder& message, ExternalBytes* external) {
  OstreamOutput stream(out);
  if (external == nullptr) {
    capnp::writeMessage(stream, message);
  } else {
    SplicingOutput spliced(stream, external->sorted());
    capnp::writeMessage(spliced, message);
  }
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
