// lib/sync: timed waits against a wall clock stepped by an hour, the
// daemon's clock moved by a test, and the lock checks (built in here
// whatever the build type).
#include "lib/sync/sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/sync/wallclock_step.h"

// These tests take locks out of order, twice and not at all on purpose: the
// run-time checks are what they test, where the compiler's analysis would
// refuse the code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

// Global locks, named by their symbols in the checks'
// messages (outside any namespace, as the daemon's are).
tarn_mutex plain_global = TARN_MUTEX_INIT;
tarn_mutex recursive_global = TARN_RECURSIVE_MUTEX_INIT;
tarn_mutex plain_other = TARN_MUTEX_INIT;

namespace {

struct waiter {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cv = TARN_COND_INIT;
  bool released GUARDED_BY(mu) = false;
};

// bounded (lib/sync/wallclock_step.h) for a wait on w: a wait still running
// at its bound is released through w (released, broadcast).
int64_t bounded(waiter& w, const std::function<void()>& wait, int64_t bound_ms = 15000) {
  return ::bounded(
      wait,
      [&w] {
        tarn_lock_guard g(w.mu);
        w.released = true;
        w.cv.broadcast();
      },
      bound_ms);
}

// Each kind of deadline, with the wall clock stepped an hour forwards and
// backwards before the deadline is made and again while the wait runs.
void waits_end_at_their_monotonic_time() {
  struct {
    const char* name;
    int64_t step_ns;
    bool whole_seconds;  // deadline_after(1), else deadline_after_ms(300)
  } cases[] = {
      {"ms deadline, an hour forwards", HOUR_NS, false},
      {"ms deadline, an hour backwards", -HOUR_NS, false},
      {"seconds deadline, an hour forwards", HOUR_NS, true},
      {"seconds deadline, an hour backwards", -HOUR_NS, true},
  };
  for (const auto& c : cases) {
    waiter w;
    int rc = -1;
    wallclock_step_ns = c.step_ns;
    ASSERT_NE(time(nullptr), syscall(SYS_time, nullptr)) << "the wall clock of the test is not stepped";
    int64_t took = bounded(w, [&] {
      tarn_lock_guard g(w.mu);
      timespec dl = c.whole_seconds ? deadline_after(1) : deadline_after_ms(300);
      std::thread stepper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wallclock_step_ns = -wallclock_step_ns.load();
      });
      do {
        rc = w.cv.wait_until(w.mu, dl);
      } while (rc == 0 && !w.released);
      stepper.join();
    });
    wallclock_step_ns = 0;
    int64_t want = c.whole_seconds ? 1000 : 300;
    EXPECT_NE(took, -1) << c.name << ": the wait was still running after 15 s";
    if (took != -1) {
      EXPECT_GE(took, want) << c.name << ": the wait ended early";
    }
    EXPECT_EQ(rc, ETIMEDOUT) << c.name;
  }
}

TEST(ClockStep, TimedWaitsEndAtTheirMonotonicTime) {
  ASSERT_FALSE(tarn_clock_movable.load()) << "runs before the clock is made movable";
  waits_end_at_their_monotonic_time();
}

TEST(ClockStep, SignalEndsAWaitWithZero) {
  waiter w;
  bool go = false;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tarn_lock_guard g(w.mu);
    go = true;
    w.cv.signal();
  });
  int rc = 0;
  {
    tarn_lock_guard g(w.mu);
    timespec dl = deadline_after(60);
    while (!go && rc == 0) rc = w.cv.wait_until(w.mu, dl);
  }
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(go);
}

TEST(ClockStep, DeadlinesAreOnTheDaemonsClock) {
  timespec now = tarn_clock_now();
  timespec d = deadline_after_ms(1500);
  int64_t diff_ms = (d.tv_sec - now.tv_sec) * 1000 + (d.tv_nsec - now.tv_nsec) / 1000000;
  EXPECT_GE(diff_ms, 1500);
  EXPECT_LT(diff_ms, 1500 + 60000);
  EXPECT_GE(d.tv_nsec, 0);
  EXPECT_LT(d.tv_nsec, 1000000000);
  // A span too long for the clock stays a century away.
  timespec far = deadline_after_ms(UINT64_MAX);
  EXPECT_GT(far.tv_sec, now.tv_sec + 99ll * 365 * 24 * 3600);
  EXPECT_GT(deadline_after(UINT64_MAX).tv_sec, now.tv_sec);
}

// ---- The daemon's clock moved by the test ---------------------------------
// From here on the clock is movable (for the rest of this process).

TEST(MovedClock, AnAdvanceEndsAWaitOnceItPassesTheDeadline) {
  tarn_clock_make_movable();
  waiter w;
  std::atomic<int> rc{-1};
  std::atomic<int> wakes{0};
  uint64_t before = tarn_now_ms();
  std::thread t([&] {
    tarn_lock_guard g(w.mu);
    timespec dl = deadline_after(3600);
    int r;
    while ((r = w.cv.wait_until(w.mu, dl)) == 0) wakes++;
    rc = r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Half the way: the wait goes on.
  tarn_clock_advance(1800 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rc.load(), -1) << "an advance short of the deadline ended the wait";
  tarn_clock_advance(1800 * 1000);
  int64_t start = real_ms();
  while (rc.load() == -1 && real_ms() - start < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (rc.load() == -1) {
    tarn_clock_advance(3600 * 1000);  // let the thread end
  }
  t.join();
  EXPECT_EQ(rc.load(), ETIMEDOUT);
  EXPECT_EQ(wakes.load(), 0) << "the slices are not reported as wake-ups";
  EXPECT_GE(tarn_now_ms() - before, 3600u * 1000);
}

TEST(MovedClock, SignalStillEndsAWaitWithZero) {
  tarn_clock_make_movable();
  waiter w;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tarn_lock_guard g(w.mu);
    w.released = true;
    w.cv.broadcast();
  });
  int rc = 0;
  {
    tarn_lock_guard g(w.mu);
    timespec dl = deadline_after(60);
    while (!w.released && rc == 0) rc = w.cv.wait_until(w.mu, dl);
  }
  t.join();
  EXPECT_EQ(rc, 0);
}

TEST(MovedClock, WallClockStepsStillDoNotCount) {
  tarn_clock_make_movable();
  waits_end_at_their_monotonic_time();
}

// ---- Lock checks ------------------------------------------------------------

tarn_mutex low = TARN_MUTEX_RANKED(10, "low");
tarn_mutex mid = TARN_MUTEX_RANKED(20, "mid");
tarn_mutex mid_too = TARN_MUTEX_RANKED(20, "mid_too");
tarn_mutex high = TARN_MUTEX_RANKED(30, "high");

class LockChecks : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void take_twice(tarn_mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.lock();
  mu.lock();
}

void take_in_order(tarn_mutex& a, tarn_mutex& b) NO_THREAD_SAFETY_ANALYSIS {
  a.lock();
  b.lock();
  b.unlock();
  a.unlock();
}

TEST_F(LockChecks, ALockTakenTwiceByOneThreadAbortsNamingIt) {
  EXPECT_DEATH(take_twice(plain_global), "lock check: \"plain_global\" \\(rank 0\\) taken twice by one thread");
  EXPECT_DEATH(take_twice(mid), "lock check: \"mid\" \\(rank 20\\) taken twice by one thread");
  tarn_mutex field;
  tarn_mutex_init(&field, false);
  EXPECT_DEATH(take_twice(field), "lock check: unnamed lock at 0x[0-9a-f]+ \\(rank 0\\) taken twice");
  tarn_mutex_destroy(&field);
}

TEST_F(LockChecks, RanksMustRise) {
  struct {
    tarn_mutex* first;
    tarn_mutex* second;
    const char* death;  // null: allowed
  } cases[] = {
      {&low, &mid, nullptr},
      {&mid, &high, nullptr},
      {&plain_global, &low, nullptr},  // unranked locks are outside the order
      {&high, &plain_other, nullptr},
      {&high, &low, "lock check: \"low\" \\(rank 10\\) taken while holding \"high\" \\(rank 30\\)"},
      {&mid, &mid_too, "lock check: \"mid_too\" \\(rank 20\\) taken while holding \"mid\" \\(rank 20\\)"},
  };
  for (const auto& c : cases) {
    if (c.death) {
      EXPECT_DEATH(take_in_order(*c.first, *c.second), c.death);
    } else {
      take_in_order(*c.first, *c.second);
    }
  }
}

TEST_F(LockChecks, HeldLocksAreForgottenWhenReleasedInAnyOrder) {
  low.lock();
  mid.lock();
  low.unlock();
  high.lock();  // above mid, the one still held
  high.unlock();
  mid.unlock();
  take_in_order(low, high);
  // A try does not wait, so it may go against the order, and what it took
  // counts as held.
  high.lock();
  ASSERT_TRUE(low.try_lock());
  low.unlock();
  high.unlock();
  EXPECT_DEATH(
      [] {
        ASSERT_TRUE(high.try_lock());
        mid.lock();
      }(),
      "\"mid\" \\(rank 20\\) taken while holding \"high\" \\(rank 30\\)");
}

TEST_F(LockChecks, RecordFieldsCarryARank) {
  tarn_mutex a, b;
  tarn_mutex_init(&a, 50, "record a");
  tarn_mutex_init(&b, 40, "record b");
  EXPECT_DEATH(take_in_order(a, b), "\"record b\" \\(rank 40\\) taken while holding \"record a\" \\(rank 50\\)");
  take_in_order(b, a);
  tarn_mutex_destroy(&a);
  tarn_mutex_destroy(&b);
}

TEST_F(LockChecks, RecursiveLocksAreLeftOut) {
  tarn_mutex field;
  tarn_mutex_init(&field, true);
  take_twice(recursive_global);
  recursive_global.unlock();
  recursive_global.unlock();
  take_twice(field);
  field.unlock();
  field.unlock();
  tarn_mutex_destroy(&field);
}

TEST_F(LockChecks, ReleasingALockNotHeldAborts) {
  EXPECT_DEATH([]() NO_THREAD_SAFETY_ANALYSIS { plain_global.unlock(); }(),
               "lock check: \"plain_global\" \\(rank 0\\) released by a thread that does not hold it");
}

// The child of a fork runs on the thread that forked, under another id.
TEST_F(LockChecks, AForkedChildReleasesWhatItTook) {
  plain_global.lock();
  plain_global.unlock();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    plain_global.lock();
    plain_global.unlock();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(LockChecks, AConditionWaitKeepsTheLockHeld) {
  waiter w;
  tarn_mutex_init(&w.mu, 25, "waiter");
  {
    tarn_lock_guard g(w.mu);
    timespec dl = deadline_after_ms(20);
    while (w.cv.wait_until(w.mu, dl) == 0) {
    }
  }
  // The wait gave the lock back and took it again, and the checks still
  // see it released by the guard.
  take_in_order(w.mu, high);
  EXPECT_DEATH(take_in_order(w.mu, mid), "\"mid\" \\(rank 20\\) taken while holding \"waiter\" \\(rank 25\\)");
  tarn_mutex_destroy(&w.mu);
}

}  // namespace
