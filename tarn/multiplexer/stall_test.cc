// A peer that goes silent: an idle connection is only polled, 10 seconds of
// silence with tasks pending reconnect and cancel them oldest first, and a
// wake whose "nop" probe is never answered reconnects as well.
#include <gmock/gmock.h>

#include "tarn/multiplexer/mux_testenv.h"

using namespace muxtest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Answers the login only; everything else, "nop" included, goes unanswered.
void silent_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "userinfo") peer_default_handler(c, r);
}

class MuxStall : public testing::Test {
 protected:
  void SetUp() override {
    start_env();
    ASSERT_TRUE(peer);
    set_handler(silent_handler);
  }
  void TearDown() override {
    set_handler(nullptr);
    EXPECT_TRUE(wait_for(idle, 30));
  }
};

TEST_F(MuxStall, SilenceWithTasksPendingReconnectsAndCancelsOldestFirst) {
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  size_t mark = log_mark();

  // Silence without tasks is no reason to reconnect.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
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

TEST_F(MuxStall, UnansweredProbeAfterAWakeReconnectsAndTheWaiterGetsNone) {
  int32_t cid = current_connectionid();
  size_t mark = log_mark();
  api_result* r = do_cmd_str("hold", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(r, nullptr);
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr("first timeout, try to wake"));
  EXPECT_THAT(log, HasSubstr("wake message received, calling reconnect_if_needed"));
  EXPECT_THAT(log, HasSubstr("reconnecting data because socket timeouted"));
  EXPECT_THAT(log, Not(HasSubstr("second timeout"))) << "the cancellation delivered none to the waiter";
  EXPECT_EQ(current_connectionid(), cid + 1);
}

}  // namespace
