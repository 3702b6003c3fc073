// The rate of tree changes through the service: 1, 4 and 16 connections at
// once, each making a folder and deleting it again, one blocking request
// after the other, for SECS seconds per figure. Every answer waits until its
// change is on disk, and changes answered at the same moment share one sync,
// so the rate with many connections shows how well the syncs are grouped.
// tarnd runs in this process on a scratch data directory under BASE (give a
// folder on a real disk: on tmpfs a sync costs nothing).
//
// Usage (as root, inside tests/ns_run so that port 80 is free):
//   change_bench [BASE [SECS]]      defaults: /tmp, 2
// Prints figures; asserts nothing.
#include <stdlib.h>
#include <sys/vfs.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_wire.h"
#include "lib/binapi/binapi.h"
#include "service/tarnd.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "change_bench: %s\n", what);
  exit(1);
}

// Makes and deletes folders until `end`; the changes answered, or -1.
long churn(const std::string& token, int who, double end) {
  api_socket* s = bench_login(token);
  if (!s) return -1;
  long changes = 0;
  for (long i = 0; now_s() < end; i++) {
    std::string name = "c" + std::to_string(who) + "." + std::to_string(i);
    api_param mk[] = {P_NUM("folderid", 0), P_STR("name", name.data(), name.size())};
    api_result* r = do_send_command(s, API_CMD("createfolder"), mk, 2, API_NO_PAYLOAD, 1);
    const api_result* meta = r ? find_res_quiet(r, "metadata") : nullptr;
    uint64_t id = num_of(meta, "folderid");
    bool ok = num_of(r, "result") == 0 && id != ~0ull;
    api_free_result(r);
    if (!ok) {
      changes = -1;
      break;
    }
    api_param del[] = {P_NUM("folderid", id)};
    r = do_send_command(s, API_CMD("deletefolder"), del, 1, API_NO_PAYLOAD, 1);
    ok = num_of(r, "result") == 0;
    api_free_result(r);
    if (!ok) {
      changes = -1;
      break;
    }
    changes += 2;
  }
  api_close(s);
  return changes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  double secs = argc > 2 ? atof(argv[2]) : 2;
  if (secs <= 0) {
    fprintf(stderr, "usage: change_bench [BASE [SECS]]\n");
    return 2;
  }
  std::string tmpl = base + "/change_bench.XXXXXX";
  if (!mkdtemp(&tmpl[0])) die("cannot make a scratch directory");
  std::string dir = tmpl + "/data";
  if (tarnd_add_user(dir, "bench", "bench password", 1ull << 30) != 0) die("cannot add the account");
  std::string token = tarnd_new_token(dir, "bench");
  if (token.empty()) die("no token");
  tarnd_record_requests(false);
  tarnd_config cfg;
  cfg.data_dir = dir;
  if (!tarnd_start(cfg)) die("tarnd did not start (is port 80 free? run inside tests/ns_run)");
  struct statfs sf;
  bool on_tmpfs = statfs(tmpl.c_str(), &sf) == 0 && sf.f_type == 0x01021994;  // TMPFS_MAGIC
  printf("change_bench: createfolder + deletefolder, %.1f s per figure, data in %s%s\n", secs, dir.c_str(),
         on_tmpfs ? " (tmpfs)" : "");
  printf("%-36s %12s\n", "connections", "changes/s");
  for (int n : {1, 4, 16}) {
    std::vector<long> done(static_cast<size_t>(n), 0);
    std::vector<std::thread> ts;
    double t0 = now_s(), end = t0 + secs;
    for (int i = 0; i < n; i++) ts.emplace_back([&, i] { done[static_cast<size_t>(i)] = churn(token, i, end); });
    for (std::thread& t : ts) t.join();
    double t = now_s() - t0;
    long total = 0;
    for (long d : done) {
      if (d < 0) die("a change failed");
      total += d;
    }
    printf("%-36d %12.0f\n", n, static_cast<double>(total) / t);
    fflush(stdout);
  }
  tarnd_stop();
  if (system(("rm -rf '" + tmpl + "'").c_str()) != 0) {
  }
  return 0;
}
