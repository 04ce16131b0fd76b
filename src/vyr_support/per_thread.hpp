// One T per thread, made on the thread's first use and destroyed when the
// thread ends. A thread_local with a destructor registers that destructor
// with the C library on a thread's first use, which allocates, and a failed
// registration ends the process at once (a pool worker starting after memory
// ran out, say); here the first use registers nothing, and a failed
// allocation is a std::bad_alloc like any other.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

#include "vyr_support/fatal.hpp"

namespace vyr_support {

// `Tag` tells apart two values of the same type.
template <class T, class Tag = T>
class PerThread {
 public:
  static T& get() {
    if (mine_ != nullptr) return *mine_;
    auto made = std::make_unique<T>();
    if (pthread_setspecific(key(), made.get()) != 0) throw std::bad_alloc();
    mine_ = made.release();
    return *mine_;
  }

 private:
  // The key's destructor frees a thread's value when the thread ends; the
  // pointer beside it finds the value without a call. It is cleared first:
  // another key's destructor that runs later on the ending thread and asks
  // for the value gets a new one (which a later round frees), never the
  // freed one.
  static pthread_key_t key() {
    static const pthread_key_t made = [] {
      pthread_key_t k{};
      const auto release = [](void* value) {
        mine_ = nullptr;
        delete static_cast<T*>(value);
      };
      if (pthread_key_create(&k, release) != 0) {
        fatal("no thread-specific key is left");
      }
      return k;
    }();
    return made;
  }

  static inline thread_local T* mine_ = nullptr;
};

}  // namespace vyr_support
