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
// Lock checks (TARN_LOCK_CHECKS, on in debug and sanitizer builds): a plain
// lock is error-checking, so a thread that takes it twice aborts with the
// lock's name instead of deadlocking, and a lock may carry a rank: taking a
// ranked lock while the thread holds a ranked lock of equal or higher rank
// aborts naming both. Recursive locks are left out of the checks. Without
// the checks a tarn_mutex is a bare pthread mutex and costs nothing more.
//
// Time-outs run on one clock, the daemon's clock: CLOCK_MONOTONIC plus an
// offset that only tests move (tarn_clock_advance), so that a wall-clock
// step from NTP or an administrator neither stretches nor cuts a wait, and a
// test of a long time-out need not wait it out. Deadlines are absolute
// times on that clock; timestamps shown to users or stored stay on the wall
// clock and are not made here.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <atomic>
#include <cerrno>
#include <cstdint>

// The build's choice (CMake's TARN_LOCK_CHECKS), else on without NDEBUG; a
// target may set TARN_LOCK_CHECKS itself when it links nothing else.
#if !defined(TARN_LOCK_CHECKS)
#if defined(TARN_LOCK_CHECKS_BUILD)
#define TARN_LOCK_CHECKS TARN_LOCK_CHECKS_BUILD
#elif defined(NDEBUG)
#define TARN_LOCK_CHECKS 0
#else
#define TARN_LOCK_CHECKS 1
#endif
#endif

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

struct tarn_mutex;

#if TARN_LOCK_CHECKS
// The checks' bookkeeping (sync.cc): the ranked locks the calling thread
// holds. Each aborts the process with a message on a fault.
void tarn_lockcheck_before(const tarn_mutex* mu);
void tarn_lockcheck_taken(const tarn_mutex* mu);
void tarn_lockcheck_released(const tarn_mutex* mu);
[[noreturn]] void tarn_lockcheck_failed(const tarn_mutex* mu, const char* what, int err);
// A recursive lock's rank: outside the checks.
inline const int TARN_RANK_RECURSIVE = -1;
#endif

// A plain or recursive mutex. Declare globals with TARN_MUTEX_INIT,
// TARN_MUTEX_RANKED(rank, "name") or TARN_RECURSIVE_MUTEX_INIT.
struct CAPABILITY("mutex") tarn_mutex {
  pthread_mutex_t m;
#if TARN_LOCK_CHECKS
  int rank;          // 0: unranked; TARN_RANK_RECURSIVE: not checked
  const char* name;  // for the checks' messages; may be null
#endif

#if TARN_LOCK_CHECKS
  void lock() ACQUIRE() {
    if (rank == TARN_RANK_RECURSIVE) {
      pthread_mutex_lock(&m);
      return;
    }
    tarn_lockcheck_before(this);
    int rc = pthread_mutex_lock(&m);
    if (rc != 0) tarn_lockcheck_failed(this, rc == EDEADLK ? "taken twice by one thread" : "lock failed", rc);
    tarn_lockcheck_taken(this);
  }
  void unlock() RELEASE() {
    if (rank == TARN_RANK_RECURSIVE) {
      pthread_mutex_unlock(&m);
      return;
    }
    tarn_lockcheck_released(this);
    int rc = pthread_mutex_unlock(&m);
    if (rc != 0) tarn_lockcheck_failed(this, "released by a thread that does not hold it", rc);
  }
  // A try does not wait, so it may go against the ranks; what it takes is
  // held like any other lock.
  bool try_lock() TRY_ACQUIRE(true) {
    if (pthread_mutex_trylock(&m) != 0) return false;
    if (rank != TARN_RANK_RECURSIVE) tarn_lockcheck_taken(this);
    return true;
  }
#else
  void lock() ACQUIRE() { pthread_mutex_lock(&m); }
  void unlock() RELEASE() { pthread_mutex_unlock(&m); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m) == 0; }
#endif
  // Tells the analysis that the caller holds the lock (no run-time check).
  void assert_held() ASSERT_CAPABILITY(this) {}
};

#if TARN_LOCK_CHECKS
#define TARN_MUTEX_INIT {PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, 0, nullptr}
#define TARN_MUTEX_RANKED(rank, name) {PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, (rank), (name)}
#define TARN_RECURSIVE_MUTEX_INIT {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, TARN_RANK_RECURSIVE, nullptr}
#else
#define TARN_MUTEX_INIT {PTHREAD_MUTEX_INITIALIZER}
#define TARN_MUTEX_RANKED(rank, name) {PTHREAD_MUTEX_INITIALIZER}
#define TARN_RECURSIVE_MUTEX_INIT {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP}
#endif

// Initialises a mutex that lives in heap memory or in a record.
inline void tarn_mutex_init(tarn_mutex* mu, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (recursive) {
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  } else if (TARN_LOCK_CHECKS) {
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  }
  pthread_mutex_init(&mu->m, &a);
  pthread_mutexattr_destroy(&a);
#if TARN_LOCK_CHECKS
  mu->rank = recursive ? TARN_RANK_RECURSIVE : 0;
  mu->name = nullptr;
#endif
}
// The same for a plain lock with a rank (0: unranked) and a name for the
// checks' messages.
inline void tarn_mutex_init(tarn_mutex* mu, int rank, const char* name) {
  tarn_mutex_init(mu, false);
#if TARN_LOCK_CHECKS
  mu->rank = rank;
  mu->name = name;
#else
  (void)rank;
  (void)name;
#endif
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

// ---- The daemon's clock ----------------------------------------------------

// How far tests moved the clock, in nanoseconds (0 in production), and
// whether they ever may: once set, timed waits sleep in slices of
// TARN_CLOCK_SLICE_MS so that a move ends them within one slice.
inline std::atomic<int64_t> tarn_clock_offset_ns{0};
inline std::atomic<bool> tarn_clock_movable{false};
inline const uint64_t TARN_CLOCK_SLICE_MS = 5;

inline timespec tarn_timespec_add_ns(timespec t, int64_t ns) {
  int64_t n = static_cast<int64_t>(t.tv_nsec) + ns % 1000000000;
  t.tv_sec += static_cast<time_t>(ns / 1000000000 + (n >= 1000000000 ? 1 : n < 0 ? -1 : 0));
  t.tv_nsec = static_cast<long>(n >= 1000000000 ? n - 1000000000 : n < 0 ? n + 1000000000 : n);
  return t;
}

// Now on the daemon's clock.
inline timespec tarn_clock_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t off = tarn_clock_offset_ns.load(std::memory_order_relaxed);
  return off ? tarn_timespec_add_ns(ts, off) : ts;
}
inline uint64_t tarn_now_ms() {
  timespec ts = tarn_clock_now();
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// For tests: from now on timed waits sleep in short slices, so that
// tarn_clock_advance ends them. A wait already asleep when this is first
// called sleeps its full time, so a test calls it before its waits begin.
inline void tarn_clock_make_movable() { tarn_clock_movable.store(true); }
// For tests: moves the daemon's clock ms milliseconds ahead. Every wait in
// slices whose deadline the move passes ends with ETIMEDOUT within a slice.
inline void tarn_clock_advance(uint64_t ms) {
  tarn_clock_make_movable();
  tarn_clock_offset_ns.fetch_add(static_cast<int64_t>(ms) * 1000000);
}

// A condition variable on a tarn_mutex, waited on with deadlines on the
// daemon's clock.
struct tarn_cond {
  pthread_cond_t c;

  void wait(tarn_mutex& mu) REQUIRES(mu) { pthread_cond_wait(&c, &mu.m); }
  // Returns 0 when woken (a signal, or a spurious wake-up: the caller looks
  // again), ETIMEDOUT when the deadline passed.
  int wait_until(tarn_mutex& mu, const timespec& deadline) REQUIRES(mu) {
    if (!tarn_clock_movable.load(std::memory_order_relaxed))
      return pthread_cond_clockwait(&c, &mu.m, CLOCK_MONOTONIC, &deadline);
    return wait_in_slices(mu, deadline);
  }
  void signal() { pthread_cond_signal(&c); }
  void broadcast() { pthread_cond_broadcast(&c); }

 private:
  // The wait on a clock that tests move: real slices until the moved clock
  // passes the deadline.
  int wait_in_slices(tarn_mutex& mu, const timespec& deadline) REQUIRES(mu) {
    for (;;) {
      timespec now = tarn_clock_now();
      if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
        return ETIMEDOUT;
      int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (deadline.tv_nsec - now.tv_nsec);
      const int64_t slice = static_cast<int64_t>(TARN_CLOCK_SLICE_MS) * 1000000;
      timespec real;
      clock_gettime(CLOCK_MONOTONIC, &real);
      real = tarn_timespec_add_ns(real, left < slice ? left : slice);
      int rc = pthread_cond_clockwait(&c, &mu.m, CLOCK_MONOTONIC, &real);
      if (rc != ETIMEDOUT) return rc;
    }
  }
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

// The absolute deadline "now plus secs whole seconds" on the daemon's clock.
inline timespec deadline_after(uint64_t secs) {
  const uint64_t CENTURY_S = 100ull * 365 * 24 * 3600;
  if (secs > CENTURY_S) secs = CENTURY_S;
  timespec ts = tarn_clock_now();
  ts.tv_sec += static_cast<time_t>(secs);
  return ts;
}

// The absolute deadline "now plus ms milliseconds" on the daemon's clock; a
// span too long for the clock gives a deadline a century away.
inline timespec deadline_after_ms(uint64_t ms) {
  const uint64_t CENTURY_MS = 100ull * 365 * 24 * 3600 * 1000;
  if (ms > CENTURY_MS) ms = CENTURY_MS;
  return tarn_timespec_add_ns(tarn_clock_now(), static_cast<int64_t>(ms) * 1000000);
}
