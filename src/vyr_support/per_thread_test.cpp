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

// Two values of one thread; the one freed second asks for the other, whose
// value is freed by then, whichever order the ending thread frees them in.
// It must get a new one (freed in turn), never the freed one.
struct ReachingTag {};
struct OtherReachingTag {};
std::atomic<int> reaching_made{0};
std::atomic<int> reaching_freed{0};

struct Reaching {
  bool other = false;  // the value of OtherReachingTag
  Reaching() { ++reaching_made; }
  ~Reaching();
  Reaching(const Reaching&) = delete;
  Reaching& operator=(const Reaching&) = delete;
};

Reaching::~Reaching() {
  if (++reaching_freed != 2) return;
  // Only the value's address: the freed value must not be touched.
  if (other) {
    (void)&PerThread<Reaching, ReachingTag>::get();
  } else {
    (void)&PerThread<Reaching, OtherReachingTag>::get();
  }
}

TEST(PerThread, AValueAskedForAfterItsThreadFreedItIsMadeAgain) {
  // Counted from this test's start, so that it holds however often it runs.
  reaching_made = 0;
  reaching_freed = 0;
  std::thread([] {
    PerThread<Reaching, ReachingTag>::get().other = false;
    PerThread<Reaching, OtherReachingTag>::get().other = true;
  }).join();
  EXPECT_EQ(reaching_made, 3) << "the two, and the one made again for the value freed first";
  EXPECT_EQ(reaching_freed, 3);
}

}  // namespace
