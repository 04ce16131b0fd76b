/*
 * Simulates one card behind the driver's kernel port. SimPort forwards each open, map, request and
 * register access to a SimCard, which keeps a register window, host buffer attachments and
 * per-tile debug blocks under one lock and drives a Machine of tiles. Register writes steer the
 * autoloader (stage an image, then copy it to tiles), the loader mark (decode batches of frames
 * from the transport buffer, then start the tiles) and the host sync mark. The host's polls of
 * those marks and of tile debug blocks are where the machine runs. Setters script failures, stuck
 * registers, kept marks and supervisor programs, and every access can be logged.
 */
#include "sim/card.hpp"

#include "sim/card_path.hpp"
#include "sim/interpreter.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_sim {

namespace {

// The card's own view of the protocol.
constexpr uint32_t window_bytes = 0x80000;
constexpr uint32_t control = 0x2000;
constexpr uint32_t autoloader_command_register = 0x2068;
constexpr uint32_t autoloader_parameter_register = 0x206C;
constexpr uint32_t autoloader_data_register = 0x2070;
constexpr uint32_t autoloader_busy_bit = 0x100;
constexpr uint32_t loader_mark_register = 0x302C;
constexpr uint32_t host_sync_register = 0x3030;
constexpr uint32_t memory_start = tile_memory_start;
constexpr uint32_t memory_end = tile_memory_end;
constexpr uint32_t max_tiles = Machine::max_tiles;
constexpr uint32_t image_address = 0x4C010;
constexpr size_t frame_size = 1024;
constexpr size_t payload_size = 992;
constexpr uint32_t last_frame = 0x08000000;
constexpr size_t descriptor_slots = 64;
constexpr uint32_t debug_base = 0x30000;
constexpr uint32_t debug_block_bytes = 64;
constexpr uint32_t contexts = 7;
// Every access of a tile debug block takes a microsecond of card time, so
// busy polls without sleep end in virtual time too.
constexpr std::chrono::nanoseconds debug_access_time{1000};

// Assembles a word least significant byte first, so bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The kernel port of one opened simulated card.
class SimPort final : public vyr_driver::KernelPort {
 public:
  // Resolves the path to a card before opening it; a path that cannot be resolved is logged and
  // reported as ENOENT without touching any card.
  int open(const char* path) override {
    auto card = SimCard::for_path(path);
    if (!card) {
      VYR_ERROR("vyr_sim", "simulated card path not understood", vyr_support::log::field("path", path),
                vyr_support::log::field("reason", card.error()));
      return ENOENT;
    }
    // When the path chose a card made through create, the port shares that same object; otherwise
    // it holds a fresh card built from the path's options.
    card_ = std::move(*card);
    return card_->open(path);
  }
  // These forward to the card found by open, so open must have succeeded first.
  int map_window() override { return card_->map_window(); }
  int request(unsigned long number, uintptr_t argument) override { return card_->request(number, argument); }
  void unmap_window() override { card_->unmap_window(); }
  void close() override { card_->close(); }
  uint32_t read32(uint32_t offset) override { return card_->read32(offset); }
  void write32(uint32_t offset, uint32_t value) override { card_->write32(offset, value); }
  vyr_driver::Clock& clock() override { return card_->clock(); }

 private:
  std::shared_ptr<SimCard> card_;
};

}  // namespace

// The debug interface of one tile; the contexts it reads and writes live in
// the tile itself.
struct SimCard::TileDebug {
  // Bit c stops context c. It reads back at register 0x04, and write_debug halts only contexts
  // whose bit is newly set.
  uint32_t stop_mask = 0;
  // Back debug registers 0x1C, 0x10 and 0x24, plus the status read at 0x20. An instruction written
  // at 0x0C runs only while command is 6.
  uint32_t data = 0, context = 0, command = 0, debug_status = 0;
  // Returned at 0x28 and 0x2C when the machine does not execute.
  uint32_t exchange[2] = {};
  // While set, status reads at 0x20 return 0x8 and leave scripted statuses unread.
  bool busy = false;
  std::vector<uint32_t> scripted_status;  // consumed from the front
};

SimCard::SimCard(MachineOptions options) : machine_(options) {}
SimCard::~SimCard() = default;

// The kind indexes names, so the array must follow the order of Access::Kind.
void Access::debug_fmt(vyr_support::DebugWriter& w) const {
  static constexpr std::string_view names[] = {"Open", "Map", "Request", "Read", "Write", "Unmap", "Close"};
  w.write(fmt::format("{}(0x{:x}, 0x{:x})", names[static_cast<int>(kind)], address, value));
}

Access read_access(uint32_t offset, uint32_t value) { return {Access::Kind::Read, offset, value}; }
Access write_access(uint32_t offset, uint32_t value) { return {Access::Kind::Write, offset, value}; }
// A request entry carries the request number in the address field and what the card read behind
// the argument as its value.
Access request_access(uint64_t number, uint64_t value) { return {Access::Kind::Request, number, value}; }

// Registers the sim: prefix once, then records the card under name through name_card. for_path
// hands back a card that choose_card reports as created instead of building a new one.
std::shared_ptr<SimCard> SimCard::create(const std::string& name, MachineOptions options) {
  install();
  auto card = std::make_shared<SimCard>(options);
  name_card(name, card);
  return card;
}

std::expected<std::shared_ptr<SimCard>, std::string> SimCard::for_path(std::string_view path) {
  auto choice = choose_card(path);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->created) return std::move(choice->created);
  return std::make_shared<SimCard>(choice->options);
}

// call_once keeps the registration to one per process, however many cards are made. The second
// callback checks a path with choose_card alone, so a path can be rejected without creating a
// card.
void SimCard::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    vyr_driver::register_port_prefix(
        "sim:", [] { return std::make_unique<SimPort>(); },
        [](std::string_view path) -> std::expected<void, std::string> {
          if (auto choice = choose_card(path); !choice) return std::unexpected(std::move(choice.error()));
          return {};
        });
  });
}

// Accesses are recorded only while logging_ is on; faults are kept regardless.
void SimCard::log_access(Access access) {
  if (logging_) log_.push_back(access);
}

void SimCard::fault(std::string text) { faults_.push_back(std::move(text)); }

int SimCard::open(const char* path) {
  std::lock_guard guard(lock_);
  log_access({Access::Kind::Open});
  // A scripted open error is returned once, before the busy check, and then cleared, so the next
  // open behaves normally. The attempt is still logged.
  if (open_error_ != 0) return std::exchange(open_error_, 0);
  if (open_) return EBUSY;
  open_ = true;
  VYR_WARN("vyr_sim", "opened a simulated card: its results are not hardware results",
           vyr_support::log::field("path", path));
  return 0;
}

// Mapping needs an open card. A scripted map error wins once and is then cleared.
int SimCard::map_window() {
  std::lock_guard guard(lock_);
  log_access({Access::Kind::Map});
  if (map_error_ != 0) return std::exchange(map_error_, 0);
  if (!open_) return EBADF;
  mapped_ = true;
  return 0;
}

void SimCard::unmap_window() {
  std::lock_guard guard(lock_);
  log_access({Access::Kind::Unmap});
  mapped_ = false;
}

void SimCard::close() {
  std::lock_guard guard(lock_);
  log_access({Access::Kind::Close});
  // Closing leaves mapped_ as it is; unmap_window clears it separately.
  open_ = false;
  // A run the host walked away from shows no more progress.
  machine_.end_progress();
}

int SimCard::request(unsigned long number, uintptr_t argument) {
  std::lock_guard guard(lock_);
  // Logs each request first, with the value read from behind the argument for the layouts it
  // knows. It then applies any scripted failure, and only then acts.
  const auto* bytes = reinterpret_cast<const uint8_t*>(argument);
  // What the card reads behind an address argument goes into the log.
  uint64_t seen = argument;
  switch (number) {
    case 0xC008ED1F: {  // ICU mailbox: {request address, response address}
      uint64_t request_address;
      std::memcpy(&request_address, bytes, 8);
      // The logged value is the first word of the request the mailbox points to, not the pointer
      // itself.
      seen = le32(reinterpret_cast<const uint8_t*>(request_address));
      break;
    }
    case 0x4008ED2F:
      std::memcpy(&seen, bytes, 8);
      break;  // secondary id: the request declares 8 bytes
    case 0xC008ED0B:
      seen = le32(bytes);
      break;  // attach record: {id, size, address}
    default:
      break;
  }
  log_access(request_access(number, seen));

  // A scripted failure does nothing on the card.
  for (auto it = request_faults_.begin(); it != request_faults_.end(); ++it) {
    if (it->number != number) continue;
    // Each scripted fault lets `remaining` matching requests through, counting down, and then
    // fails the next one. Being removed, it fires once. A passed request may still hit a later
    // fault entry for the same number.
    if (it->remaining > 0) {
      --it->remaining;
      continue;
    }
    int error = it->error;
    // Returning right after erase keeps the loop from touching the erased iterator.
    request_faults_.erase(it);
    return error;
  }

  switch (number) {
    // These succeed without changing anything on the simulated card.
    case 0xC008ED0A:  // attach
    case 0xC008ED0E:  // set id
    case 0xED22:      // stop monitoring
    case 0xED23:      // start monitoring
    case 0xED24:      // accumulate errors
    case 0x4004ED2D:  // notify reset
    case 0x4008ED2F:  // set secondary id
      return 0;
    case 0xC008ED1F: {
      uint64_t response_address;
      std::memcpy(&response_address, bytes + 8, 8);
      // The reply is five words with only the first set, from set_icu_reply. It is copied to the
      // response address the caller gave.
      uint32_t response[5] = {icu_reply_, 0, 0, 0, 0};
      std::memcpy(reinterpret_cast<void*>(response_address), response, sizeof response);
      return 0;
    }
    case 0xC008ED0B: {
      uint32_t id = le32(bytes), size = le32(bytes + 4);
      uint64_t address;
      std::memcpy(&address, bytes + 8, 8);
      for (const auto& a : attachments_) {
        // An id already attached fails with EBUSY and keeps the first attachment, so each id
        // appears at most once.
        if (a.first == id) return EBUSY;
      }
      attachments_.push_back({id, Attachment{static_cast<uintptr_t>(address), size}});
      return 0;
    }
    case 0xC008ED0C: {  // detach host buffer: the argument is the id itself
      auto it =
          std::find_if(attachments_.begin(), attachments_.end(), [&](const auto& a) { return a.first == argument; });
      // Detaching an id that is not attached gives EINVAL.
      if (it == attachments_.end()) return EINVAL;
      attachments_.erase(it);
      return 0;
    }
    case 0xED12:  // detach all host buffers
      attachments_.clear();
      return 0;
    default:
      // Any other number is unknown to the card: ENOTTY.
      return ENOTTY;
  }
}

uint32_t SimCard::read32(uint32_t offset) {
  std::lock_guard guard(lock_);
  // Window access needs a mapped window and an aligned offset below 0x80000; anything else ends
  // the process through fatal.
  if (!mapped_ || offset % 4 != 0 || offset >= window_bytes)
    vyr_support::fatal("simulated card: read outside the window");
  // With a raise armed, loader-mark reads are counted until two have been seen. The next read
  // sticks the register at the scripted value and disarms, so that read and every later one return
  // it.
  if (offset == loader_mark_register && raise_armed_) {
    // The posting read and the host's wait see the batch taken; then the
    // bootloader raises the mark.
    if (raise_reads_seen_ == 2) {
      stuck_[offset] = raise_after_batches_->second;
      raise_after_batches_.reset();
      raise_armed_ = false;
    } else {
      ++raise_reads_seen_;
    }
  }
  // While scripted supervisors hold the host sync mark, each poll of it moves their scripts on by
  // one poll.
  if (offset == host_sync_register && holding_mark_) advance_supervisors();
  // The host's polls of the marks and of tile states are where the tiles run.
  if (offset == loader_mark_register || offset == host_sync_register ||
      (offset >= debug_base && (offset - debug_base) % debug_block_bytes == 0)) {
    pump();
  }
  // When executing, the host sync register reads back zero once no host acknowledgement is
  // pending; that is how the host sees its mark taken.
  if (offset == host_sync_register && machine_.options().execute && !machine_.host_acknowledgement_pending()) {
    registers_[offset / 4] = 0;
  }
  uint32_t value = registers_[offset / 4];
  // Debug offsets cost card time and are answered from the tile's debug block; the stored window
  // word is only the fallback for unhandled registers.
  if (offset >= debug_base) {
    clock_.sleep(debug_access_time);
    value = read_debug((offset - debug_base) / debug_block_bytes, (offset - debug_base) % debug_block_bytes);
  }
  // This register reads only the busy bit, never the last command written.
  if (offset == autoloader_command_register) value = autoloader_busy_ ? autoloader_busy_bit : 0;
  // A stuck register overrides every computed value, debug and autoloader reads included.
  if (auto it = stuck_.find(offset); it != stuck_.end()) value = it->second;
  log_access(read_access(offset, value));
  return value;
}

void SimCard::write32(uint32_t offset, uint32_t value) {
  std::lock_guard guard(lock_);
  if (!mapped_ || offset % 4 != 0 || offset >= window_bytes)
    vyr_support::fatal("simulated card: write outside the window");
  log_access(write_access(offset, value));
  // The write is already logged when a stuck register drops it.
  if (stuck_.contains(offset)) return;
  registers_[offset / 4] = value;
  if (offset >= debug_base) {
    clock_.sleep(debug_access_time);
    write_debug((offset - debug_base) / debug_block_bytes, (offset - debug_base) % debug_block_bytes, value);
    return;
  }
  switch (offset) {
    case autoloader_data_register:
      autoloader_words_.push_back(value);
      break;
    case autoloader_parameter_register:
      autoloader_parameter_ = value;
      break;
    case autoloader_command_register:
      autoloader_command(value);
      break;
    case loader_mark_register:
    case host_sync_register: {
      // A mark is its low 16 bits; with those zero the value is stored but not taken.
      if ((value & 0xFFFF) == 0) break;
      // A kept-mark rule lets its remaining count of marks through. After that, every mark written
      // to that register stays there untaken.
      for (KeptMarks& kept : kept_marks_) {
        if (kept.register_offset != offset) continue;
        if (kept.remaining == 0) return;  // the card never takes it
        --kept.remaining;
      }
      // Supervisor scripts are armed for the occurrence-th host sync mark. Earlier marks count
      // down, and that mark sets every scripted tile's context 0 running and is held until
      // advance_supervisors finds them all idle.
      if (offset == host_sync_register && script_armed_) {
        if (script_marks_before_ == 0) {
          // The scripted program runs while the card holds this mark.
          script_armed_ = false;
          holding_mark_ = true;
          for (auto& [tile, s] : scripted_) {
            machine_.tile(tile).context[0].state = 1;
            s.waited = 0;
          }
          return;
        }
        --script_marks_before_;
      }
      // When executing, the mark is an acknowledgement. The tiles run at once, and the register
      // clears only if they used it; otherwise it stays until a later read32 finds no
      // acknowledgement pending.
      if (offset == host_sync_register && machine_.options().execute) {
        // The tiles take the mark at the host-gated barrier it releases.
        ++host_sync_marks_;
        machine_.acknowledge_host();
        pump();
        if (machine_.host_acknowledgement_pending()) return;
        registers_[offset / 4] = 0;
        break;
      }
      if (offset == loader_mark_register) take_loader_mark();
      if (offset == host_sync_register) take_host_sync_mark();
      registers_[offset / 4] = 0;
      // decode_batch inside take_loader_mark has just advanced batches_, so the raise arms right
      // after the scripted batch count is reached.
      if (offset == loader_mark_register && raise_after_batches_ && raise_after_batches_->first == batches_) {
        raise_armed_ = true;
      }
      break;
    }
    default:
      break;
  }
}

void SimCard::autoloader_command(uint32_t command) {
  // Command zero discards the staged words. Any other command needs fixed low nine bits. The rest,
  // shifted down nine, is 2048 to stage the words as the image, or otherwise the last tile of a
  // copy.
  if (command == 0) {
    autoloader_words_.clear();
    return;
  }
  if ((command & 0x1FF) != 0x13F) {
    fault(fmt::format("autoloader command 0x{:x}", command));
    return;
  }
  const uint32_t count = command >> 9;
  if (count == 2048) {
    // Stage: the received words are the image; the parameter holds its size
    // in KiB units at bit 10.
    const uint32_t units = (autoloader_parameter_ >> 10) & 0x7FFF;
    // The size is counted in KiB, so units 4 expects 1024 words (4096 bytes). A mismatch is
    // faulted, but the image is still staged from the words that arrived.
    if ((autoloader_parameter_ & ~(0x7FFFu << 10)) != 0x2000000 || units * 256 != autoloader_words_.size()) {
      fault(fmt::format("autoloader stage parameter 0x{:x} with {} words", autoloader_parameter_,
                        autoloader_words_.size()));
    }
    autoloaded_image_.clear();
    for (uint32_t w : autoloader_words_) {
      // Each word is unpacked least significant byte first, four bytes per word.
      for (int i = 0; i < 4; ++i) autoloaded_image_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return;
  }
  // Copy: the image goes to tiles 0..count at the bottom of tile memory.
  if (autoloader_parameter_ != (0x209C000u | static_cast<uint32_t>(autoloaded_image_.size() / 1024)) ||
      autoloaded_image_.empty()) {
    fault(fmt::format("autoloader copy parameter 0x{:x}", autoloader_parameter_));
    return;
  }
  // count is the last tile, so count 3 copies to tiles 0 to 3.
  autoloaded_tiles_ = count + 1;
  for (uint32_t tile = 0; tile < autoloaded_tiles_; ++tile) {
    write_tile(tile, memory_start, autoloaded_image_.data(), autoloaded_image_.size());
  }
  // A completed copy restarts loading: the bootloader waits for batches, with the batch count zero
  // and no final mark.
  loader_ = LoaderState::BootloaderReady;
  batches_ = 0;
  final_mark_.reset();
}

void SimCard::take_loader_mark() {
  // The action depends on the loader state. While running, a mark starts a session; while idle, it
  // is ignored. After the end marker, it records the final mark and starts the tiles. With the
  // bootloader ready, it reads the transport buffer.
  const uint32_t mark = registers_[loader_mark_register / 4] & 0xFFFF;
  switch (loader_) {
    case LoaderState::Running:
      machine_.start_session();
      return;
    case LoaderState::Idle:
      return;  // nothing loading
    case LoaderState::Started:
      final_mark_ = mark;
      loader_ = LoaderState::Running;
      // The tiles start; the mark is taken (the application's initial
      // synchronisation) once they ran to quiescence.
      machine_.start();
      pump();
      return;
    case LoaderState::BootloaderReady:
      break;
  }
  // The transport buffer is attachment id 0; since attach rejects duplicate ids, at most one
  // matches.
  const Attachment* buffer = nullptr;
  for (const auto& [id, a] : attachments_) {
    if (id == 0) buffer = &a;
  }
  if (buffer == nullptr) {
    fault("loader mark without transport buffer");
    return;
  }
  // The first 4096 bytes hold the descriptors: decode_batch reads 64 slots of 8 bytes there and
  // requires frames to start at or after 4096.
  if (buffer->size < 4096) {
    fault("transport buffer smaller than its descriptor area");
    return;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(buffer->address);
  // A first descriptor of two all-ones words ends loading: the next loader mark starts the tiles
  // instead of decoding a batch.
  if (le32(base) == 0xFFFFFFFF && le32(base + 4) == 0xFFFFFFFF) {
    loader_ = LoaderState::Started;
    return;
  }
  decode_batch(*buffer);
}

void SimCard::take_host_sync_mark() {
  // Counts the mark. With a responder set, the responder then acts on the attached buffers through
  // a view built for this mark, while the card's lock is held.
  ++host_sync_marks_;
  if (!responder_) return;
  HostMemoryView view;
  view.marks_ = host_sync_marks_;
  for (const auto& [id, a] : attachments_) view.buffers_.push_back({id, a.address, a.size});
  responder_(view);
}

void SimCard::advance_supervisors() {
  constexpr uint32_t patched_break = 0x41801000;
  bool all_idle = true;
  for (auto& [tile, s] : scripted_) {
    Context& b = machine_.tile(tile).context[0];
    // On each poll, a running scripted context counts toward its script's poll count. Once that is
    // reached, the script walks its path to the next address holding a patched break word. There
    // it stops the context at that address with the matching exception, to resume as running.
    if (b.state == 1 && ++s.waited >= s.script.polls) {
      s.waited = 0;
      b.state = 0;
      while (s.next < s.script.path.size()) {
        const uint32_t address = s.script.path[s.next++];
        const std::optional<uint32_t> word = load_word(tile, address);
        if (word && (*word == patched_break || *word == patched_break + 1)) {
          b.state = 2;
          b.resume_state = 1;
          b.pc = address;
          b.set_exception(*word == patched_break ? PatchedBreak0 : PatchedBreak1);
          break;
        }
      }
    }
    // The mark is released only when every scripted context is idle and every path is used up. It
    // is then taken as an ordinary host sync mark and the register cleared. With no scripts, that
    // happens on the first poll.
    all_idle = all_idle && b.state == 0 && s.next == s.script.path.size();
  }
  if (all_idle) {
    holding_mark_ = false;
    take_host_sync_mark();
    registers_[host_sync_register / 4] = 0;
  }
}

void SimCard::script_supervisors(unsigned occurrence, std::map<uint32_t, SupervisorScript> tiles) {
  std::lock_guard guard(lock_);
  // New scripts replace any earlier ones. occurrence counts from 1, so 1 holds the very next host
  // sync mark.
  scripted_.clear();
  for (auto& [tile, script] : tiles) scripted_[tile] = ScriptedSupervisor{std::move(script)};
  script_marks_before_ = occurrence - 1;
  script_armed_ = true;
  holding_mark_ = false;
}

bool HostMemoryView::attached(uint32_t id) const {
  for (const Buffer& b : buffers_) {
    if (b.id == id) return true;
  }
  return false;
}

uint8_t* HostMemoryView::at(uint32_t id, uint64_t offset, size_t length) const {
  for (const Buffer& b : buffers_) {
    // offset is checked against size before length against what remains, so neither check can
    // wrap. For size 16 and offset 12, length 4 passes and length 5 ends the process through
    // fatal.
    if (b.id == id && offset <= b.size && length <= b.size - offset)
      return reinterpret_cast<uint8_t*>(b.address) + offset;
  }
  vyr_support::fatal("simulated card: host memory access outside the attached buffers");
}

std::vector<uint8_t> HostMemoryView::read(uint32_t id, uint64_t offset, size_t length) const {
  const uint8_t* p = at(id, offset, length);
  return std::vector<uint8_t>(p, p + length);
}

void HostMemoryView::write(uint32_t id, uint64_t offset, const std::vector<uint8_t>& bytes) const {
  std::memcpy(at(id, offset, bytes.size()), bytes.data(), bytes.size());
}

uint32_t HostMemoryView::read_u32(uint32_t id, uint64_t offset) const { return le32(at(id, offset, 4)); }

void HostMemoryView::write_u32(uint32_t id, uint64_t offset, uint32_t value) const {
  uint8_t* p = at(id, offset, 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

SimCard::TileDebug& SimCard::debug_block(uint32_t tile) {
  // Creates a tile's debug block on first touch; readers that must not create one use
  // find_debug_block.
  auto& block = debug_blocks_[tile];
  if (!block) block = std::make_unique<TileDebug>();
  return *block;
}

const SimCard::TileDebug* SimCard::find_debug_block(uint32_t tile) const {
  auto it = debug_blocks_.find(tile);
  return it == debug_blocks_.end() ? nullptr : it->second.get();
}

uint32_t SimCard::read_debug(uint32_t tile, uint32_t reg) {
  TileDebug& b = debug_block(tile);
  const Tile& t = machine_.tile(tile);
  switch (reg) {
    case 0x00: {
      // Packs the receive error into bits 27-29 and two state bits per context, context c at bits
      // 2c and 2c+1. Context 0 running (1) and context 1 halted (3) read 0b1101.
      uint32_t state = (t.receive_error & 7) << 27;
      for (uint32_t c = 0; c < contexts; ++c) state |= static_cast<uint32_t>(t.context[c].state & 3) << (2 * c);
      return state;
    }
    case 0x04:
      return b.stop_mask;
    case 0x1C:
      return b.data;
    case 0x20:
      if (b.busy) return 0x8;
      // Each read uses up one scripted status; after the last, reads return debug_status.
      if (!b.scripted_status.empty()) {
        uint32_t status = b.scripted_status.front();
        b.scripted_status.erase(b.scripted_status.begin());
        return status;
      }
      return b.debug_status;
    // The exchange state: an executing tile's receive write pointer and
    // send read pointer.
    case 0x28:
      return machine_.options().execute ? t.csr[isa::csr::receive_pointer] : b.exchange[0];
    case 0x2C:
      return machine_.options().execute ? t.csr[isa::csr::send_pointer] : b.exchange[1];
    default:
      // Other registers read back whatever was last written to the window.
      return registers_[(debug_base + tile * debug_block_bytes + reg) / 4];
  }
}

void SimCard::write_debug(uint32_t tile, uint32_t reg, uint32_t value) {
  TileDebug& b = debug_block(tile);
  auto& ctx = machine_.tile(tile).context;
  switch (reg) {
    case 0x04:
      for (uint32_t c = 0; c < contexts; ++c) {
        // Only contexts whose stop bit goes from 0 to 1 are stopped, saving their state to resume
        // to. A context already stopped or halted (bit 1 set), or one refusing halts, keeps its
        // state.
        const bool newly = (value >> c & 1) && !(b.stop_mask >> c & 1);
        if (newly && (ctx[c].state & 2) == 0 && !ctx[c].refuses_halt) {
          ctx[c].resume_state = ctx[c].state;
          ctx[c].state = 2;
        }
      }
      b.stop_mask = value;
      machine_.wake();
      break;
    case 0x0C:
      // An instruction word written at 0x0C runs only right after command 6 was written at 0x24,
      // and it uses up that command.
      if (b.command == 6) {
        b.command = 0;
        execute_debug(tile, b);
      } else {
        fault(fmt::format("tile {}: debug instruction without a start command", tile));
      }
      break;
    case 0x10:
      b.context = value;
      break;
    case 0x18:
      // Clears the exception of each context whose bit is set, and resumes it when it is stopped
      // and its stop bit is clear.
      for (uint32_t c = 0; c < contexts; ++c) {
        if (!(value >> c & 1)) continue;
        ctx[c].set_exception(NoException);
        // A stopped context runs on (a halted one, state 3, stays halted).
        if (ctx[c].state == 2 && !(b.stop_mask >> c & 1)) {
          ctx[c].state = ctx[c].resume_state;
          ctx[c].resume_state = 1;
        }
      }
      machine_.wake();
      break;
    case 0x1C:
      b.data = value;
      break;
    case 0x24:
      b.command = value;
      break;
    default:
      break;
  }
}

std::optional<uint32_t> SimCard::load_word(uint32_t tile, uint32_t address) const {
  // An unaligned address, or one outside tile memory, gives no word. A tile the machine does not
  // hold reads as the poison value.
  if (address % 4 != 0 || !TileMemory::contains(address, 4)) return std::nullopt;
  const Tile* t = machine_.find(tile);
  return t ? t->memory.read32(address) : machine_.options().poison;
}

void SimCard::pump() {
  // Does nothing without execution. Otherwise it gives the machine the current attachments as host
  // memory before running it, so buffers attached since the last pump are visible.
  if (!machine_.options().execute) return;
  HostSpace host;
  for (const auto& [id, a] : attachments_) host.buffers.emplace_back(reinterpret_cast<uint8_t*>(a.address), a.size);
  machine_.set_host_space(std::move(host));
  machine_.pump();
  // The first tiles that halted or ran past the instruction cap are logged;
  // the card's fault list keeps every one.
  constexpr size_t logged_halts = 16;
  // Every report becomes a card fault. Only the first 16 are logged one by one, and the 17th adds
  // a single note that more exist.
  for (std::string& report : machine_.take_reports()) {
    if (++halts_ <= logged_halts) {
      VYR_WARN("vyr_sim", "simulated tile did not complete", vyr_support::log::field("report", report));
    } else if (halts_ == logged_halts + 1) {
      VYR_WARN("vyr_sim", "more simulated tiles did not complete; the card's fault list holds them all");
    }
    fault(std::move(report));
  }
}

void SimCard::execute_debug(uint32_t tile, TileDebug& b) {
  // The instruction is the word last written to the tile's 0x0C register in the window.
  const uint32_t word = registers_[(debug_base + tile * debug_block_bytes + 0x0C) / 4];
  const uint32_t c = b.context;
  // A context number of 7 or more faults and reports an unknown instruction instead of executing.
  if (c >= contexts) {
    fault(fmt::format("tile {}: debug instruction in context {}", tile, c));
    b.debug_status = DebugUnknownInstruction;
    return;
  }
  b.debug_status = execute_debug_instruction(machine_.tile(tile), c, word, b.data);
}

// The setters address the tile through machine_.tile. The getters below use find and report 0 for
// a tile the machine does not hold.
void SimCard::set_context_state(uint32_t tile, uint32_t context, uint8_t state) {
  std::lock_guard guard(lock_);
  machine_.tile(tile).context[context].state = state;
  machine_.wake();
}

uint8_t SimCard::context_state(uint32_t tile, uint32_t context) const {
  std::lock_guard guard(lock_);
  const Tile* t = machine_.find(tile);
  return t ? t->context[context].state : 0;
}

void SimCard::set_program_counter(uint32_t tile, uint32_t context, uint32_t pc) {
  std::lock_guard guard(lock_);
  machine_.tile(tile).context[context].pc = pc;
}

void SimCard::set_context_status(uint32_t tile, uint32_t context, uint32_t status) {
  std::lock_guard guard(lock_);
  machine_.tile(tile).context[context].status = status;
}

uint32_t SimCard::context_status(uint32_t tile, uint32_t context) const {
  std::lock_guard guard(lock_);
  const Tile* t = machine_.find(tile);
  return t ? t->context[context].status : 0;
}

void SimCard::set_m_register(uint32_t tile, uint32_t context, uint32_t index, uint32_t value) {
  std::lock_guard guard(lock_);
  machine_.tile(tile).context[context].m[index] = value;
}

uint32_t SimCard::m_register(uint32_t tile, uint32_t context, uint32_t index) const {
  std::lock_guard guard(lock_);
  const Tile* t = machine_.find(tile);
  return t ? t->context[context].m[index] : 0;
}

// These are what debug registers 0x28 and 0x2C return when the machine does not execute.
void SimCard::set_exchange_state(uint32_t tile, uint32_t first, uint32_t second) {
  std::lock_guard guard(lock_);
  debug_block(tile).exchange[0] = first;
  debug_block(tile).exchange[1] = second;
}

void SimCard::set_exchange_receive_error(uint32_t tile, uint32_t error) {
  std::lock_guard guard(lock_);
  machine_.tile(tile).receive_error = error;
}

uint32_t SimCard::stop_mask(uint32_t tile) const {
  std::lock_guard guard(lock_);
  const TileDebug* b = find_debug_block(tile);
  return b ? b->stop_mask : 0;
}

void SimCard::write_tile_memory(uint32_t tile, uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard guard(lock_);
  // Writes outside tile memory, or to a tile number of max_tiles or more, end the process instead
  // of writing.
  if (address < memory_start || address + bytes.size() > memory_end || tile >= max_tiles) {
    vyr_support::fatal("simulated card: tile memory write outside tile memory");
  }
  write_tile(tile, address, bytes.data(), bytes.size());
}

void SimCard::debug_stays_busy(uint32_t tile, bool busy) {
  std::lock_guard guard(lock_);
  debug_block(tile).busy = busy;
}

void SimCard::script_debug_status(uint32_t tile, std::vector<uint32_t> statuses) {
  std::lock_guard guard(lock_);
  // Replaces any statuses not yet read.
  debug_block(tile).scripted_status = std::move(statuses);
}

void SimCard::refuse_halt(uint32_t tile, uint32_t context) {
  std::lock_guard guard(lock_);
  // Makes stop-mask writes skip this context.
  machine_.tile(tile).context[context].refuses_halt = true;
}

void SimCard::set_host_sync_responder(HostSyncResponder responder) {
  std::lock_guard guard(lock_);
  // The responder runs with the card's lock held, each time take_host_sync_mark runs.
  responder_ = std::move(responder);
}

unsigned SimCard::host_sync_marks() const {
  std::lock_guard guard(lock_);
  return host_sync_marks_;
}

void SimCard::decode_batch(const Attachment& buffer) {
  // Each of the 64 descriptor slots holds an offset and a frame count, and names a run of
  // 1024-byte frames whose first header gives the tile. Frame k must carry sequence k and that
  // tile, with the last-frame flag only on the last frame. It also needs a zero fourth word and an
  // all-0xFF trailer after its 992-byte payload.
  const auto* base = reinterpret_cast<const uint8_t*>(buffer.address);
  const unsigned batch = batches_++;
  for (size_t slot = 0; slot < descriptor_slots; ++slot) {
    const uint32_t offset = le32(base + 8 * slot);
    const uint32_t frames = le32(base + 8 * slot + 4);
    if (frames == 0) continue;
    // 64-bit arithmetic keeps offset plus frames times 1024 from wrapping before the comparison
    // with the buffer size.
    if (offset < 4096 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(frames) * frame_size > buffer.size) {
      fault(fmt::format("batch {} slot {}: frames outside the transport buffer", batch, slot));
      continue;
    }
    const uint8_t* first = base + offset;
    const uint32_t tile = le32(first + 4);
    for (uint32_t k = 0; k < frames; ++k) {
      const uint8_t* frame = first + k * frame_size;
      const uint32_t sequence = le32(frame), frame_tile = le32(frame + 4), flags = le32(frame + 8);
      bool trailer = true;
      for (size_t i = 16 + payload_size; i < frame_size; ++i) trailer = trailer && frame[i] == 0xFF;
      if (sequence != k || frame_tile != tile || flags != (k + 1 == frames ? last_frame : 0) || le32(frame + 12) != 0 ||
          !trailer) {
        fault(fmt::format("batch {} slot {} frame {}: bad header", batch, slot, k));
        // A bad frame ends its slot but keeps the frames already written; the batch goes on with
        // the next slot.
        break;
      }
      // Payloads are packed back to back: frame 2 lands at 0x4C010 + 1984 = 0x4C7D0.
      const uint64_t address = image_address + static_cast<uint64_t>(k) * payload_size;
      if (tile >= max_tiles || address + payload_size > memory_end) {
        fault(fmt::format("batch {} slot {} frame {}: outside tile memory", batch, slot, k));
        break;
      }
      write_tile(tile, static_cast<uint32_t>(address), frame + 16, payload_size);
      machine_.tile(tile).loaded = true;
    }
  }
}

void SimCard::write_tile(uint32_t tile, uint32_t address, const uint8_t* data, size_t length) {
  machine_.tile(tile).memory.write(address, data, length);
}

std::vector<uint8_t> SimCard::tile_memory(uint32_t tile, uint32_t address, size_t length) const {
  std::lock_guard guard(lock_);
  if (!TileMemory::contains(address, length) || tile >= max_tiles) {
    vyr_support::fatal("simulated card: tile memory read outside tile memory");
  }
  const Tile* t = machine_.find(tile);
  // A tile the machine does not hold is read from a TileMemory built from the poison value, so
  // reading creates no tile.
  if (!t) return TileMemory(machine_.options().poison).read(address, length);
  return t->memory.read(address, length);
}

size_t SimCard::allocated_tiles() const {
  std::lock_guard guard(lock_);
  size_t n = 0;
  // Counts tiles whose memory is not empty.
  machine_.for_each([&](uint32_t, const Tile& t) { n += !t.memory.empty(); });
  return n;
}

size_t SimCard::allocated_pages() const {
  std::lock_guard guard(lock_);
  size_t n = 0;
  machine_.for_each([&](uint32_t, const Tile& t) { n += t.memory.allocated_pages(); });
  return n;
}

unsigned SimCard::started_tiles() const {
  std::lock_guard guard(lock_);
  return machine_.started_tiles();
}

unsigned SimCard::completions() const {
  std::lock_guard guard(lock_);
  return machine_.completions();
}

uint64_t SimCard::tile_cycles(uint32_t tile) const {
  std::lock_guard guard(lock_);
  const Tile* t = machine_.find(tile);
  return t ? t->cycle : 0;
}

double SimCard::execution_seconds() const {
  std::lock_guard guard(lock_);
  return machine_.execution_seconds();
}

uint64_t SimCard::exchanged_words() const {
  std::lock_guard guard(lock_);
  return machine_.exchanged_words();
}

std::string SimCard::tile_fault(uint32_t tile) const {
  std::lock_guard guard(lock_);
  const Tile* t = machine_.find(tile);
  return t ? t->fault : std::string();
}

void SimCard::fail_open(int error) {
  std::lock_guard guard(lock_);
  open_error_ = error;
}

void SimCard::fail_map(int error) {
  std::lock_guard guard(lock_);
  map_error_ = error;
}

void SimCard::fail_request(unsigned long number, int error, unsigned occurrence) {
  std::lock_guard guard(lock_);
  // occurrence counts from 1: occurrence 1 fails the next matching request.
  request_faults_.push_back({number, error, occurrence - 1});
}

void SimCard::set_icu_reply(uint32_t word0) {
  std::lock_guard guard(lock_);
  icu_reply_ = word0;
}

void SimCard::keep_marks(uint32_t register_offset, unsigned occurrence) {
  std::lock_guard guard(lock_);
  // occurrence counts from 1: 1 keeps the first mark, and 3 lets two through and keeps every later
  // one.
  kept_marks_.push_back({register_offset, occurrence - 1});
}

void SimCard::raise_loader_mark_after_batches(unsigned batches, uint32_t value) {
  std::lock_guard guard(lock_);
  // write32 arms the raise after the loader mark that brings batches_ to batches.
  raise_after_batches_ = {batches, value};
}

void SimCard::stick_register(uint32_t offset, uint32_t value) {
  std::lock_guard guard(lock_);
  // A stuck register drops writes and reads as value, even after debug or autoloader handling.
  stuck_[offset] = value;
}

void SimCard::autoloader_stays_busy(bool busy) {
  std::lock_guard guard(lock_);
  autoloader_busy_ = busy;
}

std::vector<Access> SimCard::log() const {
  std::lock_guard guard(lock_);
  return log_;
}

std::vector<Access> SimCard::register_writes() const {
  std::lock_guard guard(lock_);
  // Filters the log, so it holds only writes made while logging was on.
  std::vector<Access> writes;
  for (const Access& a : log_) {
    if (a.kind == Access::Kind::Write) writes.push_back(a);
  }
  return writes;
}

void SimCard::clear_log() {
  std::lock_guard guard(lock_);
  log_.clear();
}

void SimCard::set_logging(bool on) {
  std::lock_guard guard(lock_);
  logging_ = on;
}

std::vector<std::string> SimCard::faults() const {
  std::lock_guard guard(lock_);
  return faults_;
}

bool SimCard::is_open() const {
  std::lock_guard guard(lock_);
  return open_;
}

bool SimCard::is_mapped() const {
  std::lock_guard guard(lock_);
  return mapped_;
}

uint32_t SimCard::register_value(uint32_t offset) const {
  std::lock_guard guard(lock_);
  // Gives the stuck or stored value without running tiles or consulting debug blocks.
  if (offset % 4 != 0 || offset >= window_bytes) vyr_support::fatal("simulated card: register outside the window");
  if (auto it = stuck_.find(offset); it != stuck_.end()) return it->second;
  return registers_[offset / 4];
}

std::vector<uint32_t> SimCard::attached_buffers() const {
  std::lock_guard guard(lock_);
  std::vector<uint32_t> ids;
  for (const auto& a : attachments_) ids.push_back(a.first);
  // Sorted by id, whatever order the buffers were attached in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

unsigned SimCard::loaded_batches() const {
  std::lock_guard guard(lock_);
  return batches_;
}

bool SimCard::tiles_started() const {
  std::lock_guard guard(lock_);
  // True from the end-of-loading marker on, both before and after the tiles are set running.
  return loader_ == LoaderState::Started || loader_ == LoaderState::Running;
}

std::optional<uint32_t> SimCard::final_mark() const {
  std::lock_guard guard(lock_);
  return final_mark_;
}

std::vector<uint8_t> SimCard::autoloaded_image() const {
  std::lock_guard guard(lock_);
  return autoloaded_image_;
}

uint32_t SimCard::autoloaded_tiles() const {
  std::lock_guard guard(lock_);
  return autoloaded_tiles_;
}

}  // namespace vyr_sim
