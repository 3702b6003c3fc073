// End-to-end tests of pinning for offline use: a folder written to
// /.tarn_settings/pin is read into the disk cache in the background and
// stays readable with the service out of reach, its pages out of the disk
// cache's eviction; new content of a pinned file is fetched too; the list
// survives a remount; unpin and errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// Short waits, as the network tests use: a read that cannot be served fails
// within seconds.
const std::vector<std::string> kTimes = {"--set", "first_wait_ms=500", "--set", "wake_wait_ms=1500",
                                         "--set", "stall_ms=1500",     "--set", "timeout=2",
                                         "--set", "reconnect_max_ms=1000"};

// The value of a "name: value" line of the status view, or "".
std::string status_value(const std::string& mnt, const std::string& name) {
  std::string s;
  if (!read_file(mnt + "/.tarn_settings/status", &s)) return "";
  size_t at = s.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return s.substr(at, s.find('\n', at) - at);
}

// Writes text to a settings file with one write: 0, or the errno of the
// write or the close.
int write_setting(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return errno;
  int err = 0;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

// Empties the daemon's memory pool (a new cache size rebuilds it) and the
// kernel's page cache, so that what is read next comes from the disk cache
// or the service.
void drop_memory(const std::string& mnt, uint64_t cache_bytes) {
  write_setting(mnt + "/.tarn_settings/cache_size", std::to_string(cache_bytes) + "\n");
  sync();
  sh("echo 1 > /proc/sys/vm/drop_caches");
}

}  // namespace

class Pin : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    cache_dir_ = scratch_ + "/cache";
    ASSERT_EQ(0, mkdir(cache_dir_.c_str(), 0700));
  }
  void TearDown() override {
    set_loopback(true);
    TarnMount::TearDown();
  }

  mount_options WithCache(const std::string& bound = "1G") const {
    mount_options o = {};
    o.extra = kTimes;
    o.extra.insert(o.extra.end(), {"--cache-dir", cache_dir_, "--disk-cache", bound});
    return o;
  }

  // Imports files under src and remembers their contents by path.
  void ImportFiles(const std::map<std::string, std::string>& files) {
    std::string src = scratch_ + "/src";
    for (auto& f : files) {
      std::string path = src + "/" + f.first;
      ASSERT_EQ(0, sh("mkdir -p " + shq(path.substr(0, path.rfind('/')))));
      ASSERT_TRUE(write_file(path, f.second));
      content_[f.first] = f.second;
    }
    Import(src);
  }

  // Waits until the pinning thread has every file under the pinned paths on
  // disk and the writer is idle.
  bool WaitPinned(size_t files) {
    return poll_until(
        [&] {
          return status_value(mnt_, "pinned_files") == std::to_string(files) &&
                 status_value(mnt_, "pinned_files_pending") == "0" &&
                 status_value(mnt_, "disk_cache_writing_pages") == "0";
        },
        std::chrono::seconds(60));
  }

  // Reads every remembered file under prefix and compares it.
  void ExpectAllRead(const std::string& prefix) {
    int n = 0;
    for (auto& f : content_) {
      if (f.first.compare(0, prefix.size(), prefix) != 0) continue;
      std::string s;
      EXPECT_TRUE(read_file(P(f.first), &s)) << f.first << ": " << strerror(errno);
      EXPECT_EQ("", describe_diff(s, f.second)) << f.first;
      n++;
    }
    EXPECT_GT(n, 0);
  }

  std::string cache_dir_;
  std::map<std::string, std::string> content_;
};

// A pinned folder of 100 files, none of them read before, is read right
// with the service out of reach, after the memory caches were emptied.
TEST_F(Pin, APinnedFolderIsReadableWithTheServiceAway) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 100; i++) {
    size_t size = i % 10 == 0 ? 0 : i % 7 == 0 ? 300000 + i : 1000 + 997 * i;
    files["album/f" + std::to_string(i)] = random_bytes(size, 100 + i);
  }
  files["other/big.bin"] = random_bytes(200000, 7);
  ImportFiles(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  ASSERT_TRUE(WaitMirror());

  ASSERT_EQ(0, write_setting(P(".tarn_settings/pin"), "/album\n"));
  std::string listed;
  ASSERT_TRUE(read_file(P(".tarn_settings/pinned"), &listed));
  EXPECT_EQ("/album\n", listed);
  ASSERT_TRUE(WaitPinned(100)) << "status:\n" << status_value(mnt_, "pinned_files_pending");
  EXPECT_NE("0", status_value(mnt_, "disk_cache_pinned_bytes"));

  drop_memory(mnt_, 64ull << 20);
  ASSERT_TRUE(set_loopback(false));
  ExpectAllRead("album/");
  // What was never read nor pinned is an error, not a hang and not bytes.
  std::string s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_file(P("other/big.bin"), &s));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 30.0);
  ASSERT_TRUE(set_loopback(true));
  EXPECT_TRUE(poll_until([&] { return read_file(P("other/big.bin"), &s) && s == files["other/big.bin"]; },
                         std::chrono::seconds(60)));
}

// A pinned file that changes at the service is fetched again under its new
// content; the list of pins survives a remount, and the files are on disk
// under their current content without a fetch.
TEST_F(Pin, NewContentOfAPinnedFileIsFetchedAndPinsSurviveARemount) {
  ImportFiles({{"docs/a.txt", random_bytes(150000, 1)}, {"docs/sub/b.txt", random_bytes(70000, 2)}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  ASSERT_TRUE(WaitMirror());
  ASSERT_EQ(0, write_setting(P(".tarn_settings/pin"), mnt_ + "/docs/\n"));  // the mount's own path works too
  ASSERT_TRUE(WaitPinned(2));

  std::string changed = random_bytes(160000, 3);
  ASSERT_EQ(0, tarnd_remote_write(user_, "/docs/a.txt", changed));
  content_["docs/a.txt"] = changed;
  // A file added under the pinned folder is pinned too.
  std::string added = random_bytes(90000, 4);
  ASSERT_EQ(0, tarnd_remote_write(user_, "/docs/c.txt", added));
  content_["docs/c.txt"] = added;
  ASSERT_TRUE(WaitExists("docs/c.txt"));
  ASSERT_TRUE(WaitPinned(3));

  ASSERT_EQ(0, Unmount());
  ASSERT_TRUE(Mount(WithCache()));
  std::string listed;
  ASSERT_TRUE(read_file(P(".tarn_settings/pinned"), &listed));
  EXPECT_EQ("/docs\n", listed);
  ASSERT_TRUE(WaitPinned(3));
  tarnd_clear_requests();
  drop_memory(mnt_, 64ull << 20);
  ASSERT_TRUE(set_loopback(false));
  ExpectAllRead("docs/");
  ASSERT_TRUE(set_loopback(true));
  for (const auto& r : tarnd_requests()) EXPECT_NE("file_pread", r.command) << "a pinned page was fetched again";
}

// Pinned pages stay while more than the disk cache's bound is read; unpin
// lets them go; the settings files answer errors for what cannot be pinned.
TEST_F(Pin, PinnedPagesOutliveEvictionAndUnpinReleasesThem) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 4; i++) files["keep/k" + std::to_string(i)] = random_bytes(1 << 20, 10 + i);
  for (int i = 0; i < 12; i++) files["stream/s" + std::to_string(i)] = random_bytes(4 << 20, 20 + i);
  ImportFiles(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache("16M")));
  ASSERT_TRUE(WaitMirror());

  EXPECT_EQ(ENOENT, write_setting(P(".tarn_settings/pin"), "/no/such/folder\n"));
  EXPECT_EQ(EINVAL, write_setting(P(".tarn_settings/pin"), "/keep/../stream\n"));
  EXPECT_EQ(ENOENT, write_setting(P(".tarn_settings/unpin"), "/stream\n")) << "not pinned";
  ASSERT_EQ(0, write_setting(P(".tarn_settings/pin"), "keep\n"));
  ASSERT_TRUE(WaitPinned(4));

  // 48 MiB through a 16 MiB disk cache: the pinned 4 MiB stay.
  ExpectAllRead("stream/");
  ASSERT_TRUE(poll_until([&] { return status_value(mnt_, "disk_cache_writing_pages") == "0"; }));
  uint64_t used = std::stoull(status_value(mnt_, "disk_cache_used_bytes"));
  EXPECT_LE(used, 16ull << 20) << "the bound did not hold";
  EXPECT_GE(std::stoull(status_value(mnt_, "disk_cache_pinned_bytes")), 4ull << 20);
  drop_memory(mnt_, 64ull << 20);
  ASSERT_TRUE(set_loopback(false));
  ExpectAllRead("keep/");
  ASSERT_TRUE(set_loopback(true));

  ASSERT_EQ(0, write_setting(P(".tarn_settings/unpin"), "/keep\n"));
  std::string listed;
  ASSERT_TRUE(read_file(P(".tarn_settings/pinned"), &listed));
  EXPECT_EQ("", listed);
  EXPECT_TRUE(poll_until([&] { return status_value(mnt_, "disk_cache_pinned_bytes") == "0"; },
                         std::chrono::seconds(30)));
}

// Without a disk cache there is nothing to pin into.
TEST_F(Pin, AMountWithoutADiskCacheRefusesPins) {
  ImportFiles({{"a.txt", "a"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount());
  EXPECT_EQ(EOPNOTSUPP, write_setting(P(".tarn_settings/pin"), "/a.txt\n"));
  EXPECT_EQ("off", status_value(mnt_, "disk_cache"));
  EXPECT_NE(std::string::npos, Log().find("this mount has no disk cache"));
}
