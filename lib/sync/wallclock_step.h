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
#include <cstdint>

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
