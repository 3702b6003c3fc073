// Round trips to the service on one plain connection of its own: a blocking
// loop of "nop" requests (one request, then its answer), and the same
// requests pipelined WINDOW at a time (what a multiplexer can reach on one
// connection). Prints key=value lines: rtt_us, blocking_per_s,
// pipelined_per_s. Used by bench/write.sh to show the bound that the write
// flow control's bytes in flight put on throughput (bytes / round trip).
// With --read, logs in with a token, opens a file of the root folder and
// reads it whole with "file_pread"s of PAGE bytes, WINDOW in flight: the
// most the service gives one connection, which bench/read.sh prints as the
// service's limit beside tarn's reads. Prints read_bytes and read_mbps.
// With TOKEN, the nop connection logs in first, as every client does (a
// connection that never logs in is closed by the service's handshake limit).
// With --read --tls the same over TLS on port 443 (the certificate checked
// as mount.tarn checks it), which bench/speed.sh prints beside the plain
// figure: the cost of TLS itself, without the daemon.
// With --create, makes COUNT empty files in the root folder as a mount does
// for `: > f` (a "file_open" with O_CREAT|O_TRUNC, answered before the next
// request, then its "file_close"), then deletes them one by one
// ("deletefile"): the service's own share of the create and delete rows
// beside the round trip of a nop. Prints create_us and delete_us (per file,
// the close included in create_us) and nop_us, measured in the same run.
// Usage: rtt_bench [COUNT [WINDOW [TOKEN]]]
//        rtt_bench --read [--tls] TOKEN NAME [PAGE [WINDOW]]
//        rtt_bench --create TOKEN [COUNT]
// (the service on port 80, or 443, of the API host)
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_wire.h"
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
  api_result* r = do_send_command(s, API_CMD("nop"), p, 1, API_NO_PAYLOAD, readres ? 1 : 0);
  if (!r) return false;
  if (!readres) return r == API_SENT;
  api_result* rc = find_res_quiet(r, "result");
  bool ok = rc && rc->type == API_NUMBER && rc->value.num == 0;
  api_free_result(r);
  return ok;
}

// Sends one "file_pread" of count bytes at offset; the answer is read later.
bool send_pread(api_socket* s, uint64_t fd, uint64_t offset, uint64_t count) {
  api_param p[] = {P_NUM("fd", fd), P_NUM("offset", offset), P_NUM("count", count)};
  return do_send_command(s, API_CMD("file_pread"), p, 3, API_NO_PAYLOAD, 0) == API_SENT;
}

int read_file(bool tls, const char* token, const char* name, uint64_t page, long window) {
  api_socket* s = bench_login(token, tls);
  if (!s) {
    fprintf(stderr, "rtt_bench: cannot connect to the service or log in\n");
    return 1;
  }
  api_result* r;
  api_param op[] = {P_NUM("flags", 0), P_NUM("folderid", 0), P_STR("name", name, strlen(name))};
  r = do_send_command(s, API_CMD("file_open"), op, 3, API_NO_PAYLOAD, 1);
  uint64_t fd = r ? num_of(r, "fd") : ~(uint64_t)0;
  if (!r || num_of(r, "result") != 0 || fd == ~(uint64_t)0) {
    fprintf(stderr, "rtt_bench: cannot open %s\n", name);
    return 1;
  }
  api_free_result(r);

  std::vector<char> buf(page);
  uint64_t sent = 0, total = 0;
  long inflight = 0;
  bool end = false;
  double t0 = now_s();
  for (; inflight < window; inflight++, sent += page) {
    if (!send_pread(s, fd, sent, page)) return 1;
  }
  while (inflight > 0) {
    r = get_result(s);
    if (!r || num_of(r, "result") != 0) {
      fprintf(stderr, "rtt_bench: file_pread failed\n");
      return 1;
    }
    api_result* d = find_res_quiet(r, "data");
    uint64_t len = d && d->type == API_DATA ? d->value.num : 0;
    api_free_result(r);
    if (len > page || (len && readall(s, buf.data(), len) != (ssize_t)len)) {
      fprintf(stderr, "rtt_bench: bad payload\n");
      return 1;
    }
    total += len;
    inflight--;
    if (len < page) end = true;  // answers come in order: the rest read past the end
    if (!end) {
      if (!send_pread(s, fd, sent, page)) return 1;
      sent += page;
      inflight++;
    }
  }
  double secs = now_s() - t0;
  api_close(s);
  printf("read_bytes=%llu\n", (unsigned long long)total);
  printf("read_mbps=%.0f\n", static_cast<double>(total) / secs / 1e6);
  return 0;
}

// One request answered before the next: true when its result is 0. fileid,
// when given, receives the answer's "fileid"; fd its "fd".
bool request(api_socket* s, const char* cmd, size_t cmdlen, const api_param* p, size_t n,
             uint64_t* fileid = nullptr, uint64_t* fd = nullptr) {
  api_result* r = do_send_command(s, cmd, cmdlen, p, n, API_NO_PAYLOAD, 1);
  bool ok = r && num_of(r, "result") == 0;
  if (ok && fileid) *fileid = num_of(r, "fileid");
  if (ok && fd) *fd = num_of(r, "fd");
  api_free_result(r);
  return ok;
}

int create_files(const char* token, long count) {
  api_socket* s = bench_login(token);
  if (!s) {
    fprintf(stderr, "rtt_bench: cannot connect to the service or log in\n");
    return 1;
  }
  // Names of this run only, so that a second run creates files too.
  std::string prefix = "rtt-" + std::to_string(static_cast<long long>(now_s() * 1e6)) + "-";
  std::vector<uint64_t> ids;
  uint64_t id = 1;
  for (int i = 0; i < 100; i++) {  // warm up
    if (!nop(s, id++, true)) return 1;
  }
  double t0 = now_s();
  for (long i = 0; i < count; i++) {
    std::string name = prefix + std::to_string(i);
    api_param op[] = {P_NUM("flags", 0x241), P_NUM("folderid", 0), P_STR("name", name.data(), name.size())};
    uint64_t fileid = 0, fd = 0;
    if (!request(s, API_CMD("file_open"), op, 3, &fileid, &fd)) {
      fprintf(stderr, "rtt_bench: cannot create %s\n", name.c_str());
      return 1;
    }
    api_param cp[] = {P_NUM("fd", fd)};
    if (!request(s, API_CMD("file_close"), cp, 1)) {
      fprintf(stderr, "rtt_bench: file_close failed\n");
      return 1;
    }
    ids.push_back(fileid);
  }
  double created = now_s() - t0;
  t0 = now_s();
  for (uint64_t fileid : ids) {
    api_param dp[] = {P_NUM("fileid", fileid)};
    if (!request(s, API_CMD("deletefile"), dp, 1)) {
      fprintf(stderr, "rtt_bench: deletefile failed\n");
      return 1;
    }
  }
  double deleted = now_s() - t0;
  t0 = now_s();
  for (long i = 0; i < count; i++) {
    if (!nop(s, id++, true)) return 1;
  }
  double nops = now_s() - t0;
  api_close(s);
  double n = static_cast<double>(count);
  printf("create_us=%.1f\n", created / n * 1e6);
  printf("delete_us=%.1f\n", deleted / n * 1e6);
  printf("nop_us=%.1f\n", nops / n * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "--create") == 0) {
    long count = argc > 3 ? atol(argv[3]) : 1000;
    if (count <= 0) return 2;
    return create_files(argv[2], count);
  }
  if (argc > 1 && strcmp(argv[1], "--read") == 0) {
    bool tls = argc > 2 && strcmp(argv[2], "--tls") == 0;
    argv += tls;
    argc -= tls;
    if (argc < 4) {
      fprintf(stderr, "usage: rtt_bench --read [--tls] TOKEN NAME [PAGE [WINDOW]]\n");
      return 2;
    }
    long page = argc > 4 ? atol(argv[4]) : 65536;
    long window = argc > 5 ? atol(argv[5]) : 32;
    if (page <= 0 || window <= 0) return 2;
    return read_file(tls, argv[2], argv[3], static_cast<uint64_t>(page), window);
  }
  long count = argc > 1 ? atol(argv[1]) : 20000;
  long window = argc > 2 ? atol(argv[2]) : 32;
  if (count <= 0 || window <= 0) {
    fprintf(stderr, "usage: rtt_bench [COUNT [WINDOW [TOKEN]]]\n");
    return 2;
  }
  api_socket* s = argc > 3 ? bench_login(argv[3]) : api_connect();
  if (!s) {
    fprintf(stderr, "rtt_bench: cannot connect to the service or log in\n");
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
