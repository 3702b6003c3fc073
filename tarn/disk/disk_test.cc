// Tests of the disk cache's page store: round trips, the folders' modes and
// owners, damaged and torn page files, a reopen, eviction within the bound
// with pinned files, a full file system, the index's memory per page and
// callers racing the writer.
#include "tarn/disk/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kPage = 4096;

std::string make_tmpdir() {
  char t[] = "/tmp/disktest.XXXXXX";
  return mkdtemp(t);
}

// The bytes of page pageno of file_id under hash: any hit can be checked.
std::string page_bytes(uint64_t file_id, uint32_t pageno, uint64_t hash, uint32_t len) {
  std::string b(len, '\0');
  uint64_t x = file_id * 0x9e3779b97f4a7c15ULL ^ (static_cast<uint64_t>(pageno) << 32) ^ hash;
  for (uint32_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<char>(x);
  }
  return b;
}

struct store_ptr {
  disk_store* s = nullptr;
  ~store_ptr() { disk_store_close(s); }
  disk_store* operator->() const { return s; }
  operator disk_store*() const { return s; }
};

disk_store* open_store(const std::string& dir, uint64_t bound = 64ull << 20, const char* server = "srv",
                       const char* account = "alice", disk_options opts = {}, std::string* why = nullptr,
                       uint32_t page = kPage) {
  std::string w;
  disk_store* s = disk_store_open(dir, server, account, bound, page, opts, why ? why : &w);
  EXPECT_TRUE(s || why) << w;
  return s;
}

// Puts a page and waits until the writer is done with it.
void put_now(disk_store* s, uint64_t file_id, uint32_t pageno, uint64_t hash, uint32_t len = kPage) {
  std::string b = page_bytes(file_id, pageno, hash, len);
  ASSERT_TRUE(disk_store_put(s, file_id, hash, pageno, b.data(), len));
  disk_store_flush(s);
}

// Whether the store serves exactly that page.
::testing::AssertionResult serves(disk_store* s, uint64_t file_id, uint32_t pageno, uint64_t hash,
                                  uint32_t len = kPage) {
  std::vector<char> buf(kPage);
  uint32_t got_len = 0;
  uint64_t got_hash = 0;
  if (!disk_store_get(s, file_id, pageno, buf.data(), &got_len, &got_hash))
    return ::testing::AssertionFailure() << "a miss";
  if (got_len != len || got_hash != hash) return ::testing::AssertionFailure() << "length " << got_len << " hash " << got_hash;
  if (std::string(buf.data(), got_len) != page_bytes(file_id, pageno, hash, len))
    return ::testing::AssertionFailure() << "wrong bytes";
  return ::testing::AssertionSuccess();
}

bool misses(disk_store* s, uint64_t file_id, uint32_t pageno) {
  std::vector<char> buf(kPage);
  uint32_t len = 0;
  uint64_t hash = 0;
  return !disk_store_get(s, file_id, pageno, buf.data(), &len, &hash);
}

std::string page_file(disk_store* s, uint64_t file_id, uint32_t pageno) {
  // The bucket is not known here: look in all of them.
  char name[32];
  snprintf(name, sizeof name, "%016llx-%08x", static_cast<unsigned long long>(file_id), pageno);
  for (unsigned b = 0; b < 256; b++) {
    char sub[8];
    snprintf(sub, sizeof sub, "/%02x/", b);
    std::string p = disk_store_folder(s) + sub + name;
    if (access(p.c_str(), F_OK) == 0) return p;
  }
  return "";
}

// Bytes of the regular files under a folder, as the file system counts them.
uint64_t du(const std::string& path) {
  uint64_t n = 0;
  DIR* d = opendir(path.c_str());
  if (!d) return 0;
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.' && (de->d_name[1] == 0 || (de->d_name[1] == '.' && de->d_name[2] == 0))) continue;
    std::string p = path + "/" + de->d_name;
    struct stat sb;
    if (lstat(p.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) n += du(p);
    else if (S_ISREG(sb.st_mode) && de->d_name[0] != '.' && strcmp(de->d_name, "format") != 0)
      n += static_cast<uint64_t>(sb.st_size);
  }
  closedir(d);
  return n;
}

// ---- Round trips -------------------------------------------------------------

TEST(DiskStore, PagesComeBackWithTheHashTheyWereFetchedUnder) {
  std::string dir = make_tmpdir() + "/cache";
  store_ptr s{open_store(dir)};
  ASSERT_TRUE(s.s);
  struct {
    uint64_t file;
    uint32_t page;
    uint64_t hash;
    uint32_t len;
  } cases[] = {{1, 0, 11, kPage}, {1, 1, 11, 100}, {2, 0, 22, 1}, {3, 7, 0, 0}, {0xfedcba9876543210ull, 0xfffffffe, ~0ull, kPage}};
  for (auto& c : cases) put_now(s, c.file, c.page, c.hash, c.len);
  for (auto& c : cases) EXPECT_TRUE(serves(s, c.file, c.page, c.hash, c.len)) << c.file << ":" << c.page;
  EXPECT_TRUE(misses(s, 1, 2));
  EXPECT_TRUE(misses(s, 4, 0));
  // A page fetched again under a newer hash replaces the old one.
  put_now(s, 1, 0, 12);
  EXPECT_TRUE(serves(s, 1, 0, 12));
  disk_figures f = disk_store_figures(s);
  EXPECT_EQ(5u, f.pages);
  EXPECT_EQ(6u, f.hits);
  EXPECT_EQ(2u, f.misses);
  EXPECT_EQ(0u, f.queued_pages);
  EXPECT_EQ(64ull << 20, f.bound_bytes);
  EXPECT_GE(f.used_bytes, du(disk_store_folder(s)));
  // A store whose queue holds nothing drops every put, and says so.
  {
    disk_options none;
    none.queue_pages = 0;
    store_ptr q{open_store(make_tmpdir() + "/cache", 1 << 20, "srv", "alice", none)};
    ASSERT_TRUE(q.s);
    std::string b = page_bytes(1, 0, 1, kPage);
    EXPECT_FALSE(disk_store_put(q, 1, 1, 0, b.data(), kPage));
    disk_store_flush(q);
    EXPECT_TRUE(misses(q, 1, 0));
  }
  // A page longer than the page size is refused at once.
  std::string big(kPage + 1, 'x');
  EXPECT_FALSE(disk_store_put(s, 9, 1, 0, big.data(), kPage + 1));
  // Dropping one page, then a whole file.
  disk_store_drop_page(s, 1, 0);
  EXPECT_TRUE(misses(s, 1, 0));
  EXPECT_TRUE(serves(s, 1, 1, 11, 100));
  disk_store_drop(s, 1);
  EXPECT_TRUE(misses(s, 1, 1));
  EXPECT_TRUE(serves(s, 2, 0, 22, 1));
  EXPECT_EQ("", page_file(s, 1, 1));
}

// Puts still queued or being written when their file is dropped never show
// up afterwards.
TEST(DiskStore, ADropAlsoDropsQueuedPuts) {
  std::string dir = make_tmpdir() + "/cache";
  disk_options o;
  o.queue_pages = 1000;
  store_ptr s{open_store(dir, 64ull << 20, "srv", "alice", o)};
  ASSERT_TRUE(s.s);
  for (int round = 0; round < 20; round++) {
    for (uint32_t p = 0; p < 50; p++) {
      std::string b = page_bytes(5, p, round, kPage);
      disk_store_put(s, 5, round, p, b.data(), kPage);
    }
    disk_store_drop(s, 5);
    disk_store_flush(s);
    for (uint32_t p = 0; p < 50; p++) ASSERT_TRUE(misses(s, 5, p)) << "round " << round << " page " << p;
  }
}

// ---- Servers and accounts ----------------------------------------------------

TEST(DiskStore, NothingCrossesServersOrAccounts) {
  std::string dir = make_tmpdir() + "/cache";
  {
    store_ptr a{open_store(dir, 64ull << 20, "srv", "alice")};
    ASSERT_TRUE(a.s);
    put_now(a, 1, 0, 11);
  }
  struct {
    const char* server;
    const char* account;
    bool sees;
  } cases[] = {{"srv", "alice", true}, {"srv", "bob", false}, {"other", "alice", false},
               {"srvalice", "", false}, {"", "srvalice", false}, {"srv\n", "alice", false}};
  for (auto& c : cases) {
    store_ptr s{open_store(dir, 64ull << 20, c.server, c.account)};
    ASSERT_TRUE(s.s);
    EXPECT_EQ(c.sees, serves(s, 1, 0, 11)) << c.server << "/" << c.account;
  }
}

// ---- The folders' modes and owners ----------------------------------------------

TEST(DiskStore, FoldersAndFilesArePrivate) {
  std::string base = make_tmpdir();
  std::string dir = base + "/cache";
  mode_t old = umask(0);
  store_ptr s{open_store(dir)};
  umask(old);
  ASSERT_TRUE(s.s);
  put_now(s, 1, 0, 11);
  std::string file = page_file(s, 1, 0);
  ASSERT_NE("", file);
  struct {
    std::string path;
    unsigned mode;
  } want[] = {{dir, 0700}, {disk_store_folder(s), 0700}, {file.substr(0, file.rfind('/')), 0700}, {file, 0600}};
  for (auto& w : want) {
    struct stat sb;
    ASSERT_EQ(0, lstat(w.path.c_str(), &sb)) << w.path;
    EXPECT_EQ(w.mode, sb.st_mode & 0777) << w.path;
  }
}

TEST(DiskStore, AFolderOthersCanReachOrAnotherUsersIsRefused) {
  std::string base = make_tmpdir();
  struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* message;
  } cases[] = {
      {"mode 0755", [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); }, "(mode 755)"},
      {"mode 0750", [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0750); }, "chmod 700"},
      {"mode 0701", [](const std::string& p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0701); }, "can be read or written by others"},
      {"a symbolic link",
       [&](const std::string& p) {
         mkdir((p + ".real").c_str(), 0700);
         symlink((p + ".real").c_str(), p.c_str());
       },
       "is a symbolic link"},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, "is not a folder"},
  };
  for (auto& c : cases) {
    std::string dir = base + "/" + std::to_string(&c - cases);
    c.make(dir);
    std::string why;
    disk_store* s = disk_store_open(dir, "srv", "alice", 1 << 20, kPage, {}, &why);
    EXPECT_EQ(nullptr, s) << c.name;
    disk_store_close(s);
    EXPECT_NE(std::string::npos, why.find(c.message)) << c.name << ": " << why;
    EXPECT_NE(std::string::npos, why.find(dir)) << c.name << ": " << why;
  }
  // The store's own folder inside a good cache folder is checked too.
  std::string dir = base + "/good";
  std::string folder;
  {
    store_ptr s{open_store(dir)};
    ASSERT_TRUE(s.s);
    folder = disk_store_folder(s);
    chmod(folder.c_str(), 0711);
  }
  std::string why;
  EXPECT_EQ(nullptr, disk_store_open(dir, "srv", "alice", 1 << 20, kPage, {}, &why));
  EXPECT_NE(std::string::npos, why.find("mode 711")) << why;
  chmod(folder.c_str(), 0700);
  // One open store per folder: a second mount of the same account waits
  // for none and is refused until the first closes.
  {
    store_ptr first{open_store(dir)};
    ASSERT_TRUE(first.s);
    EXPECT_EQ(nullptr, disk_store_open(dir, "srv", "alice", 1 << 20, kPage, {}, &why));
    EXPECT_NE(std::string::npos, why.find("in use by another mount")) << why;
    store_ptr other{open_store(dir, 1 << 20, "srv", "bob")};
    EXPECT_TRUE(other.s) << "another account's store is its own";
  }
  {
    store_ptr again{open_store(dir)};
    EXPECT_TRUE(again.s);
  }
  // Another user's folder, mode 0700.
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  std::string theirs = base + "/theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0700));
  ASSERT_EQ(0, chown(theirs.c_str(), 12345, 12345));
  EXPECT_EQ(nullptr, disk_store_open(theirs, "srv", "alice", 1 << 20, kPage, {}, &why));
  EXPECT_NE(std::string::npos, why.find("belongs to user id 12345")) << why;
}

// ---- Damaged pages -----------------------------------------------------------------

// Every kind of damage a crash, a power cut or a hand could leave is a
// miss, and the damaged file is removed; the other pages stay.
TEST(DiskStore, ADamagedOrTornPageIsAMissAndIsDropped) {
  auto flip = [](off_t at) {
    return [at](const std::string& p) {
      int fd = open(p.c_str(), O_RDWR);
      char c;
      ASSERT_EQ(1, pread(fd, &c, 1, at));
      c ^= 0x10;
      ASSERT_EQ(1, pwrite(fd, &c, 1, at));
      close(fd);
    };
  };
  auto cut = [](off_t to) { return [to](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), to)); }; };
  struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"a byte of the data", flip(DISK_PAGE_HEADER + 1000)},
      {"the last byte", flip(DISK_PAGE_HEADER + kPage - 1)},
      {"the magic", flip(0)},
      {"the file id", flip(8)},
      {"the hash", flip(16)},
      {"the page number", flip(24)},
      {"the length", flip(28)},
      {"the data's checksum", flip(32)},
      {"the header's checksum", flip(36)},
      {"cut inside the data", cut(DISK_PAGE_HEADER + 100)},
      {"cut inside the header", cut(20)},
      {"cut to nothing", cut(0)},
      {"zeros at the end (a torn write)",
       [](const std::string& p) {
         std::string z(1024, '\0');
         int fd = open(p.c_str(), O_RDWR);
         ASSERT_EQ(1024, pwrite(fd, z.data(), z.size(), DISK_PAGE_HEADER + kPage - 1024));
         close(fd);
       }},
      {"a byte more", [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(1, write(fd, "x", 1));
         close(fd);
       }},
      {"another page's file under this name", [](const std::string& p) {
         std::string other = p.substr(0, p.size() - 1) + "1";  // page 1 of the same file, same bucket
         ASSERT_EQ(0, rename(other.c_str(), p.c_str()));
       }},
      {"removed", [](const std::string& p) { ASSERT_EQ(0, unlink(p.c_str())); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = make_tmpdir() + "/cache";
    store_ptr s{open_store(dir)};
    ASSERT_TRUE(s.s);
    put_now(s, 7, 0, 70);
    put_now(s, 7, 1, 70);
    put_now(s, 8, 0, 80);
    ASSERT_TRUE(serves(s, 7, 0, 70));
    c.damage(page_file(s, 7, 0));
    EXPECT_TRUE(misses(s, 7, 0));
    EXPECT_EQ("", page_file(s, 7, 0));
    EXPECT_TRUE(misses(s, 7, 0));
    EXPECT_TRUE(serves(s, 8, 0, 80));
    disk_figures f = disk_store_figures(s);
    EXPECT_EQ(2u, f.pages);  // (a page whose file went is found out at its next get)
    // The page can be stored again.
    put_now(s, 7, 0, 71);
    EXPECT_TRUE(serves(s, 7, 0, 71));
  }
}

// ---- A reopen ---------------------------------------------------------------------

TEST(DiskStore, AReopenKeepsThePagesAndRebuildsTheIndex) {
  std::string dir = make_tmpdir() + "/cache";
  uint64_t used = 0;
  std::string folder;
  {
    store_ptr s{open_store(dir)};
    ASSERT_TRUE(s.s);
    for (uint32_t p = 0; p < 40; p++) put_now(s, 100 + p % 4, p, 5, p % 3 ? kPage : 10 + p);
    used = disk_store_figures(s).used_bytes;
    folder = disk_store_folder(s);
  }
  // What a crash leaves in the middle of a write.
  std::string tmp = folder + "/00/.0000000000000001-00000000.tmp";
  mkdir((folder + "/00").c_str(), 0700);
  close(open(tmp.c_str(), O_CREAT | O_WRONLY, 0600));
  {
    store_ptr s{open_store(dir)};
    ASSERT_TRUE(s.s);
    disk_figures f = disk_store_figures(s);
    EXPECT_EQ(40u, f.pages);
    EXPECT_EQ(used, f.used_bytes);
    for (uint32_t p = 0; p < 40; p++) EXPECT_TRUE(serves(s, 100 + p % 4, p, 5, p % 3 ? kPage : 10 + p)) << p;
    EXPECT_NE(0, access(tmp.c_str(), F_OK)) << "the temporary file stayed";
  }
  // Pages cut with another page size are not served: the store starts empty.
  {
    store_ptr s{open_store(dir, 64ull << 20, "srv", "alice", {}, nullptr, kPage * 2)};
    ASSERT_TRUE(s.s);
    EXPECT_EQ(0u, disk_store_figures(s).pages);
    EXPECT_EQ(0u, du(folder));
  }
}

// A process killed while its writer writes leaves only whole pages or
// files that are found out: after a reopen every hit is right, and the
// temporary files are gone.
TEST(DiskStore, AKillWhilePagesAreWrittenLeavesNoWrongByte) {
  std::string dir = make_tmpdir() + "/cache";
  { store_ptr s{open_store(dir)}; ASSERT_TRUE(s.s); }
  for (int round = 0; round < 3; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string why;
      disk_options o;
      o.queue_pages = 256;
      disk_store* s = disk_store_open(dir, "srv", "alice", 64ull << 20, kPage, o, &why);
      if (!s) _exit(2);
      for (uint64_t i = 0;; i++) {
        uint64_t file = i % 13, hash = i / 13 % 5;
        uint32_t page = static_cast<uint32_t>(i % 97);
        std::string b = page_bytes(file, page, hash, kPage - page);
        while (!disk_store_put(s, file, hash, page, b.data(), kPage - page)) usleep(100);
      }
    }
    // Killed once pages are on disk and more are being written.
    for (int i = 0; i < 2000; i++) {
      uint64_t n = 0;
      DIR* d = opendir(dir.c_str());
      while (dirent* de = d ? readdir(d) : nullptr)
        if (strlen(de->d_name) == 32) n += du(dir + "/" + de->d_name);
      if (d) closedir(d);
      if (n > static_cast<uint64_t>(round + 1) * 100 * kPage) break;
      usleep(5000);
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    store_ptr s{open_store(dir)};
    ASSERT_TRUE(s.s);
    std::vector<char> buf(kPage);
    uint64_t hits = 0;
    for (uint64_t file = 0; file < 13; file++)
      for (uint32_t page = 0; page < 97; page++) {
        uint32_t len = 0;
        uint64_t hash = 0;
        if (!disk_store_get(s, file, page, buf.data(), &len, &hash)) continue;
        hits++;
        ASSERT_EQ(kPage - page, len);
        ASSERT_TRUE(std::string(buf.data(), len) == page_bytes(file, page, hash, len)) << file << ":" << page;
      }
    EXPECT_GT(hits, 0u);
    DIR* d = opendir(disk_store_folder(s).c_str());
    ASSERT_TRUE(d);
    while (dirent* de = readdir(d)) {
      if (strlen(de->d_name) != 2) continue;
      DIR* b = opendir((disk_store_folder(s) + "/" + de->d_name).c_str());
      while (dirent* f = b ? readdir(b) : nullptr) EXPECT_EQ(nullptr, strstr(f->d_name, ".tmp")) << f->d_name;
      if (b) closedir(b);
    }
    closedir(d);
  }
}

// ---- Eviction ---------------------------------------------------------------------

TEST(DiskStore, EvictionKeepsTheBoundAndNeverTakesPinnedPages) {
  std::string dir = make_tmpdir() + "/cache";
  const uint64_t bound = 40 * 8192;  // forty pages at most, whatever the block size rounds to
  store_ptr s{open_store(dir, bound)};
  ASSERT_TRUE(s.s);
  disk_store_pin(s, 1);
  for (uint32_t p = 0; p < 10; p++) put_now(s, 1, p, 1);  // pinned before its pages came
  for (uint32_t p = 0; p < 5; p++) put_now(s, 2, p, 2);
  disk_store_pin(s, 2);  // pinned after
  uint64_t pinned = disk_store_figures(s).pinned_bytes;
  EXPECT_EQ(disk_store_figures(s).used_bytes, pinned);
  for (uint32_t p = 0; p < 400; p++) {
    std::string b = page_bytes(3 + p % 7, p, 3, kPage);
    disk_store_put(s, 3 + p % 7, 3, p, b.data(), kPage);
    if (p % 16 == 0) {
      disk_store_flush(s);
      disk_figures f = disk_store_figures(s);
      ASSERT_LE(f.used_bytes, bound);
      ASSERT_LE(du(disk_store_folder(s)), bound);
    }
  }
  disk_store_flush(s);
  disk_figures f = disk_store_figures(s);
  EXPECT_LE(f.used_bytes, bound);
  EXPECT_GT(f.used_bytes, bound / 2) << "the cache should fill its bound";
  EXPECT_EQ(pinned, f.pinned_bytes);
  for (uint32_t p = 0; p < 10; p++) EXPECT_TRUE(serves(s, 1, p, 1)) << p;
  for (uint32_t p = 0; p < 5; p++) EXPECT_TRUE(serves(s, 2, p, 2)) << p;
  // The least recently used go first: the newest unpinned page is there,
  // the oldest is not.
  EXPECT_TRUE(serves(s, 3 + 399 % 7, 399, 3));
  EXPECT_TRUE(misses(s, 3, 0));
  // Unpinned, the pages can go; the bound still holds.
  disk_store_unpin(s, 1);
  disk_store_unpin(s, 2);
  EXPECT_EQ(0u, disk_store_figures(s).pinned_bytes);
  for (uint32_t p = 400; p < 500; p++) put_now(s, 20, p, 3);
  f = disk_store_figures(s);
  EXPECT_LE(f.used_bytes, bound);
  EXPECT_TRUE(misses(s, 1, 0));
  // A store reopened with a smaller bound evicts down to it.
  disk_store_close(s.s);
  s.s = open_store(dir, bound / 4);
  ASSERT_TRUE(s.s);
  disk_store_flush(s);
  EXPECT_LE(disk_store_figures(s).used_bytes, bound / 4);
  EXPECT_LE(du(disk_store_folder(s)), bound / 4);
  // (The order at a rebuild is the files' times, as fine as the file system
  // keeps them: which pages of the last burst stay is not said.)
  uint64_t served = 0;
  for (uint32_t p = 400; p < 500; p++) served += serves(s, 20, p, 3) ? 1 : 0;
  EXPECT_EQ(disk_store_figures(s).pages, served);
  EXPECT_GT(served, 0u);
}

// ---- A full file system -------------------------------------------------------------

// The reserve of free space holds the cache back: with it at 100% nothing
// is stored, and callers see nothing but misses.
TEST(DiskStore, NoFreeSpaceAboveTheReserveStoresNothing) {
  std::string dir = make_tmpdir() + "/cache";
  disk_options o;
  o.min_free_percent = 100;
  store_ptr s{open_store(dir, 64ull << 20, "srv", "alice", o)};
  ASSERT_TRUE(s.s);
  for (uint32_t p = 0; p < 20; p++) put_now(s, 1, p, 1);
  disk_figures f = disk_store_figures(s);
  EXPECT_TRUE(f.full);
  EXPECT_EQ(0u, f.pages);
  EXPECT_EQ(0u, f.used_bytes);
  EXPECT_TRUE(misses(s, 1, 0));
}

// On a small file system of its own, the cache grows until 5% of it is
// left free, then stops; puts go on without errors and the newest pages
// replace the oldest.
TEST(DiskStore, AFullFileSystemStopsTheGrowth) {
  std::string fs = make_tmpdir() + "/fs";
  ASSERT_EQ(0, mkdir(fs.c_str(), 0700));
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=2M,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
  {
    store_ptr s{open_store(fs + "/cache", 1ull << 30)};
    ASSERT_TRUE(s.s);
    for (uint32_t p = 0; p < 1000; p++) {
      std::string b = page_bytes(1, p, 1, kPage);
      disk_store_put(s, 1, 1, p, b.data(), kPage);
      if (p % 32 == 0) disk_store_flush(s);
    }
    disk_store_flush(s);
    disk_figures f = disk_store_figures(s);
    EXPECT_TRUE(f.full);
    EXPECT_GT(f.pages, 100u) << "the cache should have grown first";
    struct statvfs v;
    ASSERT_EQ(0, statvfs(fs.c_str(), &v));
    uint64_t total = v.f_blocks * v.f_frsize, avail = v.f_bavail * v.f_frsize;
    EXPECT_GE(avail + 2 * (kPage + v.f_frsize), total / 20) << "the reserve was used";
    EXPECT_TRUE(serves(s, 1, 999, 1)) << "the newest page replaces older ones";
  }
  umount2(fs.c_str(), MNT_DETACH);
}

// ---- The index's memory ---------------------------------------------------------------

// The index of a 10 GiB store of 64 KiB pages: its bytes per page.
TEST(DiskStore, TheIndexCostsAtMost64BytesPerPage) {
  std::string dir = make_tmpdir() + "/cache";
  const uint32_t page = 65536;
  const uint64_t bound = 10ull << 30;
  store_ptr s{open_store(dir, bound, "srv", "alice", {}, nullptr, page)};
  ASSERT_TRUE(s.s);
  disk_store_flush(s);  // the writer looks at the bound once at open
  uint32_t n = static_cast<uint32_t>(bound / page);
  for (uint32_t f = 0; f < n / 1024; f++) disk_store_index_fill(s, 1000 + f, 1024, page);
  disk_figures fig = disk_store_figures(s);
  EXPECT_EQ(n, fig.pages);
  double per = disk_store_index_bytes_per_page(s);
  printf("disk index: %u pages (10 GiB of 64 KiB pages), %.1f bytes per page\n", n, per);
  EXPECT_LE(per, 64.0);
  // Dropping a whole file walks the index; the others stay.
  disk_store_drop(s, 1000);
  EXPECT_EQ(n - 1024, disk_store_figures(s).pages);
}

// ---- Callers racing the writer ---------------------------------------------------------

// Callers put, get, drop and pin while the writer writes and evicts: every
// hit is the page asked for with the hash it was put under.
TEST(DiskStore, RacingCallersNeverSeeAWrongByte) {
  std::string dir = make_tmpdir() + "/cache";
  store_ptr s{open_store(dir, 60 * 8192)};
  ASSERT_TRUE(s.s);
  std::atomic<int> wrong{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<char> buf(kPage);
      uint32_t x = 12345u + static_cast<uint32_t>(t);
      for (int i = 0; i < 3000; i++) {
        x = x * 1103515245u + 12345u;
        uint64_t file = (x >> 8) % 5;
        uint32_t page = (x >> 12) % 40;
        uint64_t hash = (x >> 20) % 3;
        switch ((x >> 24) % 8) {
          case 0: case 1: case 2: {
            std::string b = page_bytes(file, page, hash, kPage - page);
            disk_store_put(s, file, hash, page, b.data(), kPage - page);
            break;
          }
          case 3: disk_store_drop_page(s, file, page); break;
          case 4: if (i % 50 == 0) disk_store_drop(s, file); break;
          case 5: if (i % 20 == 0) (t % 2 ? disk_store_unpin : disk_store_pin)(s, file); break;
          default: {
            uint32_t len = 0;
            uint64_t h = 0;
            if (disk_store_get(s, file, page, buf.data(), &len, &h)) {
              hits++;
              if (len != kPage - page || std::string(buf.data(), len) != page_bytes(file, page, h, len)) wrong++;
            }
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  disk_store_flush(s);
  EXPECT_EQ(0, wrong.load());
  disk_figures f = disk_store_figures(s);
  EXPECT_LE(f.used_bytes - f.pinned_bytes, 60u * 8192);
  printf("racing callers: %d hits\n", hits.load());
}

}  // namespace
