// Stand-in for the vendor SDK's object tool.
//
//   tam-objdump extract vyr21 <file.tb>    the ELF object, on standard output
//   tam-objdump metadata vyr21 <file.tb>   the metadata JSON, on standard output
//
// Exit status 2 for a bad command line, 1 for an unreadable file or a
// failed write.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sdk/tb_file.hpp"

namespace {

// Writes all of `data` to standard output: 0, or the system's error.
int write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// What a failed write names: the file standard output was redirected to
// when that is a regular file still at the path the system gives for it
// (the compiler driver points it at a file of its build directory), and
// "standard output" otherwise (a pipe, a terminal, a device).
std::string standard_output_name() {
  struct stat opened{};
  if (fstat(STDOUT_FILENO, &opened) != 0 || !S_ISREG(opened.st_mode)) return "standard output";
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/fd/1", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return "standard output";
  const std::string name(path, static_cast<size_t>(length));
  struct stat named{};
  if (stat(name.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return "standard output";
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tam-objdump extract|metadata vyr21 <file.tb>\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string target = argv[2];
  if (mode != "extract" && mode != "metadata") {
    std::fprintf(stderr, "tam-objdump: unknown command %s\n", mode.c_str());
    return 2;
  }
  if (target != "vyr21") {
    std::fprintf(stderr, "tam-objdump: unsupported target %s\n", target.c_str());
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tam-objdump: cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = vyr_sdk::decode_tb(bytes);
  if (!file) {
    std::fprintf(stderr, "tam-objdump: %s: %s\n", argv[3], file.error().c_str());
    return 1;
  }
  if (file->target != target) {
    std::fprintf(stderr, "tam-objdump: %s was compiled for %s\n", argv[3], file->target.c_str());
    return 1;
  }
  const int error = mode == "extract"
                        ? write_all(file->object.data(), file->object.size())
                        : write_all(reinterpret_cast<const uint8_t*>(file->metadata.data()), file->metadata.size());
  if (error != 0) {
    std::fprintf(stderr, "tam-objdump: cannot write %s: %s\n", standard_output_name().c_str(), std::strerror(error));
    return 1;
  }
  return 0;
}
