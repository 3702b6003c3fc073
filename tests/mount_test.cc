// End-to-end tests of mount.tarn as a process: the command line and its exit
// statuses, login by token and by password (plain and TLS), the mount's
// appearance and clean end, secrets kept out of the command line and the log,
// large writes through the FUSE connection settings, and a mount that keeps
// working when the service drops its connections.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

std::vector<std::string> list_dir(const std::string& path, bool* ok = nullptr) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (ok) *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string cmdline_of(pid_t pid) {
  std::string s;
  read_file("/proc/" + std::to_string(pid) + "/cmdline", &s);
  return s;
}

// The first line of the usage text.
const char* const kUsage =
    "Usage: mount.tarn (--auth AUTHSTR| --username USER --password PASSWORD) [options] MOUNTPOINT\n";

}  // namespace

// ---- Command lines that must not mount ---------------------------------------

TEST(MountCommandLine, WithoutCredentialsSaysWhatIsMissingAndExits2) {
  ASSERT_TRUE(e2e_service_start());
  sh("mkdir -p /tmp/e2e/nomount");
  const struct {
    std::vector<std::string> args;
    const char* why;  // the first line
  } cases[] = {
      {{}, nullptr},  // no arguments at all: the usage alone
      {{"/tmp/e2e/nomount"}, "mount.tarn: no login given"},
      {{"-u", "someone", "/tmp/e2e/nomount"}, "mount.tarn: no password for the user name"},
      {{"-p", "secret", "/tmp/e2e/nomount"}, "mount.tarn: a password needs a user name"},
      {{"--username", "someone", "-f", "/tmp/e2e/nomount"}, "mount.tarn: no password for the user name"},
      {{"-a", "tok", "-f"}, "mount.tarn: no mount point given"},
      {{"-f", "/tmp/e2e/nomount", "-a"}, "mount.tarn: -a needs a value"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    run_result r = run_mount_tarn(c.args);
    EXPECT_EQ(2, r.status) << shown;
    std::string first = r.err.substr(0, r.err.find('\n') + 1);
    if (c.why) {
      EXPECT_EQ(0u, r.err.rfind(c.why, 0)) << shown << ": " << r.err;
    } else {
      EXPECT_EQ(kUsage, first) << shown;
    }
    EXPECT_NE(std::string::npos, r.err.find("mount.tarn --help")) << shown << ": " << r.err;
    EXPECT_EQ("", r.out) << shown;
  }
}

TEST(MountCommandLine, SizesThatLeaveFewerThanFourPagesExit2) {
  ASSERT_TRUE(e2e_service_start());
  sh("mkdir -p /tmp/e2e/nomount");
  // Each value is within its own bounds; together they leave no usable pool.
  run_result r = run_mount_tarn({"-a", "whatever", "-c", "1", "-g", "4194304", "-f", "/tmp/e2e/nomount"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_EQ(0u, r.err.rfind("A cache of 1048576 bytes holds fewer than 4 pages of 4194304 bytes\n", 0)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("give a larger cache")) << r.err;
}

TEST(MountCommandLine, NoServiceExits57) {
  ASSERT_TRUE(e2e_service_start());
  sh("mkdir -p /tmp/e2e/nomount");
  for (bool ssl : {false, true}) {
    std::vector<std::string> args = {"-a", "whatever", "-f", "/tmp/e2e/nomount"};
    if (ssl) args.insert(args.begin(), "-s");
    // A network of its own, where nothing listens.
    run_result r = run_mount_tarn(args, {}, std::chrono::seconds(60), true);
    EXPECT_EQ(57, r.status) << "ssl=" << ssl << " " << r.err;
    // Host, port and the system's reason; a line end; what to do.
    std::string want = std::string("Cannot connect to server localhost port ") + (ssl ? "443 (TLS)" : "80") + ": ";
    EXPECT_EQ(0u, r.err.rfind(want, 0)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(": Network is unreachable\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--server")) << r.err;
    EXPECT_EQ('\n', r.err.back());
  }
}

class MountLogin : public TarnMount {};

TEST_F(MountLogin, WrongPasswordAndBadTokenExit13) {
  run_result r = run_mount_tarn({"-u", user_, "-p", password_ + "x", "-f", mnt_});
  EXPECT_EQ(13, r.status) << r.err;
  EXPECT_EQ(0u, r.err.rfind("Login failed", 0)) << r.err;

  r = run_mount_tarn({"-u", "nosuchuser", "-p", password_, "-f", mnt_});
  EXPECT_EQ(13, r.status) << r.err;
  EXPECT_EQ(0u, r.err.rfind("Login failed", 0)) << r.err;

  r = run_mount_tarn({"-a", "not-a-token", "-f", mnt_});
  EXPECT_EQ(13, r.status) << r.err;
  // The service refuses with an error text, which the daemon shows.
  EXPECT_EQ(0u, r.err.rfind("Login failed (", 0)) << r.err;
  EXPECT_EQ('\n', r.err.empty() ? 0 : r.err.back());

  // With user name and password given, a good token is not used.
  r = run_mount_tarn({"-a", token_, "-u", user_, "-p", "wrong", "-f", mnt_});
  EXPECT_EQ(13, r.status) << r.err;

  std::string log;
  read_file("/tmp/tarn.log", &log);
  EXPECT_EQ(std::string::npos, log.find(password_));
  EXPECT_EQ(std::string::npos, log.find(token_));
}

TEST_F(MountLogin, UntrustedCertificateExits57) {
  // Without the test's certificate in the trust store the TLS peer is a
  // stranger: no connection, no login.
  run_result r = run_mount_tarn({"-s", "-a", token_, "-f", mnt_});
  EXPECT_EQ(57, r.status) << r.err;
  EXPECT_EQ(0u, r.err.rfind("Cannot connect to server localhost port 443 (TLS): TLS certificate refused", 0))
      << r.err;
}

// ---- Logins that mount ---------------------------------------------------------

TEST_F(MountLogin, TokenLoginMountsListsRootAndUnmountsCleanly) {
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src + "/docs && echo hello > " + src + "/a.txt && echo x > " + src +
                  "/docs/b.txt"));
  Import(src);
  ASSERT_TRUE(Mount());

  struct stat st;
  ASSERT_EQ(0, stat(mnt_.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{".", "..", "a.txt", "docs"}), list_dir(mnt_));

  // The token is no longer readable in the daemon's command line.
  std::string cmd = cmdline_of(pid_);
  EXPECT_NE(std::string::npos, cmd.find(mnt_));
  EXPECT_EQ(std::string::npos, cmd.find(token_));

  EXPECT_EQ(0, Unmount());
  std::string mounts;
  read_file("/proc/self/mounts", &mounts);
  EXPECT_EQ(std::string::npos, mounts.find(" " + mnt_ + " "));
}

TEST_F(MountLogin, PasswordLoginMountsAndKeepsSecretsHidden) {
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src + " && echo hello > " + src + "/hello.txt"));
  Import(src);
  mount_options o;
  o.password_login = true;
  ASSERT_TRUE(Mount(o));
  EXPECT_EQ((std::vector<std::string>{".", "..", "hello.txt"}), list_dir(mnt_));

  std::string cmd = cmdline_of(pid_);
  EXPECT_NE(std::string::npos, cmd.find(user_)) << "the user name stays as given";
  EXPECT_EQ(std::string::npos, cmd.find(password_));

  // Activity that logs; then no secret may be in the log.
  struct stat st;
  EXPECT_NE(0, stat(P("/missing").c_str(), &st));
  EXPECT_EQ(0, Unmount());
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find(password_));
  EXPECT_EQ(std::string::npos, log.find(token_));
}

TEST_F(MountLogin, TlsLoginWithTrustedTestCertificate) {
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src + "/sub && echo tls > " + src + "/sub/t.txt"));
  Import(src);
  mount_options o;
  o.ssl = true;
  ASSERT_TRUE(Mount(o));
  EXPECT_EQ((std::vector<std::string>{".", "..", "sub"}), list_dir(mnt_));
  EXPECT_EQ((std::vector<std::string>{".", "..", "t.txt"}), list_dir(P("sub")));
  std::string s;
  EXPECT_TRUE(read_file(P("sub/t.txt"), &s));
  EXPECT_EQ("tls\n", s);
  EXPECT_EQ(0, Unmount());

  // The same with user name and password over TLS.
  o.password_login = true;
  ASSERT_TRUE(Mount(o));
  EXPECT_EQ((std::vector<std::string>{".", "..", "sub"}), list_dir(mnt_));
}

// An unmount right after the mount, while the data connections may still be
// making their TLS handshakes: the daemon ends cleanly every time.
TEST_F(MountLogin, UnmountDuringTheDataConnectionsHandshakesEndsCleanly) {
  mount_options o;
  o.ssl = true;
  o.extra = {"--data-connections", "8"};
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(Mount(o)) << i;
    EXPECT_EQ(0, Unmount()) << i;
    for (const char* bad : {"AddressSanitizer", "runtime error:"})
      ASSERT_EQ(std::string::npos, DaemonOutput().find(bad)) << i << ": " << DaemonOutput();
  }
}

// ---- The data connection ---------------------------------------------------------

class MountData : public TarnMounted {};

TEST_F(MountData, OneMegabyteWriteInOneCallGoesOutInLargeRequests) {
  std::string data = random_bytes(1 << 20, 7);
  tarnd_clear_requests();
  int fd = open(P("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size())) << strerror(errno);
  EXPECT_EQ(0, close(fd)) << strerror(errno);

  std::string stored;
  ASSERT_TRUE(tarnd_read_file(user_, "/big.bin", &stored));
  EXPECT_EQ("", describe_diff(stored, data)) << "stored " << stored.size() << " bytes";

  uint64_t total = 0, count = 0, smallest = UINT64_MAX;
  for (const auto& r : tarnd_requests()) {
    if (r.command != "file_pwrite") continue;
    total += r.payload_length;
    count++;
    smallest = std::min(smallest, r.payload_length);
  }
  EXPECT_EQ(data.size(), total);
  // The kernel hands over large writes, not 4 KiB pieces.
  EXPECT_GE(smallest, 65536u) << count << " file_pwrite requests";

  std::string back;
  ASSERT_TRUE(read_file(P("big.bin"), &back));
  EXPECT_EQ("", describe_diff(back, data));
}

TEST_F(MountData, DroppedConnectionsAreReplacedAndTheMountKeepsWorking) {
  ASSERT_TRUE(write_file(P("before.txt"), "before\n"));
  uint64_t accepted = tarnd_connections_accepted();
  tarnd_drop_connections();

  // Both connections come back on their own.
  EXPECT_TRUE(poll_until([&] { return tarnd_connections_accepted() >= accepted + 2; },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(poll_until([&] { return tarnd_connections_open() >= 2; }, std::chrono::seconds(30)));

  // The data connection works again: read, write, listing.
  std::string s;
  EXPECT_TRUE(poll_until([&] { return read_file(P("before.txt"), &s) && s == "before\n"; },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(write_file(P("after.txt"), "after\n"));
  std::string stored;
  EXPECT_TRUE(tarnd_read_file(user_, "/after.txt", &stored));
  EXPECT_EQ("after\n", stored);

  // And the change stream follows changes from another device again.
  ASSERT_EQ(0, tarnd_remote_write(user_, "/remote.txt", "remote\n"));
  EXPECT_TRUE(WaitExists("remote.txt"));
  EXPECT_EQ((std::vector<std::string>{".", "..", "after.txt", "before.txt", "remote.txt"}), list_dir(mnt_));

  // A second drop heals the same way.
  tarnd_drop_connections();
  EXPECT_TRUE(poll_until([&] { return read_file(P("remote.txt"), &s) && s == "remote\n"; },
                         std::chrono::seconds(30)));
}
