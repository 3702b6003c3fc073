// The option scan of mount.tarn, the application of its sizes to
// fs_settings, and the SHA-1 helper of the password login.
#include "tarn/startup/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A writable copy of an argument vector, as the kernel hands one to main.
struct argvec {
  std::vector<std::vector<char>> store;
  std::vector<char*> ptrs;
  explicit argvec(const std::vector<std::string>& args) {
    for (const auto& a : args) store.emplace_back(a.begin(), a.end()), store.back().push_back('\0');
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
};

struct scanned {
  std::vector<std::string> out;
  startup_options opts{};
};

scanned scan(argvec& av) {
  scanned r;
  std::vector<char*> outv(av.store.size() + 1, reinterpret_cast<char*>(1));
  int n = parse_options(av.argc(), av.ptrs.data(), &r.opts, outv.data());
  EXPECT_EQ(outv[n], nullptr);
  for (int i = 0; i < n; i++) r.out.emplace_back(outv[i]);
  return r;
}

const char* str_or_none(const char* s) { return s ? s : "(none)"; }

constexpr int64_t MiB = 1048576;

struct scan_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> out;
  const char* username;
  const char* password;
  const char* auth;
  int32_t use_ssl;
  int64_t cache_size;
  int64_t page_size;
};

const scan_case scan_cases[] = {
    {"token and mount point", {"mount.tarn", "-a", "TOK", "/mnt"}, {"mount.tarn", "/mnt"},
     nullptr, nullptr, "TOK", 0, 0, 0},
    {"long names", {"mount.tarn", "--username", "Bob", "--password", "pw", "--ssl", "/mnt"},
     {"mount.tarn", "/mnt"}, "Bob", "pw", nullptr, 1, 0, 0},
    {"fuse options keep their order",
     {"mount.tarn", "-o", "allow_other", "-u", "u", "-f", "/mnt", "-d"},
     {"mount.tarn", "-o", "allow_other", "-f", "/mnt", "-d"}, "u", nullptr, nullptr, 0, 0, 0},
    {"last occurrence wins", {"mount.tarn", "-a", "one", "-a", "two", "-c", "1", "-c", "2", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, "two", 0, 2 * MiB, 0},
    {"trailing value option is passed on", {"mount.tarn", "-a", "t", "/m", "-c"},
     {"mount.tarn", "/m", "-c"}, nullptr, nullptr, "t", 0, 0, 0},
    {"trailing -p is passed on", {"mount.tarn", "/m", "-p"}, {"mount.tarn", "/m", "-p"},
     nullptr, nullptr, nullptr, 0, 0, 0},
    {"-s takes no value", {"mount.tarn", "-s", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 1,
     0, 0},
    {"-g and its value are consumed", {"mount.tarn", "-g", "4096", "/m"}, {"mount.tarn", "/m"},
     nullptr, nullptr, nullptr, 0, 0, 4096},
    {"--page and --page_size", {"mount.tarn", "--page", "2048", "--page_size", "8192", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 0, 8192},
    {"-c is MiB", {"mount.tarn", "--cache", "16384", "/m"}, {"mount.tarn", "/m"}, nullptr,
     nullptr, nullptr, 0, 16384 * MiB, 0},
    {"-c negative", {"mount.tarn", "-c", "-5", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr,
     nullptr, 0, -5 * MiB, 0},
    {"-c like atoi: white space, sign, digits up to the rest", {"mount.tarn", "-c", "  +12MB", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 12 * MiB, 0},
    {"-c without digits", {"mount.tarn", "-c", "lots", "/m"}, {"mount.tarn", "/m"}, nullptr,
     nullptr, nullptr, 0, 0, 0},
    {"--cache_size is bytes", {"mount.tarn", "--cache_size", "17179869184", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 17179869184LL, 0},
    {"options match whole arguments only", {"mount.tarn", "-ssl", "--Ssl", "-a=x", "/m"},
     {"mount.tarn", "-ssl", "--Ssl", "-a=x", "/m"}, nullptr, nullptr, nullptr, 0, 0, 0},
};

class option_scan : public testing::TestWithParam<scan_case> {};

TEST_P(option_scan, fills_the_record_and_the_vector) {
  const scan_case& c = GetParam();
  argvec av(c.args);
  scanned r = scan(av);
  EXPECT_EQ(r.out, c.out);
  EXPECT_STREQ(str_or_none(r.opts.username), str_or_none(c.username));
  EXPECT_STREQ(str_or_none(r.opts.password), str_or_none(c.password));
  EXPECT_STREQ(str_or_none(r.opts.auth), str_or_none(c.auth));
  EXPECT_EQ(r.opts.use_ssl, c.use_ssl);
  EXPECT_EQ(r.opts.cache_size, c.cache_size);
  EXPECT_EQ(r.opts.page_size, c.page_size);
  free(r.opts.auth);
  free(r.opts.password);
}

INSTANTIATE_TEST_SUITE_P(cases, option_scan, testing::ValuesIn(scan_cases),
                         [](const testing::TestParamInfo<scan_case>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(option_scan_secrets, password_and_tokens_are_zeroed_in_place) {
  argvec av({"mount.tarn", "-u", "User", "-p", "secret", "-a", "tok1", "--auth", "tok22", "/m"});
  scanned r = scan(av);
  EXPECT_STREQ(r.opts.password, "secret");
  EXPECT_STREQ(r.opts.auth, "tok22");
  EXPECT_EQ(r.opts.username, av.ptrs[2]) << "the user name is the argument itself";
  EXPECT_STREQ(av.ptrs[2], "User");
  for (int i : {4, 6, 8}) {
    const std::vector<char>& s = av.store[i];
    for (size_t k = 0; k < s.size(); k++) EXPECT_EQ(s[k], '\0') << "argument " << i << " byte " << k;
  }
  free(r.opts.auth);
  free(r.opts.password);
}

struct size_case {
  int64_t cache_size;
  int64_t page_size;
  uint64_t want_cache;
  uint64_t want_page;
};

TEST(apply_sizes, only_sizes_within_bounds_reach_fs_settings) {
  const uint64_t dc = 1073741824, dp = 65536;
  const size_case cases[] = {
      {0, 0, dc, dp},
      {16384 * MiB, 0, 17179869184ULL, dp},
      {16385 * MiB, 0, dc, dp},
      {-1 * MiB, 0, dc, dp},
      {1, 0, 1, dp},
      {17179869185LL, 0, dc, dp},
      {0, 1024, dc, 1024},
      {0, 4194304, dc, 4194304},
      {0, 512, dc, dp},
      {0, 8388608, dc, dp},
      {0, 100000, dc, dp},
      {0, -65536, dc, dp},
      {64 * MiB, 131072, 64 * MiB, 131072},
  };
  for (const size_case& c : cases) {
    fs_settings.cache_size = dc;
    fs_settings.page_size = dp;
    startup_options o{};
    o.cache_size = c.cache_size;
    o.page_size = c.page_size;
    apply_size_options(&o);
    EXPECT_EQ(fs_settings.cache_size.load(), c.want_cache) << c.cache_size;
    EXPECT_EQ(fs_settings.page_size.load(), c.want_page) << c.page_size;
  }
  fs_settings.cache_size = dc;
  fs_settings.page_size = dp;
}

TEST(set_option, changes_only_the_named_fixed_time) {
  struct {
    const char* arg;
    bool ok;
    uint64_t timeout, first_wait_ms, wake_wait_ms, stall_ms, page_trust_sec;
  } cases[] = {
      {"timeout=1", true, 1, 3000, 15000, 10000, 30},
      {"timeout=0", true, 0, 3000, 15000, 10000, 30},
      {"first_wait_ms=250", true, 30, 250, 15000, 10000, 30},
      {"wake_wait_ms=2000", true, 30, 3000, 2000, 10000, 30},
      {"stall_ms=500", true, 30, 3000, 15000, 500, 30},
      {"page_trust_sec=1", true, 30, 3000, 15000, 10000, 1},
      {"timeout", false, 30, 3000, 15000, 10000, 30},
      {"timeout=", false, 30, 3000, 15000, 10000, 30},
      {"timeout=-1", false, 30, 3000, 15000, 10000, 30},
      {"timeout=1s", false, 30, 3000, 15000, 10000, 30},
      {"timeout=99999999999999999999", false, 30, 3000, 15000, 10000, 30},
      {"page_size=4096", false, 30, 3000, 15000, 10000, 30},
      {"time=1", false, 30, 3000, 15000, 10000, 30},
      {"=1", false, 30, 3000, 15000, 10000, 30},
  };
  for (const auto& c : cases) {
    tarn_settings defaults;
    fs_settings.timeout = defaults.timeout.load();
    fs_settings.first_wait_ms = defaults.first_wait_ms.load();
    fs_settings.wake_wait_ms = defaults.wake_wait_ms.load();
    fs_settings.stall_ms = defaults.stall_ms.load();
    fs_settings.page_trust_sec = defaults.page_trust_sec.load();
    EXPECT_EQ(set_time_option(c.arg), c.ok) << c.arg;
    EXPECT_EQ(fs_settings.timeout.load(), c.timeout) << c.arg;
    EXPECT_EQ(fs_settings.first_wait_ms.load(), c.first_wait_ms) << c.arg;
    EXPECT_EQ(fs_settings.wake_wait_ms.load(), c.wake_wait_ms) << c.arg;
    EXPECT_EQ(fs_settings.stall_ms.load(), c.stall_ms) << c.arg;
    EXPECT_EQ(fs_settings.page_trust_sec.load(), c.page_trust_sec) << c.arg;
  }
  fs_settings.timeout = 30;
}

TEST(set_option, is_consumed_by_the_scan_and_a_bad_one_is_a_usage_error) {
  argvec ok({"mount.tarn", "-a", "t", "--set", "stall_ms=700", "/m"});
  scanned r = scan(ok);
  EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "/m"}));
  EXPECT_EQ(fs_settings.stall_ms.load(), 700u);
  fs_settings.stall_ms = 10000;
  free(r.opts.auth);
  EXPECT_EXIT(
      {
        argvec bad({"mount.tarn", "-a", "t", "--set", "stall=700", "/m"});
        scan(bad);
      },
      testing::ExitedWithCode(2), "Usage");
}

TEST(sha1_hex, digests_the_concatenation_in_lower_case_hex) {
  struct {
    std::vector<const char*> parts;
    const char* want;
  } cases[] = {
      {{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {{"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {{"a", "", "bc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {{"abcdbcdecdefdefgefghfghighij", "hijkijkljklmklmnlmnomnopnopq"},
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    char out[41];
    memset(out, 'x', sizeof out);
    switch (c.parts.size()) {
      case 0: sha1_hex(out, static_cast<const char*>(nullptr)); break;
      case 1: sha1_hex(out, c.parts[0], static_cast<const char*>(nullptr)); break;
      case 2: sha1_hex(out, c.parts[0], c.parts[1], static_cast<const char*>(nullptr)); break;
      default: sha1_hex(out, c.parts[0], c.parts[1], c.parts[2], static_cast<const char*>(nullptr));
    }
    EXPECT_STREQ(out, c.want);
  }
}

}  // namespace
