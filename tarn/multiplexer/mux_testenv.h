// The environment of the multiplexer's tests: one scripted peer on port 80
// whose behaviour each test sets, three data connections to it with their
// receive threads, plus helpers to read the log, to wait with a deadline and to answer
// later from the peer's side.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/binapi.h"
#include "lib/log/log.h"
#include "tarn/multiplexer/internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"
#include "tests/peer_script.h"

// The scripted peer's connection threads live until the process ends (the
// peer is never stopped in the middle of a run, and a death test's child ends
// with it running); the daemon's own threads are detached. So thread leaks
// are not reported. One test source per executable includes this header.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace muxtest {

inline const char* const TOKEN = "mux-test-token";
inline const unsigned LANES = 3;  // data connections of the multiplexer test's environment

inline std::mutex handler_mu;
inline peer_handler handler;  // guarded by handler_mu; empty: peer_default_handler
inline peer_server* peer = nullptr;
inline pthread_t receiver;

inline void dispatch(peer_conn* c, const peer_request& r) {
  peer_handler h;
  {
    std::lock_guard<std::mutex> g(handler_mu);
    h = handler;
  }
  if (h) {
    h(c, r);
  } else {
    peer_default_handler(c, r);
  }
}

// The peer's behaviour from now on (empty: the default service).
inline void set_handler(peer_handler h) {
  std::lock_guard<std::mutex> g(handler_mu);
  handler = std::move(h);
}

inline bool wait_for(const std::function<bool()>& pred, int secs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void start_peer() {
  peer = peer_start(peer_options{}, dispatch);
  ASSERT_NE(peer, nullptr) << "cannot listen on port 80";
}

// Starts the peer, connects sock to it and starts the receive thread, once;
// with lanes above 1, as many data connections in all.
inline void start_env(unsigned lanes_wanted = 1) {
  static bool started = false;
  if (started) return;
  started = true;
  auth = TOKEN;
  fs_settings.use_ssl = 0;
  start_peer();
  api_socket* s = api_connect();
  ASSERT_NE(s, nullptr);
  // The kernel completes the connect before the peer's acceptor counts it.
  ASSERT_TRUE(wait_for([] { return peer_connections(peer) >= 1; }, 10));
  primary_lane->sock = s;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ASSERT_EQ(pthread_create(&receiver, &attr, receive_thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(wait_for([] { return primary_lane->wakefd.load() >= 0; }, 10));
  // More data connections, each with its receive thread.
  fs_settings.data_connections = lanes_wanted;
  ASSERT_TRUE(start_data_lanes());
  ASSERT_EQ(data_lanes_used(), lanes_wanted);
  ASSERT_TRUE(wait_for([] {
    for (unsigned i = 1; i < data_lanes_used(); i++)
      if (!lanes[i].up.load()) return false;
    return true;
  }, 10));
}

// For a child process of a death test: a network namespace of its own with
// the loopback up, so that its peer does not meet the parent's on port 80.
inline void private_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare");
    _exit(90);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(91);
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(92);
  close(s);
}

inline int32_t current_connectionid(unsigned lane = 0) {
  return lanes[lane].connectionid.load();
}

// Waits until every data connection carries a command again (which also
// lets its reconnection pauses start over).
inline bool heal_all_lanes() {
  for (unsigned l = 0; l < data_lanes_used(); l++) {
    bool ok = wait_for([l] {
      api_result* a = do_cmd_on(&lanes[l], NO_GUARD, API_CMD("echo"), nullptr, 0, nullptr, 0, nullptr, nullptr);
      bool answered = a && a != DO_CMD_SENT && find_res_quiet(a, "result");
      api_free_result(a);
      return answered;
    }, 20);
    if (!ok) return false;
  }
  return true;
}

// No task registered and no completion running.
inline bool idle() { return tasks_idle(); }

// No task registered (one taken by a receive thread may still be completing).
inline bool no_task_registered() {
  for (unsigned i = 0; i < DATA_LANES_MAX; i++) {
    tarn_lock_guard g(lanes[i].taskslock);
    if (!lanes[i].tasks.empty()) return false;
  }
  return true;
}

inline std::string log_text() {
  std::ifstream f(TARN_LOG_PATH);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// The log written since a mark taken with log_mark().
inline size_t log_mark() { return log_text().size(); }
inline std::string log_since(size_t mark) {
  std::string t = log_text();
  return mark < t.size() ? t.substr(mark) : std::string();
}

// Whether text holds a line at `level` from function `func` whose message
// is exactly `message` (the designed lines are matched whole).
inline bool has_log_line(const std::string& text, const char* level, const std::string& func,
                         const std::string& message) {
  const std::string tail = " (function " + func + "): " + message + "\n";
  const std::string lvl = std::string(" ") + level + ": ";
  for (size_t p = text.find(tail); p != std::string::npos; p = text.find(tail, p + 1)) {
    size_t start = text.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    if (text.substr(start, p - start).find(lvl) != std::string::npos) return true;
  }
  return false;
}

inline bool log_shows(size_t mark, const std::string& needle, int secs) {
  return wait_for([&] { return log_since(mark).find(needle) != std::string::npos; }, secs);
}

// Answers given later from threads of their own; joined by finish().
struct later {
  std::mutex mu;
  std::vector<std::thread> threads;

  void after_ms(int ms, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu);
    threads.emplace_back([ms, fn] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      fn();
    });
  }
  void finish() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
  ~later() { finish(); }
};

// A number entry of a hash result, or ~0.
inline uint64_t num_of(const api_result* r, const char* key) {
  const api_result* v = r ? find_res_quiet(r, key) : nullptr;
  return v && v->type == API_NUMBER ? v->value.num : ~0ull;
}

// The requests of command `cmd` the peer received so far.
inline std::vector<peer_request> requests_of(const std::string& cmd) {
  std::vector<peer_request> out;
  for (auto& r : peer_requests(peer))
    if (r.cmd == cmd) out.push_back(r);
  return out;
}

// The ids of the "cancelling task %lu." lines in text, in order.
inline std::vector<uint64_t> cancelled_ids(const std::string& text) {
  std::vector<uint64_t> ids;
  const std::string key = "cancelling task ";
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
    ids.push_back(strtoull(text.c_str() + p + key.size(), nullptr, 10));
  return ids;
}

// A callback's record: how often it ran, with what and on which thread.
struct call_record {
  std::atomic<int> calls{0};
  std::atomic<bool> had_result{false};
  std::atomic<uint64_t> value{~0ull};
  std::atomic<bool> on_receiver{false};
  pthread_t thread{};
};

inline void record_finished(void* arg, api_result* res) {
  auto* c = static_cast<call_record*>(arg);
  c->had_result = res != nullptr;
  c->value = num_of(res, "value");
  c->on_receiver = pthread_equal(pthread_self(), receiver) != 0;
  c->thread = pthread_self();
  c->calls++;
}

}  // namespace muxtest
