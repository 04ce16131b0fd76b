#include "vyr_e2e_test/standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_e2e_test::standard_output {

namespace {

// The errno of the first failed write, 0 while none failed. The C library
// forgets it once the failed flush is over (the unwritten bytes are
// dropped), so it is kept here.
std::atomic<int> first_failure{0};

void keep(int code) {
  int none = 0;
  first_failure.compare_exchange_strong(none, code != 0 ? code : EIO);
}

}  // namespace

void reserve_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open, so this one is the lowest free.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void write(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) keep(errno);
}

std::expected<void, vyr_support::AnyError> finish() {
  errno = 0;
  if (std::fflush(stdout) != 0) keep(errno);
  // std::cout writes through the C stream and keeps nothing of its own; its
  // state and the stream's error flag tell of a failure no caller kept.
  std::cout.flush();
  if (std::cout.bad() || std::ferror(stdout)) keep(EIO);
  const int code = first_failure.load();
  if (code == 0) return {};
  return std::unexpected(vyr_support::files::os_failure("write standard output", code));
}

}  // namespace vyr_e2e_test::standard_output
