// The network side of tarnd: listeners (plain and TLS), one thread per
// connection that reads requests, executes them in arrival order and
// answers, the command handlers, fault injection and the record of requests.
//
// DESIGN. A listener thread per port accepts connections and starts a
// detached connection thread for each. A connection thread owns its socket,
// its TLS session, its input and output buffers and its descriptor table;
// nobody else reads or writes them. Other threads reach a connection only to
// shut its socket down (drop, stop), which makes the owner's next read fail.
// Answers are collected in the output buffer and written as soon as the next
// request is not already read in full, so pipelined small requests get
// their answers in few writes while no client ever waits on a buffered
// answer. File bytes go straight between the socket buffers
// and the content files: a write's payload is read into one chunk buffer and
// written with pwrite; a read's bytes are read with pread into the output
// buffer behind the answer.
//
// Locks: `connlock` guards the list of connections; `recordlock` the request
// record; `faultlock` the faults; `digestlock` the login digests; the store
// lock (store.h) everything in the store. None of the first four is held
// while another lock is taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>

#include "service/server.h"
#include "service/store.h"
#include "service/tarnd.h"

namespace {

constexpr size_t in_capacity = 256 * 1024;
constexpr size_t chunk_size = 1024 * 1024;
constexpr uint64_t max_payload = 1ull << 30;       // larger requests close the connection
constexpr uint64_t stream_threshold = 4 << 20;     // larger reads are sent in chunks
constexpr uint64_t max_ifmod_count = 64ull << 20;  // a checked range is digested in memory
constexpr size_t max_opens_remembered = 65536;
constexpr size_t max_record = 200000;
constexpr size_t max_digests = 10000;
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
std::atomic<uint64_t> g_accepted{0};
std::atomic<int64_t> g_refuse_until_ms{0};

tarn_mutex recordlock = TARN_MUTEX_INIT;
std::deque<tarnd_request> g_record GUARDED_BY(recordlock);
std::atomic<bool> g_recording{true};

tarn_mutex faultlock = TARN_MUTEX_INIT;
std::vector<tarnd_fault> g_faults GUARDED_BY(faultlock);
std::atomic<bool> g_have_faults{false};  // lets requests skip faultlock when there are none

tarn_mutex digestlock = TARN_MUTEX_INIT;
std::unordered_map<std::string, int64_t> g_digests GUARDED_BY(digestlock);  // digest -> expiry ms
std::atomic<unsigned> g_digest_lifetime_s{300};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
  SSL* ssl = nullptr;
  std::atomic<bool> dropped{false};
  bool broken = false;
  uint64_t userid = 0;
  account* acct = nullptr;

  std::unique_ptr<uint8_t[]> in{new uint8_t[in_capacity]};
  size_t in_pos = 0, in_len = 0;
  outbuf out;
  std::unique_ptr<char[]> chunk;

  std::vector<desc> fds;  // "fd" n is fds[n - 1]
  // Every "file_open" received, oldest first: (serial, slot), serial 0 for a
  // failed one. `opens_forgotten` counts those dropped from the front.
  std::deque<std::pair<uint64_t, size_t>> opens;
  uint64_t opens_forgotten = 0;
  uint64_t next_serial = 1;
};

// ---- TLS ------------------------------------------------------------------------
// A TLS connection reads ahead (one read() takes in many records) and
// writes through a buffer, so that an answer's records leave in one write()
// instead of one each; the handshake and the session are otherwise
// OpenSSL's defaults.
constexpr long tls_read_buffer = 256 * 1024;
constexpr long tls_write_buffer = 256 * 1024;

void tls_tune(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, tls_read_buffer);
}

// Reads from the socket itself; writes through the buffer that tls_write
// empties at its end.
bool tls_attach(SSL* ssl, int fd) {
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* buf = BIO_new(BIO_f_buffer());
  BIO* wsock = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!rbio || !buf || !wsock || BIO_set_write_buffer_size(buf, tls_write_buffer) != 1) {
    BIO_free(rbio);
    BIO_free(buf);
    BIO_free(wsock);
    return false;
  }
  SSL_set_bio(ssl, rbio, BIO_push(buf, wsock));
  return true;
}

bool tls_write(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    int r = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return BIO_flush(SSL_get_wbio(ssl)) > 0;
}

// Reads what is there (up to n bytes). >0 bytes, 0 end, -1 error, -2 would
// block (only when !block).
ssize_t raw_read(conn* c, void* buf, size_t n, bool block) {
  if (c->ssl) {
    int r = SSL_read(c->ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    ssize_t r = recv(c->fd, buf, n, block ? 0 : MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

bool raw_write(conn* c, const char* p, size_t n) {
  // The records of a TLS write gather in the session's write buffer and
  // leave together once the whole write is encrypted.
  if (c->ssl) return tls_write(c->ssl, p, n);
  while (n > 0) {
    ssize_t r = send(c->fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool flush(conn* c) {
  if (c->broken) return false;
  if (c->out.len == 0) return true;
  if (!raw_write(c, c->out.p.get(), c->out.len)) c->broken = true;
  c->out.len = 0;
  if (c->out.cap > 8 * stream_threshold) {  // do not keep a huge buffer
    c->out.p.reset();
    c->out.cap = 0;
  }
  return !c->broken;
}

// Reads at most n bytes into buf, flushing pending answers before blocking.
ssize_t read_some(conn* c, void* buf, size_t n) {
  if (c->broken) return -1;
  // Nothing to flush: block at once rather than first ask for what is not there.
  if (!c->ssl && c->out.len == 0) return raw_read(c, buf, n, true);
  if (!c->ssl) {
    ssize_t r = raw_read(c, buf, n, false);
    if (r != -2) return r;
  } else if (SSL_has_pending(c->ssl)) {  // decrypted, or read ahead
    return raw_read(c, buf, n, true);
  }
  if (!flush(c)) return -1;
  return raw_read(c, buf, n, true);
}

// Makes at least `need` bytes available in the input buffer.
bool fill(conn* c, size_t need) {
  while (c->in_len - c->in_pos < need) {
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

// Closes a descriptor. A file written through it (or through any other
// descriptor since the last recorded change) is made durable and its change
// recorded.
void close_desc(conn* c, desc* d) {
  std::shared_ptr<content> ct = std::move(d->c);
  d->serial = 0;
  if (ct->dirty && !ct->deleted) {
    int fd = content_fd(ct.get());
    if (fd >= 0) fdatasync(fd);
    store* s = g_store;
    tarn_lock_guard g(s->mu);
    if (ct->dirty) {
      s->durable_next = true;
      st_file_changed(s, ct.get());
      s->durable_next = false;
    }
  }
  content_release(ct.get());
  (void)c;
}

// ---- Login ------------------------------------------------------------------------------

std::string new_digest() {
  std::string d = random_text(32);
  int64_t now = now_ms();
  tarn_lock_guard g(digestlock);
  if (g_digests.size() >= max_digests) {
    for (auto it = g_digests.begin(); it != g_digests.end();)
      it = it->second < now ? g_digests.erase(it) : std::next(it);
    if (g_digests.size() >= max_digests) g_digests.erase(g_digests.begin());
  }
  g_digests[d] = now + static_cast<int64_t>(g_digest_lifetime_s.load()) * 1000;
  return d;
}

// A digest is good for one login attempt, and only before it expires.
bool take_digest(const std::string& d) {
  tarn_lock_guard g(digestlock);
  auto it = g_digests.find(d);
  if (it == g_digests.end()) return false;
  bool ok = it->second >= now_ms();
  g_digests.erase(it);
  return ok;
}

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
    uint64_t uid = store_token_user(s, auth);
    if (!uid) {
      answer(c, r, RC_LOGIN_FAILED);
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
    uint64_t uid = store_check_password(s, username, digest, pwd);
    if (!uid) {
      answer(c, r, RC_LOGIN_FAILED);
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

void encode_entry(wencoder* e, const wval& entry, bool timestamp) {
  if (timestamp) {
    e->value(entry);
    return;
  }
  // The text form of times: "time" of the entry and the metadata's
  // "created" and "modified".
  e->begin_hash();
  for (size_t i = 0; i < entry.items.size(); i++) {
    const std::string& k = entry.keys[i];
    const wval& v = entry.items[i];
    e->string(k);
    if (k == "time" && v.kind == wval::NUMBER) {
      e->string(time_text(v.n));
    } else if (k == "metadata" && v.kind == wval::HASH) {
      e->begin_hash();
      for (size_t j = 0; j < v.items.size(); j++) {
        e->string(v.keys[j]);
        const wval& mv = v.items[j];
        if ((v.keys[j] == "created" || v.keys[j] == "modified") && mv.kind == wval::NUMBER)
          e->string(time_text(mv.n));
        else
          e->value(mv);
      }
      e->end();
    } else {
      e->value(v);
    }
  }
  e->end();
}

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
    {
      tarn_lock_guard g(s->mu);
      account* a = c->acct ? c->acct : store_account(s, c->userid);
      c->acct = a;
      auto& h = a->history;
      auto it = std::upper_bound(h.begin(), h.end(), from,
                                 [](uint64_t d, const hist_entry& e) { return d < e.diffid; });
      if (it != h.end() || !block) {
        wencoder e;
        begin_answer(&e, r, RC_OK);
        e.string("entries");
        e.begin_array();
        uint64_t last = from;
        for (uint64_t n = 0; it != h.end() && n < limit; ++it, ++n) {
          encode_entry(&e, it->entry, timestamp);
          last = it->diffid;
        }
        e.end();
        e.string("diffid");
        e.number(last);
        e.end();
        put_result(c, e);
        return;
      }
      // Held until a change arrives, the peer goes away or the server stops.
      timespec dl;
      clock_gettime(CLOCK_REALTIME, &dl);
      dl.tv_nsec += 200 * 1000000;
      if (dl.tv_nsec >= 1000000000) {
        dl.tv_sec++;
        dl.tv_nsec -= 1000000000;
      }
      if (flushed) s->histcond.wait_until(s->mu, dl);
    }
    if (!flushed) {
      // Answers already collected go out before the long wait.
      if (!flush(c)) return;
      flushed = true;
      continue;
    }
    if (peer_gone(c)) {
      c->broken = true;
      return;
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
  if (rc) {
    remember_open(c, 0, 0);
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
  close_desc(c, d);
  while (!c->fds.empty() && !c->fds.back().serial) c->fds.pop_back();
  answer(c, r, RC_OK);
}

void cmd_file_pwrite(conn* c, const wrequest& r) {
  uint64_t len = r.has_payload ? r.payload_length : 0;
  desc* d = resolve_fd(c, r);
  uint64_t offset;
  int rc = RC_OK;
  if (!d)
    rc = RC_BAD_FD;
  else if (!param_num(r, "offset", &offset) || offset > (1ull << 62) || len > (1ull << 62))
    rc = RC_BAD_PARAM;
  else if (len > 0 && !content_reserve(d->c.get(), offset + len))
    rc = RC_QUOTA;
  if (rc) {
    if (!skip_bytes(c, len)) return;
    answer(c, r, rc);
    return;
  }
  content* ct = d->c.get();
  if (len > 0 && !ct->dirty) {
    store* s = g_store;
    tarn_lock_guard g(s->mu);
    st_mark_dirty(s, ct);
  }
  if (!c->chunk) c->chunk.reset(new char[chunk_size]);
  int fd = content_fd(ct);
  uint64_t done = 0;
  bool ok = true;
  // The payload goes to the file from wherever it lands: the part already in
  // the input buffer is written from there, the rest is read in chunks.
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
      if (n <= 0) {  // connection lost mid-payload
        c->broken = true;
        return;
      }
      k = static_cast<size_t>(n);
      p = c->chunk.get();
    }
    size_t w = 0;
    while (ok && w < k) {
      ssize_t n = pwrite(fd, p + w, k - w, static_cast<off_t>(offset + done + w));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      w += static_cast<size_t>(n);
    }
    done += k;
  }
  if (!ok) {
    answer(c, r, RC_WRITE_FAILED);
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
    // The range is read once, behind a provisional answer; when its digest
    // matches, the bytes are dropped again and 6000 is answered instead.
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
    std::string have = md5_hex(c->out.p.get() + data_at, len);
    for (char& ch : md5)
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (have == md5) {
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
  tarn_lock_guard g(s->mu);
  answer(c, r, st_truncate(s, d->c.get(), length));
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

// Sleeps in short steps so that a stop or a drop is not held up.
void pause_ms(conn* c, unsigned ms) {
  int64_t until = now_ms() + ms;
  while (now_ms() < until && g_running && !c->dropped) usleep(5000);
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
    wval x = wval::hash();
    x.set("digest", wval::str(new_digest()));
    x.set("expires", wval::num(static_cast<uint64_t>(time(nullptr)) + g_digest_lifetime_s));
    answer(c, r, RC_OK, &x);
  } else if (cmd == "userinfo") {
    cmd_userinfo(c, r);
  } else if (!c->userid || !c->acct) {
    if (cmd == "file_pwrite" && r.has_payload && !skip_bytes(c, r.payload_length)) return;
    answer(c, r, RC_LOGIN_REQUIRED);
  } else if (cmd == "diff") {
    cmd_diff(c, r);
  } else if (cmd == "createfolder") {
    cmd_createfolder(c, r);
  } else if (cmd == "deletefile" || cmd == "deletefolder" || cmd == "renamefile" ||
             cmd == "renamefolder") {
    cmd_tree(c, r);
  } else if (cmd == "file_open") {
    cmd_file_open(c, r);
  } else if (cmd == "file_close") {
    cmd_file_close(c, r);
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

void serve_connection(conn* c) {
  wrequest r;
  while (!c->broken && g_running && !c->dropped) {
    if (!fill(c, 2)) break;
    size_t L = c->in[c->in_pos] | (static_cast<size_t>(c->in[c->in_pos + 1]) << 8);
    if (!fill(c, 2 + L)) break;
    bool ok = wire_parse_request(c->in.get() + c->in_pos + 2, L, &r);
    c->in_pos += 2 + L;
    if (!ok || (r.has_payload && r.payload_length > max_payload)) break;  // malformed: close
    record_request(c, r);
    tarnd_fault f;
    bool cut = false;
    if (match_fault(r.command, &f)) {
      if (f.action == TARND_FAULT_DROP) break;
      if (f.action == TARND_FAULT_STALL) {
        flush(c);
        while (g_running && !c->dropped && !peer_gone(c)) usleep(20000);
        break;
      }
      if (f.action == TARND_FAULT_ERROR) {
        if (r.has_payload && !skip_bytes(c, r.payload_length)) break;
        if (r.command == "file_open") {  // a refused open still counts
          c->next_serial++;
          remember_open(c, 0, 0);
        }
        answer_error_text(c, r, f.code, "Injected fault.");
        continue;
      }
      if (f.action == TARND_FAULT_DELAY) {
        flush(c);
        pause_ms(c, f.delay_ms);
      }
      if (f.action == TARND_FAULT_SHORT) cut = true;
    }
    execute(c, r, cut);
    store_announce(g_store);
    // Answers wait in the buffer only while the next request is already
    // here in full: a client that waits for them is never held up.
    size_t avail = c->in_len - c->in_pos;
    bool next_here = avail >= 2 && avail >= 2 + (c->in[c->in_pos] |
                                                 (static_cast<size_t>(c->in[c->in_pos + 1]) << 8));
    if (!next_here || c->out.len >= 64 * 1024) flush(c);
  }
  flush(c);
}

void connection_thread(conn* c) {
  if (c->ssl) {
    if (SSL_accept(c->ssl) != 1) c->broken = true;
  }
  if (!c->broken) serve_connection(c);
  for (desc& d : c->fds)
    if (d.serial) close_desc(c, &d);
  c->fds.clear();
  store_announce(g_store);
  if (c->ssl) {
    if (!c->broken && SSL_shutdown(c->ssl) >= 0) BIO_flush(SSL_get_wbio(c->ssl));
    SSL_free(c->ssl);
  }
  {
    tarn_lock_guard g(connlock);
    g_conns.erase(std::find(g_conns.begin(), g_conns.end(), c));
    close(c->fd);
    conncond.broadcast();
  }
  delete c;
}

void* connection_main(void* arg) {
  connection_thread(static_cast<conn*>(arg));
  return nullptr;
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
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn* c = new conn;
    c->fd = fd;
    c->num = ++g_accepted;
    if (l->tls) {
      c->ssl = SSL_new(g_ssl_ctx);
      if (!c->ssl) {
        close(fd);
        delete c;
        continue;
      }
      if (!tls_attach(c->ssl, fd)) {
        SSL_free(c->ssl);
        close(fd);
        delete c;
        continue;
      }
    }
    {
      tarn_lock_guard g(connlock);
      g_conns.push_back(c);
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, connection_main, c) != 0) {
      // No thread for it: the connection is closed at once.
      tarn_lock_guard g(connlock);
      g_conns.erase(std::find(g_conns.begin(), g_conns.end(), c));
      if (c->ssl) SSL_free(c->ssl);
      close(c->fd);
      delete c;
    }
    pthread_attr_destroy(&attr);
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

store* server_store() { return g_store; }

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

bool tarnd_start(const tarnd_config& cfg) {
  if (g_store) {
    fprintf(stderr, "tarnd: a server already runs in this process\n");
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!server_lock_data_dir(cfg.data_dir, &g_lock_fd)) return false;
  store* s = store_open(cfg.data_dir);
  if (!s) {
    close(g_lock_fd);
    g_lock_fd = -1;
    return false;
  }
  {
    tarn_lock_guard g(s->mu);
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
      if (g_ssl_ctx) SSL_CTX_free(g_ssl_ctx);
      g_ssl_ctx = nullptr;
      store_close(s);
      close(g_lock_fd);
      g_lock_fd = -1;
      return false;
    }
    tls_tune(g_ssl_ctx);
  }
  if (pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
    store_close(s);
    return false;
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
      for (listener* l : ls) {
        close(l->fd);
        delete l;
      }
      close(g_wake_pipe[0]);
      close(g_wake_pipe[1]);
      if (g_ssl_ctx) SSL_CTX_free(g_ssl_ctx);
      g_ssl_ctx = nullptr;
      store_close(s);
      close(g_lock_fd);
      g_lock_fd = -1;
      return false;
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
  return true;
}

void tarnd_stop() {
  if (!g_store) return;
  g_running = false;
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
  {
    tarn_lock_guard g(g_store->mu);
    g_store->histcond.broadcast();
  }
  {
    tarn_lock_guard g(connlock);
    while (!g_conns.empty()) conncond.wait(connlock);
  }
  close(g_wake_pipe[0]);
  close(g_wake_pipe[1]);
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
