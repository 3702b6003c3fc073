// Open files, writes and truncation against the scripted peer: the receive
// thread and the multiplexer are real, the service is a script that can
// refuse, hold or drop each request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/result_codes.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"
#include "tests/peer_script.h"

// The inode number the kernel would name path by (a number that names
// nothing when the mirror holds no such path).
[[maybe_unused]] static uint64_t ino_of(const char* path) {
  if (strncmp(path, "/.tarn_settings", 15) == 0) return path[15] ? setting_ino_of(path + 16) : INO_SETTINGS;
  tarn_lock_guard g(treelock);
  tree_node* n = get_node_by_path(path);
  return n ? node_ino(n) : UINT64_MAX - 1;
}

namespace {

// ---- The script -----------------------------------------------------------

// A hook sees every request first; it returns true when it has handled it
// (answered, held or dropped). Unhandled requests get the base behaviour: a
// "file_open" gets a fresh descriptor, everything else result 0.
using hook_fn = std::function<bool(peer_conn*, const peer_request&)>;

std::mutex script_mu;
hook_fn script_hook;
std::atomic<uint64_t> next_fd{100};
peer_server* peer;

void base_handler(peer_conn* c, const peer_request& req) {
  hook_fn hook;
  {
    std::lock_guard<std::mutex> g(script_mu);
    hook = script_hook;
  }
  if (hook && hook(c, req)) return;
  if (req.cmd == "file_open") {
    peer_value v = peer_answer(req);
    v.set("fd", peer_value::num(next_fd++));
    peer_conn_ops::send(c, v);
    return;
  }
  peer_default_handler(c, req);
}

void set_hook(hook_fn h) {
  std::lock_guard<std::mutex> g(script_mu);
  script_hook = std::move(h);
}

// Requests held back by a hook, answered later by the test.
struct held_request {
  peer_conn* conn;
  peer_request req;
};
struct held_list {
  std::mutex mu;
  std::vector<held_request> items;

  void add(peer_conn* c, const peer_request& r) {
    std::lock_guard<std::mutex> g(mu);
    items.push_back({c, r});
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return items.size();
  }
  // Answers every held request with `code` (file_open with a descriptor).
  void answer_all(uint64_t code = 0) {
    std::vector<held_request> take;
    {
      std::lock_guard<std::mutex> g(mu);
      take.swap(items);
    }
    for (auto& h : take) {
      peer_value v = peer_answer(h.req, code);
      if (h.req.cmd == "file_open" && code == 0) v.set("fd", peer_value::num(next_fd++));
      peer_conn_ops::send(h.conn, v);
    }
  }
};

// Hooks for one command: hold its requests in held, answer them with a
// result code, or drop the connection on receipt.
void hold_requests(const char* cmd, held_list* held) {
  std::string name = cmd;
  set_hook([name, held](peer_conn* c, const peer_request& r) {
    if (r.cmd != name) return false;
    held->add(c, r);
    return true;
  });
}

void answer_requests(const char* cmd, uint64_t code) {
  std::string name = cmd;
  set_hook([name, code](peer_conn* c, const peer_request& r) {
    if (r.cmd != name) return false;
    peer_conn_ops::send(c, peer_answer(r, code));
    return true;
  });
}

void drop_on_requests(const char* cmd) {
  std::string name = cmd;
  set_hook([name](peer_conn* c, const peer_request& r) {
    if (r.cmd != name) return false;
    peer_conn_ops::drop(c);
    return true;
  });
}

bool wait_until(const std::function<bool()>& pred, int secs = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::vector<peer_request> requests_of(const std::string& cmd) {
  std::vector<peer_request> out;
  for (auto& r : peer_requests(peer))
    if (r.cmd == cmd) out.push_back(r);
  return out;
}

// The data connection's requests of the file commands, in wire order.
std::vector<peer_request> file_requests() {
  std::vector<peer_request> out;
  for (auto& r : peer_requests(peer))
    if (r.cmd.rfind("file_", 0) == 0) out.push_back(r);
  return out;
}

// ---- The mirror -----------------------------------------------------------

std::atomic<uint64_t> next_id{1000};

tree_node* make_file(const std::string& name, uint64_t size = 0) {
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  tarn_lock_guard g(treelock);
  n->name = strdup(name.c_str());
  n->id = next_id++;
  n->file.size = size;
  add_child(rootfolder, n);
  link_file(n);
  return n;
}

uint64_t node_size(tree_node* n) {
  tarn_lock_guard g(treelock);
  return n->file.size;
}

uint64_t node_id(tree_node* n) {
  tarn_lock_guard g(treelock);
  return n->id;
}

uint32_t open_count(tree_node* n) {
  tarn_lock_guard g(treelock);
  return n->file.open_count;
}

bool change_pending(tree_node* n) {
  tarn_lock_guard g(treelock);
  return local_change_pending(n);
}

// Links pages 0..count-1 to n as fetched and confirmed for hash 77.
void give_pages(tree_node* n, uint32_t count) {
  tarn_lock_guard g(pageslock);
  for (uint32_t pn = 0; pn < count; pn++) {
    cache_page* p = get_pages(1);
    ASSERT_NE(p, nullptr);
    link_page(n, p, pn);
    p->fetched = time(nullptr);
    p->lastuse = time(nullptr);
    p->hash = 77;
    p->size = static_cast<uint32_t>(pool_page_size());
  }
}

open_file* file_of(fuse_file_info* fi) { return reinterpret_cast<open_file*>(fi->fh); }
setting_handle* setting_of(fuse_file_info* fi) { return reinterpret_cast<setting_handle*>(fi->fh); }

// Opens path read-write (a read-only open would start a readahead).
fuse_file_info open_rw(const std::string& path) {
  fuse_file_info fi{};
  fi.flags = O_RDWR;
  EXPECT_EQ(fs_open(ino_of(path.c_str()), &fi), 0);
  return fi;
}

int32_t current_connection() {
  tarn_lock_guard g(primary_lane->indexlock);
  return primary_lane->connectionid.load();
}

uint64_t unacked() {
  tarn_lock_guard g(unacklock);
  return unackedbytes;
}

class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs_settings.cache_size = 64 * 65536;
    peer = peer_start(peer_options{}, base_handler);
    ASSERT_NE(peer, nullptr);
    primary_lane->sock = api_connect();
    ASSERT_NE(primary_lane->sock.load(), nullptr);
    {
      tarn_lock_guard g(pageslock);
      init_cache();
    }
    {
      tarn_lock_guard g(treelock);
      make_rootfolder();
    }
    pthread_t th;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    ASSERT_EQ(pthread_create(&th, &a, receive_thread, nullptr), 0);
    pthread_attr_destroy(&a);
    ASSERT_TRUE(wait_until([] { return primary_lane->wakefd.load() >= 0; }));
    // A second data connection, for files opened read-only.
    fs_settings.data_connections = 2;
    ASSERT_TRUE(start_data_lanes());
    ASSERT_TRUE(wait_until([] { return lanes[1].up.load(); }));
  }

  static void TearDownTestSuite() {
    // The receive thread lives on (detached) and retries its connection.
    peer_stop(peer);
    peer = nullptr;
  }

  void SetUp() override {
    set_hook(nullptr);
    peer_clear_requests(peer);
    fs_settings.max_unacked_bytes = 262144;
    fs_settings.timeout = 30;
    fs_settings.first_wait_ms = 3000;
    fs_settings.max_tries = 5;
  }
  void TearDown() override { set_hook(nullptr); }
};

// ---- Open and the relative descriptor ---------------------------------

TEST_F(Files, OpenErrorsAndRelativeDescriptorBeforeTheAnswer) {
  tree_node* n = make_file("rel.bin");
  fuse_file_info fi{};
  EXPECT_EQ(fs_open(ino_of("/missing"), &fi), -ENOENT);
  EXPECT_EQ(fs_open(ino_of("/"), &fi), -EISDIR);

  // Hold the answers of "file_open": requests of the records must name the
  // opens relatively, counting every open sent since.
  held_list held;
  hold_requests("file_open", &held);
  fuse_file_info a = open_rw("/rel.bin");
  fuse_file_info b = open_rw("/rel.bin");
  EXPECT_EQ(open_count(n), 2u);
  ASSERT_EQ(fs_write(ino_of("/rel.bin"), "x", 1, 0, &a), 1);
  ASSERT_EQ(fs_write(ino_of("/rel.bin"), "y", 1, 1, &b), 1);
  ASSERT_TRUE(wait_until([] { return requests_of("file_pwrite").size() == 2; }));
  auto w = requests_of("file_pwrite");
  EXPECT_EQ(w[0].str("fd"), "-2");
  EXPECT_EQ(w[1].str("fd"), "-1");
  auto o = requests_of("file_open");
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].num("flags"), static_cast<uint64_t>(O_RDWR));
  EXPECT_EQ(o[0].num("fileid"), node_id(n));

  held.answer_all();
  EXPECT_EQ(fs_flush(ino_of("/rel.bin"), &a), 0);
  EXPECT_EQ(fs_flush(ino_of("/rel.bin"), &b), 0);
  ASSERT_TRUE(wait_until([&] { return file_of(&a)->fd.load() != 0; }));
  // Known now: the number goes out.
  uint64_t fd = file_of(&a)->fd.load();
  ASSERT_EQ(fs_write(ino_of("/rel.bin"), "z", 1, 2, &a), 1);
  EXPECT_EQ(fs_flush(ino_of("/rel.bin"), &a), 0);
  EXPECT_EQ(requests_of("file_pwrite").back().num("fd"), fd);

  EXPECT_TRUE(change_pending(n));
  fs_release(ino_of("/rel.bin"), &a);
  fs_release(ino_of("/rel.bin"), &b);
  ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  EXPECT_FALSE(change_pending(n));
  EXPECT_EQ(requests_of("file_close").size(), 2u);
}

TEST_F(Files, ReleaseWaitsForRequestsInFlight) {
  tree_node* n = make_file("inflight.bin");
  held_list held;
  hold_requests("file_pwrite", &held);
  fuse_file_info fi = open_rw("/inflight.bin");
  ASSERT_EQ(fs_write(ino_of("/inflight.bin"), "abc", 3, 0, &fi), 3);
  ASSERT_TRUE(wait_until([&] { return held.size() == 1; }));
  EXPECT_EQ(fs_release(ino_of("/inflight.bin"), &fi), 0);
  ASSERT_TRUE(wait_until([] { return requests_of("file_close").size() == 1; }));
  // The close is answered, the write is not: the record keeps its share.
  EXPECT_EQ(open_count(n), 1u);
  EXPECT_TRUE(change_pending(n));
  held.answer_all();
  ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  EXPECT_FALSE(change_pending(n));
}

// ---- Writes ---------------------------------------------------------------

TEST_F(Files, WriteFailureIsLatchedAndReportedLater) {
  struct row {
    const char* name;
    bool with_result;
    uint64_t code;
    int expect;
  } rows[] = {
      {"quota", true, RC_QUOTA, -ENOSPC},
      {"denied", true, RC_ACCESS, -EACCES},
      {"unknown code", true, 4000, -EACCES},  // no code of the service
      {"no result key", false, 0, -EIO},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string name = std::string("fail-") + std::to_string(next_id.load());
    tree_node* n = make_file(name);
    set_hook([&](peer_conn* c, const peer_request& q) {
      if (q.cmd != "file_pwrite") return false;
      if (!r.with_result) {
        peer_value v = peer_value::hash({});
        v.set("id", peer_value::num(q.num("id")));
        peer_conn_ops::send(c, v);
      } else {
        peer_conn_ops::send(c, peer_answer(q, r.code));
      }
      return true;
    });
    std::string path = "/" + name;
    fuse_file_info fi = open_rw(path);
    // The write itself succeeds: the refusal comes later.
    EXPECT_EQ(fs_write(ino_of(path.c_str()), "hello", 5, 0, &fi), 5);
    EXPECT_EQ(fs_flush(ino_of(path.c_str()), &fi), r.expect);
    EXPECT_EQ(fs_fsync(ino_of(path.c_str()), 0, &fi), r.expect);
    size_t sent = requests_of("file_pwrite").size();
    EXPECT_EQ(fs_write(ino_of(path.c_str()), "again", 5, 5, &fi), r.expect);
    EXPECT_EQ(requests_of("file_pwrite").size(), sent);  // nothing sent
    fs_release(ino_of(path.c_str()), &fi);
    EXPECT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  }
  EXPECT_TRUE(wait_until([] { return unacked() == 0; }));
}

// A reconnection reopens the handle, but the refused write's bytes are
// still lost: the handle keeps reporting it, and a flush does not wait for
// the refused request.
TEST_F(Files, WriteFailureSurvivesTheReopen) {
  make_file("sticky.bin");
  answer_requests("file_pwrite", RC_QUOTA);
  fuse_file_info fi = open_rw("/sticky.bin");
  ASSERT_EQ(fs_write(ino_of("/sticky.bin"), "lost", 4, 0, &fi), 4);
  ASSERT_EQ(fs_flush(ino_of("/sticky.bin"), &fi), -ENOSPC);
  set_hook(nullptr);
  int32_t before = current_connection();
  peer_drop_all(peer);
  ASSERT_TRUE(wait_until([&] { return current_connection() != before; }));
  peer_clear_requests(peer);
  EXPECT_EQ(fs_write(ino_of("/sticky.bin"), "next", 4, 4, &fi), -ENOSPC);
  EXPECT_EQ(fs_flush(ino_of("/sticky.bin"), &fi), -ENOSPC);
  // Reopened all the same, and nothing more written.
  EXPECT_TRUE(wait_until([] { return requests_of("file_open").size() == 1; }));
  EXPECT_TRUE(requests_of("file_pwrite").empty());
  fs_release(ino_of("/sticky.bin"), &fi);
}

TEST_F(Files, LostDescriptorClosesReopensAndResends) {
  for (uint64_t code : {1007ull, 5003ull}) {
    SCOPED_TRACE(code);
    std::string name = "lost-" + std::to_string(code);
    make_file(name);
    std::string path = "/" + name;
    std::atomic<int> refused{0};
    set_hook([&](peer_conn* c, const peer_request& q) {
      if (q.cmd != "file_pwrite" || refused.exchange(1)) return false;
      peer_conn_ops::send(c, peer_answer(q, code));
      return true;
    });
    fuse_file_info fi = open_rw(path);
    ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
    uint64_t old_fd = file_of(&fi)->fd.load();
    peer_clear_requests(peer);
    ASSERT_EQ(fs_write(ino_of(path.c_str()), "data", 4, 10, &fi), 4);
    EXPECT_EQ(fs_flush(ino_of(path.c_str()), &fi), 0);

    auto reqs = file_requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].cmd, "file_pwrite");
    EXPECT_EQ(reqs[0].num("fd"), old_fd);
    // The old descriptor closed without a task id ...
    EXPECT_EQ(reqs[1].cmd, "file_close");
    EXPECT_FALSE(reqs[1].has("id"));
    EXPECT_EQ(reqs[1].num("fd"), old_fd);
    // ... the file opened again with flags 0, and the write resent naming it:
    // relatively, or by the new number when the open's answer came first
    // (the resend runs on the connection's sender thread).
    EXPECT_EQ(reqs[2].cmd, "file_open");
    EXPECT_EQ(reqs[2].num("flags"), 0u);
    EXPECT_EQ(reqs[3].cmd, "file_pwrite");
    if (reqs[3].str("fd") != "-1") {
      EXPECT_NE(reqs[3].num("fd"), 0u);
      EXPECT_NE(reqs[3].num("fd"), old_fd);
    }
    EXPECT_EQ(reqs[3].num("offset"), 10u);
    EXPECT_EQ(reqs[3].payload, "data");
    fs_release(ino_of(path.c_str()), &fi);
  }
}

// A lost descriptor answered while another thread holds the connection's
// indexlock and waits in a wake cycle of it (a create counts its "file_open"
// so): the resend, which needs indexlock to reopen, must not keep the
// receive thread from answering the wake.
TEST_F(Files, ALostDescriptorAnsweredDuringAWakeLeavesTheWakeAnswered) {
  uint64_t wake_ms = fs_settings.wake_wait_ms.load();
  fs_settings.wake_wait_ms = 3000;
  make_file("lost-in-wake");
  const char* path = "/lost-in-wake";
  held_list held;
  std::atomic<int> seen{0};
  set_hook([&](peer_conn* c, const peer_request& q) {
    if (q.cmd != "file_pwrite" || seen.exchange(1)) return false;
    held.add(c, q);
    return true;
  });
  fuse_file_info fi = open_rw(path);
  ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
  ASSERT_EQ(fs_write(ino_of(path), "data", 4, 0, &fi), 4);
  ASSERT_TRUE(wait_until([&] { return held.size() == 1; }));

  std::atomic<bool> holding{false}, go{false};
  std::atomic<int> woken{-1};
  std::thread waker([&] {
    tarn_lock_guard g(primary_lane->indexlock);
    holding = true;
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    woken = wake_cycle();
  });
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  // The answer is taken by the receive thread before the wake starts.
  held.answer_all(5003);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go = true;
  waker.join();
  EXPECT_EQ(woken.load(), 1) << "the wake was not answered within its limit";
  EXPECT_EQ(fs_flush(ino_of(path), &fi), 0);
  auto writes = requests_of("file_pwrite");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].payload, "data");
  fs_release(ino_of(path), &fi);
  fs_settings.wake_wait_ms = wake_ms;
}

// The descriptors the script handed out on its connections and how often
// each was closed ("file_close" by number or in the relative form).
struct fd_ledger {
  // Descriptors from before the ledger (handles of earlier tests whose
  // closes are still on their way) are not its business.
  const uint64_t first = next_fd.load();
  std::mutex mu;
  std::map<int, std::vector<uint64_t>> opens;  // per connection, in order
  std::map<uint64_t, int> closes;
  int closes_of_unknown = 0;

  // Handles "file_open" and "file_close"; false for anything else.
  bool handle(peer_conn* c, const peer_request& q) {
    if (q.cmd == "file_open") {
      uint64_t fd = next_fd++;
      {
        std::lock_guard<std::mutex> g(mu);
        opens[q.conn].push_back(fd);
      }
      peer_value v = peer_answer(q);
      v.set("fd", peer_value::num(fd));
      peer_conn_ops::send(c, v);
      return true;
    }
    if (q.cmd != "file_close") return false;
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint64_t>& mine = opens[q.conn];
    uint64_t fd = 0;
    if (const peer_param* p = q.find("fd")) {
      if (p->type == 1) {
        fd = p->num;
      } else {
        long n = strtol(p->str.c_str() + 1, nullptr, 10);
        if (n > 0 && static_cast<size_t>(n) <= mine.size()) fd = mine[mine.size() - n];
      }
    }
    if (std::find(mine.begin(), mine.end(), fd) == mine.end()) {
      if (fd == 0 || fd >= first) closes_of_unknown++;
    } else {
      closes[fd]++;
    }
    peer_conn_ops::send(c, peer_answer(q, 0));
    return true;
  }
  // "" when every descriptor of every connection was closed exactly once
  // (those of closed connections need no close), else what went wrong.
  std::string check(int live_conn) {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (auto& [conn, fds] : opens)
      for (uint64_t fd : fds) {
        int n = closes.count(fd) ? closes[fd] : 0;
        if (n > 1 || (n == 0 && conn == live_conn))
          out += "fd " + std::to_string(fd) + " of connection " + std::to_string(conn) + " closed " +
                 std::to_string(n) + " times\n";
      }
    if (closes_of_unknown) out += std::to_string(closes_of_unknown) + " closes of unknown descriptors\n";
    return out;
  }
};

// Writes in flight when the service loses the descriptor: each lost-answer
// resend may reopen, and several reopens may be in flight at once. Every
// descriptor the service handed out is closed once, the lost one too, and
// nothing else is closed.
TEST_F(Files, EveryDescriptorIsClosedOnceWhenReopensOverlap) {
  for (uint64_t code : {1007ull, 5003ull}) {
    SCOPED_TRACE(code);
    std::string name = "overlap-" + std::to_string(code);
    tree_node* n = make_file(name);
    std::string path = "/" + name;
    fd_ledger ledger;
    std::atomic<int> refused{0};
    set_hook([&](peer_conn* c, const peer_request& q) {
      if (ledger.handle(c, q)) return true;
      if (q.cmd != "file_pwrite" || refused.fetch_add(1) >= 3) return false;
      peer_conn_ops::send(c, peer_answer(q, code));
      return true;
    });
    fuse_file_info fi = open_rw(path);
    ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
    for (int i = 0; i < 6; i++) ASSERT_EQ(fs_write(ino_of(path.c_str()), "data", 4, 4 * i, &fi), 4);
    EXPECT_EQ(fs_flush(ino_of(path.c_str()), &fi), 0);
    fs_release(ino_of(path.c_str()), &fi);
    ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
    int conn = 0;
    for (auto& r : peer_requests(peer)) conn = std::max(conn, r.conn);
    ASSERT_TRUE(wait_until([&] { return ledger.check(conn).empty(); }, 5)) << ledger.check(conn);
    set_hook(nullptr);
  }
}

// A descriptor goes with the connection that handed it out: a release after
// a reconnection sends no close, whose number could name another handle's
// open on the new connection.
TEST_F(Files, ReleaseAfterAReconnectionClosesNothingOnTheNewConnection) {
  tree_node* n = make_file("stale-close.bin");
  fuse_file_info fi = open_rw("/stale-close.bin");
  ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
  int32_t before = current_connection();
  peer_drop_all(peer);
  ASSERT_TRUE(wait_until([&] { return current_connection() != before; }));
  peer_clear_requests(peer);
  fs_release(ino_of("/stale-close.bin"), &fi);
  ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  EXPECT_TRUE(requests_of("file_close").empty());
}

// A request named by its descriptor's number may still be on its way to
// the connection when the record moves to another descriptor (a reopen, or
// the release). The service hands a closed number to its next open, so the
// old number is closed only after every such request went out: before, a
// page read built just before a reopen could reach the service after the
// close and read another file's open under the same number.
TEST_F(Files, AnOldDescriptorIsClosedOnlyAfterTheRequestsThatNameIt) {
  tree_node* n = make_file("numbered.bin");
  fuse_file_info fi = open_rw("/numbered.bin");
  open_file* f = file_of(&fi);
  ASSERT_TRUE(wait_until([&] { return f->fd.load() != 0; }));
  const uint64_t first = f->fd.load();
  auto closes_of = [](uint64_t fd) {
    size_t k = 0;
    for (auto& r : requests_of("file_close"))
      if (r.num("fd") == fd) k++;
    return k;
  };
  fd_param fp;
  fd_param_make(f, &fp);
  ASSERT_EQ(fp.named.fd, first);
  // The service says the descriptor is lost; the next use reopens.
  forget_descriptor(f, fp.named);
  check_for_reopen(f);
  ASSERT_TRUE(wait_until([&] { return f->fd.load() != 0 && f->fd.load() != first; }));
  const uint64_t second = f->fd.load();
  usleep(100000);
  EXPECT_EQ(closes_of(first), 0u) << "closed while a request still names it";
  fd_param_done(&fp);
  EXPECT_TRUE(wait_until([&] { return closes_of(first) == 1; }));

  // The release's close waits the same way.
  fd_param_make(f, &fp);
  ASSERT_EQ(fp.named.fd, second);
  uint64_t ino = ino_of("/numbered.bin");
  std::thread release([&] { fs_release(ino, &fi); });
  usleep(100000);
  EXPECT_EQ(closes_of(second), 0u) << "closed while a request still names it";
  fd_param_done(&fp);
  release.join();
  EXPECT_TRUE(wait_until([&] { return closes_of(second) == 1; }));
  ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
}

TEST_F(Files, WriteWithoutAnswersLatchesNotConnectedAfterAllTries) {
  make_file("tries.bin");
  fs_settings.max_tries = 2;
  // Every write is answered by dropping the connection: each sending is
  // cancelled by the reconnection, and the reopen goes first each time.
  drop_on_requests("file_pwrite");
  fuse_file_info fi = open_rw("/tries.bin");
  ASSERT_EQ(fs_write(ino_of("/tries.bin"), "abc", 3, 0, &fi), 3);
  EXPECT_EQ(fs_flush(ino_of("/tries.bin"), &fi), -ENOTCONN);
  EXPECT_EQ(requests_of("file_pwrite").size(), 3u);  // the first sending and 2 resends
  set_hook(nullptr);
  fs_release(ino_of("/tries.bin"), &fi);
  EXPECT_TRUE(wait_until([] { return unacked() == 0; }));
}

// The request right after a reopen names it: "-1" while its answer is out,
// or the descriptor the answer brought when it came back first.
void expect_names_the_reopen(const peer_request& r, fuse_file_info* fi) {
  if (r.str("fd") == "-1") return;
  EXPECT_EQ(r.num("fd"), file_of(fi)->fd.load()) << r.cmd << " names neither \"-1\" nor the new descriptor";
}

TEST_F(Files, ReconnectionReopensBeforeTheNextWriteOrTruncate) {
  make_file("reconn.bin");
  fuse_file_info fi = open_rw("/reconn.bin");
  ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
  int32_t before = current_connection();
  peer_drop_all(peer);
  ASSERT_TRUE(wait_until([&] { return current_connection() != before; }));
  peer_clear_requests(peer);
  ASSERT_EQ(fs_write(ino_of("/reconn.bin"), "q", 1, 0, &fi), 1);
  EXPECT_EQ(fs_flush(ino_of("/reconn.bin"), &fi), 0);
  auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, "file_open");
  EXPECT_EQ(reqs[0].num("flags"), 0u);
  EXPECT_EQ(reqs[1].cmd, "file_pwrite");
  expect_names_the_reopen(reqs[1], &fi);

  // A truncate through the handle reopens the same way.
  before = current_connection();
  peer_drop_all(peer);
  ASSERT_TRUE(wait_until([&] { return current_connection() != before; }));
  peer_clear_requests(peer);
  EXPECT_EQ(fs_ftruncate(ino_of("/reconn.bin"), 0, &fi), 0);
  EXPECT_EQ(fs_flush(ino_of("/reconn.bin"), &fi), 0);
  reqs = file_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, "file_open");
  EXPECT_EQ(reqs[1].cmd, "file_truncate");
  expect_names_the_reopen(reqs[1], &fi);
  fs_release(ino_of("/reconn.bin"), &fi);
}

// Writers beyond the limit wait for answers, not for each other: with the
// answers held, exactly the writes that fit go out; each answer lets the
// next one through, and everything ends answered.
TEST_F(Files, FlowControlBoundsBytesInFlightWithoutDeadlock) {
  make_file("flow.bin");
  fs_settings.max_unacked_bytes = 8192;
  held_list held;
  hold_requests("file_pwrite", &held);
  fuse_file_info fi = open_rw("/flow.bin");
  const int writers = 4, per_writer = 8;
  const size_t chunk = 4096;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++) {
    ts.emplace_back([&, w] {
      std::string buf(chunk, static_cast<char>('a' + w));
      for (int i = 0; i < per_writer; i++) {
        off_t off = static_cast<off_t>((w * per_writer + i) * chunk);
        EXPECT_EQ(fs_write(ino_of("/flow.bin"), buf.data(), chunk, off, &fi), static_cast<int>(chunk));
      }
      done++;
    });
  }
  size_t answered = 0;
  while (answered < static_cast<size_t>(writers * per_writer)) {
    ASSERT_TRUE(wait_until([&] { return held.size() > 0; }));
    // Two writes fit below the limit; never more than that are unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_LE(held.size(), 2u);
    EXPECT_LE(unacked(), 8192u);
    answered += held.size();
    held.answer_all();
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), writers);
  EXPECT_EQ(fs_flush(ino_of("/flow.bin"), &fi), 0);
  EXPECT_EQ(unacked(), 0u);
  fs_release(ino_of("/flow.bin"), &fi);
}

TEST_F(Files, FlowControlGivesUpAfterTheWakeAndTimeout) {
  make_file("stuck.bin");
  fs_settings.max_unacked_bytes = 4096;
  fs_settings.first_wait_ms = 200;
  fs_settings.timeout = 1;
  held_list held;
  hold_requests("file_pwrite", &held);
  fuse_file_info fi = open_rw("/stuck.bin");
  std::string buf(4096, 'x');
  ASSERT_EQ(fs_write(ino_of("/stuck.bin"), buf.data(), buf.size(), 0, &fi), 4096);
  size_t nops = requests_of("nop").size();
  EXPECT_EQ(fs_write(ino_of("/stuck.bin"), buf.data(), buf.size(), 4096, &fi), -ENOTCONN);
  // The wait woke the receive thread, which probed the connection.
  EXPECT_GT(requests_of("nop").size(), nops);
  held.answer_all();
  EXPECT_EQ(fs_flush(ino_of("/stuck.bin"), &fi), 0);
  EXPECT_EQ(unacked(), 0u);
  fs_release(ino_of("/stuck.bin"), &fi);
}

TEST_F(Files, WriteGrowsTheSizeAtOnceAndMarksItsPagesStale) {
  uint64_t ps = pool_page_size();
  ASSERT_EQ(ps, 65536u);
  // Bytes 65536 to 196607: pages 1 and 2. A write past the end also marks
  // the page that held the end, which a hole now follows.
  struct {
    const char* name;
    uint64_t size;
    uint64_t grown;
    std::vector<uint32_t> stale;
  } cases[] = {
      {"inside.bin", 4 * 65536, 4 * 65536, {1, 2}},
      {"past.bin", 10, 196608, {0, 1, 2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_node* n = make_file(c.name, c.size);
    give_pages(n, 4);
    held_list held;
    hold_requests("file_pwrite", &held);
    std::string path = std::string("/") + c.name;
    fuse_file_info fi = open_rw(path.c_str());
    std::string buf(131072, 'w');
    ASSERT_EQ(fs_write(ino_of(path.c_str()), buf.data(), buf.size(), 65536, &fi), 131072);
    EXPECT_EQ(node_size(n), c.grown);  // before any answer
    ASSERT_TRUE(wait_until([&] { return held.size() == 1; }));
    {
      tarn_lock_guard g(pageslock);
      for (uint32_t pn = 0; pn < 4; pn++) {
        cache_page* p = find_page(n, pn);
        ASSERT_NE(p, nullptr);
        bool stale = p->fetched == 0 && p->hash == 0;
        bool want = std::find(c.stale.begin(), c.stale.end(), pn) != c.stale.end();
        EXPECT_EQ(stale, want) << "page " << pn;
      }
    }
    held.answer_all();
    EXPECT_EQ(fs_flush(ino_of(path.c_str()), &fi), 0);
    fs_release(ino_of(path.c_str()), &fi);
    ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
    release_node_pages(n);
  }
}

// ---- Truncation -----------------------------------------------------------

TEST_F(Files, TruncateByPathReturnsTheServiceOutcome) {
  tree_node* n = make_file("trunc.bin", 5000);
  EXPECT_EQ(fs_truncate(ino_of("/missing"), 0), -ENOENT);
  EXPECT_EQ(fs_truncate(ino_of("/"), 0), -EISDIR);
  EXPECT_EQ(fs_truncate(ino_of("/.tarn_settings/no_such_setting"), 0), -ENOENT);

  // Refused: the mapped code, and the size stays.
  answer_requests("file_truncate", RC_QUOTA);
  EXPECT_EQ(fs_truncate(ino_of("/trunc.bin"), 10), -ENOSPC);
  EXPECT_EQ(node_size(n), 5000u);
  // The call returns with the truncate's answer; its close may still be on
  // its way to the peer.
  ASSERT_TRUE(wait_until([] { return requests_of("file_close").size() == 1; }));

  // Accepted: three requests back to back, each with an id, naming the
  // call's own open; the size is set.
  set_hook(nullptr);
  peer_clear_requests(peer);
  EXPECT_EQ(fs_truncate(ino_of("/trunc.bin"), 1234), 0);
  EXPECT_EQ(node_size(n), 1234u);
  ASSERT_TRUE(wait_until([] { return file_requests().size() >= 3; }));
  auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].cmd, "file_open");
  EXPECT_EQ(reqs[0].num("flags"), 2u);
  EXPECT_EQ(reqs[0].num("fileid"), node_id(n));
  EXPECT_EQ(reqs[1].cmd, "file_truncate");
  EXPECT_EQ(reqs[1].str("fd"), "-1");
  EXPECT_EQ(reqs[1].num("length"), 1234u);
  EXPECT_EQ(reqs[2].cmd, "file_close");
  EXPECT_EQ(reqs[2].str("fd"), "-1");
  for (auto& r : reqs) EXPECT_TRUE(r.has("id"));

  // No answer at all: not connected, size unchanged.
  drop_on_requests("file_truncate");
  EXPECT_EQ(fs_truncate(ino_of("/trunc.bin"), 1), -ENOTCONN);
  EXPECT_EQ(node_size(n), 1234u);
  EXPECT_EQ(open_count(n), 0u);
}

TEST_F(Files, FtruncateFailureReachesTheNextFlush) {
  tree_node* n = make_file("ftrunc.bin", 300);
  held_list held;
  hold_requests("file_truncate", &held);
  fuse_file_info fi = open_rw("/ftrunc.bin");
  EXPECT_EQ(fs_ftruncate(ino_of("/ftrunc.bin"), 100, &fi), 0);
  EXPECT_EQ(node_size(n), 100u);  // at once
  // A flush waits for the truncate's answer.
  std::atomic<int> flushed{1};
  std::thread t([&] { flushed = fs_flush(ino_of("/ftrunc.bin"), &fi); });
  ASSERT_TRUE(wait_until([&] { return held.size() == 1; }));
  EXPECT_EQ(flushed.load(), 1);
  held.answer_all(RC_QUOTA);
  t.join();
  EXPECT_EQ(flushed.load(), -ENOSPC);
  EXPECT_EQ(fs_write(ino_of("/ftrunc.bin"), "a", 1, 0, &fi), -ENOSPC);
  EXPECT_EQ(fs_ftruncate(ino_of("/ftrunc.bin"), 0, &fi), -ENOSPC);
  fs_release(ino_of("/ftrunc.bin"), &fi);
}

// Once a failed change's requests are all answered, the node's size is the
// service's again: the answer to "file_size" when there is one, else the
// change stream's last value. The flush returns after that, and the handle's
// local change is over.
TEST_F(Files, FailedChangeBringsBackTheServiceSize) {
  struct row {
    const char* name;
    bool answer_size;    // "file_size" is answered with 777
    uint64_t want_size;  // the node's size after the flush
  } rows[] = {
      {"the service tells the size", true, 777},
      {"the service cannot tell it", false, 300},
  };
  for (const row& r : rows) {
    std::string name = std::string("/failed-") + (r.answer_size ? "told" : "untold");
    tree_node* n = make_file(name.substr(1), 300);
    {
      tarn_lock_guard g(treelock);
      n->file.remote_size = 300;
    }
    set_hook([&](peer_conn* c, const peer_request& q) {
      if (q.cmd == "file_truncate") {
        peer_conn_ops::send(c, peer_answer(q, RC_QUOTA));
        return true;
      }
      if (q.cmd == "file_size") {
        peer_value v = peer_answer(q, r.answer_size ? RC_OK : RC_UNKNOWN_COMMAND);
        if (r.answer_size) v.set("size", peer_value::num(777));
        peer_conn_ops::send(c, v);
        return true;
      }
      return false;
    });
    fuse_file_info fi = open_rw(name);
    ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; })) << r.name;
    EXPECT_EQ(fs_ftruncate(ino_of(name.c_str()), 5000, &fi), 0) << r.name;
    EXPECT_EQ(fs_flush(ino_of(name.c_str()), &fi), -ENOSPC) << r.name;
    EXPECT_EQ(node_size(n), r.want_size) << r.name;
    EXPECT_FALSE(change_pending(n)) << r.name;
    std::vector<peer_request> q = requests_of("file_size");
    ASSERT_EQ(q.size(), 1u) << r.name;
    EXPECT_EQ(q[0].num("fd"), file_of(&fi)->fd.load()) << r.name;
    EXPECT_EQ(fs_ftruncate(ino_of(name.c_str()), 0, &fi), -ENOSPC) << r.name;
    EXPECT_EQ(node_size(n), r.want_size) << r.name;
    fs_release(ino_of(name.c_str()), &fi);
    ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; })) << r.name;
    peer_clear_requests(peer);
  }

  // Another handle of this mount still changing the file: the node stays
  // this mount's until that change ends too.
  tree_node* n = make_file("failed-shared", 300);
  set_hook([&](peer_conn* c, const peer_request& q) {
    if (q.cmd != "file_truncate") return false;
    peer_conn_ops::send(c, peer_answer(q, RC_QUOTA));
    return true;
  });
  fuse_file_info a = open_rw("/failed-shared");
  fuse_file_info b = open_rw("/failed-shared");
  EXPECT_EQ(fs_write(ino_of("/failed-shared"), "x", 1, 0, &b), 1);
  EXPECT_EQ(fs_flush(ino_of("/failed-shared"), &b), 0);
  EXPECT_EQ(fs_ftruncate(ino_of("/failed-shared"), 5000, &a), 0);
  EXPECT_EQ(fs_flush(ino_of("/failed-shared"), &a), -ENOSPC);
  EXPECT_TRUE(change_pending(n));
  fs_release(ino_of("/failed-shared"), &b);
  fs_release(ino_of("/failed-shared"), &a);
  ASSERT_TRUE(wait_until([&] { return !change_pending(n) && open_count(n) == 0; }));
}

// A file opened read-only first lives on the second data connection, and so
// does a handle that writes it later: the size asked for after its failed
// change names its descriptor on the connection that handed it out.
TEST_F(Files, FailedChangeAsksTheSizeOnTheFilesOwnConnection) {
  tree_node* n = make_file("failed-pooled", 300);
  set_hook([&](peer_conn* c, const peer_request& q) {
    if (q.cmd == "file_truncate") {
      peer_conn_ops::send(c, peer_answer(q, RC_QUOTA));
      return true;
    }
    if (q.cmd == "file_size") {
      peer_conn_ops::send(c, peer_answer(q, RC_OK).set("size", peer_value::num(777)));
      return true;
    }
    return false;
  });
  fuse_file_info ro{};
  for (int i = 0; i < 4; i++) {
    ro = fuse_file_info{};
    ro.flags = O_RDONLY;
    ASSERT_EQ(fs_open(ino_of("/failed-pooled"), &ro), 0);
    if (file_of(&ro)->lane == &lanes[1]) break;
    fs_release(ino_of("/failed-pooled"), &ro);
    ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  }
  ASSERT_EQ(file_of(&ro)->lane, &lanes[1]);
  fuse_file_info fi = open_rw("/failed-pooled");
  ASSERT_TRUE(wait_until([&] { return file_of(&fi)->fd.load() != 0; }));
  EXPECT_EQ(fs_ftruncate(ino_of("/failed-pooled"), 5000, &fi), 0);
  EXPECT_EQ(fs_flush(ino_of("/failed-pooled"), &fi), -ENOSPC);
  EXPECT_EQ(node_size(n), 777u);
  std::vector<peer_request> opens = requests_of("file_open"), sizes = requests_of("file_size");
  ASSERT_FALSE(opens.empty());
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].conn, opens.back().conn) << "the descriptor was named on another connection";
  EXPECT_EQ(sizes[0].num("fd"), file_of(&fi)->fd.load());
  fs_release(ino_of("/failed-pooled"), &fi);
  fs_release(ino_of("/failed-pooled"), &ro);
  ASSERT_TRUE(wait_until([&] { return open_count(n) == 0; }));
  peer_clear_requests(peer);
}

// Truncating to 0 and writing one byte at 100000 must not leave the old
// bytes of page 0 looking valid: every page from the one holding the new
// size on is stale, by path and by handle.
TEST_F(Files, TruncationMarksPagesFromTheNewEndStale) {
  // Growing, the page that held the old end is stale too: a hole follows it.
  struct row {
    const char* name;
    bool by_handle;
    uint64_t from;
    uint64_t size;
    uint32_t first_stale;
  } rows[] = {
      {"path to 0", false, 4 * 65536, 0, 0},
      {"handle to 0", true, 4 * 65536, 0, 0},
      {"path inside page 1", false, 4 * 65536, 100000, 1},
      {"handle at a page boundary", true, 4 * 65536, 131072, 2},
      {"path growing from inside page 1", false, 100000, 4 * 65536, 1},
      {"handle growing from inside page 2", true, 140000, 4 * 65536, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string name = "tstale-" + std::to_string(next_id.load());
    std::string path = "/" + name;
    tree_node* n = make_file(name, r.from);
    give_pages(n, 4);
    if (r.by_handle) {
      fuse_file_info fi = open_rw(path);
      EXPECT_EQ(fs_ftruncate(ino_of(path.c_str()), static_cast<off_t>(r.size), &fi), 0);
      EXPECT_EQ(fs_flush(ino_of(path.c_str()), &fi), 0);
      fs_release(ino_of(path.c_str()), &fi);
    } else {
      EXPECT_EQ(fs_truncate(ino_of(path.c_str()), static_cast<off_t>(r.size)), 0);
    }
    EXPECT_EQ(node_size(n), r.size);
    {
      tarn_lock_guard g(pageslock);
      for (uint32_t pn = 0; pn < 4; pn++) {
        cache_page* p = find_page(n, pn);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fetched == 0, pn >= r.first_stale) << "page " << pn;
      }
    }
    release_node_pages(n);
  }
}

// ---- Settings files -------------------------------------------------------

// The daemon refuses other users' opens of the settings folder itself, so
// that it holds whatever modes the kernel was shown: they may read a
// setting, but neither open "events" (taking the owner's record) nor write
// or truncate a setting. The owner and root may.
TEST_F(Files, SettingsFolderRefusesOtherUsers) {
  static uid_t as;
  request_uid = [] { return as; };
  uid_t owner = myuid;
  struct {
    uid_t uid;
    const char* path;
    int flags;
    int rc;
  } cases[] = {
      {65534, "/.tarn_settings/events", O_RDONLY, -EACCES},
      {65534, "/.tarn_settings/cache_size", O_WRONLY, -EACCES},
      {65534, "/.tarn_settings/cache_size", O_RDONLY | O_TRUNC, -EACCES},
      {65534, "/.tarn_settings/cache_size", O_RDONLY, 0},
      {65534, "/.tarn_settings/status", O_RDONLY, 0},
      {owner, "/.tarn_settings/events", O_RDONLY, 0},
      {owner, "/.tarn_settings/cache_size", O_WRONLY, 0},
      {0, "/.tarn_settings/events", O_RDONLY, 0},
      {0, "/.tarn_settings/cache_size", O_RDWR, 0},
  };
  for (const auto& c : cases) {
    as = c.uid;
    fuse_file_info fi{};
    fi.flags = c.flags;
    EXPECT_EQ(fs_open(ino_of(c.path), &fi), c.rc) << c.uid << " " << c.path << " " << c.flags;
    if (c.rc == 0) fs_release(ino_of(c.path), &fi);
  }
  as = 65534;
  EXPECT_EQ(fs_truncate(ino_of("/.tarn_settings/cache_size"), 0), -EACCES);
  as = owner;
  EXPECT_EQ(fs_truncate(ino_of("/.tarn_settings/cache_size"), 0), 0);
  request_uid = nullptr;
}

TEST_F(Files, SettingsFileSnapshotWriteAndRejectedValue) {
  fuse_file_info fi{};
  fi.flags = O_WRONLY;
  ASSERT_EQ(fs_open(ino_of("/.tarn_settings/page_size"), &fi), 0);
  setting_handle* f = setting_of(&fi);
  EXPECT_EQ(std::string(f->text, f->text_len), "65536\n");
  // Opened, not written: the flush hands nothing over.
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/page_size"), &fi), 0);
  // What a shell's "echo 100000 >" does: open, truncate by path, close the
  // first descriptor (a flush of the empty text, which applies nothing),
  // write, close. The complete line is checked by the write itself.
  EXPECT_EQ(fs_truncate(ino_of("/.tarn_settings/page_size"), 0), 0);
  EXPECT_EQ(f->text_len, 0u);
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/page_size"), &fi), 0);
  EXPECT_EQ(fs_settings.page_size.load(), 65536u);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/page_size"), "100000\n", 7, 0, &fi), -EINVAL);
  EXPECT_EQ(f->text_len, 0u) << "a refused write leaves the text alone";
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/page_size"), &fi), 0);
  // Without a line end the text is checked when it is applied.
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/page_size"), "100000", 6, 0, &fi), 6);
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/page_size"), &fi), -EINVAL);
  EXPECT_EQ(fs_settings.page_size.load(), 65536u);
  EXPECT_EQ(fs_release(ino_of("/.tarn_settings/page_size"), &fi), 0);

  // A value shorter than the old text is not mixed with it; ftruncate of
  // the handle empties the text too.
  ASSERT_EQ(fs_open(ino_of("/.tarn_settings/readahead_min"), &fi), 0);
  EXPECT_EQ(fs_ftruncate(ino_of("/.tarn_settings/readahead_min"), 3, &fi), 0);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), "4096", 4, 0, &fi), 4);
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/readahead_min"), &fi), 0);
  EXPECT_EQ(fs_settings.readahead_min.load(), 4096u);
  // A line written in two pieces is checked when its end arrives.
  EXPECT_EQ(fs_ftruncate(ino_of("/.tarn_settings/readahead_min"), 0, &fi), 0);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), "81", 2, 0, &fi), 2);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), "92\n", 3, 2, &fi), 3);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), "x\n", 2, 5, &fi), -EINVAL);
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/readahead_min"), &fi), 0);
  EXPECT_EQ(fs_settings.readahead_min.load(), 8192u);
  // A write past the end leaves a gap of zero bytes, not the old digits.
  EXPECT_EQ(fs_ftruncate(ino_of("/.tarn_settings/readahead_min"), 0, &fi), 0);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), "7", 1, 3, &fi), 1);
  EXPECT_EQ(fs_flush(ino_of("/.tarn_settings/readahead_min"), &fi), -EINVAL);
  EXPECT_EQ(fs_settings.readahead_min.load(), 8192u);
  fs_release(ino_of("/.tarn_settings/readahead_min"), &fi);
  fs_settings.readahead_min = 65536;

  // The status view is read-only.
  fuse_file_info st{};
  st.flags = O_WRONLY;
  EXPECT_EQ(fs_open(ino_of("/.tarn_settings/status"), &st), -EACCES);
  st.flags = O_RDWR;
  EXPECT_EQ(fs_open(ino_of("/.tarn_settings/status"), &st), -EACCES);
  EXPECT_EQ(fs_truncate(ino_of("/.tarn_settings/status"), 0), -EACCES);
  st.flags = O_RDONLY;
  ASSERT_EQ(fs_open(ino_of("/.tarn_settings/status"), &st), 0);
  EXPECT_EQ(std::string(setting_of(&st)->text, 9), "account: ");
  fs_release(ino_of("/.tarn_settings/status"), &st);

  fuse_file_info bad{};
  EXPECT_EQ(fs_open(ino_of("/.tarn_settings/no_such_setting"), &bad), -ENOENT);
  EXPECT_EQ(fs_open(ino_of("/.tarn_settings"), &bad), -EISDIR);

  // The text holds 4096 bytes: a write is cut there, and beyond it stores
  // nothing.
  ASSERT_EQ(fs_open(ino_of("/.tarn_settings/readahead_min"), &fi), 0);
  std::string big(100, '7');
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), big.data(), 100, 4000, &fi), 96);
  EXPECT_EQ(fs_write(ino_of("/.tarn_settings/readahead_min"), big.data(), 100, 4096, &fi), 0);
  EXPECT_EQ(setting_of(&fi)->text_len, 4096u);
  fs_release(ino_of("/.tarn_settings/readahead_min"), &fi);
}

}  // namespace
