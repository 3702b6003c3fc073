// End-to-end tests of what the mirror shows being true at once: a mount that
// answers its first calls from the whole tree, sizes and times that follow
// this mount's own changes and fall back to the service's when a change
// fails, cached bytes that are never served once the mirror knows the file
// changed, and entries made by this mount that stand once, at once, whether
// the service's answer or the change stream's entry comes first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "lib/binapi/result_codes.h"
#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

struct stat_result {
  int rc;
  struct stat st;
};

stat_result stat_of(const std::string& path) {
  stat_result r;
  r.rc = stat(path.c_str(), &r.st);
  return r;
}

off_t size_of(const std::string& path) {
  stat_result r = stat_of(path);
  return r.rc == 0 ? r.st.st_size : -1;
}

std::string stored(const std::string& user, const std::string& path) {
  std::string s;
  if (!tarnd_read_file(user, path, &s)) return "<not at the service>";
  return s;
}

std::string read_through(const std::string& path) {
  std::string s;
  if (!read_file(path, &s)) return "<unreadable: " + std::string(strerror(errno)) + ">";
  return s;
}

// The errno of a call that failed, 0 for one that succeeded.
int err_of(int rc) { return rc < 0 ? errno : 0; }

// How often name stands in dir's listing.
int listed(const std::string& dir, const std::string& name) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (name == e->d_name) n++;
  closedir(d);
  return n;
}

// Waits for the start of the next second of the clock, so that a change
// made now has another time (in whole seconds) than one made before.
void next_second() {
  time_t t = time(nullptr);
  while (time(nullptr) == t) usleep(10000);
}

// A second mount of the same account, in the foreground like the first.
class OtherMount {
 public:
  bool Start(const std::string& token, const std::string& root) {
    mnt_ = root + "/other-mnt";
    sh("mkdir -p " + shq(mnt_));
    return start_daemon({"-a", token}, mnt_, {}, root + "/other-daemon.out", &pid_);
  }
  ~OtherMount() {
    if (pid_ > 0) {
      EXPECT_EQ(0, stop_daemon(mnt_, pid_));
    }
  }
  std::string P(const std::string& rel) const { return mnt_ + "/" + rel; }

 private:
  std::string mnt_;
  pid_t pid_ = -1;
};

}  // namespace

// ---- The first calls of a fresh mount ------------------------------------------

class Mirror : public TarnMount {};

TEST_F(Mirror, FirstCallsAfterTheMountSeeTheWholeTree) {
  // 50 folders of 1,000 empty files, then one entry imported last: the last
  // one the mount's replay reaches.
  std::string src = scratch_ + "/big";
  std::string last = scratch_ + "/last";
  std::string out;
  ASSERT_EQ(0, sh("mkdir -p " + shq(src) + " " + shq(last + "/zz-last") + " && cd " + shq(src) +
                      " && for d in $(seq 0 49); do mkdir d$d; seq -f \"d$d/f%g\" 0 999; done | xargs touch"
                      " && touch " + shq(last + "/zz-last/marker"),
                  &out))
      << out;
  Import(src);
  Import(last);
  const size_t entries = 50 * 1000 + 50 + 2 + 1;  // and the root

  tarnd_clear_requests();
  ASSERT_TRUE(start_daemon({"-a", token_}, mnt_, {}, scratch_ + "/daemon.out", &pid_));
  // No wait of any kind: the very first calls.
  ASSERT_EQ(0, sh("find " + shq(mnt_) + " | wc -l", &out));
  EXPECT_EQ(std::to_string(entries) + "\n", out);
  EXPECT_EQ(1000u, names_in(P("d49")).size());
  EXPECT_EQ(0, stat_of(P("zz-last/marker")).rc) << strerror(errno);
  // Creates of existing names fail from the mirror's view, before anything
  // reaches the service.
  EXPECT_EQ(EEXIST, err_of(open(P("d7/f5").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)));
  EXPECT_EQ(EEXIST, err_of(mkdir(P("d3").c_str(), 0755)));
  for (const tarnd_request& r : tarnd_requests()) {
    EXPECT_TRUE(r.command != "createfolder" && r.command != "file_open") << r.command;
  }
}

// ---- A failed change leaves the service's size -----------------------------------

class FailedChange : public TarnMount {
 protected:
  FailedChange() { quota_ = 10 << 20; }
};

TEST_F(FailedChange, SizeReadsAndOtherMountAreTheServiceAfterwards) {
  const uint64_t impossible = 999999999999999ull;
  const std::string original = random_bytes(100000, 7);
  // Another file holds a mebibyte, so that what follows is over the quota.
  ASSERT_EQ(0, tarnd_remote_write(user_, "/filler", random_bytes(1 << 20, 8)));
  struct change {
    const char* name;
    std::function<void(const std::string& path)> run;  // makes the change, checks its calls
  } changes[] = {
      {"ftruncate to an impossible size",
       [&](const std::string& path) {
         int fd = open(path.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(EFBIG, err_of(ftruncate(fd, static_cast<off_t>(impossible))));
         EXPECT_EQ(0, err_of(fsync(fd)));
         EXPECT_EQ(0, err_of(close(fd)));
       }},
      {"truncate by path to an impossible size",
       [&](const std::string& path) { EXPECT_EQ(EFBIG, err_of(truncate(path.c_str(), impossible))); }},
      {"ftruncate past the free space",
       [&](const std::string& path) {
         int fd = open(path.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(0, err_of(ftruncate(fd, 9 << 20)));
         EXPECT_EQ(ENOSPC, err_of(fsync(fd)));
         EXPECT_EQ(ENOSPC, err_of(close(fd)));
       }},
      {"truncate by path past the free space",
       [&](const std::string& path) { EXPECT_EQ(ENOSPC, err_of(truncate(path.c_str(), 9 << 20))); }},
      // Last: it fills the account.
      {"writes past the quota",
       [&](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         std::string mib = random_bytes(1 << 20, 9);
         int failed = 0;
         for (int i = 0; i < 12; i++) {
           ssize_t n = write(fd, mib.data(), mib.size());
           if (n != static_cast<ssize_t>(mib.size())) failed++;
         }
         EXPECT_GE(failed, 1);
         EXPECT_EQ(ENOSPC, err_of(close(fd)));
       }},
  };
  ASSERT_TRUE(Mount());
  OtherMount other;
  ASSERT_TRUE(other.Start(token_, scratch_));
  int i = 0;
  for (const change& c : changes) {
    std::string name = "f" + std::to_string(i++);
    ASSERT_EQ(0, tarnd_remote_write(user_, "/" + name, original));
    ASSERT_TRUE(WaitExists(name));
    c.run(P(name));
    std::string at_service = stored(user_, "/" + name);
    off_t want = static_cast<off_t>(at_service.size());
    // The kernel may keep the attributes it had for up to a second.
    EXPECT_TRUE(poll_until([&] { return size_of(P(name)) == want; }, std::chrono::seconds(3)))
        << c.name << ": " << size_of(P(name)) << " here, " << want << " at the service";
    EXPECT_EQ("", describe_diff(read_through(P(name)), at_service)) << c.name;
    EXPECT_TRUE(poll_until([&] { return size_of(other.P(name)) == want; }, std::chrono::seconds(3)))
        << c.name << ": " << size_of(other.P(name)) << " on the other mount, " << want << " at the service";
    if (i < 5) {
      EXPECT_EQ("", describe_diff(at_service, original)) << c.name;
    }
  }
  // Nothing of the impossible sizes reached the service.
  for (const tarnd_request& r : tarnd_requests()) {
    if (r.command != "file_truncate") continue;
    for (const auto& kv : r.params) EXPECT_NE(kv.second, std::to_string(impossible));
  }
}

// ---- Times move with the content -------------------------------------------------

class Times : public TarnMounted {};

TEST_F(Times, MtimeAndCtimeAreNewRightAfterEachLocalChange) {
  struct change {
    const char* name;
    off_t size_after;
    std::function<void(const std::string& path)> run;
  } changes[] = {
      {"write", 5000,
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(1000, pwrite(fd, std::string(1000, 'w').data(), 1000, 4000));
         struct stat st;
         ASSERT_EQ(0, fstat(fd, &st));  // through the open handle, too
         EXPECT_GE(st.st_mtime, time(nullptr) - 1);
         close(fd);
       }},
      {"truncate", 10, [](const std::string& path) { ASSERT_EQ(0, truncate(path.c_str(), 10)); }},
      {"ftruncate", 20,
       [](const std::string& path) {
         int fd = open(path.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(0, ftruncate(fd, 20));
         close(fd);
       }},
      {"open with O_TRUNC", 0,
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
  };
  OtherMount other;
  ASSERT_TRUE(other.Start(token_, scratch_));
  for (const change& c : changes) {
    std::string name = std::string("t-") + c.name;
    for (char& ch : name)
      if (ch == ' ') ch = '_';
    ASSERT_EQ(0, tarnd_remote_write(user_, "/" + name, std::string(4096, 'o')));
    ASSERT_TRUE(WaitExists(name));
    next_second();
    time_t before = time(nullptr);
    c.run(P(name));
    stat_result r = stat_of(P(name));
    ASSERT_EQ(0, r.rc) << c.name;
    EXPECT_EQ(c.size_after, r.st.st_size) << c.name;
    EXPECT_GE(r.st.st_mtime, before) << c.name;
    EXPECT_GE(r.st.st_ctime, before) << c.name;
    // Once the change has ended, the service's time takes over: the same on
    // both mounts.
    EXPECT_TRUE(poll_until([&] {
      stat_result a = stat_of(P(name)), b = stat_of(other.P(name));
      return a.rc == 0 && b.rc == 0 && a.st.st_mtime == b.st.st_mtime && b.st.st_size == c.size_after;
    })) << c.name;
  }
}

// ---- Bytes cached under an older state of the file ---------------------------------

class Overwrite : public TarnMounted {
 protected:
  // Mount B reads the file, waits `gap`, mount A overwrites it with bytes
  // of the same length; B reads the new bytes as soon as its mirror shows
  // the change.
  void Run(std::chrono::seconds gap) {
    const size_t len = 300000;
    std::string v1 = random_bytes(len, 1), v2 = random_bytes(len, 2);
    ASSERT_EQ(0, tarnd_remote_write(user_, "/same", v1));
    ASSERT_TRUE(WaitExists("same"));
    OtherMount b;
    ASSERT_TRUE(b.Start(token_, scratch_));
    ASSERT_EQ("", describe_diff(read_through(b.P("same")), v1));
    time_t seen = stat_of(b.P("same")).st.st_mtime;
    std::this_thread::sleep_for(gap);
    next_second();
    int fd = open(P("same").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(len), pwrite(fd, v2.data(), len, 0));
    ASSERT_EQ(0, close(fd));
    ASSERT_EQ("", describe_diff(stored(user_, "/same"), v2));
    ASSERT_TRUE(poll_until([&] { return stat_of(b.P("same")).st.st_mtime != seen; }));
    EXPECT_EQ("", describe_diff(read_through(b.P("same")), v2));
  }
};

TEST_F(Overwrite, PageReadJustBeforeIsCheckedOnTheOtherMount) { Run(std::chrono::seconds(0)); }

// Read longer ago than the 30 seconds pages of a file were once trusted for
// whatever its state.
TEST_F(Overwrite, PageReadLongBeforeIsCheckedOnTheOtherMount) { Run(std::chrono::seconds(31)); }

// Reads at and past the end are normal (fsx makes thousands): they return
// nothing and log nothing, also when the kernel still believes in a larger
// size than the mirror knows (the file was cut short by another device).
TEST_F(Overwrite, ReadsAtOrPastTheEndReturnNothingAndLogNothing) {
  ASSERT_EQ(0, tarnd_remote_write(user_, "/short", random_bytes(10000, 3)));
  ASSERT_TRUE(WaitExists("short"));
  int fd = open(P("short").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  EXPECT_EQ(0, pread(fd, buf, sizeof buf, 10000));
  EXPECT_EQ(0, pread(fd, buf, sizeof buf, 1 << 20));
  // The kernel keeps the size 10000 it was told at the open for a while;
  // the mirror hears of the new one at once.
  ASSERT_EQ(0, tarnd_remote_write(user_, "/short", random_bytes(100, 4)));
  usleep(200000);
  EXPECT_EQ(0, pread(fd, buf, sizeof buf, 4096));
  EXPECT_EQ(0, pread(fd, buf, sizeof buf, 8192));
  close(fd);
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("schedule_readahead")) << log;
  EXPECT_EQ(std::string::npos, log.find("WARNING")) << log;
}

// ---- Entries this mount makes ---------------------------------------------------------

class Creates : public TarnMounted {};

// Each file and folder made is listed once at once; while the change
// stream's confirmations arrive, every listing shows each name once, and
// so does the other mount and a fresh mount afterwards. With the service's
// answer held until the stream has brought the entry, the same.
TEST_F(Creates, EntriesStandOnceFromTheAnswerWhicheverComesFirst) {
  OtherMount other;
  ASSERT_TRUE(other.Start(token_, scratch_));
  struct round {
    const char* what;
    bool hold_answers;
  } rounds[] = {{"answers first", false}, {"stream first", true}};
  for (const round& r : rounds) {
    std::string dir = std::string(r.hold_answers ? "held" : "plain");
    ASSERT_EQ(0, mkdir(P(dir).c_str(), 0755)) << strerror(errno);
    EXPECT_EQ(1, listed(mnt_, dir)) << r.what;
    if (r.hold_answers) {
      for (const char* cmd : {"file_open", "createfolder"})
        tarnd_add_fault({cmd, TARND_FAULT_HOLD, -1, 0, 100});
    }
    const int files = r.hold_answers ? 10 : 100;
    for (int i = 0; i < files; i++) {
      std::string name = (i % 10 == 9 ? "sub" : "f") + std::to_string(i);
      std::string path = P(dir + "/" + name);
      if (i % 10 == 9) {
        ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << r.what << " " << name << ": " << strerror(errno);
      } else {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << r.what << " " << name << ": " << strerror(errno);
        ASSERT_EQ(0, close(fd));
      }
      ASSERT_EQ(1, listed(P(dir), name)) << r.what << " " << name;
      ASSERT_EQ(0, stat_of(path).rc) << r.what << " " << name;
    }
    tarnd_clear_faults();
    // The confirmations arrive: no entry doubles or goes missing meanwhile.
    auto all_once = [&](const std::string& root) {
      std::vector<std::string> names = names_in(root + "/" + dir);
      if (names.size() != static_cast<size_t>(files)) return false;
      for (int i = 0; i < files; i++)
        if (listed(root + "/" + dir, (i % 10 == 9 ? "sub" : "f") + std::to_string(i)) != 1) return false;
      return true;
    };
    for (int k = 0; k < 20; k++) {
      ASSERT_TRUE(all_once(mnt_)) << r.what;
      usleep(10000);
    }
    EXPECT_TRUE(poll_until([&] { return all_once(other.P("")); })) << r.what;
    ASSERT_TRUE(all_once(mnt_)) << r.what;
  }
  ASSERT_TRUE(Remount());
  EXPECT_EQ(100u, names_in(P("plain")).size());
  EXPECT_EQ(10u, names_in(P("held")).size());
}

// A create that the service refuses is refused to its caller, and nothing
// stands in the mirror for it.
TEST_F(Creates, RefusedCreatesReportTheErrorAndLeaveNoEntry) {
  for (const char* cmd : {"file_open", "createfolder"}) {
    tarnd_add_fault({cmd, TARND_FAULT_ERROR, 1, RC_EXISTS, 0});
    std::string name = std::string("refused-") + cmd;
    int rc = std::string(cmd) == "file_open" ? open(P(name).c_str(), O_CREAT | O_WRONLY, 0644)
                                             : mkdir(P(name).c_str(), 0755);
    EXPECT_EQ(EEXIST, err_of(rc)) << cmd;
    if (rc >= 0 && std::string(cmd) == "file_open") close(rc);
    EXPECT_EQ(0, listed(mnt_, name)) << cmd;
    EXPECT_NE(0, stat_of(P(name)).rc) << cmd;
  }
  tarnd_clear_faults();
}

// ---- A history compacted past the change stream -------------------------------------

class Compacted : public TarnMounted {};

// The change stream falls behind (its polls go unanswered) while another
// device makes more changes than the service keeps for clients that follow
// closely, and the service compacts its history: the stream's position is
// gone. It reads the whole tree again and the mirror is the service's, with
// the files it kept still the same files for their open handles.
TEST_F(Compacted, AStreamBehindACompactedHistoryReadsTheTreeAgain) {
  std::string kept = random_bytes(70000, 31);
  ASSERT_EQ(0, tarnd_remote_write(user_, "/kept.bin", kept));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/gone.txt", "gone"));
  ASSERT_TRUE(WaitExists("kept.bin") && WaitExists("gone.txt"));
  int fd = open(P("kept.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  tarnd_add_fault({.command = "diff", .action = TARND_FAULT_STALL, .count = -1});
  tarnd_drop_connections();  // the change stream's next poll is stalled
  ASSERT_TRUE(poll_until([&] { return truncate(P("gone.txt").c_str(), 1) == 0; }, std::chrono::seconds(20)));
  ASSERT_EQ(0, tarnd_remote_delete(user_, "/gone.txt"));
  ASSERT_EQ(0, tarnd_remote_write(user_, "/new.txt", "new"));
  for (int i = 0; i < 5200; i++) ASSERT_EQ(0, tarnd_remote_write(user_, "/churn", std::to_string(i)));
  ASSERT_EQ(0, tarnd_compact_history(user_));
  tarnd_clear_faults();

  // The stream polls anew on a new connection; a rename meanwhile is in
  // the mirror at once and stays.
  tarnd_drop_connections();
  // A request fails at once while its connection is being replaced.
  EXPECT_TRUE(poll_until([&] { return rename(P("kept.bin").c_str(), P("kept2.bin").c_str()) == 0; },
                         std::chrono::seconds(20)))
      << strerror(errno);
  EXPECT_TRUE(WaitMirror(std::chrono::seconds(30)));
  EXPECT_TRUE(WaitGone("gone.txt"));  // once the kernel's entry for it times out
  EXPECT_EQ("new", read_through(P("new.txt")));
  EXPECT_EQ("5199", read_through(P("churn")));
  char buf[100];
  EXPECT_EQ(100, pread(fd, buf, sizeof buf, 1000));
  EXPECT_EQ(0, memcmp(buf, kept.data() + 1000, sizeof buf));
  close(fd);
  EXPECT_EQ("", describe_diff(read_through(P("kept2.bin")), kept));
  EXPECT_NE(std::string::npos, Log().find("was compacted away at the service")) << Log();
}

// ---- What a create and a delete cost ------------------------------------------------

class Costs : public TarnMounted {};

namespace {

// The data connections' requests since the record was cleared, by command;
// the change stream's polls ("diff"), probes ("nop") and the logins of the
// data connections that come up after the mount ("userinfo") are not
// counted.
std::map<std::string, int> data_requests() {
  std::map<std::string, int> n;
  for (const tarnd_request& r : tarnd_requests())
    if (r.command != "diff" && r.command != "nop" && r.command != "userinfo") n[r.command]++;
  return n;
}

std::string describe(const std::map<std::string, int>& n) {
  std::string s;
  for (const auto& [cmd, count] : n) s += cmd + "=" + std::to_string(count) + " ";
  return s;
}

}  // namespace

// `: > f` and `rm f` as a shell does them: a create with its flushes and
// release costs one "file_open" and one "file_close", a delete one
// "deletefile"; nothing else goes out for them.
TEST_F(Costs, ACreateAndItsCloseCostOneOpenAndOneCloseADeleteOneRequest) {
  const int files = 20;
  ASSERT_EQ(0, mkdir(P("c").c_str(), 0755));
  tarnd_clear_requests();
  for (int i = 0; i < files; i++) {
    int fd = open(P("c/f" + std::to_string(i)).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, close(fd));
  }
  std::map<std::string, int> want = {{"file_open", files}, {"file_close", files}};
  // The releases reach the mount after the closes return.
  EXPECT_TRUE(poll_until([&] { return data_requests() == want; })) << describe(data_requests());
  tarnd_clear_requests();
  for (int i = 0; i < files; i++) ASSERT_EQ(0, unlink(P("c/f" + std::to_string(i)).c_str()));
  usleep(100000);
  EXPECT_EQ(describe({{"deletefile", files}}), describe(data_requests()));
}

// A create that the service refuses reports its error to the open and
// leaves nothing to close; a "file_close" that fails after a create with
// nothing written loses nothing: the close returns 0, the failure is
// logged, and the file stands at the service and in the mirror.
TEST_F(Costs, FailedCreateAndFailedCloseAfterACreate) {
  tarnd_clear_requests();
  tarnd_add_fault({"file_open", TARND_FAULT_ERROR, 1, RC_EXISTS, 0});
  EXPECT_EQ(EEXIST, err_of(open(P("refused").c_str(), O_CREAT | O_WRONLY, 0644)));
  usleep(100000);
  EXPECT_EQ(describe({{"file_open", 1}}), describe(data_requests())) << "a refused create closes nothing";

  tarnd_add_fault({"file_close", TARND_FAULT_ERROR, 1, RC_STORAGE_FAILED, 0});
  int fd = open(P("kept").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(0, close(fd));
  EXPECT_TRUE(poll_until([&] { return Log().find("file_close failed with error") != std::string::npos; }))
      << Log();
  tarnd_clear_faults();
  EXPECT_EQ(2, tarnd_stat(user_, "/kept"));
  EXPECT_EQ(1, listed(mnt_, "kept"));
  EXPECT_EQ("", stored(user_, "/kept"));
}
