// End-to-end tests of what mount.tarn keeps from other users: the token and
// the password given as files never appear in the process's command line,
// not even while it starts; a core dump of the running daemon holds neither
// of them; and with allow_other a second user gets what the modes shown
// allow (read), not more (no write, no delete).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#ifndef UNDER_ASAN
#define UNDER_ASAN 0
#endif

namespace {

std::string slurp(const std::string& path) {
  std::string s;
  read_file(path, &s);
  return s;
}

void write_secret(const std::string& path, const std::string& text) {
  unlink(path.c_str());
  ASSERT_TRUE(write_file(path, text));
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
}

// The pids in /proc.
std::vector<int> proc_pids() {
  std::vector<int> pids;
  std::string out;
  sh("ls /proc", &out);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string n = out.substr(pos, end - pos);
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(atoi(n.c_str()));
    pos = end + 1;
  }
  return pids;
}

// Whether the bytes of needle occur in the file at path.
bool file_holds(const std::string& path, const std::string& needle) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string tail;
  char buf[1 << 20];
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string chunk = tail + std::string(buf, static_cast<size_t>(n));
    if (chunk.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    tail = chunk.substr(chunk.size() > needle.size() ? chunk.size() - needle.size() : 0);
  }
  close(fd);
  return found;
}

}  // namespace

class Secrets : public TarnMount {};

TEST_F(Secrets, FileSecretsNeverShowInTheCommandLine) {
  std::string tok = scratch_ + "/token", pw = scratch_ + "/password";
  write_secret(tok, token_ + "\n");
  write_secret(pw, password_ + "\n");
  struct {
    const char* name;
    std::vector<std::string> login;
  } logins[] = {
      {"--auth-file", {"--auth-file", tok}},
      {"-o auth_file", {"-o", "auth_file=" + tok}},
      {"--password-file", {"-u", user_, "--password-file", pw}},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.name);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> samples{0};
    std::string seen;
    // Polls every process's command line from before the start until the
    // mount is up.
    std::thread th([&] {
      while (!stop) {
        for (int pid : proc_pids()) {
          std::string c = slurp("/proc/" + std::to_string(pid) + "/cmdline");
          if (c.find("mount.tarn") == std::string::npos) continue;
          samples++;
          if (c.find(token_) != std::string::npos || c.find(password_) != std::string::npos) seen += c + "\n";
        }
      }
    });
    mount_options o;
    o.login = l.login;
    bool up = Mount(o);
    stop = true;
    th.join();
    ASSERT_TRUE(up);
    EXPECT_GT(samples.load(), 0u) << "the watch never saw the daemon";
    EXPECT_EQ("", seen);
    std::string s;
    EXPECT_TRUE(read_file(P(".tarn_settings/status"), &s));
    EXPECT_NE(std::string::npos, s.find("account: " + user_ + "\n")) << s;
    ASSERT_EQ(0, Unmount());
  }
}

TEST_F(Secrets, SecretFromStandardInput) {
  std::string tok = scratch_ + "/token";
  write_secret(tok, token_ + "\n");
  std::string out = scratch_ + "/stdin-daemon.out";
  std::string pid;
  // The shell that starts the daemon ends at once; the daemon then comes to
  // this process, which reaps it.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  ASSERT_EQ(0, sh("( exec " + shq(MOUNT_TARN_BIN) + " --auth-file - -f " + shq(mnt_) + " < " + shq(tok) + " > " +
                      shq(out) + " 2>&1 & echo $! )",
                  &pid));
  ASSERT_TRUE(poll_until([&] { return slurp("/proc/self/mounts").find(" " + mnt_ + " ") != std::string::npos; }))
      << slurp(out);
  std::string s;
  EXPECT_TRUE(read_file(P(".tarn_settings/status"), &s));
  EXPECT_NE(std::string::npos, s.find("connection: up")) << s;
  EXPECT_EQ(0, sh("fusermount -u " + shq(mnt_)));
  pid_t p = atoi(pid.c_str());
  // Reaped: an ended daemon that nobody reaps still answers kill(pid, 0).
  pid_t r = 0;
  int err = 0;
  EXPECT_TRUE(poll_until(
      [&] {
        r = waitpid(p, nullptr, WNOHANG);
        err = errno;
        return r != 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(p, r) << "waitpid: " << strerror(err);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// gcore writes a core file of the running daemon the way the kernel would
// (leaving out what the process marked as not to be dumped).
TEST_F(Secrets, CoreDumpOfTheDaemonHoldsNoSecret) {
#if UNDER_ASAN
  // gdb cannot make a useful dump of a daemon whose address space is mostly
  // sanitizer shadow (it takes minutes and leaves out the daemon's data).
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  std::string tok = scratch_ + "/token", pw = scratch_ + "/password";
  write_secret(tok, token_ + "\n");
  write_secret(pw, password_ + "\n");
  ASSERT_EQ(0, tarnd_remote_write(user_, "/a.txt", "some content\n"));
  struct {
    const char* name;
    std::vector<std::string> login;
  } logins[] = {
      {"token file", {"--auth-file", tok}},
      {"password file", {"-u", user_, "--password-file", pw}},
      {"token on the command line", {"-a", token_}},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.name);
    mount_options o;
    o.login = l.login;
    ASSERT_TRUE(Mount(o));
    // Use, and a reconnection, which logs in again with the token.
    std::string s;
    EXPECT_TRUE(read_file(P("a.txt"), &s));
    EXPECT_TRUE(write_file(P("b.txt"), "written\n"));
    tarnd_drop_connections();
    EXPECT_TRUE(poll_until([&] {
      return read_file(P(".tarn_settings/status"), &s) && s.find("reconnections: 2\n") != std::string::npos &&
             s.find("connection: up\n") != std::string::npos;
    }, std::chrono::seconds(30))) << s;
    EXPECT_TRUE(read_file(P("a.txt"), &s));

    std::string core = scratch_ + "/core";
    std::string out;
    ASSERT_EQ(0, sh("gcore -o " + shq(core) + " " + std::to_string(pid_) + " 2>&1", &out)) << out;
    std::string file = core + "." + std::to_string(pid_);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st)) << out;
    // The dump is real: it holds the mount point, which the daemon keeps.
    EXPECT_TRUE(file_holds(file, mnt_));
    EXPECT_FALSE(file_holds(file, token_)) << "the token is in the core dump";
    EXPECT_FALSE(file_holds(file, password_)) << "the password is in the core dump";
    unlink(file.c_str());
    ASSERT_EQ(0, Unmount());
  }
}

// ---- Other users -------------------------------------------------------------------

namespace {

// What a second user (uid and gid 65534) gets for each operation in the
// mount: 0 or the errno, in a child that drops root.
struct other_user_result {
  int read_file, write_file, unlink_file, create_file, make_folder, rename_file, write_setting, read_status;
};

other_user_result as_other_user(const std::string& mnt) {
  other_user_result r{};
  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    other_user_result c{};
    auto err = [](int rc) { return rc < 0 ? errno : 0; };
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    char b[16];
    int fd = open((mnt + "/f.txt").c_str(), O_RDONLY);
    c.read_file = fd < 0 ? errno : err(static_cast<int>(read(fd, b, sizeof b)));
    if (fd >= 0) close(fd);
    fd = open((mnt + "/f.txt").c_str(), O_WRONLY);
    c.write_file = err(fd);
    if (fd >= 0) close(fd);
    c.unlink_file = err(unlink((mnt + "/f.txt").c_str()));
    fd = open((mnt + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    c.create_file = err(fd);
    if (fd >= 0) close(fd);
    c.make_folder = err(mkdir((mnt + "/newdir").c_str(), 0755));
    c.rename_file = err(rename((mnt + "/f.txt").c_str(), (mnt + "/g.txt").c_str()));
    fd = open((mnt + "/.tarn_settings/readahead_min").c_str(), O_WRONLY);
    c.write_setting = err(fd);
    if (fd >= 0) close(fd);
    fd = open((mnt + "/.tarn_settings/status").c_str(), O_RDONLY);
    c.read_status = fd < 0 ? errno : err(static_cast<int>(read(fd, b, sizeof b)));
    if (fd >= 0) close(fd);
    ssize_t w = write(pipefd[1], &c, sizeof c);
    _exit(w == sizeof c ? 0 : 1);
  }
  close(pipefd[1]);
  if (read(pipefd[0], &r, sizeof r) != sizeof r) r.read_file = -1;
  close(pipefd[0]);
  int st;
  waitpid(pid, &st, 0);
  return r;
}

}  // namespace

class OtherUsers : public TarnMount {};

TEST_F(OtherUsers, AllowOtherLetsThemReadWhatTheModesAllowAndNothingMore) {
  ASSERT_EQ(0, tarnd_remote_write(user_, "/f.txt", "for everyone to read\n"));
  mount_options o;
  o.extra = {"-o", "allow_other"};
  ASSERT_TRUE(Mount(o));
  std::string mounts = slurp("/proc/self/mounts");
  size_t at = mounts.find(" " + mnt_ + " ");
  ASSERT_NE(std::string::npos, at);
  std::string line = mounts.substr(at, mounts.find('\n', at) - at);
  EXPECT_NE(std::string::npos, line.find("default_permissions")) << line;
  EXPECT_NE(std::string::npos, line.find("allow_other")) << line;

  other_user_result r = as_other_user(mnt_);
  EXPECT_EQ(0, r.read_file) << strerror(r.read_file);
  EXPECT_EQ(EACCES, r.write_file) << strerror(r.write_file);
  EXPECT_EQ(EACCES, r.unlink_file) << strerror(r.unlink_file);
  EXPECT_EQ(EACCES, r.create_file) << strerror(r.create_file);
  EXPECT_EQ(EACCES, r.make_folder) << strerror(r.make_folder);
  EXPECT_EQ(EACCES, r.rename_file) << strerror(r.rename_file);
  EXPECT_EQ(EACCES, r.write_setting) << strerror(r.write_setting);
  EXPECT_EQ(0, r.read_status) << strerror(r.read_status);
  // Nothing changed at the service.
  std::string s;
  EXPECT_TRUE(tarnd_read_file(user_, "/f.txt", &s));
  EXPECT_EQ((std::vector<std::string>{"f.txt"}), tarnd_list(user_, "/"));
  // The mount's own user still writes.
  EXPECT_TRUE(write_file(P("mine.txt"), "mine\n"));
  ASSERT_EQ(0, Unmount());

  // Without allow_other the kernel lets no other user in at all.
  ASSERT_TRUE(Mount());
  r = as_other_user(mnt_);
  EXPECT_EQ(EACCES, r.read_file) << strerror(r.read_file);
  EXPECT_EQ(EACCES, r.read_status) << strerror(r.read_status);
}

// ---- The settings folder is the mounting user's ---------------------------------------

namespace {

// Runs fn in a child that has dropped root for uid and gid 65534; what fn
// returns (an errno, or 0), or -1 when the child could not report.
int as_nobody(const std::function<int()>& fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(1);
    int r = fn();
    ssize_t w = write(pipefd[1], &r, sizeof r);
    _exit(w == sizeof r ? 0 : 1);
  }
  close(pipefd[1]);
  int r = -1;
  if (read(pipefd[0], &r, sizeof r) != sizeof r) r = -1;
  close(pipefd[0]);
  int st;
  waitpid(pid, &st, 0);
  return r;
}

// 0 when path opens with flags (and, for writing, takes text and closes
// cleanly), otherwise the errno.
int open_errno(const std::string& path, int flags, const std::string& text = "") {
  int fd = open(path.c_str(), flags);
  if (fd < 0) return errno;
  int rc = 0;
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

}  // namespace

// With allow_other and -o umask=0 (every entry 0777), another user could
// open events (each open takes one of the owner's queued records) and write
// cache_size. The folder keeps its own modes whatever the umask, and the
// daemon refuses other users too.
TEST_F(OtherUsers, SettingsFolderIsTheOwnersWhateverTheUmask) {
  ASSERT_EQ(0, tarnd_remote_write(user_, "/f.txt", "for everyone\n"));
  mount_options o;
  o.extra = {"-o", "allow_other,umask=0"};
  ASSERT_TRUE(Mount(o));
  ASSERT_TRUE(WaitExists("f.txt"));
  const std::string dir = P(".tarn_settings/");
  struct stat st;
  // The umask still applies to the mirrored entries.
  ASSERT_EQ(0, stat(P("f.txt").c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0777), st.st_mode);
  const struct {
    const char* name;
    mode_t mode;
  } modes[] = {{"", S_IFDIR | 0755}, {"events", S_IFREG | 0600}, {"cache_size", S_IFREG | 0644},
               {"use_ssl", S_IFREG | 0644}, {"status", S_IFREG | 0444}};
  for (const auto& m : modes) {
    ASSERT_EQ(0, stat((dir + m.name).c_str(), &st)) << m.name;
    EXPECT_EQ(m.mode, st.st_mode) << m.name << ": " << std::oct << st.st_mode;
    EXPECT_EQ(getuid(), st.st_uid) << m.name;
  }

  ASSERT_EQ(0, tarnd_remote_share_event(user_, "requestsharein", {{"sharename", "Photos"}, {"frommail", "ann@example.org"}},
                                        {{"folderid", 0}}));
  ASSERT_TRUE(poll_until([&] { return stat((dir + "events").c_str(), &st) == 0 && st.st_size > 0; }));
  EXPECT_EQ(EACCES, as_nobody([&] { return open_errno(dir + "events", O_RDONLY); }));
  EXPECT_EQ(EACCES, as_nobody([&] { return open_errno(dir + "cache_size", O_WRONLY | O_TRUNC, "262144\n"); }));
  EXPECT_EQ(EACCES, as_nobody([&] { return truncate((dir + "cache_size").c_str(), 0) == 0 ? 0 : errno; }));
  EXPECT_EQ(0, as_nobody([&] { return open_errno(dir + "cache_size", O_RDONLY); }));
  EXPECT_EQ(0, as_nobody([&] { return open_errno(dir + "status", O_RDONLY); }));
  std::string s;
  EXPECT_TRUE(read_file(dir + "cache_size", &s));
  EXPECT_EQ("1073741824\n", s);

  // The owner still reads the record the other user did not get, and
  // writes the setting.
  EXPECT_TRUE(read_file(dir + "events", &s));
  EXPECT_NE(std::string::npos, s.find("ann@example.org")) << s.size();
  EXPECT_EQ(0, open_errno(dir + "cache_size", O_WRONLY | O_TRUNC, "262144\n"));
  EXPECT_TRUE(read_file(dir + "cache_size", &s));
  EXPECT_EQ("262144\n", s);
}

// TLS cannot be switched off at run time on a mount started with it: the
// next reconnection would send the token in clear. The write is refused
// with EPERM and logged; the reconnection that follows still uses TLS.
TEST_F(Secrets, TlsOfAMountStartedWithItCannotBeTurnedOff) {
  ASSERT_EQ(0, tarnd_remote_write(user_, "/a.txt", "over TLS\n"));
  mount_options o;
  o.ssl = true;
  ASSERT_TRUE(Mount(o));
  const std::string dir = P(".tarn_settings/");
  std::string out;
  EXPECT_NE(0, sh("echo 0 > " + shq(dir + "use_ssl"), &out));
  EXPECT_NE(std::string::npos, out.find("Operation not permitted")) << out;
  EXPECT_EQ(EPERM, open_errno(dir + "use_ssl", O_WRONLY | O_TRUNC, "0"));
  std::string s;
  EXPECT_TRUE(read_file(dir + "use_ssl", &s));
  EXPECT_EQ("1\n", s);
  EXPECT_NE(std::string::npos, Log().find("WARNING")) << Log();
  EXPECT_NE(std::string::npos, Log().find("refused to turn TLS off: the mount was started with TLS")) << Log();
  // Writing 1 stays possible.
  EXPECT_EQ(0, sh("echo 1 > " + shq(dir + "use_ssl"), &out)) << out;
  // The connections made again use TLS.
  tarnd_drop_connections();
  EXPECT_TRUE(poll_until([&] {
    return read_file(dir + "status", &s) && s.find("reconnections: 2\n") != std::string::npos &&
           s.find("connection: up\n") != std::string::npos;
  }, std::chrono::seconds(30))) << s;
  EXPECT_NE(std::string::npos, s.find("\ntls: yes\n")) << s;
  EXPECT_TRUE(read_file(P("a.txt"), &s));
  EXPECT_EQ("over TLS\n", s);
}
