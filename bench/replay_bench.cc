// Mount of a large account: how long the real mount.tarn takes from its start
// until the whole tree is visible through the mount (the replay of the
// account's change history), and how much memory the daemon needs for it.
//
// tarnd runs in this process on a scratch data directory. The account is
// built straight through the store (folders of FILES_PER_FOLDER files, one
// "createfolder" or "createfile" history entry each), then mount.tarn is
// started as a child with "-a TOKEN -f". The clock runs from the fork until
// a stat of the last file made succeeds through the mount; the last folder
// is then listed to check that it is complete. The daemon's peak RSS
// (VmHWM) is read after that, and the same is done first for an empty
// account: the difference divided by the entries is the memory per node.
//
// Usage (as root, inside tests/ns_run so that port 80 is free):
//   replay_bench [FILES [FILES_PER_FOLDER]]     defaults: 1000000, 1000
// mount.tarn is taken from beside this binary's build directory
// (build/bench/replay_bench -> build/mount.tarn), or from $MOUNT_TARN.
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
#include <memory>
#include <string>

#include "bench/bench_wire.h"
#include "lib/binapi/binapi.h"
#include "service/server.h"
#include "service/store.h"
#include "service/tarnd.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "replay_bench: %s\n", what);
  exit(1);
}

void sleep_ms(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

std::string folder_name(uint64_t i) {
  char b[32];
  snprintf(b, sizeof b, "d%05lu", static_cast<unsigned long>(i));
  return b;
}

std::string file_name(uint64_t i) {
  char b[32];
  snprintf(b, sizeof b, "f%07lu", static_cast<unsigned long>(i));
  return b;
}

// Builds the account's tree through the running server's store: `folders`
// folders in the root, `per` files in each (the last one may hold fewer),
// `files` in all. Commits every few thousand changes. The number of history
// entries made, or 0 on failure.
uint64_t build_tree(const std::string& user, uint64_t files, uint64_t per) {
  store* s = server_store();
  if (!s) return 0;
  uint64_t uid = store_find_user(s, user);
  if (!uid) return 0;
  tarn_lock_guard g(s->mu);
  account* a = store_account(s, uid);
  if (!a) return 0;
  uint64_t entries = 0, made = 0, committed = 0;
  double t0 = now_s(), shown = t0;
  store_begin(s);
  for (uint64_t f = 0; made < files; f++) {
    uint64_t folderid = 0;
    if (st_createfolder(s, a, 0, folder_name(f), &folderid) != RC_OK) return 0;
    entries++;
    for (uint64_t k = 0; k < per && made < files; k++, made++) {
      uint64_t fileid = 0;
      std::shared_ptr<content> c;
      if (st_open(s, a, O_CREATE_BIT | O_EXCL_BIT, false, 0, folderid, file_name(made), &fileid, &c) !=
          RC_OK)
        return 0;
      content_release(c.get());
      entries++;
    }
    if (entries - committed >= 10000) {
      committed = entries;
      store_commit(s);
      store_begin(s);
    }
    double t = now_s();
    if (t - shown > 10) {
      fprintf(stderr, "replay_bench: %lu of %lu files made (%.0f s)\n", static_cast<unsigned long>(made),
              static_cast<unsigned long>(files), t - t0);
      shown = t;
    }
  }
  store_commit(s);
  return entries;
}

// The service's share of a replay: one plain client pulls the whole history
// with the requests the daemon's change stream sends ("diff" from diffid 0,
// blocking, times as timestamps), decoding every answer and applying
// nothing. Seconds, or negative on failure.
double pull_history(const std::string& token, uint64_t entries) {
  api_socket* s = bench_login(token);
  if (!s) return -1;
  bool ok = true;
  api_result* r;
  double t0 = now_s();
  uint64_t got = 0, diffid = 0;
  while (ok && got < entries) {
    api_param p[] = {P_NUM("diffid", diffid), P_BOOL("block", true), P_STR("timeformat", "timestamp", 9)};
    r = do_send_command(s, API_CMD("diff"), p, 3, API_NO_PAYLOAD, 1);
    const api_result* list = r ? find_res_quiet(r, "entries") : nullptr;
    ok = list && list->type == API_ARRAY && list->length > 0 && num_of(r, "diffid") != ~0ull;
    if (ok) {
      got += list->length;
      diffid = num_of(r, "diffid");
    }
    api_free_result(r);
  }
  double secs = now_s() - t0;
  api_close(s);
  return ok ? secs : -1;
}

std::string self_dir() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return ".";
  b[n] = 0;
  char* slash = strrchr(b, '/');
  if (slash) *slash = 0;
  return b;
}

// Starts mount.tarn -a token -f mnt; its output goes to out_path.
pid_t spawn_mount(const std::string& bin, const std::string& token, const std::string& mnt,
                  const std::string& out_path) {
  const char* argv[] = {bin.c_str(), "-a", token.c_str(), "-f", mnt.c_str(), nullptr};
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fo = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int null = open("/dev/null", O_RDONLY);
  if (fo < 0 || null < 0) _exit(120);
  dup2(null, 0);
  dup2(fo, 1);
  dup2(fo, 2);
  close_range(3, ~0U, 0);  // nothing of the service goes along
  execv(argv[0], const_cast<char* const*>(argv));
  _exit(127);
}

bool alive(pid_t pid) {
  int st;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// VmHWM (peak resident set) of a process in bytes, or 0.
uint64_t peak_rss(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtoull(line + 6, nullptr, 10);
  fclose(f);
  return kb * 1024;
}

bool mounted_at(const std::string& mnt) {
  FILE* f = fopen("/proc/self/mounts", "r");
  if (!f) return false;
  char line[8192];
  bool found = false;
  std::string key = " " + mnt + " ";
  while (!found && fgets(line, sizeof line, f)) found = strstr(line, key.c_str()) != nullptr;
  fclose(f);
  return found;
}

long entries_in(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(d);
  return n;
}

void unmount(const std::string& mnt, pid_t pid) {
  std::string cmd = "fusermount -u '" + mnt + "'";
  if (system(cmd.c_str()) != 0) {
    cmd = "fusermount -u -z '" + mnt + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "replay_bench: cannot unmount %s\n", mnt.c_str());
  }
  for (int i = 0; i < 3000 && alive(pid); i++) sleep_ms(10);
  if (alive(pid)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

struct mount_run {
  double seconds = -1;  // start to the last entry visible
  uint64_t hwm = 0;
};

// Mounts the account, waits until `last` (a path inside the mount, "" for
// the root) answers a stat and `check_dir` lists `check_count` entries,
// reads the daemon's peak RSS and unmounts.
mount_run mount_and_measure(const std::string& bin, const std::string& token, const std::string& mnt,
                            const std::string& out, const std::string& last, const std::string& check_dir,
                            long check_count, long root_count, double deadline_s) {
  mount_run m;
  double t0 = now_s();
  pid_t pid = spawn_mount(bin, token, mnt, out);
  if (pid < 0) die("fork failed");
  std::string target = last.empty() ? mnt : mnt + "/" + last;
  bool up = false;
  while (now_s() - t0 < deadline_s && alive(pid)) {
    struct stat st;
    if (mounted_at(mnt) && stat(target.c_str(), &st) == 0) {
      up = true;
      break;
    }
    sleep_ms(2);
  }
  if (!up) {
    fprintf(stderr, "replay_bench: the mount did not show %s in time; daemon output in %s\n", target.c_str(),
            out.c_str());
    if (alive(pid)) unmount(mnt, pid);
    return m;
  }
  m.seconds = now_s() - t0;
  long n = entries_in(check_dir.empty() ? mnt : mnt + "/" + check_dir);
  if (check_count >= 0 && n != check_count)
    fprintf(stderr, "replay_bench: %s lists %ld entries, %ld expected\n", check_dir.c_str(), n, check_count);
  // The root holds the folders (and, in the mount, nothing else).
  n = entries_in(mnt);
  if (root_count >= 0 && n != root_count)
    fprintf(stderr, "replay_bench: the root lists %ld entries, %ld expected\n", n, root_count);
  m.hwm = peak_rss(pid);
  unmount(mnt, pid);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? atol(argv[1]) : 1000000;
  long per = argc > 2 ? atol(argv[2]) : 1000;
  if (files <= 0 || per <= 0) {
    fprintf(stderr, "usage: replay_bench [FILES [FILES_PER_FOLDER]]\n");
    return 2;
  }
  const char* env_bin = getenv("MOUNT_TARN");
  std::string bin = env_bin ? env_bin : self_dir() + "/../mount.tarn";
  if (access(bin.c_str(), X_OK) != 0) die(("no mount.tarn at " + bin + " (set MOUNT_TARN)").c_str());

  char tmpl[] = "/tmp/replay_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("cannot make a scratch directory in /tmp");
  std::string base = tmpl, dir = base + "/data", mnt = base + "/mnt";
  if (mkdir(mnt.c_str(), 0755) != 0) die("cannot make the mount point");
  if (tarnd_add_user(dir, "empty", "bench password", 1ull << 40) != 0 ||
      tarnd_add_user(dir, "big", "bench password", 1ull << 40) != 0)
    die("cannot add the accounts");
  std::string empty_token = tarnd_new_token(dir, "empty");
  std::string big_token = tarnd_new_token(dir, "big");
  if (empty_token.empty() || big_token.empty()) die("no token");
  tarnd_record_requests(false);
  tarnd_config cfg;
  cfg.data_dir = dir;
  if (!tarnd_start(cfg)) die("tarnd did not start (is port 80 free? run inside tests/ns_run)");

  printf("replay_bench: %ld files in folders of %ld, mount.tarn %s\n", files, per, bin.c_str());
  fflush(stdout);
  double t0 = now_s();
  uint64_t entries = build_tree("big", static_cast<uint64_t>(files), static_cast<uint64_t>(per));
  if (!entries) die("building the account failed");
  double build_s = now_s() - t0;
  uint64_t folders = entries - static_cast<uint64_t>(files);
  printf("account built: %lu history entries (%lu folders, %ld files) in %.1f s\n",
         static_cast<unsigned long>(entries), static_cast<unsigned long>(folders), files, build_s);
  fflush(stdout);

  mount_run empty = mount_and_measure(bin, empty_token, mnt, base + "/empty.out", "", "", -1, 0, 60);
  if (empty.seconds < 0) die("the empty account did not mount");

  std::string last_dir = folder_name(folders - 1);
  std::string last = last_dir + "/" + file_name(static_cast<uint64_t>(files) - 1);
  long in_last = files - static_cast<long>((folders - 1) * static_cast<uint64_t>(per));
  mount_run big = mount_and_measure(bin, big_token, mnt, base + "/big.out", last, last_dir, in_last,
                                    static_cast<long>(folders), 600);
  if (big.seconds < 0) die("the large account did not show its last file");
  double pull_s = pull_history(big_token, entries);

  tarnd_stop();
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "replay_bench: could not remove %s\n", base.c_str());

  double n = static_cast<double>(entries);
  double name_bytes = (static_cast<double>(files) * static_cast<double>(file_name(0).size()) +
                       static_cast<double>(folders) * static_cast<double>(folder_name(0).size())) /
                      n;  // mean name length
  double per_node = (static_cast<double>(big.hwm) - static_cast<double>(empty.hwm)) / n;
  printf("%-44s %12s\n", "", "value");
  printf("%-44s %12.2f\n", "empty account: start to root listed, s", empty.seconds);
  printf("%-44s %12.1f\n", "empty account: daemon peak RSS, MiB", static_cast<double>(empty.hwm) / 1048576.0);
  printf("%-44s %12.2f\n", "large account: start to last file seen, s", big.seconds);
  printf("%-44s %12.1f\n", "large account: daemon peak RSS, MiB", static_cast<double>(big.hwm) / 1048576.0);
  printf("%-44s %12.0f\n", "entries replayed per second", n / big.seconds);
  double start_s = empty.seconds;
  if (big.seconds > start_s)
    printf("%-44s %12.0f\n", "  less the empty mount's start time", n / (big.seconds - start_s));
  if (pull_s > 0) {
    printf("%-44s %12.2f\n", "service alone: whole history pulled, s", pull_s);
    printf("%-44s %12.0f\n", "service alone: entries per second", n / pull_s);
  }
  printf("%-44s %12.0f\n", "bytes per node (RSS above empty / entries)", per_node);
  printf("%-44s %12.1f\n", "mean name length, bytes", name_bytes);
  printf("%-44s %12.0f\n", "bytes per node less its name", per_node - name_bytes);
  printf("entries=%lu replay_s=%.2f entries_per_s=%.0f service_pull_s=%.2f hwm_bytes=%lu empty_hwm_bytes=%lu "
         "bytes_per_node=%.0f\n",
         static_cast<unsigned long>(entries), big.seconds, n / big.seconds, pull_s,
         static_cast<unsigned long>(big.hwm), static_cast<unsigned long>(empty.hwm), per_node);
  return 0;
}
