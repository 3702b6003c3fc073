// The wire client: request encoding and result decoding as tables of cases,
// whole-buffer and timed I/O over socket pairs, readiness, and plain and TLS
// connections to the scripted peer (TLS with certificates made at test time
// and trusted through SSL_CERT_FILE), including one reader and one writer
// on one TLS connection at the same time.
#include "lib/binapi/binapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.h"
#include "tests/mount_fixture.h"
#include "tests/peer_script.h"

namespace {

// ---- Helpers ----------------------------------------------------------------

// Bytes from a compact notation: hex bytes and 'text' (no blanks inside),
// separated by blanks: "10 6A 'result' C8 FF".
std::vector<uint8_t> bytes(const std::string& notation) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < notation.size()) {
    if (notation[i] == ' ') {
      i++;
      continue;
    }
    if (notation[i] == '\'') {
      size_t end = notation.find('\'', i + 1);
      out.insert(out.end(), notation.begin() + i + 1, notation.begin() + end);
      i = end + 1;
      continue;
    }
    out.push_back(static_cast<uint8_t>(strtoul(notation.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// A decoded result as text: "str", 12, true, data(5), [..], {"k":v,..}.
std::string render(const api_result* r) {
  if (!r) return "none";
  switch (r->type) {
    case API_STRING:
      return "\"" + std::string(r->value.str, r->length) + "\"";
    case API_NUMBER:
      return std::to_string(r->value.num);
    case API_BOOL:
      return r->value.num ? "true" : "false";
    case API_DATA:
      return "data(" + std::to_string(r->value.num) + ")";
    case API_ARRAY: {
      std::string s = "[";
      for (uint32_t i = 0; i < r->length; i++) s += (i ? "," : "") + render(r->value.array[i]);
      return s + "]";
    }
    case API_HASH: {
      std::string s = "{";
      for (uint32_t i = 0; i < r->length; i++)
        s += std::string(i ? "," : "") + "\"" + r->value.hash[i].key + "\":" + render(r->value.hash[i].value);
      return s + "}";
    }
  }
  return "?";
}

api_result* decode(const std::vector<uint8_t>& b) { return api_decode_result(b.data(), b.size()); }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string log_text() { return read_file(TARN_LOG_PATH); }

// Waits up to 10 s for the log to contain `text`.
bool log_has(const std::string& text) {
  for (int i = 0; i < 1000; i++) {
    if (log_text().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// An api_socket around one end of a socket pair; the test keeps the other.
struct pair_conn {
  api_socket* s = nullptr;
  int peer = -1;
  pair_conn() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    s = api_placeholder();
    s->fd = sv[0];
    peer = sv[1];
  }
  ~pair_conn() {
    api_close(s);
    if (peer >= 0) close(peer);
  }
  // Bytes waiting at the test's end, without blocking.
  std::string drain() {
    std::string out;
    char b[65536];
    ssize_t n;
    while ((n = recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0) out.append(b, static_cast<size_t>(n));
    return out;
  }
};

double thread_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- Request encoding ---------------------------------------------------------

struct encode_case {
  const char* name;
  std::string cmd;
  std::vector<api_param> params;
  uint64_t datalen;
  std::string want;  // bytes(), or "" for "refused"
};

TEST(Encode, Table) {
  std::string long_cmd(128, 'c'), max_cmd(127, 'c');
  const encode_case cases[] = {
      {"nop", "nop", {}, API_NO_PAYLOAD, "05 00 03 'nop' 00"},
      {"file_close fd=5", "file_close", {P_NUM("fd", 5)}, API_NO_PAYLOAD,
       "17 00 0A 'file_close' 01 42 'fd' 05 00 00 00 00 00 00 00"},
      {"payload bit and length", "file_pwrite", {P_NUM("fd", 1)}, 4096,
       "20 00 8B 00 10 00 00 00 00 00 00 'file_pwrite' 01 42 'fd' 01 00 00 00 00 00 00 00"},
      {"zero-length payload still sets the bit", "w", {}, 0, "0B 00 81 00 00 00 00 00 00 00 00 'w' 00"},
      {"string and booleans", "c", {P_STR("name", "ab", 2), P_BOOL("t", 1), P_BOOL("f", 0)}, API_NO_PAYLOAD,
       "14 00 01 'c' 03 04 'name' 02 00 00 00 'ab' 81 't' 01 81 'f' 00"},
      {"boolean keeps only bit 0", "c", {api_param{API_PARAM_BOOL, 1, 0, "b", {.num = 6}}}, API_NO_PAYLOAD,
       "06 00 01 'c' 01 81 'b' 00"},
      {"empty string value", "c", {P_STR("s", "", 0)}, API_NO_PAYLOAD, "09 00 01 'c' 01 01 's' 00 00 00 00"},
      {"name of 63 bytes passes", "c",
       {api_param{API_PARAM_NUMBER, 63, 0, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", {.num = 0}}},
       API_NO_PAYLOAD, ""},  // checked below by size only
      {"name of 64 bytes is refused", "c",
       {api_param{API_PARAM_NUMBER, 64, 0, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", {.num = 0}}},
       API_NO_PAYLOAD, ""},
      {"unknown type is refused", "c", {api_param{3, 1, 0, "x", {.num = 0}}}, API_NO_PAYLOAD, ""},
      {"command of 128 bytes is refused", long_cmd, {}, API_NO_PAYLOAD, ""},
  };
  for (const auto& c : cases) {
    uint8_t buf[1024];
    size_t n = api_encode_request(buf, sizeof buf, c.cmd.data(), c.cmd.size(), c.params.data(), c.params.size(),
                                  c.datalen);
    std::string name = c.name;
    if (name == "name of 63 bytes passes") {
      EXPECT_EQ(n, 2u + 1 + 1 + 1 + 1 + 63 + 8) << name;
      EXPECT_EQ(buf[5], 64 + 63) << name;
      continue;
    }
    if (c.want.empty()) {
      EXPECT_EQ(n, 0u) << name;
      continue;
    }
    std::vector<uint8_t> want = bytes(c.want);
    EXPECT_EQ(hex(buf, n), hex(want.data(), want.size())) << name;
  }
  // A command name of 127 bytes is the longest.
  uint8_t buf[256];
  EXPECT_EQ(api_encode_request(buf, sizeof buf, max_cmd.data(), 127, nullptr, 0, API_NO_PAYLOAD), 131u);
  EXPECT_EQ(buf[2], 127);
  // 255 parameters pass, 256 do not.
  std::vector<api_param> many(256, P_BOOL("b", 1));
  std::vector<uint8_t> big(70000);
  EXPECT_EQ(api_encode_request(big.data(), big.size(), "c", 1, many.data(), 255, API_NO_PAYLOAD), 2u + 3 + 255 * 3);
  EXPECT_EQ(api_encode_request(big.data(), big.size(), "c", 1, many.data(), 256, API_NO_PAYLOAD), 0u);
  // A buffer one byte short is refused.
  EXPECT_EQ(api_encode_request(buf, 6, "nop", 3, nullptr, 0, API_NO_PAYLOAD), 0u);
  EXPECT_EQ(api_encode_request(buf, 7, "nop", 3, nullptr, 0, API_NO_PAYLOAD), 7u);
}

// L = N + 2 + (name + 5 + value) for one string parameter: with "x" and the
// name "s", L = 9 + value length.
TEST(Encode, LengthLimitAndNothingSentWhenRefused) {
  pair_conn pc;
  std::string value(65527, 'v');
  api_param over[] = {P_STR("s", value.data(), 65527)};  // L = 65536
  EXPECT_EQ(do_send_command(pc.s, API_CMD("x"), over, 1, API_NO_PAYLOAD, 0), nullptr);
  EXPECT_EQ(pc.drain(), "");

  api_param fits[] = {P_STR("s", value.data(), 65526)};  // L = 65535
  std::string got;
  std::thread reader([&] {
    char b[65536];
    while (got.size() < 65537) {
      ssize_t n = recv(pc.peer, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(do_send_command(pc.s, API_CMD("x"), fits, 1, API_NO_PAYLOAD, 0), API_SENT);
  reader.join();
  ASSERT_EQ(got.size(), 65537u);
  EXPECT_EQ(static_cast<uint8_t>(got[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(got[1]), 0xFF);
  // The connection is still usable after the refusal.
  EXPECT_EQ(do_send_command(pc.s, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 0), API_SENT);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(pc.drain().data()), 7), "05 00 03 6E 6F 70 00");
}

TEST(Encode, SendWithResultReadsTheAnswer) {
  pair_conn pc;
  std::vector<uint8_t> answer = bytes("0A 00 00 00 10 6A 'result' C8 FF");
  ASSERT_EQ(write(pc.peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  api_result* r = do_send_command(pc.s, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 1);
  EXPECT_EQ(render(r), "{\"result\":0}");
  api_free_result(r);
  // A failed write gives none.
  close(pc.peer);
  pc.peer = -1;
  EXPECT_EQ(do_send_command(pc.s, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 1), nullptr);
  api_socket* ph = api_placeholder();
  EXPECT_EQ(do_send_command(ph, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 0), nullptr);
  api_close(ph);
}

// ---- Result decoding --------------------------------------------------------

struct decode_case {
  const char* name;
  const char* in;
  const char* want;  // render(), or "none" for malformed
};

const decode_case decode_cases[] = {
    // The examples.
    {"empty hash", "10 FF", "{}"},
    {"result = 0", "10 6A 'result' C8 FF", "{\"result\":0}"},
    {"key and value share a node", "10 65 'a' 96 FF", "{\"a\":\"a\"}"},
    {"number tag 10", "0A 01 02 03", "197121"},
    {"non-string key dropped", "10 CD 65 'v' 65 'k' C9 FF", "{\"k\":1}"},
    {"trailing bytes ignored", "10 FF 00 FF 55", "{}"},
    // Each tag class.
    {"long string, 1-byte length", "00 03 'abc'", "\"abc\""},
    {"long string, 2-byte length", "01 03 00 'abc'", "\"abc\""},
    {"long string, 3-byte length", "02 03 00 00 'abc'", "\"abc\""},
    {"long string, 4-byte length", "03 03 00 00 00 'abc'", "\"abc\""},
    {"long string of 0 bytes", "00 00", "\"\""},
    {"short string of 0 bytes", "64", "\"\""},
    {"short string of 49 bytes", "95 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'",
     "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
    {"long references 4..7", "11 65 'x' 04 00 05 00 00 06 00 00 00 07 00 00 00 00 FF", "[\"x\",\"x\",\"x\",\"x\",\"x\"]"},
    {"short reference 150 + i", "11 65 'a' 65 'b' 97 96 FF", "[\"a\",\"b\",\"b\",\"a\"]"},
    {"numbers of 1..8 bytes", "11 08 FF 09 01 01 0B 01 02 03 04 0F FF FF FF FF FF FF FF FF FF",
     "[255,257,67305985,18446744073709551615]"},
    {"small numbers 200 and 219", "11 C8 DB FF", "[0,19]"},
    {"booleans", "11 12 13 FF", "[false,true]"},
    {"data", "10 64 14 00 10 00 00 00 00 00 00 FF", "{\"\":data(4096)}"},
    {"nested containers", "10 65 'a' 11 10 FF 11 FF FF 65 'b' 10 65 'c' 13 FF FF",
     "{\"a\":[{},[]],\"b\":{\"c\":true}}"},
    {"array, hash and boolean keys dropped", "10 11 FF C8 10 FF C9 13 CA 65 'k' CB FF", "{\"k\":3}"},
    {"reference as key", "10 65 'k' C8 96 C9 FF", "{\"k\":0,\"k\":1}"},
    {"keys with the same text are kept in order", "10 65 'k' C8 65 'k' C9 FF", "{\"k\":0,\"k\":1}"},
    // Malformed.
    {"R of 0", "", "none"},
    {"reference before any string", "96", "none"},
    {"reference to the string not yet seen", "11 65 'a' 97 FF", "none"},
    {"long reference out of range", "11 65 'a' 04 01 FF", "none"},
    {"hash without end byte", "10 6A 'result' C8", "none"},
    {"array without end byte", "11 C8 C9", "none"},
    {"hash value missing before the end", "10 65 'a' FF", "none"},
    {"invalid tag 21", "15", "none"},
    {"invalid tag 99", "63", "none"},
    {"invalid tag 220", "DC", "none"},
    {"invalid tag 255 as root", "FF", "none"},
    {"invalid tag inside a hash", "10 65 'a' 50 FF", "none"},
    {"string length past the end", "00 05 'abc'", "none"},
    {"short string past the end", "6A 'abc'", "none"},
    {"length field past the end", "03 01 00", "none"},
    {"number past the end", "0F 01 02 03", "none"},
    {"data length past the end", "14 00 00 00", "none"},
    {"reference index past the end", "11 65 'a' 07 00 FF", "none"},
    {"huge string length", "03 FF FF FF FF 'a'", "none"},
};

TEST(Decode, Table) {
  for (const auto& c : decode_cases) {
    std::vector<uint8_t> in = bytes(c.in);
    api_result* r = decode(in);
    EXPECT_EQ(render(r), c.want) << c.name;
    api_free_result(r);
  }
}

TEST(Decode, SharedNodesAndBooleans) {
  // A hash whose value references its key: both are the same node.
  std::vector<uint8_t> in = bytes("10 65 'a' 96 FF");
  api_result* r = decode(in);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->type, API_HASH);
  ASSERT_EQ(r->length, 1u);
  EXPECT_EQ(r->value.hash[0].key, r->value.hash[0].value->value.str);
  api_free_result(r);

  // Every boolean is one of the two shared nodes; a boolean root is one of
  // them too and freeing it is harmless.
  in = bytes("11 13 12 13 FF");
  r = decode(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.array[0], &BOOL_TRUE);
  EXPECT_EQ(r->value.array[1], &BOOL_FALSE);
  EXPECT_EQ(r->value.array[2], &BOOL_TRUE);
  api_free_result(r);
  in = bytes("13");
  EXPECT_EQ(decode(in), &BOOL_TRUE);
  in = bytes("12 FF");
  EXPECT_EQ(decode(in), &BOOL_FALSE);
  api_free_result(&BOOL_TRUE);
  EXPECT_EQ(BOOL_TRUE.value.num, 1u);

  // Text is zero-terminated even with bytes after it in the input, and may
  // hold zero bytes of its own.
  in = bytes("66 61 00 C8");
  r = decode(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->length, 2u);
  EXPECT_EQ(r->value.str[0], 'a');
  EXPECT_EQ(r->value.str[1], 0);
  EXPECT_EQ(r->value.str[2], 0);
  api_free_result(r);
}

TEST(Decode, ReferenceToStringFortyNineAndManyStrings) {
  // 50 strings, then references with tag 199 (index 49) and with a 2-byte
  // long reference to index 300 of 301 strings.
  std::vector<uint8_t> in = {0x11};
  for (int i = 0; i < 50; i++) in.insert(in.end(), {0x65, static_cast<uint8_t>('A' + i % 26)});
  in.push_back(199);
  in.push_back(0xFF);
  api_result* r = decode(in);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->length, 51u);
  EXPECT_EQ(r->value.array[50], r->value.array[49]);
  api_free_result(r);

  in = {0x11};
  for (int i = 0; i < 301; i++) in.insert(in.end(), {0x64});
  in.insert(in.end(), {0x06, 0x2C, 0x01, 0x00, 0xFF});  // 3-byte index 300
  r = decode(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.array[301], r->value.array[300]);
  api_free_result(r);
  in[in.size() - 4] = 0x2D;  // index 301: not yet seen
  EXPECT_EQ(decode(in), nullptr);
}

TEST(Decode, DepthLimit) {
  auto nested = [](int depth) {
    std::vector<uint8_t> v(depth, 0x11);
    v.insert(v.end(), depth, 0xFF);
    return v;
  };
  api_result* r = decode(nested(64));
  EXPECT_NE(r, nullptr);
  api_free_result(r);
  EXPECT_EQ(decode(nested(65)), nullptr);
  EXPECT_EQ(decode(nested(100000)), nullptr);  // no stack exhaustion
}

TEST(Decode, LargeArraysGrowPastTheirFirstRoom) {
  // More items than any first guess: 5000 small numbers and 3000 pairs.
  std::vector<uint8_t> in = {0x11};
  for (int i = 0; i < 5000; i++) in.push_back(static_cast<uint8_t>(200 + i % 20));
  in.push_back(0xFF);
  api_result* r = decode(in);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->length, 5000u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(r->value.array[i]->value.num, static_cast<uint64_t>(i % 20));
  api_free_result(r);

  in = {0x10, 0x65, 'k'};
  in.push_back(0xC8);
  for (int i = 1; i < 3000; i++) in.insert(in.end(), {0x96, static_cast<uint8_t>(200 + i % 20)});
  in.push_back(0xFF);
  r = decode(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->length, 3000u);
  api_free_result(r);
}

TEST(GetResult, ReadsLengthThenValue) {
  pair_conn pc;
  struct {
    const char* name;
    const char* wire;
    const char* want;
  } cases[] = {
      {"hash", "0A 00 00 00 10 6A 'result' C8 FF", "{\"result\":0}"},
      {"R of 0", "00 00 00 00", "none"},
      {"malformed value", "02 00 00 00 10 6A", "none"},
      {"too long to accept", "00 00 00 40", "none"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> w = bytes(c.wire);
    ASSERT_EQ(write(pc.peer, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    api_result* r = get_result(pc.s);
    EXPECT_EQ(render(r), c.want) << c.name;
    api_free_result(r);
    pc.drain();
    char junk[64];
    while (recv(pc.s->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
  }
  // A short read gives none.
  std::vector<uint8_t> w = bytes("0A 00 00 00 10 6A");
  ASSERT_EQ(write(pc.peer, w.data(), w.size()), static_cast<ssize_t>(w.size()));
  shutdown(pc.peer, SHUT_WR);
  EXPECT_EQ(get_result(pc.s), nullptr);
}

TEST(FindRes, LookupAndLogUnderTheCaller) {
  std::vector<uint8_t> in = bytes("10 6A 'result' C8 64 C9 64 CA FF");
  api_result* r = decode(in);
  ASSERT_NE(r, nullptr);
  api_result* v = find_res(r, "result");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->value.num, 0u);
  v = find_res(r, "");  // the first of two pairs with the same key
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->value.num, 1u);
  EXPECT_EQ(find_res_quiet(r, "missing-quietly"), nullptr);
  EXPECT_EQ(find_res(r, "missing-key-1"), nullptr);
  api_free_result(r);

  in = bytes("11 6A 'result' FF");
  r = decode(in);
  EXPECT_EQ(find_res_binapi(r, "missing-key-2"), nullptr);  // an array has no keys
  api_free_result(r);
  EXPECT_EQ(find_res(nullptr, "missing-key-3"), nullptr);

  std::string log = log_text();
  EXPECT_NE(log.find("ERROR: tarn:"), std::string::npos);
  EXPECT_NE(log.find("(function TestBody): find_res could not find key missing-key-1\n"), std::string::npos);
  EXPECT_NE(log.find("lib/binapi:"), std::string::npos);
  EXPECT_NE(log.find("find_res could not find key missing-key-2\n"), std::string::npos);
  EXPECT_NE(log.find("find_res could not find key missing-key-3\n"), std::string::npos);
  EXPECT_EQ(log.find("missing-quietly"), std::string::npos);
}

// ---- Whole-buffer and timed I/O on plain sockets ------------------------------

TEST(PlainIO, WriteallAndReadallMoveEveryByte) {
  pair_conn pc;
  std::string data(4 << 20, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::string got(data.size(), 0);
  int peer = pc.peer;
  // The test's end echoes everything back.
  std::thread echo([&] {
    char b[65536];
    size_t total = 0;
    while (total < data.size()) {
      ssize_t n = recv(peer, b, sizeof b, 0);
      if (n <= 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = send(peer, b + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      total += static_cast<size_t>(n);
    }
  });
  ssize_t rd = -2;
  std::thread reader([&] { rd = readall(pc.s, got.data(), got.size()); });
  EXPECT_EQ(writeall(pc.s, data.data(), data.size()), 0);
  reader.join();
  echo.join();
  EXPECT_EQ(rd, static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(readall(pc.s, got.data(), 0), 0);
  EXPECT_EQ(writeall(pc.s, data.data(), 0), 0);
  EXPECT_EQ(hasdata(pc.s), 0u);
}

TEST(PlainIO, PeerCloseAndFailedSendAreReported) {
  pair_conn pc;
  ASSERT_EQ(write(pc.peer, "ab", 2), 2);
  close(pc.peer);
  pc.peer = -1;
  char b[4];
  EXPECT_EQ(readall(pc.s, b, 4), -1);
  EXPECT_TRUE(log_has("(function readallfd): remote end closed connection"));
  EXPECT_EQ(writeall(pc.s, "xyz", 3), -1);
  EXPECT_TRUE(log_has("(function writeallfd): send failed: Broken pipe, 32"));
  api_socket* ph = api_placeholder();
  EXPECT_EQ(writeall(ph, "x", 1), -1);
  EXPECT_EQ(readall(ph, b, 1), -1);
  EXPECT_EQ(hasdata(ph), 0u);
  api_close(ph);
}

TEST(PlainIO, FullNonBlockingSocketMakesTheWriterWaitNotSpin) {
  pair_conn pc;
  int fl = fcntl(pc.s->fd, F_GETFL);
  ASSERT_EQ(fcntl(pc.s->fd, F_SETFL, fl | O_NONBLOCK), 0);
  std::string data(8 << 20, 'w');
  std::atomic<bool> done{false};
  double cpu = 0;
  int rc = -2;
  std::thread writer([&] {
    double t0 = thread_cpu_seconds();
    rc = writeall(pc.s, data.data(), data.size());
    cpu = thread_cpu_seconds() - t0;
    done = true;
  });
  // Let the writer meet the full socket and stay there for a while.
  usleep(800000);
  EXPECT_FALSE(done.load());
  std::string got;
  char b[65536];
  while (got.size() < data.size()) {
    ssize_t n = recv(pc.peer, b, sizeof b, 0);
    ASSERT_GT(n, 0);
    got.append(b, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == data);
  // A spinning writer would have burnt the whole wait.
  EXPECT_LT(cpu, 0.4);
}

// A peer that stops reading: the writer gives up once nothing has moved for
// the stall limit, and the connection takes no further bytes (they would be
// read as the rest of the cut request).
TEST(PlainIO, AWriteThatMakesNoProgressGivesUpAndTheConnectionTakesNoMore) {
  pair_conn pc;
  int saved = api_limits.write_stall_ms.exchange(300);
  std::string data(16 << 20, 'w');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(writeall(pc.s, data.data(), data.size()), -1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.25);
  EXPECT_LT(secs, 3.0);
  EXPECT_TRUE(log_has("(function writeallfd): send timed out: no progress for 300 ms"));
  size_t got = pc.drain().size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, data.size());
  EXPECT_EQ(writeall(pc.s, "x", 1), -1);
  EXPECT_EQ(do_send_command(pc.s, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 0), nullptr);
  EXPECT_EQ(pc.drain(), "");
  api_limits.write_stall_ms = saved;
}

TEST(TimedIO, GetResultTimeoutGivesUpOnAnAnswerThatStops) {
  pair_conn pc;
  // R = 10, then two of its bytes, then silence.
  ASSERT_EQ(write(pc.peer, "\x0a\x00\x00\x00\x10\x6a", 6), 6);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get_result_timeout(pc.s, 1), nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 5.0);
  // A whole answer is read as get_result reads it.
  std::vector<uint8_t> ok = bytes("02 00 00 00 10 FF");
  pair_conn pc2;
  ASSERT_EQ(write(pc2.peer, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
  api_result* r = get_result_timeout(pc2.s, 1);
  EXPECT_EQ(render(r), "{}");
  api_free_result(r);
}

TEST(TimedIO, ReadallTimeoutGivesUpAfterAPause) {
  pair_conn pc;
  ASSERT_EQ(write(pc.peer, "ab", 2), 2);
  char b[4];
  EXPECT_EQ(readall_timeout(pc.s, b, 4, 1), -1);
  EXPECT_TRUE(log_has("(function readallfd_timeout): read timedout, 1 sec"));
  EXPECT_EQ(readall_timeout(pc.s, b, 0, 1), 0);
}

TEST(TimedIO, ReadallTimeoutLimitsEachPauseNotTheWhole) {
  pair_conn pc;
  // Four pieces, 400 ms apart, under a 1-second limit: 1.2 s in all.
  std::thread w([&] {
    for (int i = 0; i < 4; i++) {
      if (i) usleep(400000);
      ASSERT_EQ(write(pc.peer, &"abcd"[i], 1), 1);
    }
  });
  char b[4];
  EXPECT_EQ(readall_timeout(pc.s, b, 4, 1), 4);
  w.join();
  EXPECT_EQ(std::string(b, 4), "abcd");
  close(pc.peer);
  pc.peer = -1;
  EXPECT_EQ(readall_timeout(pc.s, b, 1, 5), -1);
  EXPECT_TRUE(log_has("(function readallfd_timeout): remote end closed connection"));
}

TEST(Ready, ReadReadyChoosesTheFirstReadable) {
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  pair_conn pc;
  int fds[2] = {pfd[0], pc.s->fd};
  timeval tv = {0, 100000};
  EXPECT_EQ(ready_read(2, fds, &tv), -1);  // nothing readable: time limit

  ASSERT_EQ(write(pc.peer, "s", 1), 1);
  tv = {1, 0};
  EXPECT_EQ(ready_read(2, fds, &tv), 1);
  ASSERT_EQ(write(pfd[1], "p", 1), 1);
  EXPECT_EQ(ready_read(2, fds, &tv), 0);  // both readable: the first wins

  // A placeholder's descriptor -1 is never ready and does not fail the wait.
  int with_none[2] = {-1, pc.s->fd};
  EXPECT_EQ(ready_read(2, with_none, &tv), 1);

  // No time limit: waits until a descriptor becomes readable.
  int only_pipe_fd[1] = {pfd[0]};
  char c;
  ASSERT_EQ(read(pfd[0], &c, 1), 1);
  std::thread later([&] {
    usleep(200000);
    ASSERT_EQ(write(pfd[1], "q", 1), 1);
  });
  EXPECT_EQ(ready_read(1, only_pipe_fd, nullptr), 0);
  later.join();

  // A peer that hung up counts as readable (the read then reports it).
  close(pc.peer);
  pc.peer = -1;
  int sock_only[1] = {pc.s->fd};
  EXPECT_EQ(ready_read(1, sock_only, &tv), 0);
  close(pfd[0]);
  close(pfd[1]);
}

// ---- Connections to the scripted peer ------------------------------------------

// Certificates made once per test process: "localhost" trusted, another host
// name trusted, and "localhost" from nobody the client trusts.
struct tls_files {
  std::string good_cert, good_key, other_cert, other_key, rogue_cert, rogue_key, trust;
};
tls_files tls;

bool make_cert(const std::string& dir, const std::string& name, const std::string& host) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                    host + " -addext subjectAltName=DNS:" + host + " -keyout " + dir + "/" + name +
                    ".key -out " + dir + "/" + name + ".pem 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/binapi-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    ASSERT_TRUE(make_cert(d, "good", "localhost"));
    ASSERT_TRUE(make_cert(d, "other", "other.example"));
    ASSERT_TRUE(make_cert(d, "rogue", "localhost"));
    tls = {d + "/good.pem",  d + "/good.key",  d + "/other.pem", d + "/other.key",
           d + "/rogue.pem", d + "/rogue.key", d + "/trust.pem"};
    std::ofstream(tls.trust) << read_file(tls.good_cert) << read_file(tls.other_cert);
    // The client context takes the trust store once, at the first TLS
    // connection; this is before any.
    setenv("SSL_CERT_FILE", tls.trust.c_str(), 1);
  }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

bool host_is_localhost() { return strcmp(TARN_API_HOST, "localhost") == 0; }

// Answers "echo" with its "n" (and its payload, as data, when it had one);
// "half" announces 1000 payload bytes and sends 10; "two" sends two results
// in one write, "two_writes" in two; anything else gets result 0.
void echo_handler(peer_conn* c, const peer_request& req) {
  peer_value v = peer_answer(req);
  if (req.cmd == "echo") {
    v.set("n", peer_value::num(req.num("n")));
    if (req.has_payload) {
      v.set("data", peer_value::data(req.payload.size()));
      peer_conn_ops::send(c, v, req.payload);
      return;
    }
  } else if (req.cmd == "half") {
    v.set("data", peer_value::data(1000));
    peer_conn_ops::send(c, v, std::string(10, 'h'));
    return;
  } else if (req.cmd == "two") {
    std::vector<uint8_t> a = peer_encode(peer_answer(req, 1)), b = peer_encode(peer_answer(req, 2));
    a.insert(a.end(), b.begin(), b.end());
    peer_conn_ops::send_raw(c, a.data(), a.size());
    return;
  } else if (req.cmd == "two_writes") {  // over TLS: two records
    peer_conn_ops::send(c, peer_answer(req, 1));
    peer_conn_ops::send(c, peer_answer(req, 2));
    return;
  } else if (req.cmd == "stall") {
    usleep(static_cast<useconds_t>(req.num("ms")) * 1000);
  }
  peer_conn_ops::send(c, v);
}

uint64_t num_of(const api_result* r, const char* key) {
  const api_result* v = find_res_quiet(r, key);
  return v && v->type == API_NUMBER ? v->value.num : ~0ull;
}

// One request and its answer, with a payload echoed back through data.
void round_trip(api_socket* s, uint64_t n, const std::string& payload) {
  api_param p[] = {P_NUM("n", n)};
  api_result* r = do_send_command(s, API_CMD("echo"), p, 1, payload.empty() ? API_NO_PAYLOAD : payload.size(), 0);
  ASSERT_EQ(r, API_SENT);
  if (!payload.empty()) {
    ASSERT_EQ(writeall(s, payload.data(), payload.size()), 0);
  }
  r = get_result(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(num_of(r, "result"), 0u);
  EXPECT_EQ(num_of(r, "n"), n);
  const api_result* d = find_res_quiet(r, "data");
  if (!payload.empty()) {
    ASSERT_TRUE(d && d->type == API_DATA);
    std::string back(d->value.num, 0);
    EXPECT_EQ(readall_timeout(s, back.data(), back.size(), 15), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == payload);
  }
  api_free_result(r);
}

TEST(Connect, NothingListeningGivesNone) {
  if (!host_is_localhost()) GTEST_SKIP() << "needs the API host localhost";
  EXPECT_EQ(api_connect(), nullptr);
  EXPECT_EQ(api_connect_ssl(), nullptr);
}

// A network that drops every packet (the loopback down) and a listener that
// never speaks TLS: a connect and a handshake each end within the connect
// limit instead of the kernel's SYN retries or for ever.
TEST(Connect, DeadNetworkAndSilentPeerEndWithinTheConnectLimit) {
  if (!host_is_localhost()) GTEST_SKIP() << "needs the API host localhost";
  int saved = api_limits.connect_ms.exchange(500);
  auto timed = [](api_socket* (*connect_fn)()) {
    auto t0 = std::chrono::steady_clock::now();
    api_socket* s = connect_fn();
    EXPECT_EQ(s, nullptr);
    if (s) api_close(s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  ASSERT_TRUE(set_loopback(false));
  double plain = timed(api_connect);
  double tls = timed(api_connect_ssl);
  ASSERT_TRUE(set_loopback(true));
  EXPECT_GE(plain, 0.4);
  EXPECT_LT(plain, 2.0);
  EXPECT_GE(tls, 0.4);
  EXPECT_LT(tls, 2.0);

  // Accepted by the kernel, never answered: the handshake is what waits.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 8), 0);
  double silent = timed(api_connect_ssl);
  EXPECT_GE(silent, 0.4);
  EXPECT_LT(silent, 2.0);
  EXPECT_TRUE(log_has("SSL handshake timed out"));
  close(l);
  api_limits.connect_ms = saved;
}

TEST(Connect, PlainRequestsAndPayloads) {
  if (!host_is_localhost()) GTEST_SKIP() << "needs the API host localhost";
  peer_server* p = peer_start({80, "", ""}, echo_handler);
  ASSERT_NE(p, nullptr);
  api_socket* s = api_connect();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ssl, nullptr);
  int on = 0, idle = 0;
  socklen_t l = sizeof on;
  getsockopt(s->fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
  l = sizeof idle;
  getsockopt(s->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 1);
  round_trip(s, 7, "");
  round_trip(s, 8, std::string(300000, 'p'));
  std::vector<peer_request> reqs = peer_requests(p);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].payload.size(), 300000u);
  peer_drop_all(p);
  char b[4];
  EXPECT_EQ(readall(s, b, 4), -1);
  api_close(s);
  peer_stop(p);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_is_localhost()) GTEST_SKIP() << "needs the API host localhost";
  }
  peer_server* start(const std::string& cert, const std::string& key) {
    peer_server* p = peer_start({443, cert, key}, echo_handler);
    EXPECT_NE(p, nullptr);
    return p;
  }
};

TEST_F(Tls, VerifiedConnectionCarriesRequestsAndPayloads) {
  peer_server* p = start(tls.good_cert, tls.good_key);
  api_socket* s = api_connect_ssl();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->ssl, nullptr);
  EXPECT_TRUE(fcntl(s->fd, F_GETFL) & O_NONBLOCK);
  round_trip(s, 1, "");
  round_trip(s, 2, std::string(1 << 20, 'z'));
  round_trip(s, 3, "tiny");
  // TLS holds bytes that a socket wait does not see: the rest of a record
  // decrypted, or whole records read ahead and not yet decrypted.
  for (const char* cmd : {"two", "two_writes"}) {
    ASSERT_EQ(do_send_command(s, cmd, strlen(cmd), nullptr, 0, API_NO_PAYLOAD, 0), API_SENT);
    usleep(100000);  // both records are there before the first read
    api_result* r = get_result(s);
    EXPECT_EQ(num_of(r, "result"), 1u);
    api_free_result(r);
    EXPECT_GT(hasdata(s), 0u) << cmd;
    int fd = s->fd;
    timeval tv = {0, 100000};
    EXPECT_EQ(ready_read(1, &fd, &tv), -1) << cmd;
    r = get_result(s);
    EXPECT_EQ(num_of(r, "result"), 2u);
    api_free_result(r);
    EXPECT_EQ(hasdata(s), 0u);
  }
  api_close(s);
  peer_stop(p);
}

TEST_F(Tls, UntrustedOrWrongHostCertificateIsRefused) {
  for (const auto& c : {std::pair{tls.rogue_cert, tls.rogue_key}, std::pair{tls.other_cert, tls.other_key}}) {
    peer_server* p = start(c.first, c.second);
    EXPECT_EQ(api_connect_ssl(), nullptr) << c.first;
    peer_stop(p);
  }
  EXPECT_TRUE(log_has("SSL certificate refused"));
}

TEST_F(Tls, ReadallTimeoutGivesUpAndSocketStaysNonBlocking) {
  peer_server* p = start(tls.good_cert, tls.good_key);
  api_socket* s = api_connect_ssl();
  ASSERT_NE(s, nullptr);
  api_result* r = do_send_command(s, API_CMD("half"), nullptr, 0, API_NO_PAYLOAD, 1);
  const api_result* d = find_res_quiet(r, "data");
  ASSERT_TRUE(d && d->type == API_DATA);
  std::string b(d->value.num, 0);
  api_free_result(r);
  EXPECT_EQ(readall_timeout(s, b.data(), b.size(), 1), -1);
  EXPECT_TRUE(log_has("(function readallssl_timeout): read timedout, 1 sec"));
  EXPECT_EQ(b.substr(0, 10), std::string(10, 'h'));
  EXPECT_TRUE(fcntl(s->fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(readall_timeout(s, b.data(), 0, 1), 0);
  peer_drop_all(p);
  EXPECT_EQ(readall(s, b.data(), 1), -1);
  EXPECT_TRUE(log_has("(function readallssl): SSL error"));
  api_close(s);
  peer_stop(p);
}

// One writer thread and one reader thread on one TLS connection, as on the
// data connection: the writer sends requests with payloads of many sizes
// (some larger than the socket buffers), the reader takes the answers and
// their echoed payloads in order.
TEST_F(Tls, ConcurrentReaderAndWriter) {
  peer_server* p = start(tls.good_cert, tls.good_key);
  api_socket* s = api_connect_ssl();
  ASSERT_NE(s, nullptr);
  const int count = 400;
  auto payload_of = [](int i) {
    size_t len = (i % 5 == 0) ? 0 : static_cast<size_t>(i * 977 % 70000);
    if (i % 97 == 3) len = 3 << 20;
    return std::string(len, static_cast<char>('a' + i % 26));
  };
  std::atomic<int> write_failures{0};
  std::thread writer([&] {
    for (int i = 0; i < count; i++) {
      std::string pl = payload_of(i);
      api_param prm[] = {P_NUM("n", i)};
      if (do_send_command(s, API_CMD("echo"), prm, 1, pl.empty() ? API_NO_PAYLOAD : pl.size(), 0) != API_SENT ||
          (!pl.empty() && writeall(s, pl.data(), pl.size()) != 0))
        write_failures++;
    }
  });
  int bad = 0;
  for (int i = 0; i < count && bad == 0; i++) {
    if (hasdata(s) == 0) {
      int fd = s->fd;
      timeval tv = {30, 0};
      if (ready_read(1, &fd, &tv) != 0) {
        bad = 1;
        break;
      }
    }
    api_result* r = get_result(s);
    if (!r || num_of(r, "n") != static_cast<uint64_t>(i)) bad = 2;
    const api_result* d = find_res_quiet(r, "data");
    std::string want = payload_of(i);
    if (d && d->type == API_DATA) {
      std::string got(d->value.num, 0);
      if (readall_timeout(s, got.data(), got.size(), 15) != static_cast<ssize_t>(got.size()) || got != want)
        bad = 3;
    } else if (!want.empty()) {
      bad = 4;
    }
    api_free_result(r);
  }
  if (bad) shutdown(s->fd, SHUT_RDWR);  // unblocks the writer
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(write_failures.load(), 0);
  api_close(s);
  peer_stop(p);
}

// A writer that meets a full socket while the peer does not read waits in
// poll() with the session's lock released: the reader can still use the
// session, and the writer burns no CPU while it waits.
TEST_F(Tls, WriterOnAFullSocketWaitsWithoutSpinningOrBlockingTheReader) {
  peer_server* p = start(tls.good_cert, tls.good_key);
  api_socket* s = api_connect_ssl();
  ASSERT_NE(s, nullptr);
  api_param stall[] = {P_NUM("ms", 1500)};
  ASSERT_EQ(do_send_command(s, API_CMD("stall"), stall, 1, API_NO_PAYLOAD, 0), API_SENT);
  std::string big(32 << 20, 'B');
  double cpu = -1;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    double t0 = thread_cpu_seconds();
    api_param prm[] = {P_NUM("n", 9)};
    EXPECT_EQ(do_send_command(s, API_CMD("echo"), prm, 1, API_NO_PAYLOAD, 0), API_SENT);
    api_param prm2[] = {P_NUM("n", 10)};
    EXPECT_EQ(do_send_command(s, API_CMD("echo"), prm2, 1, big.size(), 0), API_SENT);
    EXPECT_EQ(writeall(s, big.data(), big.size()), 0);
    cpu = thread_cpu_seconds() - t0;
    written = true;
  });
  // While the writer is stuck on the full socket, the reader gets the stalled
  // answer through the same session.
  api_result* r = get_result(s);
  EXPECT_EQ(num_of(r, "result"), 0u);
  api_free_result(r);
  r = get_result(s);
  EXPECT_EQ(num_of(r, "n"), 9u);
  api_free_result(r);
  r = get_result(s);
  EXPECT_EQ(num_of(r, "n"), 10u);
  const api_result* d = find_res_quiet(r, "data");
  std::string back(d && d->type == API_DATA ? d->value.num : 0, 0);
  EXPECT_TRUE(d && d->type == API_DATA);
  api_free_result(r);
  if (back.empty() || readall_timeout(s, back.data(), back.size(), 15) != static_cast<ssize_t>(back.size())) {
    ADD_FAILURE() << "echoed payload not read";
    shutdown(s->fd, SHUT_RDWR);  // unblocks the writer
  }
  writer.join();
  EXPECT_TRUE(back == big);
  // Encrypting 32 MiB takes a fraction of this; spinning for 1.5 s would not.
  EXPECT_LT(cpu, 1.0);
  api_close(s);
  peer_stop(p);
}

// The first answer of a connection that is none: each kind of peer is told
// apart from the bytes it sent (or did not), and a TLS record in the place
// of the first result is not waited for as if it announced 197 KiB.
TEST(Results, FirstAnswerThatIsNoneSaysWhatThePeerSent) {
  struct answer_case {
    const char* what;
    std::string bytes;  // what the peer sends, then it stays (or ends)
    bool end;           // the peer ends the connection after them
    api_answer_kind kind;
  } cases[] = {
      {"a TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), false, API_ANSWER_TLS},
      {"a TLS handshake record", std::string("\x16\x03\x01\x00\x30", 5) + std::string(20, 'x'), false,
       API_ANSWER_TLS},
      {"an HTTP answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, API_ANSWER_HTTP},
      {"other bytes", "SSH-2.0-something\r\n", false, API_ANSWER_OTHER},
      {"an end without a byte", "", true, API_ANSWER_ENDED},
      {"silence", "", false, API_ANSWER_NONE},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    pair_conn pc;
    if (!c.bytes.empty()) {
      ASSERT_EQ(write(pc.peer, c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
    }
    if (c.end) {
      close(pc.peer);
      pc.peer = -1;
    }
    EXPECT_EQ(api_answer_of(pc.s), API_ANSWER_NONE);  // nothing read yet
    auto t0 = std::chrono::steady_clock::now();
    unsigned long limit = c.kind == API_ANSWER_NONE ? 1 : 5;
    EXPECT_EQ(get_result_timeout(pc.s, limit), nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(api_answer_of(pc.s), c.kind);
    // Only silence waits out the limit.
    if (c.kind != API_ANSWER_NONE) {
      EXPECT_LT(secs, 4.0);
    }
  }
}

}  // namespace
