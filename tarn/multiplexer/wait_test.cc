// The three-stage wait of a waiting command against a peer that answers
// late: the first wait, the wake cycle, the final wait of `timeout` seconds
// (0: no limit), and a waiter that gives up while its delivery is under way.
// The first wait is shortened from 3 seconds to FIRST_MS and the peer's
// delays with it, so the stages keep their order.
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
  EXPECT_THAT(log_since(mark), HasSubstr("##### Do-cmd slow, " + std::to_string(id) + " second timeout, task removed"));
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
  EXPECT_THAT(log_since(mark),
              HasSubstr("##### Do-cmd trickle, " + std::to_string(reqs[0].num("id")) + " second timeout, task not"));

  answers.finish();
  r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  EXPECT_EQ(current_connectionid(), cid);
}

}  // namespace
