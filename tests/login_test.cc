// Login of mount.tarn against a scripted peer on 127.0.0.1:80 and :443: the
// digest exchange checked byte for byte against SHA-1 values computed here,
// independently of the daemon, and the TLS peer's identity (a certificate for
// another host, or one nobody trusts, is no service at all: exit 57).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/binapi/result_codes.h"
#include "tests/mount_fixture.h"
#include "tests/peer_script.h"

namespace {

std::string sha1_text(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

const char kDigest[] = "Zq81dIgeSt-07";
const char kToken[] = "scripted-token-4711";
// The daemon's data connections by default (the first and three more).
const size_t kDataConnections = 4;

// A service that knows one account: "MixedCase.User" with password
// "pass word!". It hands out kDigest and answers a correct password digest
// with kToken; every connection must then log in with kToken.
struct login_script {
  std::mutex mu;
  std::string want_user = "MixedCase.User";
  std::string password = "pass word!";
  std::vector<std::string> seen_digests;  // passworddigest values received
  bool digest_ok = false;
};
login_script* g_script;

void login_handler(peer_conn* c, const peer_request& req) {
  if (req.cmd == "getdigest") {
    peer_conn_ops::send(c, peer_answer(req).set("digest", peer_value::str(kDigest)));
    return;
  }
  if (req.cmd == "userinfo" && req.has("passworddigest")) {
    std::string lowered = req.str("username");
    for (char& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    std::string want = sha1_text(g_script->password + sha1_text(lowered) + kDigest);
    bool ok = req.str("digest") == kDigest && req.str("passworddigest") == want;
    {
      std::lock_guard<std::mutex> l(g_script->mu);
      g_script->seen_digests.push_back(req.str("passworddigest"));
      g_script->digest_ok = ok;
    }
    if (ok)
      peer_conn_ops::send(c, peer_answer(req).set("auth", peer_value::str(kToken)));
    else
      peer_conn_ops::send(c, peer_answer(req, RC_LOGIN_FAILED).set("error", peer_value::str("wrong password")));
    return;
  }
  if (req.cmd == "userinfo" && req.has("auth")) {
    if (req.str("auth") == kToken)
      peer_conn_ops::send(c, peer_answer(req));
    else
      peer_conn_ops::send(c, peer_answer(req, RC_LOGIN_FAILED).set("error", peer_value::str("invalid token")));
    return;
  }
  peer_default_handler(c, req);
}

// A certificate (and key) for host cn, self-signed, under dir.
bool make_cert(const std::string& dir, const std::string& cn) {
  std::string out;
  int rc = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn + " -addext subjectAltName=DNS:" +
                  cn + " -keyout " + shq(dir + "/" + cn + ".key") + " -out " + shq(dir + "/" + cn + ".pem") + " 2>&1",
              &out);
  if (rc != 0) fprintf(stderr, "cannot make a certificate: %s\n", out.c_str());
  return rc == 0;
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = new login_script;
    g_script = script_;
    dir_ = "/tmp/login-test";
    mkdir(dir_.c_str(), 0700);
    mnt_ = dir_ + "/mnt";
    mkdir(mnt_.c_str(), 0755);
    ASSERT_TRUE(make_cert(dir_, "localhost"));
    ASSERT_TRUE(make_cert(dir_, "otherhost"));
  }
  void TearDown() override {
    for (peer_server* p : peers_) peer_stop(p);
    g_script = nullptr;
    delete script_;
  }
  peer_server* Start(uint16_t port, const std::string& cert = "") {
    peer_options o;
    o.port = port;
    if (!cert.empty()) {
      o.cert_file = dir_ + "/" + cert + ".pem";
      o.key_file = dir_ + "/" + cert + ".key";
    }
    peer_server* p = peer_start(o, login_handler);
    if (p) peers_.push_back(p);
    return p;
  }
  // Every request of command cmd the peers received.
  std::vector<peer_request> Requests(const std::string& cmd) {
    std::vector<peer_request> out;
    for (peer_server* p : peers_)
      for (peer_request& r : peer_requests(p))
        if (r.cmd == cmd) out.push_back(r);
    return out;
  }

  login_script* script_ = nullptr;
  std::vector<peer_server*> peers_;
  std::string dir_, mnt_;
};

TEST_F(Login, PasswordDigestIsComputedFromTheLoweredNameAndBothConnectionsUseTheToken) {
  ASSERT_TRUE(Start(80));
  pid_t pid = -1;
  ASSERT_TRUE(start_daemon({"-u", "MixedCase.User", "-p", "pass word!"}, mnt_, {}, dir_ + "/daemon.out", &pid));
  {
    std::lock_guard<std::mutex> l(script_->mu);
    ASSERT_EQ(1u, script_->seen_digests.size());
    EXPECT_TRUE(script_->digest_ok) << script_->seen_digests[0];
  }
  // The request itself, parameter by parameter and in order.
  std::vector<peer_request> logins = Requests("userinfo");
  ASSERT_GE(logins.size(), 3u);
  const peer_request& first = logins[0];
  std::vector<std::string> names;
  for (const peer_param& p : first.params) names.push_back(p.name);
  EXPECT_EQ((std::vector<std::string>{"username", "digest", "passworddigest", "getauth"}), names);
  EXPECT_EQ("MixedCase.User", first.str("username"));  // sent as typed, digested lowered
  EXPECT_EQ(2, first.params[3].type);
  EXPECT_EQ(1u, first.params[3].num);
  // Then a token login on every connection: the data connections and the
  // change stream's, one each.
  auto token_conns = [&] {
    std::set<int> conns;
    size_t logins = 0;
    for (const peer_request& r : Requests("userinfo"))
      if (r.str("auth") == kToken) {
        conns.insert(r.conn);
        logins++;
      }
    return conns.size() == logins ? conns.size() : 0;
  };
  EXPECT_TRUE(poll_until([&] { return token_conns() == 1 + kDataConnections; }))
      << token_conns() << " connections logged in with the token, one each";
  EXPECT_EQ(0, stop_daemon(mnt_, pid));
}

TEST_F(Login, WrongPasswordIsRefusedWithTheServicesText) {
  ASSERT_TRUE(Start(80));
  run_result r = run_mount_tarn({"-u", "mixedcase.user", "-p", "not it", "-f", mnt_});
  EXPECT_EQ(13, r.status);
  EXPECT_EQ(0u, r.err.rfind("Login failed (invalid token)\nmount.tarn: check the token", 0)) << r.err;
  std::lock_guard<std::mutex> l(script_->mu);
  ASSERT_EQ(1u, script_->seen_digests.size());
  EXPECT_EQ(sha1_text("not it" + sha1_text("mixedcase.user") + kDigest), script_->seen_digests[0]);
}

// Run as mount(8) runs it, the refusal names the -o forms an fstab line
// takes.
TEST_F(Login, ARefusalInTheHelperFormNamesTheOFormsOfTheOptions) {
  ASSERT_TRUE(Start(80));
  std::string pw = dir_ + "/pw";
  ASSERT_TRUE(write_file(pw, "not it\n"));
  ASSERT_EQ(0, chmod(pw.c_str(), 0600));
  run_result r = run_mount_tarn({"mixedcase.user", mnt_, "-o", "password_file=" + pw, "-f"});
  EXPECT_EQ(13, r.status);
  EXPECT_NE(std::string::npos, r.err.find("check the token (-o auth_file=), or the user name and password "
                                          "(-o password_file=)"))
      << r.err;
}

TEST_F(Login, TlsPeerMustProveItIsTheApiHost) {
  struct tls_case {
    const char* cert;    // what the peer on 443 presents
    const char* trust;   // what the daemon trusts (SSL_CERT_FILE)
    int status;
  } cases[] = {
      {"localhost", "localhost", 0},    // trusted, right host: mounts
      {"otherhost", "otherhost", 57},   // trusted, but for another host
      {"localhost", "otherhost", 57},   // right host, nobody trusts its maker
  };
  for (const tls_case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " trusted by " + c.trust);
    for (peer_server* p : peers_) peer_stop(p);
    peers_.clear();
    ASSERT_TRUE(Start(443, c.cert));
    std::string env = "SSL_CERT_FILE=" + dir_ + "/" + c.trust + ".pem";
    if (c.status == 0) {
      pid_t pid = -1;
      ASSERT_TRUE(start_daemon({"-s", "-a", kToken}, mnt_, {env}, dir_ + "/daemon.out", &pid));
      EXPECT_TRUE(poll_until([&] { return Requests("userinfo").size() == 1 + kDataConnections; }))
          << Requests("userinfo").size();
      EXPECT_EQ(0, stop_daemon(mnt_, pid));
    } else {
      run_result r = run_mount_tarn({"-s", "-a", kToken, "-f", mnt_}, {env});
      EXPECT_EQ(c.status, r.status) << r.err;
      EXPECT_EQ(0u, r.err.rfind("Cannot connect to server localhost port 443 (TLS): TLS certificate refused", 0))
          << r.err;
      EXPECT_TRUE(Requests("userinfo").empty());
    }
  }
}

// --server names the host and the port, for plain and TLS connections
// alike; TLS verifies the certificate against the name given.
TEST_F(Login, ServerOptionReachesAnyPortAndTlsChecksThatName) {
  ASSERT_TRUE(Start(8080));
  pid_t pid = -1;
  ASSERT_TRUE(start_daemon({"--server", "127.0.0.1:8080", "-a", kToken}, mnt_, {}, dir_ + "/daemon.out", &pid));
  // Every connection logs in there: the data connections and the change
  // stream's.
  EXPECT_TRUE(poll_until([&] { return Requests("userinfo").size() == 1 + kDataConnections; }))
      << Requests("userinfo").size();
  std::string status;
  EXPECT_TRUE(read_file(mnt_ + "/.tarn_settings/status", &status));
  EXPECT_NE(std::string::npos, status.find("\nserver: 127.0.0.1:8080\ntls: no\n")) << status;
  EXPECT_EQ(0, stop_daemon(mnt_, pid));

  for (peer_server* p : peers_) peer_stop(p);
  peers_.clear();
  ASSERT_TRUE(Start(8443, "localhost"));
  std::string trust = "SSL_CERT_FILE=" + dir_ + "/localhost.pem";
  ASSERT_TRUE(start_daemon({"-o", "server=localhost:8443,ssl", "-a", kToken}, mnt_, {trust}, dir_ + "/daemon.out",
                           &pid));
  EXPECT_TRUE(poll_until([&] { return Requests("userinfo").size() == 1 + kDataConnections; }))
      << Requests("userinfo").size();
  EXPECT_EQ(0, stop_daemon(mnt_, pid));
  // The same peer under another name of it: the certificate does not name
  // 127.0.0.1, so it is no service at all.
  run_result r = run_mount_tarn({"--server", "127.0.0.1:8443", "-s", "-a", kToken, "-f", mnt_}, {trust});
  EXPECT_EQ(57, r.status) << r.err;
  EXPECT_EQ(0u, r.err.rfind("Cannot connect to server 127.0.0.1 port 8443 (TLS): TLS certificate refused", 0))
      << r.err;
  EXPECT_EQ(1 + kDataConnections, Requests("userinfo").size());
}

}  // namespace
