// End-to-end tests of mounts started as mount(8) starts them (mount.tarn goes
// to the background) and ended with umount: a close, flush or fsync that
// returned 0 left the bytes at the service, whatever comes after it, and the
// daemon of an unmounted mount is done with the service before the next
// mount of the account starts. The test process is the daemons' subreaper,
// so each daemon that goes to the background can be waited for.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

std::string stored(const std::string& user, const std::string& path) {
  std::string s;
  if (!tarnd_read_file(user, path, &s)) return "<not at the service>";
  return s;
}

bool mounted(const std::string& mnt) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, rest;
  while (in >> dev >> dir && std::getline(in, rest))
    if (dir == mnt) return true;
  return false;
}

// The pid of this process's child mount.tarn whose last argument is mnt,
// other than `not_this` (an earlier daemon that may still be ending). Other
// test binaries run mounts of the same path in their own namespaces.
pid_t daemon_of(const std::string& mnt, pid_t not_this) {
  std::string out;
  sh("ls /proc | grep -E '^[0-9]+$'", &out);
  std::istringstream in(out);
  std::string pid;
  while (in >> pid) {
    std::string cmd;
    if (!read_file("/proc/" + pid + "/cmdline", &cmd)) continue;
    if (cmd.find("mount.tarn") == std::string::npos) continue;
    if (cmd.size() < mnt.size() + 1 || cmd.compare(cmd.size() - mnt.size() - 1, mnt.size() + 1, mnt + '\0') != 0)
      continue;
    pid_t p = static_cast<pid_t>(atoi(pid.c_str()));
    std::string stat;
    if (!read_file("/proc/" + pid + "/stat", &stat)) continue;
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid() && p != not_this) return p;
  }
  return -1;
}

}  // namespace

class Unmount : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    // The daemon's parent ends once the mount is there; the daemon comes to
    // this process, which then reaps it.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  }
  void TearDown() override {
    if (daemon_ > 0) {
      sh("umount -l " + shq(mnt_));
      EndDaemon();
    }
    TarnMount::TearDown();
  }

  // Mounts as mount(8) does: no -f. The command returns only once the mount
  // is there.
  void MountInBackground(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-a", token_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(mnt_);
    run_result r = run_mount_tarn(args);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(mounted(mnt_)) << "mount.tarn returned before the mount was there";
    daemon_ = daemon_of(mnt_, -1);
    ASSERT_GT(daemon_, 0) << "no daemon process for " << mnt_;
  }
  // umount, then the daemon's exit status.
  int UnmountAndWait() {
    std::string out;
    EXPECT_EQ(0, sh("umount " + shq(mnt_), &out)) << out;
    return EndDaemon();
  }
  int EndDaemon() {
    int st = 0;
    pid_t r = -1;
    for (int i = 0; i < 3000; i++) {
      r = waitpid(daemon_, &st, WNOHANG);
      if (r != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r == 0) {
      ADD_FAILURE() << "mount.tarn did not end within 30 s of the unmount";
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &st, 0);
    }
    daemon_ = -1;
    if (r < 0) ADD_FAILURE() << "waitpid: " << strerror(errno);
    if (r > 0 && WIFSIGNALED(st)) ADD_FAILURE() << "mount.tarn ended by signal " << WTERMSIG(st);
    return r > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Cycle() {
    ASSERT_EQ(0, UnmountAndWait());
    MountInBackground();
  }

  pid_t daemon_ = -1;
};

// A file written and closed right after another file was opened and closed
// again, on a fresh mount, is at the service with every byte after the
// unmount, round after round.
TEST_F(Unmount, ClosedWritesSurviveUmountOfABackgroundMount) {
  MountInBackground();
  ASSERT_TRUE(write_file(P("old"), random_bytes(5 * 1024, 7)));
  Cycle();
  std::string lost;
  for (int round = 0; round < 50 && lost.empty(); round++) {
    int fd = open(P("old").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
    std::string name = "new" + std::to_string(round);
    ASSERT_TRUE(write_file(P(name), "123456789\n")) << strerror(errno);
    Cycle();
    if (stored(user_, "/" + name) != "123456789\n")
      lost = name + " holds \"" + stored(user_, "/" + name) + "\" at the service in round " + std::to_string(round);
  }
  EXPECT_EQ("", lost) << Log();
}

// The same with the bytes made durable by fsync, the file still open when
// the mount goes away.
TEST_F(Unmount, FsyncedWritesSurviveUmountOfABackgroundMount) {
  MountInBackground();
  ASSERT_TRUE(write_file(P("old"), random_bytes(5 * 1024, 7)));
  Cycle();
  std::string lost;
  for (int round = 0; round < 50 && lost.empty(); round++) {
    int rfd = open(P("old").c_str(), O_RDONLY);
    ASSERT_GE(rfd, 0) << strerror(errno);
    ASSERT_EQ(0, close(rfd));
    std::string name = "sync" + std::to_string(round);
    int fd = open(P(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(10, write(fd, "123456789\n", 10));
    ASSERT_EQ(0, fsync(fd)) << strerror(errno);
    // The file stays open: the unmount is lazy, and the daemon ends once
    // the descriptor is closed after it.
    std::string out;
    EXPECT_EQ(0, sh("umount -l " + shq(mnt_), &out)) << out;
    close(fd);
    int st = EndDaemon();
    EXPECT_EQ(0, st) << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
    if (stored(user_, "/" + name) != "123456789\n") {
      lost = name + " holds \"" + stored(user_, "/" + name) + "\" at the service in round " + std::to_string(round);
    }
    tarnd_clear_requests();
    MountInBackground();
  }
  EXPECT_EQ("", lost) << Log();
}
