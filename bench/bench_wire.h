// What the benchmarks that talk to tarnd directly share: reading a number
// out of an answer, and a new connection logged in with a token.
#pragma once

#include <cstdint>
#include <string>

#include "lib/binapi/binapi.h"

// The number `key` of answer r, or ~0 when r or the number is missing.
inline uint64_t num_of(const api_result* r, const char* key) {
  const api_result* v = r ? find_res_quiet(r, key) : nullptr;
  return v && v->type == API_NUMBER ? v->value.num : ~0ull;
}

// A new connection (over TLS with `tls`) logged in with token; none when the
// connection or the login fails.
inline api_socket* bench_login(const std::string& token, bool tls = false) {
  api_socket* s = tls ? api_connect_ssl() : api_connect();
  if (!s) return nullptr;
  api_param p[] = {P_STR("auth", token.data(), token.size())};
  api_result* r = do_send_command(s, API_CMD("userinfo"), p, 1, API_NO_PAYLOAD, 1);
  bool ok = num_of(r, "result") == 0;
  api_free_result(r);
  if (!ok) {
    api_close(s);
    return nullptr;
  }
  return s;
}
