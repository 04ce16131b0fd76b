#include "vyr_e2e_test/package_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_file.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_e2e_test {

namespace {

std::unexpected<vyr_support::AnyError> system_failure(const std::string& context, int code) {
  return std::unexpected(vyr_support::files::os_failure(context, code));
}

// Paths in messages are shown as text, whatever bytes they hold.
std::string shown(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::expected<void, vyr_support::AnyError> write_package(const vyr_package::Application& application,
                                                         const std::filesystem::path& path) {
  return vyr_support::files::write_output_file(
      path,
      [&](std::ostream& file) -> std::expected<void, vyr_support::AnyError> {
        if (auto written = application.write(file); !written) return std::unexpected(written.error());
        return {};
      },
      vyr_support::files::OtherFiles::Refused);
}

std::expected<vyr_package::Application, vyr_support::AnyError> read_package(const std::filesystem::path& path) {
  // Opening a FIFO waits for a writer that may never come, and a device or a
  // directory holds no package: only a regular file is read.
  if (struct stat status{}; ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return std::unexpected(vyr_support::AnyError(vyr_support::ContextError(
        fmt::format("open {}", shown(path)),
        vyr_support::AnyError(RunError(vyr_support::files::wrong_kind_text(path, status.st_mode, "a regular file"))))));
  }
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return system_failure(fmt::format("open {}", shown(path)), errno != 0 ? errno : EIO);
  // The package's own errors ("Premature EOF" of a cut file, a read that a
  // directory refuses) say nothing of the file: the context names it.
  return vyr_support::with_context(vyr_package::Application::read(file), fmt::format("read {}", shown(path)));
}

}  // namespace vyr_e2e_test
