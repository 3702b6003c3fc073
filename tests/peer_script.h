// A scripted peer for tests of the client side: a server on 127.0.0.1 (plain,
// or TLS with a given certificate and key) that decodes each request of the
// binary protocol and hands it to the test's handler, which answers with
// results built from peer_value trees, delays, stalls or drops the
// connection. It keeps a record of every request it received.
//
// It is deliberately independent of lib/binapi (its own encoder and decoder)
// so that a fault in the client cannot hide itself in the peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct peer_param {
  std::string name;
  int type = 0;      // 0 string, 1 number, 2 boolean
  std::string str;   // string value
  uint64_t num = 0;  // number or boolean value
};

struct peer_request {
  int conn = 0;  // number of the connection (1, 2, ... in accept order)
  std::string cmd;
  std::vector<peer_param> params;  // in wire order
  bool has_payload = false;
  std::string payload;
  std::vector<uint8_t> raw;  // the request bytes as received (length field included)

  const peer_param* find(const std::string& name) const;
  // The number parameter `name`, or `dflt`.
  uint64_t num(const std::string& name, uint64_t dflt = ~0ull) const;
  // The string parameter `name`, or "".
  std::string str(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
};

// A result value to encode.
struct peer_value {
  enum kind_t { STRING, NUMBER, BOOL, ARRAY, HASH, DATA } kind = HASH;
  std::string s;
  uint64_t n = 0;
  std::vector<peer_value> items;  // ARRAY items, or HASH values
  std::vector<std::string> keys;  // HASH keys, one per item

  static peer_value str(std::string v);
  static peer_value num(uint64_t v);
  static peer_value boolean(bool v);
  static peer_value data(uint64_t len);
  static peer_value array(std::vector<peer_value> v);
  // A hash from (key, value) pairs: hash({{"result", num(0)}, ...}).
  struct kv;
  static peer_value hash(std::initializer_list<kv> v);
  // Adds a pair to a hash, returns *this.
  peer_value& set(const std::string& key, peer_value v);
};

struct peer_value::kv {
  std::string key;
  peer_value value;
};

// Encodes a value as a result: 4-byte length, then the value (strings that
// repeat become back-references).
std::vector<uint8_t> peer_encode(const peer_value& v);

struct peer_conn;

// What a handler may do on the connection that carried the request.
struct peer_conn_ops {
  // Sends an encoded result (and raw bytes after it, e.g. a payload).
  static bool send(peer_conn* c, const peer_value& v, const std::string& payload = "");
  static bool send_raw(peer_conn* c, const void* data, size_t len);
  // Closes the connection (the handler should return after this).
  static void drop(peer_conn* c);
};

// The answer helper most handlers want: {"result": code, extra...} with the
// request's "id" echoed first when it had one.
peer_value peer_answer(const peer_request& req, uint64_t result = 0);

// Called on the connection's own thread for each request, in order.
using peer_handler = std::function<void(peer_conn* c, const peer_request& req)>;

struct peer_server;

struct peer_options {
  uint16_t port = 80;
  std::string cert_file;  // TLS when both are set
  std::string key_file;
};

// Starts listening (returns when accepting) or returns nullptr.
peer_server* peer_start(const peer_options& opts, peer_handler handler);
// Closes the listener and every connection, joins the threads, frees it.
void peer_stop(peer_server* p);
// Closes every open connection (the listener stays).
void peer_drop_all(peer_server* p);
// A copy of the record of every request received so far.
std::vector<peer_request> peer_requests(peer_server* p);
void peer_clear_requests(peer_server* p);
// Number of connections accepted so far.
int peer_connections(peer_server* p);

// A default handler that behaves like a minimal logged-in service: answers
// "userinfo" (login with any token, or quota), "getdigest", "nop" (no id),
// answers "diff" without "block" with an empty history, holds it with
// "block" for ever (until the connection closes), and answers every
// other command with result 0.
void peer_default_handler(peer_conn* c, const peer_request& req);
