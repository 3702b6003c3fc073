// End-to-end tests of free space as df sees it, against a scripted peer that
// reports figures tarnd never would: an account using more than its quota
// (an administrator lowered it), and a service that refuses the question.
#include <sys/statvfs.h>

#include <atomic>

#include "lib/binapi/result_codes.h"
#include "tests/mount_fixture.h"
#include "tests/peer_script.h"

namespace {

std::atomic<uint64_t> g_quota{0};
std::atomic<uint64_t> g_used{0};
std::atomic<uint64_t> g_result{0};

// Logins as usual; "userinfo" without parameters (the free-space question)
// answers the figures the test set.
void quota_handler(peer_conn* c, const peer_request& req) {
  if (req.cmd == "userinfo" && !req.has("auth") && !req.has("getauth")) {
    peer_value v = peer_answer(req, g_result.load());
    v.set("quota", peer_value::num(g_quota.load()));
    v.set("usedquota", peer_value::num(g_used.load()));
    peer_conn_ops::send(c, v);
    return;
  }
  peer_default_handler(c, req);
}

class Quota : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = peer_start(peer_options{}, quota_handler);
    ASSERT_NE(nullptr, peer_);
    ASSERT_EQ(0, sh("mkdir -p " + mnt_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(0, stop_daemon(mnt_, pid_));
    }
    if (peer_) peer_stop(peer_);
  }
  peer_server* peer_ = nullptr;
  std::string mnt_ = "/tmp/quota-mnt";
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Quota, UseAboveQuotaReportsNoFreeSpace) {
  g_quota = 1 << 20;
  g_used = 3 << 20;
  ASSERT_TRUE(start_daemon({"-a", "token"}, mnt_, {}, "/tmp/quota-daemon.out", &pid_));
  struct statvfs v;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v)) << strerror(errno);
  EXPECT_EQ((1u << 20) / 4096, v.f_blocks);
  EXPECT_EQ(0u, v.f_bfree);
  EXPECT_EQ(0u, v.f_bavail);
  std::string out;
  EXPECT_EQ(0, sh("df -B1 --output=size,avail " + shq(mnt_), &out)) << out;
  EXPECT_NE(std::string::npos, out.find(" 0\n")) << out;
}

TEST_F(Quota, FiguresAreAskedAtMostOnceInThirtySeconds) {
  g_quota = 1ull << 30;
  g_used = 1ull << 20;
  ASSERT_TRUE(start_daemon({"-a", "token"}, mnt_, {}, "/tmp/quota-daemon.out", &pid_));
  struct statvfs v;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v));
  EXPECT_EQ((1u << 30) / 4096 - 256, v.f_bfree);
  g_used = 2ull << 20;  // not seen until the cached answer is 30 seconds old
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v));
  EXPECT_EQ((1u << 30) / 4096 - 256, v.f_bfree);
  int asked = 0;
  for (const auto& r : peer_requests(peer_))
    if (r.cmd == "userinfo" && !r.has("auth") && !r.has("getauth")) asked++;
  EXPECT_EQ(1, asked);
}

TEST_F(Quota, RefusedQuestionReportsNoSpaceAndAsksAgain) {
  g_quota = 1ull << 30;
  g_used = 0;
  g_result = RC_LOGIN_FAILED;
  ASSERT_TRUE(start_daemon({"-a", "token"}, mnt_, {}, "/tmp/quota-daemon.out", &pid_));
  struct statvfs v;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v));
  EXPECT_EQ(0u, v.f_blocks);
  EXPECT_EQ(0u, v.f_bfree);
  g_result = 0;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &v));
  EXPECT_EQ((1u << 30) / 4096, v.f_blocks);
}
