// The store's account management: deleting an account takes its rows and
// content files with it (at once as the directory's owner, by the serve
// when one runs, at the next start when a crash cut it short), the serve
// learns of another process's deletions and quotas, a change racing with a
// deletion leaves nothing, tokens are listed by an id that is not the
// secret and revoked by id, start of id or text, and the commands work on a
// busy serve's database. "Another process" is a second store opened on the
// directory as the tarnd commands open it: its own SQLite connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/store.h"
#include "service/store_internal.h"
#include "service/tarnd.h"
#include "tests/wire_client.h"

namespace {

wparam S(const char* n, const std::string& v) { return wire_str(n, v); }
wparam N(const char* n, uint64_t v) { return wire_num(n, v); }

std::string make_dir() {
  char t[] = "/tmp/acctstore.XXXXXX";
  return std::string(mkdtemp(t)) + "/data";
}

bool poll_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Rows of the account in each of its tables, read with a connection of
// its own: "folders=1 files=2 ...".
std::string rows_of(const std::string& dir, uint64_t uid) {
  sqlite3* db;
  if (sqlite3_open_v2((dir + "/tarnd.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "?";
  std::string out;
  for (const char* t : {"accounts", "folders", "files", "history", "tokens"}) {
    std::string sql = std::string("SELECT count(*) FROM ") + t + " WHERE userid=" + std::to_string(uid);
    sqlite3_stmt* st;
    long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    out += std::string(out.empty() ? "" : " ") + t + "=" + std::to_string(n);
  }
  sqlite3_close(db);
  return out;
}
const char* kNoRows = "accounts=0 folders=0 files=0 history=0 tokens=0";

bool content_exists(const std::string& dir, uint64_t fileid) {
  struct stat sb;
  return stat((dir + "/content/" + std::to_string(fileid)).c_str(), &sb) == 0;
}

std::string sha256_text(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A file with bytes in the account's root through a connection; its id.
uint64_t put_file(wire_client* c, const std::string& name, const std::string& bytes) {
  wval o = c->call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", name)});
  EXPECT_EQ(0u, o.num_of("result", 1)) << name;
  uint64_t fd = o.num_of("fd");
  EXPECT_EQ(0u, c->rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &bytes));
  EXPECT_EQ(0u, c->rc("file_close", {N("fd", fd)}));
  return o.num_of("fileid");
}

// ---- Without a serve ------------------------------------------------------------

TEST(AccountStore, ManagementWithoutAServe) {
  std::string dir = make_dir();
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "Alice", "pw", 1 << 20));
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "bob", "pw", 2 << 20));
  EXPECT_EQ(TARND_EXISTS, tarnd_add_user(dir, "ALICE", "x", 1));
  EXPECT_EQ(TARND_BAD_NAME, tarnd_add_user(dir, "", "x", 1));
  EXPECT_EQ(TARND_BAD_NAME, tarnd_add_user(dir, std::string(256, 'n'), "x", 1));
  EXPECT_EQ(TARND_NO_ACCOUNT, tarnd_set_quota(dir, "carol", 1));
  EXPECT_EQ(TARND_NO_ACCOUNT, tarnd_set_password(dir, "carol", "x"));
  EXPECT_EQ(TARND_NO_ACCOUNT, tarnd_delete_user(dir, "carol"));
  unsigned n;
  EXPECT_EQ(TARND_NO_ACCOUNT, tarnd_revoke(dir, "carol", "", &n));

  ASSERT_EQ(TARND_OK, tarnd_set_quota(dir, "alice", 5ull << 40));
  std::vector<tarnd_account_info> users;
  ASSERT_EQ(TARND_OK, tarnd_list_users(dir, &users));
  ASSERT_EQ(2u, users.size());
  EXPECT_EQ("Alice", users[0].name);
  EXPECT_EQ(5ull << 40, users[0].quota);
  EXPECT_EQ("bob", users[1].name);
  EXPECT_EQ(2u << 20, users[1].quota);
  EXPECT_GT(users[0].created, 0u);

  // The new password proves a login, the old one no longer does.
  ASSERT_EQ(TARND_OK, tarnd_set_password(dir, "alice", "n3w"));
  store* s = store_open(dir, false);
  ASSERT_NE(nullptr, s);
  std::string lname_hash = sha1_hex("alice");
  EXPECT_EQ(0u, store_check_password(s, "alice", "d1", sha1_hex("pw" + lname_hash + "d1")));
  EXPECT_NE(0u, store_check_password(s, "alice", "d1", sha1_hex("n3w" + lname_hash + "d1")));
  store_close(s);

  // Its tree, history, tokens and content files go with it.
  ASSERT_EQ(0, system(("mkdir -p " + dir + ".src/sub && echo one > " + dir + ".src/a && echo two > " + dir +
                       ".src/sub/b")
                          .c_str()));
  ASSERT_EQ(0, tarnd_import(dir, "alice", dir + ".src"));
  ASSERT_FALSE(tarnd_new_token(dir, "alice").empty());
  ASSERT_EQ(TARND_OK, tarnd_user_info(dir, "alice", &users[0]));
  EXPECT_EQ(2u, users[0].files);
  EXPECT_EQ(8u, users[0].used);
  EXPECT_EQ(1u, users[0].tokens);
  s = store_open(dir, false);
  uint64_t uid = store_find_user(s, "alice");
  store_close(s);
  EXPECT_NE(kNoRows, rows_of(dir, uid));
  ASSERT_EQ(TARND_OK, tarnd_delete_user(dir, "alice"));
  EXPECT_EQ(kNoRows, rows_of(dir, uid));
  DIR* d = opendir((dir + "/content").c_str());
  ASSERT_NE(nullptr, d);
  int left = 0;
  while (dirent* e = readdir(d)) left += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(0, left) << "content files of the deleted account";
  EXPECT_EQ(TARND_NO_ACCOUNT, tarnd_user_info(dir, "alice", &users[0]));
  // The name again: a new id, nothing of the old account.
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "alice", "pw", 1));
  s = store_open(dir, false);
  EXPECT_GT(store_find_user(s, "alice"), uid);
  store_close(s);
  ASSERT_EQ(TARND_OK, tarnd_user_info(dir, "alice", &users[0]));
  EXPECT_EQ(0u, users[0].files);
  EXPECT_EQ(0u, users[0].tokens);
}

// Rows of an account that is gone (a purge cut short by a crash) and their
// content files are removed when the owner next opens the store.
TEST(AccountStore, WhatADeletedAccountLeftGoesAtTheNextStart) {
  std::string dir = make_dir();
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "alice", "pw", 1 << 20));
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "bob", "pw", 1 << 20));
  ASSERT_EQ(0, system(("mkdir -p " + dir + ".src && echo one > " + dir + ".src/a").c_str()));
  ASSERT_EQ(0, tarnd_import(dir, "alice", dir + ".src"));
  ASSERT_EQ(0, tarnd_import(dir, "bob", dir + ".src"));
  // What a serve that was killed in the middle of a purge leaves: the
  // account row gone (the commands' part), the rest still there.
  sqlite3* db;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/tarnd.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DELETE FROM accounts WHERE lname='alice'", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  std::vector<tarnd_account_info> users;
  ASSERT_EQ(TARND_OK, tarnd_list_users(dir, &users));
  ASSERT_EQ(1u, users.size());
  tarnd_config cfg;
  cfg.data_dir = dir;
  cfg.port_plain = 0;
  cfg.port_tls = 0;
  cfg.tls_cert = "";
  testing::internal::CaptureStderr();
  bool started = tarnd_start(cfg);  // no listener: the store is opened and cleaned all the same
  std::string err = testing::internal::GetCapturedStderr();
  if (started) tarnd_stop();
  EXPECT_NE(std::string::npos, err.find("that deleted accounts left")) << err;
  DIR* d = opendir((dir + "/content").c_str());
  int left = 0;
  while (dirent* e = readdir(d)) left += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(1, left) << "only bob's file stays";
  ASSERT_EQ(TARND_OK, tarnd_user_info(dir, "bob", &users[0]));
  EXPECT_EQ(1u, users[0].files);
}

// ---- Tokens -----------------------------------------------------------------------

TEST(AccountStore, TokensAreListedByIdAndRevokedByIdStartOrText) {
  std::string dir = make_dir();
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "alice", "pw", 1));
  ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "bob", "pw", 1));
  std::vector<std::string> tokens;
  // 17 tokens: two of them share the first hex digit of their ids.
  for (int i = 0; i < 17; i++) tokens.push_back(tarnd_new_token(dir, "alice"));
  std::string bobs = tarnd_new_token(dir, "bob");
  std::vector<tarnd_token_info> list;
  ASSERT_EQ(TARND_OK, tarnd_list_tokens(dir, "alice", &list));
  ASSERT_EQ(17u, list.size());
  std::set<std::string> ids;
  for (const tarnd_token_info& t : list) {
    EXPECT_EQ(12u, t.id.size());
    EXPECT_GT(t.created, 0u);
    ids.insert(t.id);
  }
  for (const std::string& t : tokens) {
    EXPECT_EQ(1u, ids.count(sha256_text(t).substr(0, 12)));
    EXPECT_EQ(0u, ids.count(t.substr(0, 12)));
  }
  std::string digit;
  for (char c : std::string("0123456789abcdef")) {
    int n = 0;
    for (const std::string& id : ids) n += id[0] == c;
    if (n > 1) digit = std::string(1, c);
  }
  ASSERT_FALSE(digit.empty());
  unsigned n = 0;
  EXPECT_EQ(TARND_AMBIGUOUS, tarnd_revoke(dir, "alice", digit, &n));
  EXPECT_EQ(0u, n);
  // Another account's token is not this account's to revoke.
  EXPECT_EQ(TARND_NO_TOKEN, tarnd_revoke(dir, "alice", bobs, &n));
  EXPECT_EQ(TARND_NO_TOKEN, tarnd_revoke(dir, "alice", sha256_text(bobs).substr(0, 12), &n));

  store* s = store_open(dir, false);
  ASSERT_NE(nullptr, s);
  uint64_t alice = store_find_user(s, "alice");
  // By the whole id, upper case too; by its start; by the token's text.
  std::string id0 = sha256_text(tokens[0]).substr(0, 12);
  for (char& c : id0) c = static_cast<char>(toupper(c));
  ASSERT_EQ(TARND_OK, store_revoke(s, "alice", id0, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(0u, store_token_user(s, tokens[0]));
  ASSERT_EQ(TARND_OK, store_revoke(s, "alice", sha256_text(tokens[1]).substr(0, 10), &n));
  EXPECT_EQ(0u, store_token_user(s, tokens[1]));
  ASSERT_EQ(TARND_OK, store_revoke(s, "alice", tokens[2], &n));
  EXPECT_EQ(0u, store_token_user(s, tokens[2]));
  EXPECT_EQ(alice, store_token_user(s, tokens[3]));
  EXPECT_EQ(TARND_NO_TOKEN, store_revoke(s, "alice", tokens[2], &n));
  // Every token of the account, and only of it.
  ASSERT_EQ(TARND_OK, store_revoke(s, "alice", "", &n));
  EXPECT_EQ(14u, n);
  for (const std::string& t : tokens) EXPECT_EQ(0u, store_token_user(s, t));
  EXPECT_NE(0u, store_token_user(s, bobs));
  store_close(s);
}

// ---- Beside a serve -------------------------------------------------------------

class BesideAServe : public ::testing::Test {
 protected:
  std::string dir;
  store* other = nullptr;  // the directory as a tarnd command opens it

  void SetUp() override {
    dir = make_dir();
    ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "alice", "pw", 1ull << 30));
    ASSERT_EQ(TARND_OK, tarnd_add_user(dir, "bob", "pw", 1ull << 30));
    tarnd_config cfg;
    cfg.data_dir = dir;
    ASSERT_TRUE(tarnd_start(cfg));
    other = store_open(dir, false);
    ASSERT_NE(nullptr, other);
  }
  void TearDown() override {
    if (other) store_close(other);
    tarnd_stop();
  }
  uint64_t ServedQuota(const std::string& token) {
    wire_client c;
    if (!c.connect_to()) return 0;
    wval x = c.call("userinfo", {S("auth", token)});
    return x.num_of("result", 1) == 0 ? x.num_of("quota") : 0;
  }
};

TEST_F(BesideAServe, AQuotaSetElsewhereIsServedAtOnce) {
  std::string token = tarnd_new_token(dir, "alice");
  wire_client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.login(token));
  ASSERT_EQ(TARND_OK, store_set_quota(other, "alice", 4096));
  ASSERT_TRUE(poll_for([&] { return ServedQuota(token) == 4096; })) << ServedQuota(token);
  // The connection that was logged in already meets it too.
  std::string big(8192, 'x');
  wval o = c.call("file_open", {N("flags", 0x41), N("folderid", 0), S("name", "f")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  EXPECT_EQ(uint64_t{RC_QUOTA}, c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &big));
}

// Deleted by another process while logged in and polling: the serve ends
// the account's connections within its check period, refuses a request
// that comes first, purges the account's rows and content files, and
// leaves the other accounts alone.
TEST_F(BesideAServe, AnAccountDeletedElsewhereEndsItsConnectionsAndGoes) {
  std::string ta = tarnd_new_token(dir, "alice"), tb = tarnd_new_token(dir, "bob");
  wire_client a, poll, b;
  ASSERT_TRUE(a.connect_to() && poll.connect_to() && b.connect_to());
  ASSERT_EQ(0u, a.login(ta));
  ASSERT_EQ(0u, poll.login(ta));
  ASSERT_EQ(0u, b.login(tb));
  uint64_t f1 = put_file(&a, "one", "first file");
  uint64_t f2 = put_file(&a, "two", std::string(100000, 'z'));
  uint64_t fb = put_file(&b, "bobs", "bob's file");
  // A descriptor stays open on the deleted file, and a poll is held.
  wval o = a.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "one")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  wval d = poll.call("diff", {N("diffid", 0)});
  ASSERT_EQ(0u, d.num_of("result", 1));
  ASSERT_TRUE(poll.send_req("diff", {N("diffid", d.num_of("diffid")), S("block", "1")}));
  uint64_t uid = store_find_user(other, "alice");

  uint64_t got = 0;
  ASSERT_EQ(TARND_OK, store_delete_user(other, "alice", &got));
  EXPECT_EQ(uid, got);
  EXPECT_EQ(0u, store_token_user(server_store(), ta));  // its logins fail at once
  EXPECT_TRUE(a.closed_within(5000));
  EXPECT_TRUE(poll.closed_within(5000));
  {
    store* s = server_store();
    tarn_lock_guard g(s->mu);
    EXPECT_EQ(nullptr, store_account(s, uid));
  }
  EXPECT_TRUE(poll_for([&] { return rows_of(dir, uid) == kNoRows; })) << rows_of(dir, uid);
  EXPECT_FALSE(content_exists(dir, f1));
  EXPECT_FALSE(content_exists(dir, f2));
  EXPECT_TRUE(content_exists(dir, fb));
  EXPECT_EQ(0u, b.rc("nop", {}));
  wval bf = b.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "bobs")});
  EXPECT_EQ(0u, bf.num_of("result", 1));
  wire_client again;
  ASSERT_TRUE(again.connect_to());
  EXPECT_EQ(uint64_t{RC_LOGIN_FAILED}, again.login(ta));
}

// A change that reaches the store after the account was purged (it raced
// with the deletion) fails and leaves no row behind.
TEST_F(BesideAServe, AChangeRacingWithTheDeletionLeavesNothing) {
  store* s = server_store();
  uint64_t uid = store_find_user(s, "alice");
  tarn_lock_guard g(s->mu);
  account* a = store_account(s, uid);
  ASSERT_NE(nullptr, a);
  ASSERT_TRUE(run(s, "DELETE FROM accounts WHERE userid=?", {uid}));
  store_purge_account(s, uid);
  EXPECT_TRUE(a->gone);
  uint64_t id = 0;
  EXPECT_EQ(RC_LOGIN_REQUIRED, st_createfolder(s, a, 0, "late", &id));
  std::shared_ptr<content> c;
  uint64_t fid = 0;
  EXPECT_EQ(RC_LOGIN_REQUIRED, st_open(s, a, O_CREATE_BIT, false, 0, 0, "late.txt", &fid, &c));
  EXPECT_TRUE(a->files.empty());
  EXPECT_EQ(1u, a->folders.size());
  EXPECT_EQ(kNoRows, rows_of(dir, uid));
}

// The commands' statements meet a serve that is busy writing: they wait
// for its transactions (the busy timeout) instead of failing.
TEST_F(BesideAServe, CommandsWorkWhileTheServeIsBusy) {
  std::string ta = tarnd_new_token(dir, "alice");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, failed{0};
  std::thread writer([&] {
    wire_client c;
    if (!c.connect_to() || c.login(ta) != 0) {
      failed++;
      return;
    }
    for (int i = 0; !stop; i++) {
      if (c.rc("createfolder", {N("folderid", 0), S("name", "d" + std::to_string(i))}) != 0) failed++;
      writes++;
    }
  });
  int n = 0;
  // Until the serve has written a good deal meanwhile.
  for (; n < 60 || (writes < 300 && n < 3000); n++) {
    std::string name = "u" + std::to_string(n);
    ASSERT_EQ(TARND_OK, store_add_user(other, name, "pw", 1));
    ASSERT_FALSE(store_new_token(other, store_find_user(other, name)).empty());
    ASSERT_EQ(TARND_OK, store_set_quota(other, name, 2));
    ASSERT_EQ(TARND_OK, store_set_password(other, name, "pw2"));
    if (n % 3 == 0) {
      uint64_t uid;
      ASSERT_EQ(TARND_OK, store_delete_user(other, name, &uid));
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_GT(writes.load(), 0);
  std::vector<tarnd_account_info> users;
  ASSERT_EQ(TARND_OK, store_list_users(other, "", &users));
  EXPECT_EQ(2u + static_cast<unsigned>(n - (n + 2) / 3), users.size());
}

}  // namespace
