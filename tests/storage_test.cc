// End-to-end storage failures: tarnd's data directory is a small tmpfs
// (mounted in this test's private mount namespace) that Alice fills through
// a real mount of mount.tarn and Bob through direct requests. On the full
// disk every kind of change but a delete fails with an error and changes
// nothing, and deletes go through; once
// the file system grows again tarnd serves on without a restart; and after a
// restart exactly what was acknowledged is there, with no id handed out
// twice.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "lib/binapi/result_codes.h"
#include "service/tarnd.h"
#include "tests/mount_fixture.h"
#include "tests/wire_client.h"

namespace {

wparam S(const char* n, const std::string& v) { return wire_str(n, v); }
wparam N(const char* n, uint64_t v) { return wire_num(n, v); }

// Writes bytes to a file through the mount (appending, or creating it anew)
// and syncs it: 0, or the errno of the first step that failed.
int put(const std::string& path, const std::string& bytes, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return errno;
  int err = 0;
  size_t done = 0;
  while (!err && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

std::string stored(const std::string& user, const std::string& path) {
  std::string s;
  return tarnd_read_file(user, path, &s) ? s : "<missing>";
}

// Everything of an account that tarnd shows: each path with its kind and,
// for a file, its bytes' digest.
std::string account_text(const std::string& user, const std::string& dir = "/") {
  std::string out;
  for (const std::string& n : tarnd_list(user, dir)) {
    std::string p = (dir == "/" ? "" : dir) + "/" + n;
    if (tarnd_stat(user, p) == 1) {
      out += p + "/\n" + account_text(user, p);
    } else {
      out += p + " " + md5_hex(stored(user, p)) + "\n";
    }
  }
  return out;
}

class FullDisk : public TarnMount {
 protected:
  static void SetUpTestSuite() {
    // The service's data directory lives on this file system from its start.
    ASSERT_EQ(0, sh("mkdir -p " + shq(e2e_data_dir())));
    ASSERT_EQ(0, mount("tmpfs", e2e_data_dir().c_str(), "tmpfs", 0, "size=3m,mode=0700")) << strerror(errno);
  }
  static void Grow() {
    ASSERT_EQ(0, mount("tmpfs", e2e_data_dir().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"))
        << strerror(errno);
  }

  void SetUp() override {
    TarnMount::SetUp();
    if (HasFatalFailure()) return;
    bob_user_ = user_ + "-bob";
    ASSERT_EQ(0, tarnd_add_user(e2e_data_dir(), bob_user_, "pw-bob", 1ull << 40));
    ASSERT_TRUE(LoginBob());
  }
  bool LoginBob() {
    return bob_.connect_to() && bob_.login(tarnd_new_token(e2e_data_dir(), bob_user_)) == 0;
  }
  // Bob's file with bytes, closed: its id, or 0.
  uint64_t BobFile(const std::string& name, const std::string& bytes) {
    wval o = bob_.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", name)});
    if (o.num_of("result", 1) != 0) return 0;
    uint64_t fd = o.num_of("fd");
    if (bob_.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes) != 0) return 0;
    if (bob_.rc("file_close", {N("fd", fd)}) != 0) return 0;
    return o.num_of("fileid");
  }
  // What both accounts hold, with their quota use.
  std::string Both() {
    wire_client c;
    c.connect_to();
    c.login(token_);
    return account_text(user_) + "alice used " + std::to_string(c.call("userinfo", {}).num_of("usedquota")) +
           "\n--\n" + account_text(bob_user_) + "bob used " +
           std::to_string(bob_.call("userinfo", {}).num_of("usedquota")) + "\n";
  }
  // An account's whole history, from 0.
  std::vector<wval> History(wire_client* c) {
    std::vector<wval> all;
    uint64_t pos = 0;
    for (;;) {
      wval r = c->call("diff", {N("diffid", pos), S("timeformat", "timestamp")});
      EXPECT_EQ(0u, r.num_of("result", 1));
      const wval* e = r.get("entries");
      if (!e || e->items.empty()) return all;
      all.insert(all.end(), e->items.begin(), e->items.end());
      pos = r.num_of("diffid");
    }
  }
  // The size of a file as the history tells other clients.
  uint64_t RecordedSize(wire_client* c, uint64_t fileid) {
    uint64_t size = ~0ull;
    for (const wval& e : History(c)) {
      const wval* m = e.get("metadata");
      if (m && m->num_of("fileid", 0) == fileid && e.str_of("event") != "deletefile") size = m->num_of("size");
    }
    return size;
  }

  std::string bob_user_;
  wire_client bob_;
};

TEST_F(FullDisk, ChangesFailCleanlyAndEverythingAcknowledgedStays) {
  ASSERT_TRUE(Mount());
  // Before the disk fills.
  ASSERT_EQ(0, mkdir(P("/a").c_str(), 0755));
  ASSERT_EQ(0, put(P("/a/f1"), "first file", false));
  ASSERT_EQ(0, put(P("/keep"), "kept bytes", false));
  ASSERT_EQ(0, mkdir(P("/empty").c_str(), 0755));
  ASSERT_EQ(0, put(P("/doomed"), "deleted before the disk fills", false));
  ASSERT_EQ(0, unlink(P("/doomed").c_str()));
  ASSERT_NE(0u, BobFile("bob1", "bob's first"));
  // Bob writes a file whose descriptor he closes only once the disk is full.
  wval open_late = bob_.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", "late")});
  ASSERT_EQ(0u, open_late.num_of("result", 1));
  std::string late_bytes = "acknowledged before the disk filled";
  ASSERT_EQ(0u, bob_.rc("file_pwrite", {N("fd", open_late.num_of("fd")), N("offset", 0)}, &late_bytes));

  wval o = bob_.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", "bobbig")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  uint64_t bigfd = o.num_of("fd");

  // Alice fills the disk through the mount: the write that does not fit
  // fails with ENOSPC, at a write, the fsync or the close.
  EXPECT_EQ(ENOSPC, put(P("/big"), random_bytes(8 << 20, 7), false));
  // Bob fills what is left through direct requests, bytes first, then the
  // database's room.
  std::string chunk(64 << 10, 'b');
  uint64_t off = 0, rc = 0;
  for (int i = 0; i < 200 && (rc = bob_.rc("file_pwrite", {N("fd", bigfd), N("offset", off)}, &chunk)) == 0; i++)
    off += chunk.size();
  EXPECT_EQ(RC_QUOTA, rc);
  // Then the rest of the room, in smaller and smaller pieces: what is left
  // after the mount's refused writes depends on how the kernel cut them.
  for (size_t size = chunk.size() / 2; size >= 1; size /= 2) {
    std::string piece(size, 'b');
    for (int i = 0; i < 64 && bob_.rc("file_pwrite", {N("fd", bigfd), N("offset", off)}, &piece) == 0; i++)
      off += size;
  }
  std::map<std::string, std::string> bob_acked;  // what Bob saw acknowledged while filling
  for (int i = 0; i < 200; i++) {
    std::string name = "fill" + std::to_string(i);
    if (bob_.rc("createfolder", {N("folderid", 0), S("name", name)}) != 0) break;
    bob_acked[name] = "folder";
  }
  ASSERT_EQ(RC_QUOTA, bob_.rc("createfolder", {N("folderid", 0), S("name", "one more")}));
  // What the service holds now is what it acknowledged.
  std::string before = Both();

  // Each kind of change, through the mount and directly: an error, and no
  // trace of it.
  EXPECT_NE(0, mkdir(P("/new").c_str(), 0755));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(ENOSPC, put(P("/newfile"), "x", false));
  EXPECT_EQ(ENOSPC, put(P("/keep"), " and more", true));
  EXPECT_NE(0, rename(P("/keep").c_str(), P("/kept").c_str()));
  uint64_t bob1 = 0;
  {
    wval ob = bob_.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "bob1")});
    bob1 = ob.num_of("fileid");
    EXPECT_EQ(0u, bob_.rc("file_close", {N("fd", ob.num_of("fd"))}));
  }
  std::string more = "more";
  struct direct {
    const char* what;
    std::vector<wparam> params;
    const std::string* payload;
  } directs[] = {
      {"createfolder", {N("folderid", 0), S("name", "nf")}, nullptr},
      {"file_open", {N("flags", 0x41), N("folderid", 0), S("name", "nfile")}, nullptr},
      {"file_pwrite", {N("fd", bigfd), N("offset", off)}, &more},
      {"renamefile", {N("fileid", bob1), S("topath", "/bob2")}, nullptr},
      {"file_close", {N("fd", open_late.num_of("fd"))}, nullptr},
  };
  for (const direct& d : directs) EXPECT_EQ(RC_QUOTA, bob_.rc(d.what, d.params, d.payload)) << d.what;
  EXPECT_EQ(before, Both());
  EXPECT_TRUE(WaitMirror());
  struct stat st;
  EXPECT_NE(0, stat(P("/new").c_str(), &st));
  EXPECT_NE(0, stat(P("/newfile").c_str(), &st));
  EXPECT_EQ("kept bytes", stored(user_, "/keep"));

  // Deletes go through on the full disk, through the mount and directly
  // (the service keeps a reserve for them); what they free is too little
  // for anything else, which stays refused.
  EXPECT_EQ(0, rmdir(P("/empty").c_str())) << strerror(errno);
  EXPECT_EQ(0u, bob_.rc("deletefile", {N("fileid", bob1)}));
  EXPECT_EQ(RC_QUOTA, bob_.rc("createfolder", {N("folderid", 0), S("name", "nf")}));
  EXPECT_EQ(RC_QUOTA, bob_.rc("file_pwrite", {N("fd", bigfd), N("offset", off)}, &more));
  EXPECT_TRUE(WaitMirror());
  EXPECT_NE(0, stat(P("/empty").c_str(), &st));

  // Space returns: tarnd serves on, no restart. The close that could not be
  // recorded is recorded with the next change.
  EXPECT_EQ(0u, RecordedSize(&bob_, open_late.num_of("fileid")));
  Grow();
  ASSERT_EQ(0, mkdir(P("/after").c_str(), 0755));
  EXPECT_EQ(late_bytes, stored(bob_user_, "/late"));
  EXPECT_EQ(late_bytes.size(), RecordedSize(&bob_, open_late.num_of("fileid")));
  // A file made after the disk was full, written and closed, is not emptied
  // by the next file made, which gets an id of its own.
  uint64_t a1 = BobFile("after1", "written after space returned");
  uint64_t a2 = BobFile("after2", "");
  EXPECT_NE(0u, a1);
  EXPECT_NE(a1, a2);
  EXPECT_EQ("written after space returned", stored(bob_user_, "/after1"));
  ASSERT_EQ(0, put(P("/after/f2"), "alice after", false));
  ASSERT_EQ(0, rename(P("/a/f1").c_str(), P("/after/f1").c_str()));
  ASSERT_EQ(0, put(P("/after/f1"), " and more", true));
  ASSERT_EQ(0, unlink(P("/big").c_str()));
  std::string acknowledged = Both();

  // After a restart, exactly what was acknowledged.
  Unmount();
  tarnd_stop();
  tarnd_config cfg;
  cfg.data_dir = e2e_data_dir();
  ASSERT_TRUE(tarnd_start(cfg));
  ASSERT_TRUE(LoginBob());
  EXPECT_EQ(acknowledged, Both());
  EXPECT_EQ("kept bytes", stored(user_, "/keep"));
  EXPECT_EQ("first file and more", stored(user_, "/after/f1"));
  EXPECT_EQ("alice after", stored(user_, "/after/f2"));
  EXPECT_EQ(0, tarnd_stat(user_, "/doomed"));
  for (auto& [name, kind] : bob_acked) EXPECT_EQ(1, tarnd_stat(bob_user_, "/" + name)) << name;
  ASSERT_TRUE(Mount());
  std::string keep;
  EXPECT_TRUE(read_file(P("/keep"), &keep));
  EXPECT_EQ("kept bytes", keep);
  EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), names_in(P("/after")));

  // No id was handed out twice, within an account or across the two.
  wire_client alice;
  ASSERT_TRUE(alice.connect_to());
  ASSERT_EQ(0u, alice.login(token_));
  std::multiset<uint64_t> files, folders;
  for (wire_client* c : {&alice, &bob_})
    for (const wval& e : History(c)) {
      if (e.str_of("event") == "createfile") files.insert(e.get("metadata")->num_of("fileid"));
      if (e.str_of("event") == "createfolder") folders.insert(e.get("metadata")->num_of("folderid"));
    }
  for (uint64_t id : files) EXPECT_EQ(1u, files.count(id)) << "file id " << id;
  for (uint64_t id : folders) EXPECT_EQ(1u, folders.count(id)) << "folder id " << id;
}

}  // namespace
