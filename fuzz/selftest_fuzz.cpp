// A target with a planted fault, for testing the driver itself: with
// VYR_FUZZ_FAULT=abort inputs starting "VYR!" abort, with
// VYR_FUZZ_FAULT=sanitizer inputs starting "OOB" read past a heap block.
// Each byte of a prefix is its own branch, so coverage leads the mutator
// there. With VYR_FUZZ_FAULT=custom inputs starting "MADE BY THE TARGET"
// abort: one comparison that byte mutations do not find, but the target's
// own mutator, which otherwise hands over to the driver's, writes it now and
// then. With VYR_FUZZ_FAULT=hang inputs of four bytes or more starting
// "HAN" but for the seed "HAN?" never return; with VYR_FUZZ_FAULT=grow such
// inputs starting "GRO" keep allocating (up to 512 MiB, so that a driver
// without a memory cap fails the test instead of the machine). Those two
// test the driver's limits rather than its search: any change of the seed's
// fourth byte finds them. With VYR_FUZZ_MADE set, the first input makes that
// file, as a target makes the files it lays its inputs out in, and has the
// driver remove it however the process ends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "at_end.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr char custom_magic[] = "MADE BY THE TARGET";

bool fault_is(std::string_view name) {
  static const char* fault = std::getenv("VYR_FUZZ_FAULT");
  return fault != nullptr && fault == name;
}

// The file made, in a plain array: its removal may run in a signal handler.
char made[4096] = {};

void remove_made() { ::unlink(made); }

void make_once() {
  static const bool done = [] {
    const char* path = std::getenv("VYR_FUZZ_MADE");
    if (path == nullptr || std::strlen(path) >= sizeof made) return false;
    std::memcpy(made, path, std::strlen(path) + 1);
    const int fd = ::open(made, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    vyr_fuzz::at_end(remove_made);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (fault_is("custom") && seed % 16 == 0 && max_size >= sizeof custom_magic - 1) {
    std::memcpy(data, custom_magic, sizeof custom_magic - 1);
    size = std::max(size, sizeof custom_magic - 1);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool abort_fault = fault_is("abort");
  static const bool sanitizer_fault = fault_is("sanitizer");
  static const bool custom_fault = fault_is("custom");
  static const bool hang_fault = fault_is("hang");
  static const bool grow_fault = fault_is("grow");
  make_once();
  if (custom_fault && size >= sizeof custom_magic - 1 && std::memcmp(data, custom_magic, sizeof custom_magic - 1) == 0) {
    std::abort();
  }
  if (abort_fault && size >= 1 && data[0] == 'V') {
    if (size >= 2 && data[1] == 'Y') {
      if (size >= 3 && data[2] == 'R') {
        if (size >= 4 && data[3] == '!') std::abort();
      }
    }
  }
  if (sanitizer_fault && size >= 1 && data[0] == 'O') {
    if (size >= 2 && data[1] == 'O') {
      if (size >= 3 && data[2] == 'B') {
        auto block = std::make_unique<volatile uint8_t[]>(4);
        return block[4 + (size & 1)];
      }
    }
  }
  if (hang_fault && size >= 4 && std::memcmp(data, "HAN", 3) == 0 && data[3] != '?') {
    volatile uint64_t spin = 0;
    while (true) spin = spin + 1;
  }
  if (grow_fault && size >= 4 && std::memcmp(data, "GRO", 3) == 0 && data[3] != '?') {
    std::vector<std::unique_ptr<uint8_t[]>> held;
    for (int mib = 0; mib < 512; ++mib) held.emplace_back(new uint8_t[size_t{1} << 20]);
  }
  return 0;
}
