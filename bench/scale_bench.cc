// tarnd at scale: one account of FOLDERS folders of FILES empty files
// (1,000 x 1,000, 1,001,000 entries, by default) taken through the life of a
// self-hosted service, for each tarnd binary given, side by side:
//
//   - `tarnd import` of the local tree: seconds and entries per second;
//   - `tarnd serve` on it: seconds from the start until it prints "ready",
//     and its resident memory once ready (VmRSS, and bytes per entry);
//   - a client's first replay: the whole history pulled from diffid 0 with
//     the requests a mount's change stream sends, then tarnd's memory again
//     (VmRSS and the peak VmHWM);
//   - a rename storm: one connection of a second, small account renames one
//     file back and forth for RENAME_SECS seconds (64 requests in flight);
//     the growth of tarnd's memory and of its database files (with the WAL)
//     over the storm.
//
// Each binary runs as a child process on its own fresh data directory
// (under /tmp, which tests/ns_run makes a tmpfs), listening on port 80; the
// source tree is made once. The first binary is the baseline (for example
// one built from an older revision), the last the one under test.
//
// Usage (as root, inside tests/ns_run):
//   scale_bench [--folders N] [--files N] [--rename-secs N] TARND [TARND...]
// Prints figures; asserts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_wire.h"
#include "lib/binapi/binapi.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "scale_bench: %s\n", what.c_str());
  exit(1);
}

void sleep_ms(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// Runs argv with `input` on its standard input and its standard output in
// *out. The exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& input, std::string* out) {
  int in[2], o[2];
  if (pipe(in) != 0 || pipe(o) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(o[1], 1);
    close_range(3, ~0U, 0);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(in[0]);
  close(o[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  char b[4096];
  ssize_t n;
  while ((n = read(o[0], b, sizeof b)) > 0)
    if (out) out->append(b, static_cast<size_t>(n));
  close(o[0]);
  int st;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A field of /proc/PID/status in bytes ("VmRSS:", "VmHWM:"), or 0.
uint64_t proc_kb(pid_t pid, const char* field) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  size_t fl = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, fl) == 0) kb = strtoull(line + fl, nullptr, 10);
  fclose(f);
  return kb * 1024;
}

uint64_t file_size(const std::string& p) {
  struct stat sb;
  return stat(p.c_str(), &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
}

uint64_t db_bytes(const std::string& dir) {
  return file_size(dir + "/tarnd.db") + file_size(dir + "/tarnd.db-wal");
}

api_socket* login(const std::string& token) {
  api_socket* s = nullptr;
  for (int i = 0; i < 100 && !(s = bench_login(token)); i++) sleep_ms(50);
  return s;
}

// Pulls the whole history from diffid 0 as a mount's change stream does.
// Entries received, or -1.
long pull_history(api_socket* s) {
  long got = 0;
  uint64_t diffid = 0;
  for (;;) {
    api_param p[] = {P_NUM("diffid", diffid), P_BOOL("block", false),
                     P_STR("timeformat", "timestamp", 9)};
    api_result* r = do_send_command(s, API_CMD("diff"), p, 3, API_NO_PAYLOAD, 1);
    const api_result* list = r ? find_res_quiet(r, "entries") : nullptr;
    if (!list || list->type != API_ARRAY || num_of(r, "result") != 0) {
      api_free_result(r);
      return -1;
    }
    uint32_t n = list->length;
    diffid = num_of(r, "diffid");
    api_free_result(r);
    if (n == 0) return got;
    got += n;
  }
}

// Renames one new file between two names for `secs` seconds, `depth`
// requests in flight. The renames answered 0, or -1.
long rename_storm(api_socket* s, double secs) {
  api_param cf[] = {P_NUM("folderid", 0), P_STR("name", "storm", 5)};
  api_result* r = do_send_command(s, API_CMD("createfolder"), cf, 2, API_NO_PAYLOAD, 1);
  uint64_t folder = ~0ull;
  if (r && num_of(r, "result") == 0) {
    const api_result* m = find_res_quiet(r, "metadata");
    folder = num_of(m, "folderid");
  }
  api_free_result(r);
  if (folder == ~0ull) return -1;
  api_param op[] = {P_NUM("flags", 0x41), P_NUM("folderid", folder), P_STR("name", "a", 1)};
  r = do_send_command(s, API_CMD("file_open"), op, 3, API_NO_PAYLOAD, 1);
  uint64_t fileid = num_of(r, "fileid"), fd = num_of(r, "fd");
  api_free_result(r);
  if (fileid == ~0ull) return -1;
  api_param cl[] = {P_NUM("fd", fd)};
  api_free_result(do_send_command(s, API_CMD("file_close"), cl, 1, API_NO_PAYLOAD, 1));
  const int depth = 64;
  long sent = 0, ok = 0, answered = 0;
  double end = now_s() + secs;
  while (now_s() < end || answered < sent) {
    while (sent - answered < depth && now_s() < end) {
      const char* to = sent % 2 == 0 ? "/storm/b" : "/storm/a";
      api_param rp[] = {P_NUM("fileid", fileid), P_STR("topath", to, 8)};
      if (!do_send_command(s, API_CMD("renamefile"), rp, 2, API_NO_PAYLOAD, 0)) return -1;
      sent++;
    }
    api_result* a = get_result(s);
    if (!a) return -1;
    if (num_of(a, "result") == 0) ok++;
    api_free_result(a);
    answered++;
  }
  return ok;
}

struct figures {
  double import_s = -1, ready_s = -1, pull_s = -1;
  uint64_t rss_ready = 0, rss_pulled = 0, hwm = 0;
  uint64_t storm_rss = 0, storm_db = 0;  // growth over the storm
  long renames = -1;
  long pulled = -1;
};

figures measure(const std::string& tarnd, const std::string& src, const std::string& dir,
                double rename_secs) {
  figures f;
  std::string out;
  for (const char* user : {"bench", "storm"})
    if (run({tarnd, "adduser", "--data", dir, user}, "bench password\n", &out) != 0)
      die(tarnd + " adduser failed");
  double t0 = now_s();
  if (run({tarnd, "import", "--data", dir, "bench", src}, "", &out) != 0) die(tarnd + " import failed");
  f.import_s = now_s() - t0;

  int o[2];
  if (pipe(o) != 0) die("pipe");
  t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    close_range(3, ~0U, 0);
    execl(tarnd.c_str(), tarnd.c_str(), "serve", "--data", dir.c_str(), "--port", "80", nullptr);
    _exit(127);
  }
  close(o[1]);
  std::string said;
  char b[256];
  ssize_t n;
  while (said.find("ready") == std::string::npos && (n = read(o[0], b, sizeof b)) > 0)
    said.append(b, static_cast<size_t>(n));
  if (said.find("ready") == std::string::npos) die(tarnd + " serve did not get ready");
  f.ready_s = now_s() - t0;
  sleep_ms(500);
  f.rss_ready = proc_kb(pid, "VmRSS:");

  auto token_of = [&](const char* user) {
    std::string t;
    if (run({tarnd, "token", "--data", dir, user}, "", &t) != 0) die(tarnd + " token failed");
    return t.substr(0, t.find('\n'));
  };
  api_socket* s = login(token_of("bench"));
  if (!s) die("cannot log in to " + tarnd);
  t0 = now_s();
  f.pulled = pull_history(s);
  f.pull_s = now_s() - t0;
  sleep_ms(500);
  f.rss_pulled = proc_kb(pid, "VmRSS:");

  if (rename_secs > 0) {
    api_socket* storm = login(token_of("storm"));
    if (!storm) die("cannot log in to " + tarnd);
    uint64_t rss0 = proc_kb(pid, "VmRSS:"), db0 = db_bytes(dir);
    f.renames = rename_storm(storm, rename_secs);
    api_close(storm);
    sleep_ms(500);
    uint64_t rss1 = proc_kb(pid, "VmRSS:"), db1 = db_bytes(dir);
    f.storm_rss = rss1 > rss0 ? rss1 - rss0 : 0;
    f.storm_db = db1 > db0 ? db1 - db0 : 0;
  }
  f.hwm = proc_kb(pid, "VmHWM:");
  api_close(s);
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  close(o[0]);
  return f;
}

void make_tree(const std::string& src, long folders, long files) {
  if (mkdir(src.c_str(), 0755) != 0) die("cannot make " + src);
  char p[4096];
  for (long d = 0; d < folders; d++) {
    snprintf(p, sizeof p, "%s/d%05ld", src.c_str(), d);
    if (mkdir(p, 0755) != 0) die("cannot make a source folder");
    size_t base = strlen(p);
    for (long k = 0; k < files; k++) {
      snprintf(p + base, sizeof p - base, "/f%07ld", k);
      int fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) die("cannot make a source file");
      close(fd);
    }
    p[base] = 0;
  }
}

std::string mib(uint64_t b) {
  char s[32];
  snprintf(s, sizeof s, "%.1f", static_cast<double>(b) / 1048576.0);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long folders = 1000, files = 1000;
  double rename_secs = 30;
  std::vector<std::string> bins;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--folders" && i + 1 < argc) {
      folders = atol(argv[++i]);
    } else if (a == "--files" && i + 1 < argc) {
      files = atol(argv[++i]);
    } else if (a == "--rename-secs" && i + 1 < argc) {
      rename_secs = atof(argv[++i]);
    } else if (a[0] == '-') {
      die("usage: scale_bench [--folders N] [--files N] [--rename-secs N] TARND [TARND...]");
    } else {
      bins.push_back(a);
    }
  }
  if (bins.empty() || folders <= 0 || files < 0) die("usage: scale_bench [--folders N] [--files N] TARND...");
  char tmpl[] = "/tmp/scale_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("cannot make a scratch directory in /tmp");
  std::string base = tmpl;
  double entries = static_cast<double>(folders) * static_cast<double>(files + 1);
  make_tree(base + "/src", folders, files);
  printf("scale_bench: %ld folders of %ld empty files, %.0f entries; rename storm %.0f s\n", folders,
         files, entries, rename_secs);
  fflush(stdout);

  std::vector<figures> fs;
  for (size_t i = 0; i < bins.size(); i++) {
    fprintf(stderr, "scale_bench: measuring %s\n", bins[i].c_str());
    fs.push_back(measure(bins[i], base + "/src", base + "/data" + std::to_string(i), rename_secs));
    std::string rm = "rm -rf '" + base + "/data" + std::to_string(i) + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "scale_bench: could not remove a data directory\n");
  }
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "scale_bench: could not remove %s\n", base.c_str());

  printf("%-46s", "");
  for (size_t i = 0; i < bins.size(); i++) printf(" %14s", i == 0 && bins.size() > 1 ? "baseline" : "tarnd");
  printf("\n");
  auto row = [&](const char* name, auto fn) {
    printf("%-46s", name);
    for (const figures& f : fs) printf(" %14s", fn(f).c_str());
    printf("\n");
  };
  auto fmt = [](const char* spec, double v) {
    char s[32];
    snprintf(s, sizeof s, spec, v);
    return std::string(s);
  };
  row("import, s", [&](const figures& f) { return fmt("%.1f", f.import_s); });
  row("import, entries/s", [&](const figures& f) { return fmt("%.0f", entries / f.import_s); });
  row("serve: start to \"ready\", s", [&](const figures& f) { return fmt("%.2f", f.ready_s); });
  row("serve: memory once ready, MiB", [&](const figures& f) { return mib(f.rss_ready); });
  row("serve: bytes per entry once ready", [&](const figures& f) {
    return fmt("%.0f", static_cast<double>(f.rss_ready) / entries);
  });
  row("first replay from 0 pulled, s", [&](const figures& f) { return fmt("%.2f", f.pull_s); });
  row("entries in that replay", [&](const figures& f) { return fmt("%.0f", static_cast<double>(f.pulled)); });
  row("serve: memory after the replay, MiB", [&](const figures& f) { return mib(f.rss_pulled); });
  row("serve: bytes per entry after the replay", [&](const figures& f) {
    return fmt("%.0f", static_cast<double>(f.rss_pulled) / entries);
  });
  if (rename_secs > 0) {
    row("rename storm: renames answered 0", [&](const figures& f) {
      return fmt("%.0f", static_cast<double>(f.renames));
    });
    row("rename storm: memory growth, MiB", [&](const figures& f) { return mib(f.storm_rss); });
    row("rename storm: database growth, MiB", [&](const figures& f) { return mib(f.storm_db); });
  }
  row("serve: peak memory (VmHWM), MiB", [&](const figures& f) { return mib(f.hwm); });
  return 0;
}
