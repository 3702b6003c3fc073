// Locks, conditions and deadlines shared by every subsystem, with Clang's
// thread-safety annotations so that the lock design can be checked by the
// compiler (-Wthread-safety); under other compilers they expand to nothing.
//
// Every lock is a pthread mutex wrapped in a capability type. Recursive locks
// are created recursive by their static initialiser, so they have their kind
// from program start, before any thread exists. Clang has no notion of a
// re-entrant capability: a function that runs with a recursive lock already
// held is marked REQUIRES instead of taking the lock again.
//
// Timed waits use absolute wall-clock deadlines (CLOCK_REALTIME): the time of
// day plus whole seconds.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <cerrno>
#include <cstdint>

#if defined(__clang__)
#define TSA(x) __attribute__((x))
#else
#define TSA(x)
#endif

#define CAPABILITY(x) TSA(capability(x))
#define SCOPED_CAPABILITY TSA(scoped_lockable)
#define GUARDED_BY(x) TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TSA(no_thread_safety_analysis)

// A plain or recursive mutex. Declare globals with TARN_MUTEX_INIT or
// TARN_RECURSIVE_MUTEX_INIT.
struct CAPABILITY("mutex") tarn_mutex {
  pthread_mutex_t m;

  void lock() ACQUIRE() { pthread_mutex_lock(&m); }
  void unlock() RELEASE() { pthread_mutex_unlock(&m); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m) == 0; }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void assert_held() ASSERT_CAPABILITY(this) {}
};

#define TARN_MUTEX_INIT {PTHREAD_MUTEX_INITIALIZER}
#define TARN_RECURSIVE_MUTEX_INIT {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP}

// Initialises a mutex that lives in heap memory or in a record.
inline void tarn_mutex_init(tarn_mutex* mu, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mu->m, &a);
  pthread_mutexattr_destroy(&a);
}
inline void tarn_mutex_destroy(tarn_mutex* mu) { pthread_mutex_destroy(&mu->m); }

// Holds a lock for a scope.
class SCOPED_CAPABILITY tarn_lock_guard {
 public:
  explicit tarn_lock_guard(tarn_mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~tarn_lock_guard() RELEASE() { mu_.unlock(); }
  tarn_lock_guard(const tarn_lock_guard&) = delete;
  tarn_lock_guard& operator=(const tarn_lock_guard&) = delete;

 private:
  tarn_mutex& mu_;
};

// A condition variable on a tarn_mutex, waited on with wall-clock deadlines.
struct tarn_cond {
  pthread_cond_t c;

  void wait(tarn_mutex& mu) REQUIRES(mu) { pthread_cond_wait(&c, &mu.m); }
  // Returns 0 when woken, ETIMEDOUT when the deadline passed.
  int wait_until(tarn_mutex& mu, const timespec& deadline) REQUIRES(mu) {
    return pthread_cond_timedwait(&c, &mu.m, &deadline);
  }
  void signal() { pthread_cond_signal(&c); }
  void broadcast() { pthread_cond_broadcast(&c); }
};

#define TARN_COND_INIT {PTHREAD_COND_INITIALIZER}

inline void tarn_cond_init(tarn_cond* cv) { pthread_cond_init(&cv->c, nullptr); }
inline void tarn_cond_destroy(tarn_cond* cv) { pthread_cond_destroy(&cv->c); }

// Starts fn(arg) on a thread of its own that nobody joins: pthread_create's
// result (0 when it runs).
inline int tarn_start_detached(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

// The absolute deadline "now plus secs whole seconds" on the wall clock.
inline timespec deadline_after(uint64_t secs) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  timespec ts;
  ts.tv_sec = tv.tv_sec + static_cast<time_t>(secs);
  ts.tv_nsec = tv.tv_usec * 1000;
  return ts;
}

// The absolute deadline "now plus ms milliseconds" on the wall clock; a span
// too long for the clock gives a deadline a century away.
inline timespec deadline_after_ms(uint64_t ms) {
  const uint64_t CENTURY_MS = 100ull * 365 * 24 * 3600 * 1000;
  if (ms > CENTURY_MS) ms = CENTURY_MS;
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t ns = static_cast<uint64_t>(tv.tv_usec) * 1000 + (ms % 1000) * 1000000;
  timespec ts;
  ts.tv_sec = tv.tv_sec + static_cast<time_t>(ms / 1000 + ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}
