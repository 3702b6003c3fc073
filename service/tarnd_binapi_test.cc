// tarnd driven by the daemon's own wire client (lib/binapi): the login the
// daemon performs, pipelined writes and reads with payloads, and TLS with a
// test certificate authority.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/binapi.h"
#include "service/store.h"
#include "service/tarnd.h"

namespace {

const char* user = "Carol";
const char* password = "pa55 word";

std::string make_tmpdir() {
  char t[] = "/tmp/tarndapi.XXXXXX";
  return mkdtemp(t);
}

uint64_t result_of(api_result* r) {
  api_result* v = find_res_quiet(r, "result");
  return v && v->type == API_NUMBER ? v->value.num : 99999;
}

std::string str_of(api_result* r, const char* key) {
  api_result* v = find_res_quiet(r, key);
  return v && v->type == API_STRING ? std::string(v->value.str, v->length) : "";
}

uint64_t num_of(api_result* r, const char* key) {
  api_result* v = find_res_quiet(r, key);
  return v && v->type == API_NUMBER ? v->value.num : 0;
}

// The daemon's login: getdigest, then userinfo with the password digest.
std::string login_with_password(api_socket* s) {
  api_result* r = do_send_command(s, "getdigest", 9, nullptr, 0, API_NO_PAYLOAD, 1);
  std::string digest = str_of(r, "digest");
  api_free_result(r);
  std::string lowered = "carol";
  std::string pd = sha1_hex(password + sha1_hex(lowered) + digest);
  api_param p[] = {P_STR("username", user, strlen(user)),
                   P_STR("digest", digest.data(), digest.size()),
                   P_STR("passworddigest", pd.data(), pd.size()), P_BOOL("getauth", true)};
  r = do_send_command(s, "userinfo", 8, p, 4, API_NO_PAYLOAD, 1);
  std::string token = result_of(r) == 0 ? str_of(r, "auth") : "";
  api_free_result(r);
  return token;
}

uint64_t auth(api_socket* s, const std::string& token) {
  api_param p[] = {P_STR("auth", token.data(), token.size())};
  api_result* r = do_send_command(s, "userinfo", 8, p, 1, API_NO_PAYLOAD, 1);
  uint64_t rc = result_of(r);
  api_free_result(r);
  return rc;
}

// Writes `bytes` into a new file in pages of `page` with `depth` requests in
// flight, then reads it back the same way; every answer carries its "id".
void pipelined_roundtrip(api_socket* s, const std::string& name, const std::string& bytes,
                         size_t page, size_t depth) {
  api_param op[] = {P_NUM("flags", 0x42), P_NUM("folderid", 0), P_STR("name", name.data(), name.size())};
  api_result* r = do_send_command(s, "file_open", 9, op, 3, API_NO_PAYLOAD, 1);
  ASSERT_EQ(0u, result_of(r));
  uint64_t fd = num_of(r, "fd");
  api_free_result(r);
  size_t pages = (bytes.size() + page - 1) / page;
  size_t sent = 0, got = 0;
  while (got < pages) {
    while (sent < pages && sent - got < depth) {
      size_t len = std::min(page, bytes.size() - sent * page);
      api_param wp[] = {P_NUM("id", sent), P_NUM("fd", fd), P_NUM("offset", sent * page)};
      ASSERT_EQ(API_SENT, do_send_command(s, "file_pwrite", 11, wp, 3, len, 0));
      ASSERT_EQ(0, writeall(s, bytes.data() + sent * page, len));
      sent++;
    }
    r = get_result(s);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, result_of(r));
    EXPECT_EQ(got, num_of(r, "id"));
    api_free_result(r);
    got++;
  }
  std::string back(bytes.size(), '\0');
  sent = got = 0;
  while (got < pages) {
    while (sent < pages && sent - got < depth) {
      api_param rp[] = {P_NUM("id", sent), P_NUM("fd", fd), P_NUM("offset", sent * page),
                        P_NUM("count", page)};
      ASSERT_EQ(API_SENT, do_send_command(s, "file_pread", 10, rp, 4, API_NO_PAYLOAD, 0));
      sent++;
    }
    r = get_result(s);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(0u, result_of(r));
    EXPECT_EQ(got, num_of(r, "id"));
    api_result* d = find_res_quiet(r, "data");
    ASSERT_TRUE(d && d->type == API_DATA);
    size_t want = std::min(page, bytes.size() - got * page);
    ASSERT_EQ(want, d->value.num);
    ASSERT_EQ(static_cast<ssize_t>(want), readall(s, &back[got * page], want));
    api_free_result(r);
    got++;
  }
  EXPECT_TRUE(back == bytes);
  api_param cp[] = {P_NUM("fd", fd)};
  r = do_send_command(s, "file_close", 10, cp, 1, API_NO_PAYLOAD, 1);
  EXPECT_EQ(0u, result_of(r));
  api_free_result(r);
}

std::string pattern(size_t n) {
  std::string b(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    b[i] = static_cast<char>(x >> 24);
  }
  return b;
}

TEST(TarndBinapi, DaemonLoginAndPipelinedTransfers) {
  std::string dir = make_tmpdir() + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1ull << 32));
  tarnd_config cfg;
  cfg.data_dir = dir;
  ASSERT_TRUE(tarnd_start(cfg));
  api_socket* s = api_connect();
  ASSERT_NE(nullptr, s);
  std::string token = login_with_password(s);
  ASSERT_FALSE(token.empty());
  api_socket* s2 = api_connect();
  ASSERT_NE(nullptr, s2);
  EXPECT_EQ(0u, auth(s2, token));
  pipelined_roundtrip(s2, "big", pattern(5 * 1000 * 1000 + 17), 262144, 16);
  api_close(s);
  api_close(s2);
  tarnd_stop();
}

bool sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(TarndBinapi, TlsWithATestAuthority) {
  std::string base = make_tmpdir();
  std::string ca = base + "/ca", srv = base + "/srv";
  // A certificate authority and a server certificate for the API host.
  ASSERT_TRUE(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                 " -subj /CN=tarn-test-ca -keyout " + ca + ".key -out " + ca + ".pem"));
  ASSERT_TRUE(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                 std::string(TARN_API_HOST) + " -keyout " + srv + ".key -out " + srv + ".csr"));
  FILE* ext = fopen((base + "/ext").c_str(), "w");
  fprintf(ext, "subjectAltName=DNS:%s,IP:127.0.0.1\n", TARN_API_HOST);
  fclose(ext);
  ASSERT_TRUE(sh("openssl x509 -req -in " + srv + ".csr -CA " + ca + ".pem -CAkey " + ca +
                 ".key -CAcreateserial -days 2 -extfile " + base + "/ext -out " + srv + ".pem"));
  setenv("SSL_CERT_FILE", (ca + ".pem").c_str(), 1);

  std::string dir = base + "/data";
  ASSERT_EQ(0, tarnd_add_user(dir, user, password, 1ull << 32));
  tarnd_config cfg;
  cfg.data_dir = dir;
  cfg.tls_cert = srv + ".pem";
  cfg.tls_key = srv + ".key";
  ASSERT_TRUE(tarnd_start(cfg));
  api_socket* s = api_connect_ssl();
  ASSERT_NE(nullptr, s);
  std::string token = login_with_password(s);
  ASSERT_FALSE(token.empty());
  pipelined_roundtrip(s, "secure", pattern(1 << 20), 65536, 8);
  api_close(s);
  // Plain and TLS listeners serve the same store.
  api_socket* p = api_connect();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, auth(p, token));
  api_close(p);
  std::string got;
  ASSERT_TRUE(tarnd_read_file(user, "/secure", &got));
  EXPECT_TRUE(got == pattern(1 << 20));
  tarnd_stop();
}

}  // namespace
