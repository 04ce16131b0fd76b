// A simulated vyr21 card behind the driver's kernel port. It speaks the
// host protocol: the register window, the kernel driver's requests (type
// byte 0xED), host buffer attachments, the hardware autoloader, the loader
// mark handshakes with the tile bootloader's frame decoding, and tile memory
// allocated page by page as it is written. It keeps a log of every register
// access and request, takes fault scripts, and runs in virtual time: sleeping
// advances its clock at once.
//
// Device paths "sim:<board>" open a fresh executing card of the board
// ("sim:k537"); no other name opens a card from a device path. Tests reach a
// card they script by creating it under a name of their own
// (SimCard::create). Nothing obtained from it says anything about real
// hardware.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.hpp"
#include "vyr_driver/port.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_sim {

// One entry of the card's log.
struct Access {
  enum class Kind : uint8_t { Open, Map, Request, Read, Write, Unmap, Close };
  Kind kind;
  // Register offset, or request number; 0 for the other kinds.
  uint64_t address = 0;
  // Value read or written; for a request, its argument as the card saw it:
  // the value itself, or what it read behind the address (the first request
  // word of an ICU transaction, the id of an attach record, the 8 bytes of a
  // secondary id).
  uint64_t value = 0;

  bool operator==(const Access&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

Access read_access(uint32_t offset, uint32_t value);
Access write_access(uint32_t offset, uint32_t value);
Access request_access(uint64_t number, uint64_t value);

class VirtualClock final : public vyr_driver::Clock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(ns_.load()); }
  void sleep(std::chrono::nanoseconds duration) override { ns_ += duration.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// The host buffers as a card-side program sees them when the card takes a
// host sync mark.
class HostMemoryView {
 public:
  // Host sync marks taken so far, this one included.
  unsigned marks() const { return marks_; }
  bool attached(uint32_t id) const;
  // Bytes of an attached buffer; a range outside it is a test error (fatal).
  std::vector<uint8_t> read(uint32_t id, uint64_t offset, size_t length) const;
  void write(uint32_t id, uint64_t offset, const std::vector<uint8_t>& bytes) const;
  uint32_t read_u32(uint32_t id, uint64_t offset) const;
  void write_u32(uint32_t id, uint64_t offset, uint32_t value) const;

 private:
  friend class SimCard;
  struct Buffer {
    uint32_t id;
    uintptr_t address;
    uint32_t size;
  };
  uint8_t* at(uint32_t id, uint64_t offset, size_t length) const;
  std::vector<Buffer> buffers_;
  unsigned marks_ = 0;
};

// Runs, under the card's lock, each time the card takes a host sync mark;
// it must not call the card.
using HostSyncResponder = std::function<void(const HostMemoryView&)>;

class SimCard {
 public:
  // A protocol-level card: it loads images but runs nothing, and memory that
  // nothing wrote reads 0. Tests script its tiles and answer its host sync
  // marks themselves.
  static MachineOptions protocol() { return MachineOptions{.execute = false, .poison = 0}; }
  // A card whose tiles execute what was loaded, from the final mark on.
  static MachineOptions executing() { return MachineOptions{.execute = true}; }

  // A card that "sim:<name>" opens while it lives: the tests' own way to
  // reach a card they script.
  static std::shared_ptr<SimCard> create(const std::string& name, MachineOptions options = protocol());
  // Makes "sim:" device paths open simulated cards: "sim:<name>" opens the
  // card created under <name>; otherwise "sim:k537" opens a fresh executing
  // card of the board, and any other name is refused before anything opens
  // (the driver's open error carries the reason). Options follow the board's
  // name, comma-separated, each key once: "poison=N" (0 to 0xffffffff),
  // "threads=N" (0 to 256, 0 the pool's default), "cap=N" (at least 1:
  // instructions a tile may run between barriers); numbers are decimal or
  // hexadecimal after "0x".
  static void install();
  // The card a device path opens, or the reason it opens none: the text
  // names the name or option at fault and what is accepted there.
  static std::expected<std::shared_ptr<SimCard>, std::string> for_path(std::string_view path);

  explicit SimCard(MachineOptions options = protocol());
  ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  // --- what the kernel port does ---
  int open(const char* path);
  int map_window();
  int request(unsigned long number, uintptr_t argument);
  void unmap_window();
  void close();
  uint32_t read32(uint32_t offset);
  void write32(uint32_t offset, uint32_t value);
  VirtualClock& clock() { return clock_; }

  // --- fault scripts ---
  // The next calls fail with `error`.
  void fail_open(int error);
  void fail_map(int error);
  // The `occurrence`-th issue of `number` from now (1: the next) fails.
  void fail_request(unsigned long number, int error, unsigned occurrence = 1);
  // Word 0 of the ICU reset reply (0x40780001 by default).
  void set_icu_reply(uint32_t word0);
  // From the `occurrence`-th nonzero mark written to `register_offset` (1:
  // the next) on, the card never takes a mark there.
  void keep_marks(uint32_t register_offset, unsigned occurrence = 1);
  // Once `batches` loader batches were taken and the host has read the
  // cleared mark twice (posting read and wait), the loader mark register holds `value` and the card
  // takes no more marks there.
  void raise_loader_mark_after_batches(unsigned batches, uint32_t value);
  // The register reads `value` and ignores writes until stuck again.
  void stick_register(uint32_t offset, uint32_t value);
  // The autoloader stays busy.
  void autoloader_stays_busy(bool busy);

  // --- tiles (the debug register block at 0x30000 + 64 t) ---
  // Context states: 0 idle, 1 running, 2 or 3 halted.
  void set_context_state(uint32_t tile, uint32_t context, uint8_t state);
  uint8_t context_state(uint32_t tile, uint32_t context) const;
  void set_program_counter(uint32_t tile, uint32_t context, uint32_t pc);
  // The status word; bits 4 to 7 hold the exception.
  void set_context_status(uint32_t tile, uint32_t context, uint32_t status);
  uint32_t context_status(uint32_t tile, uint32_t context) const;
  void set_m_register(uint32_t tile, uint32_t context, uint32_t index, uint32_t value);
  uint32_t m_register(uint32_t tile, uint32_t context, uint32_t index) const;
  void set_exchange_state(uint32_t tile, uint32_t first, uint32_t second);
  void set_exchange_receive_error(uint32_t tile, uint32_t error);
  uint32_t stop_mask(uint32_t tile) const;
  void write_tile_memory(uint32_t tile, uint32_t address, const std::vector<uint8_t>& bytes);
  // Faults: the debug interface stays busy; the next debug status reads
  // return `statuses` in order; a context ignores the stop mask.
  void debug_stays_busy(uint32_t tile, bool busy);
  void script_debug_status(uint32_t tile, std::vector<uint32_t> statuses);
  void refuse_halt(uint32_t tile, uint32_t context);

  // The card-side program that answers host sync marks.
  void set_host_sync_responder(HostSyncResponder responder);

  // A scripted supervisor program with patched breakpoints. From the
  // `occurrence`-th nonzero host sync mark on (1: the next), the card holds
  // that mark while the supervisor of every scripted tile runs along its
  // path of code addresses: at an address whose tile memory holds a patched
  // break word (0x41801000 or 0x41801001) it stops there, halted (state 2)
  // with exception PatchedBreak0 or PatchedBreak1; any other word is passed.
  // A running supervisor moves on every `polls`-th read of the host sync
  // register; clearing a stopped supervisor's exception lets it run on from
  // the next address. Past its path's end a supervisor is idle (state 0);
  // once all are, the card takes the held mark.
  struct SupervisorScript {
    std::vector<uint32_t> path;
    unsigned polls = 1;
  };
  void script_supervisors(unsigned occurrence, std::map<uint32_t, SupervisorScript> tiles);

  // --- inspection ---
  std::vector<Access> log() const;
  // Only the register writes of the log.
  std::vector<Access> register_writes() const;
  void clear_log();
  void set_logging(bool on);
  // Protocol violations the card saw (frames it could not decode, bad
  // autoloader commands, ...), in order.
  std::vector<std::string> faults() const;
  bool is_open() const;
  bool is_mapped() const;
  uint32_t register_value(uint32_t offset) const;
  // Bytes of a tile's memory (0x4C000..0xE8000); never written bytes read
  // as the card's poison pattern (0 on a protocol-level card).
  std::vector<uint8_t> tile_memory(uint32_t tile, uint32_t address, size_t length) const;
  // Tiles with any memory allocated.
  size_t allocated_tiles() const;
  // --- execution (executing cards) ---
  bool executes() const { return machine_.options().execute; }
  const MachineOptions& options() const { return machine_.options(); }
  // Started tiles, and how many of them reached the runtime's completed symbol.
  unsigned started_tiles() const;
  unsigned completions() const;
  // A tile's cycle counter, and why its supervisor halted (empty if not).
  uint64_t tile_cycles(uint32_t tile) const;
  std::string tile_fault(uint32_t tile) const;
  // Wall seconds spent running tiles so far.
  double execution_seconds() const;
  // 32-bit words the fabric wrote to the tiles' memories so far (a
  // multicast word once for each receiver).
  uint64_t exchanged_words() const;
  size_t allocated_pages() const;
  // Host buffer ids attached now, ascending.
  std::vector<uint32_t> attached_buffers() const;
  // Loader progress: batches taken, whether the execute sentinel was seen,
  // and the final mark once the application started.
  unsigned loaded_batches() const;
  unsigned host_sync_marks() const;
  bool tiles_started() const;
  std::optional<uint32_t> final_mark() const;
  // The bootloader the autoloader received, and how many tiles it went to.
  std::vector<uint8_t> autoloaded_image() const;
  uint32_t autoloaded_tiles() const;

 private:
  struct TileDebug;
  TileDebug& debug_block(uint32_t tile);
  const TileDebug* find_debug_block(uint32_t tile) const;
  uint32_t read_debug(uint32_t tile, uint32_t reg);
  void write_debug(uint32_t tile, uint32_t reg, uint32_t value);
  void execute_debug(uint32_t tile, TileDebug& block);
  std::optional<uint32_t> load_word(uint32_t tile, uint32_t address) const;
  // Runs the tiles of an executing card to quiescence.
  void pump();
  struct Attachment {
    uintptr_t address;
    uint32_t size;
  };
  struct RequestFault {
    unsigned long number;
    int error;
    unsigned remaining;  // issues to let pass before this one fails
  };
  enum class LoaderState : uint8_t { Idle, BootloaderReady, Started, Running };

  void log_access(Access access);
  void take_loader_mark();
  void take_host_sync_mark();
  // Moves the scripted supervisors on by one host sync poll.
  void advance_supervisors();
  void decode_batch(const Attachment& buffer);
  void write_tile(uint32_t tile, uint32_t address, const uint8_t* data, size_t length);
  void autoloader_command(uint32_t command);
  void fault(std::string text);

  mutable std::mutex lock_;
  VirtualClock clock_;
  bool open_ = false;
  bool mapped_ = false;
  bool logging_ = true;
  std::vector<Access> log_;
  std::vector<std::string> faults_;
  size_t halts_ = 0;  // tiles that halted other than by completing
  std::vector<uint32_t> registers_ = std::vector<uint32_t>(0x80000 / 4, 0);
  Machine machine_;
  std::vector<std::pair<uint32_t, Attachment>> attachments_;
  // Fault scripts.
  int open_error_ = 0;
  int map_error_ = 0;
  std::vector<RequestFault> request_faults_;
  uint32_t icu_reply_ = 0x40780001;
  struct KeptMarks {
    uint32_t register_offset;
    unsigned remaining;  // marks still taken before the card stops taking them
  };
  std::vector<KeptMarks> kept_marks_;
  bool autoloader_busy_ = false;
  std::map<uint32_t, uint32_t> stuck_;
  std::optional<std::pair<unsigned, uint32_t>> raise_after_batches_;
  bool raise_armed_ = false;
  int raise_reads_seen_ = 0;
  // Autoloader and loader state.
  std::vector<uint32_t> autoloader_words_;
  std::vector<uint8_t> autoloaded_image_;
  uint32_t autoloaded_tiles_ = 0;
  uint32_t autoloader_parameter_ = 0;
  LoaderState loader_ = LoaderState::Idle;
  unsigned batches_ = 0;
  std::optional<uint32_t> final_mark_;
  std::map<uint32_t, std::unique_ptr<TileDebug>> debug_blocks_;
  HostSyncResponder responder_;
  unsigned host_sync_marks_ = 0;
  // Scripted supervisors.
  struct ScriptedSupervisor {
    SupervisorScript script;
    size_t next = 0;        // the next path address to reach
    unsigned waited = 0;    // polls since it last started running
  };
  std::map<uint32_t, ScriptedSupervisor> scripted_;
  unsigned script_marks_before_ = 0;  // marks to take before the script starts
  bool script_armed_ = false;
  bool holding_mark_ = false;
};

}  // namespace vyr_sim
