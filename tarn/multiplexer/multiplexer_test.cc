// The multiplexer against a scripted peer: ids and request shape, routing of
// results that come back out of order, callback tasks and the payloads they
// read on the receive thread, a dropped connection, refused connections and
// garbage after each login (with the pauses between attempts), a
// refused login during reconnection, need_reconnect, and a stress run with
// drops at random moments.
#include <fuse.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "lib/binapi/result_codes.h"
#include "tarn/multiplexer/mux_testenv.h"

using namespace muxtest;
using testing::HasSubstr;
using testing::Not;

namespace {

// What a child of a death test may print: anything but a sanitizer report.
const auto clean_stderr = testing::AllOf(Not(HasSubstr("Sanitizer")), Not(HasSubstr("runtime error")));

class Mux : public testing::Test {
 protected:
  void SetUp() override {
    start_env(LANES);
    ASSERT_TRUE(peer);
    set_handler(nullptr);
  }
  void TearDown() override {
    set_handler(nullptr);
    // The next test starts with every connection carrying commands again.
    EXPECT_TRUE(heal_all_lanes());
    EXPECT_TRUE(wait_for(idle, 20)) << "tasks left registered or completions still running";
  }
};

// ---- A fresh process: ids from 1, "id" first ------------------------------

[[noreturn]] void child_fail(const char* what) {
  fprintf(stderr, "child: %s\n", what);
  _exit(3);
}

[[noreturn]] void ids_child() {
  private_network();
  start_env();
  if (!peer || primary_lane->wakefd.load() < 0) child_fail("environment did not start");
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2; k++) {
        api_param p[2] = {P_STR("a", "xy", 2), P_NUM("b", 7)};
        api_result* r = do_cmd_str("probe", nullptr, 0, p, 2, nullptr, nullptr);
        if (!r || num_of(r, "result") != 0) failed++;
        api_free_result(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) child_fail("a command got no result");
  std::vector<peer_request> reqs = requests_of("probe");
  if (reqs.size() != 10) child_fail("not ten requests");
  std::set<uint64_t> ids;
  for (const auto& r : reqs) {
    if (r.params.size() != 3) child_fail("a request does not carry three parameters");
    if (r.params[0].name != "id" || r.params[0].type != 1) child_fail("\"id\" is not the first parameter");
    if (r.params[1].name != "a" || r.params[1].str != "xy") child_fail("caller's first parameter moved");
    if (r.params[2].name != "b" || r.params[2].num != 7) child_fail("caller's second parameter moved");
    ids.insert(r.params[0].num);
  }
  if (ids.size() != 10) child_fail("ids are not distinct");
  if (*ids.begin() != 1 || *ids.rbegin() != 10) child_fail("ids are not 1 to 10");
  _exit(0);
}

TEST(MuxFreshProcess, IdsStartAtOneAreConsecutiveAcrossThreadsAndComeFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ids_child(), testing::ExitedWithCode(0), clean_stderr);
}

// ---- A refused login during reconnection ends the process with 1 ----------

struct login_case {
  const char* name;
  std::function<peer_value(const peer_request&)> answer;
};

const login_case login_cases[] = {
    {"non-zero result",
     [](const peer_request& r) {
       peer_value v = peer_answer(r, RC_LOGIN_FAILED);
       v.set("error", peer_value::str("Log in failed."));
       return v;
     }},
    {"no result key", [](const peer_request&) { return peer_value::hash({{"auth", peer_value::str("x")}}); }},
    {"result not a number", [](const peer_request&) { return peer_value::hash({{"result", peer_value::str("0")}}); }},
};

int login_case_index = 0;

[[noreturn]] void refused_login_child() {
  private_network();
  const login_case& lc = login_cases[login_case_index];
  set_handler([&lc](peer_conn* c, const peer_request& r) {
    if (r.cmd == "userinfo") {
      peer_conn_ops::send(c, lc.answer(r));
    } else if (r.cmd == "drop") {
      peer_conn_ops::drop(c);
    } else {
      peer_default_handler(c, r);
    }
  });
  start_env();
  if (!peer) child_fail("environment did not start");
  api_result* r = do_cmd_str("drop", nullptr, 0, nullptr, 0, nullptr, nullptr);
  api_free_result(r);
  sleep(20);
  _exit(5);  // the process should have ended inside the reconnection
}

TEST(MuxFreshProcess, RefusedLoginDuringReconnectionExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t i = 0; i < std::size(login_cases); i++) {
    SCOPED_TRACE(login_cases[i].name);
    login_case_index = static_cast<int>(i);
    size_t mark = log_mark();
    EXPECT_EXIT(refused_login_child(), testing::ExitedWithCode(1), clean_stderr);
    EXPECT_TRUE(has_log_line(log_since(mark), "ERROR", "cancel_all_and_reconnect",
                             "cancel_all_and_reconnect - problem on login, exiting"))
        << log_since(mark);
  }
}

// ---- Routing ----------------------------------------------------------------

TEST_F(Mux, ResultsOutOfOrderReachTheirOwnTasks) {
  const int W = 8, C = 8, N = W + C;
  std::mutex mu;
  std::vector<std::pair<peer_conn*, peer_request>> held;
  set_handler([&](peer_conn* c, const peer_request& r) {
    if (r.cmd != "echo") return peer_default_handler(c, r);
    std::lock_guard<std::mutex> g(mu);
    held.emplace_back(c, r);
    if (static_cast<int>(held.size()) < N) return;
    // Newest first: the reverse of the order they were sent in.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      peer_value v = peer_answer(it->second);
      v.set("value", peer_value::num(it->second.num("v")));
      peer_conn_ops::send(it->first, v);
    }
  });

  std::vector<call_record> recs(C);
  std::vector<uint64_t> got(W, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < W; i++) {
    waiters.emplace_back([i, &got] {
      api_param p[1] = {P_NUM("v", 2000 + i)};
      api_result* r = do_cmd_str("echo", nullptr, 0, p, 1, nullptr, nullptr);
      got[i] = num_of(r, "value");
      api_free_result(r);
    });
  }
  for (int i = 0; i < C; i++) {
    api_param p[1] = {P_NUM("v", 1000 + i)};
    EXPECT_EQ(do_cmd_str("echo", nullptr, 0, p, 1, record_finished, &recs[i]), DO_CMD_SENT);
  }
  for (auto& t : waiters) t.join();
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(recs.begin(), recs.end(), [](const call_record& r) { return r.calls > 0; });
  }, 10));
  for (int i = 0; i < W; i++) EXPECT_EQ(got[i], 2000u + i) << "waiter " << i;
  for (int i = 0; i < C; i++) {
    EXPECT_EQ(recs[i].calls, 1) << "callback " << i;
    EXPECT_TRUE(recs[i].had_result);
    EXPECT_EQ(recs[i].value, 1000u + i);
    EXPECT_TRUE(recs[i].on_receiver) << "a callback with a result runs on the receive thread";
  }
}

// The callback contract seen from inside a callback: the task is off the
// list and counted in processingtask, taskslock and writelock are free (it
// can send again), and the result is released after it returns.
struct contract_probe {
  call_record rec;
  std::atomic<uint32_t> processing{0};
  std::atomic<bool> still_listed{true};
  call_record resent;
  std::atomic<bool> resend_sent{false};
};

void contract_finished(void* arg, api_result* res) {
  auto* p = static_cast<contract_probe*>(arg);
  if (res) {
    uint64_t id = num_of(res, "id");
    {
      tarn_lock_guard g(primary_lane->taskslock);  // a plain lock: held here, it would deadlock
      p->processing = primary_lane->processing;
      p->still_listed = primary_lane->tasks.count(id) != 0;
    }
    api_param q[1] = {P_NUM("v", 77)};
    p->resend_sent = do_cmd_str("echo", nullptr, 0, q, 1, record_finished, &p->resent) == DO_CMD_SENT;
  }
  record_finished(&p->rec, res);
}

TEST_F(Mux, CallbackRunsOffTheListCountedAndFreeToSendAgain) {
  set_handler([](peer_conn* c, const peer_request& r) {
    if (r.cmd != "echo") return peer_default_handler(c, r);
    peer_value v = peer_answer(r);
    v.set("value", peer_value::num(r.num("v")));
    peer_conn_ops::send(c, v);
  });
  contract_probe p;
  api_param q[1] = {P_NUM("v", 5)};
  ASSERT_EQ(do_cmd_str("echo", nullptr, 0, q, 1, contract_finished, &p), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return p.resent.calls > 0; }, 10));
  EXPECT_EQ(p.rec.calls, 1);
  EXPECT_EQ(p.rec.value, 5u);
  EXPECT_GE(p.processing, 1u);
  EXPECT_FALSE(p.still_listed);
  EXPECT_TRUE(p.resend_sent);
  EXPECT_EQ(p.resent.calls, 1);
  EXPECT_EQ(p.resent.value, 77u);
}

// ---- Payloads -----------------------------------------------------------------

uint8_t pattern(uint64_t i, uint8_t seed) { return static_cast<uint8_t>(i * 31 + seed); }

std::string payload_of(uint64_t len, uint8_t seed) {
  std::string s(len, '\0');
  for (uint64_t i = 0; i < len; i++) s[i] = static_cast<char>(pattern(i, seed));
  return s;
}

struct page_probe {
  call_record rec;
  uint64_t len = 0;
  uint8_t seed = 0;
  std::atomic<bool> bytes_ok{false};
};

// Reads the payload on the receive thread, as the page completions do.
void page_finished(void* arg, api_result* res) {
  auto* p = static_cast<page_probe*>(arg);
  if (res) {
    const api_result* d = find_res(res, "data");
    if (d && d->type == API_DATA && d->value.num == p->len) {
      std::vector<uint8_t> buf(p->len + 1);
      bool ok = read_payload(buf.data(), p->len);
      for (uint64_t i = 0; ok && i < p->len; i++) ok = buf[i] == pattern(i, p->seed);
      p->bytes_ok = ok;
    }
  }
  record_finished(&p->rec, res);
}

void payload_handler(peer_conn* c, const peer_request& r) {
  uint64_t len = r.num("len", 0);
  uint8_t seed = static_cast<uint8_t>(r.num("seed", 0));
  if (r.cmd == "page") {
    peer_value v = peer_answer(r);
    v.set("data", peer_value::data(len));
    peer_conn_ops::send(c, v, payload_of(len, seed));
  } else if (r.cmd == "junk") {
    // A result without an id and one for an id nobody has, each with a
    // payload, before the real answer.
    peer_conn_ops::send(c, peer_value::hash({{"result", peer_value::num(0)}, {"data", peer_value::data(len)}}),
                        payload_of(len, seed));
    peer_conn_ops::send(c,
                        peer_value::hash({{"id", peer_value::num(999999999)},
                                          {"result", peer_value::num(0)},
                                          {"data", peer_value::data(len)}}),
                        payload_of(len, seed));
    peer_conn_ops::send(c, peer_answer(r));
  } else {
    peer_default_handler(c, r);
  }
}

TEST_F(Mux, CallbacksReadTheirPayloadsOnTheReceiveThread) {
  set_handler(payload_handler);
  const uint64_t lens[] = {0, 1, 4096, 65543, 1 << 20};
  std::vector<page_probe> probes(std::size(lens));
  for (size_t i = 0; i < std::size(lens); i++) {
    probes[i].len = lens[i];
    probes[i].seed = static_cast<uint8_t>(i + 1);
    api_param p[2] = {P_NUM("len", lens[i]), P_NUM("seed", i + 1)};
    ASSERT_EQ(do_cmd_str("page", nullptr, 0, p, 2, page_finished, &probes[i]), DO_CMD_SENT);
  }
  // A waiting command right behind them: the stream stayed in step.
  api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(probes.begin(), probes.end(), [](const page_probe& p) { return p.rec.calls > 0; });
  }, 20));
  for (size_t i = 0; i < probes.size(); i++) {
    SCOPED_TRACE(lens[i]);
    EXPECT_EQ(probes[i].rec.calls, 1);
    EXPECT_TRUE(probes[i].rec.on_receiver);
    EXPECT_TRUE(probes[i].bytes_ok);
  }
}

// Payloads nobody reads: a waiting task's, a completion's that took none of
// it, and those of results without an id or for an unknown id. The receive
// thread consumes them and goes on.
TEST_F(Mux, PayloadsWithoutAReaderAreConsumedAndTheStreamStaysInStep) {
  set_handler(payload_handler);
  size_t mark = log_mark();
  int32_t cid = current_connectionid();

  api_param p[2] = {P_NUM("len", 70000), P_NUM("seed", 9)};
  api_result* r = do_cmd_str("page", nullptr, 0, p, 2, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);

  // A completion that reads none of its payload.
  call_record ignored;
  ASSERT_EQ(do_cmd_str("page", nullptr, 0, p, 2, record_finished, &ignored), DO_CMD_SENT);

  r = do_cmd_str("junk", nullptr, 0, p, 2, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);

  r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);

  EXPECT_EQ(ignored.calls, 1);
  EXPECT_TRUE(ignored.had_result);
  std::string log = log_since(mark);
  EXPECT_THAT(log, HasSubstr("dropping a payload of 70000 bytes that nobody reads"));
  EXPECT_THAT(log, HasSubstr("receive_thread - no ID, could be a nop or truncate"));
  EXPECT_THAT(log, HasSubstr("could not find task 999999999"));
  EXPECT_EQ(current_connectionid(), cid) << "no reconnection was needed";
}

// ---- Losing the connection ----------------------------------------------------

// Commands the peer never answers, and one on which it drops the connection.
void hold_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "hold") return;
  if (r.cmd == "drop") return peer_conn_ops::drop(c);
  peer_default_handler(c, r);
}

TEST_F(Mux, DroppedConnectionCancelsEveryPendingTaskOnceOldestFirst) {
  set_handler(hold_handler);
  peer_clear_requests(peer);
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  size_t mark = log_mark();

  call_record a, b, d;
  ASSERT_EQ(do_cmd_str("hold", nullptr, 0, nullptr, 0, record_finished, &a), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([] { return requests_of("hold").size() == 1; }, 5));
  std::atomic<bool> waiter_done{false};
  api_result* waited = reinterpret_cast<api_result*>(1);
  std::thread waiter([&] {
    waited = do_cmd_str("hold", nullptr, 0, nullptr, 0, nullptr, nullptr);
    waiter_done = true;
  });
  ASSERT_TRUE(wait_for([] { return requests_of("hold").size() == 2; }, 5));
  ASSERT_EQ(do_cmd_str("hold", nullptr, 0, nullptr, 0, record_finished, &b), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([] { return requests_of("hold").size() == 3; }, 5));
  ASSERT_EQ(do_cmd_str("drop", nullptr, 0, nullptr, 0, record_finished, &d), DO_CMD_SENT);

  ASSERT_TRUE(wait_for([&] { return waiter_done && a.calls && b.calls && d.calls; }, 20));
  waiter.join();
  EXPECT_EQ(waited, nullptr);
  for (call_record* c : {&a, &b, &d}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_FALSE(c->had_result);
  }
  EXPECT_EQ(current_connectionid(), cid + 1);
  EXPECT_EQ(peer_connections(peer), conns + 1);

  std::vector<uint64_t> sent;
  for (const auto& r : peer_requests(peer))
    if (r.cmd == "hold" || r.cmd == "drop") sent.push_back(r.num("id"));
  std::string log = log_since(mark);
  // The designed lines of the reconnection, each from its function.
  EXPECT_TRUE(has_log_line(log, "WARNING", "receive_thread", "get_result returned NULL, reconnecting")) << log;
  EXPECT_TRUE(has_log_line(log, "WARNING", "cancel_all_and_reconnect", "cancel_all_and_reconnect")) << log;
  EXPECT_TRUE(has_log_line(log, "WARNING", "cancel_tasks", "called")) << log;
  for (uint64_t id : sent)
    EXPECT_TRUE(has_log_line(log, "WARNING", "cancel_tasks", "cancelling task " + std::to_string(id) + "."));
  EXPECT_EQ(cancelled_ids(log), sent) << "cancelled oldest first, each once";

  // The new connection logged in with the token before anything else.
  std::vector<peer_request> reqs = peer_requests(peer);
  auto first_new = std::find_if(reqs.begin(), reqs.end(), [&](const peer_request& r) { return r.conn == conns + 1; });
  ASSERT_NE(first_new, reqs.end());
  EXPECT_EQ(first_new->cmd, "userinfo");
  EXPECT_EQ(first_new->str("auth"), TOKEN);

  // And it carries commands again.
  api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
}

// "later" is answered, with its "v", once release_later is set (it holds up
// its connection meanwhile); "hold" is never answered, "drop" drops.
std::atomic<bool> release_later{false};
void lanes_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "later") {
    while (!release_later.load()) usleep(1000);
    peer_value v = peer_answer(r);
    v.set("value", peer_value::num(r.num("v")));
    peer_conn_ops::send(c, v);
    return;
  }
  hold_handler(c, r);
}

// A drop of one of the data connections heals like a drop of the first:
// only its own tasks are cancelled, each callback once and without a result,
// only its connectionid moves, it logs in again with the token first, and
// the other connections' tasks are answered as if nothing had happened.
TEST_F(Mux, DroppedPooledConnectionCancelsOnlyItsOwnTasks) {
  set_handler(lanes_handler);
  release_later = false;
  peer_clear_requests(peer);
  int32_t cid[LANES];
  for (unsigned i = 0; i < LANES; i++) cid[i] = current_connectionid(i);
  int conns = peer_connections(peer);

  call_record later0, later2, held1, dropped1;
  api_param v0[] = {P_NUM("v", 100)}, v2[] = {P_NUM("v", 102)};
  ASSERT_EQ(do_cmd_on_str(&lanes[0], NO_GUARD, "later", nullptr, 0, v0, 1, record_finished, &later0), DO_CMD_SENT);
  ASSERT_EQ(do_cmd_on_str(&lanes[2], NO_GUARD, "later", nullptr, 0, v2, 1, record_finished, &later2), DO_CMD_SENT);
  ASSERT_EQ(do_cmd_on_str(&lanes[1], NO_GUARD, "hold", nullptr, 0, nullptr, 0, record_finished, &held1), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([] { return requests_of("hold").size() == 1 && requests_of("later").size() == 2; }, 5));
  ASSERT_EQ(do_cmd_on_str(&lanes[1], NO_GUARD, "drop", nullptr, 0, nullptr, 0, record_finished, &dropped1), DO_CMD_SENT);

  ASSERT_TRUE(wait_for([&] { return held1.calls && dropped1.calls; }, 20));
  EXPECT_FALSE(held1.had_result);
  EXPECT_FALSE(dropped1.had_result);
  EXPECT_EQ(later0.calls, 0);
  EXPECT_EQ(later2.calls, 0);
  EXPECT_EQ(current_connectionid(0), cid[0]);
  EXPECT_EQ(current_connectionid(1), cid[1] + 1);
  EXPECT_EQ(current_connectionid(2), cid[2]);
  ASSERT_TRUE(wait_for([&] { return peer_connections(peer) == conns + 1; }, 10));

  release_later = true;
  ASSERT_TRUE(wait_for([&] { return later0.calls && later2.calls; }, 10));
  EXPECT_EQ(later0.value, 100u);
  EXPECT_EQ(later2.value, 102u);
  for (call_record* c : {&later0, &later2, &held1, &dropped1}) EXPECT_EQ(c->calls, 1);

  // The new connection logged in with the token before anything else, and
  // the lane carries commands again.
  std::vector<peer_request> reqs = peer_requests(peer);
  auto first_new = std::find_if(reqs.begin(), reqs.end(), [&](const peer_request& r) { return r.conn == conns + 1; });
  ASSERT_NE(first_new, reqs.end());
  EXPECT_EQ(first_new->cmd, "userinfo");
  EXPECT_EQ(first_new->str("auth"), TOKEN);
  api_result* r = do_cmd_on_str(&lanes[1], NO_GUARD, "echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  EXPECT_TRUE(wait_for(idle, 10));
}

// The next login is held by the peer (up to 5 s, or until released); every
// other request is served as by hold_handler.
std::atomic<bool> hold_next_login{false};
std::atomic<bool> login_released{false};
std::atomic<bool> held_login_answered{false};
void slow_login_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "userinfo" && hold_next_login.exchange(false)) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!login_released.load() && std::chrono::steady_clock::now() < end) usleep(1000);
    held_login_answered = true;
  }
  hold_handler(c, r);
}

// One connection's reconnection whose login the service holds for seconds:
// commands and answers of the other connections go on meanwhile, and another
// connection's reconnection completes; the held one comes up once its login
// is answered.
TEST_F(Mux, ALoginHeldOnOneConnectionDelaysNoOther) {
  set_handler(slow_login_handler);
  login_released = false;
  held_login_answered = false;
  peer_clear_requests(peer);
  int32_t cid[LANES];
  for (unsigned i = 0; i < LANES; i++) cid[i] = current_connectionid(i);

  auto echo_ms = [](unsigned lane) {
    auto t0 = std::chrono::steady_clock::now();
    api_result* r = do_cmd_on_str(&lanes[lane], NO_GUARD, "echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    bool ok = num_of(r, "result") == 0;
    api_free_result(r);
    return ok ? ms : -1.0;
  };
  double normal = 0;
  for (int i = 0; i < 20; i++) normal = std::max(normal, echo_ms(0));

  hold_next_login = true;
  call_record dropped;
  ASSERT_EQ(do_cmd_on_str(&lanes[1], NO_GUARD, "drop", nullptr, 0, nullptr, 0, record_finished, &dropped), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([] { return !hold_next_login.load(); }, 10)) << "no login came";

  // While lane 1's login is held: lanes 0 and 2 answer waiting and callback
  // commands, and lane 2 reconnects.
  double during = 0;
  for (int i = 0; i < 20; i++) {
    double ms = echo_ms(i % 2 ? 2 : 0);
    ASSERT_GE(ms, 0.0);
    during = std::max(during, ms);
  }
  call_record cb;
  api_param v[] = {P_NUM("value", 5)};
  ASSERT_EQ(do_cmd_on_str(&lanes[0], NO_GUARD, "echo", nullptr, 0, v, 1, record_finished, &cb), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return cb.calls.load() == 1; }, 10));
  EXPECT_TRUE(cb.had_result);
  ASSERT_EQ(do_cmd_on_str(&lanes[2], NO_GUARD, "drop", nullptr, 0, nullptr, 0, record_finished, &dropped), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return current_connectionid(2) == cid[2] + 1; }, 10));
  EXPECT_GE(echo_ms(2), 0.0);
  EXPECT_FALSE(held_login_answered.load()) << "the other connections waited for the held login";
  printf("echo on a healthy connection: %.2f ms at most before, %.2f ms while another logs in\n", normal, during);

  login_released = true;
  ASSERT_TRUE(wait_for([&] { return current_connectionid(1) == cid[1] + 1; }, 10));
  EXPECT_GE(echo_ms(1), 0.0);
  EXPECT_EQ(current_connectionid(0), cid[0]);
  EXPECT_TRUE(wait_for(idle, 10));
}

void ask_reconnect_finished(void* arg, api_result* res) {
  if (res) primary_lane->need_reconnect = 1;
  record_finished(arg, res);
}

TEST_F(Mux, CallbackThatSetsNeedReconnectCausesExactlyOneReconnection) {
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  call_record rec;
  ASSERT_EQ(do_cmd_str("echo", nullptr, 0, nullptr, 0, ask_reconnect_finished, &rec), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return current_connectionid() == cid + 1; }, 10));
  // A round trip after it: any second reconnection would have come first.
  api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(current_connectionid(), cid + 1);
  EXPECT_EQ(peer_connections(peer), conns + 1);
  EXPECT_EQ(primary_lane->need_reconnect.load(), 0);
}

// A completion that re-sends on a connection that has just broken (as the
// page completions do after a failed payload read): its re-send is not
// failed at once on the dead connection; the task waits for the
// reconnection, which cancels it with the new connection up, and a re-send
// from there goes out on the new connection.
struct resend_chain {
  call_record first;
  std::atomic<bool> resend_returned_none{false};
  std::atomic<int> resend_ran_inline{-1};
  call_record second;           // the re-send made on the broken connection
  std::atomic<int32_t> second_connid{-1};
  call_record third;            // sent by the second's cancelled completion
};
resend_chain* chain;

void chain_third_finished(void* arg, api_result* res) { record_finished(arg, res); }

void chain_second_finished(void* arg, api_result* res) {
  chain->second_connid = current_connectionid();
  if (!res) do_cmd_str("echo", nullptr, 0, nullptr, 0, chain_third_finished, &chain->third);
  record_finished(arg, res);
}

void chain_first_finished(void* arg, api_result* res) {
  if (res) {
    // The connection breaks under this completion: every write now fails.
    shutdown(primary_lane->sock.load()->fd, SHUT_WR);
    api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, chain_second_finished, &chain->second);
    chain->resend_returned_none = r == nullptr;
    chain->resend_ran_inline = chain->second.calls.load();
  }
  record_finished(arg, res);
}

TEST_F(Mux, ResendFromACompletionOnABrokenConnectionWaitsForTheNewOne) {
  resend_chain c;
  chain = &c;
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  ASSERT_EQ(do_cmd_str("echo", nullptr, 0, nullptr, 0, chain_first_finished, &c.first), DO_CMD_SENT);
  ASSERT_TRUE(wait_for([&] { return c.third.calls > 0; }, 20));
  EXPECT_TRUE(c.resend_returned_none);
  EXPECT_EQ(c.resend_ran_inline, 0) << "the failed re-send's callback ran at once, on the dead connection";
  EXPECT_EQ(c.second.calls, 1);
  EXPECT_FALSE(c.second.had_result);
  EXPECT_TRUE(c.second.on_receiver);
  EXPECT_EQ(c.second_connid, cid + 1) << "cancelled after the new connection was up";
  EXPECT_EQ(c.third.calls, 1);
  EXPECT_TRUE(c.third.had_result) << "the re-send from the cancellation went out on the new connection";
  EXPECT_EQ(current_connectionid(), cid + 1);
  EXPECT_EQ(peer_connections(peer), conns + 1);
  chain = nullptr;
}

// The most attempts that the backoff lets start within `ms` of the first:
// every pause is at least half its delay, the delays double from lo to hi.
int backoff_attempt_bound(uint64_t ms, uint64_t lo, uint64_t hi) {
  int n = 1;  // the first goes at once
  uint64_t t = 0, d = lo;
  for (;;) {
    t += d - d / 2;
    if (t > ms) return n;
    n++;
    d = d >= hi / 2 ? hi : d * 2;
  }
}

// A service that logs in and then sends garbage: every connection breaks at
// once. The reconnections are spaced by the backoff (a busy loop made
// thousands a second), senders fail at once meanwhile, and once a connection
// has worked, the next break is mended at once again.
TEST_F(Mux, GarbageAfterEachLoginIsRetriedWithGrowingPausesThatStartOverOnceItWorks) {
  fs_settings.reconnect_max_ms = 1000;
  set_handler([](peer_conn* c, const peer_request& r) {
    peer_default_handler(c, r);
    // An invalid tag where the next result's value should start.
    if (r.cmd == "userinfo") peer_conn_ops::send_raw(c, "\x01\x00\x00\x00\x15", 5);
  });
  int32_t cid = current_connectionid();
  int conns = peer_connections(peer);
  size_t mark = log_mark();
  auto t0 = std::chrono::steady_clock::now();
  peer_drop_all(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto c0 = std::chrono::steady_clock::now();
  api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(r, nullptr);
  api_free_result(r);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count(), 2.0);
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(4000));
  // Every data connection tries on its own.
  int made = peer_connections(peer) - conns;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(made, 4);
  EXPECT_LE(made, (backoff_attempt_bound(static_cast<uint64_t>(secs * 1000), 100, 1000) + 1) *
                      static_cast<int>(LANES));
  EXPECT_GT(count_of(log_since(mark), "get_result returned NULL, reconnecting"), 3u);

  // The service mends: every connection comes back by itself within one
  // pause.
  set_handler(nullptr);
  for (unsigned l = 0; l < LANES; l++) {
    ASSERT_TRUE(wait_for([&] {
      api_result* a = do_cmd_on_str(&lanes[l], NO_GUARD, "echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
      bool ok = num_of(a, "result") == 0;
      api_free_result(a);
      return ok;
    }, 10)) << l;
  }
  // It worked: a break now is mended without a pause, though the pauses
  // would now start at 2 s.
  fs_settings.reconnect_min_ms = 2000;
  fs_settings.reconnect_max_ms = 2000;
  cid = current_connectionid();
  auto b0 = std::chrono::steady_clock::now();
  peer_drop_all(peer);
  ASSERT_TRUE(wait_for([&] { return current_connectionid() == cid + 1; }, 10));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count(), 0.9);
  fs_settings.reconnect_min_ms = 100;
  fs_settings.reconnect_max_ms = 30000;
}

// Nothing listens (a service that restarts): connects are refused, and the
// attempts come on pauses that grow from 0.1 s to at most 1 s (not up to
// reconnect_max_ms, 30 s here). A waiting command outside an operation of
// the mount fails at once; a callback command is left to the reconnection,
// which completes it without a result once the service is back (its sender
// re-sends it there), never inside the sending call.
TEST_F(Mux, RefusedConnectionsAreRetriedOnShortPausesAndCallbacksWaitForTheReconnection) {
  // A connection that has worked: the first attempt after it goes at once.
  api_result* ok = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(num_of(ok, "result"), 0u);
  api_free_result(ok);
  int32_t cid = current_connectionid();
  size_t mark = log_mark();
  peer_stop(peer);
  peer = nullptr;
  ASSERT_TRUE(log_shows(mark, "cancel_all_and_reconnect - failed to connect", 10));
  // That line may come from another data connection's thread while the
  // first's has not yet seen its connection close: a send then still goes
  // out on the old one. The first's reconnection is under way once sock is
  // the placeholder (until a connection is logged in again).
  ASSERT_TRUE(wait_for([] { return primary_lane->sock.load()->fd < 0; }, 10));
  auto t0 = std::chrono::steady_clock::now();

  call_record rec;
  EXPECT_EQ(do_cmd_str("echo", nullptr, 0, nullptr, 0, record_finished, &rec), nullptr);
  // A waiting command gets none without the long waits.
  size_t m2 = log_mark();
  EXPECT_EQ(do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(count_of(log_since(m2), "first timeout"), 0u);

  // Retried on each data connection with pauses that grow from 0.1 s up to
  // 1 s, not in a busy loop and not 30 s apart.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3500));
  size_t tries = count_of(log_since(mark), "cancel_all_and_reconnect - failed to connect");
  EXPECT_TRUE(has_log_line(log_since(mark), "WARNING", "cancel_all_and_reconnect",
                           "cancel_all_and_reconnect - failed to connect"));
  EXPECT_GE(tries, 5u * LANES);
  EXPECT_LE(tries, (static_cast<size_t>(backoff_attempt_bound(3500, 100, REFUSED_PAUSE_MAX_MS)) + 1) * LANES);
  EXPECT_EQ(rec.calls.load(), 0) << "the callback waits for the reconnection";

  start_peer();
  ASSERT_TRUE(wait_for([&] { return current_connectionid() == cid + 1; }, 10));
  ASSERT_TRUE(wait_for([&] { return rec.calls.load() == 1; }, 10));
  EXPECT_FALSE(rec.had_result);
  EXPECT_FALSE(pthread_equal(rec.thread, pthread_self()));
  api_result* r = do_cmd_str("echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  // Long after, no second completion.
  EXPECT_EQ(rec.calls.load(), 1);
}

// ---- Stress -------------------------------------------------------------------

struct stress_slot {
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  uint64_t expect = 0;
};

void stress_finished(void* arg, api_result* res) {
  auto* s = static_cast<stress_slot*>(arg);
  if (res && num_of(res, "value") != s->expect) s->wrong++;
  s->calls++;
}

// Commands of every thread go out on all the data connections, which the
// peer drops at random moments.
TEST_F(Mux, SixteenThreadsWithDropsAtRandomMoments) {
  set_handler([](peer_conn* c, const peer_request& r) {
    if (r.cmd != "work") return peer_default_handler(c, r);
    peer_value v = peer_answer(r);
    v.set("value", peer_value::num(r.num("v")));
    peer_conn_ops::send(c, v);
  });
  const int T = 16, K = 2000;
  std::vector<stress_slot> slots(T * K);
  std::atomic<int> wrong_waits{0}, got{0}, none{0}, finished{0};
  int32_t cid[LANES];
  for (unsigned l = 0; l < LANES; l++) cid[l] = current_connectionid(l);
  size_t mark = log_mark();

  std::vector<std::thread> workers;
  for (int t = 0; t < T; t++) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < K; k++) {
        int i = t * K + k;
        api_param p[1] = {P_NUM("v", i)};
        data_lane* lane = &lanes[(t + k) % LANES];
        if (k % 2) {
          slots[i].expect = i;
          do_cmd_on_str(lane, NO_GUARD, "work", nullptr, 0, p, 1, stress_finished, &slots[i]);
        } else {
          api_result* r = do_cmd_on_str(lane, NO_GUARD, "work", nullptr, 0, p, 1, nullptr, nullptr);
          if (!r) {
            none++;
          } else if (num_of(r, "value") != static_cast<uint64_t>(i)) {
            wrong_waits++;
          } else {
            got++;
          }
          api_free_result(r);
          slots[i].calls = 1;  // waiting slots count as done
        }
      }
      finished++;
    });
  }
  std::mt19937 rng(12345);
  int drops = 0;
  while (finished < T && drops < 8) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    peer_drop_all(peer);
    drops++;
  }
  bool done = wait_for([&] { return finished == T; }, 300);
  if (!done) {
    ADD_FAILURE() << "a waiter hangs";
    std::abort();
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(slots.begin(), slots.end(), [](const stress_slot& s) { return s.calls > 0; });
  }, 30)) << "a callback never ran";
  int twice = 0, wrong = 0;
  for (auto& s : slots) {
    twice += s.calls > 1;
    wrong += s.wrong;
  }
  EXPECT_EQ(twice, 0) << "callbacks ran more than once";
  EXPECT_EQ(wrong, 0) << "callbacks got another task's result";
  EXPECT_EQ(wrong_waits, 0) << "waiters got another task's result";
  EXPECT_GT(got, 0);
  for (unsigned l = 0; l < LANES; l++) EXPECT_GE(current_connectionid(l), cid[l] + 1) << l;
  EXPECT_TRUE(wait_for(idle, 20)) << "tasks leaked";
  // A send that failed on a dropped connection is answered by the wake and
  // retried on the new one; it never waits out a whole wake cycle.
  EXPECT_EQ(count_of(log_since(mark), "failed to send data"), 0u);
  peer_clear_requests(peer);
}

}  // namespace

// The mapping of the service's result codes to what the calls return: the
// named codes, a storage failure of the service as an I/O error, a limit as
// too many open files, a move into itself as invalid, and every other code
// as a refusal.
TEST(ConvertError, MapsEachCodeToItsErrno) {
  const struct {
    uint64_t code;
    int err;
  } cases[] = {
      {RC_BAD_NAME, -ENAMETOOLONG}, {RC_PARENT_MISSING, -ENOENT}, {RC_ACCESS, -EACCES},
      {RC_EXISTS, -EEXIST},         {RC_NO_FOLDER, -ENOENT},      {RC_NOT_EMPTY, -ENOTEMPTY},
      {RC_ROOT, -EBUSY},            {RC_QUOTA, -ENOSPC},          {RC_NO_FILE, -ENOENT},
      {RC_BAD_PATH, -ENOENT},       {RC_STORAGE_FAILED, -EIO},    {RC_WRITE_FAILED, -EACCES},
      {RC_DIFF_COMPACTED, -EACCES}, {RC_LOGIN_FAILED, -EACCES},
      // A descriptor limit of the service is what a program meets as "too
      // many open files"; a folder moved below itself is an invalid move.
      {RC_LIMIT, -EMFILE},          {RC_INTO_ITSELF, -EINVAL},
      {999999, -EACCES},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_error(c.code), c.err) << c.code;
}
