// A raw blocking client of tarnd for tests: one connection, requests made
// with the service's own request encoder and answers read with its value
// decoder (service/wire.h), so a fault of the daemon's client cannot hide a
// fault of the service. Header-only; used by the service's unit tests and
// by end-to-end tests that talk to tarnd beside a mount.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/wire.h"

inline wparam param(const char* n, int type, std::string str, uint64_t num) {
  wparam p;
  p.name = n;
  p.type = type;
  p.str = std::move(str);
  p.num = num;
  return p;
}
inline wparam S(const char* n, const std::string& v) { return param(n, WP_STRING, v, 0); }
inline wparam N(const char* n, uint64_t v) { return param(n, WP_NUMBER, "", v); }
inline wparam B(const char* n, bool v) { return param(n, WP_BOOL, "", v); }

// The "result" a call gives when the connection was lost.
constexpr uint64_t lost_connection = 99999;

struct wire_client {
  int fd = -1;

  wire_client() = default;
  wire_client(const wire_client&) = delete;
  wire_client& operator=(const wire_client&) = delete;
  ~wire_client() {
    if (fd >= 0) close(fd);
  }

  bool connect_to(int port = 80, const char* addr = "127.0.0.1") {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool write_all(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
      ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool read_all(void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n) {
      ssize_t k = recv(fd, c, n, 0);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool send_req(const std::string& cmd, const std::vector<wparam>& params,
                const std::string* payload = nullptr) {
    std::string req;
    if (!wire_encode_request(cmd, params, payload ? static_cast<int64_t>(payload->size()) : -1,
                             &req))
      return false;
    if (payload) req += *payload;
    return write_all(req.data(), req.size());
  }
  // Reads one result; a "data" entry's bytes go to *data.
  bool recv_res(wval* out, std::string* data = nullptr) {
    uint8_t len[4];
    if (!read_all(len, 4)) return false;
    uint32_t r = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
    std::string body(r, '\0');
    if (!read_all(&body[0], r)) return false;
    if (!wire_decode_value(reinterpret_cast<const uint8_t*>(body.data()), r, out)) return false;
    const wval* d = out->get("data");
    if (d && d->kind == wval::DATA) {
      std::string bytes(d->n, '\0');
      if (!read_all(&bytes[0], d->n)) return false;
      if (data) *data = std::move(bytes);
    }
    return true;
  }
  wval call(const std::string& cmd, const std::vector<wparam>& params,
            const std::string* payload = nullptr, std::string* data = nullptr) {
    wval v = wval::hash();
    if (!send_req(cmd, params, payload) || !recv_res(&v, data)) {
      v = wval::hash();
      v.set("result", wval::num(lost_connection));
    }
    return v;
  }
  uint64_t rc(const std::string& cmd, const std::vector<wparam>& params,
              const std::string* payload = nullptr) {
    return call(cmd, params, payload).num_of("result", lost_connection);
  }
  // True when the server closed the connection.
  bool closed() {
    char b;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return recv(fd, &b, 1, 0) == 0;
  }
  // Logs in with a token. The "result".
  uint64_t login(const std::string& token) { return rc("userinfo", {S("auth", token)}); }
};
