// Throughput of file contents through the service's wire protocol on one
// connection, next to raw loopback TCP in the same run. tarnd runs in this
// process on a scratch data directory; a lib/binapi client logged in with a
// token pushes one file with "file_pwrite" and reads it back with
// "file_pread", DEPTH requests of PAGE bytes in flight: a sender thread keeps
// the window full while the main thread reads the results (and, for reads,
// the payload behind each). The raw mark moves the same bytes in the same
// write size over a plain socket pair on 127.0.0.1.
//
// Usage (as root, inside tests/ns_run so that port 80 is free):
//   [WIRE_BENCH_BASE=DIR] wire_bench [MIB [PAGE_KIB [DEPTH]]]
//   defaults: data under /tmp, 1024 MiB, 256 KiB, 16
// Prints figures and ratios; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_wire.h"
#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "service/tarnd.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "wire_bench: %s\n", what);
  exit(1);
}

// The bytes of the file: a pseudo-random pattern of PAGE bytes whose first
// eight bytes carry the page number, so that a page read back at the wrong
// offset is seen without comparing every byte inside the timed loop.
void fill_page(char* p, size_t len, uint64_t page) {
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<char>(x);
  }
  if (len >= 8) memcpy(p, &page, 8);
}

// ---- The window of requests in flight ---------------------------------------

struct window {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cond = TARN_COND_INIT;
  uint64_t done GUARDED_BY(mu) = 0;  // results received
  bool failed GUARDED_BY(mu) = false;
};

// What the sender thread sends: `pages` requests of one kind.
struct send_job {
  api_socket* s;
  window* w;
  bool write;  // file_pwrite with payload, else file_pread
  uint64_t fd;
  uint64_t pages;
  size_t page;
  uint64_t size;  // file size (the last page may be short)
  uint64_t depth;
  const char* payload;  // one page of the pattern (writes)
  std::atomic<bool> send_failed{false};
};

void* sender(void* argp) {
  send_job* j = static_cast<send_job*>(argp);
  std::vector<char> buf(j->write ? j->page : 0);
  for (uint64_t i = 0; i < j->pages; i++) {
    {
      tarn_lock_guard g(j->w->mu);
      while (i - j->w->done >= j->depth && !j->w->failed) j->w->cond.wait(j->w->mu);
      if (j->w->failed) return nullptr;
    }
    uint64_t off = i * j->page;
    size_t len = static_cast<size_t>(j->size - off < j->page ? j->size - off : j->page);
    if (j->write) {
      api_param p[] = {P_NUM("id", i), P_NUM("fd", j->fd), P_NUM("offset", off)};
      // The page number goes into the first bytes, as fill_page does.
      memcpy(buf.data(), j->payload, len);
      if (len >= 8) memcpy(buf.data(), &i, 8);
      if (do_send_command(j->s, "file_pwrite", 11, p, 3, len, 0) != API_SENT ||
          writeall(j->s, buf.data(), len) != 0) {
        j->send_failed = true;
        return nullptr;
      }
    } else {
      api_param p[] = {P_NUM("id", i), P_NUM("fd", j->fd), P_NUM("offset", off),
                       P_NUM("count", j->page)};
      if (do_send_command(j->s, "file_pread", 10, p, 4, API_NO_PAYLOAD, 0) != API_SENT) {
        j->send_failed = true;
        return nullptr;
      }
    }
  }
  return nullptr;
}

// Runs one pass (all pages written or read) and returns its seconds, or a
// negative number on failure.
double pass(send_job* j) {
  window w;
  j->w = &w;
  std::vector<char> in(j->page);
  pthread_t t;
  double t0 = now_s();
  if (pthread_create(&t, nullptr, sender, j) != 0) die("cannot start the sender thread");
  bool ok = true;
  for (uint64_t i = 0; i < j->pages && ok; i++) {
    api_result* r = get_result(j->s);
    if (!r || num_of(r, "result") != 0 || num_of(r, "id") != i) {
      fprintf(stderr, "wire_bench: bad answer to request %lu\n", static_cast<unsigned long>(i));
      ok = false;
    } else if (!j->write) {
      const api_result* d = find_res_quiet(r, "data");
      uint64_t off = i * j->page;
      uint64_t want = j->size - off < j->page ? j->size - off : j->page;
      if (!d || d->type != API_DATA || d->value.num != want ||
          readall(j->s, in.data(), want) != static_cast<ssize_t>(want)) {
        fprintf(stderr, "wire_bench: short data for page %lu\n", static_cast<unsigned long>(i));
        ok = false;
      } else if (want >= 8 && memcmp(in.data(), &i, 8) != 0) {
        fprintf(stderr, "wire_bench: page %lu read back wrong\n", static_cast<unsigned long>(i));
        ok = false;
      }
    }
    api_free_result(r);
    tarn_lock_guard g(w.mu);
    if (ok) {
      w.done = i + 1;
    } else {
      w.failed = true;
    }
    w.cond.signal();
  }
  double secs = now_s() - t0;
  // A sender stuck in a write to a service that stopped reading would never
  // come back to see the failure.
  if (!ok) shutdown(j->s->fd, SHUT_RDWR);
  pthread_join(t, nullptr);
  if (!ok || j->send_failed) return -1;
  return secs;
}

// ---- Raw loopback ----------------------------------------------------------

struct raw_job {
  int fd;
  uint64_t bytes;
  size_t chunk;
  const char* data;
  bool ok;
};

void* raw_sender(void* argp) {
  raw_job* j = static_cast<raw_job*>(argp);
  j->ok = true;
  for (uint64_t done = 0; done < j->bytes;) {
    size_t k = static_cast<size_t>(j->bytes - done < j->chunk ? j->bytes - done : j->chunk);
    for (size_t w = 0; w < k;) {
      ssize_t n = send(j->fd, j->data + w, k - w, MSG_NOSIGNAL);
      if (n <= 0) {
        j->ok = false;
        return nullptr;
      }
      w += static_cast<size_t>(n);
    }
    done += k;
  }
  return nullptr;
}

// Moves `bytes` from one end of a 127.0.0.1 connection to the other in writes
// of `chunk`; seconds, or negative on failure.
double raw_loopback(uint64_t bytes, size_t chunk, const char* data) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    die("cannot listen on 127.0.0.1");
  int cs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cs < 0 || connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  int as = accept(ls, nullptr, nullptr);
  if (as < 0) die("cannot accept");
  close(ls);
  int one = 1;  // as the wire client sets it
  setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(as, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  raw_job j{cs, bytes, chunk, data, false};
  std::vector<char> in(chunk);
  pthread_t t;
  double t0 = now_s();
  if (pthread_create(&t, nullptr, raw_sender, &j) != 0) die("cannot start the raw sender");
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = recv(as, in.data(), in.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  double secs = now_s() - t0;
  pthread_join(t, nullptr);
  close(cs);
  close(as);
  return got == bytes && j.ok ? secs : -1;
}

// Writes `bytes` into a new file in dir with pwrite, `chunk` at a time, with
// no network in between: what the storage under the service costs alone.
double local_pwrite(const std::string& dir, uint64_t bytes, size_t chunk, const char* data) {
  std::string path = dir + "/local_pwrite_mark";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  double t0 = now_s();
  bool ok = true;
  for (uint64_t done = 0; done < bytes && ok;) {
    size_t k = static_cast<size_t>(bytes - done < chunk ? bytes - done : chunk);
    ok = pwrite(fd, data, k, static_cast<off_t>(done)) == static_cast<ssize_t>(k);
    done += k;
  }
  double secs = now_s() - t0;
  close(fd);
  unlink(path.c_str());
  return ok ? secs : -1;
}

// ---- The service -----------------------------------------------------------

api_socket* logged_in_connection(const std::string& token) {
  api_socket* s = bench_login(token);
  if (!s) die("cannot connect to the service on port 80 and log in with the token");
  return s;
}

double mb_s(uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? atol(argv[1]) : 1024;
  long page_kib = argc > 2 ? atol(argv[2]) : 256;
  long depth = argc > 3 ? atol(argv[3]) : 16;
  if (mib <= 0 || page_kib <= 0 || depth <= 0) {
    fprintf(stderr, "usage: wire_bench [MIB [PAGE_KIB [DEPTH]]]\n");
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(mib) << 20;
  const size_t page = static_cast<size_t>(page_kib) << 10;
  const uint64_t pages = (size + page - 1) / page;

  // WIRE_BENCH_BASE puts the data on another file system (a real disk:
  // there a sync costs what it costs).
  const char* base = getenv("WIRE_BENCH_BASE");
  std::string tmpl_s = std::string(base && *base ? base : "/tmp") + "/wire_bench.XXXXXX";
  char* tmpl = &tmpl_s[0];
  if (!mkdtemp(tmpl)) die("cannot make a scratch directory");
  std::string dir = std::string(tmpl) + "/data";
  if (tarnd_add_user(dir, "bench", "bench password", 4 * size + (1ull << 30)) != 0)
    die("cannot add the account");
  std::string token = tarnd_new_token(dir, "bench");
  if (token.empty()) die("no token");
  tarnd_record_requests(false);  // a record of every request would be the bottleneck
  tarnd_config cfg;
  cfg.data_dir = dir;
  if (!tarnd_start(cfg)) die("tarnd did not start (is port 80 free? run inside tests/ns_run)");

  std::vector<char> pattern(page);
  fill_page(pattern.data(), page, 0);

  struct statfs sf;
  bool on_tmpfs = statfs(tmpl, &sf) == 0 && sf.f_type == 0x01021994;  // TMPFS_MAGIC
  printf("wire_bench: %lu MiB, %lu requests of %lu KiB, %ld in flight, data in %s%s\n",
         static_cast<unsigned long>(mib), static_cast<unsigned long>(pages),
         static_cast<unsigned long>(page_kib), depth, dir.c_str(), on_tmpfs ? " (tmpfs)" : "");
  fflush(stdout);

  double raw = raw_loopback(size, page, pattern.data());
  if (raw < 0) die("raw loopback transfer failed");

  api_socket* s = logged_in_connection(token);
  api_param op[] = {P_NUM("flags", 0x42), P_NUM("folderid", 0), P_STR("name", "big", 3)};
  api_result* r = do_send_command(s, API_CMD("file_open"), op, 3, API_NO_PAYLOAD, 1);
  if (!r || num_of(r, "result") != 0) die("file_open failed");
  uint64_t fd = num_of(r, "fd");
  api_free_result(r);

  send_job wj;
  wj.s = s;
  wj.write = true;
  wj.fd = fd;
  wj.pages = pages;
  wj.page = page;
  wj.size = size;
  wj.depth = static_cast<uint64_t>(depth);
  wj.payload = pattern.data();
  double wsecs = pass(&wj);
  if (wsecs < 0) die("file_pwrite pass failed");
  // The same writes again over bytes the file already holds: no new storage
  // to allocate on the service's side.
  double osecs = pass(&wj);
  if (osecs < 0) die("file_pwrite overwrite pass failed");

  send_job rj;
  rj.s = s;
  rj.write = false;
  rj.fd = fd;
  rj.pages = pages;
  rj.page = page;
  rj.size = size;
  rj.depth = static_cast<uint64_t>(depth);
  rj.payload = nullptr;
  double rsecs = pass(&rj);
  if (rsecs < 0) die("file_pread pass failed");

  // A second raw mark after the service passes: the machine is shared, so
  // the better of the two is the fairer mark.
  double raw2 = raw_loopback(size, page, pattern.data());
  if (raw2 > 0 && raw2 < raw) raw = raw2;

  double lsecs = local_pwrite(std::string(tmpl), size, page, pattern.data());

  api_param cp[] = {P_NUM("fd", fd)};
  r = do_send_command(s, API_CMD("file_close"), cp, 1, API_NO_PAYLOAD, 1);
  api_free_result(r);
  api_close(s);
  tarnd_stop();
  std::string rm = "rm -rf '" + std::string(tmpl) + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "wire_bench: could not remove %s\n", tmpl);

  double raw_mb = mb_s(size, raw), w_mb = mb_s(size, wsecs), r_mb = mb_s(size, rsecs);
  double o_mb = mb_s(size, osecs);
  printf("%-40s %10s %8s %14s\n", "", "MB/s", "seconds", "ratio to raw");
  printf("%-40s %10.0f %8.2f %14s\n", "raw loopback TCP (best of 2)", raw_mb, raw, "1.00");
  printf("%-40s %10.0f %8.2f %14.2f\n", "file_pread, pipelined", r_mb, rsecs, r_mb / raw_mb);
  printf("%-40s %10.0f %8.2f %14.2f\n", "file_pwrite, pipelined (new file)", w_mb, wsecs,
         w_mb / raw_mb);
  printf("%-40s %10.0f %8.2f %14.2f\n", "file_pwrite, pipelined (overwrite)", o_mb, osecs,
         o_mb / raw_mb);
  if (lsecs > 0) {
    double l_mb = mb_s(size, lsecs);
    printf("%-40s %10.0f %8.2f %14.2f\n", "local pwrite to the data dir (no network)", l_mb, lsecs,
           l_mb / raw_mb);
  }
  printf("pread_mb_s=%.0f pwrite_mb_s=%.0f pwrite_overwrite_mb_s=%.0f raw_mb_s=%.0f pread_ratio=%.2f "
         "pwrite_ratio=%.2f pwrite_overwrite_ratio=%.2f\n",
         r_mb, w_mb, o_mb, raw_mb, r_mb / raw_mb, w_mb / raw_mb, o_mb / raw_mb);
  return 0;
}
