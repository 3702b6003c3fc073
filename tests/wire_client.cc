// The test client of the binary protocol (tests/wire_client.h).
#include "tests/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using clock_type = std::chrono::steady_clock;

#include "service/store.h"

namespace {

// Both value fields are set whatever the type is: a string parameter carries num 0, a number or
// bool an empty str.
wparam param_of(const char* name, int type, const std::string& str, uint64_t num) {
  wparam p;
  p.name = name;
  p.type = type;
  p.str = str;
  p.num = num;
  return p;
}

}  // namespace

wparam wire_str(const char* name, const std::string& v) { return param_of(name, WP_STRING, v, 0); }
wparam wire_num(const char* name, uint64_t v) { return param_of(name, WP_NUMBER, "", v); }
// The bool travels in the number field, as 0 or 1.
wparam wire_bool(const char* name, bool v) { return param_of(name, WP_BOOL, "", v); }

wire_client::~wire_client() { close_now(); }

// Setting fd to -1 makes a second call do nothing, which connect_to and the destructor rely on.
void wire_client::close_now() {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool wire_client::connect_to(int port, const char* from) {
  close_now();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (from) {
    // The port stays 0, so the kernel picks a free one on the chosen address.
    sockaddr_in me{};
    me.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &me.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      close_now();
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_now();
    return false;
  }
  int one = 1;
  // Without this, small requests could be held back until earlier bytes are acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a write
// to a closed connection into a false return instead of a SIGPIPE that would end the test process.
bool wire_client::write_all(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// All n bytes or false: a peer that closes halfway is a failure too, with p partly filled.
bool wire_client::read_all(void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t k = recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool wire_client::send_req(const std::string& cmd, const std::vector<wparam>& params,
                           const std::string* payload) {
  std::string req;
  // A size of -1 says there is no payload, which differs from an empty payload of size 0.
  if (!wire_encode_request(cmd, params, payload ? static_cast<int64_t>(payload->size()) : -1, &req))
    return false;
  if (payload) req += *payload;
  return write_all(req.data(), req.size());
}

bool wire_client::recv_res(wval* out, std::string* data) {
  uint8_t len[4];
  if (!read_all(len, 4)) return false;
  // The length is little-endian: bytes 10 01 00 00 (hex) give 272. The last byte is cast first, as
  // shifting it as an int could reach the sign bit.
  uint32_t r = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
  std::string body(r, '\0');
  if (!read_all(&body[0], r)) return false;
  if (!wire_decode_value(reinterpret_cast<const uint8_t*>(body.data()), r, out)) return false;
  const wval* d = out->get("data");
  if (d && d->kind == wval::DATA) {
    std::string bytes(d->n, '\0');
    // These bytes follow the value on the connection and are read even when the caller wants none;
    // left there, they would be taken for the length of the next result.
    if (!read_all(&bytes[0], d->n)) return false;
    if (data) *data = std::move(bytes);
  }
  return true;
}

wval wire_client::call(const std::string& cmd, const std::vector<wparam>& params,
                       const std::string* payload, std::string* data) {
  wval v = wval::hash();
  if (!send_req(cmd, params, payload) || !recv_res(&v, data)) {
    // A failed read may have filled v in part, so it starts again from an empty hash.
    v = wval::hash();
    v.set("result", wval::num(lost_connection));
  }
  return v;
}

uint64_t wire_client::rc(const std::string& cmd, const std::vector<wparam>& params,
                         const std::string* payload) {
  return call(cmd, params, payload).num_of("result", lost_connection);
}

bool wire_client::closed_within(unsigned ms) {
  auto end = clock_type::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  for (;;) {
    // Measured against a fixed end, so data or signals that arrive do not restart the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // End of stream or an error such as a reset counts as closed; EAGAIN and EINTR only mean
      // there is nothing to read yet.
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return true;
    } else if (r < 0 || left.count() <= 0) {
      return false;
    }
  }
}

wval wire_password_login(wire_client* c, const std::string& user, const std::string& password,
                         bool getauth, unsigned pause_ms) {
  wval d = c->call("getdigest", {});
  if (pause_ms) usleep(pause_ms * 1000);
  std::string digest = d.str_of("digest");
  std::string lowered = user;
  for (char& ch : lowered)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // The name is hashed in ASCII lower case but sent as given: for "Ann" the hash takes "ann" while
  // the username parameter stays "Ann".
  std::string pd = sha1_hex(password + sha1_hex(lowered) + digest);
  std::vector<wparam> ps = {wire_str("username", user), wire_str("digest", digest),
                            wire_str("passworddigest", pd)};
  if (getauth) ps.push_back(wire_bool("getauth", true));
  return c->call("userinfo", ps);
}
