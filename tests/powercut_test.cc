// End-to-end test of what an answer promises across a power cut: tarnd runs
// as its own process with its data directory on ext4 on a loop device, a
// wire client changes the tree and writes files, and the loop device's
// backing file is copied (as the disk would be left by a power cut) right
// after an answer. The copy is mounted through a loop device of its own and
// its store opened: every acknowledged change of the tree and every closed
// file must be there, and the bytes acknowledged for a file still open must
// be there once the documented bound has passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/store.h"
#include "tests/mount_fixture.h"
#include "tests/wire_client.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kRoot = "/tmp/powercut";
const std::string kImg = kRoot + "/disk.img";
const std::string kFs = kRoot + "/fs";
const std::string kData = kFs + "/data";
// What tarnd(8) and the README promise for bytes written to a file that
// stays open: on disk within this.
constexpr auto kContentBound = 1s;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// What the client was told is done: the tree of the account's root folder
// (folders by name, files by name with their bytes) and the bytes of the
// open file with the time each write was answered.
struct model {
  std::set<std::string> folders;
  std::map<std::string, std::string> files;  // closed files
  std::string open_bytes;                     // of /open.bin, still open
  std::vector<std::pair<clock_type::time_point, size_t>> open_acks;  // (answered, end)
};

class PowerCut : public ::testing::Test {
 protected:
  std::vector<std::string> loops_;  // loop devices to detach
  std::vector<std::string> mounts_;
  pid_t tarnd_ = -1;

  void TearDown() override {
    if (tarnd_ > 0) {
      kill(tarnd_, SIGKILL);
      waitpid(tarnd_, nullptr, 0);
    }
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) sh("umount -l " + shq(*it));
    for (const std::string& l : loops_) sh("losetup -d " + shq(l));
  }

  // A loop device over `img`, or "" when loop devices are not available.
  std::string attach(const std::string& img) {
    std::string dev;
    if (sh("losetup -f --show " + shq(img) + " 2>/dev/null", &dev) != 0) return "";
    dev = trimmed(dev);
    if (dev.empty()) return "";
    loops_.push_back(dev);
    return dev;
  }

  bool mount_dev(const std::string& dev, const std::string& dir, const char* opts) {
    if (sh("mkdir -p " + shq(dir) + " && mount -o " + opts + " " + shq(dev) + " " + shq(dir)) != 0)
      return false;
    mounts_.push_back(dir);
    return true;
  }

  // Copies the disk as a power cut leaves it, mounts the copy through its
  // own loop device, and opens the store found on it (a copy of it, since
  // SQLite needs to write beside its database). nullptr on failure.
  store* cut(int n) {
    std::string img = kRoot + "/cut" + std::to_string(n) + ".img";
    std::string mnt = kRoot + "/cut" + std::to_string(n);
    std::string dir = kRoot + "/data" + std::to_string(n);
    std::string out;
    if (sh("cp --sparse=always " + shq(kImg) + " " + shq(img), &out) != 0) {
      ADD_FAILURE() << out;
      return nullptr;
    }
    std::string dev = attach(img);
    if (dev.empty() || !mount_dev(dev, mnt, "ro")) {
      ADD_FAILURE() << "cannot mount the copy of the disk";
      return nullptr;
    }
    if (sh("cp -a " + shq(mnt + "/data") + " " + shq(dir), &out) != 0) {
      ADD_FAILURE() << out;
      return nullptr;
    }
    return store_open(dir, true);
  }

  pid_t start_tarnd() {
    pid_t pid = fork();
    if (pid == 0) {
      int out = open((kRoot + "/tarnd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      close_range(3, ~0U, 0);
      execl(TARND_BIN, "tarnd", "serve", "--data", kData.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
};

bool port_open() { return sh("exec 3<>/dev/tcp/127.0.0.1/80") == 0; }

// Compares the account "cut" in the store with what was acknowledged.
// `open_until`: the bytes of /open.bin that must be there.
void expect_holds(store* s, const model& m, size_t open_until, const char* when) {
  ASSERT_NE(nullptr, s) << when;
  uint64_t uid = store_find_user(s, "cut");
  ASSERT_NE(0u, uid) << when;
  tarn_lock_guard g(s->mu);
  account* a = store_account(s, uid);
  ASSERT_NE(nullptr, a) << when;
  std::set<std::string> folders, files;
  for (const auto& [name, ref] : a->folders[0].children) (ref.is_folder ? folders : files).insert(name);
  std::set<std::string> want_files = {"open.bin"};
  for (const auto& [name, bytes] : m.files) want_files.insert(name);
  EXPECT_EQ(m.folders, folders) << when;
  EXPECT_EQ(want_files, files) << when;
  for (const auto& [name, ref] : a->folders[0].children) {
    if (ref.is_folder) continue;
    std::string got;
    EXPECT_TRUE(read_file(s->dir + "/content/" + std::to_string(ref.id), &got)) << when << ": " << name;
    if (name == "open.bin") {
      ASSERT_GE(got.size(), open_until) << when << ": the open file lost acknowledged bytes";
      EXPECT_EQ("", describe_diff(got.substr(0, open_until), m.open_bytes.substr(0, open_until)))
          << when << ": open.bin";
      continue;
    }
    auto it = m.files.find(name);
    if (it == m.files.end()) continue;
    EXPECT_EQ(it->second.size(), a->files[ref.id].size) << when << ": " << name;
    EXPECT_EQ("", describe_diff(got, it->second)) << when << ": " << name;
  }
}

}  // namespace

TEST_F(PowerCut, AcknowledgedChangesAndClosedFilesSurviveACopyOfTheDisk) {
  ASSERT_EQ(0, sh("mkdir -p " + kFs));
  if (sh("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "mkfs.ext4 is not installed";
  ASSERT_EQ(0, sh("truncate -s 160M " + kImg + " && mkfs.ext4 -q " + kImg));
  std::string dev = attach(kImg);
  if (dev.empty()) GTEST_SKIP() << "loop devices are not available here (losetup -f fails)";
  ASSERT_TRUE(mount_dev(dev, kFs, "rw"));

  std::string out;
  ASSERT_EQ(0, sh("echo 'pw-cut' | " + shq(TARND_BIN) + " adduser --data " + kData + " cut", &out)) << out;
  std::string token;
  ASSERT_EQ(0, sh(shq(TARND_BIN) + " token --data " + kData + " cut", &token));
  token = trimmed(token);
  tarnd_ = start_tarnd();
  ASSERT_TRUE(poll_until(port_open)) << "tarnd does not listen";
  // What the commands above wrote reaches the disk before the changes
  // under test begin.
  sync();

  wire_client c;
  ASSERT_TRUE(c.connect_to(80));
  ASSERT_EQ(0u, c.login(token));
  wval o = c.call("file_open", {wire_num("flags", 0x42), wire_num("folderid", 0), wire_str("name", "open.bin")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  uint64_t open_fd = o.num_of("fd");

  // Each step: a folder made (every seventh deleted again), a file written
  // and closed (every third renamed, every fifth deleted), and 64 KiB more
  // for the open file. The disk is copied right after the last answer.
  model m;
  std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
  int steps = 30 + static_cast<int>(rng() % 50);
  printf("the disk is copied after step %d\n", steps);
  for (int i = 0; i < steps; i++) {
    std::string n = std::to_string(i);
    wval d = c.call("createfolder", {wire_num("folderid", 0), wire_str("name", "d" + n)});
    ASSERT_EQ(0u, d.num_of("result", 1));
    m.folders.insert("d" + n);
    std::string bytes = random_bytes(4096 + (i * 7919) % 70000, 77 + i);
    wval f = c.call("file_open", {wire_num("flags", 0x42), wire_num("folderid", 0), wire_str("name", "c" + n)});
    ASSERT_EQ(0u, f.num_of("result", 1));
    ASSERT_EQ(0u, c.rc("file_pwrite", {wire_num("fd", f.num_of("fd")), wire_num("offset", 0)}, &bytes));
    ASSERT_EQ(0u, c.rc("file_close", {wire_num("fd", f.num_of("fd"))}));
    std::string name = "c" + n;
    m.files[name] = bytes;
    if (i % 3 == 2) {
      ASSERT_EQ(0u, c.rc("renamefile", {wire_num("fileid", f.num_of("fileid")), wire_str("topath", "/r" + n)}));
      m.files.erase(name);
      name = "r" + n;
      m.files[name] = bytes;
    }
    if (i % 5 == 4) {
      ASSERT_EQ(0u, c.rc("deletefile", {wire_num("fileid", f.num_of("fileid"))}));
      m.files.erase(name);
    }
    if (i % 7 == 6) {
      const wval* meta = d.get("metadata");
      ASSERT_NE(nullptr, meta);
      ASSERT_EQ(0u, c.rc("deletefolder", {wire_num("folderid", meta->num_of("folderid"))}));
      m.folders.erase("d" + n);
    }
    std::string more = random_bytes(65536, 5000 + i);
    ASSERT_EQ(0u, c.rc("file_pwrite", {wire_num("fd", open_fd), wire_num("offset", m.open_bytes.size())}, &more));
    m.open_bytes += more;
    m.open_acks.emplace_back(clock_type::now(), m.open_bytes.size());
  }

  // The last answers are for changes of the tree alone, after the last close.
  ASSERT_EQ(0u, c.rc("createfolder", {wire_num("folderid", 0), wire_str("name", "last")}));
  m.folders.insert("last");
  uint64_t id = 0;
  {
    wval f = c.call("file_open", {wire_num("flags", 0), wire_num("folderid", 0), wire_str("name", "c0")});
    ASSERT_EQ(0u, f.num_of("result", 1));
    id = f.num_of("fileid");
    ASSERT_EQ(0u, c.rc("file_close", {wire_num("fd", f.num_of("fd"))}));
  }
  ASSERT_EQ(0u, c.rc("renamefile", {wire_num("fileid", id), wire_str("topath", "/renamed-last")}));
  m.files["renamed-last"] = m.files["c0"];
  m.files.erase("c0");

  // Right after the last answer: the tree and the closed files are there,
  // and the open file's bytes answered at least the bound before.
  auto at = clock_type::now();
  size_t open_until = 0;
  for (const auto& [t, end] : m.open_acks)
    if (t + kContentBound <= at) open_until = end;
  store* s1 = cut(1);
  expect_holds(s1, m, open_until, "copied right after an answer");
  if (s1) store_close(s1);

  // Once the bound has passed, with the file still open, all of its bytes.
  std::this_thread::sleep_for(kContentBound + 500ms);
  store* s2 = cut(2);
  expect_holds(s2, m, m.open_bytes.size(), "copied after the bound");
  if (s2) store_close(s2);
  EXPECT_EQ(0u, c.rc("file_close", {wire_num("fd", open_fd)}));
}
