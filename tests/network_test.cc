// End-to-end tests of a service that stops answering and of a network that
// goes away: a stalled service (requests read and never answered), a
// change stream that stalls alone, connections refused, and the loopback
// link down. Creates, renames and uncached reads fail within the staged
// wait's bound while listings, attributes and cached reads keep answering,
// and the mount comes back by itself once the service does. The daemon's
// wait times are shortened (see kTimes) so that the bound is seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

// first wait 0.5 s, wake 1.5 s, last wait 2 s; a login waits 2 s; pauses
// between reconnections at most 1 s.
const std::vector<std::string> kTimes = {"--set", "first_wait_ms=500", "--set", "wake_wait_ms=1500",
                                         "--set", "stall_ms=1500",     "--set", "timeout=2",
                                         "--set", "reconnect_max_ms=1000"};
// The staged wait (4 s) plus one reconnection attempt that a sender may wait
// for (the client's 5 s connect limit at most), with room for a loaded
// machine.
const double kBound = 14.0;
// What answers from the mirror and the cache may take.
const double kPrompt = 7.0;

struct outcome {
  int rc = 0;
  int err = 0;
  double secs = 0;
};

// A whole file's size, or -1 with errno.
int read_size(const std::string& path, std::string* out) {
  return read_file(path, out) ? static_cast<int>(out->size()) : -1;
}

outcome timed(const std::function<int()>& op) {
  auto t0 = std::chrono::steady_clock::now();
  outcome o;
  errno = 0;
  o.rc = op();
  o.err = errno;
  o.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return o;
}

class Network : public TarnMount {
 protected:
  void SetUp() override {
    TarnMount::SetUp();
    std::string src = scratch_ + "/src";
    ASSERT_EQ(0, sh("mkdir -p " + shq(src + "/d")));
    ASSERT_TRUE(write_file(src + "/warm.txt", warm_));
    ASSERT_TRUE(write_file(src + "/cold.bin", random_bytes(300000, 5)));
    ASSERT_TRUE(write_file(src + "/a.txt", "a"));
    ASSERT_TRUE(write_file(src + "/d/x", "x"));
    Import(src);
    mount_options o;
    o.extra = kTimes;
    ASSERT_TRUE(Mount(o));
    std::string s;
    ASSERT_EQ(static_cast<int>(warm_.size()), read_size(P("warm.txt"), &s));  // cached from here on
  }
  void TearDown() override {
    set_loopback(true);
    tarnd_refuse_connections(0);
    TarnMount::TearDown();
  }

  // While the service cannot be reached: each change and the uncached read
  // fails within the bound, each answer from the mirror and the cache comes
  // promptly. The slow ones run side by side.
  void ExpectCutOffButCachedAnswers(const std::string& label) {
    SCOPED_TRACE(label);
    outcome create, rename_o, cold;
    std::thread t1([&] {
      create = timed([&] { return open(P("new.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); });
    });
    std::thread t2([&] { rename_o = timed([&] { return rename(P("a.txt").c_str(), P("b.txt").c_str()); }); });
    std::thread t3([&] {
      std::string s;
      cold = timed([&] { return read_size(P("cold.bin"), &s); });
    });
    // Another folder: the kernel keeps a folder's listing waiting while a
    // create or rename in that same folder is in progress.
    outcome ls = timed([&] { return static_cast<int>(names_in(P("d")).size()); });
    outcome st = timed([&] {
      struct stat sb;
      return stat(P("d/x").c_str(), &sb);
    });
    std::string warm;
    outcome cached = timed([&] { return read_size(P("warm.txt"), &warm); });
    t1.join();
    t2.join();
    t3.join();
    printf("[ figures  ] %s: create failed after %.1f s, rename %.1f s, uncached read %.1f s; "
           "ls %.2f s, stat %.2f s, cached read %.2f s\n",
           label.c_str(), create.secs, rename_o.secs, cold.secs, ls.secs, st.secs, cached.secs);
    EXPECT_EQ(-1, create.rc);
    EXPECT_EQ(-1, rename_o.rc);
    EXPECT_EQ(-1, cold.rc);
    for (const outcome* o : {&create, &rename_o, &cold}) {
      EXPECT_TRUE(o->err == EIO || o->err == ENOTCONN) << strerror(o->err);
      EXPECT_LT(o->secs, kBound);
    }
    EXPECT_EQ(1, ls.rc);  // x
    EXPECT_EQ(0, st.rc) << strerror(st.err);
    EXPECT_EQ(static_cast<int>(warm_.size()), cached.rc) << strerror(cached.err);
    EXPECT_TRUE(warm == warm_);
    for (const outcome* o : {&ls, &st, &cached}) EXPECT_LT(o->secs, kPrompt);
  }

  // Once the service is back: every kind of operation works again, on the
  // same mount.
  void ExpectBack() {
    ASSERT_TRUE(poll_until(
        [&] {
          int fd = open(P("back.txt").c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) return false;
          close(fd);
          return true;
        },
        std::chrono::seconds(30)))
        << "no create works after the service is back";
    EXPECT_EQ(0, mkdir(P("back-dir").c_str(), 0755)) << strerror(errno);
    EXPECT_EQ(0, rename(P("a.txt").c_str(), P("b.txt").c_str())) << strerror(errno);
    std::string s;
    ASSERT_TRUE(poll_until([&] { return read_size(P("cold.bin"), &s) == 300000; }, std::chrono::seconds(20)));
    EXPECT_TRUE(s == random_bytes(300000, 5));
    EXPECT_EQ(2, tarnd_stat(user_, "/back.txt"));
    EXPECT_EQ(1, tarnd_stat(user_, "/back-dir"));
    EXPECT_EQ(2, tarnd_stat(user_, "/b.txt"));
  }

  std::string warm_ = "cached content\n";
};

// The service reads every request and answers none, logins included.
TEST_F(Network, StalledServiceFailsChangesWithinTheBoundAndComesBack) {
  tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
  ExpectCutOffButCachedAnswers("stalled service");
  tarnd_clear_faults();
  ExpectBack();
}

// The change stream alone is stalled: the service makes the changes. A new
// folder and a move are in the mirror from the service's answers, so
// neither mkdir nor rename needs the change stream: both succeed at once.
TEST_F(Network, ChangesNeedNoChangeStreamWhileItIsStalled) {
  tarnd_add_fault({.command = "diff", .action = TARND_FAULT_STALL, .count = -1});
  tarnd_drop_connections();  // the change stream's next poll is stalled
  // The data connection is back (a truncation waits for no change stream).
  ASSERT_TRUE(poll_until([&] { return truncate(P("d/x").c_str(), 1) == 0; }, std::chrono::seconds(20)));
  outcome mk = timed([&] { return mkdir(P("made").c_str(), 0755); });
  outcome mv = timed([&] { return rename(P("a.txt").c_str(), P("moved.txt").c_str()); });
  printf("[ figures  ] stalled change stream: mkdir took %.1f s, rename %.1f s\n", mk.secs, mv.secs);
  EXPECT_EQ(0, mk.rc) << strerror(mk.err);
  EXPECT_EQ(0, mv.rc) << strerror(mv.err);
  struct stat st;
  EXPECT_EQ(0, stat(P("made").c_str(), &st));
  EXPECT_EQ(0, stat(P("moved.txt").c_str(), &st));
  EXPECT_NE(0, stat(P("a.txt").c_str(), &st));
  EXPECT_LT(mk.secs, kBound);
  EXPECT_LT(mv.secs, kBound);
  EXPECT_EQ(1, tarnd_stat(user_, "/made"));
  EXPECT_EQ(2, tarnd_stat(user_, "/moved.txt"));
  // The stalled poll itself is never answered; once the stream polls anew
  // on a new connection, everything arrives and stays.
  tarnd_clear_faults();
  tarnd_drop_connections();
  ASSERT_EQ(0, tarnd_remote_mkdir(user_, "/after"));
  EXPECT_TRUE(WaitExists("after", std::chrono::seconds(30)));
  EXPECT_TRUE(WaitExists("made"));
  EXPECT_TRUE(WaitExists("moved.txt"));
  EXPECT_TRUE(WaitGone("a.txt"));
}

// Every connection is accepted and closed at once: nothing waits long, and
// the mount comes back when the service accepts again.
TEST_F(Network, RefusedConnectionsFailAtOnceAndTheMountComesBack) {
  tarnd_refuse_connections(600000);
  tarnd_drop_connections();
  ExpectCutOffButCachedAnswers("connections refused");
  tarnd_refuse_connections(0);
  ExpectBack();
}

// The loopback link goes down: packets are dropped, connections in place
// hear nothing and new ones never complete (the connect limit ends each
// attempt). The mount comes back once the link is up.
TEST_F(Network, LinkDownFailsChangesWithinTheBoundAndComesBack) {
  ASSERT_TRUE(set_loopback(false));
  ExpectCutOffButCachedAnswers("link down");
  ASSERT_TRUE(set_loopback(true));
  ExpectBack();
}


// ---- What a close or fsync promises while the service cannot be reached --------

// A write is accepted at once; its close (or fsync) waits for the service's
// answer, but within the bound, and fails with EIO when none comes. Then
// nothing of the write is sent again: once the service is back the file
// holds what it held before, and so does the mount.
struct cut_off_case {
  const char* name;
  bool link_down;  // else: a service that reads every request and answers none
  bool fsync_first;
};

class CloseWhileCutOff : public Network, public ::testing::WithParamInterface<cut_off_case> {};

TEST_P(CloseWhileCutOff, FailsWithinTheBoundAndTheWriteNeverLands) {
  const cut_off_case& c = GetParam();
  int fd = open(P("d/x").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  if (c.link_down)
    ASSERT_TRUE(set_loopback(false));
  else
    tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
  ASSERT_EQ(4, write(fd, "more", 4)) << strerror(errno);
  outcome sync_o;
  if (c.fsync_first) sync_o = timed([&] { return fsync(fd); });
  outcome cl = timed([&] { return close(fd); });
  printf("[ figures  ] %s: fsync %.1f s, close %.1f s\n", c.name, sync_o.secs, cl.secs);
  if (c.fsync_first) {
    EXPECT_EQ(-1, sync_o.rc);
    EXPECT_EQ(EIO, sync_o.err) << strerror(sync_o.err);
    EXPECT_LT(sync_o.secs, kBound + 10);
  }
  EXPECT_EQ(-1, cl.rc);
  EXPECT_TRUE(cl.err == EIO || (c.fsync_first && cl.err == EIO)) << strerror(cl.err);
  EXPECT_LT(cl.secs, kBound + 10);
  set_loopback(true);
  tarnd_clear_faults();
  tarnd_drop_connections();
  ExpectBack();
  // Whatever the reconnection brought back, the write reported failed is
  // not sent again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string at_service;
  ASSERT_TRUE(tarnd_read_file(user_, "/d/x", &at_service));
  EXPECT_EQ("x", at_service);
  std::string here;
  EXPECT_TRUE(poll_until([&] { return read_size(P("d/x"), &here) == 1; }, std::chrono::seconds(10)))
      << "the mount shows " << here.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseWhileCutOff,
                         ::testing::Values(cut_off_case{"stalled service, close", false, false},
                                           cut_off_case{"stalled service, fsync then close", false, true},
                                           cut_off_case{"link down, close", true, false},
                                           cut_off_case{"link down, fsync then close", true, true}),
                         [](const ::testing::TestParamInfo<cut_off_case>& i) {
                           std::string n = i.param.name;
                           std::string out;
                           for (char ch : n) out += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return out;
                         });

// SIGTERM ends the daemon within a few seconds while a close waits for a
// service that answers nothing (with the default times, a wait of most of a
// minute); the close then fails.
TEST_F(Network, SigtermEndsTheDaemonWhileACloseWaits) {
  ASSERT_EQ(0, Unmount());
  ASSERT_TRUE(Mount());
  int fd = open(P("a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << strerror(errno);
  tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
  ASSERT_EQ(4, write(fd, "more", 4));
  outcome cl;
  std::thread closer([&] { cl = timed([&] { return close(fd); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(pid_, SIGTERM));
  int st = -2;
  while (st == -2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    int w = 0;
    pid_t r = waitpid(pid_, &w, WNOHANG);
    if (r == pid_) st = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("[ figures  ] the daemon ended %.1f s after SIGTERM, status %d\n", secs, st);
  EXPECT_NE(-2, st);
  EXPECT_LT(secs, 8.0);
  if (st == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  closer.join();
  EXPECT_EQ(-1, cl.rc);
  sh("fusermount -u -z " + shq(mnt_));
}


// ---- Changes reported failed ------------------------------------------------

// Each kind of change waits for a service that has read the request and does
// not answer, and fails. A change reported failed is never sent again; the
// service may still carry out what it had read (late), and then the mount
// shows that once it is back: its outcome is what the mount shows.
struct late_case {
  const char* name;
  bool executed_late;  // the service carries the requests out after 8 s; else never
};

class FailedChanges : public Network, public ::testing::WithParamInterface<late_case> {};

TEST_P(FailedChanges, AreNeverSentAgainAndTheMountShowsWhatTheServiceDid) {
  const late_case& c = GetParam();
  ASSERT_TRUE(write_file(P("gone.txt"), "g"));
  ASSERT_EQ(0, mkdir(P("gone-dir").c_str(), 0755));
  ASSERT_TRUE(write_file(P("cut.txt"), "old"));
  ASSERT_TRUE(write_file(P("from.txt"), "f"));
  if (c.executed_late)
    tarnd_add_fault({.command = "", .action = TARND_FAULT_DELAY, .count = -1, .delay_ms = 8000});
  else
    tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
  std::vector<std::pair<std::string, std::function<int()>>> ops = {
      {"rm", [&] { return unlink(P("gone.txt").c_str()); }},
      {"rmdir", [&] { return rmdir(P("gone-dir").c_str()); }},
      {"touch", [&] {
         int fd = open(P("touched.txt").c_str(), O_CREAT | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"truncate", [&] { return truncate(P("cut.txt").c_str(), 0); }},
      {"rename", [&] { return rename(P("from.txt").c_str(), P("to.txt").c_str()); }},
      {"mkdir", [&] { return mkdir(P("made-dir").c_str(), 0755); }},
  };
  std::vector<outcome> got(ops.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ops.size(); i++) threads.emplace_back([&, i] { got[i] = timed(ops[i].second); });
  for (auto& t : threads) t.join();
  // The faults go; what the stalled connection read stays unanswered.
  tarnd_clear_faults();
  for (size_t i = 0; i < ops.size(); i++) {
    printf("[ figures  ] %s: %s failed after %.1f s (%s)\n", c.name, ops[i].first.c_str(), got[i].secs,
           strerror(got[i].err));
    EXPECT_EQ(-1, got[i].rc) << ops[i].first;
    EXPECT_LT(got[i].secs, kBound) << ops[i].first;
  }
  ASSERT_TRUE(poll_until(
      [&] {
        int fd = open(P("back.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        return fd >= 0 && close(fd) == 0;
      },
      std::chrono::seconds(30)));
  if (c.executed_late) std::this_thread::sleep_for(std::chrono::seconds(8));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (!c.executed_late) {
    // Nothing of it happened at the service, nor was it sent again.
    EXPECT_EQ(2, tarnd_stat(user_, "/gone.txt"));
    EXPECT_EQ(1, tarnd_stat(user_, "/gone-dir"));
    EXPECT_EQ(0, tarnd_stat(user_, "/touched.txt"));
    EXPECT_EQ(0, tarnd_stat(user_, "/made-dir"));
    EXPECT_EQ(2, tarnd_stat(user_, "/from.txt"));
    std::string cut;
    EXPECT_TRUE(tarnd_read_file(user_, "/cut.txt", &cut));
    EXPECT_EQ("old", cut);
  }
  // The mount shows the service's tree and sizes.
  std::string last;
  EXPECT_TRUE(poll_until(
      [&] {
        std::vector<std::string> here = names_in(mnt_), there = tarnd_list(user_, "/");
        std::string cut_here, cut_there;
        read_file(P("cut.txt"), &cut_here);
        tarnd_read_file(user_, "/cut.txt", &cut_there);
        last.clear();
        for (auto& n : here) last += n + " ";
        last += "| at the service: ";
        for (auto& n : there) last += n + " ";
        last += "| cut.txt " + std::to_string(cut_here.size()) + " here, " + std::to_string(cut_there.size()) + " there";
        return here == there && cut_here == cut_there;
      },
      std::chrono::seconds(20)))
      << last;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedChanges,
                         ::testing::Values(late_case{"never carried out", false},
                                           late_case{"carried out late", true}),
                         [](const ::testing::TestParamInfo<late_case>& i) {
                           return std::string(i.param.executed_late ? "CarriedOutLate" : "NeverCarriedOut");
                         });

// ---- A quiet change stream ------------------------------------------------------

// The change-stream line of the status view ("" when unreadable).
std::string stream_state(const std::string& status_file) {
  std::string text;
  if (!read_file(status_file, &text)) return "";
  const std::string key = "change_stream: ";
  size_t p = text.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return text.substr(p, text.find('\n', p) - p);
}

// Takes every queued event record and returns their types, in order.
std::vector<int32_t> take_event_types(const std::string& events_file) {
  std::vector<int32_t> types;
  for (int i = 0; i < 1000; i++) {
    std::string rec;
    if (!read_file(events_file, &rec) || rec.size() < 16) break;
    int32_t type;
    memcpy(&type, rec.data() + 8, sizeof type);
    types.push_back(type);
  }
  return types;
}

// A held poll is quiet, and the service goes away without closing it: the
// check after the quiet period (three stall times, 4.5 s here) finds no
// new connection that logs in, within the connect limit (5 s) and the
// login's wait (2 s). The status view says so, the events file records the
// loss (type 2), and both follow the stream's return (type 3).
const double kStreamBound = 4.5 + 5 + 2 + 6;  // with room for a loaded machine

TEST_F(Network, AQuietChangeStreamThatIsCutOffShowsAsReconnectingAndComesBack) {
  const std::string status_file = P(".tarn_settings/status");
  const std::string events_file = P(".tarn_settings/events");
  struct cut {
    const char* label;
    std::function<bool()> down, up;
  } cuts[] = {
      {"link down", [] { return set_loopback(false); }, [] { return set_loopback(true); }},
      {"stalled service",
       [] {
         tarnd_add_fault({.command = "", .action = TARND_FAULT_STALL, .count = -1});
         return true;
       },
       [] {
         tarnd_clear_faults();
         return true;
       }},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(poll_until([&] { return stream_state(status_file) == "up"; }, std::chrono::seconds(30)));
    take_event_types(events_file);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.down());
    bool lost = poll_until([&] { return stream_state(status_file) == "reconnecting"; }, std::chrono::seconds(60));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("[ figures  ] %s: change_stream reconnecting after %.1f s\n", c.label, secs);
    EXPECT_TRUE(lost) << stream_state(status_file);
    EXPECT_LT(secs, kStreamBound);
    std::vector<int32_t> types;
    EXPECT_TRUE(poll_until([&] {
      for (int32_t t : take_event_types(events_file)) types.push_back(t);
      return !types.empty();
    }));
    EXPECT_EQ(2, types.empty() ? 0 : types[0]) << "the loss is recorded first";

    ASSERT_TRUE(c.up());
    EXPECT_TRUE(poll_until([&] { return stream_state(status_file) == "up"; }, std::chrono::seconds(60)))
        << stream_state(status_file);
    EXPECT_TRUE(poll_until([&] {
      for (int32_t t : take_event_types(events_file)) types.push_back(t);
      return !types.empty() && types.back() == 3;
    }));
    // It follows the service's changes again.
    std::string name = std::string("/after-") + (c.label[0] == 'l' ? "link" : "stall") + ".txt";
    ASSERT_EQ(0, tarnd_remote_write(user_, name, "x"));
    EXPECT_TRUE(WaitExists(name, std::chrono::seconds(30)));
  }
}

// ---- A token revoked while the mount is up -------------------------------------

class Revoked : public TarnMount {};

// kTimes with a login that may wait 4 s for its answer: the first login of
// a mount on a loaded machine must not fail for the short stall time.
std::vector<std::string> revoked_times() {
  std::vector<std::string> t = kTimes;
  t.insert(t.end(), {"--set", "stall_ms=4000"});
  return t;
}

bool in_mounts(const std::string& mnt) {
  std::string mounts;
  read_file("/proc/self/mounts", &mounts);
  return mounts.find(" " + mnt + " ") != std::string::npos;
}

// The service refuses the token at the next login of a reconnection: the
// daemon ends with status 1, and the mount goes with it (no "Transport
// endpoint is not connected" left behind), also while a file in it is open.
TEST_F(Revoked, ARefusedLoginOnReconnectionEndsTheDaemonAndItsMount) {
  for (bool open_file : {false, true}) {
    SCOPED_TRACE(open_file ? "a file open in the mount" : "nothing open");
    mount_options o;
    o.extra = revoked_times();
    ASSERT_TRUE(Mount(o));
    ASSERT_TRUE(write_file(P("f.txt"), "kept\n"));
    int fd = open_file ? open(P("f.txt").c_str(), O_RDONLY) : -1;
    if (open_file) {
      ASSERT_GE(fd, 0) << strerror(errno);
    }

    ASSERT_EQ(0, tarnd_revoke_token(token_));
    tarnd_drop_connections();
    int status = WaitDaemon(std::chrono::seconds(60));
    EXPECT_EQ(1, status) << DaemonOutput();
    EXPECT_FALSE(in_mounts(mnt_));
    struct stat st;
    EXPECT_EQ(0, stat(mnt_.c_str(), &st)) << strerror(errno);  // the folder beneath, not ENOTCONN
    std::string f;
    EXPECT_FALSE(read_file(mnt_ + "/f.txt", &f));
    EXPECT_EQ(ENOENT, errno) << strerror(errno);
    // Whichever connection meets the refusal first ends the daemon: a data
    // connection or the change stream.
    EXPECT_TRUE(Log().find("problem on login, exiting") != std::string::npos ||
                Log().find("failed to reconnect, quitting!") != std::string::npos)
        << Log();
    if (fd >= 0) close(fd);
    if (pid_ > 0) Unmount();
    // The file reached the service before; a new token mounts it again.
    token_ = tarnd_new_token(e2e_data_dir(), user_);
    ASSERT_FALSE(token_.empty());
  }
}

// Whether process pid is gone (or a zombie nobody has reaped yet).
bool process_gone(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

// The same for a daemon in the background, as mount(8) starts it.
TEST_F(Revoked, ARefusedLoginEndsABackgroundDaemonAndItsMount) {
  std::vector<std::string> args = {"-a", token_};
  std::vector<std::string> times = revoked_times();
  args.insert(args.end(), times.begin(), times.end());
  args.push_back(mnt_);
  run_result r = run_mount_tarn(args);
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(poll_until([&] { return in_mounts(mnt_); }, std::chrono::seconds(30)));
  std::string status;
  ASSERT_TRUE(poll_until([&] { return read_file(P(".tarn_settings/status"), &status); }));
  size_t at = status.find("\npid: ");
  ASSERT_NE(std::string::npos, at) << status;
  pid_t daemon = static_cast<pid_t>(atol(status.c_str() + at + 6));
  ASSERT_GT(daemon, 0);

  ASSERT_EQ(0, tarnd_revoke_token(token_));
  tarnd_drop_connections();
  EXPECT_TRUE(poll_until([&] { return !in_mounts(mnt_); }, std::chrono::seconds(60)));
  EXPECT_TRUE(poll_until([&] { return process_gone(daemon); }, std::chrono::seconds(30)));
  struct stat st;
  EXPECT_EQ(0, stat(mnt_.c_str(), &st)) << strerror(errno);
  if (in_mounts(mnt_)) sh("fusermount -u -z " + shq(mnt_));
}

}  // namespace
