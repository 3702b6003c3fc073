// A blocking client of the service's binary protocol on one plain TCP
// connection, built on the service's own request encoder and value decoder
// (service/wire.h): for tests that speak to tarnd byte by byte, from a
// chosen source address, and watch how it answers or hangs up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/wire.h"

wparam wire_str(const char* name, const std::string& v);
wparam wire_num(const char* name, uint64_t v);
wparam wire_bool(const char* name, bool v);

// The "result" of a call whose connection was lost.
constexpr uint64_t lost_connection = 99999;

struct wire_client {
  int fd = -1;

  wire_client() = default;
  wire_client(const wire_client&) = delete;
  wire_client& operator=(const wire_client&) = delete;
  ~wire_client();

  // Connects to 127.0.0.1:port, from the local address `from` (e.g.
  // "127.0.0.2") when it is not null. false when the connect fails.
  bool connect_to(int port = 80, const char* from = nullptr);
  void close_now();

  bool write_all(const void* p, size_t n);
  bool read_all(void* p, size_t n);
  bool send_req(const std::string& cmd, const std::vector<wparam>& params,
                const std::string* payload = nullptr);
  // Reads one result; the bytes of a "data" entry go to *data.
  bool recv_res(wval* out, std::string* data = nullptr);
  // A request and its result; "result" lost_connection when the connection is lost.
  wval call(const std::string& cmd, const std::vector<wparam>& params,
            const std::string* payload = nullptr, std::string* data = nullptr);
  uint64_t rc(const std::string& cmd, const std::vector<wparam>& params,
              const std::string* payload = nullptr);
  // Logs in with a token: the "result".
  uint64_t login(const std::string& token) { return rc("userinfo", {wire_str("auth", token)}); }
  // True when the server closes the connection within ms milliseconds
  // (whatever it still sends first is read and dropped).
  bool closed_within(unsigned ms);
};

// The login of a password client: "getdigest", then (pause_ms later)
// "userinfo" with the password digest. The answer of "userinfo".
wval wire_password_login(wire_client* c, const std::string& user, const std::string& password,
                         bool getauth = true, unsigned pause_ms = 0);
