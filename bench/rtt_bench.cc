// Round trips to the service on one plain connection of its own: a blocking
// loop of "nop" requests (one request, then its answer), and the same
// requests pipelined WINDOW at a time (what a multiplexer can reach on one
// connection). Prints key=value lines: rtt_us, blocking_per_s,
// pipelined_per_s. Used by bench/write.sh to show the bound that the write
// flow control's bytes in flight put on throughput (bytes / round trip).
// Usage: rtt_bench [COUNT [WINDOW]]   (the service on port 80 of the API host)
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "lib/binapi/binapi.h"

namespace {

double now_s() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// One "nop" with an "id"; with readres, waits for and checks its answer.
bool nop(api_socket* s, uint64_t id, bool readres) {
  api_param p[] = {P_NUM("id", id)};
  api_result* r = do_send_command(s, "nop", 3, p, 1, API_NO_PAYLOAD, readres ? 1 : 0);
  if (!r) return false;
  if (!readres) return r == API_SENT;
  api_result* rc = find_res_quiet(r, "result");
  bool ok = rc && rc->type == API_NUMBER && rc->value.num == 0;
  api_free_result(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 20000;
  long window = argc > 2 ? atol(argv[2]) : 32;
  if (count <= 0 || window <= 0) {
    fprintf(stderr, "usage: rtt_bench [COUNT [WINDOW]]\n");
    return 2;
  }
  api_socket* s = api_connect();
  if (!s) {
    fprintf(stderr, "rtt_bench: cannot connect to the service\n");
    return 1;
  }
  uint64_t id = 1;
  for (int i = 0; i < 100; i++) {  // warm up
    if (!nop(s, id++, true)) {
      fprintf(stderr, "rtt_bench: nop failed\n");
      return 1;
    }
  }
  double t0 = now_s();
  for (long i = 0; i < count; i++) {
    if (!nop(s, id++, true)) {
      fprintf(stderr, "rtt_bench: nop failed\n");
      return 1;
    }
  }
  double blocking = now_s() - t0;

  t0 = now_s();
  for (long done = 0; done < count; done += window) {
    long n = count - done < window ? count - done : window;
    for (long i = 0; i < n; i++) {
      if (!nop(s, id++, false)) {
        fprintf(stderr, "rtt_bench: send failed\n");
        return 1;
      }
    }
    for (long i = 0; i < n; i++) {
      api_result* r = get_result(s);
      if (!r) {
        fprintf(stderr, "rtt_bench: no answer\n");
        return 1;
      }
      api_free_result(r);
    }
  }
  double pipelined = now_s() - t0;
  api_close(s);
  printf("rtt_us=%.1f\n", blocking / static_cast<double>(count) * 1e6);
  printf("blocking_per_s=%.0f\n", static_cast<double>(count) / blocking);
  printf("pipelined_per_s=%.0f\n", static_cast<double>(count) / pipelined);
  return 0;
}
