// End-to-end tests of names and numbers in a mount: names longer than a
// folder can hold fail at the call and never reach the service; inode
// numbers stay what they are while an entry exists, and listings carry the
// same ones; a listing resumes at any offset it handed out; an open folder
// answers fstat; a rename is in the mirror when it returns, whatever the
// change stream does; and names the service gives twice stand once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"
#include "tests/peer_script.h"

namespace {

// The errno of a call that failed, 0 for one that succeeded.
int err_of(int rc) { return rc < 0 ? errno : 0; }

ino_t ino_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One entry as getdents64 hands it out.
struct dent {
  uint64_t ino;
  int64_t off;
  std::string name;
};

// Reads fd's listing from its current position to the end with getdents64
// (small buffers, so that a listing takes many calls).
std::vector<dent> read_dents(int fd) {
  std::vector<dent> out;
  alignas(8) char buf[1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      uint64_t ino;
      int64_t off;
      unsigned short reclen;
      memcpy(&ino, buf + at, 8);
      memcpy(&off, buf + at + 8, 8);
      memcpy(&reclen, buf + at + 16, 2);
      out.push_back({ino, off, std::string(buf + at + 19)});
      at += reclen;
    }
  }
  return out;
}

std::vector<dent> listing_of(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return {};
  std::vector<dent> d = read_dents(fd);
  close(fd);
  return d;
}

// How often name stands in dir's listing.
int listed(const std::string& dir, const std::string& name) {
  int n = 0;
  for (const dent& d : listing_of(dir))
    if (d.name == name) n++;
  return n;
}

bool make_file(const std::string& path, const std::string& content = "") {
  return write_file(path, content);
}

// Whether some request the service received names a component longer than
// NAME_MAX (in "name" or "topath").
std::string long_names_sent() {
  std::string out;
  for (const tarnd_request& r : tarnd_requests()) {
    for (const auto& p : r.params) {
      if (p.first != "name" && p.first != "topath") continue;
      size_t start = 0;
      while (start <= p.second.size()) {
        size_t slash = p.second.find('/', start);
        size_t end = slash == std::string::npos ? p.second.size() : slash;
        if (end - start > NAME_MAX) out += r.command + " " + p.first + " of " + std::to_string(end - start) + " bytes\n";
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
  }
  return out;
}

// Makes the kernel forget the mount's dentries and inodes that nothing
// holds, as memory pressure would.
void forget_caches() {
  sync();
  sh("echo 2 > /proc/sys/vm/drop_caches");
}

// Waits until the change stream has brought everything the service did so
// far: a folder another device makes now shows once the entries before it
// are applied.
bool stream_caught_up(const std::string& mnt, const std::string& user, const std::string& marker) {
  if (tarnd_remote_mkdir(user, "/" + marker) != 0) return false;
  return poll_until([&] { return ino_of(mnt + "/" + marker) != 0; }, std::chrono::seconds(30));
}

}  // namespace

// ---- Name lengths -------------------------------------------------------------

class Names : public TarnMounted {};

// A name of up to 255 bytes is made, found and moved like any other; a
// longer one fails with ENAMETOOLONG at the call, and nothing of it reaches
// the service. The entries of 255 bytes stay once the change stream has
// brought them, and a folder holding one can be removed.
TEST_F(Names, LongerThan255BytesFailsAtTheCallAndNeverReachesTheService) {
  struct statvfs vfs;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &vfs));
  EXPECT_EQ(255u, vfs.f_namemax);
  EXPECT_EQ(255, pathconf(mnt_.c_str(), _PC_NAME_MAX));

  ASSERT_EQ(0, mkdir(P("keep").c_str(), 0755));
  tarnd_clear_requests();
  struct row {
    size_t len;
    int want;  // the errno of every call below, 0 for success
  } rows[] = {{255, 0}, {256, ENAMETOOLONG}, {1024, ENAMETOOLONG}};
  for (const row& r : rows) {
    std::string tag = std::to_string(r.len);
    auto name = [&](char c) { return std::string(1, c) + std::string(r.len - 1, 'x'); };
    // create and mkdir
    int fd = open(P("keep/" + name('c')).c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(r.want, err_of(fd)) << "create " << tag;
    if (fd >= 0) {
      EXPECT_EQ(3, write(fd, "abc", 3));
      EXPECT_EQ(0, close(fd));
    }
    EXPECT_EQ(r.want, err_of(mkdir(P("keep/" + name('m')).c_str(), 0755))) << "mkdir " << tag;
    // rename of a file and of a folder to the name
    ASSERT_TRUE(make_file(P("src-" + tag), "src"));
    ASSERT_EQ(0, mkdir(P("dsrc-" + tag).c_str(), 0755));
    EXPECT_EQ(r.want, err_of(rename(P("src-" + tag).c_str(), P("keep/" + name('r')).c_str()))) << "rename " << tag;
    EXPECT_EQ(r.want, err_of(rename(P("dsrc-" + tag).c_str(), P("keep/" + name('d')).c_str())))
        << "rename folder " << tag;
    // lookups: of the name itself, and of a path through it
    struct stat st;
    int lookup = r.want ? r.want : ENOENT;
    EXPECT_EQ(lookup, err_of(stat(P(name('s')).c_str(), &st))) << "stat " << tag;
    EXPECT_EQ(lookup, err_of(stat(P(name('s') + "/inner").c_str(), &st))) << "stat through " << tag;
    EXPECT_EQ(lookup, err_of(unlink(P(name('s')).c_str()))) << "unlink " << tag;
    if (r.want == 0) {
      EXPECT_EQ(0, stat(P("keep/" + name('c')).c_str(), &st)) << tag;
      EXPECT_EQ(3, st.st_size);
      EXPECT_EQ(0, stat(P("keep/" + name('m')).c_str(), &st)) << tag;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(1, listed(P("keep"), name('r'))) << tag;
      EXPECT_EQ(1, listed(P("keep"), name('d'))) << tag;
    } else {
      // the sources stay where they were
      EXPECT_EQ(0, stat(P("src-" + tag).c_str(), &st)) << tag;
      EXPECT_EQ(0, stat(P("dsrc-" + tag).c_str(), &st)) << tag;
    }
  }
  EXPECT_EQ("", long_names_sent());

  // Once the change stream has brought them, the long entries are still
  // there (on the service too), and their folder can be removed.
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "marker"));
  std::string c255 = "c" + std::string(254, 'x');
  EXPECT_EQ(4u, names_in(P("keep")).size());
  EXPECT_EQ(4u, tarnd_list(user_, "/keep").size());
  EXPECT_EQ(2, tarnd_stat(user_, "/keep/" + c255));
  std::string out;
  EXPECT_EQ(0, sh("rm -rf " + shq(P("keep")), &out)) << out;
  EXPECT_EQ(0, tarnd_stat(user_, "/keep"));
  EXPECT_EQ(0u, ino_of(P("keep")));
}

// ---- Inode numbers and listings --------------------------------------------------

class Inodes : public TarnMounted {};

// Numbers of folders and files stay the same across creates beside them,
// listings, renames, the kernel forgetting its entries, time, and a new
// mount of the same account; they are distinct.
TEST_F(Inodes, StayTheSameWhileTheEntryExists) {
  ASSERT_EQ(0, sh("mkdir -p " + shq(P("d/a"))));
  std::map<std::string, ino_t> seen;
  seen["d"] = ino_of(P("d"));
  seen["d/a"] = ino_of(P("d/a"));
  EXPECT_EQ(1u, ino_of(mnt_));
  for (int i = 0; i < 50; i++) {
    std::string rel = "d/a/f" + std::to_string(i);
    ASSERT_TRUE(make_file(P(rel), "x"));
    seen[rel] = ino_of(P(rel));
  }
  std::set<ino_t> distinct;
  for (const auto& kv : seen) {
    EXPECT_NE(0u, kv.second) << kv.first;
    distinct.insert(kv.second);
  }
  EXPECT_EQ(seen.size(), distinct.size());
  distinct.insert(1);
  EXPECT_EQ(seen.size() + 1, distinct.size()) << "a number is the root's";

  auto check = [&](const char* when) {
    for (const auto& kv : seen) EXPECT_EQ(kv.second, ino_of(P(kv.first))) << kv.first << " " << when;
  };
  std::string out;
  EXPECT_EQ(0, sh("ls -lR " + shq(mnt_) + " >/dev/null", &out)) << out;
  check("after a listing");
  forget_caches();
  check("after the kernel forgot them");
  sleep(3);  // the kernel's attribute and entry timeouts pass
  check("after 3 seconds");

  // Renamed and moved entries keep their numbers.
  ASSERT_EQ(0, rename(P("d/a/f0").c_str(), P("d/g0").c_str()));
  seen["d/g0"] = seen["d/a/f0"];
  seen.erase("d/a/f0");
  ASSERT_EQ(0, rename(P("d/a").c_str(), P("d/b").c_str()));
  std::map<std::string, ino_t> moved;
  for (const auto& kv : seen) {
    std::string rel = kv.first;
    if (rel.rfind("d/a", 0) == 0) rel = "d/b" + rel.substr(3);
    moved[rel] = kv.second;
  }
  seen = moved;
  check("after renames");
  forget_caches();
  check("after renames and forgetting");

  ASSERT_TRUE(WaitMirror());
  ASSERT_TRUE(Remount());
  check("on a new mount");
}

// Every entry's d_ino is its st_ino, "." and ".." included, in the tree
// and in the settings folder.
TEST_F(Inodes, ListingsCarryTheNumbersOfTheEntries) {
  ASSERT_EQ(0, sh("mkdir -p " + shq(P("d/sub"))));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(make_file(P("d/f" + std::to_string(i)), "y"));
  for (const std::string rel : {"", "d", "d/sub", ".tarn_settings"}) {
    std::string dir = rel.empty() ? mnt_ : P(rel);
    std::vector<dent> ds = listing_of(dir);
    ASSERT_GE(ds.size(), 2u) << rel;
    for (const dent& d : ds) {
      if (rel.empty() && d.name == "..") continue;  // outside the mount
      std::string path = dir + "/" + d.name;
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      EXPECT_EQ(st.st_ino, d.ino) << path;
    }
  }
  // A listing through readdir(3) agrees (entries of number 0 would be
  // skipped by it).
  EXPECT_EQ(names_in(P(".tarn_settings")).size() + 2, listing_of(P(".tarn_settings")).size());
}

// A listing resumed at each offset it handed out, with lseek and
// getdents64 or with seekdir and readdir, gives exactly the rest of it.
TEST_F(Inodes, AListingResumesAtEveryOffsetItHandedOut) {
  ASSERT_EQ(0, mkdir(P("many").c_str(), 0755));
  for (int i = 0; i < 150; i++) ASSERT_TRUE(make_file(P("many/entry-with-a-longish-name-" + std::to_string(i))));
  for (int i = 0; i < 10; i++) ASSERT_EQ(0, mkdir(P("many/sub" + std::to_string(i)).c_str(), 0755));
  int fd = open(P("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<dent> all = read_dents(fd);
  ASSERT_EQ(162u, all.size());
  std::set<std::string> names;
  for (const dent& d : all) names.insert(d.name);
  EXPECT_EQ(162u, names.size());
  auto rest_from = [&](size_t k) {
    std::vector<std::string> v;
    for (size_t j = k; j < all.size(); j++) v.push_back(all[j].name);
    return v;
  };
  auto names_of = [](const std::vector<dent>& ds) {
    std::vector<std::string> v;
    for (const dent& d : ds) v.push_back(d.name);
    return v;
  };
  // Backwards from the end, on the same descriptor.
  for (size_t i = all.size(); i-- > 0;) {
    ASSERT_EQ(all[i].off, lseek(fd, all[i].off, SEEK_SET));
    EXPECT_EQ(rest_from(i + 1), names_of(read_dents(fd))) << "after entry " << i;
  }
  // Back to the start: the whole listing again.
  ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(rest_from(0), names_of(read_dents(fd)));
  close(fd);
  // On a new descriptor: at once, and after part of the listing was read.
  for (size_t i = 0; i < all.size(); i += 5) {
    int fresh = open(P("many").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fresh, 0);
    ASSERT_EQ(all[i].off, lseek(fresh, all[i].off, SEEK_SET));
    EXPECT_EQ(rest_from(i + 1), names_of(read_dents(fresh))) << "new descriptor, after entry " << i;
    ASSERT_EQ(0, lseek(fresh, 0, SEEK_SET));
    alignas(8) char part[512];
    ASSERT_GT(syscall(SYS_getdents64, fresh, part, sizeof part), 0);
    ASSERT_EQ(all[i].off, lseek(fresh, all[i].off, SEEK_SET));
    EXPECT_EQ(rest_from(i + 1), names_of(read_dents(fresh))) << "after a partial read, after entry " << i;
    close(fresh);
  }

  // seekdir to what telldir said, after each entry.
  DIR* d = opendir(P("many").c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::pair<long, std::string>> told;
  while (dirent* e = readdir(d)) told.push_back({telldir(d), e->d_name});
  ASSERT_EQ(all.size(), told.size());
  for (size_t i = 0; i < told.size(); i += 7) {
    seekdir(d, told[i].first);
    std::vector<std::string> rest;
    while (dirent* e = readdir(d)) rest.push_back(e->d_name);
    std::vector<std::string> want;
    for (size_t j = i + 1; j < told.size(); j++) want.push_back(told[j].second);
    EXPECT_EQ(want, rest) << "after entry " << i;
  }
  closedir(d);
}

// ---- An open folder that a rename replaced --------------------------------------------

class OpenFolders : public TarnMounted {};

// An open folder answers fstat whatever a rename does around it. A folder
// that would replace it is refused with EBUSY (the open folder is in use),
// before anything is sent; once it is closed the same rename goes through.
// An open file that a rename replaces answers fstat too.
TEST_F(OpenFolders, FstatAnswersAfterARenameOntoTheOpenFolder) {
  ASSERT_EQ(0, mkdir(P("a").c_str(), 0755));
  ASSERT_TRUE(make_file(P("a/inside"), "i"));
  ASSERT_EQ(0, mkdir(P("b").c_str(), 0755));
  int fd = open(P("b").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct stat before, after;
  ASSERT_EQ(0, fstat(fd, &before));
  tarnd_clear_requests();
  int rc = rename(P("a").c_str(), P("b").c_str());
  EXPECT_EQ(0, fstat(fd, &after)) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(after.st_mode));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(EBUSY, errno);
  for (const tarnd_request& r : tarnd_requests()) EXPECT_NE("renamefolder", r.command);
  EXPECT_EQ(1, listed(P("a"), "inside"));
  close(fd);
  ASSERT_EQ(0, rename(P("a").c_str(), P("b").c_str())) << strerror(errno);
  EXPECT_EQ(1, listed(P("b"), "inside"));

  ASSERT_TRUE(make_file(P("fa"), "new"));
  ASSERT_TRUE(make_file(P("fb"), "old"));
  int ffd = open(P("fb").c_str(), O_RDONLY);
  ASSERT_GE(ffd, 0);
  ASSERT_EQ(0, rename(P("fa").c_str(), P("fb").c_str())) << strerror(errno);
  EXPECT_EQ(0, fstat(ffd, &after)) << strerror(errno);
  EXPECT_EQ(3, after.st_size);
  char buf[8] = {};
  EXPECT_EQ(3, pread(ffd, buf, sizeof buf, 0));
  EXPECT_STREQ("old", buf);
  close(ffd);
}

// ---- Renames while the change stream is late -------------------------------------------

class Renames : public TarnMounted {
 protected:
  // The names in dir's listing (which always comes from the mirror), in
  // order, without "." and "..".
  std::vector<std::string> Listed(const std::string& rel) {
    std::vector<std::string> v;
    for (const dent& d : listing_of(P(rel)))
      if (d.name != "." && d.name != "..") v.push_back(d.name);
    std::sort(v.begin(), v.end());
    return v;
  }
  // Waits until a create on the data connection succeeds again.
  bool DataBack(const std::string& name) {
    return poll_until([&] { return make_file(P(name), "p"); }, std::chrono::seconds(30));
  }
};

// The change stream's polls go unanswered: each rename returns 0 at once and
// the mirror shows it (a plain one, one after another, one that replaces a
// file, a folder onto an empty folder). When the stream comes back with the
// entries, nothing doubles, comes back or goes missing.
TEST_F(Renames, StandAtOnceWhileTheStreamIsStalledAndItsEntriesUndoNothing) {
  ASSERT_TRUE(make_file(P("f1"), "one"));
  ASSERT_TRUE(make_file(P("f2"), "two"));
  ASSERT_TRUE(make_file(P("t"), "old target"));
  ASSERT_EQ(0, mkdir(P("D").c_str(), 0755));
  ASSERT_TRUE(make_file(P("D/in"), "inside"));
  ASSERT_EQ(0, mkdir(P("E").c_str(), 0755));
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "m1"));

  tarnd_add_fault({.command = "diff", .action = TARND_FAULT_STALL, .count = -1});
  tarnd_drop_connections();
  ASSERT_TRUE(DataBack("probe"));
  const std::vector<std::string> want = {"D2", "E", "h1", "m1", "probe", "t"};
  EXPECT_EQ(0, rename(P("f1").c_str(), P("g1").c_str())) << strerror(errno);
  EXPECT_EQ(0, rename(P("g1").c_str(), P("h1").c_str())) << strerror(errno);
  EXPECT_EQ(0, rename(P("f2").c_str(), P("t").c_str())) << strerror(errno);
  EXPECT_EQ(0, rename(P("D").c_str(), P("E").c_str())) << strerror(errno);
  EXPECT_EQ(0, rename(P("E").c_str(), P("D2").c_str())) << strerror(errno);
  ASSERT_EQ(0, mkdir(P("E").c_str(), 0755));
  EXPECT_EQ(want, Listed(""));
  EXPECT_EQ((std::vector<std::string>{"in"}), Listed("D2"));
  std::string s;
  EXPECT_TRUE(read_file(P("h1"), &s) && s == "one") << s;
  EXPECT_TRUE(read_file(P("t"), &s) && s == "two") << s;
  EXPECT_TRUE(read_file(P("D2/in"), &s) && s == "inside") << s;
  EXPECT_EQ(want, tarnd_list(user_, "/"));

  // The stream polls anew and brings every entry: the mirror stays as it is.
  tarnd_clear_faults();
  tarnd_drop_connections();
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "m2"));
  std::vector<std::string> after = want;
  after.insert(after.begin() + 4, "m2");
  EXPECT_EQ(after, Listed(""));
  EXPECT_EQ((std::vector<std::string>{"in"}), Listed("D2"));
  EXPECT_TRUE(Listed("E").empty());
  EXPECT_TRUE(read_file(P("t"), &s) && s == "two") << s;
  ASSERT_TRUE(Remount());
  EXPECT_EQ(after, Listed(""));
}

// Each answer of the change stream is held for a while after the service
// made it: an answer that brings an earlier move of an entry arrives after
// the next move of it is in the mirror, and must not move it back.
TEST_F(Renames, AnEarlierMoveThatArrivesLateDoesNotMoveTheEntryBack) {
  ASSERT_TRUE(make_file(P("x"), "content"));
  ASSERT_EQ(0, mkdir(P("P").c_str(), 0755));
  ASSERT_EQ(0, mkdir(P("S").c_str(), 0755));
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "m1"));
  tarnd_add_fault({.command = "diff", .action = TARND_FAULT_HOLD, .count = -1, .delay_ms = 1500});
  tarnd_drop_connections();
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "m2"));  // polls are held from here on

  for (int round = 0; round < 3; round++) {
    std::string r = std::to_string(round);
    std::string a = round ? "z" + std::to_string(round - 1) : "x";
    ASSERT_EQ(0, rename(P(a).c_str(), P("y" + r).c_str())) << strerror(errno);
    ASSERT_EQ(0, rename(P("y" + r).c_str(), P("S/w" + r).c_str())) << strerror(errno);
    ASSERT_EQ(0, rename(P("S/w" + r).c_str(), P("z" + r).c_str())) << strerror(errno);
    std::string pa = round ? "Q" + std::to_string(round - 1) : "P";
    ASSERT_EQ(0, rename(P(pa).c_str(), P("R" + r).c_str())) << strerror(errno);
    ASSERT_EQ(0, rename(P("R" + r).c_str(), P("Q" + r).c_str())) << strerror(errno);
    const std::vector<std::string> want = {"Q" + r, "S", "m1", "m2", "z" + r};
    // Over the time the held answers take to come in, the listing never
    // shows an earlier name.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    int looks = 0;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(want, Listed("")) << "round " << r << " look " << looks;
      ASSERT_TRUE(Listed("S").empty()) << "round " << r;
      looks++;
      usleep(20000);
    }
  }
  tarnd_clear_faults();
  ASSERT_TRUE(stream_caught_up(mnt_, user_, "m3"));
  EXPECT_EQ((std::vector<std::string>{"Q2", "S", "m1", "m2", "m3", "z2"}), Listed(""));
  std::string s;
  EXPECT_TRUE(read_file(P("z2"), &s) && s == "content") << s;
}

// ---- Names the service gives twice -----------------------------------------------------

namespace {

using pv = peer_value;

pv peer_entry(const std::string& event, pv meta) {
  return pv::hash({{"event", pv::str(event)}, {"time", pv::num(1000)}, {"diffid", pv::num(1)}, {"metadata", meta}});
}
pv peer_folder(uint64_t id, uint64_t parent, const std::string& name) {
  return peer_entry("createfolder", pv::hash({{"name", pv::str(name)}, {"created", pv::num(1)},
                                              {"modified", pv::num(1)}, {"folderid", pv::num(id)},
                                              {"parentfolderid", pv::num(parent)}}));
}
pv peer_file(uint64_t id, uint64_t parent, const std::string& name) {
  return peer_entry("createfile", pv::hash({{"name", pv::str(name)}, {"created", pv::num(1)},
                                            {"modified", pv::num(1)}, {"fileid", pv::num(id)}, {"size", pv::num(0)},
                                            {"hash", pv::num(1)}, {"parentfolderid", pv::num(parent)}}));
}

// A service whose tree holds two files named "twin", and a folder and a
// file named "both".
void twins_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "diff" && r.num("diffid") == 0) {
    std::vector<pv> e = {peer_file(11, 0, "twin"), peer_file(12, 0, "twin"), peer_folder(5, 0, "both"),
                         peer_file(13, 0, "both"), peer_file(14, 5, "in")};
    peer_conn_ops::send(c, pv::hash({{"result", pv::num(0)}, {"entries", pv::array(e)}, {"diffid", pv::num(1)}}));
  } else {
    peer_default_handler(c, r);
  }
}

}  // namespace

TEST(Duplicates, NamesTheServiceGivesTwiceAreListedOnce) {
  peer_options po;
  po.port = 8080;  // the binary's tarnd may hold port 80
  peer_server* peer = peer_start(po, twins_handler);
  ASSERT_NE(nullptr, peer);
  std::string mnt = "/tmp/twins-mnt";
  ASSERT_EQ(0, sh("mkdir -p " + mnt));
  pid_t pid = -1;
  ASSERT_TRUE(start_daemon({"-a", "token", "--server", "127.0.0.1:8080"}, mnt, {}, "/tmp/twins-daemon.out", &pid));
  EXPECT_EQ((std::vector<std::string>{"both", "twin"}), names_in(mnt));
  std::string out;
  EXPECT_EQ(0, sh("ls " + mnt + " | tr '\\n' ' '", &out));
  EXPECT_EQ("both twin ", out);
  struct stat st;
  EXPECT_EQ(0, stat((mnt + "/both").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0, stat((mnt + "/both/in").c_str(), &st));
  std::string log;
  read_file("/tmp/tarn.log", &log);
  EXPECT_NE(std::string::npos, log.find("(\"twin\"), left out")) << log;
  EXPECT_NE(std::string::npos, log.find("(\"both\"), left out")) << log;
  stop_daemon(mnt, pid);
  peer_stop(peer);
}
