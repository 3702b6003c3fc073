// End-to-end tests of the disk cache (--cache-dir): pages read once are
// served from disk after a remount without a page fetch, and never stale or
// damaged bytes: a file changed at the service while unmounted, a daemon
// killed while it writes pages, pages damaged on purpose. The size bound and
// a full file system, the separation of accounts and servers in one cache
// folder, the folders refused, and reads while the service is away.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

const size_t PAGE = 65536;
const size_t HEADER = 40;  // a page file's header

// Connections the service accepted before the last mount began. A mount
// that ended may still have requests in the service's socket buffers,
// which a loaded service reads late: only the requests of the mount's own
// connections count.
uint64_t g_connections_before = 0;

// The requests of the current mount since the last clear.
std::vector<tarnd_request> mount_requests() {
  std::vector<tarnd_request> out;
  for (auto& r : tarnd_requests())
    if (r.connection > g_connections_before) out.push_back(std::move(r));
  return out;
}

int count_requests(const std::string& command) {
  int n = 0;
  for (const auto& r : mount_requests())
    if (r.command == command) n++;
  return n;
}

uint64_t param_num(const tarnd_request& r, const char* name) {
  for (const auto& p : r.params)
    if (p.first == name) return strtoull(p.second.c_str(), nullptr, 10);
  return 0;
}

// The requests of a command since the last clear, for a failure message.
std::string requests_of(const std::string& command) {
  std::string out;
  for (const auto& r : mount_requests()) {
    if (r.command != command) continue;
    out += "\n  " + command + " on connection " + std::to_string(r.connection) + ":";
    for (const auto& p : r.params) out += " " + p.first + "=" + p.second;
  }
  return out;
}

// The pages the service was asked for since the last clear: fetched
// ("file_pread", every page of its run) and checked ("file_pread_ifmod").
struct page_requests {
  std::set<uint64_t> fetched, checked;
};

page_requests pages_asked() {
  page_requests out;
  for (const auto& r : mount_requests()) {
    uint64_t first = param_num(r, "offset") / PAGE;
    if (r.command == "file_pread") {
      uint64_t n = (param_num(r, "count") + PAGE - 1) / PAGE;
      for (uint64_t p = first; p < first + n; p++) out.fetched.insert(p);
    } else if (r.command == "file_pread_ifmod") {
      out.checked.insert(first);
    }
  }
  return out;
}

uint64_t pages_of(size_t size) { return (size + PAGE - 1) / PAGE; }

std::string slurp(const std::string& path) {
  std::string s;
  read_file(path, &s);
  return s;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// One file of a store's folder.
struct page_file {
  std::string path;
  std::string name;  // "<file id>-<page number>", or a temporary file's name
  off_t size;
};

// Every file in the bucket folders of a store's folder.
std::vector<page_file> files_in_store(const std::string& folder) {
  std::vector<page_file> out;
  for (const std::string& b : names_in(folder)) {
    std::string bp = folder + "/" + b;
    struct stat st;
    if (b.size() != 2 || lstat(bp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const std::string& n : names_in(bp)) {
      std::string p = bp + "/" + n;
      if (lstat(p.c_str(), &st) == 0) out.push_back({p, n, st.st_size});
    }
  }
  return out;
}

uint64_t page_bytes(const std::vector<page_file>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += static_cast<uint64_t>(f.size);
  return n;
}

// The path of the page file holding page `pageno` of a file whose content
// is `data`, found by its bytes; "" when none holds them.
std::string page_file_of(const std::string& folder, const std::string& data, uint64_t pageno) {
  std::string want = data.substr(pageno * PAGE, PAGE);
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-%08llx", static_cast<unsigned long long>(pageno));
  for (const auto& f : files_in_store(folder)) {
    if (f.name.size() != 25 || f.name.compare(16, 9, suffix) != 0) continue;
    if (static_cast<size_t>(f.size) != HEADER + want.size()) continue;
    std::string s = slurp(f.path);
    if (s.compare(HEADER, std::string::npos, want) == 0) return f.path;
  }
  return "";
}

// A figure of the mount's status view ("cache_misses" ...), -1 when absent.
long long status_figure(const std::string& mnt, const std::string& name) {
  std::string st = slurp(mnt + "/.tarn_settings/status");
  size_t at = st.find("\n" + name + ": ");
  if (at == std::string::npos) return -1;
  return strtoll(st.c_str() + at + name.size() + 3, nullptr, 10);
}

// Reads len bytes at off with O_DIRECT (the kernel keeps nothing): 0, or
// the errno.
int pread_direct(const std::string& path, off_t off, size_t len, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return errno;
  void* buf = nullptr;
  if (posix_memalign(&buf, 4096, len) != 0) {
    close(fd);
    return ENOMEM;
  }
  ssize_t n = pread(fd, buf, len, off);
  int err = n < 0 ? errno : 0;
  if (n >= 0) out->assign(static_cast<char*>(buf), static_cast<size_t>(n));
  free(buf);
  close(fd);
  return err;
}

}  // namespace

class DiskCache : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    cache_dir_ = scratch_ + "/cache";
    ASSERT_EQ(0, mkdir(cache_dir_.c_str(), 0700));
  }

  // The fixture's mount, with the requests of earlier mounts left out.
  bool Mount(const mount_options& o = {}) {
    g_connections_before = tarnd_connections_accepted();
    return TarnMount::Mount(o);
  }

  mount_options WithCache(std::vector<std::string> more = {}) const {
    mount_options o;
    o.extra = {"--cache-dir", cache_dir_};
    o.extra.insert(o.extra.end(), more.begin(), more.end());
    return o;
  }

  void ImportFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string src = scratch_ + "/src" + std::to_string(imports_++);
    ASSERT_EQ(0, sh("mkdir -p " + shq(src)));
    for (auto& f : files) ASSERT_TRUE(write_file(src + "/" + f.first, f.second));
    Import(src);
  }

  // The store folders under the cache folder (one per server and account).
  std::vector<std::string> StoreFolders() const {
    std::vector<std::string> out;
    for (const std::string& n : names_in(cache_dir_))
      if (n.size() == 32) out.push_back(cache_dir_ + "/" + n);
    return out;
  }
  std::string StoreFolder() const {
    std::vector<std::string> f = StoreFolders();
    return f.size() == 1 ? f[0] : "";
  }

  // Reads a file of the mount and compares it with the service's content.
  void ExpectSameAsService(const std::string& rel) {
    std::string want, got;
    ASSERT_TRUE(tarnd_read_file(user_, "/" + rel, &want)) << rel;
    ASSERT_TRUE(read_file(P(rel), &got)) << rel << ": " << strerror(errno);
    EXPECT_EQ("", describe_diff(got, want)) << rel;
  }

  void TearDown() override {
    set_loopback(true);
    TarnMount::TearDown();
    if (tmpfs_) sh("umount " + shq(cache_dir_));
  }

  std::string cache_dir_;
  int imports_ = 0;
  bool tmpfs_ = false;  // cache_dir_ is a file system of the test's own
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
  EXPECT_EQ(0, count_requests("file_pread")) << "pages were fetched again" << requests_of("file_pread");
  EXPECT_EQ(0, count_requests("file_pread_ifmod")) << "current pages were checked";
}

// ---- A file changed at the service while unmounted ------------------------------

// What changes at the service between two mounts; returns the new content.
struct page_state_case {
  const char* name;
  std::function<std::string(const std::string& user, const std::string& old)> change;
  bool new_file = false;  // the name now holds another file (another id)
};

void PrintTo(const page_state_case& c, std::ostream* os) { *os << c.name; }

class DiskCachePageStates : public DiskCache, public ::testing::WithParamInterface<page_state_case> {};

// A file of 5 pages and a bit is read, the mount ends, the file changes at
// the service (or not), and a new mount reads it. Pages under the file's
// current hash are served with no command; pages under its older hash are
// checked by digest ("file_pread_ifmod"), never fetched whole: confirmed
// when their bytes are the same, replaced when not; pages past the old end
// are fetched. A third mount then reads everything from disk with no
// command at all: what was confirmed or replaced was stored under the new
// hash.
TEST_P(DiskCachePageStates, ARemountServesCurrentPagesChecksOlderOnesAndStoresTheOutcome) {
  const page_state_case& c = GetParam();
  const std::string old = random_bytes(5 * PAGE + 1000, 11);
  ImportFiles({{"f.bin", old}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  std::string s;
  ASSERT_TRUE(read_file(P("f.bin"), &s));
  ASSERT_EQ("", describe_diff(s, old));
  ASSERT_EQ(0, Unmount());

  std::string now = c.change(user_, old);
  std::string at_service;
  ASSERT_TRUE(tarnd_read_file(user_, "/f.bin", &at_service));
  ASSERT_EQ("", describe_diff(at_service, now)) << "the case's change";
  bool changed = std::string(c.name) != "Unchanged";

  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  ASSERT_TRUE(read_file(P("f.bin"), &s)) << strerror(errno);
  EXPECT_EQ("", describe_diff(s, now));
  page_requests asked = pages_asked();
  uint64_t kept = std::min(pages_of(old.size()), pages_of(now.size()));
  for (uint64_t p = 0; p < pages_of(now.size()); p++) {
    SCOPED_TRACE("page " + std::to_string(p));
    if (c.new_file || p >= kept) {
      EXPECT_TRUE(asked.fetched.count(p)) << "a page not on disk was not fetched";
      EXPECT_FALSE(asked.checked.count(p)) << "a page of another file (or none) was checked";
      continue;
    }
    EXPECT_FALSE(asked.fetched.count(p)) << "a page on disk was fetched whole";
    EXPECT_EQ(changed, asked.checked.count(p) != 0)
        << (changed ? "a page under the older hash was served unchecked" : "a current page was checked");
  }
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  ASSERT_TRUE(read_file(P("f.bin"), &s)) << strerror(errno);
  EXPECT_EQ("", describe_diff(s, now));
  asked = pages_asked();
  EXPECT_TRUE(asked.fetched.empty()) << asked.fetched.size() << " pages fetched on the third mount";
  EXPECT_TRUE(asked.checked.empty()) << asked.checked.size()
                                     << " pages checked on the third mount: a confirmed or replaced page "
                                        "was not stored under the new hash";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskCachePageStates,
    ::testing::Values(
        page_state_case{"Unchanged", [](const std::string&, const std::string& old) { return old; }},
        // Pages 0-2 and 4-5 keep their bytes (confirmed), page 3's change (replaced).
        page_state_case{"OneByteOfPage3",
                        [](const std::string& user, const std::string& old) {
                          std::string now = old;
                          now[3 * PAGE + 5] = static_cast<char>(~now[3 * PAGE + 5]);
                          EXPECT_EQ(0, tarnd_remote_pwrite(user, "/f.bin", 3 * PAGE + 5, now.substr(3 * PAGE + 5, 1)));
                          return now;
                        }},
        page_state_case{"EveryPageRewritten",
                        [](const std::string& user, const std::string& old) {
                          std::string now = random_bytes(old.size(), 12);
                          EXPECT_EQ(0, tarnd_remote_write(user, "/f.bin", now));
                          return now;
                        }},
        page_state_case{"ShorterEndingInPage2",
                        [](const std::string& user, const std::string& old) {
                          std::string now = old.substr(0, 2 * PAGE + 300);
                          EXPECT_EQ(0, tarnd_remote_write(user, "/f.bin", now));
                          return now;
                        }},
        page_state_case{"LongerByTwoPagesAndABit",
                        [](const std::string& user, const std::string& old) {
                          std::string more = random_bytes(2 * PAGE + 77, 13);
                          EXPECT_EQ(0, tarnd_remote_pwrite(user, "/f.bin", old.size(), more));
                          return old + more;
                        }},
        page_state_case{"RecreatedWithTheSameBytes",
                        [](const std::string& user, const std::string& old) {
                          EXPECT_EQ(0, tarnd_remote_delete(user, "/f.bin"));
                          EXPECT_EQ(0, tarnd_remote_write(user, "/f.bin", old));
                          return old;
                        },
                        true}),
    [](const ::testing::TestParamInfo<page_state_case>& i) { return std::string(i.param.name); });

// ---- A daemon killed while it writes, pages damaged on purpose --------------------

// How one page file is damaged between two mounts. `page` is page 1 of a
// file, `next` its page 2, `stranger` page 1 of another file.
struct damage_case {
  const char* name;
  std::function<bool(const std::string& page, const std::string& next, const std::string& stranger)> damage;
  bool next_damaged = false;  // page 2 is damaged too
};

bool flip_byte(const std::string& path, off_t at) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  unsigned char b = 0;
  bool ok = pread(fd, &b, 1, at) == 1;
  b ^= 0x5a;
  ok = ok && pwrite(fd, &b, 1, at) == 1;
  return close(fd) == 0 && ok;
}

const damage_case kDamage[] = {
    {"a byte of the data", [](const std::string& p, const std::string&, const std::string&) {
       return flip_byte(p, HEADER + 1000);
     }},
    {"a byte of the header's content hash", [](const std::string& p, const std::string&, const std::string&) {
       return flip_byte(p, 20);
     }},
    {"a byte of the header's length", [](const std::string& p, const std::string&, const std::string&) {
       return flip_byte(p, 29);
     }},
    {"cut short", [](const std::string& p, const std::string&, const std::string&) {
       return truncate(p.c_str(), HEADER + 1000) == 0;
     }},
    {"cut inside the header", [](const std::string& p, const std::string&, const std::string&) {
       return truncate(p.c_str(), 20) == 0;
     }},
    {"empty", [](const std::string& p, const std::string&, const std::string&) {
       return truncate(p.c_str(), 0) == 0;
     }},
    // What a power cut may leave of a renamed file whose data never reached
    // the disk.
    {"zeroed, its size kept", [](const std::string& p, const std::string&, const std::string&) {
       return write_file(p, std::string(slurp(p).size(), '\0'));
     }},
    {"swapped with the next page", [](const std::string& p, const std::string& n, const std::string&) {
       std::string a = slurp(p), b = slurp(n);
       return write_file(p, b) && write_file(n, a);
     }, true},
    {"another file's page", [](const std::string& p, const std::string&, const std::string& s) {
       return write_file(p, slurp(s));
     }},
};

// A mount reads a set of files, so that they are on disk, and ends; the
// next mount reads a large file slowly and is killed with SIGKILL while its
// pages are being written. Then one page file of each small file is
// damaged in its own way, and a new mount reads everything: every byte is
// the service's, each damaged page is fetched again (never served, nor
// checked as a page of an older content) while the file's undamaged first
// page comes from disk, and what the killed writer left behind is gone. A
// last mount reads all of it from disk.
TEST_F(DiskCache, ADaemonKilledWhileWritingAndDamagedPagesServeNoWrongByte) {
  const size_t n = sizeof kDamage / sizeof kDamage[0];
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < n + 1; i++)  // the last one is the stranger
    files.push_back({"small" + std::to_string(i), random_bytes(3 * PAGE + 1234, 100 + i)});
  const std::string big = random_bytes(48 << 20, 99);
  files.push_back({"big.bin", big});
  ImportFiles(files);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Mount(WithCache()));
  std::string s;
  for (size_t i = 0; i < n + 1; i++) ASSERT_TRUE(read_file(P(files[i].first), &s));
  ASSERT_EQ(0, Unmount());
  std::string folder = StoreFolder();
  ASSERT_NE("", folder);
  size_t before = files_in_store(folder).size();
  ASSERT_EQ((n + 1) * 4, before) << "the first mount's pages are not all on disk";

  // Slow page answers keep the read of big.bin going while its pages are
  // written.
  ASSERT_TRUE(Mount(WithCache()));
  tarnd_add_fault({.command = "file_pread", .action = TARND_FAULT_DELAY, .count = -1, .delay_ms = 20});
  std::thread reader([&] {
    std::string b;
    read_file(P("big.bin"), &b);  // fails when the daemon is killed
  });
  bool writing = poll_until([&] { return files_in_store(folder).size() >= before + 40; }, std::chrono::seconds(60));
  ASSERT_EQ(0, kill(pid_, SIGKILL));
  Unmount();  // reaps the daemon and takes the dead mount away
  reader.join();
  tarnd_clear_faults();
  ASSERT_TRUE(writing) << "no page of big.bin reached the disk";
  size_t big_pages = files_in_store(folder).size() - before;
  printf("[ figures  ] killed with %zu files of big.bin's %llu pages in the folder\n", big_pages,
         static_cast<unsigned long long>(pages_of(big.size())));

  std::vector<std::string> damaged(n);
  for (size_t i = 0; i < n; i++) {
    std::string page = page_file_of(folder, files[i].second, 1);
    std::string next = page_file_of(folder, files[i].second, 2);
    std::string stranger = page_file_of(folder, files[n].second, 1);
    ASSERT_NE("", page) << files[i].first;
    ASSERT_NE("", next) << files[i].first;
    ASSERT_NE("", stranger);
    ASSERT_TRUE(kDamage[i].damage(page, next, stranger)) << kDamage[i].name;
  }
  // What a writer killed between its write and its rename leaves.
  std::string some = page_file_of(folder, files[n].second, 0);
  ASSERT_NE("", some);
  size_t slash = some.rfind('/');
  std::string tmp = some.substr(0, slash + 1) + "." + some.substr(slash + 1) + ".tmp";
  ASSERT_TRUE(write_file(tmp, slurp(some).substr(0, 5000)));

  ASSERT_TRUE(Mount(WithCache()));
  for (const auto& f : files_in_store(folder))
    EXPECT_NE('.', f.name[0]) << "a temporary file outlived the open: " << f.name;
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(std::string(kDamage[i].name) + " (" + files[i].first + ")");
    tarnd_clear_requests();
    ExpectSameAsService(files[i].first);
    page_requests asked = pages_asked();
    EXPECT_TRUE(asked.fetched.count(1)) << "the damaged page was not fetched again";
    EXPECT_FALSE(asked.checked.count(1)) << "the damaged page was taken for a page of an older content";
    EXPECT_FALSE(asked.fetched.count(0)) << "the undamaged first page was not served from disk";
    EXPECT_EQ(kDamage[i].next_damaged, asked.fetched.count(2) != 0);
  }
  ExpectSameAsService(files[n].first);
  ExpectSameAsService("big.bin");
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  for (size_t i = 0; i < n + 1; i++) ExpectSameAsService(files[i].first);
  EXPECT_EQ(0, count_requests("file_pread")) << "a page fetched again was not stored";
  EXPECT_EQ(0, count_requests("file_pread_ifmod"));
}

// ---- The size bound and a full file system --------------------------------------------

// 64 MiB of files read through a cache bounded to 16 MiB: the folder's page
// files never hold more than the bound (and one page being written), while
// the cache holds more than half of it; after a remount the file read last
// is on disk and the first one is gone.
TEST_F(DiskCache, TheSizeBoundHoldsUnderAWorkloadLargerThanIt) {
  const uint64_t bound = 16 << 20;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8; i++) files.push_back({"f" + std::to_string(i), random_bytes(8 << 20, 200 + i)});
  ImportFiles(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache({"--disk-cache", "16M"})));
  std::string folder = StoreFolder();
  ASSERT_NE("", folder);
  uint64_t most = 0;
  std::atomic<bool> done{false};
  // What the store holds is looked at while the files are read, too: the
  // status view's figure, which the store keeps under its lock. A listing of
  // the folder meanwhile would not be one moment's (its 256 buckets are read
  // one after the other while the writers add and evict pages), and could
  // count an evicted page and the page that took its room both.
  std::thread watcher([&] {
    while (!done) {
      long long used = status_figure(mnt_, "disk_cache_used_bytes");
      if (used > 0) most = std::max(most, static_cast<uint64_t>(used));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& f : files) {
    std::string s;
    EXPECT_TRUE(read_file(P(f.first), &s)) << f.first;
    EXPECT_EQ("", describe_diff(s, f.second)) << f.first;
  }
  done = true;
  watcher.join();
  ASSERT_EQ(0, Unmount());
  uint64_t after = page_bytes(files_in_store(folder));
  most = std::max(most, after);
  printf("[ figures  ] the store: at most %llu bytes while reading, page files %llu after the unmount (bound %llu)\n",
         static_cast<unsigned long long>(most), static_cast<unsigned long long>(after),
         static_cast<unsigned long long>(bound));
  EXPECT_LE(most, bound + PAGE + HEADER);
  EXPECT_LE(after, bound);
  EXPECT_GE(after, bound / 2) << "the cache holds too little of what was read";

  ASSERT_TRUE(Mount(WithCache({"--disk-cache", "16M"})));
  tarnd_clear_requests();
  ExpectSameAsService("f7");
  size_t last_fetched = pages_asked().fetched.size();
  tarnd_clear_requests();
  ExpectSameAsService("f0");
  size_t first_fetched = pages_asked().fetched.size();
  printf("[ figures  ] after a remount: %zu of 128 pages of the file read last fetched, %zu of the first\n",
         last_fetched, first_fetched);
  // Puts the writer could not take in time were dropped: some of the last
  // file may be missing, never all of it.
  EXPECT_LT(last_fetched, 128u) << "the pages read last were evicted";
  EXPECT_EQ(128u, first_fetched) << "the pages read first were kept";
}

// The cache folder is a file system of 8 MiB, far below the bound: every
// read succeeds with the right bytes and the cache stops growing short of
// the file system's end; then another program fills the file system to its
// last byte, and reads still succeed. The log says once that it is full;
// the pages kept serve a remount.
TEST_F(DiskCache, AFullFileSystemStopsTheGrowthAndNoReadFails) {
  ASSERT_EQ(0, sh("mount -t tmpfs -o size=8m,mode=0700 tmpfs " + shq(cache_dir_)));
  tmpfs_ = true;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5; i++) files.push_back({"f" + std::to_string(i), random_bytes(8 << 20, 300 + i)});
  ImportFiles(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  for (int i = 0; i < 5; i++) {
    if (i == 3) {
      std::string out;
      sh("dd if=/dev/zero of=" + shq(cache_dir_ + "/filler") + " bs=64k 2>&1", &out);
      ASSERT_NE(std::string::npos, out.find("No space left")) << out;
    }
    std::string s;
    EXPECT_TRUE(read_file(P(files[i].first), &s)) << files[i].first << ": " << strerror(errno);
    EXPECT_EQ("", describe_diff(s, files[i].second)) << files[i].first;
  }
  ASSERT_EQ(0, Unmount());
  std::string folder = StoreFolder();
  ASSERT_NE("", folder);
  uint64_t held = page_bytes(files_in_store(folder));
  printf("[ figures  ] %llu bytes of page files in an 8 MiB file system\n", static_cast<unsigned long long>(held));
  EXPECT_GT(held, 0u);
  std::string log = Log();
  EXPECT_EQ(1u, count_of(log, "disk cache: the file system of")) << log;
  EXPECT_EQ(0u, count_of(log, "disk cache: cannot write")) << log;
  size_t at = log.find("disk cache: the file system of");
  if (at != std::string::npos) printf("[ figures  ] %s\n", log.substr(at, log.find('\n', at) - at).c_str());

  ASSERT_EQ(0, unlink((cache_dir_ + "/filler").c_str()));
  ASSERT_TRUE(Mount(WithCache()));
  size_t fetched = 0;
  for (int i = 4; i >= 0; i--) {  // the last read first: what it fetches evicts the oldest
    tarnd_clear_requests();
    ExpectSameAsService(files[i].first);
    fetched += pages_asked().fetched.size();
  }
  printf("[ figures  ] after a remount %zu of 640 pages fetched\n", fetched);
  EXPECT_LT(fetched, 640u) << "nothing that was kept served the remount";
}

// ---- Accounts and servers sharing one cache folder -----------------------------------

// Two accounts of one service hold a file of the same path and size with
// other bytes; each mount in turn with the same cache folder reads its own
// account's bytes, and after the first round each reads them from its own
// pages on disk with no command.
TEST_F(DiskCache, TwoAccountsShareACacheFolderAndNothingCrosses) {
  const std::string mine = random_bytes(4 * PAGE + 10, 400), theirs = random_bytes(4 * PAGE + 10, 401);
  ImportFiles({{"same.bin", mine}});
  if (HasFatalFailure()) return;
  const std::string other = user_ + "b";
  ASSERT_EQ(0, tarnd_add_user(e2e_data_dir(), other, "pw-" + other + "-S3cret!", quota_));
  std::string other_token = tarnd_new_token(e2e_data_dir(), other);
  ASSERT_FALSE(other_token.empty());
  std::string src = scratch_ + "/theirs";
  ASSERT_EQ(0, sh("mkdir -p " + shq(src)));
  ASSERT_TRUE(write_file(src + "/same.bin", theirs));
  ASSERT_EQ(0, tarnd_import(e2e_data_dir(), other, src));

  mount_options as_other = WithCache();
  as_other.login = {"-a", other_token};
  struct turn {
    const char* who;
    mount_options o;
    const std::string* bytes;
  } turns[] = {{"first account", WithCache(), &mine}, {"second account", as_other, &theirs}};
  for (int round = 0; round < 2; round++) {
    for (const turn& t : turns) {
      SCOPED_TRACE(std::string(t.who) + ", round " + std::to_string(round));
      ASSERT_TRUE(Mount(t.o));
      tarnd_clear_requests();
      std::string s;
      ASSERT_TRUE(read_file(P("same.bin"), &s));
      EXPECT_EQ("", describe_diff(s, *t.bytes));
      page_requests asked = pages_asked();
      if (round == 0) {
        EXPECT_EQ(5u, asked.fetched.size()) << "pages of the other account were used";
      } else {
        EXPECT_TRUE(asked.fetched.empty()) << asked.fetched.size() << " pages fetched again";
        EXPECT_TRUE(asked.checked.empty()) << asked.checked.size() << " pages checked";
      }
      ASSERT_EQ(0, Unmount());
    }
  }
  EXPECT_EQ(2u, StoreFolders().size());
}

namespace {

// A tarnd of its own (the tarnd command), on its own port and data folder,
// with one account.
struct own_server {
  std::string data;
  int port = 0;
  pid_t pid = -1;
  std::string token;

  bool listening() const { return sh("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)) == 0; }

  // Adds the account, imports src into it and starts serving.
  void Start(const std::string& root, int p, const std::string& account, const std::string& src) {
    data = root + "/data";
    port = p;
    ASSERT_EQ(0, sh("rm -rf " + shq(root) + " && mkdir -p " + shq(root)));
    std::string out;
    ASSERT_EQ(0, sh("echo pw-twin-S3cret | " + shq(TARND_BIN) + " adduser --data " + shq(data) + " " + account, &out))
        << out;
    ASSERT_EQ(0, sh(shq(TARND_BIN) + " token --data " + shq(data) + " " + account, &token));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(0, sh(shq(TARND_BIN) + " import --data " + shq(data) + " " + account + " " + shq(src) + " 2>&1", &out))
        << out;
    std::string log = root + "/tarnd.out", port_s = std::to_string(port);
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      close_range(3, ~0U, 0);
      execl(TARND_BIN, "tarnd", "serve", "--data", data.c_str(), "--port", port_s.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(poll_until([&] { return listening(); })) << "tarnd does not listen on " << port;
  }

  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~own_server() { Stop(); }
};

}  // namespace

// Two services, each a fresh store, each with an account of the same name
// holding a file of the same path, size and id but other bytes. Mounted in
// turn with the same cache folder, each reads its own bytes, and after
// each mount its store folder holds its own pages and none of the other's
// (pages of the other service would be taken for pages of an older
// content and replaced: the bytes read would be right all the same).
TEST_F(DiskCache, TwoServersShareACacheFolderAndNothingCrosses) {
  const std::string bytes[2] = {random_bytes(4 * PAGE + 10, 500), random_bytes(4 * PAGE + 10, 501)};
  own_server servers[2];
  for (int i = 0; i < 2; i++) {
    std::string src = scratch_ + "/server" + std::to_string(i);
    ASSERT_EQ(0, sh("mkdir -p " + shq(src)));
    ASSERT_TRUE(write_file(src + "/same.bin", bytes[i]));
    servers[i].Start("/tmp/disk-cache-server" + std::to_string(i), 8081 + i, "twin", src);
    if (HasFatalFailure()) return;
  }
  std::string out = scratch_ + "/twin.out";
  std::string folder[2];
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE("server " + std::to_string(i) + ", round " + std::to_string(round));
      pid_t pid = -1;
      ASSERT_TRUE(start_daemon({"-a", servers[i].token, "--server", "127.0.0.1:" + std::to_string(servers[i].port),
                                "--cache-dir", cache_dir_},
                               mnt_, {}, out, &pid));
      std::string s;
      EXPECT_TRUE(read_file(P("same.bin"), &s)) << strerror(errno);
      EXPECT_EQ("", describe_diff(s, bytes[i]));
      EXPECT_EQ(0, stop_daemon(mnt_, pid)) << slurp(out);
      if (round == 0) {
        // The folder this mount made is this service's.
        for (const std::string& f : StoreFolders())
          if (f != folder[0]) folder[i] = f;
        ASSERT_NE("", folder[i]) << "no store folder of its own";
      }
      ASSERT_EQ(static_cast<size_t>(round ? 2 : i + 1), StoreFolders().size());
      for (int k = 0; k < 2 && !folder[k].empty(); k++) {
        for (uint64_t p = 0; p < 5; p++) {
          EXPECT_NE("", page_file_of(folder[k], bytes[k], p)) << "server " << k << "'s page " << p;
          EXPECT_EQ("", page_file_of(folder[k], bytes[1 - k], p)) << "server " << 1 - k << "'s page " << p;
        }
      }
    }
  }
  std::set<std::string> names[2];
  for (int i = 0; i < 2; i++)
    for (const auto& f : files_in_store(folder[i])) names[i].insert(f.name);
  EXPECT_EQ(5u, names[0].size());
  EXPECT_EQ(names[0], names[1]) << "the two files do not have the same id: the case shows less than it should";
}

// A cache folder that others could reach or change is refused before the
// mount: the daemon names the folder and exits with status 1.
struct refused_case {
  const char* name;
  // Makes the folder given as --cache-dir under root (good: a private folder
  // the user's earlier mount used); returns the path the message must name.
  std::function<std::string(const std::string& root, const std::string& good, std::string* given)> make;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class DiskCacheRefused : public DiskCache, public ::testing::WithParamInterface<refused_case> {};

TEST_P(DiskCacheRefused, AFolderOthersCanReachIsRefusedWithAMessage) {
  // A mount that makes the store's folder in the good folder, for the case
  // of a store folder opened up since.
  ASSERT_TRUE(Mount(WithCache()));
  ASSERT_EQ(0, Unmount());
  std::string given;
  std::string named = GetParam().make(scratch_, cache_dir_, &given);
  ASSERT_FALSE(named.empty());
  run_result r = run_mount_tarn({"-a", token_, "--cache-dir", given, "-f", mnt_}, {}, std::chrono::seconds(20));
  if (r.status != 1) sh("fusermount -u -z " + shq(mnt_));  // it mounted, and was killed at the deadline
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("disk cache cannot be used")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(named)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskCacheRefused,
    ::testing::Values(
        refused_case{"AnotherUsers",
                     [](const std::string& root, const std::string&, std::string* given) {
                       *given = root + "/theirs";
                       EXPECT_EQ(0, mkdir(given->c_str(), 0700));
                       EXPECT_EQ(0, chown(given->c_str(), 12345, 12345));
                       return *given;
                     }},
        refused_case{"Mode0755",
                     [](const std::string& root, const std::string&, std::string* given) {
                       *given = root + "/open";
                       EXPECT_EQ(0, mkdir(given->c_str(), 0700));
                       EXPECT_EQ(0, chmod(given->c_str(), 0755));
                       return *given;
                     }},
        refused_case{"ASymbolicLink",
                     [](const std::string& root, const std::string& good, std::string* given) {
                       *given = root + "/link";
                       EXPECT_EQ(0, symlink(good.c_str(), given->c_str()));
                       return *given;
                     }},
        refused_case{"InsideTheMountPoint",
                     [](const std::string& root, const std::string&, std::string* given) {
                       // The fixture's scratch folder is R/scratch/USER, its mount point R/mnt/USER.
                       std::string user = root.substr(root.rfind('/') + 1);
                       *given = root + "/../../mnt/" + user + "/cache";
                       return *given;
                     }},
        refused_case{"TheStoreFolderOpenedToTheGroup",
                     [](const std::string&, const std::string& good, std::string* given) {
                       *given = good;
                       std::vector<std::string> stores;
                       for (const std::string& n : names_in(good))
                         if (n.size() == 32) stores.push_back(good + "/" + n);
                       EXPECT_EQ(1u, stores.size());
                       if (stores.size() != 1) return std::string();
                       EXPECT_EQ(0, chmod(stores[0].c_str(), 0750));
                       return stores[0];
                     }}),
    [](const ::testing::TestParamInfo<refused_case>& i) { return std::string(i.param.name); });

// ---- The service out of reach --------------------------------------------------------

// The loopback link goes down while one file's pages are in memory (read in
// this mount) and another's are on disk only (read before a remount): both
// read right, with no service; a file in neither fails within the staged
// wait's bound, with an error; once the link is back the mount reads it.
TEST_F(DiskCache, WithTheServiceOutOfReachCachedFilesReadAndTheMountRecovers) {
  // first wait 0.5 s, wake 1.5 s, last wait 2 s; pauses between
  // reconnections at most 1 s.
  const std::vector<std::string> times = {"--set", "first_wait_ms=500", "--set", "wake_wait_ms=1500",
                                          "--set", "stall_ms=1500",     "--set", "timeout=2",
                                          "--set", "reconnect_max_ms=1000"};
  // The staged wait plus one reconnection attempt, with room for a loaded
  // machine: a bound on a hang, not a speed.
  const double bound = 14.0;
  const std::string on_disk = random_bytes(6 * PAGE + 5, 600), in_memory = random_bytes(3 * PAGE + 7, 601),
                    cold = random_bytes(2 * PAGE + 9, 602);
  const std::string half = random_bytes(40 * PAGE, 603);
  ImportFiles({{"disk.bin", on_disk}, {"memory.bin", in_memory}, {"cold.bin", cold}, {"half.bin", half}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache(times)));
  std::string s;
  ASSERT_TRUE(read_file(P("disk.bin"), &s));
  ASSERT_EQ(0, Unmount());
  ASSERT_TRUE(Mount(WithCache(times)));
  ASSERT_TRUE(read_file(P("memory.bin"), &s));
  std::string first;
  ASSERT_EQ(0, pread_direct(P("half.bin"), 0, PAGE, &first));

  ASSERT_TRUE(set_loopback(false));
  struct read_case {
    const char* name;
    const std::string* want;
  } cached[] = {{"memory.bin", &in_memory}, {"disk.bin", &on_disk}};
  for (const read_case& c : cached) {
    std::string got;
    EXPECT_TRUE(read_file(P(c.name), &got)) << c.name << ": " << strerror(errno);
    EXPECT_EQ("", describe_diff(got, *c.want)) << c.name;
  }
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  bool read_cold = read_file(P("cold.bin"), &s);
  int err = errno;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("[ figures  ] the uncached read failed after %.1f s: %s\n", secs, strerror(err));
  EXPECT_FALSE(read_cold);
  EXPECT_TRUE(err == EIO || err == ENOTCONN) << strerror(err);
  EXPECT_LT(secs, bound);

  // A read of one file that just gave up leaves its cached pages readable:
  // the head of half.bin (read before the link went down) after its tail
  // failed. O_DIRECT, so that the kernel's own pages do not answer.
  std::string head;
  EXPECT_EQ(0, pread_direct(P("half.bin"), 0, PAGE, &head)) << "the head of half.bin";
  EXPECT_EQ(0, pread_direct(P("half.bin"), 0, PAGE, &head));
  EXPECT_EQ(half.substr(0, PAGE), head);
  std::string tail;
  EXPECT_NE(0, pread_direct(P("half.bin"), 39 * PAGE, PAGE, &tail)) << "the tail of half.bin was never read";
  EXPECT_EQ(0, pread_direct(P("half.bin"), 0, PAGE, &head)) << "cached pages of a file whose read just gave up";
  EXPECT_EQ(half.substr(0, PAGE), head);

  ASSERT_TRUE(set_loopback(true));
  EXPECT_TRUE(poll_until([&] { return read_file(P("cold.bin"), &s) && s == cold; }, std::chrono::seconds(30)))
      << "the uncached file does not read once the link is back";
  for (const read_case& c : cached) ExpectSameAsService(c.name);
}

// ---- A mount in the background ------------------------------------------------------

// Without -f the daemon goes to the background (a fork) after it opened the
// store: its pages still reach the disk, and it ends at the unmount.
TEST_F(DiskCache, AMountInTheBackgroundWritesItsPagesAndEndsAtTheUnmount) {
  std::string data = random_bytes(20 * PAGE + 3, 700);
  ImportFiles({{"a.bin", data}});
  if (HasFatalFailure()) return;
  run_result r = run_mount_tarn({"-a", token_, "--cache-dir", cache_dir_, mnt_}, {}, std::chrono::seconds(60));
  ASSERT_EQ(0, r.status) << r.err;
  long long pid = -1;
  ASSERT_TRUE(poll_until([&] { return (pid = status_figure(mnt_, "pid")) > 0; }, std::chrono::seconds(30)));
  std::string s;
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
  ASSERT_TRUE(poll_until([&] { return status_figure(mnt_, "open_handles") == 0; }, std::chrono::seconds(5)));
  std::string out;
  ASSERT_EQ(0, sh("fusermount -u " + shq(mnt_), &out)) << out;
  bool ended = poll_until([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(30));
  if (!ended) kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(ended) << "the daemon did not end after the unmount";

  // Again in the background: the pages come from disk, through the
  // loaders of the daemon's own process.
  r = run_mount_tarn({"-a", token_, "--cache-dir", cache_dir_, mnt_}, {}, std::chrono::seconds(60));
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(poll_until([&] { return (pid = status_figure(mnt_, "pid")) > 0; }, std::chrono::seconds(30)));
  tarnd_clear_requests();
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  EXPECT_EQ("", describe_diff(s, data));
  EXPECT_EQ(0, count_requests("file_pread")) << "the pages read in the background were not stored"
                                              << requests_of("file_pread");
  ASSERT_EQ(0, sh("fusermount -u " + shq(mnt_), &out)) << out;
  ended = poll_until([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(30));
  if (!ended) kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(ended) << "the daemon did not end after the second unmount";
}

// ---- Page sizes, a lowered bound, a second mount, this mount's own writes --------------

// Page numbers mean other offsets under another page size: a mount with
// another page size than the store's pages empties the store, and a page
// size changed during a mount keeps the store out of the way until it is
// the store's again. Every read is right, through every change and the
// remount after it.
TEST_F(DiskCache, AnotherPageSizeNeverServesPagesCutWithTheFormerOne) {
  const std::string a = random_bytes(10 * PAGE + 99, 800), b = random_bytes(10 * PAGE + 98, 801);
  ImportFiles({{"a.bin", a}, {"b.bin", b}});
  if (HasFatalFailure()) return;
  std::string s;
  ASSERT_TRUE(Mount(WithCache()));
  ASSERT_TRUE(read_file(P("a.bin"), &s));
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(WithCache({"--page_size", "16384"})));
  ExpectSameAsService("a.bin");
  ASSERT_EQ(0, Unmount());

  // 64 KiB pages again: the 16 KiB ones are not served for them.
  ASSERT_TRUE(Mount(WithCache()));
  ExpectSameAsService("a.bin");
  ASSERT_EQ(0, sh("echo 16384 > " + shq(P(".tarn_settings/page_size"))));
  ExpectSameAsService("b.bin");
  ExpectSameAsService("a.bin");
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  ExpectSameAsService("b.bin");
  ExpectSameAsService("a.bin");
  EXPECT_EQ(11u, pages_asked().fetched.size()) << "b.bin was read with 16 KiB pages only: none of it is stored";
}

// A bound lowered since the last mount is met by the new mount's writer,
// before the unmount.
TEST_F(DiskCache, ABoundLoweredSinceTheLastMountIsMet) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 4; i++) files.push_back({"f" + std::to_string(i), random_bytes(8 << 20, 900 + i)});
  ImportFiles(files);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache({"--disk-cache", "64M"})));
  for (auto& f : files) ExpectSameAsService(f.first);
  ASSERT_EQ(0, Unmount());
  std::string folder = StoreFolder();
  ASSERT_NE("", folder);
  uint64_t before = page_bytes(files_in_store(folder));
  ASSERT_GT(before, 20u << 20);

  ASSERT_TRUE(Mount(WithCache({"--disk-cache", "16M"})));
  ExpectSameAsService("f3");
  EXPECT_TRUE(poll_until([&] { return page_bytes(files_in_store(folder)) <= 16u << 20; }, std::chrono::seconds(30)))
      << page_bytes(files_in_store(folder)) << " bytes of page files";
  ASSERT_EQ(0, Unmount());
  EXPECT_LE(page_bytes(files_in_store(folder)), 16u << 20);
}

// One mount at a time per store: a second mount of the same account with
// the same cache folder is refused with a message, and the first one goes
// on serving its pages.
TEST_F(DiskCache, ASecondMountOfTheSameStoreIsRefusedAndTheFirstGoesOn) {
  std::string data = random_bytes(3 * PAGE, 950);
  ImportFiles({{"a.bin", data}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Mount(WithCache()));
  std::string other = scratch_ + "/mnt2";
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  run_result r = run_mount_tarn({"-a", token_, "--cache-dir", cache_dir_, "-f", other}, {}, std::chrono::seconds(20));
  if (r.status != 1) sh("fusermount -u -z " + shq(other));
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("in use by another mount")) << r.err;
  ExpectSameAsService("a.bin");
  ASSERT_EQ(0, Unmount());
  EXPECT_EQ(3u, files_in_store(StoreFolder()).size()) << "the first mount's pages are not on disk";
  ASSERT_TRUE(Mount(WithCache()));
  tarnd_clear_requests();
  ExpectSameAsService("a.bin");
  EXPECT_EQ(0, count_requests("file_pread")) << requests_of("file_pread");
}

// This mount's own writes to a file whose pages are on disk: every read
// shows them, in this mount and after a remount, and the pages under the
// file's older content are checked, never served as they are.
TEST_F(DiskCache, ThisMountsWritesOverPagesOnDiskAreWhatIsRead) {
  const std::string old = random_bytes(6 * PAGE + 500, 960);
  ImportFiles({{"w.bin", old}});
  if (HasFatalFailure()) return;
  // A pool of a few pages: the read after the write finds most of the file
  // on disk, not in memory.
  mount_options small = WithCache({"--cache_size", "262144"});
  ASSERT_TRUE(Mount(small));
  std::string s;
  ASSERT_TRUE(read_file(P("w.bin"), &s));
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(small));
  std::string now = old;
  std::string patch = random_bytes(PAGE + 300, 961);
  now.replace(2 * PAGE + 100, patch.size(), patch);
  now.resize(5 * PAGE + 20);
  int fd = open(P("w.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(patch.size()), pwrite(fd, patch.data(), patch.size(), 2 * PAGE + 100));
  ASSERT_EQ(0, ftruncate(fd, now.size()));
  // Read back at once, through another descriptor, while the change may
  // still be on its way.
  int rfd = open(P("w.bin").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(rfd, 0) << strerror(errno);
  std::string back(now.size() + PAGE, '\0');
  ssize_t got = 0;
  for (ssize_t n; (n = pread(rfd, &back[got], 4 * PAGE, got)) > 0;) got += n;
  back.resize(got > 0 ? got : 0);
  close(rfd);
  EXPECT_EQ("", describe_diff(back, now)) << "read back in this mount";
  ASSERT_EQ(0, close(fd)) << strerror(errno);
  ASSERT_TRUE(poll_until([&] {
    std::string at;
    return tarnd_read_file(user_, "/w.bin", &at) && at == now;
  }));
  ASSERT_TRUE(read_file(P("w.bin"), &s));
  EXPECT_EQ("", describe_diff(s, now)) << "read after the close";
  ASSERT_EQ(0, Unmount());

  ASSERT_TRUE(Mount(small));
  ExpectSameAsService("w.bin");
  ASSERT_TRUE(read_file(P("w.bin"), &s));
  EXPECT_EQ("", describe_diff(s, now));
}

// ---- Random operations --------------------------------------------------------------

// A seeded run of random operations over a few files with a pool of a few
// pages, so that most reads miss memory and go to disk: reads of random
// ranges (some with O_DIRECT), this mount's writes and truncations, changes
// by another device while mounted and while unmounted, and remounts. Every
// read agrees with the files' content at once, but after a change by
// another device while mounted, which the mount must show within a
// deadline.
TEST_F(DiskCache, RandomOperationsWithRemountsAgreeWithTheService) {
  const int kFiles = 4;
  // TARN_DISK_SEED and TARN_DISK_STEPS for other and longer runs.
  const char* seed_env = getenv("TARN_DISK_SEED");
  const char* steps_env = getenv("TARN_DISK_STEPS");
  uint64_t seed = seed_env ? strtoull(seed_env, nullptr, 10) : 20270103;
  const int steps = steps_env ? atoi(steps_env) : 240;
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
  std::vector<std::string> model(kFiles);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; i++) {
    model[i] = random_bytes(below(12 * PAGE), 1000 + i);
    files.push_back({"r" + std::to_string(i), model[i]});
  }
  ImportFiles(files);
  if (HasFatalFailure()) return;
  mount_options o = WithCache({"--cache_size", "262144"});
  ASSERT_TRUE(Mount(o));
  std::vector<std::string> history;
  auto trail = [&] {
    std::string t;
    for (size_t i = history.size() > 12 ? history.size() - 12 : 0; i < history.size(); i++) t += history[i] + "\n";
    return t;
  };
  auto name = [&](int f) { return "r" + std::to_string(f); };
  // The service holds what this mount wrote (its writes have landed).
  auto landed = [&](int f) {
    return poll_until([&] {
      std::string at;
      return tarnd_read_file(user_, "/" + name(f), &at) && at == model[f];
    }, std::chrono::seconds(20));
  };
  for (int step = 0; step < steps && !HasFailure(); step++) {
    int f = static_cast<int>(below(kFiles));
    std::string& m = model[f];
    int op = static_cast<int>(below(100));
    char what[160];
    if (op < 40) {
      uint64_t off = below(m.size() + PAGE / 2), len = 1 + below(4 * PAGE);
      bool direct = below(3) == 0;
      snprintf(what, sizeof what, "%d: read %s at %llu, %llu bytes%s", step, name(f).c_str(),
               static_cast<unsigned long long>(off), static_cast<unsigned long long>(len), direct ? " (direct)" : "");
      history.push_back(what);
      int fd = open(P(name(f)).c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
      ASSERT_GE(fd, 0) << strerror(errno) << "\n" << trail();
      std::string buf(len, '\0');
      ssize_t got = 0;
      for (ssize_t n; got < static_cast<ssize_t>(len) && (n = pread(fd, &buf[got], len - got, off + got)) > 0;)
        got += n;
      int err = errno;
      close(fd);
      ASSERT_GE(got, 0) << strerror(err) << "\n" << trail();
      buf.resize(got);
      std::string want = off < m.size() ? m.substr(off, len) : "";
      EXPECT_EQ("", describe_diff(buf, want)) << trail();
    } else if (op < 60) {
      uint64_t off = below(m.size() + PAGE), len = 1 + below(2 * PAGE);
      std::string bytes = random_bytes(len, rng());
      snprintf(what, sizeof what, "%d: write %s at %llu, %llu bytes", step, name(f).c_str(),
               static_cast<unsigned long long>(off), static_cast<unsigned long long>(len));
      history.push_back(what);
      int fd = open(P(name(f)).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << strerror(errno) << "\n" << trail();
      ASSERT_EQ(static_cast<ssize_t>(len), pwrite(fd, bytes.data(), len, off)) << strerror(errno) << "\n" << trail();
      ASSERT_EQ(0, close(fd)) << strerror(errno) << "\n" << trail();
      if (m.size() < off) m.resize(off, '\0');
      m.replace(off, std::min<uint64_t>(len, m.size() - off), bytes);
    } else if (op < 67) {
      uint64_t size = below(12 * PAGE);
      snprintf(what, sizeof what, "%d: truncate %s to %llu", step, name(f).c_str(),
               static_cast<unsigned long long>(size));
      history.push_back(what);
      ASSERT_EQ(0, truncate(P(name(f)).c_str(), size)) << strerror(errno) << "\n" << trail();
      m.resize(size, '\0');
    } else if (op < 80) {
      // Another device writes while this mount runs. The mirror holds back
      // a change of another device that comes while this mount's own
      // change of the file is unconfirmed until a later answer of the
      // change stream (which a quiet account may never send): a marker
      // made elsewhere first, and seen here, moves the stream past that.
      ASSERT_TRUE(landed(f)) << trail();
      ASSERT_TRUE(poll_until([&] { return status_figure(mnt_, "open_handles") == 0; })) << trail();
      std::string marker = "/marker" + std::to_string(step);
      ASSERT_EQ(0, tarnd_remote_mkdir(user_, marker));
      ASSERT_TRUE(WaitExists(marker.substr(1), std::chrono::seconds(20))) << trail();
      uint64_t off = below(m.size() + 1), len = 1 + below(2 * PAGE);
      std::string bytes = random_bytes(len, rng());
      snprintf(what, sizeof what, "%d: elsewhere, write %s at %llu, %llu bytes", step, name(f).c_str(),
               static_cast<unsigned long long>(off), static_cast<unsigned long long>(len));
      history.push_back(what);
      ASSERT_EQ(0, tarnd_remote_pwrite(user_, "/" + name(f), off, bytes)) << trail();
      m.replace(off, std::min<uint64_t>(len, m.size() - off), bytes);
      std::string s;
      EXPECT_TRUE(poll_until([&] { return read_file(P(name(f)), &s) && s == m; }, std::chrono::seconds(20)))
          << describe_diff(s, m) << "\n" << trail();
    } else if (op < 95) {
      // Another device changes the file while no mount runs.
      for (int g = 0; g < kFiles; g++) ASSERT_TRUE(landed(g)) << trail();
      ASSERT_EQ(0, Unmount()) << trail();
      int kind = static_cast<int>(below(3));
      if (kind == 0) {
        uint64_t off = below(m.size() + 1), len = 1 + below(PAGE);
        std::string bytes = random_bytes(len, rng());
        ASSERT_EQ(0, tarnd_remote_pwrite(user_, "/" + name(f), off, bytes));
        m.replace(off, std::min<uint64_t>(len, m.size() - off), bytes);
        snprintf(what, sizeof what, "%d: unmounted, elsewhere, write %s at %llu, %llu bytes", step, name(f).c_str(),
                 static_cast<unsigned long long>(off), static_cast<unsigned long long>(len));
      } else if (kind == 1) {
        m.resize(below(m.size() + 1));
        ASSERT_EQ(0, tarnd_remote_write(user_, "/" + name(f), m));
        snprintf(what, sizeof what, "%d: unmounted, elsewhere, cut %s to %zu", step, name(f).c_str(), m.size());
      } else {
        snprintf(what, sizeof what, "%d: unmounted, nothing changes", step);
      }
      history.push_back(what);
      ASSERT_TRUE(Mount(o)) << trail();
    } else {
      snprintf(what, sizeof what, "%d: read all", step);
      history.push_back(what);
      for (int g = 0; g < kFiles; g++) {
        std::string s;
        ASSERT_TRUE(read_file(P(name(g)), &s)) << strerror(errno) << "\n" << trail();
        EXPECT_EQ("", describe_diff(s, model[g])) << name(g) << "\n" << trail();
      }
    }
  }
  for (int g = 0; g < kFiles; g++) EXPECT_TRUE(landed(g)) << name(g) << "\n" << trail();
  ASSERT_EQ(0, Unmount());
  size_t stored = files_in_store(StoreFolder()).size();
  printf("[ figures  ] seed %llu: %d steps, %zu pages on disk at the end\n", static_cast<unsigned long long>(seed),
         steps, stored);
  EXPECT_GT(stored, 0u);
  ASSERT_TRUE(Mount(o));
  for (int g = 0; g < kFiles; g++) ExpectSameAsService(name(g));
}
