// The three-stage wait of a waiting command against a peer that answers
// late: the first wait, the wake cycle, the final wait of `timeout` seconds
// (0: no limit), and a waiter that gives up while its delivery is under way.
// The first wait is shortened from 3 seconds to FIRST_MS and the peer's
// delays with it, so the stages keep their order. Then the staged wait
// that every wait for the service uses, alone, as a table.
#include <gmock/gmock.h>

#include "tarn/multiplexer/mux_testenv.h"

using namespace muxtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const uint64_t FIRST_MS = 300;

class MuxWait : public testing::Test {
 protected:
  later answers;

  void SetUp() override {
    start_env();
    ASSERT_TRUE(peer);
    fs_settings.first_wait_ms = FIRST_MS;
    // "slow" is answered "ms" milliseconds after it arrived, with that
    // number as "value".
    set_handler([this](peer_conn* c, const peer_request& r) {
      if (r.cmd != "slow") return peer_default_handler(c, r);
      peer_value v = peer_answer(r);
      v.set("value", peer_value::num(r.num("ms")));
      answers.after_ms(static_cast<int>(r.num("ms")), [c, v] { peer_conn_ops::send(c, v); });
    });
  }
  void TearDown() override {
    answers.finish();
    set_handler(nullptr);
    fs_settings.timeout = 30;
    fs_settings.first_wait_ms = 3000;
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

TEST_F(MuxWait, LateResultsWithinTheFirstWaitAndAfterAWake) {
  peer_clear_requests(peer);
  size_t mark = log_mark();
  uint64_t in_time = 0, after_wake = 0;
  std::thread a([&] { in_time = slow(50); });
  std::thread b([&] { after_wake = slow(800); });
  a.join();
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
  fs_settings.timeout = 1;
  peer_clear_requests(peer);
  size_t mark = log_mark();
  EXPECT_EQ(slow(1800), 0u);
  uint64_t id = id_of_slow(1800);
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "do_cmd",
                           "##### Do-cmd slow, " + std::to_string(id) + " second timeout, task removed"))
      << log_since(mark);
  EXPECT_TRUE(log_shows(mark, "could not find task " + std::to_string(id), 10));
}

TEST_F(MuxWait, ZeroTimeoutWaitsWithoutLimitAfterTheWake) {
  fs_settings.timeout = 0;
  peer_clear_requests(peer);
  size_t mark = log_mark();
  EXPECT_EQ(slow(1500), 1500u);
  uint64_t id = id_of_slow(1500);
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr(first_timeout_line(id)));
  EXPECT_THAT(log, Not(HasSubstr("second timeout")));
}

// The result arrives inside the final wait but its payload only after the
// waiter gave up: the task was taken, so the waiter logs "task not", stays
// until the delivery has happened, releases it and returns none. The stream
// is in step afterwards.
TEST_F(MuxWait, WaiterThatGivesUpDuringItsDeliveryWaitsForIt) {
  fs_settings.timeout = 1;  // the final wait runs from FIRST_MS to FIRST_MS + 1000
  const size_t len = 50000;
  set_handler([this](peer_conn* c, const peer_request& r) {
    if (r.cmd != "trickle") return peer_default_handler(c, r);
    peer_value v = peer_answer(r);
    v.set("data", peer_value::data(len));
    std::string bytes(len, 'p');
    answers.after_ms(800, [c, v, bytes] { peer_conn_ops::send(c, v, bytes.substr(0, len / 2)); });
    answers.after_ms(2000, [c, bytes] { peer_conn_ops::send_raw(c, bytes.data() + len / 2, len - len / 2); });
  });
  peer_clear_requests(peer);
  size_t mark = log_mark();
  int32_t cid = current_connectionid();
  api_result* r = do_cmd_str("trickle", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(r, nullptr);
  api_free_result(r);
  std::vector<peer_request> reqs = requests_of("trickle");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "do_cmd",
                           "##### Do-cmd trickle, " + std::to_string(reqs[0].num("id")) + " second timeout, task not"))
      << log_since(mark);

  answers.finish();
  r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  EXPECT_EQ(current_connectionid(), cid);
}

// ---- The staged wait itself ------------------------------------------------

// A condition that a thread of the test makes true (or only signals) later,
// and a wake step that counts its calls.
struct staged {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cv = TARN_COND_INIT;
  bool ready GUARDED_BY(mu) = false;
  bool wake_goes_on = true;
  bool wake_makes_ready = false;
  std::atomic<int> wakes{0};
};

bool staged_ready(void* arg) {
  staged* s = static_cast<staged*>(arg);
  s->mu.assert_held();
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

TEST(StagedWait, StagesWakeAndLimits) {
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
      {"ready within the first stage", 1, 50, 0, true, false, true, 0},
      {"signals keep the first stage going", 1, 300, 40, true, false, true, 0},
      {"a wake that gives up ends the wait", 1, -1, 0, false, false, false, 1},
      {"the wake's own success counts", 1, -1, 0, false, true, true, 1},
      {"ready in the last stage", 1, 500, 0, true, false, true, 1},
      {"the last stage ends after timeout", 1, -1, 0, true, false, false, 1},
      {"timeout 0 waits beyond any limit", 0, 1600, 0, true, false, true, 1},
  };
  fs_settings.first_wait_ms = 100;
  for (const auto& c : cases) {
    fs_settings.timeout = c.timeout;
    staged s;
    s.wake_goes_on = c.wake_goes_on;
    s.wake_makes_ready = c.wake_makes_ready;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      auto start = std::chrono::steady_clock::now();
      while (!stop) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
        {
          tarn_lock_guard g(s.mu);
          if (c.ready_ms >= 0 && ms >= c.ready_ms) {
            s.ready = true;
            s.cv.broadcast();
            return;
          }
          if (c.signal_every_ms && ms % c.signal_every_ms < 5) s.cv.broadcast();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto start = std::chrono::steady_clock::now();
    bool got;
    {
      tarn_lock_guard g(s.mu);
      got = wait_in_stages(s.mu, s.cv, staged_ready, staged_wake, &s);
    }
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    changer.join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.wakes.load(), c.want_wakes) << c.name;
    if (!c.want && c.wake_goes_on) {
      EXPECT_GE(took, std::chrono::milliseconds(100 + 1000 * c.timeout)) << c.name;
    }
  }
  fs_settings.first_wait_ms = 3000;
  fs_settings.timeout = 30;
}

}  // namespace
