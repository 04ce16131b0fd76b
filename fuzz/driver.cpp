// A small coverage-guided mutation fuzzer for targets with the standard
// `LLVMFuzzerTestOneInput` entry point, built with g++ and the sanitizers.
//
//   TARGET replay PATH...                      run every file (or every file
//                                              of every directory) once
//   TARGET fuzz SECONDS CORPUS CRASHES [SEED]  mutate the corpus for SECONDS
//   TARGET minimize CORPUS                     drop found inputs (cov-*) that
//                                              reach nothing the seeds and
//                                              smaller inputs do not
//
// Coverage comes from `-fsanitize-coverage=trace-pc` on the code under test:
// each call marks an edge (this and the previous block) in a map, counted in
// the usual hit-count buckets. An input that reaches a new edge or bucket
// joins the corpus, in memory and as a file in CORPUS. An input that makes
// the process die (a sanitizer report, an abort, a fatal signal) is written
// to CRASHES first (crash-<hash>), so that replaying the directory reproduces
// it.
//
// Each input runs under two limits, in every mode: a time limit
// (VYR_FUZZ_INPUT_SECONDS, 10 s unless set) and a cap on the heap it holds
// (VYR_FUZZ_INPUT_MIB, 1024 MiB unless set: what it allocated and has not
// freed, counted through the sanitizer allocator's hooks). An input past
// either is one that hangs or grows without bound: the driver says which
// limit it passed, writes it to CRASHES (timeout-<hash>, oom-<hash>) and
// exits with status 1.
//
// A target that makes something outside its input (a directory it lays
// files out in) hands the driver a function that removes it
// (`vyr_fuzz::at_end`, target.hpp): the driver calls it however the process
// ends, at the end of the mode, at a limit, on a crash or on a signal that
// ends the process (one the caller did not ignore).
//
// A target whose inputs have a structure that byte mutations rarely keep (a
// count that must match the length, say) may define the standard
// `LLVMFuzzerCustomMutator`; the driver then mutates through it, and it can
// call `LLVMFuzzerMutate` for the driver's own byte mutations.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "at_end.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                                                unsigned int seed);

// The sanitizer allocator's interface (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

constexpr size_t map_size = size_t{1} << 16;
constexpr size_t max_input = size_t{1} << 16;

uint8_t edges[map_size];
uintptr_t previous_block = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const size_t edge = (block ^ previous_block) & (map_size - 1);
  if (edges[edge] != 0xFF) ++edges[edge];
  previous_block = block >> 1;
}

namespace {

namespace fs = std::filesystem;

// The input being run and where a death writes it; read by the handlers.
const uint8_t* current_data = nullptr;
size_t current_size = 0;
char crash_dir[4096] = {};

uint64_t fnv(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

// Writes the current input as CRASHES/<prefix><hash> and says where. Only
// calls that are safe in a signal handler or inside the allocator.
void save_current(const char* prefix) {
  if (crash_dir[0] == 0 || current_data == nullptr) return;
  char path[4200];
  const size_t dir = std::strlen(crash_dir);
  std::memcpy(path, crash_dir, dir);
  size_t at = dir;
  path[at++] = '/';
  const size_t prefix_size = std::strlen(prefix);
  std::memcpy(path + at, prefix, prefix_size);
  at += prefix_size;
  const uint64_t h = fnv(current_data, current_size);
  for (int i = 15; i >= 0; --i) path[at++] = "0123456789abcdef"[(h >> (4 * i)) & 0xF];
  path[at] = 0;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current_size) {
    const ssize_t n = ::write(fd, current_data + done, current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: input saved as ";
  (void)!::write(2, note, sizeof note - 1);
  path[at] = '\n';
  (void)!::write(2, path, at + 1);
  crash_dir[0] = 0;
}

// What the target asked to have removed at the end; each is called once,
// by whichever of the mode's end and a handler takes it first. Lock-free
// atomics: a handler reads and clears them.
using Removal = void (*)();
static_assert(std::atomic<Removal>::is_always_lock_free);
std::atomic<Removal> removals[4] = {};

void remove_what_targets_made() {
  for (std::atomic<Removal>& r : removals) {
    const Removal remove = r.exchange(nullptr);
    if (remove != nullptr) remove();
  }
}

void save_crash() { save_current("crash-"); }

// A sanitizer's report: the process ends after this returns.
void on_death() {
  save_crash();
  remove_what_targets_made();
}

void on_signal(int signal) {
  save_crash();
  remove_what_targets_made();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A signal that ends the process from outside: not the input's fault.
void on_ending_signal(int signal) {
  remove_what_targets_made();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void catch_deaths() {
  __sanitizer_set_death_callback(on_death);
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, on_signal);
  // A signal the caller ignores stays ignored, as it would without the
  // driver.
  for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
    struct sigaction was{};
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) ::signal(s, on_ending_signal);
  }
}

// The per-input limits and what passing each says, written out before any
// input runs: the handlers may not format.
struct Limit {
  char message[128];
  const char* prefix;
};
Limit time_limit{{}, "timeout-"};
Limit memory_limit{{}, "oom-"};
itimerval input_timer{};
int64_t heap_cap = 0;
// Bytes the running input allocated and has not freed, on any thread; only
// counted while an input runs.
std::atomic<int64_t> input_heap = 0;

[[noreturn]] void stop_at(const Limit& limit) {
  (void)!::write(2, limit.message, std::strlen(limit.message));
  save_current(limit.prefix);
  remove_what_targets_made();
  ::_exit(1);
}

void on_alarm(int) {
  if (current_data != nullptr) stop_at(time_limit);
}

void on_malloc(const volatile void*, size_t size) {
  if (current_data == nullptr) return;
  const auto size_signed = static_cast<int64_t>(size);
  if (input_heap.fetch_add(size_signed, std::memory_order_relaxed) + size_signed > heap_cap) stop_at(memory_limit);
}

void on_free(const volatile void* p) {
  if (current_data != nullptr && __sanitizer_get_ownership(p) != 0) {
    input_heap.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
  }
}

// A whole number from 1 to 2^32 from the environment, `fallback` when
// unset; any other set value is refused.
uint64_t positive_setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != 0 || value == 0 || value > (uint64_t{1} << 32)) {
    std::fprintf(stderr, "fuzz: %s must be a whole number from 1 to 4294967296, not \"%s\"\n", name, text);
    std::exit(2);
  }
  return value;
}

void set_limits() {
  const uint64_t seconds = positive_setting("VYR_FUZZ_INPUT_SECONDS", 10);
  const uint64_t mib = positive_setting("VYR_FUZZ_INPUT_MIB", 1024);
  std::snprintf(time_limit.message, sizeof time_limit.message,
                "fuzz: the input ran past the per-input time limit of %llu s (VYR_FUZZ_INPUT_SECONDS)\n",
                static_cast<unsigned long long>(seconds));
  std::snprintf(memory_limit.message, sizeof memory_limit.message,
                "fuzz: the input holds more heap than the per-input cap of %llu MiB (VYR_FUZZ_INPUT_MIB)\n",
                static_cast<unsigned long long>(mib));
  input_timer.it_value.tv_sec = static_cast<time_t>(seconds);
  heap_cap = static_cast<int64_t>(mib << 20);
  struct sigaction alarm{};
  alarm.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &alarm, nullptr);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run(const std::vector<uint8_t>& input) {
  std::memset(edges, 0, sizeof edges);
  previous_block = 0;
  input_heap = 0;
  current_size = input.size();
  current_data = input.data();
  ::setitimer(ITIMER_REAL, &input_timer, nullptr);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current_data = nullptr;
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

int replay(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    const fs::path path = argv[i];
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
      }
    } else if (fs::exists(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "fuzz: no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) run(read_file(f));
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}

// Hit counts in buckets (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), one bit
// each.
uint8_t bucket(uint8_t count) {
  if (count == 0) return 0;
  if (count <= 3) return static_cast<uint8_t>(1u << (count - 1));
  if (count <= 7) return 8;
  if (count <= 15) return 16;
  if (count <= 31) return 32;
  if (count <= 127) return 64;
  return 128;
}

class Fuzzer {
 public:
  Fuzzer(uint64_t seed, fs::path corpus_dir) : rng_(seed), corpus_dir_(std::move(corpus_dir)) {}

  // Runs the input; keeps it when it reaches something new.
  bool consider(std::vector<uint8_t> input, bool save) {
    run(input);
    bool fresh = false;
    for (size_t i = 0; i < map_size; ++i) {
      // Most of the map stays empty: skip it a word at a time.
      if (i % 8 == 0) {
        uint64_t word;
        std::memcpy(&word, edges + i, sizeof word);
        if (word == 0) {
          i += 7;
          continue;
        }
      }
      const uint8_t b = bucket(edges[i]);
      if ((b & ~seen_[i]) != 0) {
        if (seen_[i] == 0) ++covered_;
        seen_[i] |= b;
        fresh = true;
      }
    }
    if (fresh) {
      if (save) {
        char name[32];
        std::snprintf(name, sizeof name, "cov-%016llx", static_cast<unsigned long long>(fnv(input.data(), input.size())));
        std::ofstream(corpus_dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      }
      corpus_.push_back(std::move(input));
    }
    return fresh;
  }

  std::vector<uint8_t> mutant() {
    std::vector<uint8_t> v = corpus_.empty() ? std::vector<uint8_t>{} : corpus_[pick(corpus_.size())];
    if (LLVMFuzzerCustomMutator != nullptr) {
      const size_t size = v.size();
      v.resize(max_input);
      v.resize(std::min(max_input, LLVMFuzzerCustomMutator(v.data(), size, max_input, static_cast<unsigned>(rng_()))));
      return v;
    }
    mutate_rounds(v);
    return v;
  }

  // One to eight of the driver's byte mutations, the result at most
  // max_input bytes long.
  void mutate_rounds(std::vector<uint8_t>& v) {
    const size_t rounds = 1 + pick(8);
    for (size_t r = 0; r < rounds; ++r) mutate(v);
    if (v.size() > max_input) v.resize(max_input);
  }

  size_t corpus_size() const { return corpus_.size(); }
  size_t covered() const { return covered_; }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  // A position, often a word boundary: the formats are word oriented.
  size_t position(const std::vector<uint8_t>& v) {
    const size_t p = pick(v.size());
    return pick(2) == 0 ? p & ~size_t{3} : p;
  }

  void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4 && at + i < v.size(); ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  }
  uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x = 0;
    for (size_t i = 0; i < 4 && at + i < v.size(); ++i) x |= uint32_t{v[at + i]} << (8 * i);
    return x;
  }

  void mutate(std::vector<uint8_t>& v) {
    static constexpr uint32_t interesting[] = {0,          1,          2,          3,          4,         7,
                                               8,          16,         0x7F,       0x80,       0xFF,      0x100,
                                               0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                               0xFFFFFFFE, 0xFFFFFFFF, 0x4C000,    0x9C000,    0xE8000};
    if (v.empty()) {
      v.resize(1 + pick(64), static_cast<uint8_t>(pick(256)));
      return;
    }
    switch (pick(10)) {
      case 0: v[pick(v.size())] ^= static_cast<uint8_t>(1u << pick(8)); break;
      case 1: v[pick(v.size())] = static_cast<uint8_t>(pick(256)); break;
      case 2: v[pick(v.size())] = static_cast<uint8_t>(interesting[pick(std::size(interesting))]); break;
      case 3: put32(v, position(v), interesting[pick(std::size(interesting))]); break;
      case 4: {
        const size_t at = position(v);
        put32(v, at, get32(v, at) + static_cast<uint32_t>(pick(33)) - 16);
        break;
      }
      case 5: {  // delete a chunk
        const size_t at = pick(v.size());
        const size_t n = std::min(v.size() - at, 1 + pick(std::min<size_t>(v.size(), 64)));
        v.erase(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // duplicate a chunk somewhere
        const size_t from = pick(v.size());
        const size_t n = std::min(v.size() - from, 1 + pick(64));
        std::vector<uint8_t> chunk(v.begin() + static_cast<ptrdiff_t>(from),
                                   v.begin() + static_cast<ptrdiff_t>(from + n));
        v.insert(v.begin() + static_cast<ptrdiff_t>(pick(v.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
      case 7: {  // overwrite with a chunk of another input
        if (corpus_.empty()) break;
        const std::vector<uint8_t>& other = corpus_[pick(corpus_.size())];
        if (other.empty()) break;
        const size_t from = pick(other.size());
        const size_t n = std::min(other.size() - from, 1 + pick(128));
        const size_t at = pick(v.size());
        for (size_t i = 0; i < n && at + i < v.size(); ++i) v[at + i] = other[from + i];
        break;
      }
      case 8: v.resize(pick(v.size() + 1)); break;  // truncate
      default: {  // a word from elsewhere in the input
        const size_t from = position(v);
        put32(v, position(v), get32(v, from));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  fs::path corpus_dir_;
  std::vector<std::vector<uint8_t>> corpus_;
  std::array<uint8_t, map_size> seen_{};
  size_t covered_ = 0;
};

// The fuzzer of a fuzz run, whose byte mutations LLVMFuzzerMutate offers.
Fuzzer* active = nullptr;

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) {
  if (active == nullptr) return size;
  std::vector<uint8_t> v(data, data + size);
  active->mutate_rounds(v);
  if (v.size() > max_size) v.resize(max_size);
  std::memcpy(data, v.data(), v.size());
  return v.size();
}

void vyr_fuzz::at_end(void (*remove)()) {
  for (std::atomic<Removal>& r : removals) {
    Removal free = nullptr;
    if (r.compare_exchange_strong(free, remove)) return;
  }
  std::fprintf(stderr, "fuzz: a target asked for more than %zu removals at the end\n", std::size(removals));
  std::abort();
}

namespace {

int fuzz(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s fuzz SECONDS CORPUS CRASHES [SEED]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const fs::path corpus_dir = argv[3];
  const fs::path crashes = argv[4];
  const uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 0) : 1;
  fs::create_directories(corpus_dir);
  fs::create_directories(crashes);
  std::snprintf(crash_dir, sizeof crash_dir, "%s", crashes.c_str());

  Fuzzer fuzzer(seed, corpus_dir);
  active = &fuzzer;
  std::vector<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(corpus_dir)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  for (const fs::path& s : seeds) fuzzer.consider(read_file(s), false);

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  uint64_t execs = 0;
  double next_report = 10;
  while (elapsed() < seconds) {
    fuzzer.consider(fuzzer.mutant(), true);
    ++execs;
    if ((execs & 255) == 0 && elapsed() >= next_report) {
      std::printf("fuzz: %.0f s, %llu execs, corpus %zu, edges %zu\n", elapsed(),
                  static_cast<unsigned long long>(execs), fuzzer.corpus_size(), fuzzer.covered());
      std::fflush(stdout);
      next_report += 10;
    }
  }
  std::printf("fuzz: done after %.0f s: %llu execs, corpus %zu, edges %zu, no crash\n", elapsed(),
              static_cast<unsigned long long>(execs), fuzzer.corpus_size(), fuzzer.covered());
  return 0;
}

int minimize(int argc, char** argv) {
  if (argc < 3) return 2;
  const fs::path corpus_dir = argv[2];
  std::vector<fs::path> seeds;
  std::vector<std::pair<uintmax_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(corpus_dir)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename().string().rfind("cov-", 0) == 0) {
      found.emplace_back(entry.file_size(), entry.path());
    } else {
      seeds.push_back(entry.path());
    }
  }
  std::sort(seeds.begin(), seeds.end());
  std::sort(found.begin(), found.end());
  Fuzzer fuzzer(1, corpus_dir);
  for (const fs::path& s : seeds) fuzzer.consider(read_file(s), false);
  size_t dropped = 0;
  for (const auto& [size, path] : found) {
    if (!fuzzer.consider(read_file(path), false)) {
      fs::remove(path);
      ++dropped;
    }
  }
  std::printf("minimize: kept %zu of %zu found inputs, edges %zu\n", found.size() - dropped, found.size(),
              fuzzer.covered());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  catch_deaths();
  set_limits();
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "replay") {
    status = replay(argc, argv);
  } else if (mode == "fuzz") {
    status = fuzz(argc, argv);
  } else if (mode == "minimize") {
    status = minimize(argc, argv);
  } else {
    std::fprintf(stderr, "usage: %s replay PATH... | fuzz SECONDS CORPUS CRASHES [SEED] | minimize CORPUS\n", argv[0]);
  }
  // Before any static object goes: what a removal reads may be one.
  remove_what_targets_made();
  return status;
}
