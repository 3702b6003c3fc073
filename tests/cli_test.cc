// End-to-end tests of mount.tarn's command line as people and mount(8) use
// it: --help and --version without any service, bad values refused with
// status 2 and the option's name, the mount-helper form run by mount(8)
// (mount -t tarn, mount -t fuse.tarn, an fstab line) with -o options that
// reach the daemon, and the log's file and level.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

std::string slurp(const std::string& path) {
  std::string s;
  read_file(path, &s);
  return s;
}

// The value of one "name: value" line of a status text, or "".
std::string status_value(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return "";
}

// The line of /proc/self/mounts for a mount point, or "".
std::string mounts_line(const std::string& mnt) {
  std::istringstream in(slurp("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, dir;
    f >> dev >> dir;
    if (dir == mnt) return line;
  }
  return "";
}

// Writes a secret file of mode 0600.
void write_secret(const std::string& path, const std::string& text) {
  unlink(path.c_str());
  ASSERT_TRUE(write_file(path, text));
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
}

}  // namespace

// ---- Help, version and bad values: no service is needed ------------------------

TEST(CommandLine, HelpAndVersionExit0WithoutTheNetwork) {
  for (const char* opt : {"--help", "-h"}) {
    // A network of its own, where nothing can be reached.
    run_result r = run_mount_tarn({opt}, {}, std::chrono::seconds(30), true);
    EXPECT_EQ(0, r.status) << opt << ": " << r.err;
    EXPECT_EQ("", r.err) << opt;
    EXPECT_EQ(0u, r.out.rfind("Usage: mount.tarn (--auth AUTHSTR| --username USER --password PASSWORD)", 0))
        << r.out;
    for (const char* name :
         {"--auth-file", "-o auth_file=", "--password-file", "-o password_file=", "--username", "-o username=",
          "--auth", "--password", "--server", "-o server=", "--ssl", "-o ssl", "--cache", "-o cache=",
          "--cache_size", "-o cache_size=", "--page_size", "-o page_size=", "--log", "-o log=", "--log-level",
          "-o log_level=", "-f ", "-o allow_other", "-o ro", "-o uid=", "-o gid=", "-o umask=", "--version",
          "_netdev", "status"})
      EXPECT_NE(std::string::npos, r.out.find(name)) << opt << " does not name " << name;
  }
  for (const char* opt : {"--version", "-V"}) {
    run_result r = run_mount_tarn({opt}, {}, std::chrono::seconds(30), true);
    EXPECT_EQ(0, r.status) << opt << ": " << r.err;
    EXPECT_EQ(0u, r.out.rfind("mount.tarn ", 0)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nFUSE library 3.")) << r.out;
  }
}

// The man page beside the sources documents every option --help names and
// every line of the status view.
TEST(CommandLine, ManPageDocumentsEveryOptionAndStatusLine) {
  std::string src = __FILE__;
  std::string page = slurp(src.substr(0, src.rfind("/tests/")) + "/tarn/startup/mount.tarn.8");
  ASSERT_FALSE(page.empty());
  std::string text;
  ASSERT_EQ(0, sh("MANWIDTH=200 man -l " + shq(src.substr(0, src.rfind("/tests/")) + "/tarn/startup/mount.tarn.8") +
                      " 2>&1",
                  &text));
  run_result r = run_mount_tarn({"--help"}, {}, std::chrono::seconds(30), true);
  std::istringstream in(r.out);
  std::string line;
  int options = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      if (w.rfind("--", 0) != 0 && w.rfind("-o", 0) != 0 && !(w.size() == 2 && w[0] == '-')) continue;
      if (w == "-o") continue;
      std::string name = w.substr(0, w.find_first_of("=,"));
      if (name.empty()) continue;
      options++;
      EXPECT_NE(std::string::npos, text.find(name)) << "the man page does not name " << name;
    }
  }
  EXPECT_GT(options, 15);
  for (const char* name : {"account", "server", "tls", "connection", "change_stream", "reconnections",
                           "requests_in_flight", "bytes_read", "bytes_written", "cache_pages_used",
                           "cache_pages_total", "cache_hits", "cache_misses", "unacked_write_bytes", "diffid",
                           "last_change_answer"})
    EXPECT_NE(std::string::npos, page.find(".TP\n.B " + std::string(name) + "\n")) << name;
}

TEST(CommandLine, BadValuesExit2AndNameTheOption) {
  sh("mkdir -p /tmp/e2e/nomount");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-c", "0"}, "mount.tarn: bad value for -c: \"0\""},
      {{"-c", "abc"}, "mount.tarn: bad value for -c: \"abc\""},
      {{"-c", "99999"}, "mount.tarn: bad value for -c: \"99999\""},
      {{"-g", "3000"}, "mount.tarn: bad value for -g: \"3000\""},
      {{"--cache_size", "-1"}, "mount.tarn: bad value for --cache_size: \"-1\""},
      {{"-o", "cache=16385"}, "mount.tarn: bad value for -o cache: \"16385\""},
      {{"-o", "rw,page_size=100000"}, "mount.tarn: bad value for -o page_size: \"100000\""},
      {{"--server", "localhost:99999"}, "mount.tarn: bad value for --server: \"localhost:99999\""},
      {{"--log-level", "loud"}, "mount.tarn: bad value for --log-level: \"loud\""},
      {{"-o", "password=hunter2"}, "mount.tarn: -o password is not taken"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-a", "tok"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-f", "/tmp/e2e/nomount"});
    run_result r = run_mount_tarn(args, {}, std::chrono::seconds(30), true);
    EXPECT_EQ(2, r.status) << c.says << ": " << r.err;
    EXPECT_EQ(0u, r.err.rfind(c.says, 0)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("mount.tarn --help")) << r.err;
  }
}

// An option nobody knows ends the start with status 2 and a message naming
// it and the nearest known option, before anything connects (in a network
// of its own a connection attempt would end with 57); so does a bad size or
// time, in its long and its -o form. In the helper form (SOURCE MOUNTPOINT,
// as mount(8) runs it) the hints are in -o forms.
TEST(CommandLine, UnknownOptionsAndBadValuesExit2InEveryForm) {
  sh("mkdir -p /tmp/e2e/nomount");
  const std::string mnt = "/tmp/e2e/nomount";
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-a", "tok", "--cahce-size", "100", "-f", mnt},
       "mount.tarn: unknown option --cahce-size (did you mean --cache-size?)\n"},
      {{"-a", "tok", "--cache-size=100X", "-f", mnt}, "mount.tarn: bad value for --cache-size: \"100X\""},
      {{"-a", "tok", "--page-size", "3K", "-f", mnt}, "mount.tarn: bad value for --page-size: \"3K\""},
      {{"-a", "tok", "-x", "-f", mnt}, "mount.tarn: unknown option -x\n"},
      {{"-a", "tok", "-o", "cahce=100", "-f", mnt}, "mount.tarn: unknown option -o cahce (did you mean -o cache?)\n"},
      {{"-a", "tok", "-o", "cache=17G", "-f", mnt}, "mount.tarn: bad value for -o cache: \"17G\""},
      {{"-a", "tok", "-o", "stall_ms=0", "-f", mnt}, "mount.tarn: bad value for -o stall_ms: \"0\" (stall_ms is at least 100)"},
      {{"alice", mnt, "-o", "auth_flie=/etc/tarn/alice.token"},
       "mount.tarn: unknown option -o auth_flie (did you mean -o auth_file?)\n"},
      {{"alice", mnt, "-o", "rw,_netdev"},
       "mount.tarn: no password for the user name: give -o password_file=FILE, or -o auth_file=FILE\n"},
      {{"-u", "alice", "-f", mnt},
       "mount.tarn: no password for the user name: give --password-file FILE, or --auth-file FILE\n"},
  };
  for (const auto& c : cases) {
    run_result r = run_mount_tarn(c.args, {}, std::chrono::seconds(30), true);
    EXPECT_EQ(2, r.status) << c.says << ": " << r.err;
    EXPECT_EQ(0u, r.err.rfind(c.says, 0)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("fuse:")) << r.err;
  }
}

// A secret file that others can change (whoever rewrites the token chooses
// the account the mount writes into), or that is no regular file (a FIFO
// held the start until a writer came), and a --set time that cannot work
// end the start with status 2 and a message that names the file or the
// option, before anything connects: in a network of its own a connection
// attempt would end with 57.
TEST(CommandLine, UnsafeSecretFilesAndTimesThatCannotWorkExit2) {
  std::string dir = "/tmp/e2e/cli-secrets";
  ASSERT_EQ(0, sh("rm -rf " + dir + " && mkdir -p " + dir + "/nomount"));
  auto secret = [&](const std::string& name, mode_t mode, int owner) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(write_file(p, "tok\n"));
    EXPECT_EQ(0, chmod(p.c_str(), mode));
    if (owner >= 0) {
      EXPECT_EQ(0, chown(p.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)));
    }
    return p;
  };
  std::string g_w = secret("group-writes", 0620, -1), o_w = secret("others-write", 0602, -1);
  std::string theirs = secret("theirs", 0600, 65534), theirs_g = secret("theirs-group", 0640, 65534);
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--auth-file", g_w}, "mount.tarn: token: " + g_w + " can be changed by other users (mode 0620); "
                                                             "make it private first: chmod 600 " + g_w},
      {{"-o", "auth_file=" + o_w}, "mount.tarn: token: " + o_w + " can be changed by other users (mode 0602)"},
      {{"-u", "u", "--password-file", o_w}, "mount.tarn: password: " + o_w + " can be changed by other users"},
      {{"--auth-file", theirs}, "mount.tarn: token: " + theirs + " belongs to another user (uid 65534)"},
      {{"-u", "u", "-o", "password_file=" + theirs_g}, "mount.tarn: password: " + theirs_g +
                                                          " belongs to another user (uid 65534)"},
      {{"-o", "auth_file=" + fifo}, "mount.tarn: token: " + fifo + " is not a regular file"},
      {{"--auth-file", dir}, "mount.tarn: token: " + dir + " is a folder"},
      {{"-a", "tok", "--set", "stall_ms=0"}, "mount.tarn: bad value for --set: \"stall_ms=0\" (stall_ms is at least"},
      {{"-a", "tok", "--set", "wake_wait_ms=0"}, "mount.tarn: bad value for --set: \"wake_wait_ms=0\""},
      {{"-a", "tok", "--set", "first_wait_ms=0"}, "mount.tarn: bad value for --set: \"first_wait_ms=0\""},
      {{"-a", "tok", "--set", "reconnect_min_ms=0"}, "mount.tarn: bad value for --set: \"reconnect_min_ms=0\""},
      {{"-a", "tok", "--set", "reconnect_max_ms=10"},
       "mount.tarn: bad value for --set: reconnect_max_ms (10) is below reconnect_min_ms (100)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", dir + "/nomount"});
    run_result r = run_mount_tarn(args, {}, std::chrono::seconds(20), true);
    EXPECT_EQ(2, r.status) << c.says << ": " << r.err;
    EXPECT_EQ(0u, r.err.rfind(c.says, 0)) << r.err;
  }
  // timeout=0 (no limit) is a time that works: the start goes on to connect.
  run_result r = run_mount_tarn({"-a", "tok", "--set", "timeout=0", "-f", dir + "/nomount"}, {},
                                std::chrono::seconds(20), true);
  EXPECT_EQ(57, r.status) << r.err;
}

// ---- The mount-helper form, run by mount(8) ---------------------------------------

class MountHelper : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    if (HasFatalFailure()) return;
    // The daemon's parent ends once the mount is there; the daemon then
    // comes to this process, which reaps it.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    InstallHelpers();
  }
  void TearDown() override {
    if (helper_pid_ > 0) {
      sh("umount " + shq(mnt_) + " 2>/dev/null");
      WaitGoneProcess(helper_pid_);
    }
    TarnMount::TearDown();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // mount(8) runs /sbin/mount.TYPE (and /sbin/mount.fuse.SUBTYPE for
  // "-t fuse.SUBTYPE"); in this test's own mount namespace a read-only
  // overlay adds mount.tarn and mount.fuse.tarn to /usr/sbin, and a tmpfs
  // keeps mount(8)'s utab records to the namespace.
  // Installed once for the test binary (its mount namespace): overlays
  // stack at most two deep.
  void InstallHelpers() {
    static bool installed = false;
    if (installed) return;
    std::string dir = "/tmp/e2e/helpers";
    std::string out;
    ASSERT_EQ(0, sh("mkdir -p " + shq(dir) + " && ln -sf " + shq(MOUNT_TARN_BIN) + " " + shq(dir + "/mount.tarn") +
                        " && ln -sf mount.tarn " + shq(dir + "/mount.fuse.tarn") +
                        " && mount -t overlay overlay -o lowerdir=" + dir + ":/usr/sbin /usr/sbin" +
                        " && { if [ -d /run/mount ]; then mount -t tmpfs tmpfs /run/mount; fi; }",
                    &out))
        << out;
    struct stat st;
    ASSERT_EQ(0, stat("/sbin/mount.tarn", &st));
    installed = true;
  }

  // The daemon that mount(8) left running in the background, from the
  // status view once the mount is up.
  bool WaitHelperMount() {
    std::string status;
    bool up = poll_until([&] {
      status = slurp(P(".tarn_settings/status"));
      return !status_value(status, "pid").empty();
    });
    if (up) helper_pid_ = atoi(status_value(status, "pid").c_str());
    return up && WaitMirror();
  }

  // Reaped, not merely signalled as absent: an ended daemon that nobody
  // reaps stays a zombie, and a zombie still answers kill(pid, 0).
  void WaitGoneProcess(pid_t pid) {
    pid_t r = 0;
    int err = 0;
    EXPECT_TRUE(poll_until(
        [&] {
          r = waitpid(pid, nullptr, WNOHANG);
          err = errno;
          return r != 0;
        },
        std::chrono::seconds(30)))
        << "the daemon did not end after the unmount";
    EXPECT_TRUE(r == 0 || r == pid) << "waitpid: " << strerror(err);
  }

  // Unmounts with umount(8), as a user would, and waits for the daemon.
  void HelperUnmount() {
    std::string out;
    EXPECT_EQ(0, sh("umount " + shq(mnt_), &out)) << out;
    WaitGoneProcess(helper_pid_);
    helper_pid_ = -1;
  }

  pid_t helper_pid_ = -1;
};

TEST_F(MountHelper, MountTypeTarnFuseTarnAndFstabLineMountWithTheirOptions) {
  std::string tok = scratch_ + "/token";
  write_secret(tok, token_ + "\n");
  ASSERT_TRUE(write_file(scratch_ + "/src.txt", "from the service\n"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/hello.txt", "hello\n"));
  std::string opts = "auth_file=" + tok + ",cache=64,page_size=131072,_netdev,nofail";
  std::string fstab = scratch_ + "/fstab";
  ASSERT_TRUE(write_file(fstab, user_ + "  " + mnt_ + "  tarn  " + opts + ",ro,x-systemd.automount  0 0\n"));
  const struct {
    const char* name;
    std::string command;
    bool read_only;
  } forms[] = {
      {"mount -t tarn", "mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o " + shq(opts), false},
      {"mount -t fuse.tarn", "mount -t fuse.tarn " + shq(user_) + " " + shq(mnt_) + " -o " + shq(opts), false},
      {"fstab", "LIBMOUNT_FSTAB=" + shq(fstab) + " mount " + shq(mnt_), true},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    std::string out;
    ASSERT_EQ(0, sh(f.command, &out)) << f.command << ": " << out;
    ASSERT_TRUE(WaitHelperMount()) << mounts_line(mnt_);

    // The source and type in the mount table, and the -o options in the
    // daemon: 64 MiB of 128 KiB pages.
    std::string line = mounts_line(mnt_);
    EXPECT_EQ(0u, line.rfind(user_ + " " + mnt_ + " fuse.tarn " + (f.read_only ? "ro," : "rw,"), 0))
        << line;
    std::string status = slurp(P(".tarn_settings/status"));
    EXPECT_EQ(user_, status_value(status, "account")) << status;
    EXPECT_EQ("localhost:80", status_value(status, "server"));
    EXPECT_EQ("512", status_value(status, "cache_pages_total")) << status;
    EXPECT_EQ("131072\n", slurp(P(".tarn_settings/page_size")));
    std::string s;
    EXPECT_TRUE(read_file(P("hello.txt"), &s));
    EXPECT_EQ("hello\n", s);
    bool wrote = write_file(P(std::string("w-") + (f.read_only ? "ro" : "rw") + ".txt"), "x");
    EXPECT_EQ(!f.read_only, wrote);
    std::string df;
    EXPECT_EQ(0, sh("df " + shq(mnt_), &df));
    EXPECT_EQ(0u, df.substr(df.find('\n') + 1).rfind(user_ + " ", 0)) << df;
    HelperUnmount();
  }
}

// The mount table records the source as given, so mount(8) sees an fstab
// line as mounted: "mount -a" skips it, while a second mount of a mount
// point that holds a tarn mount is refused with status 32, before any
// connection, in every form. The daemon's own form records the account.
TEST_F(MountHelper, AlreadyMountedIsRefusedAndMountASkipsIt) {
  std::string tok = scratch_ + "/token";
  write_secret(tok, token_ + "\n");
  std::string fstab = scratch_ + "/fstab";
  ASSERT_TRUE(write_file(fstab, user_ + "  " + mnt_ + "  tarn  auth_file=" + tok +
                                    ",cache=64M,page_size=128K,timeout=20,stall_ms=5000,_netdev  0 0\n"));
  auto mount_count = [&] {
    std::istringstream in(slurp("/proc/self/mounts"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string dev, dir;
      f >> dev >> dir;
      n += dir == mnt_;
    }
    return n;
  };
  std::string out;
  ASSERT_EQ(0, sh("mount -a -T " + shq(fstab), &out)) << out;
  ASSERT_TRUE(WaitHelperMount()) << mounts_line(mnt_);
  EXPECT_EQ(0u, mounts_line(mnt_).rfind(user_ + " " + mnt_ + " fuse.tarn rw,", 0)) << mounts_line(mnt_);
  std::string status = slurp(P(".tarn_settings/status"));
  EXPECT_EQ("512", status_value(status, "cache_pages_total")) << status;
  EXPECT_EQ("131072\n", slurp(P(".tarn_settings/page_size")));
  std::string pid = status_value(status, "pid");

  EXPECT_EQ(0, sh("mount -a -T " + shq(fstab), &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("mount.tarn")) << out;
  const std::vector<std::string> again = {
      "mount -T " + shq(fstab) + " " + shq(mnt_),
      "mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o auth_file=" + shq(tok),
      "mount -t tarn someone-else " + shq(mnt_) + " -o auth_file=" + shq(tok),
      shq(MOUNT_TARN_BIN) + " " + shq(user_) + " " + shq(mnt_) + " -o auth_file=" + shq(tok),
  };
  for (const auto& cmd : again) {
    EXPECT_EQ(32, sh(cmd, &out)) << cmd << ": " << out;
    EXPECT_NE(std::string::npos, out.find("already mounted")) << cmd << ": " << out;
    EXPECT_EQ(std::string::npos, out.find("nonempty")) << cmd << ": " << out;
  }
  // The daemon's own form, in a network where nothing answers: refused
  // before it would connect.
  run_result r = run_mount_tarn({"-a", token_, "-f", mnt_ + "/"}, {}, std::chrono::seconds(30), true);
  EXPECT_EQ(32, r.status) << r.err;
  EXPECT_EQ("mount.tarn: " + mnt_ + " is already mounted (" + user_ + ", type fuse.tarn); unmount it first\n",
            r.err);
  EXPECT_EQ(1, mount_count());
  status = slurp(P(".tarn_settings/status"));
  EXPECT_EQ(pid, status_value(status, "pid"));
  EXPECT_EQ(user_, status_value(status, "account"));
  HelperUnmount();

  // The daemon's own form records the account the service names.
  ASSERT_TRUE(Mount());
  EXPECT_EQ(0u, mounts_line(mnt_).rfind(user_ + " " + mnt_ + " fuse.tarn ", 0)) << mounts_line(mnt_);
  EXPECT_EQ(0, sh("mount -a -T " + shq(fstab), &out)) << out;
  EXPECT_EQ(1, mount_count());
  r = run_mount_tarn({"-a", token_, "-f", mnt_}, {}, std::chrono::seconds(30), true);
  EXPECT_EQ(32, r.status) << r.err;

  // A mount whose daemon is gone is still in the table (every call on it
  // fails with ENOTCONN): it is refused the same way, not stacked on.
  ASSERT_EQ(0, kill(pid_, SIGKILL));
  struct stat st;
  EXPECT_TRUE(poll_until([&] { return stat(mnt_.c_str(), &st) != 0 && errno == ENOTCONN; }));
  r = run_mount_tarn({"-a", token_, "-f", mnt_}, {}, std::chrono::seconds(30), true);
  EXPECT_EQ(32, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(mnt_ + " is already mounted (" + user_)) << r.err;
  Unmount();
  EXPECT_EQ("", mounts_line(mnt_));
}

// Typos and bad values in the helper form, through mount(8) and an fstab
// line: status 2 and a message naming the option, in -o forms, and
// nothing mounted.
TEST_F(MountHelper, TyposAndBadValuesInMountOptionsExit2) {
  std::string tok = scratch_ + "/token";
  write_secret(tok, token_ + "\n");
  const struct {
    std::string opts;
    std::string says;
  } cases[] = {
      {"auth_flie=" + tok, "mount.tarn: unknown option -o auth_flie (did you mean -o auth_file?)\n"},
      {"auth_file=" + tok + ",cahce=100", "mount.tarn: unknown option -o cahce (did you mean -o cache?)\n"},
      {"auth_file=" + tok + ",_netdev,nofial", "mount.tarn: unknown option -o nofial (did you mean -o nofail?)\n"},
      {"auth_file=" + tok + ",cache=0", "mount.tarn: bad value for -o cache: \"0\""},
      {"auth_file=" + tok + ",page_size=3K", "mount.tarn: bad value for -o page_size: \"3K\""},
      {"auth_file=" + tok + ",stall_ms=0", "mount.tarn: bad value for -o stall_ms: \"0\""},
      {"auth_file=" + tok + ",disk_cache=1M", "mount.tarn: bad value for -o disk_cache: \"1M\""},
      {"password_flie=" + tok, "mount.tarn: unknown option -o password_flie (did you mean -o password_file?)\n"},
      {"cache=64M", "mount.tarn: no password for the user name: give -o password_file=FILE, or -o auth_file=FILE\n"},
  };
  std::string fstab = scratch_ + "/fstab";
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(fstab, user_ + "  " + mnt_ + "  tarn  " + c.opts + "  0 0\n"));
    for (const std::string& cmd : {"mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o " + shq(c.opts),
                                   "mount -T " + shq(fstab) + " " + shq(mnt_)}) {
      std::string out;
      EXPECT_EQ(2, sh(cmd + " 2>&1", &out)) << cmd << ": " << out;
      EXPECT_EQ(0u, out.rfind(c.says, 0)) << cmd << ": " << out;
      EXPECT_EQ("", mounts_line(mnt_)) << cmd;
    }
  }
}

TEST_F(MountHelper, SecretInAMountOptionIsRefused) {
  std::string out;
  EXPECT_NE(0, sh("mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o auth=" + shq(token_), &out));
  EXPECT_NE(std::string::npos, out.find("-o auth is not taken")) << out;
  EXPECT_EQ("", mounts_line(mnt_));
  std::string tok = scratch_ + "/open-token";
  ASSERT_TRUE(write_file(tok, token_));
  ASSERT_EQ(0, chmod(tok.c_str(), 0644));
  EXPECT_NE(0, sh("mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o auth_file=" + shq(tok), &out));
  EXPECT_NE(std::string::npos, out.find("can be read by other users (mode 0644)")) << out;
  EXPECT_NE(std::string::npos, out.find("chmod 600 " + tok)) << out;
  EXPECT_EQ("", mounts_line(mnt_));
  // A FIFO in the mount table held mount(8) until some writer came.
  std::string fifo = scratch_ + "/token-fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(2, sh("timeout 30 mount -t tarn " + shq(user_) + " " + shq(mnt_) + " -o auth_file=" + shq(fifo), &out))
      << out;
  EXPECT_NE(std::string::npos, out.find(fifo + " is not a regular file")) << out;
  EXPECT_EQ("", mounts_line(mnt_));
}

// ---- The log ---------------------------------------------------------------------

class Logging : public TarnMount {};

TEST_F(Logging, FileAndLevelFromTheCommandLine) {
  std::string log = scratch_ + "/mine.log";
  mount_options o;
  o.extra = {"--log", log};
  ASSERT_TRUE(Mount(o));
  // A line at start naming account, server, mount point and version, and
  // one when the first replay of the history is done.
  std::string text;
  ASSERT_TRUE(poll_until([&] { return (text = slurp(log)).find("first replay complete") != std::string::npos; }))
      << text;
  EXPECT_NE(std::string::npos, text.find("NOTICE: tarn:")) << text;
  EXPECT_NE(std::string::npos, text.find("account " + user_ + " on localhost:80, mounted at " + mnt_)) << text;
  size_t v = text.find("(function tarn_main): mount.tarn ");
  EXPECT_TRUE(v != std::string::npos && isdigit(static_cast<unsigned char>(text[v + 33]))) << text;
  EXPECT_EQ(std::string::npos, Log().find("mounted at " + mnt_)) << "the default log was written too";
  ASSERT_EQ(0, Unmount());

  // At level ERROR, neither NOTICE nor WARNING lines are written.
  std::string quiet = scratch_ + "/quiet.log";
  o.extra = {"-o", "log=" + quiet + ",log_level=error"};
  ASSERT_TRUE(Mount(o));
  struct stat st;
  EXPECT_NE(0, stat(P("missing").c_str(), &st));
  tarnd_drop_connections();  // reconnections log warnings
  EXPECT_TRUE(poll_until([] { return tarnd_connections_open() >= 2; }, std::chrono::seconds(30)));
  ASSERT_EQ(0, Unmount());
  text = slurp(quiet);
  EXPECT_EQ(std::string::npos, text.find("NOTICE")) << text;
  EXPECT_EQ(std::string::npos, text.find("WARNING")) << text;
}

TEST_F(Logging, LogFileOfAnotherUserIsNotWritten) {
  // Another user made the log file first, to read what the daemon writes.
  const std::string planted = "planted by uid 65534\n";
  ASSERT_TRUE(write_file("/tmp/tarn.log", planted));
  ASSERT_EQ(0, chown("/tmp/tarn.log", 65534, 65534));
  ASSERT_EQ(0, chmod("/tmp/tarn.log", 0666));
  // The daemon logs to the user's own file instead: here, under a home of
  // this test's own.
  const std::string home = scratch_ + "/home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  const char* old_run = getenv("XDG_RUNTIME_DIR");
  std::string old_run_text = old_run ? old_run : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  bool mounted = Mount();
  setenv("HOME", old_home.c_str(), 1);
  if (old_run) setenv("XDG_RUNTIME_DIR", old_run_text.c_str(), 1);
  ASSERT_TRUE(mounted);
  struct stat st;
  EXPECT_NE(0, stat(P("missing").c_str(), &st));
  tarnd_drop_connections();
  EXPECT_TRUE(poll_until([] { return tarnd_connections_open() >= 2; }, std::chrono::seconds(30)));
  std::string s;
  EXPECT_TRUE(read_file(P(".tarn_settings/status"), &s));
  ASSERT_EQ(0, Unmount());
  EXPECT_EQ(planted, slurp("/tmp/tarn.log"));
  // The start says nothing; the user's file says why it is used.
  std::string out = DaemonOutput();
  EXPECT_EQ(std::string::npos, out.find("not logging")) << out;
  std::string own = slurp(home + "/.cache/tarn.log");
  EXPECT_NE(std::string::npos,
            own.find("logging to " + home + "/.cache/tarn.log: /tmp/tarn.log is not used (it belongs to another "
                     "user (uid 65534))"))
      << own;
  EXPECT_NE(std::string::npos, own.find("mounted at")) << own;
  unlink("/tmp/tarn.log");
}
