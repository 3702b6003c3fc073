// The end-to-end fixture: the in-process tarnd, the accounts of the tests,
// and mount.tarn as a real child process whose mount the tests use through
// ordinary system calls.
#include "tests/mount_fixture.h"

#include <dirent.h>
#include <net/if.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "service/tarnd.h"

#ifndef MOUNT_TARN_BIN
#error "MOUNT_TARN_BIN must name the mount.tarn binary"
#endif

namespace {

// Runs the service and the mount daemon for the end-to-end tests and cleans up after both. The
// service starts once inside the test process and is shared by the whole binary, while each daemon
// is a forked child whose output goes to a file. A fixture's SetUp creates an account, its token
// and its folders; Mount then builds the command line, starts the daemon and polls until the
// mount's names equal the service's. Unmount reaps the child and collects its output, which
// TearDown searches for sanitizer reports. pid_ ties these steps together: it is positive exactly
// while a daemon is still to be reaped. The remaining helpers run shell commands, read and write
// files, and build and compare trees.
const char* kRoot = "/tmp/e2e";
std::string g_data_dir = std::string(kRoot) + "/tarnd";
std::string g_cert = std::string(kRoot) + "/cert.pem";
std::string g_key = std::string(kRoot) + "/key.pem";
std::once_flag g_start_once;
bool g_started = false;
std::atomic<int> g_user_counter{0};

bool make_certificate() {
  std::string out;
  int rc = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + shq(g_key) + " -out " +
                  shq(g_cert) + " 2>&1",
              &out);
  if (rc != 0) {
    fprintf(stderr, "e2e: cannot make the test certificate: %s\n", out.c_str());
    return false;
  }
  return true;
}

void start_service() {
  // The folders come first because the certificate and key are written directly below kRoot.
  sh("mkdir -p " + shq(kRoot) + " " + shq(std::string(kRoot) + "/mnt") + " " +
     shq(std::string(kRoot) + "/scratch"));
  if (!make_certificate()) return;
  tarnd_config cfg;
  cfg.data_dir = g_data_dir;
  cfg.tls_cert = g_cert;
  cfg.tls_key = g_key;
  g_started = tarnd_start(cfg);
  if (!g_started) fprintf(stderr, "e2e: tarnd did not start\n");
}

// Stops the service when the test binary ends, so that sanitizers see a
// clean shutdown.
class service_environment : public ::testing::Environment {
 public:
  // Runs after the last test. g_started is still false when no test asked for the service or it
  // failed to start, and then there is nothing to stop.
  void TearDown() override {
    if (g_started) tarnd_stop();
    g_started = false;
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new service_environment);

// Ignores read errors: a missing file gives "", and a read that fails midway gives the bytes read
// so far.
std::string slurp(const std::string& path) {
  std::string s;
  read_file(path, &s);
  return s;
}

// Matches the second field (mount point) exactly and the third (type) by prefix, so "x
// /tmp/e2e/mnt/user0 fuse.y rw 0 0" counts for /tmp/e2e/mnt/user0. The table writes a space in a
// path as \040, so mnt must not contain characters that are escaped there.
bool in_mounts(const std::string& mnt) {
  std::string mounts = slurp("/proc/self/mounts");
  std::istringstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, dir, type;
    f >> dev >> dir >> type;
    if (dir == mnt && type.rfind("fuse", 0) == 0) return true;
  }
  return false;
}

// Waits for the child, up to the deadline; its exit status, -1 for a signal,
// -2 when it is still running.
int wait_child(pid_t pid, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int st = 0;
    // The child is checked before the clock, so a deadline of zero still reaps one that has
    // already ended. Once its status is returned the pid is gone and must not be waited for or
    // killed again.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts MOUNT_TARN_BIN with args; its stdout and stderr go to out_path.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path, bool own_network) {
  std::vector<std::string> all;
  all.push_back(MOUNT_TARN_BIN);
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of `all`, so `all` must be complete before the first pointer is
  // taken. Both are built before the fork because another thread may hold the allocator's lock at
  // that moment, and the child would wait for it forever.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  int fo = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With one path for both streams a single descriptor is shared. Two separate opens would each
  // have an offset of their own and overwrite each other's output.
  int fe = err_path == out_path ? fo : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int null = open("/dev/null", O_RDONLY);
  // The child reports its own setup failures as exit statuses: 120 for a file that cannot be
  // opened, 121 for the network namespace, 127 when the program cannot be executed.
  if (fo < 0 || fe < 0 || null < 0) _exit(120);
  dup2(null, 0);
  dup2(fo, 1);
  dup2(fe, 2);
  // Nothing of the service's (listeners, connections, store) goes along.
  close_range(3, ~0U, 0);
  for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
  // A network namespace of its own has only a loopback that is down: no
  // service can be reached there.
  if (own_network && unshare(CLONE_NEWNET) != 0) _exit(121);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

// ---- The service ------------------------------------------------------------

bool e2e_service_start() {
  // A failed start is not tried again: later calls skip start_service and return the same false.
  std::call_once(g_start_once, start_service);
  return g_started;
}

const std::string& e2e_data_dir() { return g_data_dir; }
const std::string& e2e_cert_file() { return g_cert; }

// ---- Local helpers ----------------------------------------------------------

std::string shq(const std::string& s) {
  // Inside single quotes the shell treats only the single quote specially, so each one closes the
  // string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty string
  // becomes '', which still counts as one argument.
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

int sh(const std::string& cmd, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    // The service's sockets stay with the service: a child holding a copy
    // would keep a dropped connection alive.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(pipefd[1], 1);
    // Without `out` the command's standard error is dropped; its standard output still goes to the
    // pipe and is read and discarded below.
    dup2(out ? pipefd[1] : null, 2);
    close_range(3, ~0U, 0);
    execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the read loop would never see the end of
  // the output.
  close(pipefd[1]);
  char buf[65536];
  for (;;) {
    // The end comes when the last holder of the write end closes it, so a background job that
    // inherits the command's stdout keeps this call waiting too.
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on without `out` as well, since a command that fills the pipe would otherwise
    // block and never exit.
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

bool set_loopback(bool up) {
  // The socket carries no traffic; it is only a handle for the interface ioctls.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  // The current flags are read first so that only IFF_UP changes and the others are written back
  // as they were.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

bool read_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // Cleared only after the open succeeded: a file that cannot be opened leaves *out untouched,
  // while a failed read leaves the part read so far.
  out->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, and the caller is to see the reason the read failed.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return close(fd) == 0;
}

bool write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    // write() may take fewer bytes than offered, so the loop continues from `done` until the whole
    // content is out.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // On a FUSE mount an error from the flush is reported by close(), so its result counts as part
  // of the write.
  return close(fd) == 0;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // A xorshift generator whose state is zero stays at zero, and the +1 keeps seed 0 from starting
  // there. With seed 0, x starts at 1, the three shifts make it 0x40822041, and the first byte is
  // bits 24 to 31, 0x40.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string md5_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  // Two digits a byte, high half first: 0x3f gives "3f". The 16 bytes of an MD5 give 32
  // characters.
  for (unsigned i = 0; i < len; i++) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

std::string file_md5(const std::string& path) {
  std::string s;
  // An unreadable file stays distinct from an empty one, whose digest is a full 32 characters.
  if (!read_file(path, &s)) return "";
  return md5_hex(s);
}

bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // pred runs at least once, even with a deadline of zero, and is not called again after it
    // returned true. Callers whose pred reaps a child depend on that. The deadline is only looked
    // at between calls, so a slow pred can overrun it.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

run_result run_mount_tarn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::chrono::seconds deadline, bool own_network) {
  // Numbers the output files, so that runs in the same process, even concurrent ones, don't
  // overwrite each other's.
  static std::atomic<int> n{0};
  std::string base = std::string(kRoot) + "/run" + std::to_string(n++);
  sh("mkdir -p " + shq(kRoot));
  run_result r;
  pid_t pid = spawn(args, env, base + ".out", base + ".err", own_network);
  if (pid < 0) return r;
  r.status = wait_child(pid, deadline);
  // -2 is only wait_child's sign for "still running". The child is killed and reaped, and callers
  // see -1, as for a death by signal.
  if (r.status == -2) {
    kill(pid, SIGKILL);
    wait_child(pid, std::chrono::seconds(10));
    r.status = -1;
  }
  // Read after the child has been reaped, so its own output is complete.
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  return r;
}

bool start_daemon(const std::vector<std::string>& args, const std::string& mnt, const std::vector<std::string>& env,
                  const std::string& out, pid_t* pid) {
  std::vector<std::string> all = args;
  all.push_back("-f");
  all.push_back(mnt);
  *pid = spawn(all, env, out, out, false);
  if (*pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  bool ended = false;
  bool up = poll_until(
      [&] {
        if (in_mounts(mnt)) return true;
        // The zero deadline makes this a single check. It reaps a daemon that has ended, and
        // `ended` records that so the pid is not signalled below, when it may already belong to
        // another process.
        ended = wait_child(*pid, std::chrono::milliseconds(0)) != -2;
        return ended;
      },
      std::chrono::seconds(30));
  // pred also returns true for a daemon that ended, so `up` alone does not mean mounted.
  if (!up || ended) {
    if (!ended) {
      kill(*pid, SIGKILL);
      wait_child(*pid, std::chrono::seconds(10));
    }
    *pid = -1;
    ADD_FAILURE() << "mount.tarn did not mount " << mnt << "; its output:\n" << slurp(out);
    return false;
  }
  return true;
}

// The kernel sends a release after close() has returned, and an unmount
// cuts off what it has not sent yet: waits (a little) until the daemon has
// released every handle, so that its end finds no record it never freed.
static void wait_handles_released(const std::string& mnt) {
  poll_until(
      [&] {
        std::string st;
        // An unreadable status file ends the wait at once, as there is nothing left to learn from
        // it.
        if (!read_file(mnt + "/.tarn_settings/status", &st)) return true;
        // The newlines on both sides make this match one whole line, so neither a longer key
        // ending in the same word nor a longer number passes. If the line does not come within
        // three seconds, the unmount goes ahead anyway.
        return st.find("\nopen_handles: 0\n") != std::string::npos;
      },
      std::chrono::seconds(3));
}

int stop_daemon(const std::string& mnt, pid_t pid) {
  wait_handles_released(mnt);
  std::string out;
  if (sh("fusermount -u " + shq(mnt), &out) != 0) {
    // Something still holds the mount: detach it so the daemon can end.
    ADD_FAILURE() << "fusermount -u failed: " << out;
    sh("fusermount -u -z " + shq(mnt), nullptr);
  }
  // The unmount is what makes the daemon end, so its exit status is awaited only now, for up to 30
  // seconds before it is killed.
  int st = wait_child(pid, std::chrono::seconds(30));
  if (st == -2) {
    ADD_FAILURE() << "mount.tarn did not end after the unmount";
    kill(pid, SIGKILL);
    wait_child(pid, std::chrono::seconds(10));
    st = -1;
  }
  return st;
}

// ---- The fixture ------------------------------------------------------------

void TarnMount::SetUp() {
  ASSERT_TRUE(e2e_service_start()) << "tarnd did not start";
  // The accounts share one service, so the number keeps user names, mount points and scratch
  // folders of different tests apart, as in /tmp/e2e/mnt/user0.
  int n = g_user_counter++;
  user_ = "user" + std::to_string(n);
  password_ = "pw-" + user_ + "-S3cret!";
  // quota_ is read here, so a derived fixture that wants another quota has to set it before
  // calling this SetUp. The account must exist before a token is made for it.
  ASSERT_EQ(0, tarnd_add_user(e2e_data_dir(), user_, password_, quota_));
  token_ = tarnd_new_token(e2e_data_dir(), user_);
  ASSERT_FALSE(token_.empty());
  mnt_ = std::string(kRoot) + "/mnt/" + user_;
  scratch_ = std::string(kRoot) + "/scratch/" + user_;
  ASSERT_EQ(0, sh("mkdir -p " + shq(mnt_) + " " + shq(scratch_)));
}

void TarnMount::TearDown() {
  // Unmounting first lets the daemon finish and moves its output into daemon_out_, which is
  // searched below. A daemon already reaped by WaitDaemon has left its output there.
  if (Mounted()) Unmount();
  // The service outlives the test, so faults left set would hit the next one.
  tarnd_clear_faults();
  // A daemon that hit a sanitizer report is a failed test, whatever the
  // test itself saw.
  for (const char* bad : {"AddressSanitizer", "runtime error:", "ThreadSanitizer", "LeakSanitizer"})
    EXPECT_EQ(std::string::npos, daemon_out_.find(bad)) << daemon_out_;
}

void TarnMount::Import(const std::string& src) {
  ASSERT_EQ(0, tarnd_import(e2e_data_dir(), user_, src)) << "import of " << src;
}

bool TarnMount::Mount(const mount_options& o) {
  // Taken only at the first mount, so that Log() covers the later mounts of the same test too. A
  // log that does not exist yet starts at 0.
  if (log_start_ < 0) {
    struct stat st;
    log_start_ = stat("/tmp/tarn.log", &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }
  std::vector<std::string> args;
  if (o.ssl) args.push_back("-s");
  // An explicit login wins over password_login, and the token is used when neither is given.
  if (!o.login.empty()) {
    args.insert(args.end(), o.login.begin(), o.login.end());
  } else if (o.password_login) {
    args.insert(args.end(), {"-u", user_, "-p", password_});
  } else {
    args.insert(args.end(), {"-a", token_});
  }
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  std::vector<std::string> env;
  if (o.ssl) env.push_back("SSL_CERT_FILE=" + e2e_cert_file());
  std::string out = scratch_ + "/daemon.out";
  if (!start_daemon(args, mnt_, env, out, &pid_)) {
    // Kept now because the next start truncates daemon.out. start_daemon has set pid_ to -1, so
    // the fixture counts as not mounted.
    daemon_out_ += slurp(out);
    return false;
  }
  struct stat st;
  if (stat(mnt_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ADD_FAILURE() << "the mount's root does not answer: " << strerror(errno);
    return false;
  }
  // When this or the check of the root fails, pid_ stays set, so the daemon is still running and
  // TearDown unmounts it.
  if (!WaitMirror()) {
    ADD_FAILURE() << "the mirror did not catch up with the service";
    return false;
  }
  return true;
}

int TarnMount::Unmount() {
  if (!Mounted()) return -1;
  int st = stop_daemon(mnt_, pid_);
  pid_ = -1;
  // Appended rather than assigned, so reports from earlier mounts of the test survive a remount,
  // which truncates the file.
  daemon_out_ += slurp(scratch_ + "/daemon.out");
  return st;
}

bool TarnMount::Remount(const mount_options& o) {
  int st = Unmount();
  // A bad exit status fails the test but does not stop the new mount.
  EXPECT_EQ(0, st) << "mount.tarn exit status";
  return Mount(o);
}

std::string TarnMount::P(const std::string& rel) const {
  // "" gives the mount point itself without a trailing slash; "a/b" and "/a/b" give the same path.
  if (rel.empty()) return mnt_;
  return rel[0] == '/' ? mnt_ + rel : mnt_ + "/" + rel;
}

std::string TarnMount::Log() const {
  std::string all = slurp("/tmp/tarn.log");
  size_t from = log_start_ > 0 ? static_cast<size_t>(log_start_) : 0;
  return from < all.size() ? all.substr(from) : "";
}

int TarnMount::WaitDaemon(std::chrono::seconds deadline) {
  int status = -1;
  bool ended = poll_until(
      [&] {
        int st;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      },
      deadline);
  if (ended) {
    // Must be read while pid_ is still set: DaemonOutput() then reads the file, whereas afterwards
    // it returns daemon_out_, which lacks this run. At the deadline pid_ is kept, so TearDown
    // still ends the daemon.
    std::string out = DaemonOutput();  // checked for sanitizer reports at the end
    pid_ = -1;
    daemon_out_ += out;
  }
  return status;
}

std::string TarnMount::DaemonOutput() const {
  return Mounted() ? slurp(scratch_ + "/daemon.out") : daemon_out_;
}

bool TarnMount::WaitExists(const std::string& rel, std::chrono::milliseconds deadline) const {
  std::string p = P(rel);
  return poll_until([&] {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // missing.
    return lstat(p.c_str(), &st) == 0;
  }, deadline);
}

bool TarnMount::WaitGone(const std::string& rel, std::chrono::milliseconds deadline) const {
  std::string p = P(rel);
  return poll_until([&] {
    struct stat st;
    // Only ENOENT counts as gone. Another error, such as that of a mount whose daemon has died,
    // keeps the wait going.
    return lstat(p.c_str(), &st) != 0 && errno == ENOENT;
  }, deadline);
}

namespace {

// Whether the names below rel in the mount are the service's; folders are
// recursed into on the service's side.
bool mirror_matches(const std::string& user, const std::string& mnt, const std::string& rel) {
  // The root is "" in rel, so that joining gives "/docs" and not "//docs", but it is passed to the
  // service as "/". The comparison depends on order: names_in sorts, so the service's list has to
  // come in the same order to match.
  std::vector<std::string> want = tarnd_list(user, rel.empty() ? "/" : rel);
  if (names_in(mnt + rel) != want) return false;
  for (auto& n : want)
    if (tarnd_stat(user, rel + "/" + n) == 1 && !mirror_matches(user, mnt, rel + "/" + n)) return false;
  return true;
}

}  // namespace

bool TarnMount::WaitMirror(std::chrono::milliseconds deadline) const {
  return poll_until([&] { return mirror_matches(user_, mnt_, ""); }, deadline);
}

void TarnMounted::SetUp() {
  TarnMount::SetUp();
  // A fatal assertion only leaves the function it stands in, so without this check the mount would
  // be tried with an account that was not set up.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount());
}

// ---- Trees ------------------------------------------------------------------

namespace {

size_t make_tree_at(const std::string& dir, int folders, int depth, int files, size_t max_size, uint64_t* seed) {
  size_t made = 0;
  static const size_t fixed[] = {0, 1, 511, 512, 513, 4095, 4096, 4097};
  for (int i = 0; i < files; i++) {
    // The seed advances through the pointer across the whole tree, so files in different folders
    // get different seeds.
    uint64_t s = (*seed)++;
    // The first eight files take the fixed sizes, cut to max_size by the next line; later ones
    // derive a size from their seed. With a starting seed of 2 and max_size 9999, the root's file8
    // has s = 10, and 26544357610 % 10000 gives 7610 bytes.
    size_t size = i < 8 ? fixed[i] : static_cast<size_t>((s * 2654435761u) % (max_size + 1));
    if (size > max_size) size = max_size;
    write_file(dir + "/file" + std::to_string(i) + ".dat", random_bytes(size, s));
    made++;
  }
  if (depth <= 0) return made;
  for (int i = 0; i < folders; i++) {
    std::string sub = dir + "/dir" + std::to_string(i);
    mkdir(sub.c_str(), 0755);
    made++;
    // The folder was counted just above and its contents are added here. Two folders, depth 1 and
    // three files give 3 + 2 * (1 + 3) = 11 entries.
    made += make_tree_at(sub, folders, depth - 1, files, max_size, seed);
  }
  return made;
}

void diff_at(const std::string& a, const std::string& b, const std::string& rel, bool contents, std::string* out,
             int* budget) {
  std::vector<std::string> na = names_in(a + rel), nb = names_in(b + rel);
  if (na != nb) {
    std::set<std::string> sa(na.begin(), na.end()), sb(nb.begin(), nb.end());
    // The budget is used up only by names that are missing on the other side. It is shared by the
    // whole recursion and bounds the report to 20 lines.
    for (auto& n : na)
      if (!sb.count(n) && (*budget)-- > 0) *out += "only in first: " + rel + "/" + n + "\n";
    for (auto& n : nb)
      if (!sa.count(n) && (*budget)-- > 0) *out += "only in second: " + rel + "/" + n + "\n";
  }
  for (auto& n : na) {
    if (*budget <= 0) return;
    std::string r = rel + "/" + n;
    struct stat sa, sb;
    // Names present on one side only were reported above and are skipped here, because one of the
    // two calls fails for them.
    if (lstat((a + r).c_str(), &sa) != 0 || lstat((b + r).c_str(), &sb) != 0) continue;
    // Only folder or not is compared, and links are not followed.
    if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) {
      *out += "kind differs: " + r + "\n";
      (*budget)--;
      continue;
    }
    if (S_ISDIR(sa.st_mode)) {
      diff_at(a, b, r, contents, out, budget);
      continue;
    }
    if (sa.st_size != sb.st_size) {
      *out += "size differs: " + r + " " + std::to_string(sa.st_size) + " " + std::to_string(sb.st_size) + "\n";
      (*budget)--;
      continue;
    }
    if (contents) {
      std::string ca, cb;
      bool ra = read_file(a + r, &ca), rb = read_file(b + r, &cb);
      if (!ra || !rb || ca != cb) {
        *out += "content differs: " + r + (ra ? "" : " (first unreadable)") + (rb ? "" : " (second unreadable)") +
                "\n";
        (*budget)--;
      }
    }
  }
}

}  // namespace

size_t make_tree(const std::string& root, int folders, int depth, int files, size_t max_size, uint64_t seed) {
  mkdir(root.c_str(), 0755);
  // The address is that of this call's own copy, so the caller's seed stays as it was and equal
  // arguments give equal names, sizes and bytes.
  return make_tree_at(root, folders, depth, files, max_size, &seed);
}

std::string tree_diff(const std::string& a, const std::string& b, bool contents) {
  std::string out;
  int budget = 20;
  diff_at(a, b, "", contents, &out, &budget);
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe_diff(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  // j ends the run of differing bytes, exclusive: "abXXe" against "abcde" gives i = 2 and j = 4.
  // When one string is a prefix of the other, i is the shorter length and only the sizes and that
  // position are reported.
  size_t j = i;
  while (j < got.size() && j < want.size() && got[j] != want[j]) j++;
  std::string d = "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
                  "; first difference at " + std::to_string(i);
  if (i < got.size() && i < want.size()) {
    d += ", differing run to " + std::to_string(j);
    // Counts zeros in `got` alone, so the number can go past j where `want` holds zeros too.
    size_t zeros = 0;
    while (i + zeros < got.size() && got[i + zeros] == 0) zeros++;
    if (zeros) d += " (" + std::to_string(zeros) + " zero bytes read there)";
  }
  return d;
}
