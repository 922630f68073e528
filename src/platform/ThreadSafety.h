// ThreadSafety: clang's thread-safety annotations and a mutex that carries
// them. Data shared between threads names the mutex that guards it
// (TALLYRA_GUARDED_BY); a build with clang's -Wthread-safety (the
// `threadsafety` preset, make lint) then refuses every access made without
// holding it. Other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TALLYRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLYRA_THREAD_ANNOTATION(x)
#endif

#define TALLYRA_CAPABILITY(x) TALLYRA_THREAD_ANNOTATION(capability(x))
#define TALLYRA_SCOPED_CAPABILITY TALLYRA_THREAD_ANNOTATION(scoped_lockable)
#define TALLYRA_GUARDED_BY(x) TALLYRA_THREAD_ANNOTATION(guarded_by(x))
#define TALLYRA_REQUIRES(...) TALLYRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TALLYRA_ACQUIRE(...) TALLYRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TALLYRA_RELEASE(...) TALLYRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TALLYRA_EXCLUDES(...) TALLYRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tallyra {

// std::mutex with the annotations (the standard library's has none).
class TALLYRA_CAPABILITY("mutex") Mutex {
  public:
    void lock() TALLYRA_ACQUIRE() { mutex_.lock(); }
    void unlock() TALLYRA_RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds `mutex` for its scope, like std::lock_guard.
class TALLYRA_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) TALLYRA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TALLYRA_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace tallyra
