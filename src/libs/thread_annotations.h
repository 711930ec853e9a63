// Clang thread-safety annotations and the annotated Mutex / MutexLock pair. clang checks them
// (-Wthread-safety, preset clang); under g++ they compile to nothing and only document.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define HALYARD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALYARD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HALYARD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HALYARD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HALYARD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HALYARD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HALYARD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HALYARD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HALYARD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALYARD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Only for code whose locking the analysis cannot follow; a comment beside each use says why.
#define NO_THREAD_SAFETY_ANALYSIS HALYARD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace halyard {

// A std::mutex that the thread-safety analysis knows about.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. Wait() releases it while blocked on `cv`.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lock_, t) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace halyard
