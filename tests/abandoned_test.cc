// Requests a client gave up on: tarnd runs as its own process (the tarnd
// command) and is paused with SIGSTOP while a client's changes wait in its
// socket; the client then closes the connection (or resets it) as it does
// when it gives up, and tarnd is resumed. None of those changes may take
// effect: the client has already reported them failed. A client that stays
// gets them all made and answered.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "service/store.h"
#include "tests/mount_fixture.h"
#include "tests/wire_client.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

using namespace std::chrono_literals;

bool port_open() { return sh("exec 3<>/dev/tcp/127.0.0.1/80") == 0; }

// The socket inodes tarnd holds ("socket:[N]").
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[128];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strncmp(target, "socket:", 7) == 0) out.insert(target);
  }
  closedir(d);
  return out;
}

// Whether every thread of the process is stopped (state T in its stat).
bool all_stopped(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat;
    if (!read_file(dir + "/" + e->d_name + "/stat", &stat)) continue;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') all = false;
  }
  closedir(d);
  return all;
}

enum client_end { STAYS, CLOSES, RESETS };  // RESETS: SO_LINGER 0, the close sends a reset

struct abandon_case {
  const char* name;
  client_end end;
};

void PrintTo(const abandon_case& c, std::ostream* os) { *os << c.name; }

class Abandoned : public ::testing::TestWithParam<abandon_case> {
 protected:
  std::string root, data, token;
  pid_t tarnd = -1;

  void SetUp() override {
    root = std::string("/tmp/abandoned-") + GetParam().name;
    data = root + "/data";
    ASSERT_EQ(0, sh("rm -rf " + shq(root) + " && mkdir -p " + shq(root)));
    std::string out;
    ASSERT_EQ(0, sh("echo pw | " + shq(TARND_BIN) + " adduser --data " + shq(data) + " gaveup", &out)) << out;
    ASSERT_EQ(0, sh(shq(TARND_BIN) + " token --data " + shq(data) + " gaveup", &token));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_FALSE(token.empty());
    tarnd = fork();
    if (tarnd == 0) {
      int fd = open((root + "/tarnd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      close_range(3, ~0U, 0);
      execl(TARND_BIN, "tarnd", "serve", "--data", data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(tarnd, 0);
    ASSERT_TRUE(poll_until(port_open)) << "tarnd does not listen";
  }

  void TearDown() override {
    if (tarnd > 0) {
      kill(tarnd, SIGCONT);
      kill(tarnd, SIGTERM);
      waitpid(tarnd, nullptr, 0);
    }
  }
};

// A file with content, made through the protocol: its id.
uint64_t make_file(wire_client* c, const std::string& name, const std::string& bytes) {
  wval o = c->call("file_open", {wire_num("flags", O_CREATE_BIT | 2), wire_num("folderid", 0),
                                 wire_str("name", name)});
  EXPECT_EQ(0u, o.num_of("result", 1)) << name;
  uint64_t fd = o.num_of("fd");
  EXPECT_EQ(0u, c->rc("file_pwrite", {wire_num("fd", fd), wire_num("offset", 0)}, &bytes)) << name;
  EXPECT_EQ(0u, c->rc("file_close", {wire_num("fd", fd)})) << name;
  return o.num_of("fileid");
}

uint64_t make_folder(wire_client* c, const std::string& name) {
  wval r = c->call("createfolder", {wire_num("folderid", 0), wire_str("name", name)});
  EXPECT_EQ(0u, r.num_of("result", 1)) << name;
  const wval* m = r.get("metadata");
  return m ? m->num_of("folderid") : 0;
}

// The content of a file in the root folder, or "(missing)".
std::string content_of(wire_client* c, const std::string& name) {
  wval o = c->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0), wire_str("name", name)});
  if (o.num_of("result", 1) != 0) return "(missing)";
  uint64_t fd = o.num_of("fd");
  std::string bytes;
  wval r = c->call("file_pread", {wire_num("fd", fd), wire_num("offset", 0), wire_num("count", 1 << 20)},
                   nullptr, &bytes);
  c->rc("file_close", {wire_num("fd", fd)});
  return r.num_of("result", 1) == 0 ? bytes : "(unreadable)";
}

TEST_P(Abandoned, ChangesQueuedInAPausedServiceAreNotExecutedAfterTheClientLeft) {
  const std::string kept = "content that must stay";
  wire_client setup;
  ASSERT_TRUE(setup.connect_to());
  ASSERT_EQ(0u, setup.login(token));
  uint64_t del_id = make_file(&setup, "delete-me", kept);
  make_file(&setup, "truncate-me", kept);
  make_file(&setup, "overwrite-me", kept);
  make_file(&setup, "write-into-me", kept);
  uint64_t ren_id = make_file(&setup, "rename-me", kept);
  uint64_t dfolder = make_folder(&setup, "delete-folder");
  uint64_t rfolder = make_folder(&setup, "rename-folder");
  ASSERT_NE(0u, dfolder);
  ASSERT_NE(0u, rfolder);
  wval d = setup.call("diff", {wire_num("diffid", 0), wire_num("limit", 100000)});
  ASSERT_EQ(0u, d.num_of("result", 1));
  uint64_t head = d.num_of("diffid");

  // The client that gives up: logged in, with two descriptors open, while
  // tarnd still runs; its socket on tarnd's side is the one that appears.
  std::set<std::string> before = sockets_of(tarnd);
  wire_client gaveup;
  ASSERT_TRUE(gaveup.connect_to());
  ASSERT_EQ(0u, gaveup.login(token));
  auto open_rw = [&](const char* name) {
    return gaveup.call("file_open", {wire_num("flags", 2), wire_num("folderid", 0), wire_str("name", name)});
  };
  wval t = open_rw("truncate-me");
  wval w = open_rw("write-into-me");
  ASSERT_EQ(0u, t.num_of("result", 1));
  ASSERT_EQ(0u, w.num_of("result", 1));
  std::set<std::string> after = sockets_of(tarnd);
  std::string its_socket;
  for (const std::string& s : after)
    if (!before.count(s)) its_socket = s;
  ASSERT_FALSE(its_socket.empty());

  ASSERT_EQ(0, kill(tarnd, SIGSTOP));
  ASSERT_TRUE(poll_until([&] { return all_stopped(tarnd); })) << "tarnd does not stop";
  // Every kind of change, pipelined, with a read among them.
  std::string newbytes = "new";
  std::string batch;
  auto add = [&](const char* cmd, const std::vector<wparam>& ps, const std::string* payload = nullptr) {
    std::string req;
    ASSERT_TRUE(wire_encode_request(cmd, ps, payload ? static_cast<int64_t>(payload->size()) : -1, &req));
    batch += req;
    if (payload) batch += *payload;
  };
  add("file_size", {wire_num("fd", t.num_of("fd"))});
  add("deletefile", {wire_num("fileid", del_id)});
  add("file_truncate", {wire_num("fd", t.num_of("fd")), wire_num("length", 0)});
  add("file_pwrite", {wire_num("fd", w.num_of("fd")), wire_num("offset", 0)}, &newbytes);
  add("file_open",
      {wire_num("flags", O_TRUNC_BIT | 2), wire_num("folderid", 0), wire_str("name", "overwrite-me")});
  add("file_open",
      {wire_num("flags", O_CREATE_BIT | 2), wire_num("folderid", 0), wire_str("name", "new-file")});
  add("createfolder", {wire_num("folderid", 0), wire_str("name", "new-folder")});
  add("renamefile", {wire_num("fileid", ren_id), wire_str("topath", "/renamed")});
  add("deletefolder", {wire_num("folderid", dfolder)});
  add("renamefolder", {wire_num("folderid", rfolder), wire_str("topath", "/renamed-folder")});
  ASSERT_TRUE(gaveup.write_all(batch.data(), batch.size()));
  std::this_thread::sleep_for(100ms);
  if (GetParam().end == STAYS) {
    // A client that waits it out gets every answer, and its changes are made.
    ASSERT_EQ(0, kill(tarnd, SIGCONT));
    for (int i = 0; i < 10; i++) {
      wval r;
      ASSERT_TRUE(gaveup.recv_res(&r)) << i;
      EXPECT_EQ(0u, r.num_of("result", 1)) << i;
    }
    EXPECT_EQ("(missing)", content_of(&setup, "delete-me"));
    EXPECT_EQ("", content_of(&setup, "truncate-me"));
    EXPECT_EQ("", content_of(&setup, "overwrite-me"));
    EXPECT_EQ(kept, content_of(&setup, "renamed"));
    return;
  }
  // The client's time is up: it closes (or resets) and reports failure.
  if (GetParam().end == RESETS) {
    linger lg{1, 0};
    ASSERT_EQ(0, setsockopt(gaveup.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
  }
  gaveup.close_now();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(0, kill(tarnd, SIGCONT));
  // Whatever tarnd does with the requests, it has done once it lets go of
  // the connection.
  EXPECT_TRUE(poll_until([&] { return !sockets_of(tarnd).count(its_socket); }, 20s))
      << "tarnd still holds the connection its client closed";

  wire_client check;
  ASSERT_TRUE(check.connect_to());
  ASSERT_EQ(0u, check.login(token));
  wval after_d = check.call("diff", {wire_num("diffid", head), wire_num("limit", 100000)});
  ASSERT_EQ(0u, after_d.num_of("result", 1));
  std::string events;
  for (const wval& e : after_d.get("entries")->items) events += e.str_of("event") + " ";
  EXPECT_EQ("", events) << "changes the client gave up on were made";
  for (const char* name : {"delete-me", "truncate-me", "overwrite-me", "write-into-me", "rename-me"})
    EXPECT_EQ(kept, content_of(&check, name)) << name;
  EXPECT_EQ("(missing)", content_of(&check, "new-file"));
  EXPECT_EQ("(missing)", content_of(&check, "renamed"));
}

INSTANTIATE_TEST_SUITE_P(Client, Abandoned,
                         ::testing::Values(abandon_case{"Stays", STAYS}, abandon_case{"Closes", CLOSES},
                                           abandon_case{"Resets", RESETS}),
                         [](const ::testing::TestParamInfo<abandon_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
