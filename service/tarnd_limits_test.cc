// tarnd as a network service under attack. `tarnd serve` runs as a child
// process with small limits; each case of the table attacks it from
// 127.0.0.2 while a normal client from 127.0.0.1 logs in with its password
// and reads a file through the daemon's own wire client (lib/binapi), and
// tarnd's memory and descriptors are sampled from /proc/PID throughout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/binapi.h"
#include "service/store.h"
#include "service/tarnd.h"
#include "tests/mount_fixture.h"
#include "tests/wire_client.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

// A sanitizer keeps state of its own for every thread of tarnd (about
// 0.3 MiB under AddressSanitizer, 0.6 MiB under ThreadSanitizer), which
// the memory bound of a case with thousands of connections allows for.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_SANITIZED 1
#endif

namespace {

#ifdef TARN_SANITIZED
constexpr long kThreadsRssMiB = 4096;
#else
constexpr long kThreadsRssMiB = 128;
#endif

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char* kAttacker = "127.0.0.2";
const char* kAlice = "alice";
const char* kAlicePassword = "correct horse";
const char* kMallory = "mallory";  // the attacker's own account
const char* kMalloryPassword = "mallory's own";
const char* kHello = "hello, normal client";
constexpr uint64_t kBigSize = 64ull << 20;  // mallory's /big.bin

// The limits every case starts from: small, so that attacks show in
// seconds (the login delay stays below the handshake limit, so a delayed
// correct login still makes it).
const std::vector<std::string> kSmall = {
    "--max-connections", "24", "--max-connections-per-address", "8", "--max-open-files", "16",
    "--max-digests", "64", "--max-digests-per-connection", "4", "--idle-timeout", "1",
    "--handshake-timeout", "2", "--request-timeout", "1", "--login-delay-max", "1"};

// The options of base with some given again (the later one counts).
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::string g_root, g_data, g_cert, g_key, g_mallory_token, g_alice_token;

double secs_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// ---- tarnd as a child --------------------------------------------------------

struct child_tarnd {
  pid_t pid = -1;
  std::string log;  // its standard error

  // Starts `tarnd serve` with the options and, when nofile is not 0, that
  // descriptor limit; waits for "ready".
  bool start(const std::vector<std::string>& options, rlim_t nofile) {
    log = g_root + "/tarnd.err";
    std::vector<std::string> args = {TARND_BIN, "serve", "--data", g_data, "--tls-cert", g_cert,
                                     "--tls-key", g_key};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
    // default) that would count as tarnd's: keep it small.
    std::string asan = "ASAN_OPTIONS=";
    if (const char* o = getenv("ASAN_OPTIONS")) asan += std::string(o) + ":";
    asan += "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
    pid = fork();
    if (pid == 0) {
      putenv(const_cast<char*>(asan.c_str()));
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out[1], 1);
      dup2(err, 2);
      close_range(3, ~0U, 0);
      if (nofile) {
        rlimit rl{nofile, nofile};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(122);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string got;
    auto end = clock_type::now() + 30s;
    while (got.find("ready\n") == std::string::npos && clock_type::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char b[256];
      ssize_t n = read(out[0], b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    close(out[0]);
    return got.find("ready\n") != std::string::npos;
  }

  // SIGTERM, then its exit status (-1: a signal or no end within 30 s).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int st = 0;
    auto end = clock_type::now() + 30s;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (clock_type::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
  }

  int fds() const {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
  }

  std::string err_text() const {
    std::string s;
    read_file(log, &s);
    return s;
  }
};

// Largest memory and descriptor count of the child while it runs.
struct sampler {
  const child_tarnd* t;
  std::atomic<bool> stop{false};
  std::atomic<long> max_rss{0};
  std::atomic<int> max_fds{0};
  std::thread th;

  explicit sampler(const child_tarnd* tt) : t(tt) {
    th = std::thread([this] {
      while (!stop) {
        max_rss = std::max(max_rss.load(), t->rss_kib());
        max_fds = std::max(max_fds.load(), t->fds());
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void finish() {
    stop = true;
    if (th.joinable()) th.join();
  }
  ~sampler() { finish(); }
};

// ---- The normal client ----------------------------------------------------------

std::string result_str(api_result* r, const char* key) {
  api_result* v = find_res_quiet(r, key);
  return v && v->type == API_STRING ? std::string(v->value.str, v->length) : "";
}

uint64_t result_num(api_result* r, const char* key, uint64_t dflt = 99999) {
  api_result* v = find_res_quiet(r, key);
  return v && v->type == API_NUMBER ? v->value.num : dflt;
}

// What mount.tarn does to log in with a password and read a page, on a
// connection of its own from 127.0.0.1: "" when /hello.txt came back whole,
// else what went wrong.
std::string normal_read() {
  api_socket* s = api_connect();
  if (!s) return "cannot connect";
  timeval tv{20, 0};
  setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string why;
  api_result* r = do_send_command(s, "getdigest", 9, nullptr, 0, API_NO_PAYLOAD, 1);
  std::string digest = result_str(r, "digest");
  api_free_result(r);
  std::string pd = sha1_hex(kAlicePassword + sha1_hex(kAlice) + digest);
  api_param login[] = {P_STR("username", kAlice, strlen(kAlice)),
                       P_STR("digest", digest.data(), digest.size()),
                       P_STR("passworddigest", pd.data(), pd.size()), P_BOOL("getauth", true)};
  r = do_send_command(s, "userinfo", 8, login, 4, API_NO_PAYLOAD, 1);
  std::string token = result_num(r, "result") == 0 ? result_str(r, "auth") : "";
  if (token.empty()) why = "login failed: " + (r ? result_str(r, "error") : "no answer");
  api_free_result(r);
  if (why.empty()) {
    api_param p[] = {P_STR("auth", token.data(), token.size())};
    r = do_send_command(s, "userinfo", 8, p, 1, API_NO_PAYLOAD, 1);
    if (result_num(r, "result") != 0) why = "token login failed";
    api_free_result(r);
  }
  if (why.empty()) {
    api_param p[] = {P_NUM("flags", 0), P_NUM("folderid", 0), P_STR("name", "hello.txt", 9)};
    r = do_send_command(s, "file_open", 9, p, 3, API_NO_PAYLOAD, 1);
    uint64_t fd = result_num(r, "fd", 0);
    if (result_num(r, "result") != 0 || !fd) why = "file_open failed: " + result_str(r, "error");
    api_free_result(r);
    if (why.empty()) {
      api_param q[] = {P_NUM("fd", fd), P_NUM("offset", 0), P_NUM("count", 65536)};
      r = do_send_command(s, "file_pread", 10, q, 3, API_NO_PAYLOAD, 1);
      api_result* d = find_res_quiet(r, "data");
      if (result_num(r, "result") != 0 || !d || d->type != API_DATA) {
        why = "file_pread failed";
      } else {
        std::string bytes(d->value.num, '\0');
        if (readall(s, &bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            bytes != kHello)
          why = "file_pread gave other bytes";
      }
      api_free_result(r);
    }
  }
  api_close(s);
  return why;
}

// Runs normal_read with a deadline: a hung client fails the case instead of
// the whole binary.
void expect_normal_read(const char* when, double within_s = 5) {
  auto st = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto result = std::make_shared<std::string>();
  auto done = std::make_shared<bool>(false);
  auto t0 = clock_type::now();
  std::thread([st, result, done] {
    std::string why = normal_read();
    std::lock_guard<std::mutex> g(st->first);
    *result = why;
    *done = true;
    st->second.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(st->first);
  bool finished = st->second.wait_for(g, std::chrono::duration<double>(within_s + 20),
                                      [&] { return *done; });
  double took = secs_since(t0);
  ASSERT_TRUE(finished) << when << ": the normal client hung";
  EXPECT_EQ("", *result) << when;
  EXPECT_LT(took, within_s) << when << ": the normal client took " << took << " s";
}

// ---- Attacker helpers ------------------------------------------------------------

// Plain connections from the attacker's address; those the server refused
// or closed at once are left closed (fd -1 after closed_within).
std::vector<std::unique_ptr<wire_client>> attacker_connections(int n, int port = 80) {
  std::vector<std::unique_ptr<wire_client>> v;
  for (int i = 0; i < n; i++) {
    auto c = std::make_unique<wire_client>();
    if (c->connect_to(port, kAttacker)) v.push_back(std::move(c));
  }
  return v;
}

// How many of the connections the server closes within ms (one deadline
// for all); those are dropped from v.
int count_closed(std::vector<std::unique_ptr<wire_client>>& v, unsigned ms) {
  auto end = clock_type::now() + std::chrono::milliseconds(ms);
  size_t before = v.size();
  std::erase_if(v, [&](const std::unique_ptr<wire_client>& c) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    return c->closed_within(static_cast<unsigned>(std::max<int64_t>(left.count(), 1)));
  });
  return static_cast<int>(before - v.size());
}

// All but `accepted` of the connections are closed at once (within 1 s),
// those later, within ms.
void expect_refused_then_closed(std::vector<std::unique_ptr<wire_client>>& v, int accepted,
                                unsigned ms, const char* what) {
  int n = static_cast<int>(v.size());
  EXPECT_GE(count_closed(v, 1000), n - accepted) << what << ": refused at once";
  int kept = static_cast<int>(v.size());
  EXPECT_EQ(kept, count_closed(v, ms)) << what << ": closed later";
}

// True when s holds n hexadecimal digits in a row (a digest or a token).
bool has_hex_run(const std::string& s, size_t n) {
  size_t run = 0;
  for (char ch : s) {
    run = isxdigit(static_cast<unsigned char>(ch)) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

void mallory_login(wire_client* c) {
  ASSERT_EQ(0u, c->rc("userinfo", {wire_str("auth", g_mallory_token)}));
}

// ---- The cases ---------------------------------------------------------------------

struct limits_case {
  const char* name;
  std::vector<std::string> options;  // of tarnd serve
  rlim_t nofile;                     // 0: this process's own limit
  int max_fds;                       // bound on tarnd's descriptors during the case
  long max_rss_growth_mib;           // bound on its growth over the idle service
  void (*run)(child_tarnd*);
};

// 100 connections that say nothing: beyond the address's 8 they are refused
// at once; the 8 are closed by the idle limit.
void idle_connections(child_tarnd*) {
  auto v = attacker_connections(100);
  ASSERT_EQ(100u, v.size());
  expect_normal_read("while 100 idle connections wait");
  expect_refused_then_closed(v, 8, 4000, "idle");
}

// The descriptor limit of 1,024 and no limit given: the defaults derived
// from it keep room for the normal client while 1,100 connections wait.
void idle_connections_at_default_limits(child_tarnd* t) {
  auto v = attacker_connections(1100);
  EXPECT_EQ(1100u, v.size());
  expect_normal_read("while 1,100 idle connections wait");
  EXPECT_LT(t->fds(), 1024 - 64);
}

// Connections that trickle: a request one byte at a time, logged in and not,
// and a payload with pauses longer than the request limit. Each is closed
// when its limit passes; a payload that keeps coming is not cut.
void slow_connections(child_tarnd*) {
  std::vector<std::unique_ptr<wire_client>> slow;
  std::string req;
  ASSERT_TRUE(wire_encode_request("nop", {wire_num("id", 1)}, -1, &req));
  for (int i = 0; i < 6; i++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker));
    if (i % 2) mallory_login(c.get());
    slow.push_back(std::move(c));
  }
  // A file_pwrite whose payload arrives in pieces 0.4 s apart for 2 s in all:
  // slower than the request limit in total, never paused that long.
  wire_client steady;
  ASSERT_TRUE(steady.connect_to(80, kAttacker));
  mallory_login(&steady);
  wval o = steady.call("file_open", {wire_num("flags", 0x42), wire_num("folderid", 0),
                                     wire_str("name", "steady")});
  ASSERT_EQ(0u, o.num_of("result", 1));
  std::string head;
  ASSERT_TRUE(wire_encode_request("file_pwrite", {wire_num("fd", o.num_of("fd")), wire_num("offset", 0)},
                                  5, &head));
  ASSERT_TRUE(steady.write_all(head.data(), head.size()));
  auto t0 = clock_type::now();
  std::vector<bool> open(slow.size(), true);
  for (int step = 0; step < 5; step++) {
    for (size_t i = 0; i < slow.size(); i++)
      if (open[i]) open[i] = slow[i]->write_all(&req[step % req.size()], 1);
    ASSERT_TRUE(steady.write_all("x", 1));
    if (step == 2) expect_normal_read("while connections trickle");
    std::this_thread::sleep_until(t0 + (step + 1) * 400ms);
  }
  wval w;
  ASSERT_TRUE(steady.recv_res(&w));
  EXPECT_EQ(0u, w.num_of("result", 1)) << "a payload that keeps coming is taken";
  int n = static_cast<int>(slow.size());
  EXPECT_EQ(n, count_closed(slow, 3000)) << "trickling requests are closed";
  EXPECT_LT(secs_since(t0), 6.0);
  // A payload that pauses longer than the request limit closes its connection.
  ASSERT_TRUE(steady.write_all(head.data(), head.size()));
  ASSERT_TRUE(steady.write_all("ab", 2));
  EXPECT_TRUE(steady.closed_within(4000));
}

// Handshakes begun and never finished: TLS connections that send nothing or
// a piece of a ClientHello, plain ones that send requests but never log in,
// and one that asked for a digest only. A quiet logged-in connection and a
// held "diff" outlive every one of those limits.
void half_handshakes(child_tarnd*) {
  auto tls_silent = attacker_connections(2, 443);
  auto tls_partial = attacker_connections(2, 443);
  auto plain_nops = attacker_connections(1);
  auto digest_only = attacker_connections(1);
  ASSERT_EQ(2u, tls_partial.size());
  for (auto& c : tls_partial) ASSERT_TRUE(c->write_all("\x16\x03\x01\x02", 4));
  ASSERT_EQ(1u, digest_only.size());
  EXPECT_FALSE(digest_only[0]->call("getdigest", {}).str_of("digest").empty());
  wire_client quiet, poller, changer;
  ASSERT_TRUE(quiet.connect_to(80, kAttacker));
  mallory_login(&quiet);
  ASSERT_TRUE(poller.connect_to(80, kAttacker));
  mallory_login(&poller);
  wval d = poller.call("diff", {wire_num("diffid", 0)});
  ASSERT_EQ(0u, d.num_of("result", 1));
  ASSERT_TRUE(poller.send_req("diff", {wire_num("diffid", d.num_of("diffid")),
                                       wire_bool("block", true)}));
  auto t0 = clock_type::now();
  std::atomic<bool> stop{false};
  std::thread nops([&] {
    while (!stop && plain_nops[0]->rc("nop", {}) == 0) std::this_thread::sleep_for(100ms);
  });
  expect_normal_read("while handshakes hang");
  EXPECT_EQ(2, count_closed(tls_silent, 4000)) << "TLS without a ClientHello";
  EXPECT_EQ(2, count_closed(tls_partial, 4000)) << "TLS with part of a ClientHello";
  EXPECT_EQ(1, count_closed(digest_only, 4000)) << "a digest and no login";
  nops.join();
  EXPECT_LT(secs_since(t0), 6.0) << "nops without a login go on past the handshake limit";
  // Past every limit (idle 1 s, handshake 2 s, request 1 s):
  std::this_thread::sleep_until(t0 + 3500ms);
  EXPECT_EQ(0u, quiet.rc("nop", {})) << "a quiet logged-in connection stays";
  ASSERT_TRUE(changer.connect_to(80, kAttacker));
  mallory_login(&changer);
  ASSERT_EQ(0u, changer.rc("createfolder", {wire_num("folderid", 0),
                                            wire_str("name", "poll" + std::to_string(getpid()) +
                                                                 std::to_string(rand()))}));
  wval held;
  ASSERT_TRUE(poller.recv_res(&held)) << "a held diff is a request in flight";
  EXPECT_EQ(1u, held.get("entries")->items.size());
  stop = true;
}

// Connections as fast as they can be made: every one beyond the address's
// 8 is refused at once, and tarnd's descriptors stay few.
void connection_flood(child_tarnd*) {
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> th;
  for (int k = 0; k < 4; k++)
    th.emplace_back([&] {
      std::vector<std::unique_ptr<wire_client>> keep;
      while (!stop) {
        auto c = std::make_unique<wire_client>();
        if (c->connect_to(80, kAttacker)) made++;
        keep.push_back(std::move(c));
        if (keep.size() > 300) keep.erase(keep.begin(), keep.begin() + 100);
      }
    });
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(1s);
  expect_normal_read("during a connection flood");
  expect_normal_read("during a connection flood, again");
  std::this_thread::sleep_until(t0 + 2s);
  stop = true;
  for (auto& t : th) t.join();
  EXPECT_GT(made.load(), 200);
}

// "getdigest" in floods: pipelined on the address's connections and from
// connections that come and go; 10 password logins of the normal client
// all succeed.
void digest_flood(child_tarnd*) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int k = 0; k < 6; k++)
    th.emplace_back([&, k] {
      while (!stop) {
        wire_client c;
        if (!c.connect_to(80, kAttacker)) continue;
        int n = k < 4 ? 2000 : 4;
        std::string req;
        wire_encode_request("getdigest", {}, -1, &req);
        std::string batch;
        for (int i = 0; i < n; i++) batch += req;
        if (!c.write_all(batch.data(), batch.size())) continue;
        wval v;
        for (int i = 0; i < n && !stop && c.recv_res(&v); i++) {
        }
      }
    });
  std::this_thread::sleep_for(200ms);
  // Clients that take 0.2 s between the digest and the login (a slow link).
  wire_client normal;
  int ok = 0;
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(normal.connect_to());
    if (wire_password_login(&normal, kAlice, kAlicePassword, true, 200).num_of("result", 1) == 0)
      ok++;
  }
  EXPECT_EQ(10, ok) << "every normal login gets through a digest flood";
  expect_normal_read("during a digest flood");
  stop = true;
  for (auto& t : th) t.join();
}

// Eight connections guess alice's password as fast as tarnd lets them for
// 4 s: at most a few guesses a second are checked, while alice and mallory
// from 127.0.0.1 log in within the delay's cap; each failure is logged,
// without a secret.
void password_guessing(child_tarnd* t) {
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> th;
  const std::string guess = "guess-";
  for (int k = 0; k < 8; k++)
    th.emplace_back([&, k] {
      wire_client c;
      for (int i = 0; !stop; i++) {
        if (c.fd < 0 && !c.connect_to(80, kAttacker)) continue;
        wval r = wire_password_login(&c, "Alice", guess + std::to_string(k * 100000 + i));
        uint64_t rc = r.num_of("result", 99999);
        if (rc == 99999) {
          c.close_now();
          continue;
        }
        EXPECT_EQ(RC_LOGIN_FAILED, rc);
        if (r.str_of("error").find("Too many") != std::string::npos)
          refused++;
        else
          checked++;
      }
    });
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(1500ms);
  expect_normal_read("while alice's password is guessed", 1 + 2.5);
  wire_client other;
  ASSERT_TRUE(other.connect_to());
  auto t1 = clock_type::now();
  EXPECT_EQ(0u, wire_password_login(&other, kMallory, kMalloryPassword).num_of("result", 1));
  EXPECT_LT(secs_since(t1), 0.5) << "another account is not slowed";
  std::this_thread::sleep_until(t0 + 4s);
  stop = true;
  for (auto& x : th) x.join();
  double took = secs_since(t0);
  // 8 at once before the first failure is counted, then one at a time with
  // a delay that doubles up to 1 s.
  EXPECT_LE(checked.load(), 8 + 3 * took) << "guesses checked in " << took << " s";
  EXPECT_GT(refused.load(), 0);
  std::string log = t->err_text();
  EXPECT_NE(std::string::npos, log.find("failed login")) << log;
  EXPECT_EQ(std::string::npos, log.find(guess)) << "a guessed password is never logged";
  EXPECT_FALSE(has_hex_run(log, 32)) << "nor a digest: " << log;
}

// Opens without end on the address's connections: the 17th descriptor of a
// connection is refused with an error answer, the connection stays usable,
// and tarnd holds no more than the caps allow.
void descriptor_exhaustion(child_tarnd*) {
  std::vector<std::unique_ptr<wire_client>> v;
  int refused = 0;
  for (int k = 0; k < 8; k++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker));
    mallory_login(c.get());
    // 2,000 creates of new files, pipelined.
    std::string batch;
    for (int i = 0; i < 2000; i++) {
      std::string req;
      wire_encode_request("file_open", {wire_num("flags", 0x42), wire_num("folderid", 0),
                                        wire_str("name", "f" + std::to_string(k * 10000 + i))},
                          -1, &req);
      batch += req;
    }
    ASSERT_TRUE(c->write_all(batch.data(), batch.size()));
    for (int i = 0; i < 2000; i++) {
      wval r;
      ASSERT_TRUE(c->recv_res(&r));
      uint64_t rc = r.num_of("result", 1);
      if (i < 16)
        EXPECT_EQ(0u, rc) << i;
      else if (rc != 0)
        refused++;
    }
    v.push_back(std::move(c));
  }
  EXPECT_EQ(8 * (2000 - 16), refused);
  expect_normal_read("while the attacker holds its descriptors");
  // Closing one makes room for one.
  EXPECT_EQ(0u, v[0]->rc("file_close", {wire_num("fd", 1)}));
  EXPECT_EQ(0u, v[0]->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                         wire_str("name", "big.bin")})
                    .num_of("result", 1));
  EXPECT_NE(0u, v[0]->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                         wire_str("name", "big.bin")})
                    .num_of("result", 0));
}

// Reads of 64 MiB whose answers are never taken, plain and checked against
// a digest: tarnd's memory stays bounded, and the connections are closed
// once they stop taking answers. A reader that takes them gets every byte.
void unread_answers(child_tarnd*) {
  std::vector<std::unique_ptr<wire_client>> v;
  for (int k = 0; k < 8; k++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker));
    int small = 1 << 12;
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    mallory_login(c.get());
    wval o = c->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                   wire_str("name", "big.bin")});
    ASSERT_EQ(0u, o.num_of("result", 1));
    std::string batch;
    for (int i = 0; i < 16; i++) {
      std::string req;
      std::vector<wparam> ps = {wire_num("fd", o.num_of("fd")), wire_num("offset", 0),
                                wire_num("count", kBigSize)};
      bool ifmod = i % 2 == 0;
      if (ifmod) ps.push_back(wire_str("md5", "00000000000000000000000000000000"));
      wire_encode_request(ifmod ? "file_pread_ifmod" : "file_pread", ps, -1, &req);
      batch += req;
    }
    ASSERT_TRUE(c->write_all(batch.data(), batch.size()));
    v.push_back(std::move(c));
  }
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(500ms);
  expect_normal_read("while 128 answers of 64 MiB wait to be read");
  // Nothing is read before the request limit (1 s) has passed: reading
  // would let the answers move again.
  std::this_thread::sleep_until(t0 + 2500ms);
  EXPECT_EQ(8, count_closed(v, 3000)) << "connections that take no answers are closed";
  // The same reads, taken: the bytes and the digest check are right.
  wire_client r;
  ASSERT_TRUE(r.connect_to(80, kAttacker));
  mallory_login(&r);
  wval o = r.call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                wire_str("name", "big.bin")});
  std::string bytes;
  wval a = r.call("file_pread_ifmod", {wire_num("fd", o.num_of("fd")), wire_str("md5", "0"),
                                       wire_num("offset", 1), wire_num("count", kBigSize)},
                  nullptr, &bytes);
  ASSERT_EQ(0u, a.num_of("result", 1));
  ASSERT_EQ(kBigSize - 1, bytes.size());
  std::string want;
  ASSERT_TRUE(read_file(g_root + "/src-mallory/big.bin", &want));
  EXPECT_TRUE(bytes == want.substr(1)) << "streamed bytes differ";
  EXPECT_EQ(RC_UNCHANGED, r.rc("file_pread_ifmod", {wire_num("fd", o.num_of("fd")),
                                             wire_str("md5", md5_hex(want.data() + 1, kBigSize - 1)),
                                             wire_num("offset", 1), wire_num("count", kBigSize)}));
}


// Folders made per second by one logged-in connection, round trip after
// round trip: the median of five windows of 0.2 s (a loaded machine steals
// one now and then, or lends one a spare core).
double createfolder_rate(wire_client* c, const char* tag) {
  static int serial = 0;
  std::vector<double> rates;
  for (int w = 0; w < 5; w++) {
    int n = 0;
    auto t0 = clock_type::now();
    while (secs_since(t0) < 0.2) {
      std::string name = std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
      if (c->rc("createfolder", {wire_num("folderid", 0), wire_str("name", name)}) != 0) return -1;
      n++;
    }
    rates.push_back(n / secs_since(t0));
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

// The attacker holds 4,000 "diff" polls of its own account: alice's changes
// go on at (nearly) the rate they have without them, since a change wakes
// only the polls of its own account; a change of the attacker's account
// still answers every one of its polls.
void held_diffs_of_another_account(child_tarnd*) {
  constexpr int kHeld = 4000;
  rlimit rl{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_cur < kHeld + 256) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kHeld + 1024);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  }
  if (rl.rlim_cur < kHeld + 256) GTEST_SKIP() << "needs " << kHeld + 256 << " descriptors";
  wire_client alice;
  ASSERT_TRUE(alice.connect_to());
  ASSERT_EQ(0u, alice.login(g_alice_token));
  double before = createfolder_rate(&alice, "before");
  ASSERT_GT(before, 0);

  wire_client probe;
  ASSERT_TRUE(probe.connect_to(80, kAttacker));
  mallory_login(&probe);
  wval d = probe.call("diff", {wire_num("diffid", 0), wire_num("limit", 200000)});
  ASSERT_EQ(0u, d.num_of("result", 1));
  uint64_t head = d.num_of("diffid");
  std::vector<std::unique_ptr<wire_client>> held;
  for (int i = 0; i < kHeld; i++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker)) << i;
    ASSERT_TRUE(c->send_req("userinfo", {wire_str("auth", g_mallory_token)}));
    ASSERT_TRUE(c->send_req("diff", {wire_num("diffid", head), wire_bool("block", true)}));
    wval r;
    ASSERT_TRUE(c->recv_res(&r)) << i;
    ASSERT_EQ(0u, r.num_of("result", 1)) << i;
    held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(300ms);  // the last polls get to their wait
  double during = createfolder_rate(&alice, "during");
  printf("alice's createfolder: %.0f/s with none held, %.0f/s with %d diffs of another account held\n",
         before, during, kHeld);
  EXPECT_GT(during, before / 2) << "folders/s: " << before << " with none held, " << during << " with "
                                << kHeld << " held";
  expect_normal_read("while 4,000 diffs are held");

  // The attacker's own change answers every one of its polls.
  ASSERT_EQ(0u, probe.rc("createfolder", {wire_num("folderid", 0),
                                          wire_str("name", "wake-" + std::to_string(getpid()))}));
  int answered = 0;
  for (auto& c : held) {
    wval r;
    if (c->recv_res(&r) && r.num_of("result", 1) == 0 && r.get("entries") &&
        r.get("entries")->items.size() == 1)
      answered++;
  }
  EXPECT_EQ(kHeld, answered);
}

// Keeps `per_address` idle connections open from each of `addresses`
// (127.0.0.10 on), opening a new one whenever tarnd closes one, until
// stopped. Counts the connections made.
struct address_flood {
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> th;

  address_flood(int addresses, int per_address) {
    for (int a = 0; a < addresses; a++)
      th.emplace_back([this, a, per_address] {
        std::string from = "127.0.0." + std::to_string(10 + a);
        std::vector<std::unique_ptr<wire_client>> v(static_cast<size_t>(per_address));
        while (!stop) {
          for (auto& c : v) {
            if (c && c->fd >= 0) {
              pollfd p{c->fd, POLLRDHUP, 0};
              if (poll(&p, 1, 0) == 0) continue;
            }
            c = std::make_unique<wire_client>();
            if (c->connect_to(80, from.c_str())) made++;
          }
          std::this_thread::sleep_for(5ms);
        }
      });
  }
  void finish() {
    stop = true;
    for (auto& t : th) t.join();
    th.clear();
  }
  ~address_flood() { finish(); }
};

// Six addresses keep eight idle connections each (their own cap), twice
// the overall cap: not-logged-in connections are dropped to make room
// instead of new ones refused, so the normal client logs in and reads,
// connections logged in before the flood stay, and a new one logs in.
void many_addresses(child_tarnd* t) {
  std::vector<std::unique_ptr<wire_client>> in;
  for (int i = 0; i < 4; i++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker));
    mallory_login(c.get());
    in.push_back(std::move(c));
  }
  address_flood flood(6, 8);
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 2; i++) {
    auto t0 = clock_type::now();
    expect_normal_read("while six addresses fill the table");
    printf("with the table full: the normal client logged in and read in %.3f s\n",
           secs_since(t0));
  }
  for (auto& c : in) EXPECT_EQ(0u, c->rc("nop", {})) << "a logged-in connection stays";
  wire_client late;
  bool connected = late.connect_to(80, "127.0.0.3");
  EXPECT_TRUE(connected);
  if (connected) {
    EXPECT_EQ(0u, late.login(g_mallory_token)) << "a new login gets a place";
  }
  flood.finish();
  EXPECT_GT(flood.made.load(), 48);
  EXPECT_NE(std::string::npos, t->err_text().find("not logged in to make room")) << t->err_text();
}

// One account, from two addresses, opens as many descriptors as it may on
// as many connections as it may: it is held to its share of connections
// and of descriptors, and another account's "file_open" still succeeds.
void one_account_descriptors(child_tarnd*) {
  std::vector<std::unique_ptr<wire_client>> v;
  int logged_in = 0, opened = 0;
  for (int k = 0; k < 16; k++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, k % 2 ? "127.0.0.3" : kAttacker));
    if (c->login(g_mallory_token) != 0) continue;
    logged_in++;
    for (int i = 0; i < 16; i++) {
      wval r = c->call("file_open", {wire_num("flags", 0x42), wire_num("folderid", 0),
                                     wire_str("name", "d" + std::to_string(k * 100 + i))});
      if (r.num_of("result", 1) == 0) opened++;
    }
    v.push_back(std::move(c));
  }
  EXPECT_EQ(10, logged_in) << "connections of one account";
  EXPECT_EQ(40, opened) << "descriptors of one account";
  expect_normal_read("while one account holds its descriptors");
  // A connection that logs in to another account takes its descriptors
  // along; those of connections that end are given back.
  ASSERT_EQ(0u, wire_password_login(v[0].get(), kAlice, kAlicePassword).num_of("result", 1));
  v.resize(1);
  // The ends are seen by tarnd a moment later: retried for a while.
  int again = 0;
  std::vector<std::unique_ptr<wire_client>> w;
  int on_last = 16;
  for (auto end = clock_type::now() + 10s; again < 40 && clock_type::now() < end;) {
    if (on_last == 16) {
      auto c = std::make_unique<wire_client>();
      if (!c->connect_to(80, kAttacker) || c->login(g_mallory_token) != 0) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      w.push_back(std::move(c));
      on_last = 0;
    }
    if (w.back()->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                     wire_str("name", "big.bin")})
            .num_of("result", 1) == 0) {
      again++;
      on_last++;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(w.empty());
  EXPECT_NE(0u, w.back()->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                             wire_str("name", "big.bin")})
                    .num_of("result", 0));
  EXPECT_EQ(40, again) << "the account's descriptors after its connections moved or ended";
}

// Sixteen addresses guess alice's password at once, one connection each,
// for 4 s: the account's guesses from addresses that have failed are
// checked one at a time, and after 6 failures in a row the account is
// locked for them (a log line says so), so the guesses checked do not grow
// with the addresses; alice from an address that has not failed logs in
// within the delay's cap meanwhile.
void account_guessing(child_tarnd* t) {
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> th;
  const int addresses = 16;
  for (int k = 0; k < addresses; k++)
    th.emplace_back([&, k] {
      std::string from = "127.0.0." + std::to_string(10 + k);
      wire_client c;
      for (int i = 0; !stop; i++) {
        if (c.fd < 0 && !c.connect_to(80, from.c_str())) continue;
        wval r = wire_password_login(&c, kAlice, "guess-" + std::to_string(k * 100000 + i));
        uint64_t rc = r.num_of("result", 99999);
        if (rc == 99999) {
          c.close_now();
          continue;
        }
        EXPECT_EQ(RC_LOGIN_FAILED, rc);
        if (r.str_of("error").find("Too many") != std::string::npos)
          refused++;
        else
          checked++;
      }
    });
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(2s);
  expect_normal_read("while alice's password is guessed from 16 addresses", 1 + 2.5);
  std::this_thread::sleep_until(t0 + 4s);
  stop = true;
  for (auto& x : th) x.join();
  double took = secs_since(t0);
  printf("%d guesses checked in %.1f s from %d addresses, %d refused unchecked\n", checked.load(),
         took, addresses, refused.load());
  // One from each address before it has failed, then the account's queue
  // until the lock.
  EXPECT_LE(checked.load(), addresses + 6 + 2) << "guesses checked in " << took << " s";
  EXPECT_GT(refused.load(), 0);
  std::string log = t->err_text();
  EXPECT_NE(std::string::npos, log.find("account \"alice\" locked")) << log;
  EXPECT_EQ(std::string::npos, log.find("guess-")) << "a guessed password is never logged";
}

// Wrong tokens: pipelined on one connection, and one a connection from
// connections that come and go. Each failure is counted and logged (the
// token is not) and slows the address's next attempt like a wrong password.
void wrong_tokens(child_tarnd* t) {
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, refused{0};
  auto count = [&](const wval& r) {
    EXPECT_EQ(RC_LOGIN_FAILED, r.num_of("result", 1));
    if (r.str_of("error").find("Too many") != std::string::npos)
      refused++;
    else
      checked++;
  };
  std::vector<std::thread> th;
  th.emplace_back([&] {
    wire_client c;
    if (!c.connect_to(80, kAttacker)) return;
    std::string batch;
    for (int i = 0; i < 2000; i++) {
      std::string req;
      wire_encode_request("userinfo", {wire_str("auth", "wrongtoken-" + std::to_string(i))}, -1,
                          &req);
      batch += req;
    }
    if (!c.write_all(batch.data(), batch.size())) return;
    wval r;
    while (!stop && c.recv_res(&r)) count(r);
  });
  for (int k = 0; k < 3; k++)
    th.emplace_back([&, k] {
      for (int i = 0; !stop; i++) {
        wire_client c;
        if (!c.connect_to(80, kAttacker)) continue;
        std::string token = "wrongtoken-" + std::to_string(k * 100000 + i);
        wval r = c.call("userinfo", {wire_str("auth", token)});
        if (r.num_of("result", 99999) != 99999) count(r);
      }
    });
  auto t0 = clock_type::now();
  std::this_thread::sleep_for(1s);
  expect_normal_read("while wrong tokens come");
  std::this_thread::sleep_until(t0 + 3s);
  // At the end (a success clears the address's record of failed tokens):
  // a right token from the very address that keeps failing logs in: a
  // token cannot be guessed, so nothing holds it up (the other mounts of a
  // machine where one mount keeps a revoked token).
  for (int i = 0; i < 3; i++) {
    wire_client own;
    EXPECT_TRUE(own.connect_to(80, kAttacker));
    wval r = own.call("userinfo", {wire_str("auth", g_mallory_token)});
    EXPECT_EQ(0u, r.num_of("result", 1)) << r.str_of("error");
  }
  stop = true;
  for (auto& x : th) x.join();
  double took = secs_since(t0);
  printf("%d wrong tokens checked in %.1f s, %d refused unchecked\n", checked.load(), took,
         refused.load());
  EXPECT_LE(checked.load(), 4 + 3 * took);
  std::string log = t->err_text();
  EXPECT_NE(std::string::npos, log.find("failed login with a token from 127.0.0.2")) << log;
  EXPECT_EQ(std::string::npos, log.find("wrongtoken")) << "a token is never logged";
}

// True when the peer ends the connection within ms, found without reading
// from it: reading would let a held answer move again.
bool cut_within(int fd, unsigned ms) {
  auto end = clock_type::now() + std::chrono::milliseconds(ms);
  while (clock_type::now() < end) {
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return false;
}

// A TLS connection from the attacker's address that logs in as mallory,
// opens /big.bin and asks for all of it, pipelined, and then reads nothing.
struct tls_reader {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool start() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    wire_client c;
    if (!c.connect_to(443, kAttacker)) return false;
    fd = c.fd;
    c.fd = -1;
    ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) return false;
    std::string batch, req;
    wire_encode_request("userinfo", {wire_str("auth", g_mallory_token)}, -1, &req);
    batch += req;
    wire_encode_request("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                      wire_str("name", "big.bin")},
                        -1, &req);
    batch += req;
    wire_encode_request("file_pread", {wire_str("fd", "-1"), wire_num("offset", 0),
                                       wire_num("count", kBigSize)},
                        -1, &req);
    batch += req;
    return SSL_write(ssl, batch.data(), static_cast<int>(batch.size())) ==
           static_cast<int>(batch.size());
  }
  ~tls_reader() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

// An answer of 64 MiB that its client stops taking, at once or after its
// first 256 KiB, with the socket buffers as the kernel sizes them, plain
// and through TLS: the connection is cut within the request limit (2 s
// here) and a margin, and tarnd's memory stays bounded meanwhile.
void stalled_answer(child_tarnd*) {
  std::vector<std::unique_ptr<wire_client>> v;
  auto t0 = clock_type::now();
  tls_reader tls;
  ASSERT_TRUE(tls.start());
  for (int k = 0; k < 4; k++) {
    auto c = std::make_unique<wire_client>();
    ASSERT_TRUE(c->connect_to(80, kAttacker));
    mallory_login(c.get());
    wval o = c->call("file_open", {wire_num("flags", 0), wire_num("folderid", 0),
                                   wire_str("name", "big.bin")});
    ASSERT_EQ(0u, o.num_of("result", 1));
    ASSERT_TRUE(c->send_req("file_pread", {wire_num("fd", o.num_of("fd")), wire_num("offset", 0),
                                           wire_num("count", kBigSize)}));
    if (k % 2) {
      std::string head(256 << 10, '\0');
      ASSERT_TRUE(c->read_all(&head[0], head.size()));
    }
    v.push_back(std::move(c));
  }
  expect_normal_read("while answers of 64 MiB are not taken");
  // One deadline for all: 2 s of limit, and a margin for a loaded machine.
  auto left = [&] {
    double s = 6 - secs_since(t0);
    return static_cast<unsigned>(std::max(1.0, s * 1000));
  };
  for (size_t i = 0; i < v.size(); i++)
    EXPECT_TRUE(cut_within(v[i]->fd, left()))
        << i << " still open after " << secs_since(t0) << " s";
  EXPECT_TRUE(cut_within(tls.fd, left())) << "TLS: still open after " << secs_since(t0) << " s";
  printf("answers not taken: the last connection was cut %.1f s after its request\n",
         secs_since(t0));
  EXPECT_LT(secs_since(t0), 8.0);
}

const limits_case kCases[] = {
    {"IdleConnections", kSmall, 0, 64, 64, idle_connections},
    {"IdleConnectionsAtTheDefaultsOfA1024DescriptorLimit", {}, 1024, 1024 - 64, 256,
     idle_connections_at_default_limits},
    {"SlowConnections", kSmall, 0, 64, 64, slow_connections},
    {"HalfHandshakes", kSmall, 0, 64, 64, half_handshakes},
    {"ConnectionFlood", kSmall, 0, 64, 64, connection_flood},
    {"DigestFlood", kSmall, 0, 64, 64, digest_flood},
    {"PasswordGuessing", kSmall, 0, 64, 64, password_guessing},
    {"DescriptorExhaustion", kSmall, 0, 32 + 8 + 8 * 16, 64, descriptor_exhaustion},
    {"UnreadAnswers", kSmall, 0, 64, 96, unread_answers},
    {"HeldDiffsOfAnotherAccount",
     {"--max-connections", "4200", "--max-connections-per-address", "4200", "--max-connections-per-account", "4200",
      "--max-unauthenticated", "4200"}, 8192, 4000 + 128, kThreadsRssMiB,
     held_diffs_of_another_account},
    {"ManyAddressesFillTheUnauthenticatedBudget", with(kSmall, {"--max-unauthenticated", "8"}), 0,
     64 + 24, 64, many_addresses},
    {"OneAccountsDescriptorsAgainstAnothersOpen",
     with(kSmall, {"--max-connections-per-account", "10", "--max-open-files-per-account", "40"}),
     256, 64 + 24 + 40, 64, one_account_descriptors},
    {"AccountGuessingFromManyAddresses",
     with(kSmall, {"--max-unauthenticated", "20", "--login-lockout-after", "6", "--login-lockout", "60"}), 0, 64, 64,
     account_guessing},
    {"WrongTokenLogins", kSmall, 0, 64, 64, wrong_tokens},
    {"StalledAnswerIsCutWithinTheRequestLimit", with(kSmall, {"--request-timeout", "2"}), 0, 64,
     96, stalled_answer},
};

void PrintTo(const limits_case& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<limits_case> {
 protected:
  static void SetUpTestSuite() {
    g_root = "/tmp/limits";
    g_data = g_root + "/data";
    g_cert = g_root + "/cert.pem";
    g_key = g_root + "/key.pem";
    sh("rm -rf " + shq(g_root) + " && mkdir -p " + shq(g_root + "/src-alice") + " " +
       shq(g_root + "/src-mallory"));
    ASSERT_EQ(0, sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                    shq(g_key) + " -out " + shq(g_cert) + " >/dev/null 2>&1"));
    ASSERT_TRUE(write_file(g_root + "/src-alice/hello.txt", kHello));
    ASSERT_TRUE(write_file(g_root + "/src-mallory/big.bin", random_bytes(kBigSize, 7)));
    ASSERT_EQ(0, tarnd_add_user(g_data, kAlice, kAlicePassword, 1ull << 30));
    ASSERT_EQ(0, tarnd_add_user(g_data, kMallory, kMalloryPassword, 1ull << 30));
    ASSERT_EQ(0, tarnd_import(g_data, kAlice, g_root + "/src-alice"));
    ASSERT_EQ(0, tarnd_import(g_data, kMallory, g_root + "/src-mallory"));
    g_mallory_token = tarnd_new_token(g_data, kMallory);
    ASSERT_FALSE(g_mallory_token.empty());
    g_alice_token = tarnd_new_token(g_data, kAlice);
    ASSERT_FALSE(g_alice_token.empty());
  }
};

TEST_P(Limits, NormalClientGetsThroughAndTarndStaysBounded) {
  const limits_case& lc = GetParam();
  child_tarnd t;
  ASSERT_TRUE(t.start(lc.options, lc.nofile)) << t.err_text();
  expect_normal_read("before the attack");
  long rss0 = t.rss_kib();
  int fds0 = t.fds();
  {
    sampler s(&t);
    lc.run(&t);
    s.finish();
    EXPECT_LE(s.max_fds.load(), lc.max_fds) << "descriptors before the attack: " << fds0;
    EXPECT_LE((s.max_rss.load() - rss0) / 1024, lc.max_rss_growth_mib)
        << "MiB of memory before the attack: " << rss0 / 1024;
  }
  expect_normal_read("after the attack");
  EXPECT_EQ(0, t.stop()) << t.err_text();
}

INSTANTIATE_TEST_SUITE_P(Attacks, Limits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<limits_case>& i) {
                           return std::string(i.param.name);
                         });

// The counts derived from the descriptor limit, and counts that leave no
// descriptor for open files.
TEST(LimitsDefaults, DerivedFromTheDescriptorLimit) {
  struct {
    uint64_t nofile;
    unsigned given_connections;
    unsigned connections, per_address, open_files, digests;
    unsigned unauthenticated, per_account, open_files_per_account;
  } cases[] = {
      {256, 0, 48, 12, 36, 1000, 12, 24, 72},
      {1024, 0, 240, 60, 180, 1920, 60, 120, 360},
      {20000, 0, 4096, 1024, 1024, 32768, 1024, 2048, 7920},
      {1 << 20, 0, 4096, 1024, 1024, 32768, 1024, 2048, 522208},
      {1024, 20, 20, 8, 235, 1000, 8, 10, 470},  // a given count is kept; the others follow it
  };
  for (const auto& c : cases) {
    tarnd_limits l;
    l.max_connections = c.given_connections;
    ASSERT_TRUE(tarnd_derive_limits(c.nofile, &l)) << c.nofile;
    EXPECT_EQ(c.connections, l.max_connections) << c.nofile;
    EXPECT_EQ(c.per_address, l.max_connections_per_address) << c.nofile;
    EXPECT_EQ(c.open_files, l.max_open_files) << c.nofile;
    EXPECT_EQ(c.digests, l.max_digests) << c.nofile;
    EXPECT_EQ(c.unauthenticated, l.max_unauthenticated) << c.nofile;
    EXPECT_EQ(c.per_account, l.max_connections_per_account) << c.nofile;
    EXPECT_EQ(c.open_files_per_account, l.max_open_files_per_account) << c.nofile;
  }
  tarnd_limits l;
  l.max_connections = 960;
  EXPECT_FALSE(tarnd_derive_limits(1024, &l));
  tarnd_limits none;
  EXPECT_FALSE(tarnd_derive_limits(64, &none));
}

// Limit options that do not parse are usage errors (status 2) that name
// the option; counts that leave no descriptor for open files end `serve`
// with a message (status 1).
TEST(LimitsOptions, BadValuesAreRefused) {
  std::string dir = "/tmp/limits-options";
  sh("rm -rf " + shq(dir));
  const char* bad[] = {"--max-connections x", "--max-open-files -1", "--idle-timeout 1.2345",
                       "--request-timeout 1s", "--login-delay-max", "--max-digests 4294967296",
                       "--handshake-timeout 5000000", "--max-unauthenticated -3",
                       "--max-open-files-per-account 1e3", "--login-lockout 1s"};
  for (const char* b : bad) {
    std::string out;
    EXPECT_EQ(2, sh(std::string(TARND_BIN) + " serve --data " + dir + " " + b + " 2>&1", &out)) << b;
    std::string name(b, strcspn(b, " "));
    EXPECT_NE(std::string::npos, out.find(name)) << out;
  }
  std::string out;
  EXPECT_EQ(1, sh("ulimit -n 256 && " + std::string(TARND_BIN) + " serve --data " + dir +
                      " --max-connections 500 2>&1",
                  &out));
  EXPECT_NE(std::string::npos, out.find("no descriptors for open files")) << out;
}

}  // namespace
