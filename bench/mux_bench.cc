// Round trips per second through the request multiplexer on one data
// connection, next to plain request/answer loops on connections of their own
// in the same run. tarnd runs in this process on a scratch data directory;
// the data connection is logged in with a token and the daemon's own receive
// thread routes the results, as in the multiplexer's tests but against the
// real service. Each phase sends "nop" (the smallest command) for SECS
// seconds:
//   - a blocking loop: one request, then its answer (the mark);
//   - a pipelined loop: WINDOW requests written, then their answers read
//     (the most one connection gives without any routing);
//   - do_cmd waiting commands from 1, 4 and 16 threads;
//   - do_cmd callback commands kept WINDOW in flight from one thread.
//
// Usage (as root, inside tests/ns_run so that port 80 is free):
//   mux_bench [SECS [WINDOW]]      defaults: 2 seconds per phase, 64
// Prints figures and ratios; asserts nothing.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "service/tarnd.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/startup/startup.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "mux_bench: %s\n", what);
  exit(1);
}

uint64_t num_of(const api_result* r, const char* key) {
  const api_result* v = r ? find_res_quiet(r, key) : nullptr;
  return v && v->type == API_NUMBER ? v->value.num : ~0ull;
}

api_socket* logged_in_connection(const std::string& token) {
  api_socket* s = api_connect();
  if (!s) die("cannot connect to the service on port 80");
  api_param p[] = {P_STR("auth", token.data(), token.size())};
  api_result* r = do_send_command(s, "userinfo", 8, p, 1, API_NO_PAYLOAD, 1);
  if (!r || num_of(r, "result") != 0) die("login with the token failed");
  api_free_result(r);
  return s;
}

// ---- Plain loops on a connection of their own ------------------------------

bool plain_nop(api_socket* s, uint64_t id, bool readres) {
  api_param p[] = {P_NUM("id", id)};
  api_result* r = do_send_command(s, "nop", 3, p, 1, API_NO_PAYLOAD, readres ? 1 : 0);
  if (!r) return false;
  if (!readres) return r == API_SENT;
  bool ok = num_of(r, "result") == 0 && num_of(r, "id") == id;
  api_free_result(r);
  return ok;
}

// Round trips per second of a blocking loop for secs seconds.
double blocking_loop(const std::string& token, double secs) {
  api_socket* s = logged_in_connection(token);
  uint64_t id = 1, n = 0;
  double t0 = now_s(), t = t0;
  while (t - t0 < secs) {
    for (int i = 0; i < 64; i++, n++)
      if (!plain_nop(s, id++, true)) die("blocking nop failed");
    t = now_s();
  }
  api_close(s);
  return static_cast<double>(n) / (t - t0);
}

// Round trips per second with `window` requests written before their
// answers are read.
double pipelined_loop(const std::string& token, double secs, long window) {
  api_socket* s = logged_in_connection(token);
  uint64_t id = 1, n = 0;
  double t0 = now_s(), t = t0;
  while (t - t0 < secs) {
    for (long i = 0; i < window; i++)
      if (!plain_nop(s, id + static_cast<uint64_t>(i), false)) die("pipelined send failed");
    for (long i = 0; i < window; i++) {
      api_result* r = get_result(s);
      if (!r || num_of(r, "id") != id + static_cast<uint64_t>(i)) die("pipelined answer wrong");
      api_free_result(r);
    }
    id += static_cast<uint64_t>(window);
    n += static_cast<uint64_t>(window);
    t = now_s();
  }
  api_close(s);
  return static_cast<double>(n) / (t - t0);
}

// ---- Through the multiplexer -----------------------------------------------

struct waiting_job {
  double until;
  uint64_t done = 0;
  uint64_t failed = 0;
};

void* waiting_worker(void* argp) {
  waiting_job* j = static_cast<waiting_job*>(argp);
  while (now_s() < j->until) {
    for (int i = 0; i < 16; i++) {
      api_result* r = do_cmd_str("nop", nullptr, 0, nullptr, 0, nullptr, nullptr);
      if (r && num_of(r, "result") == 0) {
        j->done++;
      } else {
        j->failed++;
      }
      api_free_result(r);
    }
  }
  return nullptr;
}

// Round trips per second of waiting commands from `threads` threads.
double waiting_phase(int threads, double secs, uint64_t* failed) {
  std::vector<waiting_job> jobs(static_cast<size_t>(threads));
  std::vector<pthread_t> ts(static_cast<size_t>(threads));
  double t0 = now_s();
  for (auto& j : jobs) j.until = t0 + secs;
  for (int i = 0; i < threads; i++)
    if (pthread_create(&ts[static_cast<size_t>(i)], nullptr, waiting_worker, &jobs[static_cast<size_t>(i)]) != 0)
      die("cannot start a worker thread");
  for (auto& t : ts) pthread_join(t, nullptr);
  double elapsed = now_s() - t0;
  uint64_t done = 0;
  for (auto& j : jobs) {
    done += j.done;
    *failed += j.failed;
  }
  return static_cast<double>(done) / elapsed;
}

// Callback commands: completions counted by the receive thread, the sender
// keeping the window full.
struct inflight {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cond = TARN_COND_INIT;
  uint64_t completed GUARDED_BY(mu) = 0;
  uint64_t failed GUARDED_BY(mu) = 0;
};

void nop_finished(void* arg, api_result* res) {
  inflight* f = static_cast<inflight*>(arg);
  bool ok = res && num_of(res, "result") == 0;
  tarn_lock_guard g(f->mu);
  f->completed++;
  if (!ok) f->failed++;
  f->cond.signal();
}

double callback_phase(double secs, long window, uint64_t* failed) {
  inflight f;
  uint64_t sent = 0;
  double t0 = now_s(), t = t0;
  while (t - t0 < secs) {
    for (int i = 0; i < 64; i++) {
      {
        tarn_lock_guard g(f.mu);
        while (sent - f.completed >= static_cast<uint64_t>(window)) f.cond.wait(f.mu);
      }
      do_cmd_str("nop", nullptr, 0, nullptr, 0, nop_finished, &f);  // none: the callback has run
      sent++;
    }
    t = now_s();
  }
  uint64_t completed;
  {
    tarn_lock_guard g(f.mu);
    while (f.completed < sent) f.cond.wait(f.mu);
    completed = f.completed;
    *failed += f.failed;
  }
  double elapsed = now_s() - t0;
  return static_cast<double>(completed) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? atof(argv[1]) : 2.0;
  long window = argc > 2 ? atol(argv[2]) : 64;
  if (secs <= 0 || window <= 0) {
    fprintf(stderr, "usage: mux_bench [SECS [WINDOW]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/mux_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("cannot make a scratch directory in /tmp");
  std::string dir = std::string(tmpl) + "/data";
  if (tarnd_add_user(dir, "bench", "bench password", 1ull << 30) != 0) die("cannot add the account");
  static std::string token = tarnd_new_token(dir, "bench");
  if (token.empty()) die("no token");
  tarnd_record_requests(false);  // a record of every request would be measured too
  tarnd_config cfg;
  cfg.data_dir = dir;
  if (!tarnd_start(cfg)) die("tarnd did not start (is port 80 free? run inside tests/ns_run)");

  // The daemon's data connection and its receive thread; a reconnection
  // would log in with the same token.
  auth = token.c_str();
  fs_settings.use_ssl = 0;
  sock = logged_in_connection(token);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t receiver;
  if (pthread_create(&receiver, &attr, receive_thread, nullptr) != 0) die("cannot start the receive thread");
  pthread_attr_destroy(&attr);
  for (double t0 = now_s(); datawakefd.load() < 0;) {
    if (now_s() - t0 > 10) die("the receive thread did not start");
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  int32_t cid0;
  {
    tarn_lock_guard g(indexlock);
    cid0 = connectionid;
  }

  printf("mux_bench: %.1f s per phase, window %ld, one data connection\n", secs, window);
  fflush(stdout);
  double blocking = blocking_loop(token, secs);
  double pipelined = pipelined_loop(token, secs, window);
  uint64_t failed = 0;
  static const int thread_counts[] = {1, 4, 16};
  double waiting[3];
  for (int i = 0; i < 3; i++) waiting[i] = waiting_phase(thread_counts[i], secs, &failed);
  double callbacks = callback_phase(secs, window, &failed);
  // The mark once more at the end: the machine is shared, so the better of
  // the two is the fairer one.
  double blocking2 = blocking_loop(token, secs);
  if (blocking2 > blocking) blocking = blocking2;

  int32_t cid1;
  {
    tarn_lock_guard g(indexlock);
    cid1 = connectionid;
  }

  printf("%-44s %12s %12s %16s\n", "", "per second", "us each", "ratio to blocking");
  printf("%-44s %12.0f %12.1f %16s\n", "plain blocking loop (best of 2)", blocking, 1e6 / blocking, "1.00");
  char label[64];
  snprintf(label, sizeof label, "plain pipelined loop, %ld in flight", window);
  printf("%-44s %12.0f %12.1f %16.2f\n", label, pipelined, 1e6 / pipelined, pipelined / blocking);
  for (int i = 0; i < 3; i++) {
    snprintf(label, sizeof label, "do_cmd waiting, %d thread%s", thread_counts[i],
             thread_counts[i] == 1 ? "" : "s");
    printf("%-44s %12.0f %12.1f %16.2f\n", label, waiting[i], 1e6 / waiting[i], waiting[i] / blocking);
  }
  snprintf(label, sizeof label, "do_cmd callbacks, %ld in flight", window);
  printf("%-44s %12.0f %12.1f %16.2f\n", label, callbacks, 1e6 / callbacks, callbacks / blocking);
  printf("blocking_per_s=%.0f pipelined_per_s=%.0f waiting1_per_s=%.0f waiting4_per_s=%.0f "
         "waiting16_per_s=%.0f callbacks_per_s=%.0f waiting16_ratio=%.2f\n",
         blocking, pipelined, waiting[0], waiting[1], waiting[2], callbacks, waiting[2] / blocking);
  if (failed || cid1 != cid0)
    printf("note: %lu commands failed, %d reconnection(s) during the run\n",
           static_cast<unsigned long>(failed), cid1 - cid0);
  fflush(stdout);
  // The receive thread never ends: leave without stopping the service under
  // it (it would reconnect and retry meanwhile).
  std::string rm = "rm -rf '" + std::string(tmpl) + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "mux_bench: could not remove %s\n", tmpl);
  _exit(0);
}
