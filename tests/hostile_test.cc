// End-to-end tests against a hostile service: a scripted peer in place of
// tarnd that names entries with what no folder can hold, claims an id the
// mirror already has (the root's among them) and a size past any offset,
// answers reads with more bytes than were asked, and, when told, answers
// every request with garbage or with a result far too long to take. The
// mount stays usable throughout, and the connections it opens per second
// stay under the bound of its pauses between reconnections.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount_fixture.h"
#include "tests/peer_script.h"

namespace {

// The daemon's connections by default: the change stream's and four data
// connections.
const int kConnections = 5;

using pv = peer_value;

// STUCK: every "diff" is answered with one entry and the position it asked
// from; COMPACTED: every "diff" is answered 2011 (history compacted away).
enum mode_t_ { GOOD, GARBAGE, OVERSIZED, STUCK, COMPACTED };
std::atomic<int> g_mode{GOOD};

// The files the peer serves, by id.
std::map<uint64_t, std::string>& contents() {
  static std::map<uint64_t, std::string> c = {
      {11, "good file\n"}, {12, "alpha\n"}, {13, random_bytes(200000, 13)}, {14, std::string(100, 'l')}};
  return c;
}
const uint64_t kLiar = 14;  // its reads answer twice the bytes asked for

pv entry(const std::string& event, pv meta) {
  return pv::hash({{"event", pv::str(event)}, {"time", pv::num(1000)}, {"diffid", pv::num(1)}, {"metadata", meta}});
}
pv folder(uint64_t id, uint64_t parent, const std::string& name) {
  return entry("createfolder", pv::hash({{"name", pv::str(name)}, {"created", pv::num(1)}, {"modified", pv::num(1)},
                                         {"folderid", pv::num(id)}, {"parentfolderid", pv::num(parent)}}));
}
pv file(uint64_t id, uint64_t parent, const std::string& name, uint64_t size) {
  return entry("createfile", pv::hash({{"name", pv::str(name)}, {"created", pv::num(1)}, {"modified", pv::num(1)},
                                       {"fileid", pv::num(id)}, {"size", pv::num(size)}, {"hash", pv::num(1)},
                                       {"parentfolderid", pv::num(parent)}}));
}

// The whole history: good entries among hostile ones.
pv history() {
  std::vector<pv> e = {
      folder(5, 0, "ok"),
      file(11, 0, "good.txt", contents()[11].size()),
      file(12, 5, "a.txt", contents()[12].size()),
      file(13, 0, "big.bin", contents()[13].size()),
      file(kLiar, 0, "liar.bin", contents()[kLiar].size()),
      file(20, 0, "", 1),
      file(21, 0, ".", 1),
      file(22, 0, "..", 1),
      file(23, 0, "x/y", 1),
      file(24, 0, std::string("n\0ul", 4), 1),
      file(25, 0, std::string(300, 'L'), 1),
      folder(26, 0, "bad/dir"),
      file(27, 26, "child", 1),
      folder(0, 0, "evil-root"),
      file(11, 0, "dup", 1),
      file(28, 0, "huge", 1ull << 63),
  };
  return pv::hash({{"result", pv::num(0)}, {"entries", pv::array(e)}, {"diffid", pv::num(1)}});
}

// The answer of a broken service to a "diff": one entry that leaves the
// position where it was asked, or "compacted away" whatever was asked.
pv broken_diff_answer(const peer_request& r, int mode) {
  if (mode == COMPACTED) return peer_answer(r, 2011);
  uint64_t at = r.num("diffid");
  return pv::hash({{"result", pv::num(0)},
                   {"entries", pv::array({folder(77, 0, "again")})},
                   {"diffid", pv::num(at)}});
}

// The "diff" requests the peer received since `from` (an index into its
// record).
size_t diffs_since(peer_server* p, size_t from) {
  std::vector<peer_request> all = peer_requests(p);
  size_t n = 0;
  for (size_t i = from; i < all.size(); i++) n += all[i].cmd == "diff";
  return n;
}

// The files opened on each connection, in order, for the relative "-N".
std::mutex g_opens_mu;
std::map<int, std::vector<uint64_t>> g_opens;

uint64_t file_of(const peer_request& r) {
  const peer_param* p = r.find("fd");
  if (!p) return 0;
  if (p->type == 1) return p->num - 1000;
  std::lock_guard<std::mutex> g(g_opens_mu);
  std::vector<uint64_t>& v = g_opens[r.conn];
  long n = strtol(p->str.c_str() + 1, nullptr, 10);
  return n > 0 && static_cast<size_t>(n) <= v.size() ? v[v.size() - n] : 0;
}

void answer_read(peer_conn* c, const peer_request& r) {
  uint64_t id = file_of(r);
  auto it = contents().find(id);
  if (it == contents().end()) {
    peer_conn_ops::send(c, peer_answer(r, 1007));
    return;
  }
  uint64_t off = r.num("offset"), count = r.num("count");
  if (id == kLiar) count *= 2;  // more than was asked
  std::string bytes = off < it->second.size() ? it->second.substr(off, count) : "";
  if (id == kLiar) bytes = std::string(count, 'z');
  pv v = peer_answer(r);
  v.set("data", pv::data(bytes.size()));
  peer_conn_ops::send(c, v, bytes);
}

void hostile_handler(peer_conn* c, const peer_request& r) {
  int mode = g_mode.load();
  if (r.cmd != "userinfo" && mode == GARBAGE) {
    peer_conn_ops::send_raw(c, "\x01\x00\x00\x00\x15", 5);  // an invalid tag
    return;
  }
  if (r.cmd != "userinfo" && mode == OVERSIZED) {
    peer_conn_ops::send_raw(c, "\x00\x00\x00\x40", 4);  // a result of 1 GiB
    return;
  }
  if (r.cmd == "diff" && (mode == STUCK || mode == COMPACTED)) {
    peer_conn_ops::send(c, broken_diff_answer(r, mode));
  } else if (r.cmd == "diff" && r.num("diffid") == 0) {
    peer_conn_ops::send(c, history());
  } else if (r.cmd == "file_open") {
    {
      std::lock_guard<std::mutex> g(g_opens_mu);
      g_opens[r.conn].push_back(r.num("fileid"));
    }
    pv v = peer_answer(r);
    v.set("fd", pv::num(r.num("fileid") + 1000));
    peer_conn_ops::send(c, v);
  } else if (r.cmd == "file_pread" || r.cmd == "file_pread_ifmod") {
    answer_read(c, r);
  } else {
    peer_default_handler(c, r);
  }
}

// The most attempts the pauses let one connection start within ms: each
// pause is at least half its delay, the delays double from lo up to hi, and
// the first attempt goes at once.
int attempt_bound(double ms, double lo, double hi) {
  int n = 1;
  double t = 0, d = lo;
  while ((t += d / 2) <= ms) {
    n++;
    d = std::min(hi, d * 2);
  }
  return n;
}

// A whole file's size, or -1 with errno.
int read_all(const std::string& path, std::string* out) {
  return read_file(path, out) ? static_cast<int>(out->size()) : -1;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mode = GOOD;
    peer_ = peer_start(peer_options{}, hostile_handler);
    ASSERT_NE(nullptr, peer_);
    ASSERT_EQ(0, sh("mkdir -p " + mnt_));
    ASSERT_TRUE(start_daemon({"-a", "token", "--set", "first_wait_ms=500", "--set", "wake_wait_ms=1500", "--set",
                              "stall_ms=1500", "--set", "timeout=2", "--set", "reconnect_max_ms=4000"},
                             mnt_, {}, "/tmp/hostile-daemon.out", &pid_));
    ASSERT_TRUE(poll_until([&] { return names_in(mnt_).size() >= 4; }));
  }
  void TearDown() override {
    g_mode = GOOD;
    if (pid_ > 0) stop_daemon(mnt_, pid_);
    if (peer_) peer_stop(peer_);
  }
  std::string P(const std::string& rel) const { return mnt_ + "/" + rel; }

  // Keeps the mount busy for secs under the given mode (an uncached read
  // over and over, and stats): the connections the peer saw meanwhile, per
  // second, checked against the bound of the pauses (each connection: the
  // change stream's and the data connections).
  void StormFor(int mode, double secs, const char* label) {
    g_mode = mode;
    int before = peer_connections(peer_);
    auto t0 = std::chrono::steady_clock::now();
    peer_drop_all(peer_);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      std::string s;
      while (!stop) {
        read_all(P("big.bin"), &s);
        struct stat st;
        stat(P("ok/a.txt").c_str(), &st);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(secs * 1000)));
    int made = peer_connections(peer_) - before;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    busy.join();
    int bound = kConnections * attempt_bound(took * 1000, 100, 4000);
    printf("[ figures  ] %s: %d connections in %.1f s (%.1f per second; the pauses allow %d)\n", label, made,
           took, made / took, bound);
    EXPECT_GE(made, 2);
    EXPECT_LE(made, bound);
    // Listings and attributes come from the mirror all along.
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), names_in(P("ok")));
  }

  // Back to a good service: everything works on the same mount.
  void ExpectUsable() {
    g_mode = GOOD;
    std::string s;
    ASSERT_TRUE(poll_until([&] { return read_all(P("big.bin"), &s) == 200000; }, std::chrono::seconds(30)));
    EXPECT_TRUE(s == contents()[13]);
    EXPECT_EQ(static_cast<int>(contents()[12].size()), read_all(P("ok/a.txt"), &s));
    EXPECT_EQ(contents()[12], s);
  }

  peer_server* peer_ = nullptr;
  std::string mnt_ = "/tmp/hostile-mnt";
  pid_t pid_ = -1;
};

TEST_F(Hostile, NamesAndIdsTheMirrorCannotTakeAreSkipped) {
  EXPECT_EQ((std::vector<std::string>{"big.bin", "good.txt", "liar.bin", "ok"}), names_in(mnt_));
  EXPECT_EQ((std::vector<std::string>{"a.txt"}), names_in(P("ok")));
  struct stat st;
  EXPECT_EQ(-1, stat(P("x").c_str(), &st));
  EXPECT_EQ(-1, stat(P("dup").c_str(), &st));
  EXPECT_EQ(-1, stat(P("huge").c_str(), &st));
  std::string s;
  EXPECT_EQ(static_cast<int>(contents()[11].size()), read_all(P("good.txt"), &s));
  EXPECT_EQ(contents()[11], s);
  std::string out;
  EXPECT_EQ(0, sh("ls -la " + shq(mnt_) + " " + shq(P("ok")) + " >/dev/null", &out)) << out;
  std::string log;
  read_file("/tmp/tarn.log", &log);
  size_t named = 0;
  for (size_t p = log.find("has a name the mirror cannot show"); p != std::string::npos;
       p = log.find("has a name the mirror cannot show", p + 1))
    named++;
  EXPECT_EQ(7u, named) << log;  // six files and a folder
  EXPECT_NE(std::string::npos, log.find("is already in the mirror, entry skipped")) << log;
  EXPECT_NE(std::string::npos, log.find("has a size out of range")) << log;
}

// Reads answered with more bytes than a page: the read fails, the stream
// stays in step, and every other file reads as before.
TEST_F(Hostile, AnswersLongerThanAskedFailTheReadAndNothingElse) {
  std::string s;
  errno = 0;
  EXPECT_EQ(-1, read_all(P("liar.bin"), &s));
  EXPECT_TRUE(errno == ENOTCONN || errno == EIO) << strerror(errno);
  ExpectUsable();
  EXPECT_EQ(static_cast<int>(contents()[11].size()), read_all(P("good.txt"), &s));
}

// A running mount whose service turns broken: "diff" answers that never
// move the position, then "compacted away" for every position, 0 included.
// The stream asks again after pauses that grow like the reconnection's,
// not in a loop, and the mount stays usable.
TEST_F(Hostile, AChangeStreamThatNeverAdvancesAsksAgainAfterGrowingPauses) {
  for (int mode : {STUCK, COMPACTED}) {
    SCOPED_TRACE(mode == STUCK ? "unchanged position" : "always compacted");
    g_mode = mode;
    size_t from = peer_requests(peer_).size();
    peer_drop_all(peer_);  // the held poll ends; the next one meets the mode
    std::this_thread::sleep_for(std::chrono::seconds(10));
    size_t asked = diffs_since(peer_, from);
    printf("[ figures  ] %s: %zu diff requests in 10 s\n", mode == STUCK ? "unchanged position" : "2011",
           asked);
    EXPECT_GE(asked, 2u);
    EXPECT_LE(asked, 40u);
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), names_in(P("ok")));
    // Changes that leave the position where it was are not applied.
    EXPECT_EQ((std::vector<std::string>{"big.bin", "good.txt", "liar.bin", "ok"}), names_in(mnt_));
    g_mode = GOOD;
    peer_drop_all(peer_);
    ExpectUsable();
  }
}

TEST_F(Hostile, GarbageAndOversizedResultsReconnectWithinThePausesBound) {
  StormFor(GARBAGE, 8, "garbage results");
  ExpectUsable();
  StormFor(OVERSIZED, 6, "a 1 GiB result");
  ExpectUsable();
}

}  // namespace

namespace {

// A start against a service whose history never advances: the first replay
// would never end. It asks again after growing pauses and gives up after a
// bound, and the start fails with a message and status 1, unmounted.
std::atomic<int> g_start_mode{STUCK};

void broken_start_handler(peer_conn* c, const peer_request& r) {
  if (r.cmd == "diff") {
    peer_conn_ops::send(c, broken_diff_answer(r, g_start_mode.load()));
  } else {
    peer_default_handler(c, r);
  }
}

TEST(HostileStart, AFirstReplayThatNeverAdvancesEndsTheStartWithAMessage) {
  const std::string mnt = "/tmp/hostile-start-mnt";
  ASSERT_EQ(0, sh("mkdir -p " + mnt));
  for (int mode : {STUCK, COMPACTED}) {
    SCOPED_TRACE(mode == STUCK ? "unchanged position" : "always compacted");
    g_start_mode = mode;
    peer_server* peer = peer_start(peer_options{}, broken_start_handler);
    ASSERT_NE(nullptr, peer);
    auto t0 = std::chrono::steady_clock::now();
    run_result r = run_mount_tarn({"-a", "token", "--set", "stall_ms=1500", "--set", "reconnect_max_ms=4000", "-f",
                                   mnt},
                                  {}, std::chrono::seconds(90));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t asked = diffs_since(peer, 0);
    peer_stop(peer);
    printf("[ figures  ] start, %s: ended after %.1f s with %d, %zu diff requests\n",
           mode == STUCK ? "unchanged position" : "2011", took, r.status, asked);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the service's change history does not advance")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Cannot start the change stream")) << r.err;
    EXPECT_LE(asked, 40u);
    std::string mounts;
    read_file("/proc/self/mounts", &mounts);
    EXPECT_EQ(std::string::npos, mounts.find(mnt)) << mounts;
  }
}

}  // namespace
