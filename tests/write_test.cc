// End-to-end tests of a read-write mount: copies of files and trees that the
// service holds and a remount reads back, namespace changes seen at once,
// editor-style saves, truncation (with the stale-page cases), errors that
// reach the caller at close, and a random model test of writes, truncations
// and reads through several handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/binapi/result_codes.h"
#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// Returns -1 when stat fails, so a missing file cannot pass for an empty one, whose size is 0.
off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// pwrite may take fewer bytes than asked, so each round goes on at off + done. Empty data returns
// true without a call. On false, some of the data may already be written.
bool pwrite_all(int fd, const std::string& data, off_t off) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, off + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Stops at the end of the file and returns what there was, so a result shorter than len means the
// file ended. A read error comes back as text: it then fails the caller's comparison and shows the
// reason in its message.
std::string pread_all(int fd, size_t len, off_t off) {
  std::string buf(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, &buf[done], len - done, off + static_cast<off_t>(done));
    if (n < 0) return "<read error: " + std::string(strerror(errno)) + ">";
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  buf.resize(done);
  return buf;
}

// The marker text keeps a missing file apart from an empty one in comparisons, which would
// otherwise both give "".
std::string stored(const std::string& user, const std::string& path) {
  std::string s;
  if (!tarnd_read_file(user, path, &s)) return "<not at the service>";
  return s;
}

}  // namespace

class Write : public TarnMounted {};

// ---- Content ---------------------------------------------------------------------

TEST_F(Write, CopiedFilesOfPageEdgeSizesAreAtTheServiceAndReadBackAfterRemount) {
  const size_t page = 65536;
  // Each size sits at an edge: no bytes, one byte, one byte either side of 65536, exactly 65536,
  // and 3145733 bytes, which is 48 pages and 5 bytes.
  const std::vector<size_t> sizes = {0, 1, page - 1, page, page + 1, 3 * 1048576 + 5};
  std::string src = scratch_ + "/src";
  ASSERT_EQ(0, sh("mkdir -p " + src));
  // The size also gives the seed, so the loop below can make the expected bytes again with
  // random_bytes(s, s + 1) instead of keeping them.
  for (size_t s : sizes) ASSERT_TRUE(write_file(src + "/w" + std::to_string(s), random_bytes(s, s + 1)));
  std::string out;
  // The star stays outside any quotes so that the shell expands it to all the source files.
  ASSERT_EQ(0, sh("cp " + src + "/w* " + shq(mnt_) + "/", &out)) << out;
  for (size_t s : sizes) {
    std::string name = "w" + std::to_string(s);
    std::string want = random_bytes(s, s + 1);
    EXPECT_EQ(static_cast<off_t>(s), size_of(P(name))) << name;
    // Looked up before the remount: the bytes must be at the service because cp closed the file,
    // not because an unmount pushed them out.
    EXPECT_EQ("", describe_diff(stored(user_, "/" + name), want)) << name << " at the service";
  }
  ASSERT_TRUE(Remount());
  for (size_t s : sizes) {
    std::string name = "w" + std::to_string(s);
    EXPECT_EQ(0, sh("cmp " + shq(P(name)) + " " + shq(src + "/" + name), &out)) << out;
  }
}

TEST_F(Write, LargeFileCopiedAndReadBack) {
  std::string src = scratch_ + "/large.bin";
  // 209715200 bytes are 200 MiB.
  ASSERT_EQ(0, sh("head -c 209715200 /dev/urandom > " + shq(src)));
  std::string out;
  ASSERT_EQ(0, sh("cp " + shq(src) + " " + shq(P("large.bin")), &out)) << out;
  std::string at_service;
  ASSERT_TRUE(tarnd_read_file(user_, "/large.bin", &at_service));
  EXPECT_EQ(209715200u, at_service.size());
  // Digests are compared rather than the contents, so a mismatch prints two short strings and not
  // 200 MiB.
  EXPECT_EQ(file_md5(src), md5_hex(at_service));
  at_service.clear();
  // After the remount cmp cannot be answered from pages the copy left in the old mount's cache.
  ASSERT_TRUE(Remount());
  EXPECT_EQ(0, sh("cmp " + shq(P("large.bin")) + " " + shq(src), &out)) << out;
}

TEST_F(Write, TreeCopiedWithCpAndTarMatchesAfterRemount) {
  std::string src = scratch_ + "/tree";
  size_t n = make_tree(src, 5, 3, 12, 30000, 77);
  // Guards the comparisons below, which would also pass on two empty trees.
  ASSERT_GT(n, 1500u);
  std::string out;
  EXPECT_EQ(0, sh("cp -a " + shq(src) + " " + shq(P("copy")), &out)) << out.substr(0, 2000);
  ASSERT_EQ(0, sh("tar -C " + shq(src) + " -cf " + shq(scratch_ + "/tree.tar") + " .", &out)) << out;
  ASSERT_EQ(0, sh("mkdir " + shq(P("untarred")), &out)) << out;
  // Run as root, tar gives files their archived owner by default, and the mount refuses a change
  // to another owner with EPERM (see ModeTimeAndOwnerChanges). The option leaves owners alone.
  EXPECT_EQ(0, sh("tar --no-same-owner -C " + shq(P("untarred")) + " -xf " + shq(scratch_ + "/tree.tar"), &out))
      << out.substr(0, 2000);
  EXPECT_EQ("", tree_diff(src, P("copy"), true));
  ASSERT_TRUE(Remount());
  EXPECT_EQ(0, sh("diff -r " + shq(src) + " " + shq(P("copy")), &out)) << out.substr(0, 2000);
  EXPECT_EQ(0, sh("diff -r " + shq(src) + " " + shq(P("untarred")), &out)) << out.substr(0, 2000);
  // Root files take the first seeds: file2.dat is 511 bytes of seed 79.
  EXPECT_TRUE(random_bytes(511, 79) == stored(user_, "/copy/file2.dat"));
}

TEST_F(Write, OverwritesInTheMiddleAndHolesPastTheEnd) {
  std::string base = random_bytes(300000, 3);
  ASSERT_TRUE(write_file(P("m.bin"), base));
  int fd = open(P("m.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string patch = random_bytes(70000, 4);  // crosses a page boundary
  // The patch covers 100000 to 169999 and so crosses the page edge at 131072. Pages at both ends
  // keep some of the old bytes, which the write must not lose.
  ASSERT_TRUE(pwrite_all(fd, patch, 100000));
  std::string tail = "tail";
  ASSERT_TRUE(pwrite_all(fd, tail, 500000));  // a hole from 300000 to 500000
  std::string want = base;
  // The expected content is built in the same order as the writes: the patch replaces 70000 bytes
  // in place, the resize fills the hole with zeros, and the tail brings the size to 500004.
  want.replace(100000, patch.size(), patch);
  want.resize(500000, '\0');
  want += tail;
  EXPECT_EQ(want.size(), static_cast<size_t>(size_of(P("m.bin"))));
  // Asks for 10 bytes more than the file has; pread_all must stop at the end, so extra bytes after
  // the tail would show as a difference.
  EXPECT_TRUE(pread_all(fd, want.size() + 10, 0) == want) << "through the writing handle";
  EXPECT_EQ(0, close(fd));
  std::string s;
  EXPECT_TRUE(read_file(P("m.bin"), &s));
  EXPECT_EQ("", describe_diff(s, want)) << "after reopen";
  EXPECT_EQ("", describe_diff(stored(user_, "/m.bin"), want)) << "at the service";
}

TEST_F(Write, OneMegabyteWriteInOneCall) {
  std::string data = random_bytes(1 << 20, 8);
  int fd = open(P("one.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // The whole 1048576 bytes must be reported by this one call. There is no loop as in pwrite_all,
  // because a short count is itself a failure here.
  EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  EXPECT_EQ(0, fsync(fd));
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ("", describe_diff(stored(user_, "/one.bin"), data));
}

// ---- Namespace -----------------------------------------------------------------

// 0 for a call that returned 0 (or a descriptor, which is closed), else the
// errno it set.
int call_errno(int rc) {
  // errno means something only after a failed call, so it is read only for a negative rc. The call
  // has to be made in the argument, with nothing between that could change errno.
  if (rc < 0) return errno;
  return 0;
}
int open_errno(int fd) {
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

TEST_F(Write, NamespaceChangesAreSeenAtOnce) {
  // Steps in order, each with the errno its call ends with and what the
  // mount and the service show right after it.
  struct step {
    const char* what;
    std::function<int()> call;
    int err;
    // Names must match in full and in the order names_in gives. An empty list means the folder
    // must be empty, as after the rmdir of a/b/c; a folder that is not listed is not checked.
    std::map<std::string, std::vector<std::string>> listed = {};  // folder of the mount -> names
    // The steps use 1 for a folder that must be there and 0 for a path that must be gone.
    std::map<std::string, int> at_service = {};                   // path -> tarnd_stat
    std::map<std::string, std::string> content = {};              // path -> through the mount and stored
  };
  auto made = [&](const std::string& rel, const std::string& data) {
    // rel and data are captured by value: the step runs long after made has returned, when its
    // arguments no longer exist.
    return [this, rel, data] { return write_file(P(rel), data) ? 0 : EIO; };
  };
  auto shell = [&](const std::string& cmd) {
    return [cmd] {
      std::string out;
      return sh(cmd, &out) == 0 ? 0 : EIO;
    };
  };
  struct stat st;
  const step steps[] = {
      {"mkdir -p", shell("mkdir -p " + shq(P("a/b/c"))), 0, {{"a/b", {"c"}}}, {{"/a/b/c", 1}}},
      {"a file", made("a/f.txt", "f"), 0},
      {"exclusive create of an existing name",
       [&] { return open_errno(open(P("a/f.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)); }, EEXIST},
      {"a file to remove", made("a/gone.txt", "g"), 0},
      {"unlink", [&] { return call_errno(unlink(P("a/gone.txt").c_str())); }, 0, {{"a", {"b", "f.txt"}}},
       {{"/a/gone.txt", 0}}},
      {"stat of the removed name", [&] { return call_errno(stat(P("a/gone.txt").c_str(), &st)); }, ENOENT},
      {"rmdir of a folder that is not empty", [&] { return call_errno(rmdir(P("a/b").c_str())); },
       ENOTEMPTY},
      {"rmdir of a file", [&] { return call_errno(rmdir(P("a/f.txt").c_str())); }, ENOTDIR},
      {"unlink of a folder", [&] { return call_errno(unlink(P("a/b").c_str())); }, EISDIR},
      {"mkdir below a missing folder", [&] { return call_errno(mkdir(P("nope/x").c_str(), 0755)); }, ENOENT},
      {"mkdir below a file", [&] { return call_errno(mkdir(P("a/f.txt/x").c_str(), 0755)); }, ENOTDIR},
      {"rmdir of an empty folder", [&] { return call_errno(rmdir(P("a/b/c").c_str())); }, 0, {{"a/b", {}}}},
      {"a file to rename", made("r1.txt", "one"), 0},
      {"rename of a file", [&] { return call_errno(rename(P("r1.txt").c_str(), P("r2.txt").c_str())); }, 0,
       {}, {{"/r1.txt", 0}}, {{"r2.txt", "one"}}},
      {"a file to rename onto it", made("r3.txt", "three"), 0},
      {"rename onto an existing file",
       [&] { return call_errno(rename(P("r3.txt").c_str(), P("r2.txt").c_str())); }, 0, {}, {{"/r3.txt", 0}},
       {{"r2.txt", "three"}}},
      {"mv into an existing folder", shell("mv " + shq(P("r2.txt")) + " " + shq(P("a/b"))), 0,
       {{"a/b", {"r2.txt"}}}, {}, {{"a/b/r2.txt", "three"}}},
      {"rename of a folder", [&] { return call_errno(rename(P("a/b").c_str(), P("moved").c_str())); }, 0,
       {{"moved", {"r2.txt"}}, {"a", {"f.txt"}}}, {{"/moved", 1}, {"/a/b", 0}}},
      {"rm -r of a tree",
       shell("mkdir -p " + shq(P("t/u/v")) + " && echo x > " + shq(P("t/u/v/w")) + " && echo y > " +
             shq(P("t/z")) + " && rm -r " + shq(P("t"))),
       0, {{"", {"a", "moved"}}}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    int err = s.call();
    // The steps build on each other's files, so the first wrong result ends the test; going on
    // would only report failures that follow from it.
    ASSERT_EQ(s.err, err) << strerror(err);
    // A file closed just before its removal may still be open for the FUSE
    // library, whose release arrives a moment after the close: it hides such
    // a file under a temporary name until then.
    for (const auto& listing : s.listed) {
      std::string dir = P(listing.first);
      const std::vector<std::string>& names = listing.second;
      EXPECT_TRUE(poll_until([&] { return names_in(dir) == names; }, std::chrono::seconds(2)))
          << listing.first << ": " << ::testing::PrintToString(names_in(dir));
    }
    for (const auto& [p, kind] : s.at_service) EXPECT_EQ(kind, tarnd_stat(user_, p)) << p;
    for (const auto& [p, want] : s.content) {
      std::string got;
      EXPECT_TRUE(read_file(P(p), &got)) << p;
      EXPECT_EQ(want, got) << p;
      // The same bytes are asked of the service, so a rename that only changed the mount's own
      // view would be found here.
      EXPECT_EQ(want, stored(user_, "/" + p)) << p;
    }
  }
  // Polled, like the listings above, because the last of the tree may leave the service a moment
  // after rm has returned.
  EXPECT_TRUE(poll_until([&] { return tarnd_stat(user_, "/t") == 0; }));
}

TEST_F(Write, ModeTimeAndOwnerChanges) {
  ASSERT_TRUE(write_file(P("own.txt"), "x"));
  struct stat before, after;
  ASSERT_EQ(0, stat(P("own.txt").c_str(), &before));
  // Mode and times are accepted and not kept.
  EXPECT_EQ(0, chmod(P("own.txt").c_str(), 0600));
  // Times of 1000 and 2000 seconds after 1970 are far from the file's real time, so an mtime that
  // was kept would show in the comparison below.
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(0, utimensat(AT_FDCWD, P("own.txt").c_str(), times, 0));
  ASSERT_EQ(0, stat(P("own.txt").c_str(), &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  // The owner can be set to what it is, never to anything else.
  EXPECT_EQ(0, chown(P("own.txt").c_str(), getuid(), getgid()));
  // An id of -1 asks chown to leave that id as it is, so this changes nothing and must succeed.
  EXPECT_EQ(0, chown(P("own.txt").c_str(), static_cast<uid_t>(-1), getgid()));
  errno = 0;
  // The uid is one that differs from the caller's. errno is cleared before the call so that the
  // EPERM checked next can only come from it.
  EXPECT_EQ(-1, chown(P("own.txt").c_str(), getuid() + 4242, static_cast<gid_t>(-1)));
  EXPECT_EQ(EPERM, errno);
  errno = 0;
  EXPECT_EQ(-1, chown(P("nosuch").c_str(), getuid(), getgid()));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(Write, EditorStyleSaveLeavesExactlyTheNewContent) {
  // The old content is far longer than the 12 bytes that replace it, so a stale page or a size
  // kept from the old file would show as a tail of "o".
  ASSERT_TRUE(write_file(P("doc.txt"), std::string(100000, 'o')));
  std::string s;
  ASSERT_TRUE(read_file(P("doc.txt"), &s));  // cached
  std::string fresh = "new content\n";
  int fd = open(P(".doc.txt.swp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(pwrite_all(fd, fresh, 0));
  EXPECT_EQ(0, fsync(fd));
  EXPECT_EQ(0, close(fd));
  // The rename puts the new file over a name whose old content is in the cache. Reads by that name
  // must give the new file from now on, before and after the remount.
  ASSERT_EQ(0, rename(P(".doc.txt.swp").c_str(), P("doc.txt").c_str()));
  // The temporary name must be gone and no other name left behind in the mount's root.
  EXPECT_EQ((std::vector<std::string>{"doc.txt"}), names_in(mnt_));
  EXPECT_TRUE(read_file(P("doc.txt"), &s));
  EXPECT_EQ(fresh, s);
  EXPECT_EQ(fresh, stored(user_, "/doc.txt"));
  ASSERT_TRUE(Remount());
  EXPECT_TRUE(read_file(P("doc.txt"), &s));
  EXPECT_EQ(fresh, s);
}

// ---- Truncation ---------------------------------------------------------------

TEST_F(Write, TruncationByPathAndByHandle) {
  struct tcase {
    const char* name;
    size_t initial;
    off_t to;
    bool by_handle;
  };
  // The targets fall on both sides of the 65536-byte page edge: 70000 cuts inside the second page,
  // 65536 keeps exactly one page, and 65535 to 65537 grows across the edge by two bytes. 131072 to
  // 0 drops two whole pages.
  const std::vector<tcase> cases = {
      {"shrink by path", 200000, 70000, false},  {"grow by path", 1000, 150000, false},
      {"zero by path", 200000, 0, false},        {"shrink by handle", 200000, 65536, true},
      {"grow by handle", 65535, 65537, true},    {"zero by handle", 131072, 0, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const tcase& c = cases[i];
    std::string name = "t" + std::to_string(i);
    std::string data = random_bytes(c.initial, 50 + i);
    ASSERT_TRUE(write_file(P(name), data)) << c.name;
    std::string s;
    ASSERT_TRUE(read_file(P(name), &s)) << c.name;  // pages in the cache
    if (c.by_handle) {
      int fd = open(P(name).c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(0, ftruncate(fd, c.to)) << c.name;
      // A truncation by handle is answered before the service has dealt with it, so a refusal
      // would show here and not at ftruncate (see RefusedFtruncateFailsTheNextFlush).
      EXPECT_EQ(0, close(fd)) << c.name << ": " << strerror(errno);
    } else {
      EXPECT_EQ(0, truncate(P(name).c_str(), c.to)) << c.name << ": " << strerror(errno);
    }
    std::string want = data;
    // resize gives the expected content both ways: it cuts the tail when shrinking and adds zeros
    // when growing. From 1000 to 150000 the first 1000 bytes stay and 149000 zeros follow.
    want.resize(static_cast<size_t>(c.to), '\0');
    EXPECT_EQ(c.to, size_of(P(name))) << c.name;
    EXPECT_TRUE(read_file(P(name), &s));
    EXPECT_EQ("", describe_diff(s, want)) << c.name << ": read " << s.size();
    EXPECT_EQ("", describe_diff(stored(user_, "/" + name), want)) << c.name << " at the service";
  }
  std::string out;
  ASSERT_TRUE(write_file(P("shell.txt"), "0123456789"));
  EXPECT_EQ(0, sh("truncate -s 4 " + shq(P("shell.txt")), &out)) << out;
  std::string s;
  EXPECT_TRUE(read_file(P("shell.txt"), &s));
  EXPECT_EQ("0123", s);
}

TEST_F(Write, TruncatedCachedPagesAreNotServedAgain) {
  for (bool by_handle : {false, true}) {
    std::string name = by_handle ? "h.bin" : "p.bin";
    std::string data = random_bytes(200000, by_handle ? 61 : 62);
    ASSERT_TRUE(write_file(P(name), data));
    std::string s;
    ASSERT_TRUE(read_file(P(name), &s));
    ASSERT_TRUE(s == data);
    // The handle is open before the truncation in both rounds. In the path round it must therefore
    // notice a change of size that was not made through it.
    int fd = open(P(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (by_handle)
      ASSERT_EQ(0, ftruncate(fd, 0));
    else
      ASSERT_EQ(0, truncate(P(name).c_str(), 0));
    // One byte at 100000 makes the file 100001 bytes long, so the range in which the old random
    // bytes lay becomes a hole inside the file, and reading it is legal again.
    ASSERT_TRUE(pwrite_all(fd, "Z", 100000));
    // The range covers the first page and the start of the second, which also holds the new byte.
    // Both were cached with old data and must now read as zeros.
    std::string head = pread_all(fd, 100000, 0);
    EXPECT_TRUE(head == std::string(100000, '\0')) << name << ": old bytes served after the truncation";
    EXPECT_EQ(0, close(fd));
    std::string want(100000, '\0');
    want += "Z";
    EXPECT_TRUE(read_file(P(name), &s));
    EXPECT_EQ("", describe_diff(s, want)) << name << " after reopen";
    EXPECT_EQ("", describe_diff(stored(user_, "/" + name), want)) << name << " at the service";
  }
}

TEST_F(Write, PageFetchInFlightDuringAWriteDoesNotBringOldBytesBack) {
  std::string data = random_bytes(3 * 65536, 71);
  ASSERT_TRUE(write_file(P("race.bin"), data));
  // Close the mount's view of the file, then let the next fetch be slow.
  ASSERT_TRUE(Remount());
  // The fault is set after the remount and before the first read, so that the fetch this read
  // causes is the one held back for two seconds.
  tarnd_add_fault({.command = "file_pread", .action = TARND_FAULT_DELAY, .count = 3, .delay_ms = 2000});
  int reader = open(P("race.bin").c_str(), O_RDONLY);
  int writer = open(P("race.bin").c_str(), O_WRONLY);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  std::string first;
  std::thread t([&] { first = pread_all(reader, 4096, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the fetch is on its way
  // Written and closed while the reader still waits. The slow answer carries the bytes from before
  // the write; were it stored in the cache over the new ones, the file would read as old again.
  ASSERT_TRUE(pwrite_all(writer, "NEW!", 10));
  EXPECT_EQ(0, close(writer));
  t.join();
  close(reader);
  tarnd_clear_faults();
  std::string want = data;
  want.replace(10, 4, "NEW!");
  std::string s;
  // What the reader itself got is not compared, since its read overlapped the write. This read
  // starts after both have ended and so must show "NEW!" at offset 10.
  EXPECT_TRUE(read_file(P("race.bin"), &s));
  EXPECT_TRUE(s.substr(0, 64) == want.substr(0, 64)) << "old bytes came back";
  EXPECT_EQ("", describe_diff(s, want));
}

// A request's parameter as text, "" when it has none of that name.
static std::string param_of(const tarnd_request& r, const std::string& name) {
  for (const auto& kv : r.params)
    if (kv.first == name) return kv.second;
  return "";
}

// A file first opened read-only sits on a data connection of its own; then
// opened for writing, its writes go there too. A truncation by path while
// those writes wait at the service comes after them, as the caller made
// them: the file ends at the truncated size.
TEST_F(Write, TruncateByPathComesAfterWritesQueuedOnTheFilesConnection) {
  mount_options o;
  o.extra = {"--data-connections", "2"};
  ASSERT_TRUE(Remount(o));
  // Both data connections and the change stream are logged in.
  ASSERT_TRUE(poll_until([] { return tarnd_connections_open() >= 3; }, std::chrono::seconds(30)));

  // The first data connection is the one that creates files.
  tarnd_clear_requests();
  // Creating a file sends a file_open with a folderid, while opening an existing one sends a
  // fileid. That difference lets the request log tell which connection creates files.
  ASSERT_TRUE(write_file(P("probe.txt"), "probe\n"));
  uint64_t first = 0;
  for (const auto& r : tarnd_requests())
    if (r.command == "file_open" && !param_of(r, "folderid").empty()) first = r.connection;
  ASSERT_NE(0u, first);

  // Read-only opens take the data connections that are up in turn: a file
  // of each try until one is on the other connection.
  std::string data = random_bytes(100000, 81);
  std::string name;
  int reader = -1;
  uint64_t lane = 0;
  for (int i = 0; i < 200 && lane == 0; i++) {
    name = "lane" + std::to_string(i) + ".bin";
    ASSERT_TRUE(write_file(P(name), data));
    // Cleared after the file is written, so the log holds the file_open of the read-only open
    // below and not the one that created the file.
    tarnd_clear_requests();
    reader = open(P(name).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << strerror(errno);
    uint64_t on = 0;
    ASSERT_TRUE(poll_until([&] {
      for (const auto& r : tarnd_requests())
        if (r.command == "file_open" && !param_of(r, "fileid").empty()) on = r.connection;
      return on != 0;
    }));
    if (on != first) {
      // The reader is left open from here on: it is what ties the file to this connection when the
      // writer opens it. On the other branch it is closed and a new file is tried.
      lane = on;
    } else {
      close(reader);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second may still log in
    }
  }
  ASSERT_NE(0u, lane) << "no read-only open went to the second data connection";
  int writer = open(P(name).c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << strerror(errno);

  // The write is answered by the mount at once and waits at the service.
  tarnd_clear_requests();
  // (The kernel may hand the write over in more than one piece: the first
  // waits, the others queue behind it.)
  tarnd_add_fault({.command = "file_pwrite", .action = TARND_FAULT_DELAY, .count = 1, .delay_ms = 1500});
  std::string tail = random_bytes(50000, 82);
  // The file has 100000 bytes, and this appends 50000. If the truncation to 60000 overtook the
  // write, the write would stretch the file to 150000 bytes again, with a hole from 60000 to
  // 100000.
  ASSERT_TRUE(pwrite_all(writer, tail, 100000));
  // The truncation must not be sent before the service has the write, or the test would not show
  // that the two keep their order.
  ASSERT_TRUE(poll_until([] {
    for (const auto& r : tarnd_requests())
      if (r.command == "file_pwrite") return true;
    return false;
  }));
  EXPECT_EQ(0, truncate(P(name).c_str(), 60000)) << strerror(errno);
  tarnd_clear_faults();
  EXPECT_EQ(0, close(writer)) << strerror(errno);
  EXPECT_EQ(0, close(reader));

  // The service got the write, then the truncation, on the file's connection.
  std::vector<std::string> order;
  uint64_t written = 0;
  for (const auto& r : tarnd_requests()) {
    if (r.command != "file_pwrite" && r.command != "file_truncate") continue;
    EXPECT_EQ(lane, r.connection) << r.command << " on another connection than the file's";
    if (r.command == "file_pwrite") written += r.payload_length;
    // Runs of the same command count once: pwrite, pwrite, truncate gives two entries, however the
    // kernel split the write. A pwrite that came after the truncation would add a third and fail
    // the comparison.
    if (order.empty() || order.back() != r.command) order.push_back(r.command);
  }
  EXPECT_EQ((std::vector<std::string>{"file_pwrite", "file_truncate"}), order);
  // The pieces must add up to the 50000 bytes written, whatever their number.
  EXPECT_EQ(tail.size(), written);
  std::string want = data.substr(0, 60000);
  EXPECT_EQ("", describe_diff(stored(user_, "/" + name), want)) << "at the service";
  std::string s;
  EXPECT_TRUE(poll_until([&] { return read_file(P(name), &s) && s == want; }, std::chrono::seconds(30)))
      << describe_diff(s, want);
}

// ---- Errors reach the caller ---------------------------------------------------

TEST_F(Write, RefusedWriteFailsTheClose) {
  // RC_QUOTA from the service has to reach the caller as ENOSPC.
  tarnd_add_fault({.command = "file_pwrite", .action = TARND_FAULT_ERROR, .count = -1, .code = RC_QUOTA});
  int fd = open(P("full.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string data = random_bytes(100000, 1);
  // A write returns before the service answers; the refusal shows at close.
  ssize_t n = write(fd, data.data(), data.size());
  EXPECT_EQ(static_cast<ssize_t>(data.size()), n);
  int rc = close(fd);
  // errno is copied at once, because clearing the faults may change it.
  int err = errno;
  tarnd_clear_faults();
  EXPECT_EQ(-1, rc) << "a refused write reported as success";
  EXPECT_EQ(ENOSPC, err) << strerror(err);
}

TEST_F(Write, RefusedFtruncateFailsTheNextFlush) {
  ASSERT_TRUE(write_file(P("ft.bin"), std::string(5000, 'x')));
  int fd = open(P("ft.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  tarnd_add_fault({.command = "file_truncate", .action = TARND_FAULT_ERROR, .count = 1, .code = RC_QUOTA});
  int trc = ftruncate(fd, 10);
  // No flush comes between ftruncate and close, so close is the first call that can report the
  // refusal. Both results are kept and checked only after the faults are cleared.
  int rc = close(fd);
  int err = errno;
  tarnd_clear_faults();
  EXPECT_EQ(0, trc);  // answered later, like a write
  EXPECT_EQ(-1, rc) << "a refused ftruncate reported as success";
  EXPECT_EQ(ENOSPC, err) << strerror(err);
}

TEST_F(Write, RefusedTruncateByPathFailsAtOnceAndKeepsTheSize) {
  ASSERT_TRUE(write_file(P("tp.bin"), std::string(5000, 'x')));
  tarnd_add_fault({.command = "file_truncate", .action = TARND_FAULT_ERROR, .count = 1, .code = RC_QUOTA});
  errno = 0;
  // Unlike ftruncate, a truncation by path has no handle whose close could report the error later,
  // so the call itself must wait for the answer and fail.
  EXPECT_EQ(-1, truncate(P("tp.bin").c_str(), 10));
  EXPECT_EQ(ENOSPC, errno);
  tarnd_clear_faults();
  EXPECT_EQ(5000, size_of(P("tp.bin")));
  std::string s;
  EXPECT_TRUE(read_file(P("tp.bin"), &s) && s == std::string(5000, 'x'));
}

TEST_F(Write, LostDescriptorOnWriteReopensAndKeepsTheData) {
  std::string data = random_bytes(600000, 13);
  int fd = open(P("lost.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(pwrite_all(fd, data.substr(0, 300000), 0));
  // Set between the two halves of the data, so the descriptor is lost on a file that already has
  // writes behind it. The fault has a count of 1, so a repeated write can succeed.
  tarnd_add_fault({.command = "file_pwrite", .action = TARND_FAULT_ERROR, .count = 1, .code = RC_BAD_FD});
  ASSERT_TRUE(pwrite_all(fd, data.substr(300000), 300000));
  // A bad descriptor at the service is not the caller's error: close must return 0, and all 600000
  // bytes must be stored, from both before and after the fault.
  EXPECT_EQ(0, close(fd)) << strerror(errno);
  tarnd_clear_faults();
  EXPECT_EQ("", describe_diff(stored(user_, "/lost.bin"), data));
}

TEST_F(Write, ConnectionDroppedDuringALargeCopyNeverLeavesASilentShortFile) {
  std::string data = random_bytes(32 << 20, 17);
  std::atomic<bool> done{false};
  // Plain ints are enough here: the thread writes them and the test reads them only after join.
  // errno belongs to each thread, so the copying thread has to save its own.
  int rc = 0, werr = 0;
  std::thread t([&] {
    int fd = open(P("copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      rc = -1;
      werr = errno;
      done = true;
      return;
    }
    bool ok = true;
    // The 32 MiB go out in 256 pieces of 128 KiB, which gives the drop below many points at which
    // to hit the copy. The loop ends at the first piece that fails.
    for (size_t off = 0; ok && off < data.size(); off += 131072)
      ok = pwrite_all(fd, data.substr(off, 131072), static_cast<off_t>(off));
    int c = close(fd);
    rc = ok && c == 0 ? 0 : -1;
    werr = errno;
    done = true;
  });
  // Drop the connections once some of the data is out.
  poll_until([&] {
    std::string s;
    // Waits until the service holds more than 4 MiB of the 32. done ends the wait early if the
    // copy has finished or failed by then.
    return done || (tarnd_read_file(user_, "/copy.bin", &s) && s.size() > (4u << 20));
  });
  // Taken before the drop: a copy that had already ended would pass the checks below without
  // having met a lost connection.
  bool mid_copy = !done;
  tarnd_drop_connections();
  t.join();
  EXPECT_TRUE(mid_copy) << "the connections were dropped after the copy had ended";
  // One drop is within the retries of every write: the copy ends well and whole.
  EXPECT_EQ(rc, 0) << "the copy reported " << strerror(werr);
  EXPECT_EQ("", describe_diff(stored(user_, "/copy.bin"), data)) << "the file is not complete";
}

TEST_F(Write, DataIsAtTheServiceOnceCloseReturns) {
  for (int i = 0; i < 20; i++) {
    std::string name = "d" + std::to_string(i);
    // Sizes run from 1000 to 718763 bytes, each with its own seed, so both files within one page
    // and files of several pages are covered.
    std::string data = random_bytes(1000 + i * 37777, 90 + i);
    ASSERT_TRUE(write_file(P(name), data));
    EXPECT_EQ("", describe_diff(stored(user_, "/" + name), data)) << name;
  }
}

// ---- A model of several files under random operations ---------------------------

// Steps per thread: TARN_MODEL_OPS for a longer run on demand.
static int model_ops() {
  const char* v = getenv("TARN_MODEL_OPS");
  int n = v ? atoi(v) : 0;
  // An unset variable, text that is not a number, zero and negative values all give 7000.
  return n > 0 ? n : 7000;
}

TEST_F(Write, RandomOperationsAgreeWithAModel) {
  const int kFiles = 3, kThreads = 3, kOps = model_ops();
  std::vector<std::string> model(kFiles);
  std::vector<std::mutex> locks(kFiles);
  for (int f = 0; f < kFiles; f++) ASSERT_TRUE(write_file(P("model" + std::to_string(f)), ""));
  std::atomic<int> failures{0};
  std::mutex report_lock;
  std::string report;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(report_lock);
    // Every failure is counted but only the first ten are described, which keeps the report short.
    // The lock is needed because all the workers append to one string.
    if (failures++ < 10) report += what + "\n";
  };
  auto worker = [&](int t) {
    // Seeds are fixed for each thread (977, 1008, 1039), so each worker makes the same choices on
    // every run and a failing step can be repeated.
    uint64_t x = 977 + t * 31;
    auto rnd = [&](uint64_t n) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The high bits are used because the low bits of such a generator repeat after short cycles.
      // n of 0 gives 0 instead of a division by zero.
      return n ? (x >> 33) % n : 0;
    };
    int f = t % kFiles;  // each thread owns one file, so the model is exact
    std::string path = P("model" + std::to_string(f));
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return fail("open");
    // A second handle that only reads: what the first one wrote must show
    // through it at once.
    int rfd = open(path.c_str(), O_RDONLY);
    if (rfd < 0) return fail("open for reading");
    for (int i = 0; i < kOps; i++) {
      std::lock_guard<std::mutex> g(locks[f]);
      std::string& m = model[f];
      // Of ten draws three write, one truncates by handle, one by path, one reopens a handle, and
      // the remaining four read and compare.
      switch (rnd(10)) {
        case 0:
        case 1:
        case 2: {
          size_t off = rnd(400000), len = 1 + rnd(150000);
          std::string d = random_bytes(len, x);
          if (!pwrite_all(fd, d, static_cast<off_t>(off))) return fail("pwrite " + std::to_string(i));
          // The model has to grow first, since replace throws when off lies past the end. With 100
          // bytes and a write of 50 at 200, it becomes 250 long with zeros from 100 to 199, as the
          // hole in the file reads.
          if (m.size() < off + len) m.resize(off + len, '\0');
          m.replace(off, len, d);
          break;
        }
        case 3: {
          size_t to = rnd(450000);
          if (ftruncate(fd, static_cast<off_t>(to)) != 0) return fail("ftruncate " + std::to_string(i));
          m.resize(to, '\0');
          break;
        }
        case 4: {
          size_t to = rnd(450000);
          if (truncate(path.c_str(), static_cast<off_t>(to)) != 0)
            return fail("truncate " + std::to_string(i) + ": " + strerror(errno));
          m.resize(to, '\0');
          break;
        }
        case 5: {
          // h refers to the variable itself, so the reopened descriptor takes the place of the
          // closed one. Its address tells which of the two it is, and so which mode to open with.
          int& h = rnd(2) ? fd : rfd;
          // Checked because a write refused by the service is reported only when a handle is
          // closed.
          if (close(h) != 0) return fail("close " + std::to_string(i) + ": " + strerror(errno));
          h = open(path.c_str(), &h == &fd ? O_RDWR : O_RDONLY);
          if (h < 0) return fail("reopen");
          break;
        }
        default: {
          // The offset may lie up to 999 bytes past the end, where the read must return nothing.
          // The length may run past the end too; substr then stops there, as pread_all does.
          size_t off = rnd(m.size() + 1000), len = 1 + rnd(200000);
          std::string got = pread_all(rnd(2) ? fd : rfd, len, static_cast<off_t>(off));
          std::string want = off < m.size() ? m.substr(off, len) : "";
          if (got != want) {
            // The message gives sizes and the offset, not contents. The thread stops after it, as
            // later steps would only repeat the same difference.
            fail("step " + std::to_string(i) + ": read " + std::to_string(got.size()) + " at " +
                 std::to_string(off) + ", model has " + std::to_string(want.size()) + " (file " +
                 std::to_string(m.size()) + ")");
            close(fd);
            close(rfd);
            return;
          }
        }
      }
    }
    if (close(rfd) != 0) fail("final close of the reader");
    if (close(fd) != 0) fail("final close");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load()) << report;
  // The models are read without their locks here, as all the workers have been joined. Each file
  // is checked through the mount and at the service, so a write that reached only the cache is
  // found.
  for (int f = 0; f < kFiles; f++) {
    std::string name = "model" + std::to_string(f), s;
    EXPECT_TRUE(read_file(P(name), &s));
    EXPECT_EQ("", describe_diff(s, model[f])) << name;
    EXPECT_EQ("", describe_diff(stored(user_, "/" + name), model[f])) << name << " at the service";
  }
}
