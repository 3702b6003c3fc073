// End-to-end tests of browsing a mount: an imported tree seen through ls,
// find, stat and du; free space through statvfs and df; changes made by
// another device showing up; the settings folder reached by its path only;
// a folder of many entries; and a change stream that survives dropped
// connections without losing or repeating a change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// Names in listing order, with "." and "..".
std::vector<std::string> raw_listing(const std::string& dir) {
  // A folder that can't be opened gives an empty list, the same as an empty folder would without
  // its dot entries. Names keep readdir order and repeats, so callers can compare positions or
  // look for an entry listed twice.
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Uses lstat, so a link is measured itself and not its target. The -1 on failure doubles as "does
// not exist": callers test for a result below 0 after a delete or rename. An empty folder on the
// mount gives 0, so 0 still means present.
off_t size_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Checks the attributes the mount reports for every entry of the local
// tree `local` against what they must be; the first problems as text.
std::string check_attributes(const std::string& local, const std::string& mounted, const std::string& rel,
                             int* budget) {
  // The walk follows the local tree and recurses into its folders. An entry that exists only on
  // the mount is never visited by name; it shows up through the folder's size or link count. A
  // folder missing from the mount ends its branch at once and is reported without using the
  // budget.
  std::string out;
  std::vector<std::string> names = names_in(local + rel);
  struct stat st;
  if (lstat((mounted + rel).c_str(), &st) != 0) return "missing: " + rel + "\n";
  size_t subdirs = 0;
  for (auto& n : names) {
    struct stat ls;
    if (lstat((local + rel + "/" + n).c_str(), &ls) == 0 && S_ISDIR(ls.st_mode)) subdirs++;
  }
  // The budget is shared by the whole recursion, so it caps the reported problems across the tree,
  // not per folder. Once it is spent, further problems are dropped silently.
  auto bad = [&](const std::string& what) {
    if ((*budget)-- > 0) out += rel + ": " + what + "\n";
  };
  if (st.st_mode != (S_IFDIR | 0755)) bad("folder mode " + std::to_string(st.st_mode));
  // Links follow the Unix convention: two for the folder itself plus one for each direct
  // subfolder, so 6 subfolders give 8.
  if (st.st_nlink != subdirs + 2) bad("folder links " + std::to_string(st.st_nlink));
  // The mount reports a folder's size as its number of direct entries: 12 files and 6 folders give
  // 18.
  if (static_cast<size_t>(st.st_size) != names.size()) bad("folder size " + std::to_string(st.st_size));
  if (st.st_uid != getuid() || st.st_gid != getgid()) bad("folder owner");
  // Only checks that a time is set; it is not compared with the source's time.
  if (st.st_mtime == 0) bad("folder time 0");
  for (auto& n : names) {
    if (*budget <= 0) break;
    std::string r = rel + "/" + n;
    struct stat ls, ms;
    lstat((local + r).c_str(), &ls);
    if (S_ISDIR(ls.st_mode)) {
      out += check_attributes(local, mounted, r, budget);
      continue;
    }
    if (lstat((mounted + r).c_str(), &ms) != 0) {
      bad("missing file " + n);
      continue;
    }
    if (ms.st_mode != (S_IFREG | 0644)) bad(n + " mode " + std::to_string(ms.st_mode));
    if (ms.st_nlink != 1) bad(n + " links");
    if (ms.st_size != ls.st_size) bad(n + " size");
    // st_blocks counts 512-byte units, rounded up: 0 bytes give 0 blocks, 511 and 512 give 1, 513
    // gives 2.
    if (ms.st_blocks != (ls.st_size + 511) / 512) bad(n + " blocks " + std::to_string(ms.st_blocks));
    if (ms.st_uid != getuid() || ms.st_gid != getgid()) bad(n + " owner");
    if (ms.st_mtime == 0) bad(n + " time 0");
  }
  return out;
}

}  // namespace

// Adds nothing to the fixture; it gives the tests below their suite name.
class Browse : public TarnMount {};

// Compares an imported tree with its source twice: first entry by entry through lstat, then
// through the output of ordinary tools, which also exercises listing and path lookup the way users
// do.
TEST_F(Browse, ImportedTreeAppearsWithNamesSizesModesAndLinks) {
  std::string src = scratch_ + "/src";
  // 3 levels of 6 folders with 12 files each: about 3,300 entries.
  size_t entries = make_tree(src, 6, 3, 12, 20000, 11);
  ASSERT_GT(entries, 3000u);
  Import(src);
  ASSERT_TRUE(Mount());

  // Attributes the kernel cached while the history was replayed expire.
  std::string problems;
  EXPECT_TRUE(poll_until([&] {
    // Each try needs a fresh budget. One carried over would be used up by early tries, after which
    // check_attributes returns empty text and the poll would pass with the problems still there.
    int budget = 20;
    problems = check_attributes(src, mnt_, "", &budget);
    return problems.empty();
  })) << problems;
  EXPECT_EQ("", tree_diff(src, mnt_, false));

  // The tools agree with the source.
  std::string a, b;
  // find prints entries in readdir order, which may differ between two file systems, hence the
  // sort.
  EXPECT_EQ(0, sh("cd " + shq(src) + " && find . | sort", &a));
  EXPECT_EQ(0, sh("cd " + shq(mnt_) + " && find . | sort", &b));
  EXPECT_EQ(a, b);
  // find also prints "." for the starting folder, one line more than the entries made.
  EXPECT_EQ(entries + 1, static_cast<size_t>(std::count(b.begin(), b.end(), '\n')));
  a.clear();
  b.clear();
  EXPECT_EQ(0, sh("cd " + shq(src) + " && ls -R .", &a));
  EXPECT_EQ(0, sh("cd " + shq(mnt_) + " && ls -R .", &b));
  EXPECT_EQ(a, b);
  std::string lslr;
  EXPECT_EQ(0, sh("ls -lR " + shq(mnt_) + " > /dev/null", &lslr)) << lslr;
  // Apparent sizes of all files together.
  const std::string du = " && find . -type f -print0 | du -b -c --files0-from=- | tail -1";
  a.clear();
  b.clear();
  // Only regular files are summed, because folder sizes differ by design: the mount reports entry
  // counts there. With -b, du adds up byte lengths instead of allocated blocks.
  EXPECT_EQ(0, sh("cd " + shq(src) + du, &a));
  EXPECT_EQ(0, sh("cd " + shq(mnt_) + du, &b));
  EXPECT_EQ(a, b);
  std::string st;
  EXPECT_EQ(0, sh("stat -c '%s %a %h %F' " + shq(P("dir1/dir2/file2.dat")), &st));
  EXPECT_EQ("511 644 1 regular file\n", st);
  st.clear();
  EXPECT_EQ(0, sh("stat -c '%s %a %h %F' " + shq(P("dir1/dir2")), &st));
  EXPECT_EQ("18 755 8 directory\n", st);  // 12 files and 6 folders
}

// Applies one remote change at a time and waits until the running mount shows it, so a failure
// names the kind of change that did not arrive.
TEST_F(Browse, ChangesFromAnotherDeviceAppear) {
  ASSERT_TRUE(Mount());
  // change returns 0 on success; visible is polled and must be true only once that change has
  // reached the mount.
  struct step {
    const char* what;
    std::function<int()> change;
    std::function<bool()> visible;
  };
  // The order matters, as each step works on what the earlier ones left. Writing 2 bytes at offset
  // 10 makes the file 12 bytes long, and that size then identifies it through the moves. In
  // "replace by rename" it tells the moved file (12) from the one it replaces (4).
  std::vector<step> steps = {
      {"mkdir", [&] { return tarnd_remote_mkdir(user_, "/d1"); },
       [&] {
         struct stat st;
         return stat(P("d1").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
       }},
      {"create", [&] { return tarnd_remote_write(user_, "/d1/f.txt", "abc"); },
       [&] { return size_of(P("d1/f.txt")) == 3; }},
      {"modify", [&] { return tarnd_remote_write(user_, "/d1/f.txt", "abcdef"); },
       [&] { return size_of(P("d1/f.txt")) == 6; }},
      {"extend", [&] { return tarnd_remote_pwrite(user_, "/d1/f.txt", 10, "zz"); },
       [&] { return size_of(P("d1/f.txt")) == 12; }},
      {"rename file", [&] { return tarnd_remote_rename(user_, "/d1/f.txt", "/d1/g.txt"); },
       [&] { return size_of(P("d1/g.txt")) == 12 && size_of(P("d1/f.txt")) < 0; }},
      {"second folder", [&] { return tarnd_remote_mkdir(user_, "/d2"); },
       [&] { return size_of(P("d2")) == 0; }},
      {"move file", [&] { return tarnd_remote_rename(user_, "/d1/g.txt", "/d2/g.txt"); },
       [&] { return size_of(P("d2/g.txt")) == 12 && names_in(P("d1")).empty(); }},
      {"rename folder", [&] { return tarnd_remote_rename(user_, "/d2", "/d3"); },
       [&] { return size_of(P("d3/g.txt")) == 12 && size_of(P("d2")) < 0; }},
      {"another file", [&] { return tarnd_remote_write(user_, "/d3/h.txt", "hhhh"); },
       [&] { return size_of(P("d3/h.txt")) == 4; }},
      {"replace by rename", [&] { return tarnd_remote_rename(user_, "/d3/g.txt", "/d3/h.txt"); },
       [&] { return size_of(P("d3/h.txt")) == 12 && names_in(P("d3")) == std::vector<std::string>{"h.txt"}; }},
      {"move folder into folder", [&] { return tarnd_remote_rename(user_, "/d3", "/d1/d3"); },
       [&] { return size_of(P("d1/d3/h.txt")) == 12 && size_of(P("d3")) < 0; }},
      {"delete file", [&] { return tarnd_remote_delete(user_, "/d1/d3/h.txt"); },
       [&] { return size_of(P("d1/d3/h.txt")) < 0 && names_in(P("d1/d3")).empty(); }},
      {"delete folder", [&] { return tarnd_remote_delete(user_, "/d1/d3"); },
       [&] { return size_of(P("d1/d3")) < 0 && names_in(P("d1")).empty(); }},
  };
  for (auto& s : steps) {
    // Stops the test at a change that was refused, since later steps need its result. A change
    // that is merely not seen in time is recorded and the steps go on.
    ASSERT_EQ(0, s.change()) << s.what;
    EXPECT_TRUE(poll_until(s.visible)) << s.what << " not visible within the deadline";
  }
  EXPECT_EQ((std::vector<std::string>{"d1"}), names_in(mnt_));
}

TEST_F(Browse, SettingsFolderIsReachedByItsPathOnly) {
  ASSERT_TRUE(Mount());
  std::vector<std::string> root = names_in(mnt_);
  EXPECT_EQ(root.end(), std::find(root.begin(), root.end(), ".tarn_settings"));

  struct stat st;
  ASSERT_EQ(0, stat(P(".tarn_settings").c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
  EXPECT_EQ(2u, st.st_nlink);
  // Twelve entries: the fourteen names of the raw listing below without "." and "..".
  EXPECT_EQ(12, st.st_size);
  // Compared unsorted, so the order in which the folder lists its files is checked too.
  EXPECT_EQ((std::vector<std::string>{".", "..", "page_size", "cache_size", "readahead_min", "readahead_max",
                                      "readahead_max_sec", "use_ssl", "events", "status", "pin", "unpin",
                                      "pinned", "events.txt"}),
            raw_listing(P(".tarn_settings")));
  ASSERT_EQ(0, stat(P(".tarn_settings/page_size").c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0644), st.st_mode);
  EXPECT_EQ(6, st.st_size);  // "65536\n"
  EXPECT_EQ(1, st.st_blocks);
  ASSERT_EQ(0, stat(P(".tarn_settings/use_ssl").c_str(), &st));
  EXPECT_EQ(2, st.st_size);
  ASSERT_EQ(0, stat(P(".tarn_settings/events").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  ASSERT_EQ(0, stat(P(".tarn_settings/status").c_str(), &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0444), st.st_mode);
  // Cleared first, so that an ENOENT left by an earlier call can't satisfy the check below.
  errno = 0;
  EXPECT_NE(0, stat(P(".tarn_settings/nosuch").c_str(), &st));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(Browse, NamesThatMerelyBeginWithTheSettingsNameAreOrdinaryEntries) {
  ASSERT_TRUE(Mount());
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/.tarn_settings_old"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/.tarn_settings_old/x.txt", "old settings\n"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/.tarn_settingsfile", "12345"));
  ASSERT_TRUE(WaitExists(".tarn_settings_old/x.txt"));
  ASSERT_TRUE(WaitExists(".tarn_settingsfile"));

  // An exact match, so it also shows that the settings folder itself stays out of the root
  // listing.
  EXPECT_EQ((std::vector<std::string>{".tarn_settings_old", ".tarn_settingsfile"}), names_in(mnt_));
  struct stat st;
  ASSERT_EQ(0, stat(P(".tarn_settings_old").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // One entry, not the settings folder's eight. The kernel may still hold
  // the folder's attributes from before x.txt arrived for a moment.
  EXPECT_TRUE(poll_until([&] { return stat(P(".tarn_settings_old").c_str(), &st) == 0 && st.st_size == 1; }))
      << st.st_size;
  EXPECT_EQ((std::vector<std::string>{"x.txt"}), names_in(P(".tarn_settings_old")));
  ASSERT_EQ(0, stat(P(".tarn_settingsfile").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(5, st.st_size);
  std::string s;
  EXPECT_TRUE(read_file(P(".tarn_settings_old/x.txt"), &s));
  EXPECT_EQ("old settings\n", s);
  EXPECT_TRUE(read_file(P(".tarn_settingsfile"), &s));
  EXPECT_EQ("12345", s);
  // The settings folder itself is still there beside them.
  EXPECT_EQ(0, stat(P(".tarn_settings/page_size").c_str(), &st));
}

TEST_F(Browse, DfShowsQuotaAndUse) {
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src));
  ASSERT_TRUE(write_file(src + "/a.bin", random_bytes(3 << 20, 1)));
  ASSERT_TRUE(write_file(src + "/b.bin", random_bytes(1 << 20, 2)));
  Import(src);
  ASSERT_TRUE(Mount());
  struct statvfs v;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v)) << strerror(errno);
  EXPECT_EQ(4096u, v.f_bsize);
  EXPECT_EQ(4096u, v.f_frsize);
  // f_blocks counts units of f_frsize, so the quota in bytes is divided by 4096.
  EXPECT_EQ(quota_ / 4096, v.f_blocks);
  EXPECT_EQ(v.f_bfree, v.f_bavail);
  uint64_t used = v.f_blocks - v.f_bfree;
  // The two files hold 3 MiB + 1 MiB, which is 1024 blocks of 4096 bytes. Anything from 1023 to
  // 1026 is accepted, leaving room for rounding.
  EXPECT_GE(used, (4u << 20) / 4096 - 1);
  EXPECT_LE(used, (4u << 20) / 4096 + 2);
  EXPECT_EQ(255u, v.f_namemax);
  std::string out;
  EXPECT_EQ(0, sh("df -B1 " + shq(mnt_), &out)) << out;
  // With -B1 df prints bytes, so the quota appears digit for digit, provided it is a multiple of
  // 4096.
  EXPECT_NE(std::string::npos, out.find(std::to_string(quota_))) << out;
  // Any path of the mount reports the same figures; a missing one fails.
  struct statvfs w;
  ASSERT_EQ(0, statvfs(P("a.bin").c_str(), &w));
  EXPECT_EQ(v.f_blocks, w.f_blocks);
}

TEST_F(Browse, FolderOfManyEntries) {
  const int n = 5000;
  std::string src = scratch_ + "/src";
  // Each file holds its own number and a newline, so its size follows from its name: f42 has 3
  // bytes.
  ASSERT_EQ(0, sh("mkdir -p " + src + "/many && cd " + src + "/many && for i in $(seq 0 " +
                  std::to_string(n - 1) + "); do echo $i > f$i; done"));
  Import(src);
  ASSERT_TRUE(Mount());
  struct stat st;
  EXPECT_TRUE(poll_until([&] { return stat(P("many").c_str(), &st) == 0 && st.st_size == n; })) << st.st_size;
  EXPECT_EQ(2u, st.st_nlink);
  std::vector<std::string> expect = names_in(src + "/many");
  EXPECT_EQ(expect, names_in(P("many")));
  // Samples every seventh file, 715 of the 5000.
  for (int i = 0; i < n; i += 7) {
    std::string f = P("many/f" + std::to_string(i));
    ASSERT_EQ(0, stat(f.c_str(), &st)) << f;
    EXPECT_EQ(static_cast<off_t>(std::to_string(i).size() + 1), st.st_size) << f;
  }
  std::string out;
  EXPECT_EQ(0, sh("ls -l " + shq(P("many")) + " | wc -l", &out));
  EXPECT_EQ(std::to_string(n + 1) + "\n", out);  // "total" and one line per entry

  // Another device removes every third entry; the rest stays listed, once.
  std::set<std::string> left(expect.begin(), expect.end());
  // Removes f0, f3 and so on up to f4998: 1667 files, leaving 3333.
  for (int i = 0; i < n; i += 3) {
    ASSERT_EQ(0, tarnd_remote_delete(user_, "/many/f" + std::to_string(i)));
    left.erase("f" + std::to_string(i));
  }
  // The set yields names in string order, f10 before f2, which is the order the listing is
  // compared in.
  std::vector<std::string> want(left.begin(), left.end());
  EXPECT_TRUE(poll_until([&] { return names_in(P("many")) == want; }));
  // Polled apart from the listing, because the folder's attributes may be cached and catch up
  // later than its names.
  EXPECT_TRUE(poll_until([&] {
    return stat(P("many").c_str(), &st) == 0 && st.st_size == static_cast<off_t>(want.size());
  })) << st.st_size;
  // These numbers leave remainder 1 when divided by 3, so none of them was deleted.
  for (int i = 1; i < n; i += 3) EXPECT_EQ(0, stat(P("many/f" + std::to_string(i)).c_str(), &st)) << i;
}

TEST_F(Browse, ChangeStreamSurvivesDroppedConnectionsWithoutLosingOrRepeating) {
  // Mounted before the first write, so the changes have to reach a running mount while its
  // connections are being cut.
  ASSERT_TRUE(Mount());
  std::map<std::string, std::string> want;
  for (int i = 0; i < 30; i++) {
    std::string name = "f" + std::to_string(i);
    std::string content = "content " + std::to_string(i * i);
    ASSERT_EQ(0, tarnd_remote_write(user_, "/" + name, content));
    want[name] = content;
    // Drops connections after writes 5, 11, 17, 23 and 29, then deletes f2, f8, f14, f20 and f26.
    // Each victim was written before the drop and is picked once, so 25 files remain.
    if (i % 6 == 5) {
      tarnd_drop_connections();
      // A delete right after the drop must not be lost either.
      std::string victim = "f" + std::to_string(i - 3);
      ASSERT_EQ(0, tarnd_remote_delete(user_, "/" + victim));
      want.erase(victim);
    }
  }
  std::vector<std::string> names;
  for (auto& kv : want) names.push_back(kv.first);
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(poll_until([&] { return names_in(mnt_) == names; }, std::chrono::seconds(30)))
      << "listed: " << testing::PrintToString(names_in(mnt_));
  // Each entry exactly once in the raw listing.
  std::vector<std::string> raw = raw_listing(mnt_);
  std::sort(raw.begin(), raw.end());
  // Sorting puts equal names next to each other, so finding no equal neighbours means no entry is
  // listed twice.
  EXPECT_EQ(raw.end(), std::adjacent_find(raw.begin(), raw.end()));
  // Content lengths vary with i, as in "content 25" with 10 bytes for f5, so a file that arrived
  // without its content would show here.
  for (auto& kv : want) EXPECT_EQ(static_cast<off_t>(kv.second.size()), size_of(P(kv.first))) << kv.first;
}
