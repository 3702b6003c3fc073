// The diagnostics log: line layout, level names, UTC time stamps, the
// 512-byte bound, whole lines under concurrency, and the refusal of anything
// but a plain regular file at the log path. Each test runs in its own /tmp
// (tests/ns_run); the log stays open once opened, so the tests that need the
// file missing or replaced run in a child process of their own.
#include "lib/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::string all = read_file(TARN_LOG_PATH), line;
  std::istringstream in(all);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Tests that need the log path replaced before the first line run in a
// fresh process (the log stays open once a process has opened it): the
// parent re-executes this binary with a filter naming one FreshLog test and
// checks that it ran and passed.
bool in_fresh_child() { return getenv("TARN_LOG_TEST_CHILD") != nullptr; }

void run_fresh(const char* name) {
  std::string done = std::string("/tmp/fresh-done-") + name;
  unlink(done.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TARN_LOG_TEST_CHILD", "1", 1);
    std::string filter = std::string("--gtest_filter=FreshLog.") + name;
    execl("/proc/self/exe", "log_test", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name;
  EXPECT_EQ(access(done.c_str(), F_OK), 0) << name << " did not run";
}

// Marks the end of a FreshLog test that got through all its assertions.
void fresh_done(const char* name) {
  int fd = open((std::string("/tmp/fresh-done-") + name).c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
}

// The last line that carries `marker`.
std::string line_with(const std::string& marker) {
  std::string found;
  for (const auto& l : log_lines())
    if (l.find(marker) != std::string::npos) found = l;
  return found;
}

TEST(TimeFormat, UtcWhateverTheZone) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  struct {
    long long t;
    const char* want;
  } cases[] = {
      {1394010423, "Wed, 05 Mar 2014 09:07:03 +0000"},
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 +0000"},
  };
  for (const auto& c : cases) {
    char out[32];
    time_format(c.t, out);
    EXPECT_STREQ(out, c.want) << c.t;
    EXPECT_EQ(strlen(out), 31u);
  }
  unsetenv("TZ");
  tzset();
}

// The parts of one log line, split by its fixed template.
struct parsed_line {
  bool ok = false;
  std::string stamp, tid, level, file, line, func, msg;
};

bool stamp_shape(const std::string& s) {
  // Www, DD Mmm YYYY HH:MM:SS +0000
  static const char* days = "SunMonTueWedThuFriSat";
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() != 31) return false;
  const char* pat = "AAA, 99 AAA 9999 99:99:99 +0000";
  for (size_t i = 0; i < 31; i++) {
    if (pat[i] == '9' ? !isdigit(static_cast<unsigned char>(s[i]))
                      : pat[i] == 'A' ? !isalpha(static_cast<unsigned char>(s[i])) : s[i] != pat[i])
      return false;
  }
  return strstr(days, s.substr(0, 3).c_str()) && strstr(months, s.substr(8, 3).c_str());
}

parsed_line parse(const std::string& l) {
  parsed_line p;
  if (l.size() < 31) return p;
  p.stamp = l.substr(0, 31);
  size_t a = 31;
  if (l.compare(a, 5, " pid ") != 0) return p;
  a += 5;
  size_t b = l.find(' ', a);
  if (b == std::string::npos) return p;
  p.tid = l.substr(a, b - a);
  size_t c = l.find(": ", b + 1);
  if (c == std::string::npos) return p;
  p.level = l.substr(b + 1, c - b - 1);
  size_t d = l.find(" (function ", c + 2);
  if (d == std::string::npos) return p;
  std::string fl = l.substr(c + 2, d - c - 2);
  size_t colon = fl.rfind(':');
  if (colon == std::string::npos) return p;
  p.file = fl.substr(0, colon);
  p.line = fl.substr(colon + 1);
  size_t e = l.find("): ", d + 11);
  if (e == std::string::npos) return p;
  p.func = l.substr(d + 11, e - d - 11);
  p.msg = l.substr(e + 3);
  p.ok = stamp_shape(p.stamp);
  return p;
}

TEST(Log, LineLayoutAndLevelNames) {
  struct {
    int level;
    const char* name;
  } cases[] = {{D_BUG, "BUG"},         {D_CRITICAL, "CRITICAL ERROR"}, {D_ERROR, "ERROR"},
               {D_WARNING, "WARNING"}, {D_NOTICE, "NOTICE"},           {0, "BAD_ERROR_CODE"},
               {60, "BAD_ERROR_CODE"}};
  for (const auto& c : cases) {
    std::string marker = "layout-" + std::to_string(c.level);
    do_debug("tarn", "some_func", 1234, c.level, "%s", marker.c_str());
    parsed_line p = parse(line_with(marker));
    ASSERT_TRUE(p.ok) << line_with(marker);
    EXPECT_EQ(p.level, c.name);
    EXPECT_EQ(p.file, "tarn");
    EXPECT_EQ(p.line, "1234");
    EXPECT_EQ(p.func, "some_func");
    EXPECT_EQ(p.msg, marker);
    EXPECT_EQ(p.tid, std::to_string(static_cast<uint32_t>(pthread_self())));
  }
  struct stat st;
  ASSERT_EQ(stat(TARN_LOG_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, ConversionsAreTheCallersAndPercentInNamesIsInert) {
  do_debug("lib/binapi", "f%sn", 7, D_WARNING, "100%% of %s and %d, %lu sec", "text", -3, 15ul);
  std::string l = line_with("100% of text and -3, 15 sec");
  ASSERT_FALSE(l.empty());
  EXPECT_NE(l.find("lib/binapi:7 (function f%sn): "), std::string::npos) << l;
}

TEST(Log, LongLinesAreCutAndStillEndWithANewline) {
  std::string big(2000, 'x');
  do_debug("tarn", "cutter", 1, D_NOTICE, "begin-long %s", big.c_str());
  do_debug("tarn", "cutter", 2, D_NOTICE, "after-long");
  // A long format text itself (not only an argument) is cut the same way.
  std::string fmt = "fmt-long " + std::string(700, 'y') + " %d";
  do_debug("tarn", "cutter", 3, D_NOTICE, fmt.c_str(), 5);
  do_debug("tarn", "cutter", 4, D_NOTICE, "after-fmt");

  std::string all = read_file(TARN_LOG_PATH);
  for (const char* marker : {"begin-long", "fmt-long"}) {
    size_t at = all.find(marker);
    ASSERT_NE(at, std::string::npos);
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start + 1, 511u) << marker;  // line end included
  }
  // The next lines start on lines of their own.
  EXPECT_EQ(parse(line_with("after-long")).msg, "after-long");
  EXPECT_EQ(parse(line_with("after-fmt")).msg, "after-fmt");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  const int threads = 8, per = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      std::string pad(100 + t * 20, static_cast<char>('a' + t));
      for (int i = 0; i < per; i++) do_debug("tarn", "worker", t, D_NOTICE, "conc %d %d %s end", t, i, pad.c_str());
    });
  for (auto& th : ts) th.join();
  int seen = 0;
  for (const auto& l : log_lines()) {
    if (l.find("conc ") == std::string::npos) continue;
    parsed_line p = parse(l);
    ASSERT_TRUE(p.ok) << l;
    int t = -1, i = -1;
    char pad[400] = {0}, tail[8] = {0};
    ASSERT_EQ(sscanf(p.msg.c_str(), "conc %d %d %399s %7s", &t, &i, pad, tail), 4) << l;
    ASSERT_TRUE(t >= 0 && t < threads) << l;
    EXPECT_EQ(std::string(pad), std::string(100 + t * 20, static_cast<char>('a' + t)));
    EXPECT_STREQ(tail, "end");
    seen++;
  }
  EXPECT_EQ(seen, threads * per);
}

// ---- Run only inside run_fresh -------------------------------------------

TEST(FreshLog, Symlink) {
  if (!in_fresh_child()) GTEST_SKIP() << "runs in a child of LogPath tests";
  unlink(TARN_LOG_PATH);
  ASSERT_EQ(symlink("/tmp/victim", TARN_LOG_PATH), 0);
  int fd = open("/tmp/victim", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  do_debug("tarn", "f", 1, D_ERROR, "through-the-link");
  EXPECT_EQ(read_file("/tmp/victim"), "");
  // A dangling link: no file is created at its target either.
  unlink("/tmp/victim");
  do_debug("tarn", "f", 1, D_ERROR, "through-the-link");
  EXPECT_NE(access("/tmp/victim", F_OK), 0);
  unlink(TARN_LOG_PATH);
  if (!HasFailure()) fresh_done("Symlink");
}

TEST(FreshLog, NotARegularFile) {
  if (!in_fresh_child()) GTEST_SKIP() << "runs in a child of LogPath tests";
  // A FIFO must neither block the caller nor receive lines.
  unlink(TARN_LOG_PATH);
  ASSERT_EQ(mkfifo(TARN_LOG_PATH, 0600), 0);
  do_debug("tarn", "f", 1, D_ERROR, "into-a-fifo");  // returns at once
  unlink(TARN_LOG_PATH);
  // A second name of another file (a hard link) is not written through.
  int fd = open("/tmp/other", O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(link("/tmp/other", TARN_LOG_PATH), 0);
  do_debug("tarn", "f", 1, D_ERROR, "through-a-hard-link");
  EXPECT_EQ(read_file("/tmp/other"), "");
  unlink(TARN_LOG_PATH);
  unlink("/tmp/other");
  if (!HasFailure()) fresh_done("NotARegularFile");
}

TEST(FreshLog, Unopenable) {
  if (!in_fresh_child()) GTEST_SKIP() << "runs in a child of LogPath tests";
  unlink(TARN_LOG_PATH);
  // A directory at the path cannot be opened for writing.
  ASSERT_EQ(mkdir(TARN_LOG_PATH, 0700), 0);
  do_debug("tarn", "f", 1, D_ERROR, "dropped-line");
  ASSERT_EQ(rmdir(TARN_LOG_PATH), 0);
  do_debug("tarn", "f", 1, D_ERROR, "kept-line");
  std::string all = read_file(TARN_LOG_PATH);
  EXPECT_EQ(all.find("dropped-line"), std::string::npos);
  EXPECT_NE(all.find("kept-line"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(TARN_LOG_PATH, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (!HasFailure()) fresh_done("Unopenable");
}

TEST(FreshLog, ReopenOnSignal) {
  if (!in_fresh_child()) GTEST_SKIP() << "runs in a child of LogPath tests";
  unlink(TARN_LOG_PATH);
  ASSERT_EQ(log_reopen_on_signal(SIGUSR1), 0);
  do_debug("tarn", "f", 1, D_NOTICE, "before-rotation");
  ASSERT_EQ(rename(TARN_LOG_PATH, "/tmp/rotated"), 0);
  do_debug("tarn", "f", 1, D_NOTICE, "still-old");
  ASSERT_EQ(raise(SIGUSR1), 0);
  // The new file is there at once, before any line.
  struct stat st;
  ASSERT_EQ(stat(TARN_LOG_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  do_debug("tarn", "f", 1, D_NOTICE, "after-rotation");
  EXPECT_NE(read_file("/tmp/rotated").find("still-old"), std::string::npos);
  EXPECT_EQ(read_file("/tmp/rotated").find("after-rotation"), std::string::npos);
  EXPECT_NE(read_file(TARN_LOG_PATH).find("after-rotation"), std::string::npos);
  // The descriptor keeps its close-on-exec flag.
  int fd = -1;
  for (int i = 3; i < 64; i++) {
    char link[64], target[256] = {0};
    snprintf(link, sizeof link, "/proc/self/fd/%d", i);
    if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == TARN_LOG_PATH) fd = i;
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Something other than a plain file at the path is not taken.
  ASSERT_EQ(rename(TARN_LOG_PATH, "/tmp/rotated2"), 0);
  ASSERT_EQ(mkfifo(TARN_LOG_PATH, 0600), 0);
  log_reopen();
  do_debug("tarn", "f", 1, D_NOTICE, "past-the-fifo");
  EXPECT_NE(read_file("/tmp/rotated2").find("past-the-fifo"), std::string::npos);
  unlink(TARN_LOG_PATH);
  if (!HasFailure()) fresh_done("ReopenOnSignal");
}

// Replaces /dev with a private folder holding only a datagram socket at
// /dev/log (the child runs in a mount namespace of its own); the socket's
// descriptor, or -1.
int fake_dev_log() {
  if (unshare(CLONE_NEWNS) != 0) return -1;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

TEST(FreshLog, Syslog) {
  if (!in_fresh_child()) GTEST_SKIP() << "runs in a child of LogPath tests";
  int fd = fake_dev_log();
  if (fd < 0) GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
  unlink(TARN_LOG_PATH);
  log_use_syslog("mount.tarn@/mnt/a\\040b");
  EXPECT_TRUE(log_to_syslog());
  // Facility daemon (3 << 3) with the level's priority.
  struct {
    int level;
    const char* pri;
    const char* name;
  } cases[] = {{D_BUG, "<26>", "BUG"},         {D_CRITICAL, "<26>", "CRITICAL ERROR"}, {D_ERROR, "<27>", "ERROR"},
               {D_WARNING, "<28>", "WARNING"}, {D_NOTICE, "<29>", "NOTICE"}};
  for (const auto& c : cases) {
    do_debug("tarn", "some_func", 77, c.level, "message %d", c.level);
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    std::string got(buf);
    EXPECT_EQ(got.substr(0, 4), c.pri) << got;
    std::string want = "mount.tarn@/mnt/a\\040b[" + std::to_string(getpid()) + "]: " + c.name +
                       ": tarn:77 (function some_func): message " + std::to_string(c.level);
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }
  // A long message is cut like a line of the file.
  do_debug("tarn", "f", 1, D_NOTICE, "%s", std::string(2000, 'z').c_str());
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 600);
  // Nothing went to the file, and a reopen does nothing.
  log_reopen();
  EXPECT_NE(access(TARN_LOG_PATH, F_OK), 0);
  if (!HasFailure()) fresh_done("Syslog");
}

// ---- The path checks ------------------------------------------------------

TEST(LogPath, SymlinkIsNotFollowed) { run_fresh("Symlink"); }
TEST(LogPath, OnlyAPlainRegularFileIsUsed) { run_fresh("NotARegularFile"); }
TEST(LogPath, UnopenableFileDropsLinesThenRecovers) { run_fresh("Unopenable"); }
TEST(LogPath, ASignalOpensThePathAgainForRotation) { run_fresh("ReopenOnSignal"); }
TEST(LogSyslog, LinesGoToSyslogWithTheLevelsPriority) { run_fresh("Syslog"); }

TEST(LogSyslog, TagNamesTheMountPointAsOneWord) {
  struct {
    const char* mnt;
    size_t cap;
    const char* want;
  } cases[] = {
      {"/mnt/x", 256, "mount.tarn@/mnt/x"},
      {"/mnt/my drive", 256, "mount.tarn@/mnt/my\\040drive"},
      {"/a\tb\nc\\d", 256, "mount.tarn@/a\\011b\\012c\\134d"},
      {"/mnt/caf\xc3\xa9", 256, "mount.tarn@/mnt/caf\xc3\xa9"},
      {"", 256, "mount.tarn@"},
      // Cut to fit, never inside an escape.
      {"/mnt/a b", 18, "mount.tarn@/mnt/a"},
      {"/mnt/abcdef", 15, "mount.tarn@/mn"},
  };
  for (const auto& c : cases) {
    char out[256];
    log_syslog_tag(c.mnt, out, c.cap);
    EXPECT_STREQ(out, c.want) << c.mnt;
  }
}

}  // namespace
