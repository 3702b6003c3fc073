// The three-stage wait of a waiting command against a peer that answers
// late: the first wait, the wake cycle, the final wait of `timeout` seconds
// (0: no limit), and a waiter that gives up while its delivery is under way.
// These run with the daemon's own limits (3 s, 15 s, 30 s) on the daemon's
// clock, which the test moves; the peer answers when the test lets it. Then
// the staged wait that every wait for the service uses, alone, as a table,
// and each kind of timed wait under a wall clock stepped by an hour.
#include <gmock/gmock.h>

#include <map>

#include "lib/sync/wallclock_step.h"
#include "tarn/multiplexer/mux_testenv.h"

using namespace muxtest;
using testing::HasSubstr;
using testing::Not;

namespace {


// ---- Each kind of timed wait under a stepped wall clock --------------------
// First in this file: they run while the daemon's clock is as in production.

struct never_ready {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cv = TARN_COND_INIT;
  bool released GUARDED_BY(mu) = false;
};

bool never_ready_ready(void* arg) {
  never_ready* s = static_cast<never_ready*>(arg);
  s->mu.assert_held();
  return s->released;
}

bool never_ready_wake(void*) { return true; }

// Swallows the wake's "nop" probe, so that the wake cycle waits its time.
void nop_unanswered(peer_conn* c, const peer_request& r) {
  if (r.cmd != "nop") peer_default_handler(c, r);
}

// The wall clock is stepped as the wait starts and stepped back the other
// way while it runs (so a wait that makes deadlines again meets both).
TEST(ClockStep, StagedWaitAndWakeCycleEndAtTheirMonotonicTime) {
  start_env();
  ASSERT_TRUE(peer);
  ASSERT_FALSE(tarn_clock_movable.load()) << "runs before the clock is made movable";
  for (int64_t step : {HOUR_NS, -HOUR_NS}) {
    std::string dir = step > 0 ? "forwards" : "backwards";
    {
      fs_settings.first_wait_ms = 200;
      fs_settings.timeout = 1;
      never_ready s;
      bool got = true;
      int64_t took = bounded(
          [&] {
            wait_across_steps(step, [&] {
              tarn_lock_guard g(s.mu);
              got = wait_in_stages(s.mu, s.cv, never_ready_ready, never_ready_wake, &s);
            });
          },
          [&] {
            tarn_lock_guard g(s.mu);
            s.released = true;
            s.cv.broadcast();
          });
      EXPECT_NE(took, -1) << "staged wait, " << dir << ": still waiting after 15 s";
      if (took != -1) {
        EXPECT_GE(took, 200 + 1000) << "staged wait, " << dir << ": ended early";
      }
      EXPECT_FALSE(got);
    }
    {
      // The receive thread sits in the probe's wait (stall_ms) well beyond
      // the wake cycle's limit, then reconnects.
      set_handler(nop_unanswered);
      fs_settings.wake_wait_ms = 300;
      fs_settings.stall_ms = 1500;
      int woken = -1;
      int64_t took = bounded([&] { wait_across_steps(step, [&] { woken = wake_cycle(); }); },
                             [] { wake_broadcast(primary_lane); });
      EXPECT_NE(took, -1) << "wake cycle, " << dir << ": still waiting after 15 s";
      if (took != -1) {
        EXPECT_GE(took, 300) << "wake cycle, " << dir << ": ended early";
      }
      EXPECT_EQ(woken, 0) << dir;
      set_handler(nullptr);
      EXPECT_TRUE(heal_all_lanes());
      EXPECT_TRUE(wait_for(idle, 20));
      fs_settings.wake_wait_ms = 15000;
      fs_settings.stall_ms = 10000;
    }
  }
  fs_settings.first_wait_ms = 3000;
  fs_settings.timeout = 30;
}

// ---- The bound of one operation ----------------------------------------------

struct counted_wake {
  never_ready s;
  std::atomic<int> wakes{0};
  bool answered = false;
};

bool counted_wake_ready(void* arg) { return never_ready_ready(&static_cast<counted_wake*>(arg)->s); }

bool counted_wake_wake(void* arg) {
  counted_wake* w = static_cast<counted_wake*>(arg);
  w->wakes++;
  return w->answered;
}

// Within one operation the waits share its stages: after one wait gave up
// (its wake unanswered), the next only looks, and does not wait and wake
// all over again; a wait after an answered wake goes on in the last stage
// without another wake. Outside an operation each wait has stages of its
// own.
TEST(OperationBound, WaitsOfOneOperationShareItsStages) {
  start_env();
  fs_settings.first_wait_ms = 100;
  fs_settings.timeout = 1;
  for (bool in_operation : {true, false}) {
    SCOPED_TRACE(in_operation ? "in an operation" : "outside one");
    counted_wake w;
    if (in_operation) operation_begin();
    {
      tarn_lock_guard g(w.s.mu);
      EXPECT_FALSE(wait_in_stages(w.s.mu, w.s.cv, counted_wake_ready, counted_wake_wake, &w));
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_FALSE(wait_in_stages(w.s.mu, w.s.cv, counted_wake_ready, counted_wake_wake, &w));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (in_operation) {
        EXPECT_LT(secs, 0.09) << "the second wait waited a first stage again";
      }
    }
    if (in_operation) operation_end();
    EXPECT_EQ(w.wakes.load(), in_operation ? 1 : 2);
  }
  {
    counted_wake w;
    w.answered = true;
    operation_begin();
    {
      tarn_lock_guard g(w.s.mu);
      // The wake is answered: the last stage (1 s) runs out, then the
      // operation has given up.
      EXPECT_FALSE(wait_in_stages(w.s.mu, w.s.cv, counted_wake_ready, counted_wake_wake, &w));
      EXPECT_FALSE(wait_in_stages(w.s.mu, w.s.cv, counted_wake_ready, counted_wake_wake, &w));
    }
    operation_end();
    EXPECT_EQ(w.wakes.load(), 1);
  }
  fs_settings.first_wait_ms = 3000;
  fs_settings.timeout = 30;
}

// ---- The staged wait of a command -----------------------------------------

// The peer's answers, held until the test lets each go.
struct held_answers {
  std::mutex mu;
  std::map<std::string, std::function<void()>> sends;

  void hold(const std::string& key, std::function<void()> send) {
    std::lock_guard<std::mutex> g(mu);
    sends[key] = std::move(send);
  }
  // Sends the answer held as key, once the peer has it.
  bool release(const std::string& key) {
    std::function<void()> send;
    bool found = wait_for([&] {
      std::lock_guard<std::mutex> g(mu);
      auto it = sends.find(key);
      if (it == sends.end()) return false;
      send = std::move(it->second);
      sends.erase(it);
      return true;
    }, 20);
    if (found) send();
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    sends.clear();
  }
};

// Moves the daemon's clock step_ms at a time, giving the waits a moment of
// real time to see each step, until pred holds (false after 30 s of real
// time).
bool advance_until(const std::function<bool()>& pred, uint64_t step_ms) {
  int64_t start = real_ms();
  while (real_ms() - start < 30000) {
    for (int i = 0; i < 4; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tarn_clock_advance(step_ms);
  }
  return pred();
}

class MuxWait : public testing::Test {
 protected:
  held_answers held;

  void SetUp() override {
    start_env();
    ASSERT_TRUE(peer);
    tarn_clock_make_movable();
    // "slow" is answered with its "ms" as "value", when the test lets it.
    set_handler([this](peer_conn* c, const peer_request& r) {
      if (r.cmd != "slow") return peer_default_handler(c, r);
      peer_value v = peer_answer(r);
      v.set("value", peer_value::num(r.num("ms")));
      held.hold("slow " + std::to_string(r.num("ms")), [c, v] { peer_conn_ops::send(c, v); });
    });
  }
  void TearDown() override {
    set_handler(nullptr);
    held.clear();
    fs_settings.timeout = 30;
    EXPECT_TRUE(wait_for(idle, 20));
  }
};

uint64_t slow(uint64_t ms) {
  api_param p[1] = {P_NUM("ms", ms)};
  api_result* r = do_cmd_str("slow", nullptr, 0, p, 1, nullptr, nullptr);
  uint64_t v = r ? num_of(r, "value") : 0;
  api_free_result(r);
  return v;
}

uint64_t id_of_slow(uint64_t ms) {
  for (const auto& r : requests_of("slow"))
    if (r.num("ms") == ms) return r.num("id");
  return 0;
}

std::string first_timeout_line(uint64_t id) {
  return "##### Do-cmd wait slow, " + std::to_string(id) + " first timeout, try to wake";
}

bool peer_has(const std::string& cmd, size_t n) {
  return wait_for([&] { return requests_of(cmd).size() >= n; }, 20);
}

TEST_F(MuxWait, LateResultsWithinTheFirstWaitAndAfterAWake) {
  peer_clear_requests(peer);
  size_t mark = log_mark();
  uint64_t in_time = 0, after_wake = 0;
  std::thread a([&] { in_time = slow(50); });
  std::thread b([&] { after_wake = slow(800); });
  ASSERT_TRUE(peer_has("slow", 2));
  ASSERT_TRUE(held.release("slow 50"));
  a.join();
  // The first wait (3 s) of the other passes; its wake is answered.
  EXPECT_TRUE(advance_until([&] { return log_since(mark).find(first_timeout_line(id_of_slow(800))) != std::string::npos; },
                            500));
  EXPECT_TRUE(log_shows(mark, "wake message received, calling reconnect_if_needed", 20));
  ASSERT_TRUE(held.release("slow 800"));
  b.join();
  EXPECT_EQ(in_time, 50u);
  EXPECT_EQ(after_wake, 800u);

  std::string log = log_since(mark);
  EXPECT_THAT(log, Not(HasSubstr(first_timeout_line(id_of_slow(50)))));
  EXPECT_THAT(log, HasSubstr(first_timeout_line(id_of_slow(800))));
  // The designed line, from do_cmd.
  EXPECT_TRUE(has_log_line(log, "WARNING", "do_cmd", first_timeout_line(id_of_slow(800)))) << log;
  EXPECT_THAT(log, HasSubstr("wake message received, calling reconnect_if_needed"));
  EXPECT_THAT(log, Not(HasSubstr("second timeout")));
  EXPECT_THAT(log, Not(HasSubstr("cancel_all_and_reconnect"))) << "the probe was answered";
}

TEST_F(MuxWait, GivesUpAfterTimeoutAndTheLateResultFindsNoTask) {
  peer_clear_requests(peer);
  size_t mark = log_mark();
  uint64_t got = ~0ull;
  std::thread w([&] { got = slow(1800); });
  ASSERT_TRUE(peer_has("slow", 1));
  uint64_t id = id_of_slow(1800);
  const std::string gave_up = "##### Do-cmd slow, " + std::to_string(id) + " second timeout, task removed";
  // 3 s, the wake, then the 30 s of the last stage.
  EXPECT_TRUE(advance_until([&] { return log_since(mark).find(gave_up) != std::string::npos; }, 1000));
  w.join();
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "do_cmd", gave_up)) << log_since(mark);
  ASSERT_TRUE(held.release("slow 1800"));
  EXPECT_TRUE(log_shows(mark, "could not find task " + std::to_string(id), 10));
}

TEST_F(MuxWait, ZeroTimeoutWaitsWithoutLimitAfterTheWake) {
  fs_settings.timeout = 0;
  peer_clear_requests(peer);
  size_t mark = log_mark();
  std::atomic<bool> done{false};
  uint64_t got = 0;
  std::thread w([&] {
    got = slow(1500);
    done = true;
  });
  ASSERT_TRUE(peer_has("slow", 1));
  uint64_t id = id_of_slow(1500);
  EXPECT_TRUE(advance_until([&] { return log_since(mark).find(first_timeout_line(id)) != std::string::npos; }, 500));
  EXPECT_TRUE(log_shows(mark, "wake message received, calling reconnect_if_needed", 20));
  // A day passes on the daemon's clock.
  for (int h = 0; h < 24; h++) {
    tarn_clock_advance(3600 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(held.release("slow 1500"));
  w.join();
  EXPECT_EQ(got, 1500u);
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr(first_timeout_line(id)));
  EXPECT_THAT(log, Not(HasSubstr("second timeout")));
}

// The result arrives inside the final wait but its payload only after the
// waiter gave up: the task was taken, so the waiter logs "task not", stays
// until the delivery has happened, releases it and returns none. The stream
// is in step afterwards.
TEST_F(MuxWait, WaiterThatGivesUpDuringItsDeliveryWaitsForIt) {
  const size_t len = 50000;
  set_handler([this](peer_conn* c, const peer_request& r) {
    if (r.cmd != "trickle") return peer_default_handler(c, r);
    peer_value v = peer_answer(r);
    v.set("data", peer_value::data(len));
    std::string bytes(len, 'p');
    held.hold("head", [c, v, bytes] { peer_conn_ops::send(c, v, bytes.substr(0, len / 2)); });
    held.hold("tail", [c, bytes] { peer_conn_ops::send_raw(c, bytes.data() + len / 2, len - len / 2); });
  });
  peer_clear_requests(peer);
  size_t mark = log_mark();
  int32_t cid = current_connectionid();
  api_result* r = reinterpret_cast<api_result*>(1);
  std::thread w([&] { r = do_cmd_str("trickle", nullptr, 0, nullptr, 0, nullptr, nullptr); });
  ASSERT_TRUE(peer_has("trickle", 1));
  uint64_t id = requests_of("trickle")[0].num("id");
  EXPECT_TRUE(advance_until(
      [&] { return log_since(mark).find("##### Do-cmd wait trickle, " + std::to_string(id) + " first timeout") !=
                   std::string::npos; },
      500));
  EXPECT_TRUE(log_shows(mark, "wake message received, calling reconnect_if_needed", 20));
  // The answer and half its payload: the receive thread takes the task and
  // waits for the rest.
  ASSERT_TRUE(held.release("head"));
  EXPECT_TRUE(wait_for(no_task_registered, 20));
  const std::string gave_up = "##### Do-cmd trickle, " + std::to_string(id) + " second timeout, task not";
  EXPECT_TRUE(advance_until([&] { return log_since(mark).find(gave_up) != std::string::npos; }, 1000));
  ASSERT_TRUE(held.release("tail"));
  w.join();
  EXPECT_EQ(r, nullptr);
  api_free_result(r);
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "do_cmd", gave_up)) << log_since(mark);

  r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  EXPECT_EQ(current_connectionid(), cid) << log_since(mark);
}

// ---- The staged wait itself ------------------------------------------------

// A condition that the test makes true (or only signals) at given times of
// the daemon's clock, and a wake step that counts its calls. checks counts
// the waiter's looks at the condition, so that the test moves the clock on
// only once a signal was seen.
struct staged {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cv = TARN_COND_INIT;
  bool ready GUARDED_BY(mu) = false;
  bool wake_goes_on = true;
  bool wake_makes_ready = false;
  std::atomic<int> wakes{0};
  std::atomic<int> checks{0};
};

bool staged_ready(void* arg) {
  staged* s = static_cast<staged*>(arg);
  s->mu.assert_held();
  s->checks++;
  return s->ready;
}

bool staged_wake(void* arg) {
  staged* s = static_cast<staged*>(arg);
  s->wakes++;
  if (s->wake_makes_ready) {
    tarn_lock_guard g(s->mu);
    s->ready = true;
  }
  return s->wake_goes_on;
}

// With the daemon's own limits (first wait 3 s, the last stage `timeout`
// seconds), on its clock, moved by the test in steps of STEP_MS.
TEST(StagedWait, StagesWakeAndLimits) {
  const uint64_t FIRST = 3000, STEP_MS = 250;
  struct {
    const char* name;
    uint64_t timeout;     // seconds of the last stage (0: no limit)
    int ready_ms;         // when the condition becomes true (-1: never)
    int signal_every_ms;  // signals without readiness until then (0: none)
    bool wake_goes_on;
    bool wake_makes_ready;
    bool want;
    int want_wakes;
  } cases[] = {
      {"ready within the first stage", 30, 1000, 0, true, false, true, 0},
      {"signals keep the first stage going", 30, 7000, 1000, true, false, true, 0},
      {"a wake that gives up ends the wait", 30, -1, 0, false, false, false, 1},
      {"the wake's own success counts", 30, -1, 0, false, true, true, 1},
      {"ready in the last stage", 30, 10000, 0, true, false, true, 1},
      {"the last stage ends after timeout", 30, -1, 0, true, false, false, 1},
      {"timeout 0 waits beyond any limit", 0, 60000, 0, true, false, true, 1},
  };
  tarn_clock_make_movable();
  fs_settings.first_wait_ms = FIRST;
  for (const auto& c : cases) {
    fs_settings.timeout = c.timeout;
    staged s;
    s.wake_goes_on = c.wake_goes_on;
    s.wake_makes_ready = c.wake_makes_ready;
    std::atomic<bool> done{false};
    bool got = false;
    uint64_t start = tarn_now_ms(), end = 0;
    std::thread waiter([&] {
      tarn_lock_guard g(s.mu);
      got = wait_in_stages(s.mu, s.cv, staged_ready, staged_wake, &s);
      end = tarn_now_ms();
      done = true;
    });
    ASSERT_TRUE(wait_for([&] { return s.checks.load() > 0; }, 20)) << c.name;
    int64_t real_start = real_ms();
    for (uint64_t t = STEP_MS; !done && real_ms() - real_start < 30000; t += STEP_MS) {
      tarn_clock_advance(STEP_MS);
      bool became_ready = c.ready_ms >= 0 && t >= static_cast<uint64_t>(c.ready_ms);
      bool signal = c.signal_every_ms && t % c.signal_every_ms == 0;
      if (became_ready || signal) {
        int seen = s.checks.load();
        {
          tarn_lock_guard g(s.mu);
          if (became_ready) s.ready = true;
          s.cv.broadcast();
        }
        if (became_ready) break;
        wait_for([&] { return done || s.checks.load() > seen; }, 10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The rest of the time passes at once.
    while (!done) {
      tarn_clock_advance(3600 * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.wakes.load(), c.want_wakes) << c.name;
    if (!c.want && c.wake_goes_on) {
      EXPECT_GE(end - start, FIRST + 1000 * c.timeout) << c.name;
    }
  }
  fs_settings.first_wait_ms = 3000;
  fs_settings.timeout = 30;
}

}  // namespace
