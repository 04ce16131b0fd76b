#include "vyr_e2e_test/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vyr_elf/error.hpp"

namespace vyr_e2e_test {

namespace {

std::unexpected<vyr_support::AnyError> system_failure(const std::string& context, int code) {
  return std::unexpected(vyr_support::AnyError(
      vyr_support::ContextError(context, vyr_support::AnyError(vyr_elf::IoError::from_errno(code)))));
}

// Paths in messages are shown as text, whatever bytes they hold.
std::string shown(const std::filesystem::path& path) { return path.string(); }

// A new file in the directory of `path`, open for writing, named after it
// with this process's id and a counter: (descriptor, name) or the errno.
// Created exclusively with 0666 before the umask, the bits a package file
// gets.
std::expected<std::pair<int, std::filesystem::path>, int> create_temporary_beside(const std::filesystem::path& path) {
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    std::filesystem::path name = path;
    name.replace_filename(fmt::format(".{}.{}-{}.partial", path.filename().string(), ::getpid(), counter++));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
}

}  // namespace

std::expected<void, vyr_support::AnyError> prepare_package_directory(const std::filesystem::path& package) {
  const std::filesystem::path directory = package.parent_path();
  if (directory.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return system_failure(fmt::format("create {}", shown(directory)), ec.value());
  return {};
}

std::expected<void, vyr_support::AnyError> write_package(const vyr_package::Application& application,
                                                         const std::filesystem::path& path) {
  const std::string context = fmt::format("create {}", shown(path));
  // The package is written under a temporary name beside its final one and
  // renamed into place when complete, so the final name holds the earlier
  // package or the new one whole, never a part (a run stopped mid-write, a
  // full disk).
  auto temporary = create_temporary_beside(path);
  if (!temporary) return system_failure(context, temporary.error());
  const auto& [fd, temporary_path] = *temporary;
  const auto discard = [&] { ::unlink(temporary_path.c_str()); };
  std::expected<void, vyr_package::PackageError> written;
  bool closed = false;
  int close_error = 0;
  {
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
    std::ostream file(&buffer);
    written = application.write(file);
    errno = 0;
    closed = buffer.close() != nullptr;
    close_error = errno;
  }
  if (!written) {
    discard();
    return std::unexpected(written.error());
  }
  if (!closed) {
    discard();
    return system_failure(context, close_error != 0 ? close_error : EIO);
  }
  if (::rename(temporary_path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    discard();
    return system_failure(context, error);
  }
  return {};
}

std::expected<vyr_package::Application, vyr_support::AnyError> read_package(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return system_failure(fmt::format("open {}", shown(path)), errno != 0 ? errno : EIO);
  auto application = vyr_package::Application::read(file);
  if (!application) return std::unexpected(application.error());
  return std::move(*application);
}

std::expected<std::vector<uint8_t>, vyr_support::AnyError> read_image(const std::filesystem::path& path) {
  const std::string context = fmt::format("read {}", shown(path));
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return system_failure(context, errno != 0 ? errno : EIO);
  std::vector<uint8_t> bytes;
  char buffer[1 << 16];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
  }
  if (file.bad()) return system_failure(context, errno != 0 ? errno : EIO);
  return bytes;
}

}  // namespace vyr_e2e_test
