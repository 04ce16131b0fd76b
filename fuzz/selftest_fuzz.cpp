// A target with a planted fault, for testing the driver itself: with
// VYR_FUZZ_FAULT=abort inputs starting "VYR!" abort, with
// VYR_FUZZ_FAULT=sanitizer inputs starting "OOB" read past a heap block.
// Each byte of a prefix is its own branch, so coverage leads the mutator
// there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* fault = std::getenv("VYR_FUZZ_FAULT");
  static const bool abort_fault = fault != nullptr && std::string_view(fault) == "abort";
  if (abort_fault && size >= 1 && data[0] == 'V') {
    if (size >= 2 && data[1] == 'Y') {
      if (size >= 3 && data[2] == 'R') {
        if (size >= 4 && data[3] == '!') std::abort();
      }
    }
  }
  if (!abort_fault && size >= 1 && data[0] == 'O') {
    if (size >= 2 && data[1] == 'O') {
      if (size >= 3 && data[2] == 'B') {
        auto block = std::make_unique<volatile uint8_t[]>(4);
        return block[4 + (size & 1)];
      }
    }
  }
  return 0;
}
