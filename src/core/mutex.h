// A mutex that the compiler checks: clang's thread-safety analysis (-Wthread-safety, on in the clang
// build) proves that what a comment says "guarded by" this mutex is only touched with it held, and
// that a function said to need it is only called so. Other compilers see plain std::mutex work.
//
//   Mutex mutex;
//   int count VELMOR_GUARDED_BY(mutex) = 0;
//   void bump() { Lock lock(mutex); ++count; }
//   void bump_locked() VELMOR_REQUIRES(mutex) { ++count; }
//
// std::mutex and std::lock_guard of libstdc++ carry no such attributes, so the analysis would not
// see them lock; guarded state is locked with Lock. A predicate that a wait calls with the lock held
// says so itself: `[this]() VELMOR_REQUIRES(mutex) { return count == 0; }`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VELMOR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELMOR_THREAD_ATTRIBUTE(x)
#endif

#define VELMOR_CAPABILITY(x) VELMOR_THREAD_ATTRIBUTE(capability(x))
#define VELMOR_SCOPED_CAPABILITY VELMOR_THREAD_ATTRIBUTE(scoped_lockable)
#define VELMOR_GUARDED_BY(x) VELMOR_THREAD_ATTRIBUTE(guarded_by(x))
#define VELMOR_PT_GUARDED_BY(x) VELMOR_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define VELMOR_REQUIRES(...) VELMOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VELMOR_ACQUIRE(...) VELMOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VELMOR_RELEASE(...) VELMOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VELMOR_EXCLUDES(...) VELMOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// For the rare function whose locking the analysis cannot follow; its comment says why.
#define VELMOR_NO_THREAD_SAFETY_ANALYSIS VELMOR_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace velmor {

class VELMOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMOR_ACQUIRE() { mutex_.lock(); }
  void unlock() VELMOR_RELEASE() { mutex_.unlock(); }

 private:
  friend class Lock;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its end; it may let go for a while (unlock, then lock).
class VELMOR_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) VELMOR_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~Lock() VELMOR_RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void unlock() VELMOR_RELEASE() { lock_.unlock(); }
  void lock() VELMOR_ACQUIRE() { lock_.lock(); }

  // Waits on `changed` (letting go of the mutex meanwhile) until `ready`, called with it held, holds.
  template <class Ready>
  void wait(std::condition_variable& changed, Ready ready) {
    changed.wait(lock_, std::move(ready));
  }
  // The same for at most `bound`; answers whether `ready` held in time.
  template <class Rep, class Period, class Ready>
  bool wait_for(std::condition_variable& changed, std::chrono::duration<Rep, Period> bound, Ready ready) {
    return changed.wait_for(lock_, bound, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmor
