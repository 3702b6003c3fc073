// Storage tests of tarnd: changes whose database steps fail leave nothing
// behind (memory, rows, history, quota, content files), ids never repeat,
// accounts stay apart, a payload cut short costs only what arrived, the
// history stays bounded and its compaction keeps every client right, and
// the data directory must be private. A server runs in the test process; the
// requests go through the service's own wire encoder (tests/wire_client.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/store.h"
#include "service/tarnd.h"
#include "tests/wire_client.h"

namespace {

wparam S(const char* n, const std::string& v) { return wire_str(n, v); }
wparam N(const char* n, uint64_t v) { return wire_num(n, v); }

const char* kPassword = "pw";

std::string make_tmpdir() {
  char t[] = "/tmp/storetest.XXXXXX";
  return mkdtemp(t);
}

bool write_local(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// ---- What a client builds from the history ----------------------------------

struct mnode {
  uint64_t parent = 0;
  std::string name;
  uint64_t size = 0, hash = 0;
  bool operator==(const mnode&) const = default;
};

// A client's mirror, built as the daemon's change stream builds it: nodes
// found by id, a create under an unknown parent dropped, a folder's removal
// taking its subtree along.
struct mtree {
  std::map<uint64_t, mnode> folders, files;
  bool operator==(const mtree&) const = default;

  bool has_folder(uint64_t id) const { return id == 0 || folders.count(id) > 0; }
  void drop_subtree(uint64_t id) {
    folders.erase(id);
    for (auto it = files.begin(); it != files.end();) it = it->second.parent == id ? files.erase(it) : std::next(it);
    std::vector<uint64_t> subs;
    for (auto& [fid, f] : folders)
      if (f.parent == id) subs.push_back(fid);
    for (uint64_t sub : subs) drop_subtree(sub);
  }
  void apply(const wval& e) {
    const wval* m = e.get("metadata");
    if (!m) return;
    std::string ev = e.str_of("event");
    if (const wval* d = m->get("deletedfileid")) files.erase(d->n);
    uint64_t parent = m->num_of("parentfolderid");
    if (ev == "createfolder") {
      if (has_folder(parent)) folders[m->num_of("folderid")] = mnode{parent, m->str_of("name")};
    } else if (ev == "createfile") {
      if (has_folder(parent))
        files[m->num_of("fileid")] = mnode{parent, m->str_of("name"), m->num_of("size"), m->num_of("hash")};
    } else if (ev == "modifyfile" || ev == "modifyfolder") {
      bool file = ev == "modifyfile";
      auto& table = file ? files : folders;
      auto it = table.find(m->num_of(file ? "fileid" : "folderid"));
      if (it == table.end()) return;
      it->second.name = m->str_of("name");
      if (file) {
        it->second.size = m->num_of("size");
        it->second.hash = m->num_of("hash");
      }
      if (m->get("parentfolderid") && has_folder(parent)) it->second.parent = parent;
    } else if (ev == "deletefolder") {
      drop_subtree(m->num_of("folderid"));
    } else if (ev == "deletefile") {
      files.erase(m->num_of("fileid"));
    }
  }
  std::string text() const {
    std::ostringstream o;
    for (auto& [id, f] : folders) o << "d" << id << " in " << f.parent << " " << f.name << "\n";
    for (auto& [id, f] : files)
      o << "f" << id << " in " << f.parent << " " << f.name << " " << f.size << " " << f.hash << "\n";
    return o.str();
  }
};

uint64_t user_id(const std::string& user) { return store_find_user(server_store(), user); }

// The account's tree as the server holds it in memory.
mtree server_tree(const std::string& user) {
  store* s = server_store();
  uint64_t uid = user_id(user);
  mtree t;
  tarn_lock_guard g(s->mu);
  account* a = store_account(s, uid);
  for (auto& [id, f] : a->folders)
    if (id != 0) t.folders[id] = mnode{f.parent, f.name};
  for (auto& [id, f] : a->files)
    t.files[id] = mnode{f.parent, f.name, f.c ? content_size(f.c.get()) : f.size, f.hash};
  return t;
}

// Pulls the history after *pos into the tree until nothing is left; the
// last "result" (0, or 2011 for a position compacted away).
uint64_t pull(wire_client* c, uint64_t* pos, mtree* t, std::vector<wval>* seen = nullptr,
              uint64_t limit = 7) {
  for (;;) {
    wval r = c->call("diff", {N("diffid", *pos), N("limit", limit), S("timeformat", "timestamp")});
    uint64_t rc = r.num_of("result", lost_connection);
    const wval* e = r.get("entries");
    if (rc != 0 || !e) return rc;
    if (e->items.empty()) return 0;
    for (const wval& x : e->items) {
      t->apply(x);
      if (seen) seen->push_back(x);
    }
    *pos = r.num_of("diffid");
  }
}

// ---- Everything a change could leave behind -----------------------------------

// The account's rows; with `trash`, also the content files waiting to go
// (a restart removes them).
std::string db_text(const std::string& dir, uint64_t uid, bool trash) {
  sqlite3* db = nullptr;
  std::ostringstream o;
  if (sqlite3_open_v2((dir + "/tarnd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "no database";
  }
  const char* queries[] = {
      "SELECT folderid, parentid, name, created, modified FROM folders WHERE userid=?1 ORDER BY 1",
      "SELECT fileid, parentid, name, created, modified, size, hash, dirty FROM files WHERE userid=?1 ORDER BY 1",
      "SELECT diffid, hex(entry) FROM history WHERE userid=?1 ORDER BY 1",
      "SELECT fileid FROM trash ORDER BY 1",
      "SELECT floor, snap_lo, snap_hi, bridge_hi FROM compaction WHERE userid=?1",
  };
  for (const char* q : queries) {
    if (!trash && strstr(q, "trash")) continue;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q, -1, &st, nullptr);
    if (strstr(q, "?1")) sqlite3_bind_int64(st, 1, static_cast<int64_t>(uid));
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const unsigned char* t = sqlite3_column_text(st, i);
        o << (t ? reinterpret_cast<const char*>(t) : "null") << "|";
      }
      o << "\n";
    }
    sqlite3_finalize(st);
    o << "--\n";
  }
  sqlite3_close(db);
  return o.str();
}

std::string content_text(const std::string& dir) {
  std::vector<std::string> lines;
  if (DIR* d = opendir((dir + "/content").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat sb;
      stat((dir + "/content/" + n).c_str(), &sb);
      lines.push_back(n + ":" + std::to_string(sb.st_size));
    }
    closedir(d);
  }
  std::sort(lines.begin(), lines.end());
  std::string o;
  for (auto& l : lines) o += l + "\n";
  return o;
}

// The account as memory, the database and the content folder hold it.
std::string state_of(const std::string& dir, const std::string& user, bool trash = true) {
  store* s = server_store();
  uint64_t uid = user_id(user);
  std::ostringstream o;
  {
    tarn_lock_guard g(s->mu);
    account* a = store_account(s, uid);
    o << "used=" << a->used.load() << " head=" << a->head << " live=" << a->live << " floor=" << a->floor
      << " snap=" << a->snap_lo << "-" << a->snap_hi << "\n";
    std::map<uint64_t, std::string> lines;
    for (auto& [id, f] : a->folders) {
      std::string l = std::to_string(f.parent) + " " + f.name + " " + std::to_string(f.modified) + " [";
      for (auto& [n, ch] : f.children) l += n + (ch.is_folder ? "/" : "") + std::to_string(ch.id) + ",";
      lines[id] = l + "]";
    }
    for (auto& [id, l] : lines) o << "d" << id << " " << l << "\n";
    lines.clear();
    for (auto& [id, f] : a->files) {
      uint64_t size = f.c ? content_size(f.c.get()) : f.size;
      bool dirty = f.c && f.c->dirty;
      lines[id] = std::to_string(f.parent) + " " + f.name + " " + std::to_string(size) + " " +
                  std::to_string(f.hash) + " " + std::to_string(f.modified) + (dirty ? " dirty" : "");
    }
    for (auto& [id, l] : lines) o << "f" << id << " " << l << "\n";
  }
  return o.str() + db_text(dir, uid, trash) + content_text(dir);
}

// ---- Fixture ----------------------------------------------------------------

class Storage : public ::testing::Test {
 protected:
  std::string dir;
  uint64_t history_min = 10000;
  wire_client alice, bob;

  void SetUp() override {
    dir = make_tmpdir() + "/data";
    ASSERT_EQ(0, tarnd_add_user(dir, "alice", kPassword, 1ull << 40));
    ASSERT_EQ(0, tarnd_add_user(dir, "bob", kPassword, 1ull << 40));
    Start();
  }
  void TearDown() override {
    tarnd_fail_store(0, 0);
    tarnd_stop();
  }
  void Start() {
    tarnd_config cfg;
    cfg.data_dir = dir;
    cfg.history_min = history_min;
    ASSERT_TRUE(tarnd_start(cfg));
    ASSERT_TRUE(alice.connect_to());
    ASSERT_EQ(0u, alice.login(tarnd_new_token(dir, "alice")));
    ASSERT_TRUE(bob.connect_to());
    ASSERT_EQ(0u, bob.login(tarnd_new_token(dir, "bob")));
  }
  void Restart() {
    tarnd_stop();
    Start();
  }
  std::string State(bool trash = true) { return state_of(dir, "alice", trash); }

  uint64_t Folder(wire_client* c, uint64_t parent, const std::string& name) {
    wval r = c->call("createfolder", {N("folderid", parent), S("name", name)});
    EXPECT_EQ(0u, r.num_of("result", 1)) << name;
    const wval* m = r.get("metadata");
    return m ? m->num_of("folderid") : 0;
  }
  // Opens (0x41: creating) a file in the root; its fd, *id its fileid.
  uint64_t Open(wire_client* c, const std::string& name, uint64_t flags = 0x41, uint64_t* id = nullptr) {
    wval o = c->call("file_open", {N("flags", flags), N("folderid", 0), S("name", name)});
    EXPECT_EQ(0u, o.num_of("result", 1)) << name;
    if (id) *id = o.num_of("fileid");
    return o.num_of("fd");
  }
  uint64_t File(wire_client* c, const std::string& name, const std::string& bytes) {
    uint64_t id;
    uint64_t fd = Open(c, name, 0x41, &id);
    if (!bytes.empty()) {
      EXPECT_EQ(0u, c->rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes));
    }
    EXPECT_EQ(0u, c->rc("file_close", {N("fd", fd)}));
    return id;
  }
};

// ---- Failed changes ---------------------------------------------------------

// One kind of change: `setup` makes what it needs (step k of the loop
// below, so that a change that uses something up can take a fresh one),
// `run` makes the change and gives its "result".
struct change_case {
  const char* name;
  std::function<void(unsigned k)> setup;
  std::function<uint64_t(unsigned k)> run;
};

// Fails each database step of each change in turn (the 1st, the 2nd, ...,
// until the change has no step left to fail and succeeds): every failure
// answers the disk's code and leaves the account exactly as it was.
TEST_F(Storage, AChangeWhoseStepFailsLeavesNothingBehind) {
  std::string src = make_tmpdir();
  ASSERT_EQ(0, mkdir((src + "/in").c_str(), 0700));
  ASSERT_TRUE(write_local(src + "/in/a", "alpha"));
  ASSERT_TRUE(write_local(src + "/b", std::string(3000, 'b')));
  uint64_t fd = 0, id = 0, id2 = 0, folder = 0, folder2 = 0;
  std::string bytes(5000, 'w');
  auto open_written = [&](unsigned k) {
    fd = Open(&alice, "w" + std::to_string(k));
    ASSERT_EQ(0u, alice.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes));
  };
  change_case cases[] = {
      {"createfolder", [](unsigned) {},
       [&](unsigned) { return alice.rc("createfolder", {N("folderid", 0), S("name", "made")}); }},
      {"create a file", [](unsigned) {},
       [&](unsigned) {
         wval o = alice.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", "new")});
         if (o.num_of("result", 1) == 0) alice.rc("file_close", {N("fd", o.num_of("fd"))});
         return o.num_of("result", 1);
       }},
      {"first write of a file", [&](unsigned k) { fd = Open(&alice, "fw" + std::to_string(k)); },
       [&](unsigned) { return alice.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes); }},
      {"close after writes", open_written,
       [&](unsigned) { return alice.rc("file_close", {N("fd", fd)}); }},
      {"truncate to grow", open_written,
       [&](unsigned) { return alice.rc("file_truncate", {N("fd", fd), N("length", 1 << 20)}); }},
      {"truncate to cut",
       [&](unsigned k) {
         File(&alice, "cut" + std::to_string(k), bytes);
         fd = Open(&alice, "cut" + std::to_string(k), 0);
       },
       [&](unsigned) { return alice.rc("file_truncate", {N("fd", fd), N("length", 10)}); }},
      {"open with O_TRUNC", [&](unsigned k) { File(&alice, "ot" + std::to_string(k), bytes); },
       [&](unsigned k) {
         wval o = alice.call("file_open", {N("flags", 0x200), N("folderid", 0), S("name", "ot" + std::to_string(k))});
         if (o.num_of("result", 1) == 0) alice.rc("file_close", {N("fd", o.num_of("fd"))});
         return o.num_of("result", 1);
       }},
      {"renamefile", [&](unsigned k) { if (k == 1) id = File(&alice, "r", "rr"); },
       [&](unsigned) { return alice.rc("renamefile", {N("fileid", id), S("topath", "/r2")}); }},
      {"renamefile onto a file",
       [&](unsigned k) {
         if (k > 1) return;
         id = File(&alice, "ra", "a");
         id2 = File(&alice, "rb", "bb");
       },
       [&](unsigned) { return alice.rc("renamefile", {N("fileid", id), S("topath", "/rb")}); }},
      {"renamefolder", [&](unsigned k) { if (k == 1) folder = Folder(&alice, 0, "fa"); },
       [&](unsigned) { return alice.rc("renamefolder", {N("folderid", folder), S("topath", "/fa2")}); }},
      {"renamefolder onto an empty folder",
       [&](unsigned k) {
         if (k > 1) return;
         folder = Folder(&alice, 0, "fx");
         folder2 = Folder(&alice, 0, "fy");
       },
       [&](unsigned) { return alice.rc("renamefolder", {N("folderid", folder), S("topath", "/fy")}); }},
      {"deletefile", [&](unsigned k) { if (k == 1) id = File(&alice, "del", "gone soon"); },
       [&](unsigned) { return alice.rc("deletefile", {N("fileid", id)}); }},
      {"deletefolder", [&](unsigned k) { if (k == 1) folder = Folder(&alice, 0, "deld"); },
       [&](unsigned) { return alice.rc("deletefolder", {N("folderid", folder)}); }},
      {"share entry", [](unsigned) {},
       [&](unsigned) {
         return static_cast<uint64_t>(tarnd_remote_share_event("alice", "requestsharein", {{"sharename", "x"}}, {}));
       }},
      {"import", [](unsigned) {},
       [&](unsigned) { return static_cast<uint64_t>(tarnd_import(dir, "alice", src) == 0 ? 0 : RC_QUOTA); }},
  };
  for (int err : {ENOSPC, EIO}) {
    uint64_t want = err == ENOSPC ? RC_QUOTA : RC_STORAGE_FAILED;
    for (change_case& c : cases) {
      if (err == EIO && std::string(c.name) == "import") continue;  // the import says only -1
      unsigned k = 1;
      for (;; k++) {
        ASSERT_LT(k, 40u) << c.name << " never succeeds";
        c.setup(k);
        std::string before = State();
        tarnd_fail_store(k, err);
        uint64_t rc = c.run(k);
        tarnd_fail_store(0, 0);
        if (rc == 0) break;
        EXPECT_EQ(want, rc) << c.name << ", step " << k << " failing";
        EXPECT_EQ(before, State()) << c.name << ", step " << k << " failing";
      }
      EXPECT_GT(k, 1u) << c.name << " has no database step";
      // Tidy up what the successful run left open, and make the next
      // case's changes start from a clean slate.
      if (std::string(c.name) == "first write of a file" || std::string(c.name).rfind("truncate", 0) == 0) {
        EXPECT_EQ(0u, alice.rc("file_close", {N("fd", fd)}));
      }
      if (err == ENOSPC) {
        // The changes that did go through are real: they survive a restart.
        std::string now = State(false);
        Restart();
        EXPECT_EQ(now, State(false)) << "after " << c.name;
      }
    }
    // Make room for the second pass.
    for (const std::string& n : tarnd_list("alice", "/"))
      if (tarnd_stat("alice", "/" + n) == 2) {
        ASSERT_EQ(0, tarnd_remote_delete("alice", "/" + n));
      }
    for (const char* n : {"made", "fa2", "fy", "in/a", "in"}) tarnd_remote_delete("alice", std::string("/") + n);
  }
  (void)id2;
  (void)folder2;
}

// A close whose change cannot be recorded answers the disk's code; the
// bytes are kept, and the change is recorded with the next change that goes
// through, so other clients see it without a restart.
TEST_F(Storage, AnUnrecordedCloseIsRecordedLater) {
  uint64_t id;
  uint64_t fd = Open(&alice, "late", 0x41, &id);
  std::string bytes = "written before the disk filled";
  ASSERT_EQ(0u, alice.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes));
  tarnd_fail_store(1, ENOSPC);
  EXPECT_EQ(RC_QUOTA, alice.rc("file_close", {N("fd", fd)}));
  tarnd_fail_store(0, 0);
  wire_client watcher;
  ASSERT_TRUE(watcher.connect_to());
  ASSERT_EQ(0u, watcher.login(tarnd_new_token(dir, "alice")));
  mtree seen;
  uint64_t pos = 0;
  ASSERT_EQ(0u, pull(&watcher, &pos, &seen));
  EXPECT_EQ(0u, seen.files[id].size);
  Folder(&bob, 0, "any change that goes through");
  ASSERT_EQ(0u, pull(&watcher, &pos, &seen));
  EXPECT_EQ(bytes.size(), seen.files[id].size);
  EXPECT_EQ(server_tree("alice"), seen);
  std::string got;
  ASSERT_TRUE(tarnd_read_file("alice", "/late", &got));
  EXPECT_EQ(bytes, got);
}

// Ids handed out never come back: not after failed changes, not after a
// restart, not in another account; a content file left without a row (a
// crash before a commit) is neither taken over nor kept.
TEST_F(Storage, IdsNeverRepeatAndAccountsStayApart) {
  std::set<uint64_t> folders, files;
  std::map<uint64_t, std::string> alice_bytes;  // fileid -> content
  std::vector<uint64_t> bob_files;
  for (int round = 0; round < 24; round++) {
    wire_client* c = round % 2 ? &bob : &alice;
    tarnd_fail_store(round % 3 == 0 ? 0 : static_cast<unsigned>(1 + round % 4), ENOSPC);
    wval r = c->call("createfolder", {N("folderid", 0), S("name", "d" + std::to_string(round))});
    if (r.num_of("result", 1) == 0) {
      EXPECT_TRUE(folders.insert(r.get("metadata")->num_of("folderid")).second);
    }
    tarnd_fail_store(round % 3 == 1 ? 0 : static_cast<unsigned>(1 + round % 5), ENOSPC);
    wval o = c->call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", "f" + std::to_string(round))});
    tarnd_fail_store(0, 0);
    if (o.num_of("result", 1) == 0) {
      uint64_t id = o.num_of("fileid");
      EXPECT_TRUE(files.insert(id).second) << "file id " << id << " handed out twice";
      std::string bytes = "round " + std::to_string(round);
      EXPECT_EQ(0u, c->rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &bytes));
      EXPECT_EQ(0u, c->rc("file_close", {N("fd", o.num_of("fd"))}));
      if (c == &alice)
        alice_bytes[id] = bytes;
      else
        bob_files.push_back(id);
    }
    if (round == 11) Restart();
  }
  EXPECT_GE(files.size(), 8u);
  // A content file that no row names, where the next file id points (left by
  // a crash before a commit): the new file does not take its bytes over.
  uint64_t next;
  {
    store* s = server_store();
    tarn_lock_guard g(s->mu);
    next = s->next_fileid;
  }
  std::string orphan = dir + "/content/" + std::to_string(next);
  ASSERT_TRUE(write_local(orphan, "left by a crash"));
  chmod(orphan.c_str(), 0600);
  uint64_t id;
  Open(&alice, "after orphan", 0x41, &id);
  EXPECT_TRUE(files.insert(id).second);
  std::string got;
  ASSERT_TRUE(tarnd_read_file("alice", "/after orphan", &got));
  EXPECT_EQ("", got);

  // Each account reads only its own bytes, and cannot reach the other's
  // files, folders or descriptors by id, descriptor or path.
  for (auto& [fid, bytes] : alice_bytes) {
    wval o = alice.call("file_open", {N("flags", 0), N("fileid", fid)});
    std::string got;
    alice.call("file_pread", {N("fd", o.num_of("fd")), N("offset", 0), N("count", 100)}, nullptr, &got);
    EXPECT_EQ(bytes, got);
    EXPECT_EQ(RC_NO_FILE, bob.rc("file_open", {N("flags", 0), N("fileid", fid)}));
    EXPECT_EQ(RC_NO_FILE, bob.rc("deletefile", {N("fileid", fid)}));
    EXPECT_EQ(RC_NO_FILE, bob.rc("renamefile", {N("fileid", fid), S("topath", "/mine")}));
    EXPECT_EQ(RC_BAD_FD, bob.rc("file_pread", {N("fd", o.num_of("fd")), N("offset", 0), N("count", 1)}));
  }
  uint64_t afolder = Folder(&alice, 0, "alice only");
  EXPECT_EQ(RC_PARENT_MISSING, bob.rc("createfolder", {N("folderid", afolder), S("name", "x")}));
  EXPECT_EQ(RC_NO_FOLDER, bob.rc("deletefolder", {N("folderid", afolder)}));
  EXPECT_EQ(RC_PARENT_MISSING, bob.rc("file_open", {N("flags", 0x41), N("folderid", afolder), S("name", "x")}));
  ASSERT_FALSE(bob_files.empty());
  EXPECT_EQ(RC_PARENT_MISSING, bob.rc("renamefile", {N("fileid", bob_files[0]), S("topath", "/alice only/x")}));

  // Diffids rise within each account and are never shared between them.
  std::set<uint64_t> diffids;
  for (wire_client* c : {&alice, &bob}) {
    mtree t;
    uint64_t pos = 0;
    std::vector<wval> seen;
    ASSERT_EQ(0u, pull(c, &pos, &t, &seen));
    uint64_t last = 0;
    for (const wval& e : seen) {
      uint64_t d = e.num_of("diffid");
      EXPECT_GT(d, last);
      last = d;
      EXPECT_TRUE(diffids.insert(d).second) << "diffid " << d << " twice";
    }
  }
}

// A write whose payload the peer cuts short changes the file and the quota
// by the bytes that arrived, not by what was announced.
TEST_F(Storage, APayloadCutShortCostsOnlyWhatArrived) {
  uint64_t id;
  uint64_t fd = Open(&alice, "cut", 0x41, &id);
  {
    std::string req;
    ASSERT_TRUE(wire_encode_request("file_pwrite", {N("fd", fd), N("offset", 0)}, 1ll << 30, &req));
    req += "ten bytes!";
    ASSERT_TRUE(alice.write_all(req.data(), req.size()));
    // Give the server the ten bytes before the connection goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(alice.fd);
    alice.fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tarnd_connections_open() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string got;
  ASSERT_TRUE(tarnd_read_file("alice", "/cut", &got));
  EXPECT_EQ("ten bytes!", got);
  wire_client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.login(tarnd_new_token(dir, "alice")));
  EXPECT_EQ(10u, c.call("userinfo", {}).num_of("usedquota"));
  // The change was recorded when the connection's descriptors closed.
  mtree t;
  uint64_t pos = 0;
  ASSERT_EQ(0u, pull(&c, &pos, &t));
  EXPECT_EQ(10u, t.files[id].size);
  Restart();
  ASSERT_TRUE(tarnd_read_file("alice", "/cut", &got));
  EXPECT_EQ(10u, got.size());
  EXPECT_EQ(10u, alice.call("userinfo", {}).num_of("usedquota"));
}

// The bytes of a file deleted while it is open stay on disk until its last
// descriptor closes: until then they count against the quota, and writes
// through the descriptors are refused past it.
TEST_F(Storage, ADeletedOpenFileCountsAgainstTheQuotaUntilItsLastClose) {
  const uint64_t kib = 1024;
  ASSERT_EQ(0, tarnd_add_user(dir, "carol", kPassword, 1024 * kib));
  wire_client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.login(tarnd_new_token(dir, "carol")));
  auto used = [&] { return c.call("userinfo", {}).num_of("usedquota"); };
  auto write = [&](uint64_t fd, uint64_t off, uint64_t n) {
    std::string bytes(n, 'q');
    return c.rc("file_pwrite", {N("fd", fd), N("offset", off)}, &bytes);
  };
  uint64_t id;
  uint64_t fd = Open(&c, "held", 0x41, &id);
  uint64_t fd2 = Open(&c, "held", 0x1);
  ASSERT_EQ(0u, write(fd, 0, 256 * kib));
  ASSERT_EQ(0u, c.rc("deletefile", {N("fileid", id)}));
  EXPECT_EQ(256 * kib, used()) << "the deleted file's bytes are still on disk";
  EXPECT_EQ(RC_QUOTA, write(fd, 256 * kib, 1024 * kib)) << "a write past the quota";
  EXPECT_EQ(0u, write(fd2, 256 * kib, 512 * kib));
  EXPECT_EQ(768 * kib, used());
  EXPECT_EQ(RC_QUOTA, write(fd, 768 * kib, 512 * kib));
  uint64_t other = Open(&c, "other", 0x41);
  EXPECT_EQ(RC_QUOTA, write(other, 0, 512 * kib)) << "another file meets the same quota";
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", fd)}));
  EXPECT_EQ(768 * kib, used()) << "one descriptor still holds the bytes";
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", fd2)}));
  EXPECT_EQ(0u, used()) << "the last close frees them";
  EXPECT_EQ(0u, write(other, 0, 512 * kib));
  EXPECT_EQ(512 * kib, used());
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", other)}));
  Restart();
  EXPECT_EQ(512 * kib, c.connect_to() && c.login(tarnd_new_token(dir, "carol")) == 0 ? used() : 0);
}

// The trash rows in the database: content files of deleted files that a
// restart must make sure are gone.
uint64_t trash_rows(const std::string& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/tarnd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM trash", -1, &st, nullptr);
  uint64_t n = sqlite3_step(st) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(st, 0)) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// A delete takes the content file away at once; the trash row that guards
// against a crash in between goes with the next change, so deletes one
// after the other leave at most one, and a restart right after a delete
// finds the same tree and no row.
TEST_F(Storage, DeletedFilesLeaveNoContentAndNoTrashBehind) {
  std::string without = content_text(dir);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 20; i++) ids.push_back(File(&alice, "f" + std::to_string(i), "file " + std::to_string(i)));
  ASSERT_NE(without, content_text(dir));
  for (uint64_t id : ids) {
    ASSERT_EQ(0u, alice.rc("deletefile", {N("fileid", id)}));
    EXPECT_EQ(std::string::npos, ("\n" + content_text(dir)).find("\n" + std::to_string(id) + ":")) << "the bytes go at once";
    EXPECT_LE(trash_rows(dir), 1u);
  }
  EXPECT_EQ(without, content_text(dir));
  Folder(&alice, 0, "a later change");
  EXPECT_EQ(0u, trash_rows(dir)) << "the next change takes the row";

  uint64_t last = File(&alice, "last", "deleted just before the restart");
  ASSERT_EQ(0u, alice.rc("deletefile", {N("fileid", last)}));
  std::string now = State(false);
  Restart();
  EXPECT_EQ(now, State(false));
  EXPECT_EQ(0u, trash_rows(dir));
}

// ---- History ----------------------------------------------------------------

class History : public Storage {
 protected:
  void SetUp() override {
    history_min = 40;
    Storage::SetUp();
  }
};

uint64_t history_rows(const std::string& dir, uint64_t uid) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/tarnd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM history WHERE userid=?", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, static_cast<int64_t>(uid));
  uint64_t n = sqlite3_step(st) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(st, 0)) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Random changes (folders made, moved, removed; files made, written,
// renamed over each other, removed) with the history compacted again and
// again: a client that follows always holds the service's tree, one that
// replays from 0 builds it exactly, one at any kept position gets every
// later change, and one whose position was compacted away is told so.
TEST_F(History, CompactionKeepsEveryClientRight) {
  ASSERT_EQ(0, tarnd_remote_share_event("alice", "requestsharein", {{"sharename", "kept"}}, {}));
  uint64_t x = 0x2545F4914F6CDD1Dull;
  auto rnd = [&x](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  wire_client follower;
  ASSERT_TRUE(follower.connect_to());
  ASSERT_EQ(0u, follower.login(tarnd_new_token(dir, "alice")));
  mtree followed;
  uint64_t fpos = 0;
  struct kept {
    uint64_t pos;
    mtree tree;
  };
  std::vector<kept> positions;
  uint64_t compactions = 0, last_snap = 0;
  for (int step = 0; step < 600; step++) {
    mtree now = server_tree("alice");
    std::vector<uint64_t> fold{0}, fil;
    for (auto& [id, f] : now.folders) fold.push_back(id);
    for (auto& [id, f] : now.files) fil.push_back(id);
    std::string name = "n" + std::to_string(rnd(30));
    uint64_t any_folder = fold[rnd(fold.size())];
    switch (rnd(8)) {
      case 0:
        alice.rc("createfolder", {N("folderid", any_folder), S("name", name)});
        break;
      case 1: {
        wval o = alice.call("file_open", {N("flags", 0x41), N("folderid", any_folder), S("name", name)});
        if (o.num_of("result", 1) != 0) break;
        std::string b(rnd(3000), 'a' + static_cast<char>(rnd(26)));
        alice.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &b);
        alice.rc("file_close", {N("fd", o.num_of("fd"))});
        break;
      }
      case 2:
      case 3:
        if (fil.empty()) break;
        alice.rc("renamefile", {N("fileid", fil[rnd(fil.size())]), S("topath", "/" + name)});
        break;
      case 4: {
        if (fold.size() < 2) break;
        // A folder moved below another one (the service refuses a move into itself).
        uint64_t f = fold[1 + rnd(fold.size() - 1)];
        std::string to;
        for (uint64_t p = any_folder; p != 0; p = now.folders[p].parent) to = "/" + now.folders[p].name + to;
        alice.rc("renamefolder", {N("folderid", f), S("topath", to + "/" + name)});
        break;
      }
      case 5:
        if (!fil.empty()) alice.rc("deletefile", {N("fileid", fil[rnd(fil.size())])});
        break;
      case 6:
        if (fold.size() > 1) alice.rc("deletefolder", {N("folderid", fold[1 + rnd(fold.size() - 1)])});
        break;
      case 7: {
        if (fil.empty()) break;
        wval o = alice.call("file_open", {N("flags", 0), N("fileid", fil[rnd(fil.size())])});
        std::string b(rnd(100), 'z');
        alice.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", rnd(2000))}, &b);
        alice.rc("file_close", {N("fd", o.num_of("fd"))});
        break;
      }
    }
    ASSERT_EQ(0u, pull(&follower, &fpos, &followed)) << "step " << step;
    ASSERT_EQ(server_tree("alice").text(), followed.text()) << "step " << step;
    if (step % 7 == 0) positions.push_back(kept{fpos, followed});
    {
      store* s = server_store();
      uint64_t uid = user_id("alice");
      tarn_lock_guard g(s->mu);
      account* a = store_account(s, uid);
      if (a->snap_lo != last_snap) {
        compactions++;
        last_snap = a->snap_lo;
      }
    }
    if (step == 300) {
      Restart();
      ASSERT_TRUE(follower.connect_to());
      ASSERT_EQ(0u, follower.login(tarnd_new_token(dir, "alice")));
    }
  }
  EXPECT_GE(compactions, 5u);
  mtree want = server_tree("alice");
  // A replay from 0, with the share entry still in it.
  mtree fresh;
  uint64_t pos = 0;
  std::vector<wval> seen;
  ASSERT_EQ(0u, pull(&bob, &pos, &fresh, nullptr));  // bob's own, empty history
  EXPECT_TRUE(fresh.files.empty() && fresh.folders.empty());
  pos = 0;
  ASSERT_EQ(0u, pull(&alice, &pos, &fresh, &seen));
  EXPECT_EQ(want.text(), fresh.text());
  EXPECT_EQ(1, std::count_if(seen.begin(), seen.end(), [](const wval& e) {
              return e.get("share") && e.get("share")->str_of("sharename") == "kept";
            }));
  // Every position kept along the way: on to the same tree, or told that it
  // is gone, and only when it lies before the floor.
  uint64_t floor;
  {
    store* s = server_store();
    uint64_t uid = user_id("alice");
    tarn_lock_guard g(s->mu);
    floor = store_account(s, uid)->floor;
  }
  size_t resumed = 0, refused = 0;
  for (kept& k : positions) {
    uint64_t p = k.pos;
    uint64_t rc = pull(&alice, &p, &k.tree);
    if (rc == 2011) {
      EXPECT_LT(k.pos, floor);
      refused++;
      continue;
    }
    ASSERT_EQ(0u, rc);
    EXPECT_GE(k.pos, floor);
    EXPECT_EQ(want.text(), k.tree.text()) << "from " << k.pos;
    resumed++;
  }
  EXPECT_GT(resumed, 0u);
  EXPECT_GT(refused, 0u);
  // The compacted-away answer is a clear error.
  wval r = alice.call("diff", {N("diffid", positions[0].pos), S("timeformat", "timestamp")});
  EXPECT_EQ(RC_DIFF_COMPACTED, r.num_of("result"));
  EXPECT_FALSE(r.str_of("error").empty());
  EXPECT_FALSE(r.get("entries"));
}

// Renames without end by one account: the history on disk stays bounded by
// the tree, not by the number of changes.
TEST_F(History, ARenameStormStaysBounded) {
  uint64_t id = File(&alice, "a", "x");
  for (int i = 0; i < 4000; i++) {
    ASSERT_TRUE(alice.send_req("renamefile", {N("fileid", id), S("topath", i % 2 ? "/a" : "/b")}));
    if (i % 64 == 63 || i == 3999)
      for (int k = 0; k < (i % 64) + 1; k++) {
        wval r;
        ASSERT_TRUE(alice.recv_res(&r));
        ASSERT_EQ(0u, r.num_of("result", 1));
      }
  }
  uint64_t rows = history_rows(dir, user_id("alice"));
  EXPECT_LE(rows, 3 * history_min) << rows << " history rows";
  mtree t;
  uint64_t pos = 0;
  ASSERT_EQ(0u, pull(&alice, &pos, &t));
  EXPECT_EQ(server_tree("alice").text(), t.text());
  // A compaction asked for by hand, of an account with nothing to compact.
  EXPECT_EQ(0, tarnd_compact_history("bob"));
  EXPECT_EQ(0, tarnd_compact_history("alice"));
  pos = 0;
  mtree again;
  ASSERT_EQ(0u, pull(&alice, &pos, &again));
  EXPECT_EQ(t.text(), again.text());
}

// ---- A full disk ------------------------------------------------------------------

// The data directory on a file system of its own, filled up through the
// service: writes are refused, a delete still goes through and frees its
// bytes, and then writes work again.
TEST(FullDisk, ADeleteFreesSpaceAndThenWritesWorkAgain) {
  std::string base = make_tmpdir();
  std::string fs = base + "/fs";
  ASSERT_EQ(0, mkdir(fs.c_str(), 0700));
  if (system(("mount -t tmpfs -o size=8M,mode=0700 tmpfs " + fs).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  std::string dir = fs + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, "alice", kPassword, 1ull << 40));
  tarnd_config cfg;
  cfg.data_dir = dir;
  ASSERT_TRUE(tarnd_start(cfg));
  wire_client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.login(tarnd_new_token(dir, "alice")));
  std::string chunk(256 * 1024, 'f');
  auto put = [&](const std::string& name) {
    wval o = c.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", name)});
    uint64_t rc = o.num_of("result", 1);
    if (rc) return rc;
    rc = c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &chunk);
    uint64_t closed = c.rc("file_close", {N("fd", o.num_of("fd"))});
    return rc ? rc : closed;
  };
  std::vector<uint64_t> ids;
  uint64_t rc = 0;
  int n = 0;
  for (; n < 100 && rc == 0; n++) rc = put("f" + std::to_string(n));
  ASSERT_EQ(RC_QUOTA, rc) << "the disk never filled";
  ASSERT_GT(n, 4);
  EXPECT_EQ(RC_QUOTA, put("more")) << "the disk is full";
  EXPECT_EQ(RC_QUOTA, c.rc("createfolder", {N("folderid", 0), S("name", "more")}));
  // A truncation that shortens a file goes through on the full disk...
  {
    wval o = c.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "f2")});
    ASSERT_EQ(0u, o.num_of("result", 1));
    EXPECT_EQ(0u, c.rc("file_truncate", {N("fd", o.num_of("fd")), N("length", 1000)}));
    EXPECT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));
    std::string f2;
    EXPECT_TRUE(tarnd_read_file("alice", "/f2", &f2));
    EXPECT_EQ(1000u, f2.size());
  }
  // ... so do the deletes of two files...
  for (const char* name : {"/f0", "/f1"}) {
    wval o = c.call("file_open", {N("flags", 0), N("folderid", 0), S("name", name + 1)});
    ASSERT_EQ(0u, o.num_of("result", 1)) << name;
    uint64_t id = o.num_of("fileid");
    ASSERT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));
    EXPECT_EQ(0u, c.rc("deletefile", {N("fileid", id)})) << "delete " << name << " on a full disk";
  }
  // ... and what they freed takes new bytes again, and a restart keeps it.
  EXPECT_EQ(0u, put("again"));
  tarnd_stop();
  ASSERT_TRUE(tarnd_start(cfg));
  std::string got;
  EXPECT_TRUE(tarnd_read_file("alice", "/again", &got));
  EXPECT_EQ(chunk.size(), got.size());
  EXPECT_FALSE(tarnd_read_file("alice", "/f0", &got));
  tarnd_stop();
  EXPECT_EQ(0, system(("umount " + fs).c_str()));
}

// ---- The data directory ---------------------------------------------------------

TEST(DataDirectory, OnlyAPrivateOneIsServed) {
  std::string base = make_tmpdir();
  std::string dir = base + "/data";
  tarnd_config cfg;
  cfg.data_dir = dir;
  // Made 0700 when missing, whatever the umask; the database 0600.
  mode_t old = umask(0);
  ASSERT_TRUE(tarnd_start(cfg));
  umask(old);
  tarnd_stop();
  struct stat sb;
  for (const char* p : {"", "/content"}) {
    ASSERT_EQ(0, stat((dir + p).c_str(), &sb));
    EXPECT_EQ(0700u, sb.st_mode & 0777) << p;
  }
  ASSERT_EQ(0, stat((dir + "/tarnd.db").c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  // Open to others: refused, with the reason, until it is private again.
  struct bad {
    const char* path;
    mode_t mode, good;
  } cases[] = {{"", 0755, 0700}, {"", 0701, 0700}, {"/content", 0750, 0700}, {"/tarnd.db", 0644, 0600},
               {"/tarnd.db", 0620, 0600}};
  for (const bad& b : cases) {
    ASSERT_EQ(0, chmod((dir + b.path).c_str(), b.mode));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarnd_start(cfg)) << b.path << " " << b.mode;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("can be read or written by others")) << err;
    EXPECT_EQ(-1, tarnd_add_user(dir, "x", "y", 1)) << "adduser on " << b.path;
    ASSERT_EQ(0, chmod((dir + b.path).c_str(), b.good));
  }
  ASSERT_EQ(0, tarnd_add_user(dir, "carol", kPassword, 1 << 20));
  ASSERT_TRUE(tarnd_start(cfg));
  // A content file that others can read is not served.
  ASSERT_EQ(0, tarnd_remote_write("carol", "/f", "private"));
  wire_client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.login(tarnd_new_token(dir, "carol")));
  wval o = c.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "f")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  std::string path = dir + "/content/" + std::to_string(o.num_of("fileid"));
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));
  ASSERT_EQ(0, stat(path.c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  // The answer and the log say why: the stored copy is open to others.
  testing::internal::CaptureStderr();
  o = c.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "f")});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(RC_STORAGE_FAILED, o.num_of("result"));
  EXPECT_NE(std::string::npos, o.str_of("error").find("mode 644")) << o.str_of("error");
  EXPECT_EQ(std::string::npos, o.str_of("error").find("could not store")) << o.str_of("error");
  EXPECT_NE(std::string::npos, log.find("can be read or written by others (mode 644)")) << log;
  EXPECT_NE(std::string::npos, log.find("chmod 600 " + path)) << log;
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  EXPECT_EQ(0u, c.rc("file_open", {N("flags", 0), N("folderid", 0), S("name", "f")}));
  tarnd_stop();
}

}  // namespace
