// The package reader: the stream form and the in-place form of a file agree
// on every input, and an accepted package writes back to bytes that read as
// the same application.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <spanstream>
#include <sstream>
#include <string>

#include "target.hpp"
#include "vyr_package/lib.hpp"

using vyr_package::Application;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  std::ispanstream in(std::span<const char>(reinterpret_cast<const char*>(data), size));
  auto app = Application::read(in);

  // The same bytes as a file, read by path (mapped in place).
  static const int fd = memfd_create("vyr_fuzz_package", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    vyr_fuzz::fail("cannot prepare the file");
  }
  auto mapped = Application::read_path("/proc/self/fd/" + std::to_string(fd));
  if (app.has_value() != mapped.has_value()) vyr_fuzz::fail("the stream and file readers disagree");
  if (!app) {
    if (app.error().message() != mapped.error().message()) vyr_fuzz::fail("the readers report different errors");
    return 0;
  }
  if (*app != *mapped) vyr_fuzz::fail("the readers read different applications");

  std::ostringstream out;
  if (!app->write(out)) vyr_fuzz::fail("an accepted package cannot be written");
  const std::string bytes = std::move(out).str();
  std::ispanstream again(std::span<const char>(bytes.data(), bytes.size()));
  auto back = Application::read(again);
  if (!back || *back != *app) vyr_fuzz::fail("a written package does not read back equal");
  return 0;
}
