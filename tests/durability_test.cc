// End-to-end test of what a close promises: tarnd runs as its own process
// (the tarnd command), is killed with SIGKILL while many files are being
// copied into the mount, and is started again on the same data. Every file
// whose close returned 0 must then hold its full content; the file being
// copied at the kill either reported an error or is complete.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/mount_fixture.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

const std::string kData = "/tmp/durable/data";
const std::string kMnt = "/tmp/durable/mnt";

pid_t start_tarnd() {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open("/tmp/durable/tarnd.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execl(TARND_BIN, "tarnd", "serve", "--data", kData.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool port_open() { return sh("exec 3<>/dev/tcp/127.0.0.1/80") == 0; }

}  // namespace

TEST(Durability, FilesClosedBeforeAServiceCrashKeepTheirContent) {
  // tarnd makes its data directory itself (0700): it refuses one that others
  // can read.
  ASSERT_EQ(0, sh("mkdir -p " + kMnt));
  std::string out;
  ASSERT_EQ(0, sh("echo 'pw-durable' | " + shq(TARND_BIN) + " adduser --data " + kData + " durable", &out)) << out;
  std::string token;
  ASSERT_EQ(0, sh(shq(TARND_BIN) + " token --data " + kData + " durable", &token));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_FALSE(token.empty());

  pid_t tarnd = start_tarnd();
  ASSERT_GT(tarnd, 0);
  ASSERT_TRUE(poll_until(port_open)) << "tarnd does not listen";
  pid_t daemon = -1;
  ASSERT_TRUE(start_daemon({"-a", token}, kMnt, {}, "/tmp/durable/daemon.out", &daemon));

  // A writer copies files one after the other and notes which closed well.
  const int kFiles = 400;
  std::vector<std::string> contents(kFiles);
  std::vector<int> closed(kFiles, -2);  // -2 not tried, 0 closed well, -1 failed
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kFiles && !stop; i++) {
      contents[i] = random_bytes(20000 + (i * 7919) % 300000, 1000 + i);
      std::string p = kMnt + "/f" + std::to_string(i);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      bool ok = fd >= 0;
      size_t done = 0;
      while (ok && done < contents[i].size()) {
        ssize_t n = write(fd, contents[i].data() + done, contents[i].size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
      }
      if (fd >= 0 && close(fd) != 0) ok = false;
      closed[i] = ok ? 0 : -1;
      next = i + 1;
    }
  });
  ASSERT_TRUE(poll_until([&] { return next >= 40; }, std::chrono::seconds(60)));
  kill(tarnd, SIGKILL);
  waitpid(tarnd, nullptr, 0);
  // Let the writer run into the dead service for a while, then bring it back.
  int at_kill = next;
  poll_until([&] { return next >= at_kill + 3; }, std::chrono::seconds(2));
  tarnd = start_tarnd();
  ASSERT_TRUE(poll_until(port_open)) << "tarnd does not come back";
  // The writer may now go on against the restarted service; stop it soon.
  poll_until([&] { return next >= at_kill + 20; }, std::chrono::seconds(20));
  stop = true;
  writer.join();
  int tried = next;

  // Read everything back through a fresh mount of the restarted service.
  EXPECT_EQ(0, stop_daemon(kMnt, daemon));
  ASSERT_TRUE(start_daemon({"-a", token}, kMnt, {}, "/tmp/durable/daemon.out", &daemon));
  int good = 0, failed = 0;
  for (int i = 0; i < tried; i++) {
    std::string p = kMnt + "/f" + std::to_string(i), s;
    if (closed[i] == 0) {
      good++;
      // The mirror replays the history: give the last entries time to come.
      EXPECT_TRUE(poll_until([&] { return read_file(p, &s) && s.size() == contents[i].size(); },
                             std::chrono::seconds(10)))
          << "f" << i << " closed well but holds " << s.size() << " of " << contents[i].size() << " bytes";
      EXPECT_EQ("", describe_diff(s, contents[i])) << "f" << i;
    } else {
      failed++;
    }
  }
  EXPECT_GT(good, 0);
  EXPECT_EQ(0, stop_daemon(kMnt, daemon));
  kill(tarnd, SIGTERM);
  waitpid(tarnd, nullptr, 0);
  printf("%d files closed well, %d reported an error, %d tried in all (service killed after %d)\n", good, failed,
         tried, at_kill);
}
