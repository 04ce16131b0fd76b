#include "vyr_support/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using vyr_support::PerThread;

// Counts the values alive, so a test sees each made and destroyed.
struct Counted {
  static inline std::atomic<int> alive{0};
  int value = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

struct OtherTag {};

TEST(PerThread, EachThreadHasItsOwnValueUntilItEnds) {
  PerThread<Counted>::get().value = 1;
  const int before = Counted::alive;
  int seen_in_thread = -1;
  std::thread other([&] {
    seen_in_thread = PerThread<Counted>::get().value;
    PerThread<Counted>::get().value = 2;
    EXPECT_EQ(Counted::alive, before + 1) << "made on the thread's first use";
  });
  other.join();
  EXPECT_EQ(seen_in_thread, 0) << "a fresh value, not this thread's";
  EXPECT_EQ(Counted::alive, before) << "destroyed when its thread ended";
  EXPECT_EQ(PerThread<Counted>::get().value, 1);
}

TEST(PerThread, TagsKeepValuesOfOneTypeApart) {
  PerThread<Counted>::get().value = 3;
  PerThread<Counted, OtherTag>::get().value = 4;
  EXPECT_EQ(PerThread<Counted>::get().value, 3);
  EXPECT_EQ(&PerThread<Counted>::get(), &PerThread<Counted>::get());
  EXPECT_NE(&PerThread<Counted>::get(), (&PerThread<Counted, OtherTag>::get()));
}

}  // namespace
