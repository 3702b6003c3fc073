// End-to-end tests of the disk cache (--cache-dir): pages read once are
// served from disk after a remount without a page fetch, and never stale or
// damaged bytes: a file changed at the service while unmounted, a daemon
// killed while it writes pages, pages damaged on purpose.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

const size_t PAGE = 65536;

int count_requests(const std::string& command) {
  int n = 0;
  for (const auto& r : tarnd_requests())
    if (r.command == command) n++;
  return n;
}

}  // namespace

class DiskCache : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    cache_dir_ = scratch_ + "/cache";
    ASSERT_EQ(0, mkdir(cache_dir_.c_str(), 0700));
  }

  mount_options WithCache(std::vector<std::string> more = {}) const {
    mount_options o;
    o.extra = {"--cache-dir", cache_dir_};
    o.extra.insert(o.extra.end(), more.begin(), more.end());
    return o;
  }

  void ImportFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string src = scratch_ + "/src";
    ASSERT_EQ(0, sh("mkdir -p " + shq(src)));
    for (auto& f : files) ASSERT_TRUE(write_file(src + "/" + f.first, f.second));
    Import(src);
  }

  std::string cache_dir_;
};

// A file read once is read again after a remount from the disk cache alone.
TEST_F(DiskCache, ARemountReadsWhatWasReadFromDiskWithoutAFetch) {
  std::string data = random_bytes(20 * PAGE + 777, 1);
  ImportFiles({{"a.bin", data}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  std::string s;
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  ASSERT_EQ("", describe_diff(s, data));
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
  EXPECT_EQ(0, count_requests("file_pread")) << "pages were fetched again";
  EXPECT_EQ(0, count_requests("file_pread_ifmod")) << "current pages were checked";
}
