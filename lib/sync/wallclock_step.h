// For tests: a wall clock that a test binary steps for its own process,
// without touching the machine's. clock_gettime, gettimeofday and time are
// defined here ahead of the C library's (they read the kernel through the
// system call) and add wallclock_step_ns to the wall clock (CLOCK_REALTIME
// and its coarse form); the monotonic clocks are left as they are. Include
// it in one source of a test binary.
#pragma once

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// How far the wall clock of this process is stepped, in nanoseconds.
inline std::atomic<int64_t> wallclock_step_ns{0};

inline void wallclock_step_apply(timespec* ts) {
  int64_t n = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + wallclock_step_ns.load();
  ts->tv_sec = static_cast<time_t>(n / 1000000000);
  ts->tv_nsec = static_cast<long>(n % 1000000000);
}

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) wallclock_step_apply(ts);
  return 0;
}

extern "C" int gettimeofday(timeval* tv, void* tz) noexcept {
  (void)tz;
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

extern "C" time_t time(time_t* t) noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}

// ---- What the tests of a stepped clock share ---------------------------------

inline const int64_t HOUR_NS = 3600ll * 1000000000;

// Real monotonic milliseconds, read past any clock the daemon keeps.
inline int64_t real_ms() {
  timespec ts;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs wait on a thread of its own and returns how long it took in real
// milliseconds; a wait still running after bound_ms is ended by release
// (called until it has) and reported as -1.
inline int64_t bounded(const std::function<void()>& wait, const std::function<void()>& release,
                       int64_t bound_ms = 15000) {
  std::atomic<bool> done{false};
  int64_t start = real_ms();
  std::thread t([&] {
    wait();
    done = true;
  });
  while (!done && real_ms() - start < bound_ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int64_t took = done ? real_ms() - start : -1;
  while (!done) {
    release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  return took;
}

// Runs wait with the wall clock stepped by step_ns as it starts and stepped
// back the other way 50 ms into it; the clock is as before afterwards.
inline void wait_across_steps(int64_t step_ns, const std::function<void()>& wait) {
  wallclock_step_ns = step_ns;
  std::thread stepper([step_ns] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wallclock_step_ns = -step_ns;
  });
  wait();
  stepper.join();
  wallclock_step_ns = 0;
}
