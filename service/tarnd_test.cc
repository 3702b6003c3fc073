// Protocol tests of tarnd: a server in the test process and a small raw
// client built on the service's own request encoder and value decoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/store.h"
#include "service/tarnd.h"
#include "service/wire.h"
#include "tests/wire_client.h"

namespace {

// Shorthands for the wire's string, number and boolean parameters. The choice matters for "fd": an
// absolute descriptor goes out through N, while a relative one such as "-1" is text and goes
// through S.
wparam S(const char* n, const std::string& v) { return wire_str(n, v); }
wparam N(const char* n, uint64_t v) { return wire_num(n, v); }
wparam B(const char* n, bool v) { return wire_bool(n, v); }

// A blocking client on one connection; closed() tells whether the server
// hangs up within 5 s.
struct client : wire_client {
  bool closed() { return closed_within(5000); }
};

std::string make_tmpdir() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array rather
  // than a pointer to a literal. The returned string is a copy and outlives the array.
  char t[] = "/tmp/tarndtest.XXXXXX";
  return mkdtemp(t);
}

// The mixed case matters: the login test signs in as "ALICE" and "alice" and hashes "alice", so it
// depends on the account matching whatever the case.
const char* user = "Alice";
const char* password = "s3cret pass";

// Googletest builds a new fixture object per test, so each test here gets its own data directory,
// account and server. The directory stays in dir for the whole test, which lets a test stop the
// server and call start() again on the same data.
class Tarnd : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // The path ends in a "data" directory that does not exist yet; adding the user is what creates
    // it. The account has to be there before start(), and its quota of 1 << 30 is 1073741824
    // bytes.
    dir = make_tmpdir() + "/data";
    ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1 << 30));
    start();
  }
  // Googletest runs this even when SetUp ended in a fatal failure, so tarnd_stop() can be called
  // without a server having started.
  void TearDown() override { tarnd_stop(); }
  void start() {
    // The ASSERT below returns from start() alone, so a caller carries on after a failed start
    // with the failure recorded. The same holds for the ASSERTs in login().
    tarnd_config cfg;
    cfg.data_dir = dir;
    ASSERT_TRUE(tarnd_start(cfg));
  }
  // A connection logged in with a fresh token.
  void login(client* c) {
    ASSERT_TRUE(c->connect_to());
    // The token comes straight from the service's library and not over the wire, so tests that use
    // login() do not depend on the digest exchange.
    std::string t = tarnd_new_token(dir, user);
    ASSERT_FALSE(t.empty());
    // A userinfo carrying "auth" logs in the connection itself; later requests on it need no
    // credentials.
    ASSERT_EQ(0u, c->rc("userinfo", {S("auth", t)}));
  }
};

std::string sha1(const std::string& s) { return sha1_hex(s); }

TEST_F(Tarnd, PasswordLoginGivesAWorkingToken) {
  client c;
  ASSERT_TRUE(c.connect_to());
  // Before login only getdigest, userinfo and nop work.
  EXPECT_EQ(0u, c.rc("nop", {}));
  // The parameters are valid in themselves, so the refusal can come from the missing login alone.
  EXPECT_EQ(RC_LOGIN_REQUIRED, c.rc("createfolder", {N("folderid", 0), S("name", "x")}));
  EXPECT_EQ(RC_LOGIN_REQUIRED, c.rc("userinfo", {}));

  wval d = c.call("getdigest", {N("id", 7)});
  EXPECT_EQ(7u, d.num_of("id"));
  std::string digest = d.str_of("digest");
  ASSERT_FALSE(digest.empty());
  // The user name is lower-cased in the digest but sent as typed.
  std::string pd = sha1(password + sha1("alice") + digest);
  wval r = c.call("userinfo", {S("username", "ALICE"), S("digest", digest),
                               S("passworddigest", pd), B("getauth", true)});
  ASSERT_EQ(0u, r.num_of("result", 1));
  std::string token = r.str_of("auth");
  EXPECT_FALSE(token.empty());
  EXPECT_LE(token.size(), 64u);
  // The digest is single-use.
  wval again = c.call("userinfo", {S("username", "alice"), S("digest", digest),
                                   S("passworddigest", pd), B("getauth", true)});
  // The proof is the same one that succeeded a moment ago, and the other spelling of the name
  // makes no difference, so the failure comes from the digest having been used up.
  EXPECT_EQ(RC_LOGIN_FAILED, again.num_of("result"));
  EXPECT_FALSE(again.str_of("error").empty());

  client c2;
  ASSERT_TRUE(c2.connect_to());
  wval ok = c2.call("userinfo", {S("auth", token)});
  EXPECT_EQ(0u, ok.num_of("result", 1));
  // The same empty userinfo that was refused on the first connection before login now returns the
  // account, because c2 has logged in with the token.
  wval q = c2.call("userinfo", {});
  EXPECT_EQ(0u, q.num_of("result", 1));
  // This is the quota SetUp gave to tarnd_add_user.
  EXPECT_EQ(1u << 30, q.num_of("quota"));
  EXPECT_EQ(0u, q.num_of("usedquota", 1));

  // Wrong password, unknown token.
  client c3;
  ASSERT_TRUE(c3.connect_to());
  // A fresh digest is fetched so that the wrong password is the one reason left for the login to
  // fail.
  std::string d3 = c3.call("getdigest", {}).str_of("digest");
  EXPECT_EQ(RC_LOGIN_FAILED, c3.rc("userinfo", {S("username", "alice"), S("digest", d3),
                                      S("passworddigest", sha1("x" + sha1("alice") + d3)),
                                      B("getauth", true)}));
  // A failed login does not cost the connection: c3 goes on to a second attempt and gets a proper
  // answer.
  wval bad = c3.call("userinfo", {S("auth", "nope")});
  EXPECT_EQ(RC_LOGIN_FAILED, bad.num_of("result"));
  EXPECT_FALSE(bad.str_of("error").empty());

  // Revoked tokens stop working.
  EXPECT_EQ(0, tarnd_revoke_token(token));
  // The check needs a new connection because it is about logging in with the revoked token, not
  // about what happens to connections already logged in with it.
  client c4;
  ASSERT_TRUE(c4.connect_to());
  EXPECT_EQ(RC_LOGIN_FAILED, c4.rc("userinfo", {S("auth", token)}));
}

TEST_F(Tarnd, TreeCommandsAndTheirErrors) {
  client c;
  login(&c);
  wval r = c.call("createfolder", {N("id", 3), N("folderid", 0), S("name", "a")});
  ASSERT_EQ(0u, r.num_of("result", 1));
  EXPECT_EQ(3u, r.num_of("id"));
  // The new folder's id sits inside "metadata", not at the top level of the answer. Ids rather
  // than paths name the folders in the requests that follow.
  uint64_t a = r.get("metadata")->num_of("folderid");
  EXPECT_NE(0u, a);
  uint64_t b = c.call("createfolder", {N("folderid", 0), S("name", "b")})
                   .get("metadata")
                   ->num_of("folderid");
  // Nothing named "f" exists yet, so this open creates it. The row below with flags 0 and the name
  // "missing" shows the contrast: without the create flag the answer is RC_NO_FILE.
  wval o = c.call("file_open", {N("flags", 0x41), N("folderid", a), S("name", "f")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  uint64_t f = o.num_of("fileid");
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));

  // The rows run in order on one tree: /a holding the file f, and an empty /b. Each row expects an
  // error, so none may change that tree, and later rows rely on it. For example, moving b onto /a
  // gives RC_NOT_EMPTY because a holds f, while moving it onto /a/f gives RC_EXISTS because the
  // target is a file.
  struct row {
    const char* cmd;
    // The row with a zero byte in the name passes an explicit length of 3. Without it the string
    // would end at the zero byte and become "x", a valid name that the server would accept.
    std::vector<wparam> params;
    uint64_t want;
  } rows[] = {
      {"createfolder", {N("folderid", 0), S("name", "a")}, RC_EXISTS},
      {"createfolder", {N("folderid", 999), S("name", "x")}, RC_PARENT_MISSING},
      {"createfolder", {N("folderid", 0), S("name", std::string(1100, 'n'))}, RC_BAD_NAME},
      {"createfolder", {N("folderid", 0), S("name", "..")}, RC_BAD_NAME},
      {"createfolder", {N("folderid", 0), S("name", "x/y")}, RC_BAD_NAME},
      {"createfolder", {N("folderid", 0), S("name", std::string("x\0y", 3))}, RC_BAD_NAME},
      {"createfolder", {N("folderid", 0)}, RC_BAD_PARAM},
      {"deletefolder", {N("folderid", a)}, RC_NOT_EMPTY},
      {"deletefolder", {N("folderid", 0)}, RC_ROOT},
      {"deletefolder", {N("folderid", 4242)}, RC_NO_FOLDER},
      {"deletefile", {N("fileid", 4242)}, RC_NO_FILE},
      {"renamefile", {N("fileid", f), S("topath", "/nope/f")}, RC_PARENT_MISSING},
      {"renamefile", {N("fileid", f), S("topath", "/b")}, RC_EXISTS},
      {"renamefile", {N("fileid", f), S("topath", "relative")}, RC_BAD_PATH},
      {"renamefolder", {N("folderid", a), S("topath", "/a/inner")}, RC_INTO_ITSELF},
      {"renamefolder", {N("folderid", b), S("topath", "/a")}, RC_NOT_EMPTY},
      {"renamefolder", {N("folderid", b), S("topath", "/a/f")}, RC_EXISTS},
      {"renamefolder", {N("folderid", 0), S("topath", "/z")}, RC_ROOT},
      {"file_open", {N("flags", 0), N("fileid", 4242)}, RC_NO_FILE},
      {"file_open", {N("flags", 0), N("folderid", a), S("name", "missing")}, RC_NO_FILE},
      {"file_open", {N("flags", 0xc0), N("folderid", a), S("name", "f")}, RC_EXISTS},
      {"file_open", {N("flags", 0x40), N("folderid", 0), S("name", "a")}, RC_EXISTS},
      {"file_open", {N("flags", 0x40), N("folderid", 777), S("name", "q")}, RC_PARENT_MISSING},
      {"file_close", {N("fd", 99)}, RC_BAD_FD},
      {"nosuchcommand", {}, RC_UNKNOWN_COMMAND},
  };
  // Several rows share a command, so a failure message shows the command, and the wanted code
  // tells which row it was.
  for (const row& rw : rows) EXPECT_EQ(rw.want, c.rc(rw.cmd, rw.params)) << rw.cmd;

  // A topath ending in "/" moves the file into that folder under its name.
  EXPECT_EQ(0u, c.rc("renamefile", {N("fileid", f), S("topath", "/b/")}));
  // tarnd_stat gives 2 for a file, 1 for a folder and 0 when nothing is at the path.
  EXPECT_EQ(2, tarnd_stat(user, "/b/f"));
  EXPECT_EQ(0, tarnd_stat(user, "/a/f"));
  // A rename onto an existing file replaces it.
  ASSERT_EQ(0, tarnd_remote_write(user, "/b/g", "old"));
  // The moved file keeps its id and takes over the name: one "g" remains in the listing, and
  // deletefile with f further down removes it.
  EXPECT_EQ(0u, c.rc("renamefile", {N("fileid", f), S("topath", "/b/g")}));
  EXPECT_EQ((std::vector<std::string>{"g"}), tarnd_list(user, "/b"));
  // Moving a folder carries its contents along, so g is found under /a/bb without a request of its
  // own.
  EXPECT_EQ(0u, c.rc("renamefolder", {N("folderid", b), S("topath", "/a/bb")}));
  EXPECT_EQ(2, tarnd_stat(user, "/a/bb/g"));
  // The order is forced by the rule that a folder with contents cannot be deleted: first the file,
  // then b, which now lies inside a, and a last.
  EXPECT_EQ(0u, c.rc("deletefile", {N("fileid", f)}));
  EXPECT_EQ(0u, c.rc("deletefolder", {N("folderid", b)}));
  EXPECT_EQ(0u, c.rc("deletefolder", {N("folderid", a)}));
  EXPECT_TRUE(tarnd_list(user, "/").empty());

  // A folder renamed onto an empty folder replaces it; the history removes
  // the old one before it moves the new one there.
  uint64_t x = c.call("createfolder", {N("folderid", 0), S("name", "x")}).get("metadata")->num_of("folderid");
  uint64_t y = c.call("createfolder", {N("folderid", 0), S("name", "y")}).get("metadata")->num_of("folderid");
  ASSERT_EQ(0, tarnd_remote_write(user, "/y/inside", "i"));
  EXPECT_EQ(0u, c.rc("renamefolder", {N("folderid", y), S("topath", "/x")}));
  EXPECT_EQ((std::vector<std::string>{"x"}), tarnd_list(user, "/"));
  EXPECT_EQ(2, tarnd_stat(user, "/x/inside"));
  wval h = c.call("diff", {N("diffid", 0), S("timeformat", "timestamp")});
  const std::vector<wval>& items = h.get("entries")->items;
  // The guard has to stop the test here, because with fewer than two entries the unsigned size() -
  // 2 below would wrap to a huge index.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ("deletefolder", items[items.size() - 2].str_of("event"));
  // The ids tell the two folders apart where names cannot: after the rename the name "x" belongs
  // to the folder with id y, and the deleted one is x.
  EXPECT_EQ(x, items[items.size() - 2].get("metadata")->num_of("folderid"));
  EXPECT_EQ("modifyfolder", items.back().str_of("event"));
  EXPECT_EQ(y, items.back().get("metadata")->num_of("folderid"));
}

TEST_F(Tarnd, FileDataThroughDescriptors) {
  client c;
  login(&c);
  wval o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "data.bin")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  uint64_t fd = o.num_of("fd");
  EXPECT_NE(0u, fd);
  std::string payload(300000, 'x');
  // The pattern steps by 7 modulo 256 and repeats after 256 bytes, so a read from a slightly wrong
  // offset gives different bytes. Byte 1000, for instance, is 7000 mod 256 = 88.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  EXPECT_EQ(0u, c.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &payload));
  std::string tail = "TAIL";
  // The second write starts exactly where the first ended and grows the file to 300004 bytes.
  EXPECT_EQ(0u, c.rc("file_pwrite", {N("fd", fd), N("offset", 300000)}, &tail));

  std::string got;
  wval r = c.call("file_pread", {N("fd", fd), N("offset", 1000), N("count", 5000)}, nullptr, &got);
  EXPECT_EQ(0u, r.num_of("result", 1));
  EXPECT_EQ(payload.substr(1000, 5000), got);
  // Short at the end of the file, empty past it.
  r = c.call("file_pread", {N("fd", fd), N("offset", 299998), N("count", 100)}, nullptr, &got);
  EXPECT_EQ(payload.substr(299998) + tail, got);
  // Reading past the end is a success with no data, not an error.
  r = c.call("file_pread", {N("fd", fd), N("offset", 999999), N("count", 100)}, nullptr, &got);
  EXPECT_EQ(0u, r.num_of("result", 1));
  EXPECT_EQ("", got);

  // pread_ifmod: 6000 when the digest of the range matches.
  std::string range = payload.substr(0, 4096);
  // The digest is computed over the client's own copy of the first 4096 bytes, the same offset and
  // count that the requests below name.
  std::string md5 = md5_hex(range.data(), range.size());
  EXPECT_EQ(RC_UNCHANGED,
            c.rc("file_pread_ifmod", {N("fd", fd), S("md5", md5), N("offset", 0), N("count", 4096)}));
  std::string change = "CHANGED";
  // The seven bytes land at 10 to 16, inside the range, so the digest taken before no longer
  // matches and the same request now returns data.
  EXPECT_EQ(0u, c.rc("file_pwrite", {N("fd", fd), N("offset", 10)}, &change));
  r = c.call("file_pread_ifmod", {N("fd", fd), S("md5", md5), N("offset", 0), N("count", 4096)},
             nullptr, &got);
  EXPECT_EQ(0u, r.num_of("result", 1));
  EXPECT_EQ(4096u, got.size());
  EXPECT_EQ("CHANGED", got.substr(10, 7));

  EXPECT_EQ(0u, c.rc("file_truncate", {N("fd", fd), N("length", 20)}));
  // These 20 bytes are compared with the stored file further down. The calls in between pass no
  // buffer for data, so got keeps them.
  r = c.call("file_pread", {N("fd", fd), N("offset", 0), N("count", 100)}, nullptr, &got);
  EXPECT_EQ(20u, got.size());
  EXPECT_EQ(0u, c.rc("file_close", {N("fd", fd)}));
  EXPECT_EQ(RC_BAD_FD, c.rc("file_close", {N("fd", fd)}));
  EXPECT_EQ(RC_BAD_FD, c.rc("file_pread", {N("fd", fd), N("offset", 0), N("count", 1)}));
  std::string stored;
  ASSERT_TRUE(tarnd_read_file(user, "/data.bin", &stored));
  EXPECT_EQ(got, stored);

  // Quota: a write past it is refused and its payload consumed.
  wval q = c.call("userinfo", {});
  // The used quota follows the size after the truncate: 20 bytes, not the 300004 that were once
  // written.
  EXPECT_EQ(20u, q.num_of("usedquota"));
  o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "big")});
  std::string small = "abc";
  // Three bytes are sent, but at offset 2147483648 they would make the file about twice as long as
  // the quota of 1073741824. The resulting size decides, not the amount sent.
  EXPECT_EQ(RC_QUOTA, c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 1ull << 31)}, &small));
  EXPECT_EQ(RC_QUOTA, c.rc("file_truncate", {N("fd", o.num_of("fd")), N("length", 1ull << 31)}));
  // If the refused write had left its three bytes unread, the server would take them for the start
  // of the next request and the requests after it would go wrong.
  EXPECT_EQ(0u, c.rc("nop", {}));
}

TEST_F(Tarnd, RelativeDescriptorsCountEveryOpen) {
  client c;
  login(&c);
  ASSERT_EQ(0, tarnd_remote_write(user, "/one", "1111"));
  ASSERT_EQ(0, tarnd_remote_write(user, "/two", "2222"));
  uint64_t id1 = 0, id2 = 0;
  {
    store* s = nullptr;
    (void)s;
  }
  // Pipelined as the daemon does it: opens, then requests naming them
  // relatively, before any answer was read.
  ASSERT_TRUE(c.send_req("file_open", {N("flags", 0), N("folderid", 0), S("name", "one")}));
  ASSERT_TRUE(c.send_req("file_open", {N("flags", 0), N("folderid", 0), S("name", "missing")}));
  ASSERT_TRUE(c.send_req("file_open", {N("flags", 0), N("folderid", 0), S("name", "two")}));
  // A relative descriptor counts back from the latest open sent before it. So "-1" is "two", "-2"
  // the failed open, "-3" is "one", and "-4" points before the first open. "x" is no number at
  // all.
  ASSERT_TRUE(c.send_req("file_pread", {S("fd", "-1"), N("offset", 0), N("count", 10)}));
  ASSERT_TRUE(c.send_req("file_pread", {S("fd", "-2"), N("offset", 0), N("count", 10)}));
  ASSERT_TRUE(c.send_req("file_pread", {S("fd", "-3"), N("offset", 0), N("count", 10)}));
  ASSERT_TRUE(c.send_req("file_pread", {S("fd", "-4"), N("offset", 0), N("count", 10)}));
  ASSERT_TRUE(c.send_req("file_pread", {S("fd", "x"), N("offset", 0), N("count", 10)}));
  wval r;
  std::string data;
  // The answers come back in the order of the requests, so the reads below follow the sends above
  // one for one, and an error does not disturb those after it.
  ASSERT_TRUE(c.recv_res(&r));
  EXPECT_EQ(0u, r.num_of("result", 1));
  id1 = r.num_of("fileid");
  ASSERT_TRUE(c.recv_res(&r));
  EXPECT_EQ(RC_NO_FILE, r.num_of("result"));
  ASSERT_TRUE(c.recv_res(&r));
  id2 = r.num_of("fileid");
  EXPECT_NE(id1, id2);
  ASSERT_TRUE(c.recv_res(&r, &data));
  EXPECT_EQ("2222", data);
  ASSERT_TRUE(c.recv_res(&r));
  EXPECT_EQ(RC_BAD_FD, r.num_of("result"));  // the failed open
  ASSERT_TRUE(c.recv_res(&r, &data));
  EXPECT_EQ("1111", data);
  ASSERT_TRUE(c.recv_res(&r));
  EXPECT_EQ(RC_BAD_FD, r.num_of("result"));  // before the first open
  ASSERT_TRUE(c.recv_res(&r));
  EXPECT_EQ(RC_BAD_FD, r.num_of("result"));

  // A closed open stays invalid even when its slot is reused.
  EXPECT_EQ(0u, c.rc("file_close", {S("fd", "-3")}));
  // This is the fourth open, which shifts the count: "-1" is now this one and "-4" is "one", which
  // was just closed. "-4" must not reach the new open even if that got the number "one" had.
  wval o = c.call("file_open", {N("flags", 0), N("fileid", id2)});
  EXPECT_EQ(0u, o.num_of("result", 1));
  EXPECT_EQ(RC_BAD_FD, c.rc("file_pread", {S("fd", "-4"), N("offset", 0), N("count", 1)}));
  EXPECT_EQ(0u, c.rc("file_pread", {S("fd", "-1"), N("offset", 0), N("count", 1)}));
  // Descriptors belong to their connection.
  client other;
  // The second connection is logged in as the same user but has opened nothing, so a number valid
  // on c means nothing there.
  login(&other);
  EXPECT_EQ(RC_BAD_FD, other.rc("file_pread", {N("fd", o.num_of("fd")), N("offset", 0), N("count", 1)}));
}

// Entries of the history from `from` on, as one answer.
wval diff(client* c, uint64_t from, bool block = false, uint64_t limit = 0) {
  // The position is exclusive: entries after this diffid are returned, so 0 gives the history from
  // its start. An optional parameter left at its default is not sent, which leaves the choice to
  // the server.
  std::vector<wparam> p = {N("diffid", from)};
  if (block) p.push_back(B("block", true));
  if (limit) p.push_back(N("limit", limit));
  // This makes "time" a number, which callers can read with num_of; without it the server sends
  // text.
  p.push_back(S("timeformat", "timestamp"));
  return c->call("diff", p);
}

TEST_F(Tarnd, DiffReplaysHistoryWithTheKeysClientsNeed) {
  client c;
  login(&c);
  uint64_t a = c.call("createfolder", {N("folderid", 0), S("name", "a")})
                   .get("metadata")
                   ->num_of("folderid");
  wval o = c.call("file_open", {N("flags", 0x41), N("folderid", a), S("name", "f")});
  uint64_t fd = o.num_of("fd"), f = o.num_of("fileid");
  std::string p1 = "hello", p2 = "world";
  // Neither write leaves an entry of its own while the descriptor is open. Closing it records one
  // modifyfile with the final size.
  c.rc("file_pwrite", {N("fd", fd), N("offset", 0)}, &p1);
  c.rc("file_pwrite", {N("fd", fd), N("offset", 5)}, &p2);
  c.rc("file_close", {N("fd", fd)});
  c.rc("renamefolder", {N("folderid", a), S("topath", "/b")});
  // A write from outside the connection makes two entries, a createfile and a modifyfile, and
  // gives the rename below an existing file to replace.
  ASSERT_EQ(0, tarnd_remote_write(user, "/b/g", "gg"));
  c.rc("renamefile", {N("fileid", f), S("topath", "/b/g")});
  c.rc("deletefile", {N("fileid", f)});
  c.rc("deletefolder", {N("folderid", a)});

  wval r = diff(&c, 0);
  ASSERT_EQ(0u, r.num_of("result", 1));
  const wval* e = r.get("entries");
  ASSERT_TRUE(e && e->kind == wval::ARRAY);
  std::vector<std::string> events;
  uint64_t last = 0;
  for (const wval& x : e->items) {
    events.push_back(x.str_of("event"));
    uint64_t d = x.num_of("diffid");
    // Ids must rise strictly, since a client resumes from the last one it saw; a repeated or
    // falling id would make it miss or repeat changes.
    EXPECT_GT(d, last);
    last = d;
    EXPECT_NE(0u, x.num_of("time"));
  }
  // The answer's own "diffid" is that of its last entry, and it is the position to pass in the
  // next request.
  EXPECT_EQ(last, r.num_of("diffid"));
  // One modifyfile for the two writes, at close.
  std::vector<std::string> want = {"createfolder", "createfile", "modifyfile",
                                   "modifyfolder", "createfile", "modifyfile",
                                   "modifyfile",   "deletefile", "deletefolder"};
  // By index: 0 and 1 create a and f, 2 is the close after both writes, 3 the folder rename, 4 and
  // 5 come from writing g, 6 is f moved onto g, and 7 and 8 are the deletes. The checks below use
  // these positions. The replaced g gets no deletefile entry.
  EXPECT_EQ(want, events);
  const wval& cf = e->items[0];
  const wval* m = cf.get("metadata");
  for (const char* k : {"name", "created", "modified", "folderid", "parentfolderid"})
    EXPECT_TRUE(m->get(k)) << k;
  m = e->items[1].get("metadata");
  for (const char* k : {"name", "created", "modified", "fileid", "size", "hash", "parentfolderid"})
    EXPECT_TRUE(m->get(k)) << k;
  m = e->items[2].get("metadata");
  // Two writes of five bytes each, "hello" at 0 and "world" at 5, make 10.
  EXPECT_EQ(10u, m->num_of("size"));
  // The hash has to change with the content, so that a client can tell the new version from the
  // empty file at creation.
  EXPECT_NE(e->items[1].get("metadata")->num_of("hash"), m->num_of("hash"));
  // The rename onto /b/g names the replaced file.
  const wval* rm = e->items[6].get("metadata");
  // Entry 4 created g, so its id is the one the rename must report as replaced. This field is how
  // a client learns that g is gone.
  EXPECT_EQ(e->items[4].get("metadata")->num_of("fileid"), rm->num_of("deletedfileid"));
  EXPECT_EQ("g", rm->str_of("name"));

  // Resuming from a diffid gives the rest; from the end, nothing.
  wval rest = diff(&c, e->items[6].num_of("diffid"));
  EXPECT_EQ(2u, rest.get("entries")->items.size());
  wval none = diff(&c, last);
  EXPECT_EQ(0u, none.get("entries")->items.size());
  // An empty answer repeats the position it was given, so a client can store the value without
  // checking for entries first.
  EXPECT_EQ(last, none.num_of("diffid"));

  // Without "timestamp", times are text.
  wval text = c.call("diff", {N("diffid", 0)});
  const wval* t = text.get("entries")->items[0].get("time");
  ASSERT_TRUE(t);
  EXPECT_EQ(wval::STRING, t->kind);
  EXPECT_NE(std::string::npos, t->s.find("+0000"));
}

TEST_F(Tarnd, DiffBlocksUntilAChangeAndBatches) {
  client poller, writer;
  login(&poller);
  login(&writer);
  // This poll does not block. It finds the current end of the history, so that the blocking one
  // below has nothing to return yet.
  wval first = diff(&poller, 0);
  uint64_t from = first.num_of("diffid");
  std::atomic<bool> done{false};
  wval got;
  // The thread owns poller and got until it is joined; the main thread reads just the atomic flag
  // in the meantime.
  std::thread t([&] {
    got = diff(&poller, from, true);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());  // held: nothing has changed yet
  ASSERT_EQ(0u, writer.rc("createfolder", {N("folderid", 0), S("name", "new")}));
  // The join is also what makes got readable here: the thread's writes are complete and visible
  // after it.
  t.join();
  ASSERT_EQ(1u, got.get("entries")->items.size());
  EXPECT_EQ("createfolder", got.get("entries")->items[0].str_of("event"));

  // A change by "another device" wakes a poll too.
  std::thread t2([&] { got = diff(&poller, got.num_of("diffid"), true); });
  // The pause gives the poll time to be waiting at the server. Should the change still come first,
  // the poll returns at once because the change lies after its position, so the test cannot hang
  // on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(0, tarnd_remote_mkdir(user, "/new/sub"));
  t2.join();
  EXPECT_EQ("createfolder", got.get("entries")->items[0].str_of("event"));

  // Batches: many entries come in bounded answers that resume by diffid
  // (a small bound asked for here; the default one is far larger).
  for (int i = 0; i < 2500; i++)
    ASSERT_EQ(0, tarnd_remote_mkdir(user, "/new/d" + std::to_string(i)));
  // The walk starts at the beginning, so the two folders made above count too: 2502 entries in
  // all. With a limit of 1000 that takes at least three answers, for instance 1000, 1000 and 502.
  uint64_t pos = 0;
  size_t total = 0, answers = 0;
  for (;;) {
    wval r = diff(&poller, pos, false, 1000);
    size_t n = r.get("entries")->items.size();
    // An answer without entries marks the end. The loop gets there because each answer moves pos
    // forward to its last entry.
    if (n == 0) break;
    EXPECT_LE(n, 1000u);
    total += n;
    answers++;
    pos = r.num_of("diffid");
  }
  EXPECT_EQ(2502u, total);
  EXPECT_GE(answers, 3u);
}

// However many entries are asked for, an answer holds a few megabytes of
// them; the rest follow from its "diffid".
TEST_F(Tarnd, DiffAnswersAreBoundedInBytes) {
  client c;
  login(&c);
  // The long names make an entry about 1 KiB, so 10000 of them come to roughly 10 MB, more than
  // one answer may hold. With the index added a name has at most 1004 characters, which the server
  // accepts.
  std::string pad(1000, 'n');
  for (int i = 0; i < 10000; i++)
    ASSERT_EQ(0, tarnd_remote_mkdir(user, "/" + pad + std::to_string(i)));
  // The limit of 200000 is far above the number of entries, so what cuts this answer short is its
  // size in bytes.
  wval first = diff(&c, 0, false, 200000);
  size_t n = first.get("entries")->items.size();
  EXPECT_GT(n, 5000u);
  EXPECT_LT(n, 10000u) << "about 8 MiB of entries of 1 KiB";
  // More than half the entries came in the first answer, so the remainder fits in a single second
  // one. The sum would differ from 10000 if the cut lost or repeated an entry.
  wval rest = diff(&c, first.num_of("diffid"), false, 200000);
  EXPECT_EQ(10000u, n + rest.get("entries")->items.size());
}

TEST_F(Tarnd, ShareEntriesCarryTheShareHash) {
  client c;
  login(&c);
  // The event's fields are given as two lists, text first and numbers second. Both arrive in one
  // hash under "share", where the other events have "metadata".
  ASSERT_EQ(0, tarnd_remote_share_event(user, "requestsharein",
                                        {{"sharename", "Photos"}, {"frommail", "bob@example.com"}},
                                        {{"folderid", 12}}));
  wval r = diff(&c, 0);
  ASSERT_EQ(1u, r.get("entries")->items.size());
  const wval& e = r.get("entries")->items[0];
  EXPECT_EQ("requestsharein", e.str_of("event"));
  // get() gives a null pointer for a missing key, so this checks that the entry has no "metadata"
  // at all.
  EXPECT_FALSE(e.get("metadata"));
  const wval* s = e.get("share");
  ASSERT_TRUE(s);
  EXPECT_EQ("Photos", s->str_of("sharename"));
  EXPECT_EQ("bob@example.com", s->str_of("frommail"));
  EXPECT_EQ(12u, s->num_of("folderid"));
  EXPECT_NE(0u, e.num_of("diffid"));
}

TEST_F(Tarnd, AnswersCarryTheRequestId) {
  client c;
  login(&c);
  // The commands get nothing but the id, so the list mixes successes with failures: file_close and
  // deletefile lack the parameter that names their target, and "bogus" is unknown. Errors must
  // carry the id as well, or a client could not match them to a request.
  for (const char* cmd : {"nop", "userinfo", "diff", "file_close", "deletefile", "bogus"})
    EXPECT_EQ(4711u, c.call(cmd, {N("id", 4711)}).num_of("id")) << cmd;
}

TEST_F(Tarnd, MalformedRequestsCloseOnlyTheirConnection) {
  client good;
  login(&good);
  struct bad {
    const char* what;
    // The byte strings below are built with explicit lengths because they contain zero bytes, at
    // which a plain C string would end.
    std::string bytes;
  } cases[] = {
      {"length too small", std::string("\x01\x00\x03", 3)},
      {"command length past the end", std::string("\x03\x00\x20no\x00", 5)},
      {"bad parameter type", std::string("\x0a\x00\x03nop\x01\xc2id\x00\x00", 12)},
      {"string value past the end", std::string("\x0c\x00\x03nop\x01\x02id\xff\x00\x00\x00", 14)},
      {"bytes left over", std::string("\x07\x00\x03nop\x00zz", 9)},
      {"empty command", std::string("\x02\x00\x00\x00", 4)},
  };
  for (const bad& b : cases) {
    // A new connection is needed for each case, since the server is expected to hang up. No login
    // is done: a malformed frame ends the connection before the login state matters.
    client c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_TRUE(c.write_all(b.bytes.data(), b.bytes.size()));
    EXPECT_TRUE(c.closed()) << b.what;
  }
  // An oversized payload is refused too.
  {
    client c;
    ASSERT_TRUE(c.connect_to());
    std::string req;
    // The request announces a payload of 1 << 40 bytes, one tebibyte, and none of it is sent. The
    // server has to refuse on the announced length alone; waiting for the data would keep the
    // connection open.
    ASSERT_TRUE(wire_encode_request("file_pwrite", {N("fd", 1), N("offset", 0)}, 1ll << 40, &req));
    ASSERT_TRUE(c.write_all(req.data(), req.size()));
    EXPECT_TRUE(c.closed());
  }
  // A truncated frame followed by the peer's close.
  {
    client c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_TRUE(c.write_all("\x20\x00\x03no", 5));
  }
  // This connection was open through all the cases above, and the new one below shows that the
  // server still accepts clients.
  EXPECT_EQ(0u, good.rc("nop", {}));
  client fresh;
  login(&fresh);
  EXPECT_EQ(0u, fresh.rc("nop", {}));
}

// Requests with random commands, parameter names, types and values, some
// with payloads, and frames of random bytes: the server answers or closes,
// and keeps serving.
TEST_F(Tarnd, RandomRequestsNeverHurtTheServer) {
  // A fixed starting value makes the run repeatable: the generator produces the same sequence each
  // time. It must not be zero, because shifts and exclusive-ors of zero stay zero.
  uint64_t x = 88172645463325252ull;
  auto rnd = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* cmds[] = {"file_open", "file_close", "file_pwrite", "file_pread", "file_pread_ifmod",
                        "file_truncate", "createfolder", "deletefolder", "deletefile",
                        "renamefile", "renamefolder", "diff", "userinfo", "getdigest", "nop"};
  const char* names[] = {"fd", "offset", "count", "fileid", "folderid", "name", "topath",
                         "flags", "length", "md5", "diffid", "auth", "id"};
  std::string token = tarnd_new_token(dir, user);
  // The file and the folder give the random paths "/seed" and "/seeddir/" something real to hit.
  ASSERT_EQ(0, tarnd_remote_write(user, "/seed", "seed bytes"));
  ASSERT_EQ(0, tarnd_remote_mkdir(user, "/seeddir"));
  for (int round = 0; round < 150; round++) {
    client c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_EQ(0u, c.rc("userinfo", {S("auth", token)}));
    // Some frames leave the server waiting for more bytes, and then no answer comes. The 200 ms
    // limit turns that into a failed receive, which ends the round instead of hanging the test.
    timeval tv{0, 200000};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int k = 0; k < 20; k++) {
      // About one step in ten sends 0 to 39 random bytes. The round ends after it, because the
      // server may have closed or may take later bytes as part of that frame.
      if (rnd() % 10 == 0) {
        std::string junk(rnd() % 40, '\0');
        for (char& ch : junk) ch = static_cast<char>(rnd());
        c.write_all(junk.data(), junk.size());
        break;
      }
      std::vector<wparam> ps;
      int np = static_cast<int>(rnd() % 5);
      for (int i = 0; i < np; i++) {
        // Both num and str are filled in whichever type is drawn. Names and types are drawn
        // independently, so a number often arrives where text is expected and the reverse.
        wparam p;
        p.name = names[rnd() % (sizeof names / sizeof *names)];
        p.type = static_cast<int>(rnd() % 3);
        uint64_t pick = rnd() % 4;
        // A quarter of the numbers span the full 64 bits, a quarter are 0 to 3 and can hit real
        // ids and descriptors, and the remaining half lie below 100000.
        p.num = pick == 0 ? rnd() : pick == 1 ? rnd() % 4 : rnd() % 100000;
        const char* strs[] = {"-1", "-2", "/seeddir/", "/seed", "", "..", "x/y", "-99999999999"};
        p.str = strs[rnd() % 8];
        ps.push_back(p);
      }
      const char* cmd = cmds[rnd() % (sizeof cmds / sizeof *cmds)];
      if (std::string(cmd) == "diff") ps.push_back(N("diffid", 0));  // never held
      // A third of the requests draw a payload of up to 4999 bytes, whatever the command, so
      // commands that take no data receive some too.
      std::string payload(rnd() % 3 == 0 ? rnd() % 5000 : 0, 'p');
      if (!c.send_req(cmd, ps, payload.empty() ? nullptr : &payload)) break;
      wval r;
      std::string data;
      if (!c.recv_res(&r, &data)) break;
    }
  }
  client last;
  login(&last);
  EXPECT_EQ(0u, last.rc("nop", {}));
  // Whatever the random requests removed or moved, the store still works.
  ASSERT_EQ(0, tarnd_remote_write(user, "/after", "after"));
  std::string got;
  EXPECT_TRUE(tarnd_read_file(user, "/after", &got));
  EXPECT_EQ("after", got);
}

TEST_F(Tarnd, FaultsAndTheRequestRecord) {
  client c;
  login(&c);
  // The login above is in the record too; clearing it makes the count of four below exact.
  tarnd_clear_requests();
  tarnd_fault f;
  f.command = "createfolder";
  f.action = TARND_FAULT_ERROR;
  f.code = 2003;
  // The first two createfolder requests get the error and the third goes through. That it succeeds
  // with the same name shows that the failed ones created nothing.
  f.count = 2;
  tarnd_add_fault(f);
  EXPECT_EQ(RC_ACCESS, c.rc("createfolder", {N("folderid", 0), S("name", "x")}));
  EXPECT_EQ(RC_ACCESS, c.rc("createfolder", {N("folderid", 0), S("name", "x")}));
  EXPECT_EQ(0u, c.rc("createfolder", {N("folderid", 0), S("name", "x")}));
  EXPECT_EQ(0u, c.rc("nop", {}));

  // The record includes the two requests answered by the fault: three createfolder and one nop.
  // The vector is held here, so the requests made below do not change what is checked later.
  std::vector<tarnd_request> rec = tarnd_requests();
  ASSERT_EQ(4u, rec.size());
  // An open refused by a fault still counts for relative descriptors.
  {
    client o;
    login(&o);
    ASSERT_EQ(0, tarnd_remote_write(user, "/counted", "c"));
    tarnd_fault of;
    of.command = "file_open";
    of.action = TARND_FAULT_ERROR;
    of.code = 2003;
    // This open is sent before the fault is added and succeeds. After the refused one, "-1" names
    // the refusal and "-2" this open.
    ASSERT_EQ(0u, o.rc("file_open", {N("flags", 0), N("folderid", 0), S("name", "counted")}));
    tarnd_add_fault(of);
    EXPECT_EQ(RC_ACCESS, o.rc("file_open", {N("flags", 0), N("folderid", 0), S("name", "counted")}));
    EXPECT_EQ(RC_BAD_FD, o.rc("file_pread", {S("fd", "-1"), N("offset", 0), N("count", 1)}));
    EXPECT_EQ(0u, o.rc("file_pread", {S("fd", "-2"), N("offset", 0), N("count", 1)}));
  }
  EXPECT_EQ("createfolder", rec[0].command);
  // Parameters are recorded in the order sent, and numbers appear as decimal text.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"folderid", "0"}, {"name", "x"}}),
            rec[0].params);
  EXPECT_EQ(0u, rec[0].payload_length);

  // Short payload: half of the data, then the connection closes.
  ASSERT_EQ(0, tarnd_remote_write(user, "/p", std::string(1000, 'p')));
  wval o = c.call("file_open", {N("flags", 0), N("folderid", 0), S("name", "p")});
  tarnd_fault sf;
  sf.command = "file_pread";
  sf.action = TARND_FAULT_SHORT;
  tarnd_add_fault(sf);
  // The answer is read by hand from here on, because the connection ends in the middle of the
  // payload and a normal receive expects the whole of it.
  ASSERT_TRUE(c.send_req("file_pread", {N("fd", o.num_of("fd")), N("offset", 0), N("count", 1000)}));
  uint8_t len[4];
  ASSERT_TRUE(c.read_all(len, 4));
  // The length comes with its low byte first. Two of its four bytes are enough here, since this
  // answer is far below 64 KiB.
  std::string body(len[0] | (len[1] << 8), '\0');
  ASSERT_TRUE(c.read_all(&body[0], body.size()));
  wval r;
  ASSERT_TRUE(wire_decode_value(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &r));
  EXPECT_EQ(RC_LOGIN_REQUIRED, r.get("data")->n);
  // Half of the 1000 bytes asked for must still arrive, and after them the connection has to end.
  std::string half(500, '\0');
  EXPECT_TRUE(c.read_all(&half[0], 500));
  EXPECT_TRUE(c.closed());

  // Drop at a command.
  client d;
  login(&d);
  tarnd_fault df;
  df.command = "nop";
  df.action = TARND_FAULT_DROP;
  tarnd_add_fault(df);
  // 99999 is what rc() gives when the connection ends without an answer, so it cannot be confused
  // with a result code from the server.
  EXPECT_EQ(99999u, d.rc("nop", {}));

  // Stall: no answer, the connection stays open.
  client st;
  login(&st);
  tarnd_fault stf;
  stf.command = "userinfo";
  stf.action = TARND_FAULT_STALL;
  tarnd_add_fault(stf);
  ASSERT_TRUE(st.send_req("userinfo", {}));
  // Without a receive timeout the recv below would block for as long as the server stalls.
  timeval tv{0, 300000};
  setsockopt(st.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  // The result tells the two cases apart: -1 with EAGAIN means the time ran out on an open
  // connection, while 0 would mean the server had closed it.
  EXPECT_EQ(-1, recv(st.fd, &b, 1, 0));
  EXPECT_EQ(EAGAIN, errno);

  // Refused connections for a while, and dropping all.
  uint64_t before = tarnd_connections_accepted();
  tarnd_drop_connections();
  tarnd_refuse_connections(60000);
  client refused;
  // Connecting still works during the refusal; the client notices it by the hang-up that follows.
  ASSERT_TRUE(refused.connect_to());
  EXPECT_TRUE(refused.closed());
  // Zero ends the refusal at once. Otherwise the login below would fall within the 60 seconds set
  // above.
  tarnd_refuse_connections(0);
  client back;
  login(&back);
  EXPECT_GT(tarnd_connections_accepted(), before);
}

TEST_F(Tarnd, FiftyConnectionsAtOnce) {
  constexpr int n = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // One token serves all fifty connections, so a token is not tied to the connection that uses it.
  std::string token = tarnd_new_token(dir, user);
  for (int i = 0; i < n; i++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The other captures are references and stay valid until the joins below.
    threads.emplace_back([&, i] {
      client c;
      // Threads report failure by returning without raising ok; the main thread then sees a count
      // below n.
      if (!c.connect_to() || c.rc("userinfo", {S("auth", token)}) != 0) return;
      std::string name = "f" + std::to_string(i);
      wval o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", name)});
      if (o.num_of("result", 1) != 0) return;
      uint64_t fd = o.num_of("fd");
      // Files 26 apart share a letter, for example 0 and 26 both use 'a'; neighbouring ones
      // differ, so mixed-up data shows in most cases.
      std::string block(65536, static_cast<char>('a' + i % 26));
      bool good = true;
      // Twenty blocks of 64 KiB make 1310720 bytes a file and 65536000 for all fifty, well below
      // the quota. Each block is read back at once, while the other connections are writing.
      for (int k = 0; k < 20 && good; k++) {
        good = c.rc("file_pwrite", {N("fd", fd), N("offset", static_cast<uint64_t>(k) * 65536)},
                    &block) == 0;
        std::string got;
        wval r = c.call("file_pread",
                        {N("fd", fd), N("offset", static_cast<uint64_t>(k) * 65536), N("count", 65536)},
                        nullptr, &got);
        good = good && r.num_of("result", 1) == 0 && got == block;
      }
      good = good && c.rc("file_close", {N("fd", fd)}) == 0;
      if (good) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n, ok.load());
  EXPECT_EQ(static_cast<size_t>(n), tarnd_list(user, "/").size());
}

TEST_F(Tarnd, StateSurvivesARestart) {
  {
    client c;
    login(&c);
    ASSERT_EQ(0u, c.rc("createfolder", {N("folderid", 0), S("name", "keep")}));
    wval o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "k")});
    std::string p = "kept bytes";
    c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &p);
    c.rc("file_close", {N("fd", o.num_of("fd"))});
  }
  // The token is made before the stop and used after the restart, so this also checks that tokens
  // are kept on disk.
  std::string token = tarnd_new_token(dir, user);
  tarnd_stop();
  start();
  client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.rc("userinfo", {S("auth", token)}));
  wval r = diff(&c, 0);
  EXPECT_EQ(3u, r.get("entries")->items.size());  // createfolder, createfile, modifyfile
  std::string got;
  ASSERT_TRUE(tarnd_read_file(user, "/k", &got));
  EXPECT_EQ("kept bytes", got);
  uint64_t last = r.num_of("diffid");
  ASSERT_EQ(0u, c.rc("createfolder", {N("folderid", 0), S("name", "after")}));
  // New entries must continue above the old ids. If numbering began again after a restart, a
  // client resuming from its saved position would miss them.
  EXPECT_GT(diff(&c, last).get("entries")->items[0].num_of("diffid"), last);
}

// A server in a child process killed with SIGKILL: what it acknowledged is
// there after a restart, also writes whose descriptor was never closed, and
// an acknowledged delete stays done.
TEST(TarndKill, AcknowledgedDataSurvivesSigkill) {
  std::string dir = make_tmpdir() + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1 << 30));
  // The account and the token are made before the fork, so parent and child agree on them without
  // passing anything between the processes.
  std::string token = tarnd_new_token(dir, user);
  // The child sends one byte through the pipe once its server is up, which keeps the parent from
  // connecting too early.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  if (pid == 0) {
    tarnd_config cfg;
    cfg.data_dir = dir;
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test process.
    if (!tarnd_start(cfg)) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // The child must not return into the test code, or it would run the rest of the test as a
    // second copy. It waits here until the signal ends it.
    for (;;) pause();
  }
  char b;
  ASSERT_EQ(1, read(ready[0], &b, 1));
  {
    client c;
    ASSERT_TRUE(c.connect_to());
    ASSERT_EQ(0u, c.rc("userinfo", {S("auth", token)}));
    ASSERT_EQ(0u, c.rc("createfolder", {N("folderid", 0), S("name", "dir")}));
    wval o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "closed")});
    std::string p = "closed data";
    ASSERT_EQ(0u, c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &p));
    ASSERT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));
    o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "deleted")});
    std::string d = "deleted data";
    ASSERT_EQ(0u, c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &d));
    ASSERT_EQ(0u, c.rc("file_close", {N("fd", o.num_of("fd"))}));
    ASSERT_EQ(0u, c.rc("deletefile", {N("fileid", o.num_of("fileid"))}));
    o = c.call("file_open", {N("flags", 0x42), N("folderid", 0), S("name", "open")});
    std::string q = "never closed";
    // The signal follows right after this answer, with no close in between, so an acknowledged
    // write has to be recoverable by itself.
    ASSERT_EQ(0u, c.rc("file_pwrite", {N("fd", o.num_of("fd")), N("offset", 0)}, &q));
    kill(pid, SIGKILL);
    int st;
    // Waiting makes sure the killed process is gone, and its listening port with it, before a
    // server starts on the same directory here.
    waitpid(pid, &st, 0);
  }
  tarnd_config cfg;
  cfg.data_dir = dir;
  ASSERT_TRUE(tarnd_start(cfg));
  std::string got;
  ASSERT_TRUE(tarnd_read_file(user, "/closed", &got));
  EXPECT_EQ("closed data", got);
  ASSERT_TRUE(tarnd_read_file(user, "/open", &got));
  EXPECT_EQ("never closed", got);
  EXPECT_EQ(1, tarnd_stat(user, "/dir"));
  EXPECT_EQ(0, tarnd_stat(user, "/deleted"));
  client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.rc("userinfo", {S("auth", token)}));
  wval r = diff(&c, 0);
  // The reference points into r, which has to stay alive while the entries are read.
  const wval& entries = *r.get("entries");
  // The unclosed file's content change is recorded at the restart.
  const wval& lastentry = entries.items.back();
  EXPECT_EQ("modifyfile", lastentry.str_of("event"));
  // "never closed" is 12 bytes long.
  EXPECT_EQ(12u, lastentry.get("metadata")->num_of("size"));
  tarnd_stop();
}

TEST(TarndStore, AccountFilesAreNotWorldReadable) {
  std::string dir = make_tmpdir() + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1));
  // The account was added as "Alice", so "ALICE" counts as the same user and is turned down.
  EXPECT_EQ(TARND_EXISTS, tarnd_add_user(dir, "ALICE", "other", 1));  // names fold case
  struct stat sb;
  ASSERT_EQ(0, stat(dir.c_str(), &sb));
  // The mask leaves the permission bits: the owner alone may enter the directory, and below, the
  // owner alone may read or write the database.
  EXPECT_EQ(0700u, sb.st_mode & 0777);
  ASSERT_EQ(0, stat((dir + "/tarnd.db").c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  // No server runs in this test; making a token works on the directory directly. An unknown user
  // gives an empty string.
  EXPECT_FALSE(tarnd_new_token(dir, "alice").empty());
  EXPECT_TRUE(tarnd_new_token(dir, "nobody").empty());
}

// Open descriptors of this process.
static int open_descriptors() {
  // The count also includes "." and ".." and the descriptor opendir itself uses. That surplus is
  // the same on each call, so the numbers are good for comparing with each other but not as an
  // absolute count.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// A start that fails half way (TLS files that do not load, a port already
// taken) undoes what it had set up: no descriptor stays open, and the data
// directory is free for the next start.
TEST(TarndStart, AFailedStartLeavesNothingBehind) {
  std::string dir = make_tmpdir() + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1));
  // Taken after the user was added, so the comparison covers the starts and stops alone.
  int before = open_descriptors();

  tarnd_config bad_tls;
  bad_tls.data_dir = dir;
  bad_tls.tls_cert = dir + "/missing.pem";
  bad_tls.tls_key = dir + "/missing.key";
  EXPECT_FALSE(tarnd_start(bad_tls));
  EXPECT_EQ(before, open_descriptors());

  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  int one = 1;  // earlier tests' connections may linger in TIME_WAIT on the port
  ASSERT_EQ(0, setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The start below, with its default settings, has to run into this port. Binding a port below
  // 1024 normally needs extra privileges, so the test depends on having them.
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(taken, 1));
  tarnd_config busy;
  busy.data_dir = dir;
  EXPECT_FALSE(tarnd_start(busy));
  // The test's own socket has to go first; it would add one to the count, and it would keep the
  // port from the last start.
  close(taken);
  EXPECT_EQ(before, open_descriptors());

  tarnd_config ok;
  ok.data_dir = dir;
  // This start uses the directory and the port of the failed ones, so it succeeds only if both are
  // free again.
  ASSERT_TRUE(tarnd_start(ok));
  tarnd_stop();
  EXPECT_EQ(before, open_descriptors());
}

TEST(TarndImport, ImportRecordsTheTree) {
  std::string base = make_tmpdir();
  std::string dir = base + "/data", src = base + "/src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0755));
  FILE* f = fopen((src + "/sub/a.txt").c_str(), "w");
  fputs("alpha", f);
  fclose(f);
  // Opening for writing and closing at once leaves an empty file, so the import also meets a file
  // without content.
  f = fopen((src + "/top").c_str(), "w");
  fclose(f);
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1 << 30));
  // No server runs yet, so this import works on the directory itself; the one at the end of the
  // test runs beside a live server.
  ASSERT_EQ(0, tarnd_import(dir, user, src));
  tarnd_config cfg;
  cfg.data_dir = dir;
  ASSERT_TRUE(tarnd_start(cfg));
  EXPECT_EQ((std::vector<std::string>{"sub", "top"}), tarnd_list(user, "/"));
  std::string got;
  ASSERT_TRUE(tarnd_read_file(user, "/sub/a.txt", &got));
  EXPECT_EQ("alpha", got);
  client c;
  ASSERT_TRUE(c.connect_to());
  ASSERT_EQ(0u, c.rc("userinfo", {S("auth", tarnd_new_token(dir, user))}));
  wval r = diff(&c, 0);
  std::vector<std::string> ev;
  for (const wval& e : r.get("entries")->items) ev.push_back(e.str_of("event"));
  // One entry a file, with its bytes already in: an import is one batch.
  EXPECT_EQ((std::vector<std::string>{"createfolder", "createfile", "createfile"}), ev);
  // Entry 1 is sub/a.txt with the five bytes of "alpha". A file written through a descriptor would
  // show its size in a later modifyfile instead.
  EXPECT_EQ(5u, r.get("entries")->items[1].get("metadata")->num_of("size"));
  // A second import while the server runs on the directory goes through it.
  EXPECT_EQ(0, tarnd_import(dir, user, src));
  tarnd_stop();
}

}  // namespace
