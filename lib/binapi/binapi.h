// The client side of the service's binary protocol: connections (plain and
// TLS), request encoding, result decoding into one heap block, whole-buffer
// and timed I/O, and readiness tests. The client holds no lock of its callers;
// they decide who reads and who writes a connection (one reader and one writer
// at a time). Log lines of this library carry the source file "lib/binapi".
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct ssl_st SSL;

// ---- Connections ----------------------------------------------------------

// One connection. For TLS, `ssl_lock` serialises every call into the SSL
// object, which OpenSSL does not allow two threads to use at once; the socket
// of a TLS connection is non-blocking so that the lock is never held while a
// thread waits for the network (see binapi.cc).
//
// A plain connection reads ahead into `rbuf`: one recv() then usually brings
// several small results at once instead of two system calls per result. Only
// the connection's one reader touches these fields; `hasdata` reports what
// they hold, so a reader asks it before it waits for the descriptor.
//
// A write that failed may have put part of a request on the wire: the peer
// would read what comes next as the rest of it. So the first failed write
// marks the connection `write_failed`, and every later write on it fails at
// once; only a new connection carries requests again.
struct api_socket {
  int fd;
  SSL* ssl;                  // none for a plain connection
  pthread_mutex_t ssl_lock;  // TLS only
  uint8_t* rbuf;             // plain only; allocated at the first read
  uint32_t rpos, rlen;       // unread bytes are rbuf[rpos, rlen)
  std::atomic<uint8_t> write_failed;
  // What the peer sent first, kept by the reader for the diagnosis of an
  // answer that is none (api_answer_kind): its first bytes, and whether it
  // ended the connection before sending any.
  uint8_t first[8];
  uint8_t first_len;
  uint8_t ended_silent;
  uint8_t answered;          // a result was decoded on it
};

// How long the client waits for the network where nothing else bounds the
// wait, in milliseconds: a TCP connect (all of the resolver's addresses
// together) and, after it, a TLS handshake each get connect_ms; a write that
// makes no progress for write_stall_ms fails (the peer stopped reading).
// Set at start or by tests.
struct api_time_limits {
  std::atomic<int> connect_ms{5000};
  std::atomic<int> write_stall_ms{15000};
};
extern api_time_limits api_limits;

#define API_PORT_PLAIN "80"
#define API_PORT_TLS "443"

// The service's address: a host name or address literal, and a port ("" or
// none: the standard ports, API_PORT_PLAIN and API_PORT_TLS). Until set:
// TARN_API_HOST. Set at start, before any other thread exists.
void api_set_server(const char* host, const char* port);
const char* api_server_host();
// The port a plain (tls 0) or a TLS (tls 1) connection goes to.
const char* api_server_port(int tls);

api_socket* api_connect();      // plain TCP to the service's host and port
api_socket* api_connect_ssl();  // TLS, chain and host name verified
// Why the calling thread's latest api_connect or api_connect_ssl failed:
// the resolver's or the system's reason, or the TLS verdict.
const char* api_connect_error();
// Whether it failed because the host refused it (ECONNREFUSED: nothing
// listens on the port, as while the service restarts).
bool api_connect_refused();
void api_close(api_socket* s);  // ends the connection and frees the record

// The kind of the calling thread's latest connect failure, for the advice a
// caller gives with api_connect_error.
enum api_connect_fault : uint8_t {
  API_FAULT_NETWORK,         // no connection: resolver, refused, no answer
  API_FAULT_CERT_UNTRUSTED,  // the certificate's maker is not trusted (self-signed, own authority)
  API_FAULT_CERT_NAME,       // the certificate is not issued for the host named
  API_FAULT_CERT_OTHER,      // expired, not yet valid, revoked, ...
  API_FAULT_NOT_TLS,         // the port answered the TLS hello with no TLS (closed, or other bytes)
  API_FAULT_TLS,             // a TLS peer, but no handshake could be agreed
};
api_connect_fault api_connect_failure();

// Trusts the certificates in the PEM file at path (one or more) instead of
// the system's trust store, for every TLS connection from now on: a service
// with its own authority is vouched for by that authority alone. Call it at
// start, before the first TLS connection. False with the reason in why (the
// file cannot be read, is not a regular file, or holds no certificate),
// leaving the trust as it was.
bool api_set_ca_file(const char* path, char* why, size_t whycap);
// The file api_set_ca_file took, or none.
const char* api_ca_file();

// What a connection's peer sent where an answer was expected and none could
// be read: nothing yet, an end without a byte, or bytes that are not this
// protocol's. Ask it from the connection's reader, after a failed read.
enum api_answer_kind : uint8_t {
  API_ANSWER_NONE,    // not a byte, the connection still open (a silent peer); or a
                      // peer that gave an answer before: it speaks the protocol
  API_ANSWER_ENDED,   // the peer ended the connection before its first byte
  API_ANSWER_TLS,     // a TLS record (a TLS service's alert)
  API_ANSWER_HTTP,    // "HTTP/": an HTTP server
  API_ANSWER_OTHER,   // bytes, but no answer of this protocol
};
api_answer_kind api_answer_of(const api_socket* s);

// Whether a TLS service listens on port of the service's host: a TLS
// handshake whose certificate is not looked at (nothing is sent on the
// connection), within the connect and handshake limits. For the diagnosis
// of a plain connection that the peer ended without a word.
bool api_port_speaks_tls(const char* port);

// Puts TLS session ssl on socket fd, either end of a connection: reads come
// straight from the socket, records written leave through a write buffer
// (one write() for many records) that the writer flushes (BIO_flush) at
// the end of each write. False when out of memory.
bool api_tls_attach(SSL* ssl, int fd);

// The placeholder connection: descriptor -1, no TLS; every send fails.
api_socket* api_placeholder();

// Writes all bytes. 0, or -1 on failure.
int writeall(api_socket* s, const void* buf, size_t len);
// Like writeall, for the first part of bytes whose rest the caller writes
// with writeall right after (a request and its payload): they leave the
// host together, in one write of a TLS connection's records and without a
// packet of their own on a plain one.
int writeall_more(api_socket* s, const void* buf, size_t len);
// Reads exactly len bytes. len, or -1 on failure.
ssize_t readall(api_socket* s, void* buf, size_t len);

// ---- Requests -------------------------------------------------------------

enum : uint16_t { API_PARAM_STRING = 0, API_PARAM_NUMBER = 1, API_PARAM_BOOL = 2 };

// One request parameter, owned by the caller. name_length must be below 64.
struct api_param {
  uint16_t type;
  uint16_t name_length;
  uint32_t value_length;  // strings only
  const char* name;
  union {
    const char* str;
    uint64_t num;
  } value;
};

// Parameter builders for string literals as names.
#define P_STR(n, s, len) api_param{API_PARAM_STRING, sizeof(n) - 1, (uint32_t)(len), n, {.str = (s)}}
#define P_NUM(n, v) api_param{API_PARAM_NUMBER, sizeof(n) - 1, 0, n, {.num = (uint64_t)(v)}}
#define P_BOOL(n, v) api_param{API_PARAM_BOOL, sizeof(n) - 1, 0, n, {.num = (uint64_t)((v) ? 1 : 0)}}

#define API_NO_PAYLOAD (~(uint64_t)0)

struct api_result;

// A command name written as a string literal, as the two arguments (name,
// length) that the senders take: the length is the literal's own, and
// anything but a literal does not compile.
#define API_CMD(name) ("" name), (sizeof(name) - 1)

// Encodes and writes one request. Returns none when the request is too long
// (L > 65535) or could not be written; with readres set, what get_result
// returns; otherwise API_SENT, a marker that only means "sent".
api_result* do_send_command(api_socket* s, const char* cmd, size_t cmdlen, const api_param* params,
                            size_t paramcnt, uint64_t datalen, int readres);

// Encodes a request into buf (capacity cap). Returns the encoded size, or 0
// when it does not fit in 65535+2 bytes or in cap. Used by do_send_command
// and by tests.
size_t api_encode_request(uint8_t* buf, size_t cap, const char* cmd, size_t cmdlen,
                          const api_param* params, size_t paramcnt, uint64_t datalen);

// ---- Results --------------------------------------------------------------

enum : uint32_t {
  API_STRING = 0,
  API_NUMBER = 1,
  API_BOOL = 2,
  API_ARRAY = 3,
  API_HASH = 4,
  API_DATA = 5,
};

struct api_hash_pair {
  const char* key;
  api_result* value;
};

// One node of a decoded result; the whole result is one heap block released
// with one free() of the root (except BOOL_TRUE/BOOL_FALSE, never freed).
struct api_result {
  uint32_t type;
  uint32_t length;  // string bytes, array items, hash pairs; else 0
  union {
    const char* str;        // API_STRING, zero-terminated
    uint64_t num;           // API_NUMBER, API_BOOL (0/1), API_DATA (payload length)
    api_result** array;     // API_ARRAY
    api_hash_pair* hash;    // API_HASH
  } value;
};

extern api_result BOOL_TRUE;
extern api_result BOOL_FALSE;
extern api_result* const API_SENT;  // marker of do_send_command without result

// Reads one result (4-byte length, then R bytes) and decodes it. None when the
// connection failed or the result is malformed.
api_result* get_result(api_socket* s);
// The same, giving up when the bytes of the result pause for more than secs
// seconds (0: no limit): a peer that starts an answer and stops cannot hold
// its reader for good.
api_result* get_result_timeout(api_socket* s, unsigned long secs);

// Overwrites the bytes of a plain connection's read-ahead that were already
// handed out (after an answer that carried a secret).
void api_forget_received(api_socket* s);

// Decodes R bytes of an encoded value (without the 4-byte length). None when
// malformed. The two-pass decoder behind get_result; also the fuzz target.
api_result* api_decode_result(const uint8_t* buf, size_t len);

// Releases a result (a no-op for BOOL_TRUE/BOOL_FALSE/API_SENT/none).
void api_free_result(api_result* r);

// Key lookup on a hash result; logs "find_res could not find key %s" at ERROR
// under the caller's source file and function when the key is missing or the
// result is not a hash.
api_result* find_res_at(const api_result* res, const char* key, const char* file, const char* func,
                        unsigned line);
#define find_res(res, key) find_res_at((res), (key), "tarn", __func__, __LINE__)
#define find_res_binapi(res, key) find_res_at((res), (key), "lib/binapi", __func__, __LINE__)

// Lookup without a log line, for keys whose absence is normal.
api_result* find_res_quiet(const api_result* res, const char* key);

// ---- Timed reads and readiness --------------------------------------------

// Bytes received and not yet handed out: decrypted by a TLS session, or read
// ahead on a plain connection. Call it from the connection's reader only.
size_t hasdata(api_socket* s);

// Waits until one of fds[0..n-1] is readable, or tv passes (none: no limit).
// Returns the index of the first readable descriptor, or -1.
int ready_read(int n, const int* fds, const struct timeval* tv);

// Reads exactly len bytes, giving up when no data arrives for secs seconds.
// len, or -1.
ssize_t readall_timeout(api_socket* s, void* buf, size_t len, unsigned long secs);
