// A start against something that is not the service it expects: plain TCP to
// the TLS port, TLS to the plain port, an HTTP server, a peer that accepts
// and never answers, and a certificate nobody trusts. Each start must say
// what it met, with a fitting status, at once rather than after the login's
// or the handshake's time limit. And --ca-file: the service's own
// certificate authority, for the start and for every reconnection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/tarnd.h"
#include "tests/mount_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A listener on 127.0.0.1:port run by a thread of the test. With an
// `answer`, each connection gets it as soon as its first bytes arrive and
// is then held open (the worst case for a client that waits for more);
// without one, connections are accepted and never answered.
class tiny_server {
 public:
  tiny_server(uint16_t port, std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~tiny_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : conns_) p.push_back({c, POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 1; i < p.size(); i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && !answer_.empty()) send(p[i].fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
    }
  }
  std::string answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> conns_;  // the thread's own
};

const char kHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nBad Request";

// A start that must fail: how it ended and how long it took.
struct timed_run {
  run_result r;
  double secs = 0;
};

timed_run run_timed(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto t0 = clock_type::now();
  timed_run t;
  t.r = run_mount_tarn(args, env, std::chrono::seconds(40));
  t.secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  return t;
}

class Connect : public TarnMount {
 protected:
  std::vector<std::string> Login(bool password) const {
    if (password) return {"-u", user_, "-p", password_};
    return {"-a", token_};
  }
};

// Each mismatch is named for what it is, with the way out, and at once: the
// old starts waited out the login's or the handshake's limit (10 s with two
// connections) and then spoke of a failed login or a handshake time-out.
TEST_F(Connect, MismatchesAreNamedAtOnce) {
  tiny_server http(8080, kHttpAnswer);
  ASSERT_TRUE(http.ok());
  struct mismatch {
    const char* what;
    std::vector<std::string> args;  // before the login
    int status;
    const char* said;      // in the first line
    const char* hint;      // in the line after it
  } cases[] = {
      {"plain TCP to the TLS port", {"--server", "localhost:443"}, 57,
       "Cannot connect to server localhost port 443: the service speaks TLS here", "add -s / -o ssl"},
      {"TLS to the plain port", {"-s", "--server", "localhost:80"}, 57,
       "Cannot connect to server localhost port 80 (TLS): the port does not speak TLS",
       "leave out -s / -o ssl"},
      {"an HTTP server", {"--server", "localhost:8080"}, 57,
       "Cannot connect to server localhost port 8080: an HTTP server answers there, not a tarn service",
       "check that --server names the tarn service"},
      {"TLS to an HTTP server", {"-s", "--server", "localhost:8080"}, 57,
       "Cannot connect to server localhost port 8080 (TLS): the port does not speak TLS",
       "leave out -s / -o ssl"},
  };
  for (const mismatch& c : cases) {
    for (bool password : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (password ? ", password login" : ", token login"));
      std::vector<std::string> args = c.args;
      for (const std::string& a : Login(password)) args.push_back(a);
      args.insert(args.end(), {"-f", mnt_});
      // The TLS cases trust the service's certificate: only the port is
      // wrong.
      timed_run t = run_timed(args, {"SSL_CERT_FILE=" + e2e_cert_file()});
      EXPECT_EQ(c.status, t.r.status) << t.r.err;
      EXPECT_EQ(0u, t.r.err.find(c.said)) << t.r.err;
      size_t nl = t.r.err.find('\n');
      EXPECT_NE(std::string::npos, t.r.err.find(c.hint, nl)) << t.r.err;
      EXPECT_EQ(std::string::npos, t.r.err.find("Login failed")) << t.r.err;
      EXPECT_EQ(std::string::npos, t.r.err.find("timed out")) << t.r.err;
      EXPECT_LT(t.secs, 5.0) << t.r.err;
      printf("[ figures  ] %s%s: %.2f s, status %d\n%s", c.what, password ? " (password)" : "", t.secs, t.r.status,
             t.r.err.c_str());
    }
  }
}

// A peer that accepts and never answers is waited for within the login's
// limit, for a password login too (its first exchange had no limit and held
// the start for good).
TEST_F(Connect, SilentPeerEndsTheStartWithinTheLoginsLimit) {
  tiny_server silent(8081, "");
  ASSERT_TRUE(silent.ok());
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "password login" : "token login");
    std::vector<std::string> args = {"--server", "localhost:8081", "--set", "stall_ms=1000"};
    for (const std::string& a : Login(password)) args.push_back(a);
    args.insert(args.end(), {"-f", mnt_});
    timed_run t = run_timed(args);
    EXPECT_EQ(13, t.r.status) << t.r.err;
    EXPECT_NE(std::string::npos, t.r.err.find("the service gave no answer to the login")) << t.r.err;
    EXPECT_LT(t.secs, 10.0) << t.r.err;
  }
}

// The service itself answering the digest and then falling silent, or
// ending the connection, on the password login: no answer from the service
// (status 13), not a peer of another kind.
TEST_F(Connect, ServiceThatStopsAnsweringAfterTheDigestIsNoOtherPeer) {
  for (tarnd_fault_action action : {TARND_FAULT_STALL, TARND_FAULT_DROP}) {
    SCOPED_TRACE(action == TARND_FAULT_STALL ? "silent" : "ended");
    tarnd_fault f;
    f.command = "userinfo";
    f.action = action;
    tarnd_add_fault(f);
    timed_run t = run_timed({"--set", "stall_ms=1000", "-u", user_, "-p", password_, "-f", mnt_});
    tarnd_clear_faults();
    EXPECT_EQ(13, t.r.status) << t.r.err;
    EXPECT_EQ(0u, t.r.err.find("Login failed\nmount.tarn: the service gave no answer to the login")) << t.r.err;
    EXPECT_LT(t.secs, 10.0) << t.r.err;
  }
}

// A certificate nobody trusts is named as such with the ways to trust it,
// and nothing else: the service does run there.
TEST_F(Connect, UntrustedCertificateNamesTheWayToTrustIt) {
  timed_run t = run_timed({"-s", "-a", token_, "-f", mnt_});
  EXPECT_EQ(57, t.r.status) << t.r.err;
  EXPECT_EQ(0u, t.r.err.find("Cannot connect to server localhost port 443 (TLS): TLS certificate refused: "
                             "self-signed certificate\n"))
      << t.r.err;
  EXPECT_NE(std::string::npos, t.r.err.find("--ca-file FILE")) << t.r.err;
  EXPECT_NE(std::string::npos, t.r.err.find("trust store")) << t.r.err;
  EXPECT_EQ(std::string::npos, t.r.err.find("check that the service runs there")) << t.r.err;
  EXPECT_LT(t.secs, 5.0);
}

// --ca-file (or -o ca_file=) trusts the service's own authority instead of
// the system's store, for the start and for every reconnection after it.
TEST_F(Connect, CaFileIsTrustedForTheStartAndEveryReconnection) {
  for (bool o_form : {false, true}) {
    SCOPED_TRACE(o_form ? "-o ca_file=" : "--ca-file");
    mount_options o;
    o.login = {"-s", "-a", token_};
    if (o_form)
      o.extra = {"-o", "ca_file=" + e2e_cert_file()};
    else
      o.extra = {"--ca-file", e2e_cert_file()};
    // Mount() trusts the certificate through SSL_CERT_FILE only with
    // o.ssl: here nothing but the CA file does.
    ASSERT_TRUE(Mount(o));
    std::string status;
    ASSERT_TRUE(read_file(P(".tarn_settings/status"), &status));
    EXPECT_NE(std::string::npos, status.find("\ntls: yes\n")) << status;

    uint64_t before = tarnd_connections_accepted();
    tarnd_drop_connections();
    // Every connection logs in again over TLS with the same CA file, and
    // the mount goes on working.
    EXPECT_TRUE(poll_until([&] { return tarnd_connections_accepted() >= before + 5; }, std::chrono::seconds(30)))
        << tarnd_connections_accepted() - before;
    std::string name = o_form ? "after-o.txt" : "after-long.txt";
    EXPECT_TRUE(poll_until([&] { return write_file(P(name), "written after the reconnection"); },
                           std::chrono::seconds(30)));
    std::string back;
    EXPECT_TRUE(poll_until([&] { return tarnd_read_file(user_, "/" + name, &back); }, std::chrono::seconds(30)));
    EXPECT_EQ("written after the reconnection", back);
    EXPECT_EQ(std::string::npos, Log().find("certificate refused")) << Log();
    EXPECT_EQ(0, Unmount());
  }
}

// The CA file replaces the system's store: a certificate the system trusts
// but the file does not vouch for is refused.
TEST_F(Connect, CaFileReplacesTheSystemsStore) {
  std::string other = scratch_ + "/other";
  ASSERT_EQ(0, sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                  "subjectAltName=DNS:localhost -keyout " +
                  shq(other + ".key") + " -out " + shq(other + ".pem") + " 2>/dev/null"));
  timed_run t = run_timed({"-s", "--ca-file", other + ".pem", "-a", token_, "-f", mnt_},
                          {"SSL_CERT_FILE=" + e2e_cert_file()});
  EXPECT_EQ(57, t.r.status) << t.r.err;
  EXPECT_EQ(0u, t.r.err.find("Cannot connect to server localhost port 443 (TLS): TLS certificate refused"))
      << t.r.err;
  // The hint names the file given, not the option to give one.
  EXPECT_NE(std::string::npos, t.r.err.find(other + ".pem")) << t.r.err;
}

// A CA file that cannot serve is refused before any connection, status 2,
// with its name and why.
TEST_F(Connect, UnusableCaFileIsRefusedAtStart) {
  std::string text = scratch_ + "/not-a-certificate";
  ASSERT_TRUE(write_file(text, "no certificate in here\n"));
  struct bad_file {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--ca-file", "/nonexistent/ca.pem"}, "mount.tarn: --ca-file /nonexistent/ca.pem cannot be used: "},
      {{"-o", "ca_file=/nonexistent/ca.pem"}, "mount.tarn: -o ca_file=/nonexistent/ca.pem cannot be used: "},
      {{"--ca-file", text}, "mount.tarn: --ca-file " + text + " cannot be used: it holds no PEM certificate"},
      {{"--ca-file", scratch_}, "mount.tarn: --ca-file " + scratch_ + " cannot be used: "},
  };
  uint64_t before = tarnd_connections_accepted();
  for (const bad_file& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-s", "-a", token_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-f", mnt_});
    run_result r = run_mount_tarn(args);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ(0u, r.err.find(c.said)) << r.err;
  }
  EXPECT_EQ(before, tarnd_connections_accepted());
}

}  // namespace
