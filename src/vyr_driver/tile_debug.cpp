// Tile debug access through each tile's debug register block: context
// states, temporary stops, and single debug instructions that exchange one
// 32-bit value at a time through the debug data register.
#include "vyr_driver/tile_debug.hpp"

#include "vyr_driver/device.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_driver {

namespace {

// Debug blocks start at 0x30000, one 64-byte block per tile. Tile 5119, the last one accepted, has
// its block at 0x30000 + 64 * 5119 = 0x7FFC0, and its highest register used here, 0x2C, sits at
// 0x7FFEC, inside the 0x80000-byte register window.
constexpr uint32_t debug_base = 0x30000;
constexpr uint32_t block_bytes = 64;
constexpr uint32_t last_tile = 5119;
// Contexts 0 through 6 are accepted. Each has a 2-bit field in the tile state word and one bit in
// the stop mask and resume registers.
constexpr uint32_t last_context = 6;
constexpr uint32_t m_registers = 16;
// Registers of a debug block.
constexpr uint32_t tile_state = 0x00;
constexpr uint32_t stop_mask = 0x04;
constexpr uint32_t debug_instruction = 0x0C;
constexpr uint32_t debug_context = 0x10;
constexpr uint32_t resume = 0x18;
constexpr uint32_t debug_data = 0x1C;
constexpr uint32_t debug_status = 0x20;
constexpr uint32_t debug_command = 0x24;
constexpr uint32_t exchange_state = 0x28;
// Written to the debug command register before each debug instruction.
constexpr uint32_t start_instruction = 6;
// Status bit 3 means the instruction is still running. Once it is done, any of bits 0..2 set means
// it failed.
constexpr uint32_t status_busy = 0x8;
constexpr uint32_t status_failure = 0x7;
// Word accesses are allowed from 0x4C000 up to the last aligned word below 0xE8000, which is
// 0xE7FFC.
constexpr uint32_t memory_start = 0x4C000;
constexpr uint32_t memory_end = 0xE8000;

// Tile 3 gives 0x30000 + 3 * 64 = 0x300C0.
uint32_t block(uint16_t tile) { return debug_base + block_bytes * tile; }

// The context check, then the tile check with the offset of the first
// register the operation would touch.
std::expected<void, DriverError> check(uint16_t tile, std::optional<uint32_t> context, uint32_t first_register) {
  // A bad context is reported first, so context 7 on tile 6000 yields the context error. A bad
  // tile names the offset that would have been touched: tile 5120 with debug_command gives 0x30000
  // + 0x50000 + 0x24 = 0x80024.
  if (context && *context > last_context) return std::unexpected(DriverError::invalid("tile context out of range"));
  if (tile > last_tile) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", block(tile) + first_register)));
  }
  return {};
}

bool accepted_address(uint32_t address) {
  // 0xE7FFC passes; 0xE8000, 0x4BFFC and 0x4C002 are refused.
  return address % 4 == 0 && address >= memory_start && address <= memory_end - 4;
}

// Context c's state is bits 2c and 2c+1, so a word of 0x30 gives context 2 the state 3 and every
// other context the state 0.
uint32_t state_of(uint32_t tile_state_word, uint32_t context) { return (tile_state_word >> (2 * context)) & 3; }

}  // namespace

// The exception code is status bits 4..7, so status 0x52 gives code 5.
TileException tile_exception_from_status(uint32_t status) { return static_cast<TileException>((status >> 4) & 0xF); }

std::string_view display(TileException exception) {
  static constexpr std::string_view texts[] = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  // Masking to 4 bits keeps any value inside the 16 texts.
  return texts[static_cast<uint8_t>(exception) & 0xF];
}

void debug_fmt(vyr_support::DebugWriter& w, TileException exception) {
  static constexpr std::string_view names[] = {
      "None",
      "RetirementBreak",
      "PatchedBreak0",
      "PatchedBreak1",
      "BreakOnSync",
      "FloatingPoint",
      "MemoryConflict",
      "InvalidExchangeConfiguration",
      "InvalidMemoryAddress",
      "InvalidOperand",
      "InvalidProgramCounter",
      "DataBreak",
      "InvalidInstruction",
      "ExchangeError",
      "MemoryError",
      "InstructionBreak",
  };
  w.write(names[static_cast<uint8_t>(exception) & 0xF]);
}

void debug_fmt(vyr_support::DebugWriter& w, TileExchangeReceiveError error) {
  static constexpr std::string_view names[] = {"None",    "InstructionClash", "InstructionFetchClash", "Address",
                                               "Workers", "DataBreak",        "Configuration",         "Modification"};
  // The receive error has 3 bits, hence 8 names and the mask 7.
  w.write(names[static_cast<uint8_t>(error) & 7]);
}

struct Device::TemporaryStop {
  // Set only when begin_stop itself raised the context's stop bit; otherwise end_stop does
  // nothing.
  bool stopped = false;
  // The stop mask as read before begin_stop changed it; end_stop writes it back.
  uint32_t saved_mask = 0;
};

std::expected<void, DriverError> Device::execute_tile_instruction(uint16_t tile, uint32_t context,
                                                                  uint32_t word) const {
  // Helpers reached from the other locked methods take this lock again on the same thread.
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, context, debug_command); !r) return r;
  // The command, the context and then the instruction word are written in this order before the
  // status is polled.
  port_->write32(block(tile) + debug_command, start_instruction);
  port_->write32(block(tile) + debug_context, context);
  port_->write32(block(tile) + debug_instruction, word);
  Clock& time = clock();
  const auto deadline = time.now() + tile_debug_timeout;
  // Status is read at least once. While it is busy, it is reread back to back with no sleep until
  // tile_debug_timeout passes. Status 0x9 keeps waiting, 0x2 ends in failure, and 0x10 succeeds,
  // since only bits 0..2 count as failure.
  uint32_t status = port_->read32(block(tile) + debug_status);
  while (status & status_busy) {
    if (time.now() >= deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
    status = port_->read32(block(tile) + debug_status);
  }
  if (status & status_failure) {
    return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
  }
  return {};
}

std::expected<Device::TemporaryStop, DriverError> Device::begin_stop(uint16_t tile, uint32_t context,
                                                                     bool idle_is_stopped) const {
  const uint32_t state = state_of(port_->read32(block(tile) + tile_state), context);
  const uint32_t mask = port_->read32(block(tile) + stop_mask);
  // Bit 1 of the state means the context is already stopped; with idle_is_stopped an idle state of
  // 0 counts too. In either case nothing is written, and end_stop will leave the tile alone.
  if ((state & 2) != 0 || (idle_is_stopped && state == 0)) return TemporaryStop{false, mask};
  TemporaryStop stop{true, mask};
  // Only this context's bit is added; the other contexts' bits keep their values.
  port_->write32(block(tile) + stop_mask, mask | (1u << context));
  Clock& time = clock();
  const auto deadline = time.now() + tile_debug_timeout;
  // Spins until the state's bit 1 appears or the deadline passes.
  while ((state_of(port_->read32(block(tile) + tile_state), context) & 2) == 0) {
    if (time.now() >= deadline) {
      // On timeout the stop bit is taken back before the error returns, so a failed stop leaves
      // the mask as it was found.
      end_stop(tile, context, stop);
      return std::unexpected(DriverError::timeout("stopping tile context"));
    }
  }
  return stop;
}

void Device::end_stop(uint16_t tile, uint32_t context, const TemporaryStop& stop) const {
  if (!stop.stopped) return;
  // The whole saved word is written back, which drops the bit begin_stop added.
  port_->write32(block(tile) + stop_mask, stop.saved_mask);
  // Resume is written only when the context's bit was clear before the stop. With a saved mask of
  // 0b100, context 2 stays held, while context 1 gets a resume write of 0b10.
  if ((stop.saved_mask & (1u << context)) == 0) port_->write32(block(tile) + resume, 1u << context);
}

std::expected<uint32_t, DriverError> Device::read_m_through_data(uint16_t tile, uint32_t context,
                                                                 uint32_t index) const {
  // The M index goes in bits 20 and up of the instruction word, so index 1 adds 0x100000. The
  // value is then taken from the data register.
  if (auto r = execute_tile_instruction(tile, context, (index << 20) | tdi::read_m); !r)
    return std::unexpected(r.error());
  return port_->read32(block(tile) + debug_data);
}

std::expected<void, DriverError> Device::set_m_through_data(uint16_t tile, uint32_t context, uint32_t word,
                                                            uint32_t value) const {
  // The value has to be in the data register before the instruction that uses it runs.
  port_->write32(block(tile) + debug_data, value);
  return execute_tile_instruction(tile, context, word);
}

template <class T, class Body>
std::expected<T, DriverError> Device::with_saved_registers(uint16_t tile, uint32_t context, bool save_m1,
                                                           Body body) const {
  // M0 is always saved and M1 only when asked, because the bodies passed here overwrite them.
  auto m0 = read_m_through_data(tile, context, 0);
  if (!m0) return std::unexpected(m0.error());
  // Holds 0 when M1 is not saved, and it is then never written back.
  std::expected<uint32_t, DriverError> m1 = 0;
  if (save_m1) {
    m1 = read_m_through_data(tile, context, 1);
    if (!m1) return std::unexpected(m1.error());
  }
  std::expected<T, DriverError> result = body();
  std::expected<void, DriverError> restored;
  // Restores run even when the body failed: M1 first, then M0. M0 is skipped once the M1 restore
  // has failed.
  if (save_m1) restored = set_m_through_data(tile, context, tdi::set_m1, *m1);
  if (restored) restored = set_m_through_data(tile, context, tdi::set_m0, *m0);
  // The main step's error wins over a restore error.
  if (result && !restored) return std::unexpected(restored.error());
  return result;
}

template <class T, class Body>
std::expected<T, DriverError> Device::while_stopped(uint16_t tile, uint32_t context, bool idle_is_stopped,
                                                    Body body) const {
  auto stop = begin_stop(tile, context, idle_is_stopped);
  if (!stop) return std::unexpected(stop.error());
  // The stop is ended whatever the body returned.
  std::expected<T, DriverError> result = body();
  end_stop(tile, context, *stop);
  return result;
}

std::expected<uint8_t, DriverError> Device::tile_context_state(uint16_t tile, uint32_t context) const {
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, context, tile_state); !r) return std::unexpected(r.error());
  // One of the four 2-bit states, 0..3.
  return static_cast<uint8_t>(state_of(port_->read32(block(tile) + tile_state), context));
}

std::expected<std::pair<uint32_t, uint32_t>, DriverError> Device::tile_exchange_state(uint16_t tile) const {
  std::lock_guard guard(*debug_lock_);
  // No context is involved; the tile check uses 0x28, the first of the two words read at 0x28 and
  // 0x2C.
  if (auto r = check(tile, std::nullopt, exchange_state); !r) return std::unexpected(r.error());
  const uint32_t first = port_->read32(block(tile) + exchange_state);
  const uint32_t second = port_->read32(block(tile) + exchange_state + 4);
  return std::pair{first, second};
}

std::expected<TileExchangeReceiveError, DriverError> Device::tile_exchange_receive_error(uint16_t tile) const {
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, std::nullopt, tile_state); !r) return std::unexpected(r.error());
  // Bits 27..29 of the tile state word.
  return static_cast<TileExchangeReceiveError>((port_->read32(block(tile) + tile_state) >> 27) & 7);
}

std::expected<void, DriverError> Device::clear_tile_exception(uint16_t tile, uint32_t context) const {
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, context, resume); !r) return r;
  // The same resume bit that end_stop writes; no stop or save is done here.
  port_->write32(block(tile) + resume, 1u << context);
  return {};
}

std::expected<uint32_t, DriverError> Device::read_tile_special_in_context(uint16_t tile, uint32_t context,
                                                                          uint32_t selector) const {
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, context, tile_state); !r) return std::unexpected(r.error());
  // Stop, save M0, run the selector, then read its result out of M0. The restore puts the
  // context's own M0 back before the stop ends.
  return while_stopped<uint32_t>(tile, context, false, [&] {
    return with_saved_registers<uint32_t>(tile, context, false, [&]() -> std::expected<uint32_t, DriverError> {
      if (auto r = execute_tile_instruction(tile, context, selector); !r) return std::unexpected(r.error());
      return read_m_through_data(tile, context, 0);
    });
  });
}

std::expected<uint32_t, DriverError> Device::read_tile_program_counter(uint16_t tile, uint32_t context) const {
  return read_tile_special_in_context(tile, context, tdi::read_pc);
}

std::expected<uint32_t, DriverError> Device::read_tile_context_status(uint16_t tile, uint32_t context) const {
  return read_tile_special_in_context(tile, context, tdi::read_status);
}

std::expected<uint32_t, DriverError> Device::read_tile_word_without_save(uint16_t tile, uint32_t context,
                                                                         uint32_t address) const {
  // No lock, check, stop or save happens here. Callers hold the lock, have checked the address,
  // tile and context, and save M0 and M1, which this step overwrites.
  if (auto r = set_m_through_data(tile, context, tdi::set_m1, address); !r) return std::unexpected(r.error());
  if (auto r = execute_tile_instruction(tile, context, tdi::load_word); !r) return std::unexpected(r.error());
  return read_m_through_data(tile, context, 0);
}

std::expected<uint32_t, DriverError> Device::read_tile_word_from_context(uint16_t tile, uint32_t context,
                                                                         uint32_t address) const {
  std::lock_guard guard(*debug_lock_);
  // The address is checked before the tile and context, so a bad address wins over a bad tile.
  if (!accepted_address(address)) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  if (auto r = check(tile, context, tile_state); !r) return std::unexpected(r.error());
  return while_stopped<uint32_t>(tile, context, false, [&] {
    return with_saved_registers<uint32_t>(tile, context, true,
                                          [&] { return read_tile_word_without_save(tile, context, address); });
  });
}

std::expected<uint32_t, DriverError> Device::read_tile_word(uint16_t tile, uint32_t address) const {
  // Always reads through context 0.
  return read_tile_word_from_context(tile, 0, address);
}

std::expected<void, DriverError> Device::write_tile_word_from_stopped_context(uint16_t tile, uint32_t context,
                                                                              uint32_t address, uint32_t value) const {
  std::lock_guard guard(*debug_lock_);
  if (!accepted_address(address)) return std::unexpected(DriverError::invalid("tile memory write address is invalid"));
  if (auto r = check(tile, context, tile_state); !r) return r;
  // A context the caller stopped is halted and stays so.
  auto result = while_stopped<bool>(tile, context, false, [&] {
    // bool carries no value and only gives the helpers a result type. M1 takes the address, M0 the
    // value, then the store runs, and both registers are restored afterwards.
    return with_saved_registers<bool>(tile, context, true, [&]() -> std::expected<bool, DriverError> {
      if (auto r = set_m_through_data(tile, context, tdi::set_m1, address); !r) return std::unexpected(r.error());
      if (auto r = set_m_through_data(tile, context, tdi::set_m0, value); !r) return std::unexpected(r.error());
      if (auto r = execute_tile_instruction(tile, context, tdi::store_word); !r) return std::unexpected(r.error());
      return true;
    });
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<uint32_t, DriverError> Device::read_tile_m_register(uint16_t tile, uint32_t context,
                                                                  uint32_t index) const {
  std::lock_guard guard(*debug_lock_);
  if (auto r = check(tile, context, tile_state); !r) return std::unexpected(r.error());
  // The index is checked inside the stop, which is undone all the same.
  return while_stopped<uint32_t>(tile, context, false, [&]() -> std::expected<uint32_t, DriverError> {
    // Valid indices are 0..15. The register is read directly, and no M register is saved.
    if (index >= m_registers) return std::unexpected(DriverError::invalid("M register index out of range"));
    return read_m_through_data(tile, context, index);
  });
}

std::expected<std::vector<uint32_t>, DriverError> Device::read_tile_words_from_inactive_context(uint16_t tile,
                                                                                                uint32_t context,
                                                                                                uint32_t address,
                                                                                                uint32_t count) const {
  // This entry takes no lock; the range is checked here, and the per-address read below locks and
  // checks again.
  if (context == 0) return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  // The cap keeps 4 * count within 32 bits: 4 * 0x3FFFFFFF = 0xFFFFFFFC.
  if (count > 0x3FFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  const uint64_t end = uint64_t{address} + 4 * uint64_t{count};
  if (end > UINT32_MAX) return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  // end is exclusive, so 0xE7FFC with count 1 gives end 0xE8000 and passes. 0x4C002 with count 2
  // is refused as 0x4c002..0x4c00a.
  if (address % 4 != 0 || address < memory_start || end > memory_end) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory range 0x{:x}..0x{:x}", address, end)));
  }
  // Count 0 passes with an empty list, which still goes through the stop and the M0/M1 save and
  // restore without any load.
  std::vector<uint32_t> addresses(count);
  // This cannot wrap, because end stays at or below 0xE8000.
  for (uint32_t i = 0; i < count; ++i) addresses[i] = address + 4 * i;
  return read_tile_words_at_addresses_from_inactive_context(tile, context, addresses);
}

std::expected<std::vector<uint32_t>, DriverError> Device::read_tile_words_at_addresses_from_inactive_context(
    uint16_t tile, uint32_t context, std::span<const uint32_t> addresses) const {
  std::lock_guard guard(*debug_lock_);
  if (context == 0) return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  // Every address is checked before the tile is touched, so one bad address means no access at
  // all.
  for (uint32_t address : addresses) {
    if (!accepted_address(address)) {
      return std::unexpected(DriverError::invalid("invalid tile memory address in diagnostic read"));
    }
  }
  if (auto r = check(tile, context, tile_state); !r) return std::unexpected(r.error());
  // An idle context runs nothing: it needs no stop.
  return while_stopped<std::vector<uint32_t>>(tile, context, true, [&] {
    // M0 and M1 are saved once for the whole batch, not once per address.
    return with_saved_registers<std::vector<uint32_t>>(
        tile, context, true, [&]() -> std::expected<std::vector<uint32_t>, DriverError> {
          std::vector<uint32_t> words;
          words.reserve(addresses.size());
          for (uint32_t address : addresses) {
            // The first failed read ends the batch and drops the words read so far, while the
            // registers are still restored and the stop undone.
            auto word = read_tile_word_without_save(tile, context, address);
            if (!word) return std::unexpected(word.error());
            words.push_back(*word);
          }
          return words;
        });
  });
}

}  // namespace vyr_driver
