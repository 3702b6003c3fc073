// A peer that goes silent: an idle connection is only polled, silence with
// tasks pending reconnects and cancels them oldest first, and a wake whose
// "nop" probe is never answered reconnects as well, and logins that are never
// answered neither hold senders nor follow each other at once. The stall limit (10
// seconds) and the first wait (3 seconds) are shortened to STALL_MS and
// FIRST_MS where they run in real time.
#include <gmock/gmock.h>

#include "tarn/multiplexer/mux_testenv.h"

using namespace muxtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const uint64_t STALL_MS = 400;
const uint64_t FIRST_MS = 300;

// Answers the login only; everything else, "nop" included, goes unanswered.
void silent_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "userinfo") peer_default_handler(c, r);
}

class MuxStall : public testing::Test {
 protected:
  void SetUp() override {
    start_env();
    ASSERT_TRUE(peer);
    fs_settings.stall_ms = STALL_MS;
    fs_settings.first_wait_ms = FIRST_MS;
    set_handler(silent_handler);
  }
  void TearDown() override {
    set_handler(nullptr);
    EXPECT_TRUE(wait_for(idle, 30));
    fs_settings.stall_ms = 10000;
    fs_settings.first_wait_ms = 3000;
  }
};

TEST_F(MuxStall, SilenceWithTasksPendingReconnectsAndCancelsOldestFirst) {
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  size_t mark = log_mark();

  // Silence without tasks, longer than the stall limit and than one idle
  // poll, is no reason to reconnect.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(current_connectionid(), cid);

  peer_clear_requests(peer);
  call_record recs[3];
  for (auto& r : recs) ASSERT_EQ(do_cmd_str("hold", nullptr, 0, nullptr, 0, record_finished, &r), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return recs[0].calls && recs[1].calls && recs[2].calls; }, 30));
  for (auto& r : recs) {
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.had_result);
  }
  EXPECT_EQ(current_connectionid(), cid + 1);
  EXPECT_EQ(peer_connections(peer), conns + 1);

  std::vector<uint64_t> sent;
  for (const auto& r : requests_of("hold")) sent.push_back(r.num("id"));
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr("read socket timeouted, reconnecting"));
  EXPECT_EQ(cancelled_ids(log), sent);
}

// The first wait runs its own 3 s on the daemon's clock, moved by the test
// until the wake begins; the probe's wait (stall_ms) is the receive
// thread's and runs in real time.
TEST_F(MuxStall, UnansweredProbeAfterAWakeReconnectsAndTheWaiterGetsNone) {
  fs_settings.first_wait_ms = 3000;
  tarn_clock_make_movable();
  int32_t cid = current_connectionid();
  size_t mark = log_mark();
  peer_clear_requests(peer);
  api_result* r = reinterpret_cast<api_result*>(1);
  std::thread waiter([&] { r = do_cmd_str("hold", nullptr, 0, nullptr, 0, nullptr, nullptr); });
  ASSERT_TRUE(wait_for([] { return requests_of("hold").size() == 1; }, 20));
  auto woken = [&] { return log_since(mark).find("first timeout, try to wake") != std::string::npos; };
  for (int i = 0; i < 1000 && !woken(); i++) {
    tarn_clock_advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waiter.join();
  EXPECT_EQ(r, nullptr);
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr("first timeout, try to wake"));
  EXPECT_THAT(log, HasSubstr("wake message received, calling reconnect_if_needed"));
  EXPECT_THAT(log, HasSubstr("reconnecting data because socket timeouted"));
  EXPECT_THAT(log, Not(HasSubstr("second timeout"))) << "the cancellation delivered none to the waiter";
  EXPECT_EQ(current_connectionid(), cid + 1);
}

// A service that accepts connections and never answers, not even the login:
// each attempt ends after the login's wait (stall_ms, here 1 s), the
// attempts are spaced by the growing pauses, and between them every sender
// fails at once instead of waiting for the locks the reconnection holds.
TEST_F(MuxStall, UnansweredLoginsAreBoundedAndSpacedAndHoldNoSender) {
  set_handler([](peer_conn*, const peer_request&) {});
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  size_t mark = log_mark();
  peer_drop_all(peer);
  ASSERT_TRUE(log_shows(mark, "cancel_all_and_reconnect - failed to login", 10));
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "cancel_all_and_reconnect",
                           "cancel_all_and_reconnect - failed to login"));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; i++) {
    auto c0 = std::chrono::steady_clock::now();
    api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    EXPECT_EQ(r, nullptr);
    api_free_result(r);
    // At most the rest of one attempt (the login's wait) and no staged wait.
    EXPECT_LT(secs, 2.5) << "command " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(6000));
  // Attempts of 1 s each, with pauses from 0.05 s doubling: a handful, not
  // one after the other.
  int attempts = peer_connections(peer) - conns;
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 7);
  set_handler(silent_handler);
  EXPECT_TRUE(wait_for([&] { return current_connectionid() == cid + 1; }, 40));
}

}  // namespace
