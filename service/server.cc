// The network side of tarnd: listeners (plain and TLS), one thread per
// connection that reads requests, executes them in arrival order and
// answers, the command handlers, the limits a client meets, fault injection
// and the record of requests.
//
// DESIGN. A listener thread per port accepts connections and starts a
// connection thread for each (joined once it ends). A connection thread owns its socket,
// its TLS session, its input and output buffers and its descriptor table;
// nobody else reads or writes them. Other threads reach a connection only to
// shut its socket down (drop, stop), which makes the owner's next read fail.
// Answers are collected in the output buffer and written as soon as the next
// request is not already read in full, so pipelined small requests get
// their answers in few writes while no client ever waits on a buffered
// answer. File bytes go straight between the socket buffers
// and the content files: a write's payload is read into one chunk buffer and
// written with pwrite; a read's bytes are read with pread into the output
// buffer behind the answer, or streamed through the chunk buffer when they
// are many.
//
// LIMITS (tarnd_limits, fixed at start). The listener refuses a connection
// past the per-address cap by closing it at once. Connections not logged in
// have a budget of their own: when it or the whole table is full, one of
// them is dropped for the new one (admit), and only a table full of
// logged-in connections refuses. An account has caps on its connections
// (at login) and descriptors. A connection's reads wait with a time limit
// that its state gives:
//
//   not logged in, nothing received yet ... accepted + idle_timeout
//   not logged in, after its first byte .... first byte + handshake_timeout
//                                            (TLS handshake and login)
//   inside a request's header .............. its first byte + request_timeout
//   inside a payload ....................... request_timeout without progress
//   writing an answer ...................... request_timeout without 64 KiB taken
//   logged in, between requests ............ none (a held "diff" is a request
//                                            being answered, not a read)
//
// Memory per connection is bounded: one input buffer, one chunk buffer, and
// an output buffer that is written out once it holds 64 KiB or an answer
// larger than `stream_threshold` comes (that one is streamed). Descriptors
// are bounded per connection, per address (half of what is left for open
// files), per account and overall. Digests and failed-login records live in
// bounded tables (Login, below).
//
// Locks: `connlock` guards the list of connections and the per-address and
// per-account counts; `recordlock` the request record; `faultlock` the
// faults; `digestlock` the login digests; `loginlock` the failed-login records;
// `watchlock` the accounts watcher's stop flag; the store lock (store.h)
// everything in the store. None of the first six is held while another lock
// is taken, nor while a connection waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>

#include "lib/binapi/binapi.h"
#include "service/server.h"
#include "service/store.h"
#include "service/tarnd.h"

namespace {

constexpr size_t in_capacity = 256 * 1024;
constexpr size_t chunk_size = 1024 * 1024;
constexpr uint64_t max_payload = 1ull << 30;       // larger requests close the connection
constexpr uint64_t stream_threshold = 1 << 20;     // larger answers are streamed in chunks
constexpr uint64_t max_ifmod_count = 64ull << 20;  // the most a checked range may span
constexpr size_t out_flush_at = 64 * 1024;         // buffered answers go out from here on
constexpr size_t max_opens_remembered = 65536;
constexpr size_t max_record = 200000;
// Bytes of "diff" entries in one answer (at least one entry is sent).
constexpr size_t max_diff_answer = 8 << 20;
// Descriptors of the process not given to connections or open files: the
// database and its journal, listeners, pipes, standard streams.
constexpr uint64_t reserved_descriptors = 64;
// Entries per "diff" answer. A client applies one answer as a whole before it
// answers its own users, so a first answer that holds the whole history of
// an ordinary account lets it mount with a complete tree; the bound keeps an
// answer of a huge account to a few megabytes.
constexpr unsigned diff_batch = 20000;

// ---- Global state ----------------------------------------------------------------

store* g_store = nullptr;  // set while a server runs; written only by start/stop
std::atomic<bool> g_running{false};
SSL_CTX* g_ssl_ctx = nullptr;
int g_lock_fd = -1;

struct listener {
  int fd = -1;
  bool tls = false;
  std::thread thread;
};
std::vector<listener*> g_listeners;
int g_wake_pipe[2] = {-1, -1};

struct conn;
tarn_mutex connlock = TARN_MUTEX_INIT;
tarn_cond conncond = TARN_COND_INIT;  // broadcast when a connection ends
std::vector<conn*> g_conns GUARDED_BY(connlock);
// Connection threads that have ended and wait to be joined. They are joined
// rather than detached so that a stop returns only once none of them runs:
// a process that forks after a stop must be single-threaded again.
std::vector<pthread_t> g_ended_threads GUARDED_BY(connlock);
std::atomic<uint64_t> g_accepted{0};
std::atomic<int64_t> g_refuse_until_ms{0};

tarn_mutex recordlock = TARN_MUTEX_INIT;
std::deque<tarnd_request> g_record GUARDED_BY(recordlock);
std::atomic<bool> g_recording{true};

tarn_mutex faultlock = TARN_MUTEX_INIT;
std::vector<tarnd_fault> g_faults GUARDED_BY(faultlock);
std::atomic<bool> g_have_faults{false};  // lets requests skip faultlock when there are none

// Set once by tarnd_start, before any connection thread exists.
tarnd_limits g_limits;
uint64_t g_open_budget = 0;  // descriptors for open files, overall

struct address_use {
  unsigned conns = 0;   // open connections from the address
  unsigned unauth = 0;  // of them not logged in, and not being dropped
  uint64_t opens = 0;   // descriptors open on them
};
std::unordered_map<std::string, address_use> g_addresses GUARDED_BY(connlock);
// Connections and descriptors of each account (by id) with a connection
// logged in to it or a descriptor open.
struct account_use {
  unsigned conns = 0;
  uint64_t opens = 0;
};
std::unordered_map<uint64_t, account_use> g_accounts GUARDED_BY(connlock);
// Connections that count against --max-connections (all but those dropped
// to make room, which are on their way out), and of them those not logged
// in; those dropped and not yet gone.
size_t g_counted GUARDED_BY(connlock) = 0;
size_t g_unauth GUARDED_BY(connlock) = 0;
size_t g_dropping GUARDED_BY(connlock) = 0;
// Connections dropped to make room that may still hold their descriptors:
// beyond this the listener waits for them to go.
constexpr size_t max_dropping = 32;
uint64_t g_evicted GUARDED_BY(connlock) = 0;  // dropped since the last log line
int64_t g_evicted_logged_ms GUARDED_BY(connlock) = 0;
uint64_t g_opens GUARDED_BY(connlock) = 0;  // descriptors open on every connection
uint64_t g_refused GUARDED_BY(connlock) = 0;  // connections refused since the last log line
int64_t g_refused_logged_ms GUARDED_BY(connlock) = 0;

// Login digests, oldest first; each belongs to the connection that asked
// for it until that connection ends (an orphan is still good for a login
// until it expires, and is the first to go when the table is full).
struct digest_rec {
  std::string text;
  int64_t expires_ms;
  conn* owner;  // nullptr: an orphan
};
tarn_mutex digestlock = TARN_MUTEX_INIT;
std::list<digest_rec> g_digests GUARDED_BY(digestlock);
std::unordered_map<std::string, std::list<digest_rec>::iterator> g_digest_index
    GUARDED_BY(digestlock);
size_t g_orphan_digests GUARDED_BY(digestlock) = 0;
std::atomic<unsigned> g_digest_lifetime_s{300};

// Failed password logins in a row, of an account (by lower-cased name) and
// of a peer address (Login, below).
struct login_failures {
  unsigned count = 0;
  int64_t next_ms = 0;     // no attempt is checked before this
  int64_t last_ms = 0;     // the latest failure
  std::string last_user;   // of an address: the account it failed for last ("" a token)
  // Of an account: the turn of the next attempt from an address that has
  // failed, and the end of a lock against such addresses.
  int64_t queue_ms = 0;
  int64_t locked_until_ms = 0;
};
tarn_mutex loginlock = TARN_MUTEX_INIT;
std::unordered_map<std::string, login_failures> g_user_failures GUARDED_BY(loginlock);
std::unordered_map<std::string, login_failures> g_addr_failures GUARDED_BY(loginlock);
constexpr size_t max_failure_records = 10000;        // per table
constexpr int64_t failure_memory_ms = 15 * 60 * 1000;  // a quiet record is forgotten

int64_t now_ms() { return static_cast<int64_t>(tarn_now_ms()); }

// One line on standard error, prefixed "tarnd: ".
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "tarnd: %s\n", buf);
}

// A client's text as it may go into a log line: at most 64 bytes, control
// characters, quotes and bytes above 126 escaped, so it cannot forge lines.
std::string loggable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < 64; i++) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 32 || ch > 126 || ch == '"' || ch == '\\') {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    } else {
      out += static_cast<char>(ch);
    }
  }
  if (s.size() > 64) out += "...";
  return out;
}

// ---- Connections --------------------------------------------------------------------

struct outbuf {
  std::unique_ptr<char[]> p;
  size_t len = 0, cap = 0;
  char* grow(size_t n) {
    if (len + n > cap) {
      size_t nc = std::max(cap * 2, len + n);
      nc = std::max<size_t>(nc, 64 * 1024);
      std::unique_ptr<char[]> np(new char[nc]);
      if (len) memcpy(np.get(), p.get(), len);
      p = std::move(np);
      cap = nc;
    }
    return p.get() + len;
  }
  void append(const void* d, size_t n) {
    memcpy(grow(n), d, n);
    len += n;
  }
};

struct desc {
  uint64_t serial = 0;  // 0: free slot
  std::shared_ptr<content> c;
};

struct conn {
  uint64_t num = 0;
  int fd = -1;
  SSL* ssl = nullptr;  // its socket is non-blocking; a plain one blocks
  std::atomic<bool> dropped{false};
  bool broken = false;
  bool timed_out = false;  // ended by a time limit: reset, not closed (connection_thread)
  std::atomic<bool> login_failed{false};  // a login on it has failed (read by the listener)
  uint64_t userid = 0;
  account* acct = nullptr;
  std::string peer;  // the peer's address, key of its per-address counts
  // The account whose counts hold this connection (0: not logged in, in
  // the unauthenticated count), and whether it was dropped to make room.
  uint64_t counted_account GUARDED_BY(connlock) = 0;
  bool evicted GUARDED_BY(connlock) = false;

  // Time limits (LIMITS above), on the monotonic clock in ms.
  int64_t accepted_ms = 0;
  std::atomic<int64_t> first_byte_ms{0};  // 0: nothing received yet (read by the listener)
  int64_t request_start_ms = 0;  // a request's header is partly here since; 0: none
  bool in_payload = false;       // reads now take a request's payload
  // Writing: the bytes taken by the client since write_mark_ms (raw_write).
  int64_t write_mark_ms = 0;
  uint64_t write_taken = 0;

  std::unique_ptr<uint8_t[]> in{new uint8_t[in_capacity]};
  size_t in_pos = 0, in_len = 0;
  outbuf out;
  std::unique_ptr<char[]> chunk;

  std::vector<desc> fds;  // "fd" n is fds[n - 1]
  uint64_t opens_counted = 0;  // live descriptors, as counted in g_opens
  // Every "file_open" received, oldest first: (serial, slot), serial 0 for a
  // failed one. `opens_forgotten` counts those dropped from the front.
  std::deque<std::pair<uint64_t, size_t>> opens;
  uint64_t opens_forgotten = 0;
  uint64_t next_serial = 1;

  std::vector<std::list<digest_rec>::iterator> digests GUARDED_BY(digestlock);  // oldest first
};

// ---- TLS ------------------------------------------------------------------------
// A TLS connection reads ahead (one read() takes in many records) and
// writes through a buffer, so that an answer's records leave in one write()
// instead of one each; the handshake and the session are otherwise
// OpenSSL's defaults.
constexpr long tls_read_buffer = 256 * 1024;

void tls_tune(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, tls_read_buffer);
}

bool wait_fd(int fd, short events, int64_t deadline);
int64_t write_deadline(conn* c);
void write_taken(conn* c, uint64_t n);

// Sends the records that the write buffer holds, within the connection's
// write limit (raw_write).
bool tls_flush(conn* c) {
  BIO* w = SSL_get_wbio(c->ssl);
  for (;;) {
    size_t pending = BIO_wpending(w);
    if (BIO_flush(w) > 0) return true;
    if (!BIO_should_retry(w)) return false;
    size_t left = BIO_wpending(w);
    if (left < pending) write_taken(c, pending - left);
    if (!wait_fd(c->fd, POLLOUT, write_deadline(c))) {
      c->timed_out = true;
      return false;
    }
  }
}

// Waits until fd is ready for `events` or `deadline` (-1: none) passes.
// false when it passed or the wait failed.
bool wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    int ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return true;  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR) return false;
  }
}

// How long the connection's next read may wait (LIMITS above): a fixed
// deadline, or -1 with *stall set when only a pause of request_timeout ends
// it, or -1 for no limit.
int64_t read_deadline(conn* c, bool* stall) {
  const tarnd_limits& l = g_limits;
  int64_t d = -1;
  auto by = [&d](int64_t t) { d = d < 0 ? t : std::min(d, t); };
  *stall = false;
  if (!c->userid) {
    if (!c->first_byte_ms) {
      if (l.idle_timeout_ms) by(c->accepted_ms + l.idle_timeout_ms);
    } else if (l.handshake_timeout_ms) {
      by(c->first_byte_ms + l.handshake_timeout_ms);
    }
  }
  if (l.request_timeout_ms) {
    if (c->in_payload) {
      if (d >= 0)
        by(now_ms() + l.request_timeout_ms);
      else
        *stall = true;
    } else if (c->request_start_ms) {
      by(c->request_start_ms + l.request_timeout_ms);
    }
  }
  return d;
}

// Writing an answer, a client must take at least min_answer_progress bytes
// every request_timeout, or it has stopped taking it. Counting any progress
// would not do: a receiver that reads nothing still takes a trickle while
// its kernel packs what it holds more tightly, which kept a connection for
// three times the limit.
constexpr uint64_t min_answer_progress = 64 * 1024;

void write_taken(conn* c, uint64_t n) {
  c->write_taken += n;
  if (c->write_taken >= min_answer_progress) {
    c->write_mark_ms = now_ms();
    c->write_taken = 0;
  }
}

// The deadline of a wait while writing: request_timeout after the client
// last took min_answer_progress bytes (or the write began).
int64_t write_deadline(conn* c) {
  unsigned t = g_limits.request_timeout_ms;
  return t ? c->write_mark_ms + t : -1;
}

// Reads what is there (up to n bytes); with `block`, waits for it within the
// connection's time limit. >0 bytes, 0 end, -1 error or time limit, -2
// nothing there (only when !block).
ssize_t raw_read(conn* c, void* buf, size_t n, bool block) {
  bool stall = false;
  int64_t deadline = block ? read_deadline(c, &stall) : -1;
  if (c->ssl) {
    for (;;) {
      int r = SSL_read(c->ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
      if (!block) return -2;
      if (stall) deadline = now_ms() + g_limits.request_timeout_ms;
      if (!wait_fd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        c->timed_out = true;
        return -1;
      }
    }
  }
  // A plain socket blocks; its receive time-out is request_timeout, which
  // ends a stalled payload. A fixed deadline is waited for with poll.
  for (;;) {
    ssize_t r = recv(c->fd, buf, n, block && deadline < 0 ? 0 : MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!block) return -2;
    if (deadline >= 0 ? !wait_fd(c->fd, POLLIN, deadline) : stall) {
      c->timed_out = true;
      return -1;
    }
  }
}

// Writes all bytes; a client that takes less than min_answer_progress of
// them in request_timeout loses its connection.
bool raw_write(conn* c, const char* p, size_t n) {
  c->write_mark_ms = now_ms();
  c->write_taken = 0;
  while (n > 0) {
    if (c->ssl) {
      int r = SSL_write(c->ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        write_taken(c, static_cast<uint64_t>(r));
        continue;
      }
      int e = SSL_get_error(c->ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      if (!wait_fd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_deadline(c))) {
        c->timed_out = true;
        return false;
      }
    } else {
      ssize_t r = send(c->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_fd(c->fd, POLLOUT, write_deadline(c))) {
          c->timed_out = true;
          return false;
        }
        continue;
      }
      p += r;
      n -= static_cast<size_t>(r);
      write_taken(c, static_cast<uint64_t>(r));
    }
  }
  return !c->ssl || tls_flush(c);
}

bool flush(conn* c) {
  if (c->broken) return false;
  if (c->out.len == 0) return true;
  // An answer says "done" only for what is on disk: the changes behind it
  // are made durable first (with those of other connections at once). When
  // that fails the answers are not sent; the client sees a lost connection.
  if (!store_sync_commits(g_store)) {
    c->broken = true;
    c->out.len = 0;
    return false;
  }
  if (!raw_write(c, c->out.p.get(), c->out.len)) c->broken = true;
  c->out.len = 0;
  if (c->out.cap > 4 * stream_threshold) {  // do not keep a large buffer
    c->out.p.reset();
    c->out.cap = 0;
  }
  return !c->broken;
}

// Reads at most n bytes into buf, flushing pending answers before waiting.
ssize_t read_some(conn* c, void* buf, size_t n) {
  if (c->broken) return -1;
  ssize_t r = -2;
  // With nothing to flush, a plain connection waits at once rather than
  // first ask for what is not there.
  if (c->ssl || c->out.len > 0) r = raw_read(c, buf, n, false);
  if (r == -2) {
    if (!flush(c)) return -1;
    r = raw_read(c, buf, n, true);
  }
  if (r > 0 && !c->first_byte_ms) c->first_byte_ms = now_ms();
  return r;
}

// Makes at least `need` bytes available in the input buffer.
bool fill(conn* c, size_t need) {
  while (c->in_len - c->in_pos < need) {
    if (c->in_len > c->in_pos && !c->request_start_ms) c->request_start_ms = now_ms();
    if (c->in_pos > 0) {
      memmove(c->in.get(), c->in.get() + c->in_pos, c->in_len - c->in_pos);
      c->in_len -= c->in_pos;
      c->in_pos = 0;
    }
    ssize_t r = read_some(c, c->in.get() + c->in_len, in_capacity - c->in_len);
    if (r <= 0) {
      c->broken = true;
      return false;
    }
    c->in_len += static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly n bytes: first what is buffered, then from the socket.
bool read_exact(conn* c, char* dst, size_t n) {
  size_t have = std::min(n, c->in_len - c->in_pos);
  memcpy(dst, c->in.get() + c->in_pos, have);
  c->in_pos += have;
  dst += have;
  n -= have;
  while (n > 0) {
    ssize_t r = read_some(c, dst, n);
    if (r <= 0) {
      c->broken = true;
      return false;
    }
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool skip_bytes(conn* c, uint64_t n) {
  if (!c->chunk) c->chunk.reset(new char[chunk_size]);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, chunk_size));
    if (!read_exact(c, c->chunk.get(), k)) return false;
    n -= k;
  }
  return true;
}

// The TLS handshake: its ClientHello is the connection's first byte, so the
// idle limit runs until it comes and the handshake limit from then on.
bool tls_accept(conn* c) {
  bool stall;
  c->timed_out = !wait_fd(c->fd, POLLIN, read_deadline(c, &stall));
  if (c->timed_out) return false;
  c->first_byte_ms = now_ms();
  int64_t deadline = read_deadline(c, &stall);
  for (;;) {
    int r = SSL_accept(c->ssl);
    if (r == 1) return true;
    int e = SSL_get_error(c->ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    c->timed_out = !wait_fd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    if (c->timed_out) return false;
  }
}

void shut(conn* c) { shutdown(c->fd, SHUT_RDWR); }

// ---- Answers ------------------------------------------------------------------------

void begin_answer(wencoder* e, const wrequest& r, uint64_t code) {
  e->begin_hash();
  if (const wparam* id = r.find("id")) {
    e->string("id");
    if (id->type == WP_STRING)
      e->string(id->str);
    else
      e->number(id->num);
  }
  e->string("result");
  e->number(code);
  if (code != 0) {
    e->string("error");
    e->string(result_text(code));
  }
}

void put_result(conn* c, const wencoder& e) {
  uint32_t r = static_cast<uint32_t>(e.out.size());
  char len[4] = {static_cast<char>(r & 0xff), static_cast<char>((r >> 8) & 0xff),
                 static_cast<char>((r >> 16) & 0xff), static_cast<char>((r >> 24) & 0xff)};
  c->out.append(len, 4);
  c->out.append(e.out.data(), e.out.size());
}

// {"id", "result", ("error"), pairs of extra...}
void answer(conn* c, const wrequest& r, uint64_t code, const wval* extra = nullptr) {
  wencoder e;
  begin_answer(&e, r, code);
  if (extra)
    for (size_t i = 0; i < extra->items.size(); i++) {
      e.string(extra->keys[i]);
      e.value(extra->items[i]);
    }
  e.end();
  put_result(c, e);
}

void answer_error_text(conn* c, const wrequest& r, uint64_t code, const char* text) {
  wencoder e;
  e.begin_hash();
  if (const wparam* id = r.find("id")) {
    e.string("id");
    if (id->type == WP_STRING)
      e.string(id->str);
    else
      e.number(id->num);
  }
  e.string("result");
  e.number(code);
  e.string("error");
  e.string(text);
  e.end();
  put_result(c, e);
}

// ---- Parameters ---------------------------------------------------------------------

bool param_num(const wrequest& r, const char* name, uint64_t* out) {
  const wparam* p = r.find(name);
  if (!p) return false;
  if (p->type == WP_NUMBER || p->type == WP_BOOL) {
    *out = p->num;
    return true;
  }
  // A decimal string is accepted as a number too.
  if (p->str.empty() || p->str.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : p->str) {
    if (ch < '0' || ch > '9') return false;
    uint64_t nv = v * 10 + static_cast<uint64_t>(ch - '0');
    if (nv / 10 != v) return false;
    v = nv;
  }
  *out = v;
  return true;
}

bool param_str(const wrequest& r, const char* name, std::string* out) {
  const wparam* p = r.find(name);
  if (!p || p->type != WP_STRING) return false;
  *out = p->str;
  return true;
}

bool param_true(const wrequest& r, const char* name) {
  const wparam* p = r.find(name);
  if (!p) return false;
  if (p->type == WP_STRING) return p->str == "1" || p->str == "true";
  return p->num != 0;
}

// ---- Descriptors ----------------------------------------------------------------------

desc* resolve_fd(conn* c, const wrequest& r) {
  const wparam* p = r.find("fd");
  if (!p) return nullptr;
  if (p->type == WP_NUMBER) {
    if (p->num == 0 || p->num > c->fds.size()) return nullptr;
    desc* d = &c->fds[p->num - 1];
    return d->serial ? d : nullptr;
  }
  if (p->type != WP_STRING || p->str.size() < 2 || p->str[0] != '-') return nullptr;
  uint64_t n = 0;
  for (size_t i = 1; i < p->str.size(); i++) {
    char ch = p->str[i];
    if (ch < '0' || ch > '9' || n > (1ull << 40)) return nullptr;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  uint64_t total = c->opens_forgotten + c->opens.size();
  if (n == 0 || n > total) return nullptr;
  uint64_t idx = total - n;
  if (idx < c->opens_forgotten) return nullptr;
  auto [serial, slot] = c->opens[idx - c->opens_forgotten];
  if (serial == 0 || slot >= c->fds.size() || c->fds[slot].serial != serial) return nullptr;
  return &c->fds[slot];
}

void remember_open(conn* c, uint64_t serial, size_t slot) {
  c->opens.emplace_back(serial, slot);
  if (c->opens.size() > max_opens_remembered) {
    c->opens.pop_front();
    c->opens_forgotten++;
  }
}

// A "file_open" that opens nothing still counts for the relative
// descriptors of the later ones.
void count_failed_open(conn* c) {
  c->next_serial++;
  remember_open(c, 0, 0);
}

// Why c may not open one more descriptor, or nullptr: each connection has
// its cap, an address half of the descriptors for open files, an account
// its own cap, and all together no more than those.
const char* open_refusal(conn* c) {
  if (c->opens_counted >= g_limits.max_open_files) return "Too many open files on this connection.";
  tarn_lock_guard g(connlock);
  if (g_opens >= g_open_budget) return "Too many open files in the service.";
  auto it = g_addresses.find(c->peer);
  if (it != g_addresses.end() && it->second.opens >= g_open_budget / 2)
    return "Too many open files from this address.";
  auto ac = g_accounts.find(c->counted_account);
  if (ac != g_accounts.end() && ac->second.opens >= g_limits.max_open_files_per_account)
    return "Too many open files of this account.";
  return nullptr;
}

// Brings the counts of open descriptors up to date with c's table.
void count_opens(conn* c) {
  uint64_t live = 0;
  for (const desc& d : c->fds) live += d.serial != 0;
  if (live == c->opens_counted) return;
  tarn_lock_guard g(connlock);
  g_addresses[c->peer].opens += live - c->opens_counted;  // wraps back when fewer
  if (c->counted_account) {
    auto it = g_accounts.find(c->counted_account);
    it->second.opens += live - c->opens_counted;
    if (it->second.conns == 0 && it->second.opens == 0) g_accounts.erase(it);
  }
  g_opens += live - c->opens_counted;
  c->opens_counted = live;
}

// Moves c into the counts of account uid as it logs in (out of the
// unauthenticated count, or out of another account's with its
// descriptors). false when the account has its connections already, or c
// is being dropped to make room.
bool take_account_place(conn* c, uint64_t uid) {
  tarn_lock_guard g(connlock);
  if (c->evicted) return false;
  if (c->counted_account == uid) return true;
  account_use& to = g_accounts[uid];
  if (to.conns >= g_limits.max_connections_per_account) {
    if (to.conns == 0 && to.opens == 0) g_accounts.erase(uid);
    return false;
  }
  if (c->counted_account == 0) {
    g_unauth--;
    g_addresses[c->peer].unauth--;
  } else {
    auto it = g_accounts.find(c->counted_account);
    it->second.conns--;
    it->second.opens -= c->opens_counted;
    if (it->second.conns == 0 && it->second.opens == 0) g_accounts.erase(it);
  }
  to.conns++;
  to.opens += c->opens_counted;
  c->counted_account = uid;
  return true;
}

// Closes a descriptor. A file written through it (or through any other
// descriptor since the last recorded change) is made durable and its change
// recorded. The descriptor is gone either way; when the change cannot be
// recorded (a full disk), the store records it with a later change and the
// code says why it is not recorded yet.
int close_desc(conn* c, desc* d) {
  std::shared_ptr<content> ct = std::move(d->c);
  d->serial = 0;
  int rc = RC_OK;
  if (ct->dirty && !ct->deleted) {
    if (int err = content_sync(g_store, ct.get())) rc = storage_errno_code(err);
    store* s = g_store;
    tarn_lock_guard g(s->mu);
    if (rc == RC_OK && ct->dirty) rc = st_file_changed(s, ct.get());
  }
  content_release(ct.get());
  (void)c;
  return rc;
}

// ---- Login ------------------------------------------------------------------------------

// Digests. A connection holds at most max_digests_per_connection (a new
// one replaces its oldest) and the table at most max_digests: when it is
// full, expired digests go first, then orphans, and a digest of another
// live connection never; with none to spare, "getdigest" is refused.

void drop_digest(std::list<digest_rec>::iterator it) REQUIRES(digestlock) {
  if (conn* o = it->owner) {
    auto& mine = o->digests;
    mine.erase(std::find(mine.begin(), mine.end(), it));
  } else {
    g_orphan_digests--;
  }
  g_digest_index.erase(it->text);
  g_digests.erase(it);
}

// A new digest for c, or "" when the table has no room.
std::string new_digest(conn* c) {
  std::string d = random_text(32);
  int64_t now = now_ms();
  tarn_lock_guard g(digestlock);
  // The list is in the order given out, which is the order of expiry while
  // the lifetime stays the same; an earlier expiry behind is caught on use.
  while (!g_digests.empty() && g_digests.front().expires_ms < now) drop_digest(g_digests.begin());
  if (!c->digests.empty() && c->digests.size() >= g_limits.max_digests_per_connection)
    drop_digest(c->digests.front());
  if (g_digests.size() >= g_limits.max_digests && g_orphan_digests > 0) {
    auto it = g_digests.begin();
    while (it->owner) ++it;
    drop_digest(it);
  }
  if (g_digests.size() >= g_limits.max_digests || g_limits.max_digests_per_connection == 0)
    return "";
  int64_t expires = now + static_cast<int64_t>(g_digest_lifetime_s.load()) * 1000;
  auto it = g_digests.insert(g_digests.end(), digest_rec{d, expires, c});
  g_digest_index[d] = it;
  c->digests.push_back(it);
  return d;
}

// A digest is good for one login attempt, and only before it expires.
bool take_digest(const std::string& d) {
  tarn_lock_guard g(digestlock);
  auto it = g_digest_index.find(d);
  if (it == g_digest_index.end()) return false;
  bool ok = it->second->expires_ms >= now_ms();
  drop_digest(it->second);
  return ok;
}

// At the end of a connection its digests become orphans.
void orphan_digests(conn* c) {
  tarn_lock_guard g(digestlock);
  for (auto it : c->digests) it->owner = nullptr;
  g_orphan_digests += c->digests.size();
  c->digests.clear();
}

// Failed logins. The n-th failure in a row of an account, or of an
// address, delays the next attempt by login_delay_max / 16 * 2^(n - 1), at
// most login_delay_max. Attempts from one address are checked one after
// another, each reserving its turn, so parallel connections cannot multiply
// an address's rate; an attempt whose turn is further away than the cap is
// refused unchecked (after waiting the cap). So are an account's attempts
// from every address that has failed (for any account): many addresses do
// not multiply the guesses against one account either, beyond the one each
// gets before it has failed. After login_lockout_after failures in a row
// the account is locked against addresses that have failed for
// login_lockout (their attempts are refused unchecked; a line is logged).
// An address that has not failed is never queued nor locked out: the
// owner's correct login from it waits at most the cap. A success clears the
// account's count and delay (a lock stays for its time), and the address's
// record when its failures were for that account or tokens. A wrong token
// counts as a failure of the address, and is answered in its turn; a right
// one is never held up. No password, digest or token is ever
// logged.

int64_t login_delay(unsigned failures) {
  if (failures == 0) return 0;
  int64_t cap = g_limits.login_delay_max_ms;
  int64_t d = std::max<int64_t>(cap / 16, 1) << std::min(failures - 1, 20u);
  return std::min(d, cap);
}

// The record of key, or nullptr (a record quiet for failure_memory_ms is
// forgotten).
login_failures* find_failures(std::unordered_map<std::string, login_failures>& m,
                              const std::string& key, int64_t now) REQUIRES(loginlock) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  if (now - it->second.last_ms > failure_memory_ms && it->second.next_ms <= now &&
      it->second.locked_until_ms <= now) {
    m.erase(it);
    return nullptr;
  }
  return &it->second;
}

// The record of key, made when missing; a full table first forgets its quiet
// records, then the one whose latest failure is oldest.
login_failures& failures_of(std::unordered_map<std::string, login_failures>& m,
                            const std::string& key, int64_t now) REQUIRES(loginlock) {
  if (login_failures* f = find_failures(m, key, now)) return *f;
  if (m.size() >= max_failure_records) {
    for (auto it = m.begin(); it != m.end();)
      it = now - it->second.last_ms > failure_memory_ms && it->second.next_ms <= now ? m.erase(it)
                                                                                     : std::next(it);
    if (m.size() >= max_failure_records)
      m.erase(std::min_element(m.begin(), m.end(), [](const auto& x, const auto& y) {
        return x.second.last_ms < y.second.last_ms;
      }));
  }
  return m[key];
}

std::string account_key(const std::string& name) {
  std::string k = name.substr(0, 256);
  for (char& ch : k)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return k;
}

// Why an attempt was not checked.
enum login_refusal { LOGIN_CHECKED, LOGIN_TOO_MANY_FROM_ADDRESS, LOGIN_ACCOUNT_LOCKED };

// When a login of `user` ("" with a token) from c may be checked: a time on
// the monotonic clock, or -1 with *why when the attempt is refused for now.
int64_t login_turn(conn* c, const std::string& user, login_refusal* why) {
  int64_t now = now_ms();
  int64_t cap = g_limits.login_delay_max_ms;
  tarn_lock_guard g(loginlock);
  int64_t at = now;
  login_failures* a = find_failures(g_addr_failures, c->peer, now);
  login_failures* u = user.empty() ? nullptr : find_failures(g_user_failures, user, now);
  bool failed_before = a && a->count > 0;
  if (u && failed_before && u->locked_until_ms > now) {
    *why = LOGIN_ACCOUNT_LOCKED;
    return -1;
  }
  if (u) at = std::max(at, failed_before ? std::max(u->next_ms, u->queue_ms) : u->next_ms);
  if (a) at = std::max(at, a->next_ms);
  if (at - now > cap) {
    *why = a && a->next_ms - now > cap ? LOGIN_TOO_MANY_FROM_ADDRESS : LOGIN_ACCOUNT_LOCKED;
    return -1;
  }
  if (a) a->next_ms = at + login_delay(a->count);
  if (u && failed_before) u->queue_ms = at + login_delay(std::max(u->count, 1u));
  *why = LOGIN_CHECKED;
  return at;
}

// Records the outcome of a checked login of `user` ("" with a token; typed:
// the name as given) and logs a failure.
void login_outcome(conn* c, const std::string& user, const std::string& typed, bool ok) {
  int64_t now = now_ms();
  unsigned in_a_row;
  unsigned locked_s = 0;
  {
    tarn_lock_guard g(loginlock);
    if (ok) {
      // A lock stays for its time: the owner's success says nothing of the
      // addresses that failed.
      login_failures* u = user.empty() ? nullptr : find_failures(g_user_failures, user, now);
      if (u && u->locked_until_ms > now) {
        u->count = 0;
        u->next_ms = 0;
      } else if (u) {
        g_user_failures.erase(user);
      }
      login_failures* a = find_failures(g_addr_failures, c->peer, now);
      if (a && (a->last_user == user || a->last_user.empty())) g_addr_failures.erase(c->peer);
      return;
    }
    login_failures& a = failures_of(g_addr_failures, c->peer, now);
    a.count++;
    a.last_ms = now;
    a.next_ms = std::max(a.next_ms, now + login_delay(a.count));
    a.last_user = user;
    in_a_row = a.count;
    if (!user.empty()) {
      login_failures& u = failures_of(g_user_failures, user, now);
      u.count++;
      u.last_ms = now;
      u.next_ms = std::max(u.next_ms, now + login_delay(u.count));
      in_a_row = u.count;
      const tarnd_limits& l = g_limits;
      if (l.login_lockout_after && l.login_lockout_ms && u.count >= l.login_lockout_after &&
          u.locked_until_ms <= now) {
        u.locked_until_ms = now + l.login_lockout_ms;
        locked_s = (l.login_lockout_ms + 999) / 1000;
      }
    }
  }
  c->login_failed = true;
  if (user.empty()) {
    log_line("failed login with a token from %s (%u in a row)", c->peer.c_str(), in_a_row);
    return;
  }
  log_line("failed login for account \"%s\" from %s (%u in a row)", loggable(typed).c_str(),
           c->peer.c_str(), in_a_row);
  if (locked_s)
    log_line("account \"%s\" locked for %u s after %u failed logins in a row, for addresses"
             " that have failed",
             loggable(typed).c_str(), locked_s, in_a_row);
}

// Sleeps in short steps so that a stop or a drop is not held up.
void pause_ms(conn* c, int64_t ms) {
  int64_t until = now_ms() + ms;
  while (now_ms() < until && g_running && !c->dropped) usleep(5000);
}

// Checks a password login (username given) or a token login (username
// empty) in its turn. The account's id, 0 when the login failed, or 0 with
// *refused set when it was not checked.
uint64_t check_login(conn* c, const std::string& username, const std::string& digest,
                     const std::string& pwdigest, const std::string& token,
                     login_refusal* refused) {
  if (username.empty()) {
    // A token cannot be guessed: a right one logs in at once, even from an
    // address that has failed (the other mounts of a machine whose one
    // mount keeps a revoked token). A wrong one is answered in the
    // address's turn, as a wrong password is checked in it, so a
    // connection, or an address, that keeps failing is slowed.
    uint64_t uid = store_token_user(g_store, token);
    if (uid) {
      *refused = LOGIN_CHECKED;
      login_outcome(c, "", "", true);
      return uid;
    }
    int64_t turn = login_turn(c, "", refused);
    int64_t wait = *refused != LOGIN_CHECKED ? g_limits.login_delay_max_ms : turn - now_ms();
    if (wait > 0 && !flush(c)) {
      if (*refused == LOGIN_CHECKED) *refused = LOGIN_TOO_MANY_FROM_ADDRESS;
      return 0;
    }
    pause_ms(c, wait);
    if (*refused == LOGIN_CHECKED) login_outcome(c, "", "", false);
    return 0;
  }
  std::string user = account_key(username);
  int64_t turn = login_turn(c, user, refused);
  int64_t wait = *refused != LOGIN_CHECKED ? g_limits.login_delay_max_ms : turn - now_ms();
  // Answers already collected go out before the wait.
  if (wait > 0 && !flush(c)) {
    if (*refused == LOGIN_CHECKED) *refused = LOGIN_TOO_MANY_FROM_ADDRESS;
    return 0;
  }
  pause_ms(c, wait);
  if (*refused != LOGIN_CHECKED) return 0;
  uint64_t uid = store_check_password(g_store, username, digest, pwdigest);
  login_outcome(c, user, username, uid != 0);
  return uid;
}

// The answer to a login refused unchecked.
void answer_refused_login(conn* c, const wrequest& r, login_refusal why) {
  answer_error_text(c, r, RC_LOGIN_FAILED,
                    why == LOGIN_ACCOUNT_LOCKED
                        ? "Too many failed logins for this account. Try again later."
                        : "Too many failed logins from this address. Try again later.");
}

const char* const account_full_text = "Too many connections of this account. Try again later.";

void user_fields(wval* x, conn* c) {
  store* s = g_store;
  tarn_lock_guard g(s->mu);
  account* a = store_account(s, c->userid);
  c->acct = a;
  if (!a) return;
  x->set("userid", wval::num(a->userid));
  x->set("email", wval::str(a->name));
  x->set("quota", wval::num(a->quota.load()));
  int64_t used = a->used.load();
  x->set("usedquota", wval::num(used > 0 ? static_cast<uint64_t>(used) : 0));
}

void cmd_userinfo(conn* c, const wrequest& r) {
  store* s = g_store;
  std::string auth, username;
  if (param_str(r, "auth", &auth)) {
    login_refusal refused;
    uint64_t uid = check_login(c, "", "", "", auth, &refused);
    if (refused != LOGIN_CHECKED) {
      answer_refused_login(c, r, refused);
      return;
    }
    if (!uid) {
      answer(c, r, RC_LOGIN_FAILED);
      return;
    }
    if (!take_account_place(c, uid)) {
      answer_error_text(c, r, RC_LIMIT, account_full_text);
      return;
    }
    c->userid = uid;
  } else if (param_str(r, "username", &username)) {
    std::string digest, pwd;
    if (!param_str(r, "digest", &digest) || !param_str(r, "passworddigest", &pwd) ||
        !take_digest(digest)) {
      answer(c, r, RC_LOGIN_FAILED);
      return;
    }
    login_refusal refused;
    uint64_t uid = check_login(c, username, digest, pwd, "", &refused);
    if (refused != LOGIN_CHECKED) {
      answer_refused_login(c, r, refused);
      return;
    }
    if (!uid) {
      answer(c, r, RC_LOGIN_FAILED);
      return;
    }
    if (!take_account_place(c, uid)) {
      answer_error_text(c, r, RC_LIMIT, account_full_text);
      return;
    }
    c->userid = uid;
    if (param_true(r, "getauth")) {
      std::string token = store_new_token(s, uid);
      wval x = wval::hash();
      x.set("auth", wval::str(token));
      user_fields(&x, c);
      answer(c, r, RC_OK, &x);
      return;
    }
  } else if (!c->userid) {
    answer(c, r, RC_LOGIN_REQUIRED);
    return;
  }
  wval x = wval::hash();
  user_fields(&x, c);
  if (!c->acct) {
    c->userid = 0;
    answer(c, r, RC_LOGIN_FAILED);
    return;
  }
  answer(c, r, RC_OK, &x);
}

// ---- Change history ---------------------------------------------------------------------

bool peer_gone(conn* c) {
  if (c->dropped || !g_running) return true;
  pollfd p{c->fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
  return false;
}

void cmd_diff(conn* c, const wrequest& r) {
  uint64_t from = 0, limit = diff_batch;
  param_num(r, "diffid", &from);
  if (param_num(r, "limit", &limit)) limit = std::clamp<uint64_t>(limit, 1, 10 * diff_batch);
  bool block = param_true(r, "block");
  std::string tf;
  bool timestamp = param_str(r, "timeformat", &tf) && tf == "timestamp";
  store* s = g_store;
  bool flushed = false;
  for (;;) {
    account* a;
    uint64_t seen, recorded;
    {
      tarn_lock_guard g(s->mu);
      a = c->acct ? c->acct : store_account(s, c->userid);
      c->acct = a;
      if (st_history_after(a, from) || !block || (from != 0 && from < a->floor)) {
        wencoder e;
        begin_answer(&e, r, RC_OK);
        e.string("entries");
        e.begin_array();
        uint64_t last = from;
        if (int rc = st_history(s, a, from, limit, max_diff_answer, timestamp, &e, &last)) {
          // A position compacted away, or the history could not be read: a
          // clear error rather than a partial or wrong list.
          answer(c, r, rc);
          return;
        }
        e.end();
        e.string("diffid");
        e.number(last);
        e.end();
        put_result(c, e);
        return;
      }
      seen = a->wake_seq.load();
      recorded = a->recorded.load();
    }
    if (!flushed) {
      // Answers already collected go out before the long wait.
      if (!flush(c)) return;
      flushed = true;
      continue;
    }
    // Held until a change of this account is announced, the peer goes away
    // or the server stops. Every second the peer is looked at, and so is
    // whether the account recorded a change that was not announced, both
    // without the store lock: thousands of held polls cost a few thousand
    // wake-ups a second, not tens of thousands.
    for (;;) {
      bool woken = false;
      {
        tarn_lock_guard g(a->wake_mu);
        timespec dl = deadline_after_ms(1000);
        while (!(woken = a->wake_seq.load() != seen))
          if (a->wake.wait_until(a->wake_mu, dl) == ETIMEDOUT) break;
      }
      if (peer_gone(c)) {
        c->broken = true;
        return;
      }
      if (woken || a->recorded.load() != recorded) break;
    }
  }
}

// ---- Tree commands ----------------------------------------------------------------------

void cmd_createfolder(conn* c, const wrequest& r) {
  uint64_t parent;
  std::string name;
  if (!param_num(r, "folderid", &parent) || !param_str(r, "name", &name)) {
    answer(c, r, RC_BAD_PARAM);
    return;
  }
  store* s = g_store;
  tarn_lock_guard g(s->mu);
  uint64_t id = 0;
  int rc = st_createfolder(s, c->acct, parent, name, &id);
  if (rc) {
    answer(c, r, rc);
    return;
  }
  wval x = wval::hash();
  x.set("metadata", folder_meta(c->acct->folders[id]));
  answer(c, r, RC_OK, &x);
}

void cmd_tree(conn* c, const wrequest& r) {
  const std::string& cmd = r.command;
  bool file = cmd == "deletefile" || cmd == "renamefile";
  bool rename = cmd == "renamefile" || cmd == "renamefolder";
  uint64_t id;
  std::string topath;
  if (!param_num(r, file ? "fileid" : "folderid", &id) ||
      (rename && !param_str(r, "topath", &topath))) {
    answer(c, r, file ? RC_NO_FILEID : RC_BAD_PARAM);
    return;
  }
  store* s = g_store;
  tarn_lock_guard g(s->mu);
  account* a = c->acct;
  int rc;
  if (cmd == "deletefile")
    rc = st_deletefile(s, a, id);
  else if (cmd == "deletefolder")
    rc = st_deletefolder(s, a, id);
  else if (cmd == "renamefile")
    rc = st_renamefile(s, a, id, topath);
  else
    rc = st_renamefolder(s, a, id, topath);
  answer(c, r, rc);
}

// ---- Files ------------------------------------------------------------------------------

void cmd_file_open(conn* c, const wrequest& r) {
  uint64_t serial = c->next_serial++;
  uint64_t flags = 0, fileid = 0, folderid = 0;
  std::string name;
  param_num(r, "flags", &flags);
  bool by_id = param_num(r, "fileid", &fileid);
  if (!by_id && (!param_num(r, "folderid", &folderid) || !param_str(r, "name", &name))) {
    remember_open(c, 0, 0);
    answer(c, r, RC_NO_FILEID);
    return;
  }
  std::shared_ptr<content> ct;
  uint64_t id = 0;
  int rc;
  {
    store* s = g_store;
    tarn_lock_guard g(s->mu);
    rc = st_open(s, c->acct, flags, by_id, fileid, folderid, name, &id, &ct);
  }
  // A truncation at the open is on disk before the answer, as its row is.
  if (rc == RC_OK && st_open_cut()) {
    if (int err = content_sync(g_store, ct.get())) {
      rc = storage_errno_code(err);
      content_release(ct.get());
    }
  }
  if (rc) {
    remember_open(c, 0, 0);
    const char* why = rc == RC_STORAGE_FAILED ? content_failure_text() : "";
    if (*why)
      answer_error_text(c, r, rc, why);
    else
      answer(c, r, rc);
    return;
  }
  size_t slot = 0;
  while (slot < c->fds.size() && c->fds[slot].serial) slot++;
  if (slot == c->fds.size()) c->fds.emplace_back();
  c->fds[slot].serial = serial;
  c->fds[slot].c = std::move(ct);
  remember_open(c, serial, slot);
  wval x = wval::hash();
  x.set("fd", wval::num(slot + 1));
  x.set("fileid", wval::num(id));
  answer(c, r, RC_OK, &x);
}

void cmd_file_close(conn* c, const wrequest& r) {
  desc* d = resolve_fd(c, r);
  if (!d) {
    answer(c, r, RC_BAD_FD);
    return;
  }
  int rc = close_desc(c, d);
  while (!c->fds.empty() && !c->fds.back().serial) c->fds.pop_back();
  answer(c, r, rc);
}

// Writes [p, p + n) at off into the content file. 0, or the errno.
int write_range(int fd, const char* p, size_t n, uint64_t off) {
  size_t w = 0;
  while (w < n) {
    ssize_t k = pwrite(fd, p + w, n - w, static_cast<off_t>(off + w));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno;
    if (k == 0) return EIO;
    w += static_cast<size_t>(k);
  }
  return 0;
}

// The payload goes to the file from wherever it lands: the part already in
// the input buffer is written from there, the rest is read in chunks. The
// file grows, and its quota charge stays, only by what reached the file: a
// payload cut short by the peer, or a write that fails (the disk is full),
// gives back the rest of what was reserved.
void cmd_file_pwrite(conn* c, const wrequest& r) {
  uint64_t len = r.has_payload ? r.payload_length : 0;
  desc* d = resolve_fd(c, r);
  uint64_t offset;
  int rc = RC_OK;
  write_mark mark;
  bool reserved = false;
  if (!d) {
    rc = RC_BAD_FD;
  } else if (!param_num(r, "offset", &offset) || offset > (1ull << 62) || len > (1ull << 62)) {
    rc = RC_BAD_PARAM;
  } else if (len > 0) {
    rc = content_begin_write(d->c.get(), offset + len, &mark);
    reserved = rc == RC_OK;
  }
  content* ct = reserved ? d->c.get() : nullptr;
  // Marked after the reservation: a change recorded meanwhile sees this
  // write in flight and keeps the file marked.
  if (ct && !ct->dirty) {
    store* s = g_store;
    tarn_lock_guard g(s->mu);
    rc = st_mark_dirty(s, ct);
  }
  if (rc) {
    if (ct) content_end_write(ct, true, mark);
    if (!skip_bytes(c, len)) return;
    answer(c, r, rc);
    return;
  }
  if (len == 0) {
    wval x = wval::hash();
    x.set("bytes", wval::num(0));
    answer(c, r, RC_OK, &x);
    return;
  }
  if (!c->chunk) c->chunk.reset(new char[chunk_size]);
  int fd = content_fd(ct);
  uint64_t done = 0;
  int err = 0;
  while (done < len) {
    const char* p;
    size_t k;
    size_t avail = c->in_len - c->in_pos;
    if (avail > 0) {
      k = static_cast<size_t>(std::min<uint64_t>(len - done, avail));
      p = reinterpret_cast<const char*>(c->in.get() + c->in_pos);
      c->in_pos += k;
    } else {
      ssize_t n = read_some(c, c->chunk.get(),
                            static_cast<size_t>(std::min<uint64_t>(len - done, chunk_size)));
      if (n <= 0) {  // connection lost mid-payload: what arrived stays
        c->broken = true;
        content_end_write(ct, err != 0, mark);
        return;
      }
      k = static_cast<size_t>(n);
      p = c->chunk.get();
    }
    if (err == 0) {
      err = write_range(fd, p, k, offset + done);
      if (err == 0) content_stored(ct, offset + done + k);
    }
    done += k;
  }
  content_end_write(ct, err != 0, mark);
  if (!err) content_written(g_store, d->c);
  if (err) {
    fprintf(stderr, "tarnd: write to %s failed: %s\n", ct->path.c_str(), strerror(err));
    answer(c, r, storage_errno_code(err));
    return;
  }
  wval x = wval::hash();
  x.set("bytes", wval::num(len));
  answer(c, r, RC_OK, &x);
}

// Reads [offset, offset + n) of the content into dst; a range that the file
// no longer holds (it shrank meanwhile) reads as zeros.
bool read_range(int fd, char* dst, uint64_t offset, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) {
      memset(dst + got, 0, n - got);
      break;
    }
    got += static_cast<size_t>(k);
  }
  return true;
}

// The MD5 digest (lower-case hex) of [offset, offset + n) of the content,
// read through the chunk buffer; false when a read fails.
bool range_md5(conn* c, int fd, uint64_t offset, uint64_t n, std::string* hex) {
  if (!c->chunk) c->chunk.reset(new char[chunk_size]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  for (uint64_t done = 0; done < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, chunk_size));
    if (!read_range(fd, c->chunk.get(), offset + done, k) ||
        EVP_DigestUpdate(ctx.get(), c->chunk.get(), k) != 1)
      return false;
    done += k;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  static const char digits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned i = 0; i < len; i++) {
    *hex += digits[md[i] >> 4];
    *hex += digits[md[i] & 15];
  }
  return true;
}

void data_header(conn* c, const wrequest& r, uint64_t len) {
  wencoder e;
  begin_answer(&e, r, RC_OK);
  e.string("data");
  e.data(len);
  e.end();
  put_result(c, e);
}

// Puts the answer and `len` bytes behind it; with `cut`, only half of the
// bytes go out and the connection is closed.
void send_data(conn* c, const wrequest& r, int fd, uint64_t offset, uint64_t len, bool cut) {
  data_header(c, r, len);
  uint64_t send_len = cut ? len / 2 : len;
  if (send_len <= stream_threshold) {
    char* p = c->out.grow(send_len);
    if (!read_range(fd, p, offset, send_len)) memset(p, 0, send_len);
    c->out.len += send_len;
  } else {
    if (!c->chunk) c->chunk.reset(new char[chunk_size]);
    if (!flush(c)) return;
    for (uint64_t done = 0; done < send_len;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(send_len - done, chunk_size));
      if (!read_range(fd, c->chunk.get(), offset + done, k)) memset(c->chunk.get(), 0, k);
      if (!raw_write(c, c->chunk.get(), k)) {
        c->broken = true;
        return;
      }
      done += k;
    }
  }
  if (cut) {
    flush(c);
    c->broken = true;
  }
}

void cmd_file_pread(conn* c, const wrequest& r, bool ifmod, bool cut) {
  desc* d = resolve_fd(c, r);
  uint64_t offset, count;
  std::string md5;
  if (!d) {
    answer(c, r, RC_BAD_FD);
    return;
  }
  if (!param_num(r, "offset", &offset) || !param_num(r, "count", &count) ||
      (ifmod && (!param_str(r, "md5", &md5) || count > max_ifmod_count))) {
    answer(c, r, RC_BAD_PARAM);
    return;
  }
  content* ct = d->c.get();
  uint64_t size = content_size(ct);
  uint64_t len = offset >= size ? 0 : std::min(count, size - offset);
  int fd = content_fd(ct);
  if (ifmod) {
    for (char& ch : md5)
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (len <= stream_threshold) {
      // The range is read once, behind a provisional answer; when its
      // digest matches, the bytes are dropped again and 6000 is answered.
      size_t mark = c->out.len;
      data_header(c, r, len);
      size_t data_at = c->out.len;
      char* p = c->out.grow(len);
      if (!read_range(fd, p, offset, len)) {
        c->out.len = mark;
        answer(c, r, RC_READ_FAILED);
        return;
      }
      c->out.len += len;
      if (md5_hex(c->out.p.get() + data_at, len) == md5) {
        c->out.len = mark;
        answer(c, r, RC_UNCHANGED);
        return;
      }
      if (cut) {
        c->out.len = data_at + len / 2;
        flush(c);
        c->broken = true;
      }
      return;
    }
    // A large range is digested in chunks, then streamed like a plain read.
    std::string have;
    if (!range_md5(c, fd, offset, len, &have)) {
      answer(c, r, RC_READ_FAILED);
      return;
    }
    if (have == md5) {
      answer(c, r, RC_UNCHANGED);
      return;
    }
  }
  send_data(c, r, fd, offset, len, cut);
}

void cmd_file_truncate(conn* c, const wrequest& r) {
  desc* d = resolve_fd(c, r);
  uint64_t length;
  if (!d) {
    answer(c, r, RC_BAD_FD);
    return;
  }
  if (!param_num(r, "length", &length) || length > (1ull << 62)) {
    answer(c, r, RC_BAD_PARAM);
    return;
  }
  store* s = g_store;
  int rc;
  {
    tarn_lock_guard g(s->mu);
    rc = st_truncate(s, d->c.get(), length);
  }
  // The file's new size is on disk before the answer, as its row is.
  if (rc == RC_OK)
    if (int err = content_sync(s, d->c.get())) rc = storage_errno_code(err);
  answer(c, r, rc);
}

void cmd_file_size(conn* c, const wrequest& r) {
  desc* d = resolve_fd(c, r);
  if (!d) {
    answer(c, r, RC_BAD_FD);
    return;
  }
  wval x = wval::hash();
  x.set("size", wval::num(content_size(d->c.get())));
  answer(c, r, RC_OK, &x);
}

// ---- Faults and the record ------------------------------------------------------------

void record_request(conn* c, const wrequest& r) {
  if (!g_recording) return;
  tarnd_request t;
  t.connection = c->num;
  t.command = r.command;
  for (const wparam& p : r.params) {
    std::string v;
    if (p.type == WP_STRING)
      v = p.str;
    else if (p.type == WP_NUMBER)
      v = std::to_string(p.num);
    else
      v = p.num ? "true" : "false";
    t.params.emplace_back(p.name, std::move(v));
  }
  t.payload_length = r.has_payload ? r.payload_length : 0;
  tarn_lock_guard g(recordlock);
  g_record.push_back(std::move(t));
  if (g_record.size() > max_record) g_record.pop_front();
}

bool match_fault(const std::string& cmd, tarnd_fault* out) {
  if (!g_have_faults) return false;
  tarn_lock_guard g(faultlock);
  for (size_t i = 0; i < g_faults.size(); i++) {
    tarnd_fault& f = g_faults[i];
    bool m = f.command.empty() ? cmd != "nop" : f.command == cmd;
    if (!m) continue;
    *out = f;
    if (f.count > 0 && --f.count == 0) g_faults.erase(g_faults.begin() + static_cast<long>(i));
    g_have_faults = !g_faults.empty();
    return true;
  }
  return false;
}


// ---- The connection loop --------------------------------------------------------------

void execute(conn* c, const wrequest& r, bool cut) {
  const std::string& cmd = r.command;
  if (r.has_payload && cmd != "file_pwrite") {
    if (!skip_bytes(c, r.payload_length)) return;
  }
  if (cmd == "nop") {
    answer(c, r, RC_OK);
  } else if (cmd == "getdigest") {
    std::string d = new_digest(c);
    if (d.empty()) {
      answer_error_text(c, r, RC_LIMIT, "Too many logins under way. Try again later.");
      return;
    }
    wval x = wval::hash();
    x.set("digest", wval::str(d));
    x.set("expires", wval::num(static_cast<uint64_t>(time(nullptr)) + g_digest_lifetime_s));
    answer(c, r, RC_OK, &x);
  } else if (cmd == "userinfo") {
    cmd_userinfo(c, r);
  } else if (!c->userid || !c->acct) {
    if (cmd == "file_pwrite" && r.has_payload && !skip_bytes(c, r.payload_length)) return;
    answer(c, r, RC_LOGIN_REQUIRED);
  } else if (c->acct->gone) {
    // Deleted while logged in: refused, and the connection ends.
    if (cmd == "file_pwrite" && r.has_payload && !skip_bytes(c, r.payload_length)) return;
    answer_error_text(c, r, RC_LOGIN_REQUIRED, "The account has been deleted.");
    flush(c);
    c->broken = true;
  } else if (cmd == "diff") {
    cmd_diff(c, r);
  } else if (cmd == "createfolder") {
    cmd_createfolder(c, r);
  } else if (cmd == "deletefile" || cmd == "deletefolder" || cmd == "renamefile" ||
             cmd == "renamefolder") {
    cmd_tree(c, r);
  } else if (cmd == "file_open") {
    if (const char* why = open_refusal(c)) {
      count_failed_open(c);
      answer_error_text(c, r, RC_LIMIT, why);
    } else {
      cmd_file_open(c, r);
      count_opens(c);
    }
  } else if (cmd == "file_close") {
    cmd_file_close(c, r);
    count_opens(c);
  } else if (cmd == "file_pwrite") {
    cmd_file_pwrite(c, r);
  } else if (cmd == "file_pread") {
    cmd_file_pread(c, r, false, cut);
  } else if (cmd == "file_pread_ifmod") {
    cmd_file_pread(c, r, true, cut);
  } else if (cmd == "file_truncate") {
    cmd_file_truncate(c, r);
  } else if (cmd == "file_size") {
    cmd_file_size(c, r);
  } else {
    answer(c, r, RC_UNKNOWN_COMMAND);
  }
}

// Whether the request changes a tree or a file's content.
bool is_change(const wrequest& r) {
  const std::string& cmd = r.command;
  if (cmd == "file_open") {
    uint64_t flags = 0;
    param_num(r, "flags", &flags);
    return (flags & (O_CREATE_BIT | O_TRUNC_BIT)) != 0;
  }
  return cmd == "createfolder" || cmd == "deletefile" || cmd == "deletefolder" ||
         cmd == "renamefile" || cmd == "renamefolder" || cmd == "file_pwrite" ||
         cmd == "file_truncate";
}

// Whether a plain connection opens with a TLS hello: a handshake record of
// TLS 3.0 to 3.3. Read as a request it would be one of 790 bytes (0x0316)
// with a command name of at most 3 bytes, which no command has, and the
// hello is shorter than that: it would wait for the handshake limit.
bool opens_with_tls_hello(conn* c) {
  if (!fill(c, 2)) return false;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(c->in.get() + c->in_pos);
  if (in[0] != 0x16 || in[1] != 0x03) return false;
  if (!fill(c, 3)) return false;
  in = reinterpret_cast<const unsigned char*>(c->in.get() + c->in_pos);
  return in[2] <= 0x03;
}

void serve_connection(conn* c) {
  wrequest r;
  // A TLS client on the plain port learns at once, from the end of the
  // connection, that the port does not speak TLS.
  if (!c->ssl && opens_with_tls_hello(c)) {
    log_line("a TLS hello from %s on the plain port: connection closed", c->peer.c_str());
    return;
  }
  while (!c->broken && g_running && !c->dropped) {
    c->in_payload = false;
    if (!fill(c, 2)) break;
    size_t L = c->in[c->in_pos] | (static_cast<size_t>(c->in[c->in_pos + 1]) << 8);
    if (!fill(c, 2 + L)) break;
    bool ok = wire_parse_request(c->in.get() + c->in_pos + 2, L, &r);
    c->in_pos += 2 + L;
    c->request_start_ms = 0;
    if (!ok || (r.has_payload && r.payload_length > max_payload)) break;  // malformed: close
    c->in_payload = r.has_payload;  // whatever execute reads is this payload
    record_request(c, r);
    tarnd_fault f;
    bool cut = false;
    unsigned hold_ms = 0;
    if (match_fault(r.command, &f)) {
      if (f.action == TARND_FAULT_DROP) break;
      if (f.action == TARND_FAULT_STALL) {
        flush(c);
        while (g_running && !c->dropped && !peer_gone(c)) usleep(20000);
        break;
      }
      if (f.action == TARND_FAULT_ERROR) {
        if (r.has_payload && !skip_bytes(c, r.payload_length)) break;
        if (r.command == "file_open") count_failed_open(c);
        answer_error_text(c, r, f.code, "Injected fault.");
        continue;
      }
      if (f.action == TARND_FAULT_DELAY) {
        flush(c);
        pause_ms(c, f.delay_ms);
      }
      if (f.action == TARND_FAULT_SHORT) cut = true;
      if (f.action == TARND_FAULT_HOLD) hold_ms = f.delay_ms;
    }
    // A change is made only for a client that is still there: one that
    // gave up has closed (or reset) the connection and reported the change
    // failed, so it must not happen behind its back. The kernel marks the
    // peer's end as soon as it arrives, also while requests sent before it
    // still wait to be read; the connection ends without them (answers
    // already made still go out).
    if (is_change(r) && peer_gone(c)) break;
    execute(c, r, cut);
    store_announce(g_store);
    // The change is in the history and announced; its answer waits.
    if (hold_ms) pause_ms(c, hold_ms);
    // Answers wait in the buffer only while the next request is already
    // here in full: a client that waits for them is never held up.
    size_t avail = c->in_len - c->in_pos;
    bool next_here = avail >= 2 && avail >= 2 + (c->in[c->in_pos] |
                                                 (static_cast<size_t>(c->in[c->in_pos + 1]) << 8));
    if (!next_here || c->out.len >= out_flush_at) flush(c);
  }
  flush(c);
}

// Gives back a connection's place in the counts (under connlock); c is
// nullptr for one that never got a conn.
void release_admission(const std::string& peer, conn* c) REQUIRES(connlock) {
  auto it = g_addresses.find(peer);
  bool unauth = !c || (!c->evicted && c->counted_account == 0);
  if (c && c->evicted) {
    g_dropping--;
  } else {
    g_counted--;
    if (unauth) g_unauth--;
  }
  if (c && c->counted_account) {
    auto ac = g_accounts.find(c->counted_account);
    if (--ac->second.conns == 0 && ac->second.opens == 0) g_accounts.erase(ac);
  }
  if (it == g_addresses.end()) return;
  if (unauth) it->second.unauth--;
  if (--it->second.conns == 0 && it->second.opens == 0) g_addresses.erase(it);
}

void connection_thread(conn* c) {
  if (c->ssl && !tls_accept(c)) c->broken = true;
  if (!c->broken) serve_connection(c);
  for (desc& d : c->fds)
    if (d.serial) close_desc(c, &d);
  c->fds.clear();
  count_opens(c);
  orphan_digests(c);
  store_announce(g_store);
  if (c->ssl) {
    if (!c->broken && SSL_shutdown(c->ssl) >= 0) BIO_flush(SSL_get_wbio(c->ssl));
    SSL_free(c->ssl);
  }
  if (c->timed_out) {
    // What a client stopped taking is not delivered for minutes by an
    // orphaned socket: the connection is reset.
    linger lg{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  {
    tarn_lock_guard g(connlock);
    g_conns.erase(std::find(g_conns.begin(), g_conns.end(), c));
    release_admission(c->peer, c);
    close(c->fd);
    g_ended_threads.push_back(pthread_self());
    conncond.broadcast();
  }
  delete c;
}

// Joins the connection threads that have ended. Each has at most its own
// return left to run, so the join does not wait on a request.
void reap_ended_threads() {
  std::vector<pthread_t> ended;
  {
    tarn_lock_guard g(connlock);
    ended.swap(g_ended_threads);
  }
  for (pthread_t t : ended) pthread_join(t, nullptr);
}

void* connection_main(void* arg) {
  connection_thread(static_cast<conn*>(arg));
  return nullptr;
}

// The peer's address as text; an IPv4 address mapped into IPv6 as IPv4.
std::string address_text(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

// Makes room for a new connection by dropping one that has not logged in:
// of the address that holds most of those, one that failed a login, else
// one that has sent nothing yet, else its oldest. So an address, or a few,
// that fill the budget lose their own connections first, and a client that
// has begun its login is dropped last. false when every connection is logged in.
bool evict_one() REQUIRES(connlock) {
  conn* victim = nullptr;
  unsigned most = 0;
  int victim_idle = 0;
  for (conn* c : g_conns) {  // oldest first
    if (c->counted_account || c->evicted) continue;
    unsigned n = g_addresses[c->peer].unauth;
    // One that failed a login goes before one that has sent nothing.
    int idle = c->login_failed ? 2 : c->first_byte_ms.load() == 0;
    if (!victim || n > most || (n == most && idle > victim_idle)) {
      victim = c;
      most = n;
      victim_idle = idle;
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  victim->dropped = true;
  shut(victim);
  g_counted--;
  g_unauth--;
  g_addresses[victim->peer].unauth--;
  g_dropping++;
  g_evicted++;
  return true;
}

// Counts a new connection from peer in, or refuses it past a cap (with, at
// most once a second, a line for the log in *log). Connections that have
// not logged in have a budget of their own (--max-unauthenticated); when it
// or the whole table is full, one of them is dropped for the new one, so a
// crowd of them never keeps a client from logging in, and logged-in
// connections are never dropped for new ones.
bool admit(const std::string& peer, std::string* log) REQUIRES(connlock) {
  const char* cap = nullptr;
  auto it = g_addresses.find(peer);
  int64_t now = now_ms();
  if (it != g_addresses.end() && it->second.conns >= g_limits.max_connections_per_address) {
    cap = "--max-connections-per-address";
  } else if (g_unauth >= g_limits.max_unauthenticated || g_counted >= g_limits.max_connections) {
    if (!evict_one()) cap = "--max-connections";
  }
  if (g_evicted && now - g_evicted_logged_ms >= 1000) {
    char b[256];
    snprintf(b, sizeof b,
             "dropped %llu connection(s) not logged in to make room (--max-unauthenticated)",
             static_cast<unsigned long long>(g_evicted));
    *log = b;
    g_evicted = 0;
    g_evicted_logged_ms = now;
  }
  if (!cap) {
    address_use& a = g_addresses[peer];
    a.conns++;
    a.unauth++;
    g_counted++;
    g_unauth++;
    return true;
  }
  g_refused++;
  if (now - g_refused_logged_ms >= 1000 && log->empty()) {
    char b[256];
    snprintf(b, sizeof b, "refused %llu connection(s), the latest from %s (%s)",
             static_cast<unsigned long long>(g_refused), peer.c_str(), cap);
    *log = b;
    g_refused = 0;
    g_refused_logged_ms = now;
  }
  return false;
}

void listener_thread(listener* l) {
  for (;;) {
    pollfd p[2] = {{l->fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents || !g_running) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage sa{};
    socklen_t sl = sizeof sa;
    int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: let the pending connection wait
      // instead of spinning on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) usleep(10000);
      continue;
    }
    if (now_ms() < g_refuse_until_ms.load()) {
      close(fd);
      continue;
    }
    std::string peer = address_text(sa), log;
    bool admitted;
    {
      tarn_lock_guard g(connlock);
      // Connections dropped to make room go at once; a flood that outruns
      // them waits here a little rather than take more descriptors.
      for (int i = 0; i < 100 && g_dropping >= max_dropping; i++) {
        timespec dl = deadline_after_ms(10);
        conncond.wait_until(connlock, dl);
      }
      admitted = admit(peer, &log);
    }
    if (!log.empty()) log_line("%s", log.c_str());
    if (!admitted) {
      close(fd);  // refused at once: the client sees the connection end
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (unsigned t = g_limits.request_timeout_ms) {
      // A blocking read that makes no progress for this long fails
      // (raw_read); writes wait with poll on their own deadline (raw_write).
      timeval tv{static_cast<time_t>(t / 1000), static_cast<suseconds_t>(t % 1000 * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    conn* c = new conn;
    c->fd = fd;
    c->num = ++g_accepted;
    c->peer = peer;
    c->accepted_ms = now_ms();
    if (l->tls) {
      c->ssl = SSL_new(g_ssl_ctx);
      if (!c->ssl || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || !api_tls_attach(c->ssl, fd)) {
        if (c->ssl) SSL_free(c->ssl);
        tarn_lock_guard g(connlock);
        release_admission(peer, c);
        close(fd);
        delete c;
        continue;
      }
    }
    {
      tarn_lock_guard g(connlock);
      g_conns.push_back(c);
    }
    reap_ended_threads();
    pthread_t t;
    if (pthread_create(&t, nullptr, connection_main, c) != 0) {
      // No thread for it: the connection is closed at once.
      tarn_lock_guard g(connlock);
      g_conns.erase(std::find(g_conns.begin(), g_conns.end(), c));
      release_admission(peer, c);
      if (c->ssl) SSL_free(c->ssl);
      close(c->fd);
      delete c;
    }
  }
}

int listen_on(const std::string& addr, int port) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  bool v6 = addr.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, addr.c_str(), &a6.sin6_addr) != 1) {
      close(fd);
      return -1;
    }
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &a4.sin_addr) != 1) {
      close(fd);
      return -1;
    }
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rc != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- Server interface ------------------------------------------------------------------

bool tarnd_derive_limits(uint64_t nofile, tarnd_limits* l) {
  uint64_t usable = nofile > reserved_descriptors ? nofile - reserved_descriptors : 0;
  // A quarter of the descriptors for connections, the rest for open files.
  if (!l->max_connections) l->max_connections = static_cast<unsigned>(std::clamp<uint64_t>(usable / 4, 1, 4096));
  if (l->max_connections >= usable) {
    fprintf(stderr,
            "tarnd: %u connections leave no descriptors for open files (the process may hold %llu,"
            " %llu of them kept for the database and listeners)\n",
            l->max_connections, static_cast<unsigned long long>(nofile),
            static_cast<unsigned long long>(reserved_descriptors));
    return false;
  }
  uint64_t files = usable - l->max_connections;
  if (!l->max_connections_per_address)
    l->max_connections_per_address = std::min(l->max_connections, std::max(8u, l->max_connections / 4));
  if (!l->max_open_files) l->max_open_files = static_cast<unsigned>(std::clamp<uint64_t>(files / 4, 16, 1024));
  if (!l->max_digests)
    l->max_digests = static_cast<unsigned>(std::clamp<uint64_t>(
        2ull * l->max_connections * l->max_digests_per_connection, 1000, UINT32_MAX));
  // Well below the whole table, so logged-in clients always find room.
  if (!l->max_unauthenticated)
    l->max_unauthenticated = std::min(l->max_connections, std::max(8u, l->max_connections / 4));
  if (!l->max_connections_per_account)
    l->max_connections_per_account =
        std::min(l->max_connections, std::max(8u, l->max_connections / 2));
  if (!l->max_open_files_per_account)
    l->max_open_files_per_account = static_cast<unsigned>(std::clamp<uint64_t>(files / 2, 1, UINT32_MAX));
  return true;
}

store* server_store() { return g_store; }

bool server_try_lock_data_dir(const std::string& dir, int* lock_fd) {
  mkdir(dir.c_str(), 0700);
  int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  *lock_fd = fd;
  return true;
}

void server_end_accounts(const std::vector<uint64_t>& userids) {
  store* s = g_store;
  if (!s || userids.empty()) return;
  std::vector<account*> accts;
  {
    tarn_lock_guard g(s->mu);
    for (uint64_t id : userids) {
      auto it = s->accounts.find(id);
      if (it != s->accounts.end()) accts.push_back(it->second);
    }
  }
  {
    tarn_lock_guard g(connlock);
    for (conn* c : g_conns)
      if (std::find(userids.begin(), userids.end(), c->counted_account) != userids.end()) {
        c->dropped = true;
        shut(c);
      }
  }
  for (account* a : accts) {
    tarn_lock_guard w(a->wake_mu);
    a->wake_seq++;
    a->wake.broadcast();
    log_line("account \"%s\" deleted: its connections are ended", loggable(a->name).c_str());
  }
}

bool server_lock_data_dir(const std::string& dir, int* lock_fd) {
  std::string path = dir + "/lock";
  mkdir(dir.c_str(), 0700);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "tarnd: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "tarnd: the data directory %s is in use by another tarnd\n", dir.c_str());
    close(fd);
    return false;
  }
  *lock_fd = fd;
  return true;
}

// Undoes what a start that failed half way had set up: the listeners made so
// far, the wake pipe, the TLS context, the store and the directory's lock.
static bool start_failed(store* s, const std::vector<listener*>& ls) {
  for (listener* l : ls) {
    close(l->fd);
    delete l;
  }
  for (int& fd : g_wake_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (g_ssl_ctx) SSL_CTX_free(g_ssl_ctx);
  g_ssl_ctx = nullptr;
  store_close(s);
  close(g_lock_fd);
  g_lock_fd = -1;
  return false;
}

// ---- The accounts watcher ------------------------------------------------------------
// Another process (the tarnd commands) may change the accounts table while
// the server runs. Logins read the account and token rows each time, so
// passwords and tokens need nothing more; quotas and deleted accounts are
// held in memory, so a thread looks at the database's change counter every
// tarnd_account_check_ms (one cheap statement when nothing changed) and,
// when it moved, takes the quotas again and purges the accounts that are
// gone, ending their connections.

tarn_mutex watchlock = TARN_MUTEX_INIT;
tarn_cond watchcond = TARN_COND_INIT;
bool g_watch_stop GUARDED_BY(watchlock) = false;
std::thread g_watcher;

void watch_accounts() {
  for (;;) {
    {
      tarn_lock_guard g(watchlock);
      timespec dl = deadline_after_ms(tarnd_account_check_ms);
      while (!g_watch_stop && watchcond.wait_until(watchlock, dl) != ETIMEDOUT) {
      }
      if (g_watch_stop) return;
    }
    std::vector<uint64_t> gone;
    {
      tarn_lock_guard g(g_store->mu);
      store_refresh_accounts(g_store, &gone);
    }
    server_end_accounts(gone);
  }
}

bool tarnd_start(const tarnd_config& cfg) {
  if (g_store) {
    fprintf(stderr, "tarnd: a server already runs in this process\n");
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  uint64_t nofile = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  nofile = std::min<uint64_t>(nofile, 1 << 20);  // also RLIM_INFINITY
  tarnd_limits limits = cfg.limits;
  if (!tarnd_derive_limits(nofile, &limits)) return false;
  if (limits.handshake_timeout_ms && limits.login_delay_max_ms >= limits.handshake_timeout_ms)
    log_line("warning: a login slowed by --login-delay-max can outlast --handshake-timeout");
  g_limits = limits;
  g_open_budget = nofile - reserved_descriptors - limits.max_connections;
  if (!server_lock_data_dir(cfg.data_dir, &g_lock_fd)) return false;
  store* s = store_open(cfg.data_dir, true);
  if (!s) {
    close(g_lock_fd);
    g_lock_fd = -1;
    return false;
  }
  {
    tarn_lock_guard g(s->mu);
    s->history_min = cfg.history_min;
    // The base of the watcher's looks, taken before the accounts are read:
    // a change made after it is seen.
    std::vector<uint64_t> none;
    store_refresh_accounts(s, &none);
    store_load_accounts(s);
  }
  bool tls = !cfg.tls_cert.empty() && !cfg.tls_key.empty();
  if (tls) {
    g_ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!g_ssl_ctx || SSL_CTX_set_min_proto_version(g_ssl_ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(g_ssl_ctx, cfg.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_ssl_ctx, cfg.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(g_ssl_ctx) != 1) {
      fprintf(stderr, "tarnd: cannot set up TLS with %s and %s\n", cfg.tls_cert.c_str(),
              cfg.tls_key.c_str());
      return start_failed(s, {});
    }
    tls_tune(g_ssl_ctx);
  }
  if (pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
    fprintf(stderr, "tarnd: cannot make the wake pipe: %s\n", strerror(errno));
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
    return start_failed(s, {});
  }
  std::vector<std::pair<int, bool>> ports;
  if (cfg.port_plain > 0) ports.emplace_back(cfg.port_plain, false);
  if (tls && cfg.port_tls > 0) ports.emplace_back(cfg.port_tls, true);
  std::vector<listener*> ls;
  for (auto [port, is_tls] : ports) {
    int fd = listen_on(cfg.listen_addr, port);
    if (fd < 0) {
      fprintf(stderr, "tarnd: cannot listen on %s port %d: %s\n", cfg.listen_addr.c_str(), port,
              strerror(errno));
      return start_failed(s, ls);
    }
    listener* l = new listener;
    l->fd = fd;
    l->tls = is_tls;
    ls.push_back(l);
  }
  g_store = s;
  g_running = true;
  g_listeners = ls;
  for (listener* l : g_listeners) l->thread = std::thread(listener_thread, l);
  {
    tarn_lock_guard g(watchlock);
    g_watch_stop = false;
  }
  g_watcher = std::thread(watch_accounts);
  return true;
}

void tarnd_stop() {
  if (!g_store) return;
  g_running = false;
  {
    tarn_lock_guard g(watchlock);
    g_watch_stop = true;
    watchcond.broadcast();
  }
  g_watcher.join();
  if (write(g_wake_pipe[1], "x", 1) < 0) {
  }
  for (listener* l : g_listeners) {
    l->thread.join();
    close(l->fd);
    delete l;
  }
  g_listeners.clear();
  {
    tarn_lock_guard g(connlock);
    for (conn* c : g_conns) {
      c->dropped = true;
      shut(c);
    }
  }
  store_wake_all(g_store);
  {
    tarn_lock_guard g(connlock);
    while (!g_conns.empty()) conncond.wait(connlock);
  }
  reap_ended_threads();
  for (int& fd : g_wake_pipe) {
    close(fd);
    fd = -1;
  }
  store_close(g_store);
  g_store = nullptr;
  if (g_ssl_ctx) SSL_CTX_free(g_ssl_ctx);
  g_ssl_ctx = nullptr;
  close(g_lock_fd);
  g_lock_fd = -1;
  tarnd_clear_faults();
  g_refuse_until_ms = 0;
}

std::vector<tarnd_request> tarnd_requests() {
  tarn_lock_guard g(recordlock);
  return std::vector<tarnd_request>(g_record.begin(), g_record.end());
}

void tarnd_clear_requests() {
  tarn_lock_guard g(recordlock);
  g_record.clear();
}

uint64_t tarnd_connections_accepted() { return g_accepted.load(); }

uint64_t tarnd_connections_open() {
  tarn_lock_guard g(connlock);
  return g_conns.size();
}

void tarnd_add_fault(const tarnd_fault& f) {
  tarn_lock_guard g(faultlock);
  if (f.count != 0) g_faults.push_back(f);
  g_have_faults = !g_faults.empty();
}

void tarnd_clear_faults() {
  tarn_lock_guard g(faultlock);
  g_faults.clear();
  g_have_faults = false;
}

void tarnd_drop_connections() {
  tarn_lock_guard g(connlock);
  for (conn* c : g_conns) {
    c->dropped = true;
    shut(c);
  }
}

void tarnd_record_requests(bool on) { g_recording = on; }

void tarnd_refuse_connections(unsigned ms) { g_refuse_until_ms = now_ms() + ms; }

void tarnd_set_digest_lifetime(unsigned seconds) { g_digest_lifetime_s = seconds; }
