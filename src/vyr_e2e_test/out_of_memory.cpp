#include "vyr_e2e_test/out_of_memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <unistd.h>

#include "vyr_driver/error.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/log/last_words.hpp"

namespace vyr_e2e_test {

namespace {

// A shortage of memory or threads during a step: the shortage over the step.
class ShortageError final : public vyr_support::Error {
 public:
  ShortageError(std::string message, std::string_view step)
      : message_(std::move(message)), step_(RunError(fmt::format("during {}", step))) {}
  ShortageError(std::string message, std::string_view step, vyr_support::AnyError why)
      : message_(std::move(message)), step_(RunError(fmt::format("during {}", step), std::move(why))) {}
  std::string message() const override { return message_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override {
    auto r = w.record("ShortageError");
    r.field("message", message_);
    r.field("step", step_);
    r.finish();
  }
  const vyr_support::Error* cause() const override { return &step_; }

 private:
  std::string message_;
  RunError step_;
};

constexpr const char* no_memory = "out of memory";
constexpr const char* no_thread = "cannot start a thread";
constexpr const char* no_process = "cannot start a process";

// The pool reports a worker it could not start as a runtime_error with this
// text before the system's reason.
constexpr std::string_view pool_thread_failure = "pthread_create has failed";

// What the exception `e` reports: no_memory, no_thread or, for anything
// else, nullptr.
const char* shortage_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return no_memory;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::resource_unavailable_try_again) return no_thread;
  } catch (const std::runtime_error& error) {
    if (std::string_view(error.what()).starts_with(pool_thread_failure)) return no_thread;
  } catch (...) {
  }
  return nullptr;
}

// The step under way: always a text of static storage (a StepName's), so a
// thread that reads it while the step ends reads the whole text still.
std::atomic<const char*> under_way{nullptr};
std::atomic<std::thread::id> reporting_thread{};
std::terminate_handler previous_terminate = nullptr;

// Appends `text` to the report in `buffer`, of which `used` bytes are
// taken, as far as it fits.
template <size_t N>
void append(std::array<char, N>& buffer, size_t& used, std::string_view text) {
  const size_t n = std::min(text.size(), N - used);
  std::memcpy(buffer.data() + used, text.data(), n);
  used += n;
}

// Writes the shortage's report without allocating (memory has run out, and
// another thread may still be unwinding), in one piece that the log lines of
// the threads still at work can neither break up nor follow.
[[noreturn]] void end_on_uncaught_exception() {
  if (const std::exception_ptr e = std::current_exception()) {
    if (const char* shortage = shortage_of(e)) {
      if (!claim_shortage_report()) wait_for_the_end();
      std::array<char, 512> report;
      size_t used = 0;
      append(report, used, "Error: ");
      append(report, used, shortage);
      append(report, used, "\n");
      if (const char* step = step_under_way()) {
        append(report, used, "\nCaused by:\n    during ");
        append(report, used, step);
        append(report, used, "\n");
      }
      vyr_support::log::write_last_words({report.data(), used});
      end_after_out_of_memory(1);
    }
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

vyr_support::AnyError out_of_memory(std::string_view step) { return ShortageError(no_memory, step); }

vyr_support::AnyError out_of_memory(std::string_view step, vyr_support::AnyError why) {
  return ShortageError(no_memory, step, std::move(why));
}

vyr_support::AnyError thread_not_started(std::string_view step) { return ShortageError(no_thread, step); }

vyr_support::AnyError thread_not_started(std::string_view step, vyr_support::AnyError why) {
  return ShortageError(no_thread, step, std::move(why));
}

vyr_support::AnyError process_not_started(std::string_view step, vyr_support::AnyError why) {
  return ShortageError(no_process, step, std::move(why));
}

bool is_out_of_memory(const vyr_support::Error& error) {
  const auto* any = dynamic_cast<const vyr_support::AnyError*>(&error);
  return dynamic_cast<const ShortageError*>(any != nullptr ? &any->get() : &error) != nullptr;
}

namespace {

// The error itself when `link` is a handle to one.
const vyr_support::Error& inner(const vyr_support::Error& link) {
  const auto* any = dynamic_cast<const vyr_support::AnyError*>(&link);
  return any != nullptr ? any->get() : link;
}

}  // namespace

bool reports_no_memory(const vyr_support::Error& error) {
  for (const vyr_support::Error* link = &error; link != nullptr; link = link->cause()) {
    const vyr_support::Error& e = inner(*link);
    const auto* driver = dynamic_cast<const vyr_driver::DriverError*>(&e);
    if (driver != nullptr && driver->kind() == vyr_driver::DriverError::Kind::Io && driver->os_error() == ENOMEM) {
      return true;
    }
    const auto* io = dynamic_cast<const vyr_support::files::IoError*>(&e);
    if (io != nullptr && io->code() == ENOMEM) return true;
  }
  return false;
}

bool reports_no_process(const vyr_support::Error& error) {
  for (const vyr_support::Error* link = &error; link != nullptr; link = link->cause()) {
    const auto* elf = dynamic_cast<const vyr_elf::ElfError*>(&inner(*link));
    if (elf != nullptr && vyr_elf::start_lacked_a_process(*elf)) return true;
  }
  return false;
}

vyr_support::AnyError step_error(std::string_view step, vyr_support::AnyError error) {
  if (reports_no_memory(error)) return out_of_memory(step, std::move(error));
  if (reports_no_process(error)) return process_not_started(step, std::move(error));
  return error;
}

vyr_support::AnyError shortage_during(std::string_view step) {
  const char* shortage = shortage_of(std::current_exception());
  if (shortage == nullptr) throw;
  return shortage == no_thread ? thread_not_started(step) : out_of_memory(step);
}

bool claim_shortage_report() {
  std::thread::id unclaimed{};
  const std::thread::id self = std::this_thread::get_id();
  return reporting_thread.compare_exchange_strong(unclaimed, self) || unclaimed == self;
}

void wait_for_the_end() {
  for (;;) ::pause();
}

void end_after_out_of_memory(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void end_uncaught_shortages_with_a_report() {
  std::terminate_handler previous = std::set_terminate(end_on_uncaught_exception);
  if (previous != end_on_uncaught_exception) previous_terminate = previous;
}

namespace {

constexpr size_t unwinding_room = size_t{16} << 20;
std::atomic<void*> held_room{nullptr};

void give_up_the_room_and_fail() {
  std::free(held_room.exchange(nullptr));
  throw std::bad_alloc();
}

}  // namespace

void hold_room_for_the_unwinding() {
  std::free(held_room.exchange(std::malloc(unwinding_room)));
  std::set_new_handler(give_up_the_room_and_fail);
}

void load_the_unwinder_now() {
  std::once_flag once;
  try {
    std::call_once(once, [] { throw std::bad_alloc(); });
  } catch (const std::bad_alloc&) {
  }
}

StepUnderWay::StepUnderWay(StepName step) : outer_(under_way.exchange(step.c_str())) {}

StepUnderWay::~StepUnderWay() { under_way.store(outer_); }

const char* step_under_way() { return under_way.load(); }

}  // namespace vyr_e2e_test
