// What a user reads about a mount besides its files: where its diagnostics
// go (the default file, syslog under a tag that names the mount point, the
// file opened again for log rotation, a user's own file when the default
// one belongs to someone else), the events as lines of text, and what df and
// stat report (entries as inodes, free space after a change, access times).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

std::string slurp_file(const std::string& path) {
  std::string s;
  read_file(path, &s);
  return s;
}

bool alive(pid_t pid) {
  int st;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// Exit status of the child, waiting up to the deadline; -1 for a signal or
// none.
int wait_exit(pid_t pid, std::chrono::seconds deadline) {
  int st = 0;
  bool done = poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, deadline);
  if (!done) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool mounted(const std::string& mnt) {
  std::string m = slurp_file("/proc/self/mounts");
  return m.find(" " + mnt + " ") != std::string::npos;
}

// A syslog daemon of this test binary's own: /dev is replaced, in this
// binary's private mount namespace (tests/ns_run), by a folder of links to
// the real devices and the socket /dev/log, whose datagrams the test reads.
class FakeSyslog {
 public:
  bool Start() {
    mkdir("/tmp/hostdev", 0755);
    if (mount("/dev", "/tmp/hostdev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return Fail("bind /dev");
    bound_ = true;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return Fail("tmpfs on /dev");
    over_ = true;
    DIR* d = opendir("/tmp/hostdev");
    if (!d) return Fail("list /dev");
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n == "log") continue;
      symlink(("/tmp/hostdev/" + n).c_str(), ("/dev/" + n).c_str());
    }
    closedir(d);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail("bind /dev/log");
    chmod("/dev/log", 0666);
    return true;
  }
  ~FakeSyslog() {
    if (fd_ >= 0) close(fd_);
    if (over_) umount2("/dev", MNT_DETACH);
    if (bound_) umount2("/tmp/hostdev", MNT_DETACH);
  }
  // Every datagram received so far, one a line.
  std::string Take() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
      got_ += '\n';
    }
    return got_;
  }

 private:
  bool Fail(const char* what) {
    ADD_FAILURE() << what << ": " << strerror(errno);
    return false;
  }
  int fd_ = -1;
  bool bound_ = false, over_ = false;
  std::string got_;
};

class Logs : public TarnMount {
 protected:
  void TearDown() override {
    TarnMount::TearDown();
    // A default log that another user owns must not outlive the test.
    struct stat st;
    if (lstat("/tmp/tarn.log", &st) == 0 && st.st_uid != geteuid()) unlink("/tmp/tarn.log");
  }

  // Starts the daemon with the account's token, extra arguments and the
  // environment given (added to the test's).
  bool StartWith(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
    std::vector<std::string> args = {"-a", token_};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_daemon(args, mnt_, env, scratch_ + "/daemon.out", &pid_);
  }

  // Makes the daemon write a line now: a path written to "pin" on a mount
  // without a disk cache is refused with a WARNING.
  void LogALine() {
    int fd = open(P(".tarn_settings/pin").c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t w = write(fd, "/x\n", 3);
    (void)w;
    close(fd);
  }
};

// ---- The log ------------------------------------------------------------------

TEST_F(Logs, SyslogGetsTheLinesUnderATagThatNamesTheMountPoint) {
  FakeSyslog sys;
  ASSERT_TRUE(sys.Start());
  struct {
    const char* label;
    std::vector<std::string> args;
  } forms[] = {
      {"--log syslog", {"--log", "syslog"}},
      {"-o log=syslog", {"-o", "log=syslog"}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.label);
    struct stat before;
    long file_size = stat("/tmp/tarn.log", &before) == 0 ? static_cast<long>(before.st_size) : 0;
    ASSERT_TRUE(StartWith(f.args, {}));
    std::string tag = "mount.tarn@" + mnt_ + "[" + std::to_string(pid_) + "]: ";
    std::string got;
    EXPECT_TRUE(poll_until([&] {
      got = sys.Take();
      return got.find("mounted at " + mnt_) != std::string::npos;
    })) << got;
    // Facility daemon (3), level notice (5): <29>.
    size_t at = got.find(tag + "NOTICE: tarn:");
    ASSERT_NE(std::string::npos, at) << got;
    EXPECT_EQ("<29>", got.substr(got.rfind('\n', at) == std::string::npos ? 0 : got.rfind('\n', at) + 1, 4)) << got;
    LogALine();
    EXPECT_TRUE(poll_until([&] {
      got = sys.Take();
      return got.find(tag + "WARNING: tarn:") != std::string::npos;
    })) << got;
    EXPECT_NE(std::string::npos, got.find("<28>")) << "daemon.warning: " << got;
    // A rotation's signal sent to every mount does not end this one.
    ASSERT_EQ(0, kill(pid_, SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(alive(pid_)) << "SIGUSR1 ended a mount that logs to syslog";
    EXPECT_EQ(0, Unmount());
    // Nothing went to the file, and no file called "syslog" was made.
    struct stat after;
    long now = stat("/tmp/tarn.log", &after) == 0 ? static_cast<long>(after.st_size) : 0;
    EXPECT_EQ(file_size, now);
    EXPECT_NE(0, access("syslog", F_OK));
    unlink("syslog");
  }
}

TEST_F(Logs, Sigusr1OpensTheFileAgainAndSighupStillEnds) {
  ASSERT_TRUE(Mount());
  // What logrotate does: rename the file away, then signal the daemon.
  ASSERT_EQ(0, rename("/tmp/tarn.log", "/tmp/tarn.log.1"));
  ASSERT_EQ(0, kill(pid_, SIGUSR1));
  EXPECT_TRUE(poll_until([] { return access("/tmp/tarn.log", F_OK) == 0; }))
      << "a new file is made at the path at the signal";
  ASSERT_TRUE(alive(pid_)) << "SIGUSR1 ended the daemon";
  struct stat st;
  ASSERT_EQ(0, stat(P("").c_str(), &st));
  ASSERT_EQ(0, stat("/tmp/tarn.log", &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  LogALine();
  EXPECT_TRUE(poll_until([] { return slurp_file("/tmp/tarn.log").find("no disk cache") != std::string::npos; }))
      << slurp_file("/tmp/tarn.log");
  EXPECT_EQ(std::string::npos, slurp_file("/tmp/tarn.log.1").find("no disk cache"));
  EXPECT_NE(std::string::npos, slurp_file("/tmp/tarn.log.1").find("mounted at")) << "the old lines stay";

  // A link planted at the path is not taken: lines go on to the file in use.
  ASSERT_EQ(0, rename("/tmp/tarn.log", "/tmp/tarn.log.2"));
  ASSERT_EQ(0, symlink("/tmp/victim", "/tmp/tarn.log"));
  ASSERT_EQ(0, kill(pid_, SIGUSR1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LogALine();
  EXPECT_TRUE(poll_until([] {
    std::string s = slurp_file("/tmp/tarn.log.2");
    size_t a = s.find("no disk cache");
    return a != std::string::npos && s.find("no disk cache", a + 1) != std::string::npos;
  })) << slurp_file("/tmp/tarn.log.2");
  EXPECT_NE(0, access("/tmp/victim", F_OK));
  unlink("/tmp/tarn.log");

  // SIGHUP ends the mount, as documented.
  ASSERT_EQ(0, kill(pid_, SIGHUP));
  EXPECT_EQ(0, wait_exit(pid_, std::chrono::seconds(30)));
  pid_ = -1;
  EXPECT_TRUE(poll_until([&] { return !mounted(mnt_); }));
}

TEST_F(Logs, ADefaultFileOfAnotherUserGivesWayToTheUsersOwn) {
  const std::string xdg = scratch_ + "/run-user";
  const std::string home = scratch_ + "/home";
  const std::string foreign_xdg = scratch_ + "/run-foreign";
  ASSERT_EQ(0, sh("mkdir -p -m 700 " + xdg + " " + home + " " + foreign_xdg + " && chown 4321 " + foreign_xdg));
  struct {
    const char* label;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"runtime folder", {"XDG_RUNTIME_DIR=" + xdg, "HOME=" + home}, xdg + "/tarn.log"},
      {"no runtime folder", {"XDG_RUNTIME_DIR=", "HOME=" + home}, home + "/.cache/tarn.log"},
      {"a runtime folder of another user", {"XDG_RUNTIME_DIR=" + foreign_xdg, "HOME=" + home},
       home + "/.cache/tarn.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unlink("/tmp/tarn.log");
    ASSERT_EQ(0, sh("touch /tmp/tarn.log && chown 4321 /tmp/tarn.log && rm -rf " + home + "/.cache " + xdg +
                    "/tarn.log"));
    ASSERT_TRUE(StartWith({}, c.env));
    EXPECT_TRUE(poll_until([&] { return slurp_file(c.want).find("mounted at " + mnt_) != std::string::npos; }))
        << slurp_file(c.want) << DaemonOutput();
    struct stat st;
    ASSERT_EQ(0, stat(c.want.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0, stat("/tmp/tarn.log", &st));
    EXPECT_EQ(0, st.st_size) << "nothing is written into the other user's file";
    EXPECT_EQ(0, Unmount());
    std::string out = DaemonOutput();
    EXPECT_EQ(std::string::npos, out.find("not logging")) << out;
    daemon_out_.clear();
  }
  // Without a folder of the user's own, the start says why nothing is
  // logged, and no folder is made in a home of someone else.
  unlink("/tmp/tarn.log");
  ASSERT_EQ(0, sh("touch /tmp/tarn.log && chown 4321 /tmp/tarn.log"));
  ASSERT_TRUE(StartWith({}, {"XDG_RUNTIME_DIR=", "HOME=" + foreign_xdg}));
  EXPECT_EQ(0, Unmount());
  EXPECT_NE(std::string::npos, DaemonOutput().find("not logging to /tmp/tarn.log: it belongs to another user"))
      << DaemonOutput();
  EXPECT_NE(0, access((foreign_xdg + "/.cache").c_str(), F_OK));
  daemon_out_.clear();
  // A log given by name is not replaced: the start says why it is not used.
  ASSERT_TRUE(StartWith({"--log", "/tmp/tarn.log"}, {"XDG_RUNTIME_DIR=" + xdg, "HOME=" + home}));
  EXPECT_EQ(0, Unmount());
  EXPECT_NE(std::string::npos, DaemonOutput().find("not logging to /tmp/tarn.log: it belongs to another user"))
      << DaemonOutput();
}

// ---- events.txt ---------------------------------------------------------------

TEST_F(Logs, EventsTextShowsEveryEventAsALineAndTakesNothing) {
  ASSERT_TRUE(Mount());
  const std::string text = P(".tarn_settings/events.txt");
  const std::string bin = P(".tarn_settings/events");
  ASSERT_EQ(0, tarnd_remote_share_event(user_, "requestsharein",
                                        {{"sharename", "Photos"}, {"frommail", "bob@example.com"}}, {}));
  // A name from another user is shown, but never as a second line nor as
  // a terminal's control sequence.
  ASSERT_EQ(0, tarnd_remote_share_event(user_, "acceptedshareout",
                                        {{"sharename", "two\nlines\x1b[2J"}, {"tomail", "carol@example.com"}}, {}));
  std::string got;
  ASSERT_TRUE(poll_until([&] {
    read_file(text, &got);
    return got.find("carol") != std::string::npos;
  })) << got;
  std::vector<std::string> lines;
  for (size_t a = 0, b; (b = got.find('\n', a)) != std::string::npos; a = b + 1) lines.push_back(got.substr(a, b - a));
  ASSERT_EQ(2u, lines.size()) << got;
  // NUMBER TIME KIND ID TEXT
  char when[64], kind[64];
  unsigned long long seq = 0, id = 0;
  int used = 0;
  ASSERT_EQ(4, sscanf(lines[0].c_str(), "%llu %63s %63s %llu %n", &seq, when, kind, &id, &used)) << lines[0];
  EXPECT_EQ(1u, seq);
  EXPECT_EQ(20u, strlen(when)) << when;  // 2027-01-03T08:30:00Z
  EXPECT_EQ('Z', when[19]);
  EXPECT_STREQ("share-in", kind);
  EXPECT_NE(0u, id);
  EXPECT_EQ("User bob@example.com shared folder \"Photos\" with you.", lines[0].substr(used));
  ASSERT_EQ(4, sscanf(lines[1].c_str(), "%llu %63s %63s %llu %n", &seq, when, kind, &id, &used)) << lines[1];
  EXPECT_EQ(2u, seq);
  EXPECT_STREQ("share-answer", kind);
  EXPECT_EQ("User carol@example.com accepted your share of folder \"two\\nlines\\x1b[2J\".", lines[1].substr(used));

  // Reading it again shows the same; the binary queue is untouched by it,
  // and taking the binary records leaves the text as it was.
  std::string again;
  ASSERT_TRUE(read_file(text, &again));
  EXPECT_EQ(got, again);
  // The README's reader takes the binary records.
  const std::string reader = scratch_ + "/reader.py";
  ASSERT_TRUE(write_file(reader,
                         "import struct, sys\n"
                         "path = sys.argv[1] + \"/.tarn_settings/events\"\n"
                         "while True:\n"
                         "    rec = open(path, \"rb\").read()        # each open takes one record\n"
                         "    if len(rec) < 16:\n"
                         "        break                            # the queue is empty\n"
                         "    eid, kind, n = struct.unpack(\"=QiI\", rec[:16])\n"
                         "    print(eid, kind, rec[16:16 + n].decode(\"utf-8\", \"replace\"))\n"));
  std::string out;
  if (sh("command -v python3 >/dev/null") == 0) {
    ASSERT_EQ(0, sh("python3 " + shq(reader) + " " + shq(mnt_), &out)) << out;
    EXPECT_NE(std::string::npos, out.find(" 1 User bob@example.com shared folder \"Photos\" with you.\n")) << out;
    EXPECT_NE(std::string::npos, out.find(" 0 User carol@example.com accepted")) << out;
  } else {
    for (std::string rec; read_file(bin, &rec) && rec.size() >= 16;) out += rec;
    EXPECT_NE(std::string::npos, out.find("User bob@example.com")) << out;
  }
  std::string rest;
  ASSERT_TRUE(read_file(bin, &rest));
  EXPECT_EQ("", rest) << "both records were taken";
  // The README's shell loop, one round of it.
  out.clear();
  ASSERT_EQ(0, sh("last=1; while read -r n when kind id text; do [ \"$n\" -gt \"$last\" ] || continue; "
                  "last=$n; echo \"$kind $text\"; done < " + shq(text), &out)) << out;
  EXPECT_EQ("share-answer User carol@example.com accepted your share of folder \"two\\nlines\\x1b[2J\".\n", out);
  ASSERT_TRUE(read_file(text, &again));
  EXPECT_EQ(got, again);
  struct stat st;
  ASSERT_EQ(0, stat(text.c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0400), st.st_mode);
  EXPECT_EQ(static_cast<off_t>(got.size()), st.st_size);
}

// ---- df and stat ----------------------------------------------------------------

TEST_F(Logs, DfCountsEntriesAsInodesAndFollowsThisMountsChanges) {
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src + "/d/e && echo a > " + src + "/a && echo b > " + src + "/d/b"));
  Import(src);
  ASSERT_TRUE(Mount());
  struct statvfs v;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v));
  // The root, d, d/e, a and d/b.
  EXPECT_EQ(5u, v.f_files - v.f_ffree);
  EXPECT_GT(v.f_ffree, 0u);
  EXPECT_EQ(v.f_ffree, v.f_favail);
  uint64_t free_before = v.f_bfree;

  // A file written here shows in df at once, not after 30 seconds.
  ASSERT_TRUE(write_file(P("big.bin"), random_bytes(4 << 20, 3)));
  ASSERT_TRUE(poll_until([&] {
    return statvfs(mnt_.c_str(), &v) == 0 && v.f_files - v.f_ffree == 6 && v.f_bfree + 1000 < free_before;
  }, std::chrono::seconds(15)))
      << v.f_files - v.f_ffree << " " << free_before - v.f_bfree;
  ASSERT_EQ(0, mkdir(P("new").c_str(), 0755));
  EXPECT_TRUE(poll_until([&] { return statvfs(mnt_.c_str(), &v) == 0 && v.f_files - v.f_ffree == 7; },
                         std::chrono::seconds(15)));
  std::string out;
  EXPECT_EQ(0, sh("df --output=iused " + shq(mnt_), &out)) << out;
  EXPECT_NE(std::string::npos, out.find(" 7\n")) << out;
}

TEST_F(Logs, AccessTimeIsTheModificationTime) {
  ASSERT_TRUE(Mount());
  ASSERT_TRUE(write_file(P("f.txt"), "x"));
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  for (const char* name : {"f.txt", "d", "", ".tarn_settings", ".tarn_settings/status"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(0, stat(P(name).c_str(), &st));
    if (name[0] && name[0] != '.') {
      EXPECT_NE(0, st.st_mtime);
    }
    EXPECT_EQ(st.st_mtime, st.st_atime);
  }
}

}  // namespace
