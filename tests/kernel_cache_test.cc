// End-to-end tests of the kernel as a cache that is told what changed: with
// names, attributes, missing names, listings and pages kept by the kernel
// for an hour, every change another device makes is seen through stat, ls
// and cat on every mount of the account as soon as its mirror has it; a
// file deleted while open is gone from the service at once and keeps its
// bytes for the open handle, with no stand-in name ever reaching the
// service; inode numbers stay the same across renames and mounts; and many
// lookups and forgets leave the daemon's memory where it was.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// gcc names the sanitizers by macros, clang by __has_feature.
#if defined(__has_feature)
#define TARN_HAS_FEATURE(x) __has_feature(x)
#else
#define TARN_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || TARN_HAS_FEATURE(address_sanitizer)
const bool kAddressSanitized = true;
#else
const bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__) || TARN_HAS_FEATURE(thread_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = kAddressSanitized;
#endif

// Names, attributes and missing names kept by the kernel for an hour.
const std::vector<std::string> kHourLong = {"-o", "entry_timeout=3600,attr_timeout=3600,negative_timeout=3600"};

// The name prefix the FUSE library gives a file it keeps for an open handle
// in place of deleting it.
const char kHiddenPrefix[] = ".fuse_hidden";

// The errno of a call that failed, 0 for one that succeeded.
int err_of(int rc) { return rc < 0 ? errno : 0; }

ino_t ino_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names in a listing that start with the hidden-file prefix.
std::string hidden_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names)
    if (n.rfind(kHiddenPrefix, 0) == 0) out += n + " ";
  return out;
}

// Every request the service received that names a hidden file, one a line.
std::string hidden_in_requests() {
  std::string out;
  for (const tarnd_request& r : tarnd_requests())
    for (const auto& p : r.params)
      if (p.second.find(kHiddenPrefix) != std::string::npos) out += r.command + " " + p.first + "=" + p.second + "\n";
  return out;
}

// Hidden names anywhere in the account's tree.
std::string hidden_at_service(const std::string& user, const std::string& dir = "/") {
  std::string out;
  for (const std::string& n : tarnd_list(user, dir)) {
    std::string path = dir == "/" ? "/" + n : dir + "/" + n;
    if (n.rfind(kHiddenPrefix, 0) == 0) out += path + " ";
    if (tarnd_stat(user, path) == 1) out += hidden_at_service(user, path);
  }
  return out;
}

// Whether the names below rel in the mount at mnt are the service's. Only
// listings and lookups of names the listing gave are made, so that no
// missing name is looked up (and kept by the kernel as missing).
bool names_match(const std::string& user, const std::string& mnt, const std::string& rel) {
  std::vector<std::string> want = tarnd_list(user, rel.empty() ? "/" : rel);
  if (names_in(mnt + rel) != want) return false;
  for (const std::string& n : want)
    if (tarnd_stat(user, rel + "/" + n) == 1 && !names_match(user, mnt, rel + "/" + n)) return false;
  return true;
}

// Makes the kernel forget the dentries and inodes that nothing holds, as
// memory pressure would: it sends its forgets.
void forget_caches() {
  sync();
  sh("echo 2 > /proc/sys/vm/drop_caches");
}

// A second mount of the same account, in the foreground like the first.
class OtherMount {
 public:
  bool Start(const std::string& token, const std::string& root, const std::vector<std::string>& extra) {
    mnt_ = root + "/other-mnt";
    sh("mkdir -p " + shq(mnt_));
    std::vector<std::string> args = {"-a", token};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_daemon(args, mnt_, {}, root + "/other-daemon.out", &pid_);
  }
  void Stop() {
    if (pid_ > 0) {
      EXPECT_EQ(0, stop_daemon(mnt_, pid_));
    }
    pid_ = -1;
  }
  ~OtherMount() { Stop(); }
  const std::string& root() const { return mnt_; }
  std::string P(const std::string& rel) const { return mnt_ + "/" + rel; }

 private:
  std::string mnt_;
  pid_t pid_ = -1;
};

// ---- The state of a part of the tree --------------------------------------------

struct entry {
  std::string path;  // below the row's folder, parents before children: "a", "a/f"
  bool folder;
  std::string content;
};
using tree_state = std::vector<entry>;

entry folder(const std::string& path) { return {path, true, ""}; }
entry file(const std::string& path, const std::string& content) { return {path, false, content}; }

const entry* find_entry(const tree_state& s, const std::string& path) {
  for (const entry& e : s)
    if (e.path == path) return &e;
  return nullptr;
}

// The names directly in `dir` ("" for the row's folder), sorted.
std::vector<std::string> children(const tree_state& s, const std::string& dir) {
  std::vector<std::string> out;
  std::string prefix = dir.empty() ? "" : dir + "/";
  for (const entry& e : s) {
    if (e.path.rfind(prefix, 0) != 0) continue;
    std::string rest = e.path.substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string::npos) out.push_back(rest);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s = "[";
  for (const std::string& n : names) s += (s.size() > 1 ? " " : "") + n;
  return s + "]";
}

// How the mount at `root` differs from `want` in the row folder `base`, for
// every path of `want` and of `was` (stat, cat, and ls of every folder):
// "" when it shows `want` exactly.
std::string differences(const std::string& root, const std::string& base, const tree_state& was,
                        const tree_state& want) {
  std::set<std::string> paths;
  for (const entry& e : was) paths.insert(e.path);
  for (const entry& e : want) paths.insert(e.path);
  for (const std::string& p : paths) {
    std::string full = root + base + "/" + p;
    const entry* w = find_entry(want, p);
    struct stat st;
    int rc = lstat(full.c_str(), &st);
    if (!w) {
      if (rc == 0) return "stat: " + p + " is still there (size " + std::to_string(st.st_size) + ")";
      if (errno != ENOENT) return "stat: " + p + ": " + strerror(errno);
      std::string s;
      if (read_file(full, &s)) return "cat: " + p + " still reads " + std::to_string(s.size()) + " bytes";
      continue;
    }
    if (rc != 0) return "stat: " + p + ": " + strerror(errno);
    if (w->folder) {
      if (!S_ISDIR(st.st_mode)) return "stat: " + p + " is not a folder";
      continue;
    }
    if (!S_ISREG(st.st_mode)) return "stat: " + p + " is not a file";
    if (st.st_size != static_cast<off_t>(w->content.size()))
      return "stat: " + p + " has size " + std::to_string(st.st_size) + ", not " + std::to_string(w->content.size());
    std::string s;
    if (!read_file(full, &s)) return "cat: " + p + ": " + strerror(errno);
    if (s != w->content) return "cat: " + p + ": " + describe_diff(s, w->content);
  }
  std::vector<std::string> dirs = {""};
  for (const entry& e : want)
    if (e.folder) dirs.push_back(e.path);
  for (const std::string& d : dirs) {
    std::vector<std::string> got = names_in(root + base + (d.empty() ? "" : "/" + d));
    std::vector<std::string> expect = children(want, d);
    if (got != expect) return "ls: " + (d.empty() ? "." : d) + " lists " + joined(got) + ", not " + joined(expect);
  }
  return "";
}

// Whether the listings in the row folder `base` of the mount at `root` are
// those of `want`, from `dir` down. A folder is listed only once its
// parent's listing has it, so that no name is looked up before the mount
// has it (a lookup of a missing name is kept by the kernel as missing).
bool listed_as(const std::string& root, const std::string& base, const tree_state& want, const std::string& dir = "") {
  std::vector<std::string> expect = children(want, dir);
  if (names_in(root + base + (dir.empty() ? "" : "/" + dir)) != expect) return false;
  for (const std::string& n : expect) {
    std::string sub = dir.empty() ? n : dir + "/" + n;
    if (find_entry(want, sub)->folder && !listed_as(root, base, want, sub)) return false;
  }
  return true;
}

// ---- Who makes a change -----------------------------------------------------------

// Another device of the account: the service itself, or a second mount.
struct device {
  const char* name;
  std::string user;
  std::string mnt;  // "" for the service
};

int dev_mkdir(const device& d, const std::string& path) {
  if (d.mnt.empty()) return tarnd_remote_mkdir(d.user, path);
  return err_of(mkdir((d.mnt + path).c_str(), 0755));
}

int dev_write(const device& d, const std::string& path, const std::string& content) {
  if (d.mnt.empty()) return tarnd_remote_write(d.user, path, content);
  return write_file(d.mnt + path, content) ? 0 : errno ? errno : EIO;
}

int dev_pwrite(const device& d, const std::string& path, uint64_t off, const std::string& bytes) {
  if (d.mnt.empty()) return tarnd_remote_pwrite(d.user, path, off, bytes);
  int fd = open((d.mnt + path).c_str(), O_WRONLY);
  if (fd < 0) return errno;
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off));
  int e = n == static_cast<ssize_t>(bytes.size()) ? 0 : n < 0 ? errno : EIO;
  if (close(fd) != 0 && e == 0) e = errno;
  return e;
}

int dev_delete(const device& d, const std::string& path) {
  if (d.mnt.empty()) return tarnd_remote_delete(d.user, path);
  return err_of(unlink((d.mnt + path).c_str()));
}

int dev_rename(const device& d, const std::string& from, const std::string& to) {
  if (d.mnt.empty()) return tarnd_remote_rename(d.user, from, to);
  return err_of(rename((d.mnt + from).c_str(), (d.mnt + to).c_str()));
}

// ---- The table of changes -----------------------------------------------------------

enum look { look_stat, look_ls, look_cat };

struct change_row {
  const char* name;
  tree_state before;
  // What the observing mounts look at before the change, so that the
  // kernel keeps it: stats, listings, and pages read (twice, for pages
  // kept from one open to the next).
  std::vector<std::pair<look, std::string>> warm;
  // Makes the change through d in the row's folder `base`; 0 or an error.
  std::function<int(const device& d, const std::string& base)> change;
  tree_state after;
  // A file opened (and read) before the change, whose descriptor must read
  // the new bytes afterwards; "" for none.
  std::string held = "";
};

std::vector<change_row> change_rows() {
  const std::string old_bytes = random_bytes(10000, 31);
  const std::string moved = random_bytes(6000, 32);
  const std::string grown_tail = random_bytes(5000, 33);
  std::string same_size = random_bytes(3 * 4096 + 100, 34);
  std::string patch = random_bytes(200, 35);
  std::string patched = same_size;
  patched.replace(4000, patch.size(), patch);
  const std::string target_old = random_bytes(3000, 36);
  return {
      {"create a file",
       {folder("a"), file("a/old", "old")},
       {{look_stat, "a"}, {look_ls, "a"}, {look_cat, "a/old"}},
       [](const device& d, const std::string& b) { return dev_write(d, b + "/a/new", "a new file"); },
       {folder("a"), file("a/old", "old"), file("a/new", "a new file")}},
      {"delete a file",
       {folder("a"), file("a/f", old_bytes)},
       {{look_stat, "a/f"}, {look_cat, "a/f"}, {look_ls, "a"}},
       [](const device& d, const std::string& b) { return dev_delete(d, b + "/a/f"); },
       {folder("a")}},
      {"rename of a file to another folder",
       {folder("a"), folder("b"), file("a/f", moved)},
       {{look_stat, "a/f"}, {look_cat, "a/f"}, {look_ls, "a"}, {look_ls, "b"}},
       [](const device& d, const std::string& b) { return dev_rename(d, b + "/a/f", b + "/b/g"); },
       {folder("a"), folder("b"), file("b/g", moved)}},
      {"rename of a file over another",
       {file("f", moved), file("g", target_old)},
       {{look_stat, "f"}, {look_cat, "f"}, {look_stat, "g"}, {look_cat, "g"}, {look_ls, ""}},
       [](const device& d, const std::string& b) { return dev_rename(d, b + "/f", b + "/g"); },
       {file("g", moved)}},
      {"rename of a folder",
       {folder("d"), folder("d/sub"), file("d/sub/f", moved)},
       {{look_stat, "d/sub"}, {look_ls, "d/sub"}, {look_stat, "d/sub/f"}, {look_cat, "d/sub/f"}, {look_ls, "d"}},
       [](const device& d, const std::string& b) { return dev_rename(d, b + "/d/sub", b + "/d/moved"); },
       {folder("d"), folder("d/moved"), file("d/moved/f", moved)}},
      {"size change",
       {file("f", old_bytes)},
       {{look_stat, "f"}, {look_cat, "f"}},
       [grown_tail, old_bytes](const device& d, const std::string& b) {
         return dev_pwrite(d, b + "/f", old_bytes.size(), grown_tail);
       },
       {file("f", old_bytes + grown_tail)}},
      {"same-size content change of a file whose pages the kernel holds",
       {file("f", same_size)},
       {{look_stat, "f"}, {look_cat, "f"}, {look_cat, "f"}},
       [patch](const device& d, const std::string& b) { return dev_pwrite(d, b + "/f", 4000, patch); },
       {file("f", patched)},
       "f"},
      {"a folder added to a folder whose listing was read",
       {folder("d"), file("d/x", "x")},
       {{look_stat, "d"}, {look_ls, "d"}, {look_ls, "d"}},
       [](const device& d, const std::string& b) { return dev_mkdir(d, b + "/d/added"); },
       {folder("d"), file("d/x", "x"), folder("d/added")}},
      {"a name looked up as missing, then created",
       {folder("d")},
       {{look_stat, "d/later"}, {look_cat, "d/later"}, {look_stat, "d/later/inner"}, {look_ls, "d"}},
       [](const device& d, const std::string& b) { return dev_write(d, b + "/d/later", "made later"); },
       {folder("d"), file("d/later", "made later")}},
  };
}

// Looks at what the row's warm list names, through the mount at root.
void warm_up(const std::string& root, const std::string& base, const change_row& r) {
  for (const auto& w : r.warm) {
    std::string full = root + base + (w.second.empty() ? "" : "/" + w.second);
    struct stat st;
    std::string s;
    switch (w.first) {
      case look_stat: lstat(full.c_str(), &st); break;
      case look_ls: names_in(full); break;
      case look_cat: read_file(full, &s); break;
    }
  }
}

// Reads the whole file through an open descriptor.
std::string pread_all(int fd) {
  std::string out;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) return "<unreadable: " + std::string(strerror(errno)) + ">";
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

}  // namespace

// A fixture with both mounts of the account keeping everything for an hour.
class KernelCache : public TarnMount {
 protected:
  bool MountBoth(OtherMount* other) {
    mount_options o;
    o.extra = kHourLong;
    if (!Mount(o)) return false;
    if (!other->Start(token_, scratch_, kHourLong)) return false;
    return poll_until([&] { return names_match(user_, other->root(), ""); }, std::chrono::seconds(60));
  }
};

// Each change of the table, made by the service itself and then by a second
// mount, after both mounts have looked at the old state: both show the new
// state through stat, ls and cat, though the kernel could keep the old one
// for an hour.
TEST_F(KernelCache, RemoteChangesAreSeenOnBothMountsAtOnce) {
  std::vector<change_row> rows = change_rows();
  device by_service{"another device", user_, ""};
  device by_mount{"the second mount", user_, ""};
  struct run {
    device* dev;
    std::string tag;
  } runs[] = {{&by_service, "svc"}, {&by_mount, "mnt"}};
  // Every row's old state is at the service before the mounts start, so
  // that no mount ever looks up a name of it before it is there.
  for (const run& ru : runs) {
    for (size_t i = 0; i < rows.size(); i++) {
      std::string base = "/" + ru.tag + std::to_string(i);
      ASSERT_EQ(0, tarnd_remote_mkdir(user_, base));
      for (const entry& e : rows[i].before) {
        if (e.folder)
          ASSERT_EQ(0, tarnd_remote_mkdir(user_, base + "/" + e.path));
        else
          ASSERT_EQ(0, tarnd_remote_write(user_, base + "/" + e.path, e.content));
      }
    }
  }
  OtherMount other;
  ASSERT_TRUE(MountBoth(&other));
  by_mount.mnt = other.root();
  const std::string* roots[] = {&mnt_, &other.root()};
  const char* root_names[] = {"the first mount", "the second mount"};

  for (const run& ru : runs) {
    for (size_t i = 0; i < rows.size(); i++) {
      const change_row& r = rows[i];
      std::string base = "/" + ru.tag + std::to_string(i);
      SCOPED_TRACE(std::string(r.name) + ", made by " + ru.dev->name);
      for (const std::string* root : roots) {
        EXPECT_EQ("", differences(*root, base, r.before, r.before)) << "before the change";
        warm_up(*root, base, r);
      }
      int held[2] = {-1, -1};
      if (!r.held.empty()) {
        for (int m = 0; m < 2; m++) {
          held[m] = open((*roots[m] + base + "/" + r.held).c_str(), O_RDONLY);
          EXPECT_GE(held[m], 0) << strerror(errno);
          if (held[m] >= 0) pread_all(held[m]);
        }
      }
      ASSERT_EQ(0, r.change(*ru.dev, base));
      for (int m = 0; m < 2; m++) {
        // First what the held descriptor reads, before any new open of the
        // file here; then the listings, which the kernel keeps too; then
        // every stat, cat and listing of the row.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto left = [&] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        };
        if (held[m] >= 0) {
          const std::string& want = find_entry(r.after, r.held)->content;
          std::string got;
          bool fresh = poll_until([&] { return (got = pread_all(held[m])) == want; }, left());
          EXPECT_TRUE(fresh) << root_names[m] << ": a descriptor opened before the change reads "
                             << describe_diff(got, want);
          close(held[m]);
        }
        std::string last;
        bool seen = poll_until([&] { return listed_as(*roots[m], base, r.after); }, left()) &&
                    poll_until([&] { return (last = differences(*roots[m], base, r.before, r.after)).empty(); },
                               left());
        if (last.empty()) last = differences(*roots[m], base, r.before, r.after);
        EXPECT_TRUE(seen) << root_names[m] << ": " << last;
      }
    }
  }
}

// ---- Delete of an open file ---------------------------------------------------------

class OpenDelete : public KernelCache {
 protected:
  // Writes `content` to /open-del through the first mount, waits until the
  // second lists it, and opens it for reading and writing.
  int OpenFile(const OtherMount& other, const std::string& content) {
    if (!write_file(P("open-del"), content)) return -1;
    std::string stored;
    EXPECT_TRUE(tarnd_read_file(user_, "/open-del", &stored));
    EXPECT_EQ("", describe_diff(stored, content));
    EXPECT_TRUE(poll_until([&] { return has_name(names_in(other.root()), "open-del"); }));
    tarnd_clear_requests();
    int fd = open(P("open-del").c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }
};

// An unlink of an open file goes to the service at once; the handle keeps
// reading and writing the file's own bytes until it closes; no other name
// of the file ever shows, at the service or on another mount.
TEST_F(OpenDelete, IsGoneAtTheServiceAtOnceAndTheHandleKeepsItsBytes) {
  OtherMount other;
  ASSERT_TRUE(MountBoth(&other));
  const std::string content = random_bytes(100000, 41);
  int fd = OpenFile(other, content);
  ASSERT_GE(fd, 0);
  char head[4096];
  ASSERT_EQ(4096, pread(fd, head, sizeof head, 0));
  EXPECT_EQ(0, memcmp(head, content.data(), sizeof head));

  ASSERT_EQ(0, unlink(P("open-del").c_str()));
  // At the service at once, before the close.
  EXPECT_EQ(0, tarnd_stat(user_, "/open-del"));
  EXPECT_EQ("", hidden_at_service(user_));
  EXPECT_FALSE(has_name(names_in(mnt_), "open-del"));
  EXPECT_EQ("", hidden_names(names_in(mnt_)));
  struct stat st;
  EXPECT_EQ(ENOENT, err_of(lstat(P("open-del").c_str(), &st)));

  // The handle reads the file's bytes, writes into and past them, and
  // reads back what it wrote, before and after an fsync.
  EXPECT_EQ("", describe_diff(pread_all(fd), content));
  std::string want = content;
  std::string mid = random_bytes(5000, 42), tail = random_bytes(3000, 43);
  EXPECT_EQ(static_cast<ssize_t>(mid.size()), pwrite(fd, mid.data(), mid.size(), 50000));
  want.replace(50000, mid.size(), mid);
  EXPECT_EQ(static_cast<ssize_t>(tail.size()), pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(want.size())));
  want += tail;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(static_cast<off_t>(want.size()), st.st_size);
  EXPECT_EQ("", describe_diff(pread_all(fd), want));
  EXPECT_EQ(0, err_of(fsync(fd)));
  EXPECT_EQ("", describe_diff(pread_all(fd), want)) << "after the fsync";

  // The second mount, while the file is still open: the name is gone, and
  // no other stands in for it once the change stream has brought what came
  // before a marker made now.
  EXPECT_TRUE(poll_until([&] { return !has_name(names_in(other.root()), "open-del"); }))
      << "the second mount still lists open-del";
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/marker"));
  EXPECT_TRUE(poll_until([&] { return has_name(names_in(other.root()), "marker"); }));
  EXPECT_EQ("", hidden_names(names_in(other.root()))) << "the second mount, while the file is open";
  EXPECT_EQ("", hidden_at_service(user_)) << "while the file is open";

  EXPECT_EQ(0, err_of(close(fd)));
  EXPECT_EQ(0, tarnd_stat(user_, "/open-del"));
  EXPECT_EQ("", hidden_at_service(user_)) << "after the close";
  EXPECT_EQ("", hidden_in_requests());
  EXPECT_EQ("", hidden_names(names_in(mnt_)));
  EXPECT_EQ("", hidden_names(names_in(other.root())));
  EXPECT_EQ(std::vector<std::string>{"marker"}, tarnd_list(user_, "/"));
}

// The daemon killed while the deleted file is open leaves nothing of it at
// the service, and a new mount shows nothing of it.
TEST_F(OpenDelete, DaemonKilledWhileTheFileIsOpenLeavesNothingHidden) {
  OtherMount other;
  ASSERT_TRUE(MountBoth(&other));
  const std::string content = random_bytes(50000, 44);
  int fd = OpenFile(other, content);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, unlink(P("open-del").c_str()));
  EXPECT_EQ(0, tarnd_stat(user_, "/open-del"));
  std::string mid = random_bytes(1000, 45);
  EXPECT_EQ(static_cast<ssize_t>(mid.size()), pwrite(fd, mid.data(), mid.size(), 1000));

  ASSERT_EQ(0, kill(pid_, SIGKILL));
  close(fd);  // the mount's connection is gone: whatever it answers
  Unmount();  // reaps the daemon and takes the dead mount away

  EXPECT_EQ(0, tarnd_stat(user_, "/open-del"));
  EXPECT_EQ("", hidden_at_service(user_));
  EXPECT_EQ("", hidden_in_requests());
  EXPECT_EQ(std::vector<std::string>{}, tarnd_list(user_, "/"));
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/marker"));
  EXPECT_TRUE(poll_until([&] { return has_name(names_in(other.root()), "marker"); }));
  EXPECT_EQ(std::vector<std::string>{"marker"}, names_in(other.root()));
  mount_options o;
  o.extra = kHourLong;
  ASSERT_TRUE(Mount(o));
  EXPECT_EQ(std::vector<std::string>{"marker"}, names_in(mnt_));
}

// ---- Inode numbers ------------------------------------------------------------------

// A file's and a folder's numbers stay the same across renames made here
// and by another device, the kernel forgetting them, the second mount, and
// a new mount.
TEST_F(KernelCache, InodeNumbersStayAcrossRenamesAndMounts) {
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/d"));
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/d/sub"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/d/sub/f", "file"));
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/e"));
  OtherMount other;
  ASSERT_TRUE(MountBoth(&other));
  const ino_t folder_ino = ino_of(P("d/sub")), file_ino = ino_of(P("d/sub/f"));
  ASSERT_NE(0u, folder_ino);
  ASSERT_NE(0u, file_ino);
  EXPECT_NE(folder_ino, file_ino);
  EXPECT_EQ(folder_ino, ino_of(other.P("d/sub")));
  EXPECT_EQ(file_ino, ino_of(other.P("d/sub/f")));

  // Renamed here: within the folder, then to another folder.
  ASSERT_EQ(0, rename(P("d/sub/f").c_str(), P("d/sub/f2").c_str()));
  EXPECT_EQ(file_ino, ino_of(P("d/sub/f2")));
  ASSERT_EQ(0, rename(P("d/sub").c_str(), P("e/sub2").c_str()));
  EXPECT_EQ(folder_ino, ino_of(P("e/sub2")));
  EXPECT_EQ(file_ino, ino_of(P("e/sub2/f2")));
  // Renamed by another device: the numbers follow on both mounts, once the
  // listings show the new names.
  ASSERT_EQ(0, tarnd_remote_rename(user_, "/e/sub2/f2", "/e/f3"));
  ASSERT_EQ(0, tarnd_remote_rename(user_, "/e/sub2", "/d/sub3"));
  for (const std::string& root : {mnt_, other.root()}) {
    EXPECT_TRUE(poll_until([&] {
      return has_name(names_in(root + "/e"), "f3") && has_name(names_in(root + "/d"), "sub3");
    })) << root;
    EXPECT_EQ(file_ino, ino_of(root + "/e/f3")) << root;
    EXPECT_EQ(folder_ino, ino_of(root + "/d/sub3")) << root;
  }
  forget_caches();
  EXPECT_EQ(file_ino, ino_of(P("e/f3"))) << "after the kernel forgot it";
  EXPECT_EQ(folder_ino, ino_of(P("d/sub3"))) << "after the kernel forgot it";

  other.Stop();
  mount_options o;
  o.extra = kHourLong;
  ASSERT_TRUE(Remount(o));
  EXPECT_EQ(file_ino, ino_of(P("e/f3"))) << "on a new mount";
  EXPECT_EQ(folder_ino, ino_of(P("d/sub3"))) << "on a new mount";
}

// ---- Memory across lookups and forgets -----------------------------------------------

namespace {

// The resident memory of a process in KiB, or -1.
long rss_kib(pid_t pid) {
  std::string s;
  if (!read_file("/proc/" + std::to_string(pid) + "/status", &s)) return -1;
  size_t at = s.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return strtol(s.c_str() + at + 7, nullptr, 10);
}

// Stats made by stat_loop, all told.
long g_stats = 0;

// Stats each path in turn until `total` stats are done; the failed ones.
long stat_loop(const std::vector<std::string>& paths, long total) {
  g_stats += total;
  long failed = 0;
  struct stat st;
  for (long i = 0; i < total; i++)
    if (stat(paths[static_cast<size_t>(i) % paths.size()].c_str(), &st) != 0) failed++;
  return failed;
}

}  // namespace

class LookupMemory : public TarnMount {};

// With nothing kept by the kernel, every stat is a lookup: a million of them
// on a few files, many distinct names looked up and forgotten, and names
// made, looked up and deleted by another device leave the daemon's resident
// memory where it was after a first round of each.
TEST_F(LookupMemory, ManyLookupsAndForgetsLeaveTheDaemonsMemoryWhereItWas) {
  const int kFolders = 20, kPerFolder = 1000, kHot = 10, kChurn = 1000;
  // A sanitizer build serves a lookup several times slower: a fifth of
  // them still shows any growth per lookup.
  const long kLookups = kSanitized ? 200000 : 1000000;
  std::string src = scratch_ + "/tree";
  std::string out;
  ASSERT_EQ(0, sh("mkdir -p " + shq(src + "/hot") + " && cd " + shq(src) + " && for d in $(seq 0 " +
                      std::to_string(kFolders - 1) + "); do mkdir d$d; seq -f \"d$d/f%g\" 0 " +
                      std::to_string(kPerFolder - 1) + "; done | xargs touch && for h in $(seq 0 " +
                      std::to_string(kHot - 1) + "); do echo hot > hot/h$h; done",
                  &out))
      << out;
  Import(src);
  mount_options o;
  o.extra = {"-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"};
  ASSERT_TRUE(Mount(o));

  std::vector<std::string> hot, distinct;
  for (int h = 0; h < kHot; h++) hot.push_back(P("hot/h" + std::to_string(h)));
  for (int d = 0; d < kFolders; d++)
    for (int f = 0; f < kPerFolder; f++) distinct.push_back(P("d" + std::to_string(d) + "/f" + std::to_string(f)));

  // Names another device makes in a folder of their own, each looked up
  // here, then deleted by it and looked up as missing (the kernel lets go
  // of each then).
  int churn_round = 0;
  auto churn = [&] {
    std::string dir = "/churn" + std::to_string(churn_round++);
    ASSERT_EQ(0, tarnd_remote_mkdir(user_, dir));
    for (int i = 0; i < kChurn; i++) ASSERT_EQ(0, tarnd_remote_write(user_, dir + "/n" + std::to_string(i), "c"));
    ASSERT_TRUE(poll_until([&] { return names_in(P(dir)).size() == static_cast<size_t>(kChurn); },
                           std::chrono::seconds(60)));
    std::vector<std::string> made;
    for (int i = 0; i < kChurn; i++) made.push_back(P(dir + "/n" + std::to_string(i)));
    EXPECT_EQ(0, stat_loop(made, kChurn));
    for (int i = 0; i < kChurn; i++) ASSERT_EQ(0, tarnd_remote_delete(user_, dir + "/n" + std::to_string(i)));
    ASSERT_EQ(0, tarnd_remote_delete(user_, dir));
    ASSERT_TRUE(WaitGone(dir.substr(1), std::chrono::seconds(60)));
    EXPECT_EQ(kChurn, stat_loop(made, kChurn));
  };

  auto start = std::chrono::steady_clock::now();
  // A first round of each, then the resident memory.
  EXPECT_EQ(0, stat_loop(distinct, static_cast<long>(distinct.size())));
  forget_caches();
  churn();
  if (HasFatalFailure()) return;
  const long warm_lookups = 50000;
  EXPECT_EQ(0, stat_loop(hot, warm_lookups));
  const long rss_warm = rss_kib(pid_);
  ASSERT_GT(rss_warm, 0);

  const int kRounds = 5;
  for (int r = 0; r < kRounds; r++) {
    long n = (kLookups - warm_lookups) / kRounds;
    EXPECT_EQ(0, stat_loop(hot, n));
    EXPECT_EQ(0, stat_loop(distinct, static_cast<long>(distinct.size())));
    forget_caches();
    churn();
    if (HasFatalFailure()) return;
  }
  const long rss_end = rss_kib(pid_);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%ld stats (%ld of %d files; %d rounds of %zu distinct names and of %d names made, then deleted) in "
         "%.1f s; VmRSS %ld KiB after the first round, %ld KiB at the end\n",
         g_stats, kLookups, kHot, kRounds + 1, distinct.size(), kChurn, secs, rss_warm, rss_end);
  // AddressSanitizer keeps freed memory in quarantine (256 MiB by default):
  // its resident memory grows with every allocation, freed or not, and its
  // leak check at the end stands in for the bound.
  if (!kAddressSanitized) {
    EXPECT_LE(rss_end, rss_warm + 8 * 1024) << "VmRSS grew from " << rss_warm << " KiB to " << rss_end << " KiB";
  }
}
