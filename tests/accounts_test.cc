// Account management on a running service: the tarnd commands run as a
// process of their own against the data directory the (in-process) service
// serves, and the service honours what they change: a quota at once, a
// password and a revoked token at the next login, a deleted account at once
// (its mounts end, with status 1 and a line in their log, and its files go).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"
#include "tests/wire_client.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

struct cli_run {
  int status;
  std::string out, err;
};

// Runs the tarnd binary on the service's data directory: "tarnd CMD --data
// DIR ARGS", with stdin_text on standard input.
cli_run tarnd_cmd(const std::string& cmd, const std::string& args, const std::string& stdin_text = "") {
  static int n = 0;
  std::string base = "/tmp/accounts_cli." + std::to_string(n++);
  write_file(base + ".in", stdin_text);
  cli_run r;
  r.status = sh(shq(TARND_BIN) + " " + cmd + " --data " + shq(e2e_data_dir()) + " " + args + " <" + base +
                ".in >" + base + ".out 2>" + base + ".err");
  read_file(base + ".out", &r.out);
  read_file(base + ".err", &r.err);
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The id `tarnd tokens` shows for a token: the start of its SHA-256 digest.
std::string token_id(const std::string& token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The line of `tarnd users` that names user, "" when none does.
std::string user_line(const std::string& listing, const std::string& user) {
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    if (line.compare(0, user.size() + 1, user + " ") == 0) return line;
    at = end + 1;
  }
  return "";
}

bool in_mounts(const std::string& mnt) {
  std::string mounts;
  read_file("/proc/self/mounts", &mounts);
  return has(mounts, " " + mnt + " ");
}

// Short waits, so that a mount's reconnection comes within seconds.
const std::vector<std::string> kTimes = {"--set", "first_wait_ms=500", "--set", "wake_wait_ms=1500",
                                         "--set", "stall_ms=4000",     "--set", "timeout=2",
                                         "--set", "reconnect_max_ms=1000"};

mount_options timed() {
  mount_options o;
  o.extra = kTimes;
  return o;
}

mount_options by_password() {
  mount_options o;
  o.password_login = true;
  return o;
}

class Accounts : public TarnMount {
 protected:
  // The quota the service answers a login of the account with.
  uint64_t ServedQuota() {
    wire_client c;
    if (!c.connect_to()) return 0;
    wval x = c.call("userinfo", {wire_str("auth", token_)});
    return x.num_of("result", 1) == 0 ? x.num_of("quota") : 0;
  }

  // A mount.tarn run with these login arguments that must not mount: its
  // exit status and standard error.
  run_result MountFails(const std::vector<std::string>& login) {
    std::vector<std::string> args = login;
    args.insert(args.end(), {"-f", mnt_});
    run_result r = run_mount_tarn(args, {}, std::chrono::seconds(60));
    if (in_mounts(mnt_)) sh("fusermount -u -z " + shq(mnt_));
    return r;
  }
};

TEST_F(Accounts, UsersQuotaAndPasswdOnARunningService) {
  cli_run r = tarnd_cmd("users", "");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(has(r.out, "NAME")) << r.out;
  std::string line = user_line(r.out, user_);
  EXPECT_TRUE(has(line, "1 TiB")) << r.out;

  // Sizes as people write them; the service takes the quota at once.
  struct {
    const char* size;
    uint64_t bytes;
    const char* shown;
  } sizes[] = {{"10G", 10ull << 30, "10 GiB"},
               {"1536k", 1536ull << 10, "1.5 MiB"},
               {"2TiB", 2ull << 40, "2 TiB"},
               {"64M", 64ull << 20, "64 MiB"},
               {"123456", 123456, "120.6 KiB"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.size);
    r = tarnd_cmd("quota", shq(user_) + " " + c.size);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(poll_until([&] { return ServedQuota() == c.bytes; })) << ServedQuota();
    r = tarnd_cmd("quota", shq(user_));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, c.shown)) << r.out;
    EXPECT_TRUE(has(user_line(tarnd_cmd("users", "").out, user_), c.shown));
  }
  for (const char* bad : {"10X", "G", "-1", "1.5G", "99999999999T"}) {
    r = tarnd_cmd("quota", shq(user_) + " " + bad);
    EXPECT_EQ(2, r.status) << bad << ": " << r.err;
    EXPECT_TRUE(has(r.err, std::string("'") + bad + "'")) << r.err;
  }

  // A write past a lowered quota fails on the running mount.
  ASSERT_TRUE(Mount(timed()));
  ASSERT_EQ(0, tarnd_cmd("quota", shq(user_) + " 64K").status);
  ASSERT_TRUE(poll_until([&] { return ServedQuota() == 64u << 10; }));
  std::string big(256 << 10, 'q');
  int fd = open(P("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ssize_t w = write(fd, big.data(), big.size());
  int werr = errno;
  int fs = fsync(fd);
  int ferr = errno;
  close(fd);
  EXPECT_TRUE(w < 0 || fs != 0) << "256 KiB written under a 64 KiB quota";
  if (w < 0) {
    EXPECT_TRUE(werr == ENOSPC || werr == EDQUOT) << strerror(werr);
  } else {
    EXPECT_TRUE(ferr == ENOSPC || ferr == EDQUOT) << strerror(ferr);
  }
  EXPECT_EQ(0, Unmount());

  // passwd: the new password logs in, the old one no longer does.
  std::string old = password_;
  r = tarnd_cmd("passwd", shq(user_), "n3w pass\n");
  ASSERT_EQ(0, r.status) << r.err;
  run_result m = MountFails({"-u", user_, "-p", old});
  EXPECT_EQ(13, m.status) << m.err;
  password_ = "n3w pass";
  ASSERT_TRUE(Mount(by_password()));
  EXPECT_EQ(0, Unmount());
  r = tarnd_cmd("passwd", shq(user_), "");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "no password on standard input")) << r.err;
}

TEST_F(Accounts, TokensAreListedWithoutTheirSecretAndARevokedOneCannotLogIn) {
  std::string second = tarnd_new_token(e2e_data_dir(), user_);
  std::string third = tarnd_new_token(e2e_data_dir(), user_);
  ASSERT_FALSE(second.empty());
  cli_run r = tarnd_cmd("tokens", shq(user_));
  ASSERT_EQ(0, r.status) << r.err;
  for (const std::string& t : {token_, second, third}) {
    EXPECT_FALSE(has(r.out, t)) << "a token shown in whole";
    EXPECT_FALSE(has(r.out, t.substr(0, 8))) << "the start of a token shown";
    EXPECT_TRUE(has(r.out, token_id(t))) << r.out;
  }
  EXPECT_TRUE(has(r.out, "Z")) << "creation times in UTC: " << r.out;
  EXPECT_TRUE(has(user_line(tarnd_cmd("users", "").out, user_), " 3 "));

  // By its id, while a mount with it is up: the mount goes on (it is
  // logged in), the next login with the token fails with status 13.
  ASSERT_TRUE(Mount(timed()));
  ASSERT_TRUE(write_file(P("kept.txt"), "kept\n"));
  r = tarnd_cmd("revoke", shq(user_) + " " + token_id(token_));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(has(r.out, "revoked 1 token")) << r.out;
  std::string back;
  EXPECT_TRUE(read_file(P("kept.txt"), &back));
  EXPECT_EQ(0, Unmount());
  run_result m = MountFails({"-a", token_});
  EXPECT_EQ(13, m.status) << m.err;
  r = tarnd_cmd("revoke", shq(user_) + " " + token_id(token_));
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "no token " + token_id(token_))) << r.err;

  // The token itself, read from standard input (as an auth file holds it).
  r = tarnd_cmd("revoke", shq(user_) + " -", second + "\n");
  ASSERT_EQ(0, r.status) << r.err;
  m = MountFails({"-a", second});
  EXPECT_EQ(13, m.status) << m.err;
  token_ = third;
  ASSERT_TRUE(Mount(timed()));
  EXPECT_EQ(0, Unmount());

  // Every token of the account; a password login still works.
  r = tarnd_cmd("revoke", "--all " + shq(user_));
  ASSERT_EQ(0, r.status) << r.err;
  m = MountFails({"-a", third});
  EXPECT_EQ(13, m.status) << m.err;
  r = tarnd_cmd("tokens", shq(user_));
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(has(r.out, "no tokens")) << r.out;
  ASSERT_TRUE(Mount(by_password()));
  EXPECT_EQ(0, Unmount());
}

// deluser on a running service: the account's mounts end at once (their
// next login is refused: status 1, a line in the log, no mount left), also
// with a file open; its files are gone, and an account made again under
// the name starts empty.
TEST_F(Accounts, ADeletedAccountsMountEndsAndItsFilesGo) {
  for (bool open_file : {false, true}) {
    SCOPED_TRACE(open_file ? "a file open in the mount" : "nothing open");
    ASSERT_TRUE(Mount(timed()));
    ASSERT_TRUE(write_file(P("f.txt"), "to be deleted\n"));
    ASSERT_TRUE(write_file(P("g.txt"), std::string(100000, 'g')));
    std::string content = e2e_data_dir() + "/content";
    size_t files_before = names_in(content).size();
    int fd = open_file ? open(P("f.txt").c_str(), O_RDONLY) : -1;
    if (open_file) {
      ASSERT_GE(fd, 0) << strerror(errno);
    }

    cli_run r = tarnd_cmd("deluser", shq(user_));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "deleted the account " + user_)) << r.out;
    int status = WaitDaemon(std::chrono::seconds(60));
    EXPECT_EQ(1, status) << DaemonOutput();
    EXPECT_FALSE(in_mounts(mnt_));
    std::string log = Log();
    EXPECT_TRUE(has(log, "problem on login, exiting") || has(log, "failed to reconnect, quitting")) << log;
    if (fd >= 0) close(fd);
    if (in_mounts(mnt_)) sh("fusermount -u -z " + shq(mnt_));
    if (pid_ > 0) Unmount();

    EXPECT_EQ("", user_line(tarnd_cmd("users", "").out, user_));
    EXPECT_TRUE(poll_until([&] { return names_in(content).size() <= files_before - 2; }))
        << names_in(content).size() << " content files, " << files_before << " before";
    r = tarnd_cmd("tokens", shq(user_));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "no account " + user_)) << r.err;
    EXPECT_EQ(1, tarnd_cmd("deluser", shq(user_)).status);
    EXPECT_EQ(13, MountFails({"-a", token_}).status);

    // The name again: a new, empty account.
    ASSERT_EQ(0, tarnd_add_user(e2e_data_dir(), user_, password_, quota_));
    token_ = tarnd_new_token(e2e_data_dir(), user_);
    ASSERT_TRUE(tarnd_list(user_, "/").empty());
    ASSERT_TRUE(Mount(timed()));
    EXPECT_TRUE(names_in(mnt_).empty() || names_in(mnt_) == std::vector<std::string>{".tarn_settings"});
    EXPECT_EQ(0, Unmount());
  }
}

}  // namespace
