/*
 * Lets every tile of an application run on past a breakpoint, tile by tile in list order: the word
 * at context 0's stopped program counter is replaced by the resume word, then the exception is
 * cleared.
 */
#include "vyr_e2e_test/breakpoints.hpp"

#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/error.hpp"

namespace vyr_e2e_test::breakpoints {

std::expected<void, vyr_support::AnyError> resume_all(const vyr_driver::Device& device,
                                                      const vyr_package::Application& application) {
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, completion::device_tile(image.physical_tile));
    auto pc = device.read_tile_program_counter(tile, 0);
    // The first failure ends the loop, and tiles earlier in the list stay resumed.
    if (!pc) return failure(pc.error());
    if (auto w = device.write_tile_word_from_stopped_context(tile, 0, *pc, resume_word); !w) return failure(w.error());
    if (auto cleared = device.clear_tile_exception(tile, 0); !cleared) return failure(cleared.error());
  }
  return {};
}

}  // namespace vyr_e2e_test::breakpoints
