#include "vyr_driver/port.hpp"

#include <map>
#include <mutex>
#include <thread>

namespace vyr_driver {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

struct Registered {
  PortFactory factory;
  PathCheck check;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, Registered, std::less<>> ports;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The registration of the longest prefix `path` starts with, or null. Map
// order makes the choice independent of registration order: the longest
// matching prefix is the last match in that order.
const Registered* registered_for(const Registry& r, std::string_view path) {
  const Registered* chosen = nullptr;
  for (const auto& [prefix, registered] : r.ports) {
    if (path.starts_with(prefix)) chosen = &registered;
  }
  return chosen;
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void register_port_prefix(std::string prefix, PortFactory factory, PathCheck check) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.ports[std::move(prefix)] = Registered{std::move(factory), std::move(check)};
}

std::unique_ptr<KernelPort> port_for_path(std::string_view path) {
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    if (const Registered* chosen = registered_for(r, path)) return chosen->factory();
  }
  return make_kernel_driver_port();
}

std::expected<void, std::string> check_port_path(std::string_view path) {
  PathCheck check;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (const Registered* chosen = registered_for(r, path)) check = chosen->check;
  }
  // Run outside the lock: a check may look up state of its own.
  if (!check) return {};
  return check(path);
}

}  // namespace vyr_driver
