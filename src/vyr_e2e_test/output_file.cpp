#include "vyr_e2e_test/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/interrupt_cleanup.hpp"
#include "vyr_e2e_test/temporary_file.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;

// The kernel's own limit on a chain of symbolic links.
constexpr int max_link_hops = 40;

// Where a write to a path lands.
struct Destination {
  // The path with the symbolic links of its last component followed.
  std::filesystem::path file;
  // An existing file that is not a regular one: written where it is.
  bool in_place = false;
};

// The destination of `path`, or the errno that stops finding it.
std::expected<Destination, int> destination_of(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  for (int hops = 0;; ++hops) {
    struct stat status{};
    if (::lstat(file.c_str(), &status) != 0) {
      // A new name, or the missing target of a dangling link: created.
      if (errno == ENOENT) return Destination{std::move(file), false};
      return std::unexpected(errno);
    }
    if (!S_ISLNK(status.st_mode)) return Destination{std::move(file), !S_ISREG(status.st_mode)};
    if (hops == max_link_hops) return std::unexpected(ELOOP);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) return std::unexpected(ec.value());
    file = target.is_absolute() ? std::move(target) : file.parent_path() / target;
  }
}

// Writes through the open descriptor `fd` and closes it: the writer's error
// first, then the close's.
std::expected<void, AnyError> write_and_close(int fd, const OutputWriter& write, const std::string& context) {
  std::expected<void, AnyError> written;
  bool closed = false;
  int close_error = 0;
  {
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
    std::ostream stream(&buffer);
    written = write(stream);
    errno = 0;
    closed = buffer.close() != nullptr;
    close_error = errno;
  }
  if (!written) return written;
  if (!closed) return std::unexpected(os_failure(context, close_error != 0 ? close_error : EIO));
  return {};
}

// A new file beside `file`, open for writing, named after it with this
// process's id and a counter: (descriptor, name) or the errno. `cleanup` is
// armed with each name before the file is created, so no moment leaves a
// created temporary unarmed. Created exclusively with 0666 before the
// umask, the bits a new file gets.
std::expected<std::pair<int, std::filesystem::path>, int> create_temporary_beside(const std::filesystem::path& file,
                                                                                  InterruptCleanup& cleanup) {
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    std::filesystem::path name = file;
    name.replace_filename(temporary_name(file.filename().string(), ::getpid(), counter++));
    cleanup.arm(name);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
}

// The whole file or, on any failure, the earlier one: written under a
// temporary name and renamed into place when complete (a run stopped
// mid-write, a full disk).
std::expected<void, AnyError> replace_whole(const std::filesystem::path& file, const OutputWriter& write,
                                            const std::string& context) {
  remove_stale_temporaries(file);
  InterruptCleanup cleanup;
  auto temporary = create_temporary_beside(file, cleanup);
  if (!temporary) return std::unexpected(os_failure(context, temporary.error()));
  const auto& [fd, temporary_path] = *temporary;
  if (auto written = write_and_close(fd, write, context); !written) {
    ::unlink(temporary_path.c_str());
    return written;
  }
  if (::rename(temporary_path.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_path.c_str());
    return std::unexpected(os_failure(context, error));
  }
  return {};
}

}  // namespace

std::expected<void, AnyError> write_output_file(const std::filesystem::path& path, const OutputWriter& write) {
  const std::string context = fmt::format("create {}", path.string());
  auto destination = destination_of(path);
  if (!destination) return std::unexpected(os_failure(context, destination.error()));
  if (!destination->in_place) return replace_whole(destination->file, write, context);
  const int fd = ::open(destination->file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(context, errno));
  return write_and_close(fd, write, context);
}

}  // namespace vyr_e2e_test
