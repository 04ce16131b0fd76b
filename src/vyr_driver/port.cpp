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

struct Registry {
  std::mutex lock;
  std::map<std::string, PortFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void register_port_prefix(std::string prefix, PortFactory factory) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.factories[std::move(prefix)] = std::move(factory);
}

std::unique_ptr<KernelPort> port_for_path(std::string_view path) {
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    // Map order makes the choice independent of registration order; the
    // longest matching prefix is the last match in that order.
    const PortFactory* chosen = nullptr;
    for (const auto& [prefix, factory] : r.factories) {
      if (path.starts_with(prefix)) chosen = &factory;
    }
    if (chosen) return (*chosen)();
  }
  return make_kernel_driver_port();
}

}  // namespace vyr_driver
