// Round trips per second through the request multiplexer against an
// in-process tarnd on loopback: "nop" as waiting commands from 1, 4 and 16
// threads and as callback commands kept in flight, printed next to a plain
// blocking request/answer loop on a connection of its own, measured in the
// same run. Both connections log in first, as every client of the service
// does. Prints key=value lines.
// Usage: tests/ns_run build/bench/mux_bench [COUNT]   (needs port 80: run it
// in a namespace of its own)
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_wire.h"
#include "lib/binapi/binapi.h"
#include "service/tarnd.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"

namespace {

double now_s() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool answered_ok(api_result* r) {
  api_result* rc = r ? find_res_quiet(r, "result") : nullptr;
  return rc && rc->type == API_NUMBER && rc->value.num == 0;
}

double blocking_loop(long count, const std::string& token) {
  api_socket* s = bench_login(token);
  if (!s) return 0;
  double t0 = now_s();
  for (long i = 0; i < count; i++) {
    api_param p[] = {P_NUM("id", i + 1)};
    api_result* r = do_send_command(s, API_CMD("nop"), p, 1, API_NO_PAYLOAD, 1);
    bool ok = answered_ok(r);
    api_free_result(r);
    if (!ok) return 0;
  }
  double dt = now_s() - t0;
  api_close(s);
  return count / dt;
}

double waiting(long count, int threads) {
  std::atomic<long> failed{0};
  std::vector<std::thread> ts;
  double t0 = now_s();
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      for (long i = 0; i < count / threads; i++) {
        api_result* r = do_cmd_str("nop", nullptr, 0, nullptr, 0, nullptr, nullptr);
        if (!answered_ok(r)) failed++;
        api_free_result(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  double dt = now_s() - t0;
  return failed ? 0 : (count / threads) * threads / dt;
}

std::atomic<long> in_flight{0};
std::atomic<long> done_ok{0};

void nop_finished(void*, api_result* r) {
  if (answered_ok(r)) done_ok++;
  in_flight--;
}

double callbacks(long count, long window) {
  done_ok = 0;
  double t0 = now_s();
  for (long i = 0; i < count; i++) {
    while (in_flight.load() >= window) std::this_thread::yield();
    in_flight++;
    do_cmd_str("nop", nullptr, 0, nullptr, 0, nop_finished, nullptr);
  }
  while (in_flight.load() > 0) std::this_thread::yield();
  double dt = now_s() - t0;
  return done_ok == count ? count / dt : 0;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 20000;
  if (count < 16) {
    fprintf(stderr, "usage: mux_bench [COUNT]   (COUNT at least 16)\n");
    return 2;
  }
  char dir[] = "/tmp/mux_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  tarnd_config cfg;
  cfg.data_dir = dir;
  if (tarnd_add_user(dir, "bench", "bench password", 1ull << 30) != 0) return 1;
  if (!tarnd_start(cfg)) return 1;
  tarnd_record_requests(false);

  static std::string token = tarnd_new_token(dir, "bench");
  auth = token.c_str();  // a reconnection logs in with it
  api_socket* s = bench_login(token);
  if (!s) {
    fprintf(stderr, "mux_bench: cannot connect to tarnd\n");
    return 1;
  }
  primary_lane->sock = s;
  pthread_t th;
  pthread_create(&th, nullptr, receive_thread, nullptr);
  pthread_detach(th);
  while (primary_lane->wakefd.load() < 0) usleep(1000);

  waiting(200, 1);  // warm up
  printf("blocking_loop_per_s=%.0f\n", blocking_loop(count, token));
  for (int t : {1, 4, 16}) printf("waiting_%d_threads_per_s=%.0f\n", t, waiting(count, t));
  for (long w : {16, 64, 256, 1024}) printf("callbacks_%ld_in_flight_per_s=%.0f\n", w, callbacks(count, w));
  // The daemon's threads are detached and never joined; end here.
  fflush(stdout);
  _exit(0);
}
