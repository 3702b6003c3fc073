// The scripted peer: a thread per accepted connection decodes requests and
// calls the test's handler; encoding of results is done here, independently
// of the client library.
#include "tests/peer_script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

// State of one accepted connection. The server's conns list and the serving thread share
// ownership; the serving thread, handlers and the stopping code all reach it.
struct peer_conn {
  peer_server* server = nullptr;
  // Stays open until peer_stop; closing a connection earlier only shuts the socket down, so its
  // number cannot be reused under a thread still using it.
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;
  std::mutex write_mu;  // handlers may answer from several threads
  std::atomic<bool> closed{false};
};

struct peer_server {
  peer_options opts;
  peer_handler handler;
  int listen_fd = -1;
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;
  // Atomic because the acceptor and the serving threads poll it without taking mu.
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards conns, threads, record, nconn
  std::vector<std::shared_ptr<peer_conn>> conns;
  std::vector<std::thread> threads;
  std::vector<peer_request> record;
  int nconn = 0;
};

// ---- Requests -------------------------------------------------------------

const peer_param* peer_request::find(const std::string& name) const {
  // With duplicate names the first in wire order wins. The pointer refers into params and is good
  // only while that vector is unchanged.
  for (const auto& p : params)
    if (p.name == name) return &p;
  return nullptr;
}

uint64_t peer_request::num(const std::string& name, uint64_t dflt) const {
  const peer_param* p = find(name);
  // A boolean counts as a number here, 0 or 1; a string parameter of that name gives dflt.
  return p && p->type != 0 ? p->num : dflt;
}

std::string peer_request::str(const std::string& name) const {
  const peer_param* p = find(name);
  return p && p->type == 0 ? p->str : std::string();
}

// ---- Values ---------------------------------------------------------------

peer_value peer_value::str(std::string v) {
  peer_value r;
  r.kind = STRING;
  r.s = std::move(v);
  return r;
}
peer_value peer_value::num(uint64_t v) {
  peer_value r;
  r.kind = NUMBER;
  r.n = v;
  return r;
}
peer_value peer_value::boolean(bool v) {
  peer_value r;
  r.kind = BOOL;
  r.n = v;
  return r;
}
// Holds the length alone. The bytes themselves travel after the encoded result, as the payload
// argument of peer_conn_ops::send.
peer_value peer_value::data(uint64_t len) {
  peer_value r;
  r.kind = DATA;
  r.n = len;
  return r;
}
peer_value peer_value::array(std::vector<peer_value> v) {
  peer_value r;
  r.kind = ARRAY;
  r.items = std::move(v);
  return r;
}
peer_value peer_value::hash(std::initializer_list<kv> v) {
  peer_value r;
  r.kind = HASH;
  for (const kv& e : v) {
    r.keys.push_back(e.key);
    r.items.push_back(e.value);
  }
  return r;
}
// Appends without looking for an existing key, so setting a key twice encodes both pairs. keys and
// items must grow together, since the encoder pairs them by index.
peer_value& peer_value::set(const std::string& key, peer_value v) {
  keys.push_back(key);
  items.push_back(std::move(v));
  return *this;
}

namespace {

// Writes the low n bytes of v, least significant first: 300 with n = 4 gives 44, 1, 0, 0.
void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Smallest number of bytes that holds v, from 1 (also for zero) to 8. The n < 8 test comes first
// because shifting a 64-bit value by 64 is undefined.
int bytes_for(uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) n++;
  return n;
}

// Writes one value tree, each value led by a code byte: 0-3 long string, 4-7 long back-reference,
// 8-15 number, 16 hash, 17 array, 18 and 19 booleans, 20 data, 100-149 short string, 150-199 short
// back-reference, 200-219 small number, 255 end of a container. The ranges must stay disjoint.
struct encoder {
  std::vector<uint8_t> out;
  // Index of each distinct string by first appearance, counted from 0. Hash keys and string values
  // share the one numbering.
  std::map<std::string, uint32_t> strings;

  void string(const std::string& s) {
    auto it = strings.find(s);
    if (it != strings.end()) {
      uint32_t i = it->second;
      // Indexes below 50 fit in the code byte: index 3 is 153. Larger ones follow the code: index
      // 300 needs two bytes and becomes 5, 44, 1.
      if (i < 50) {
        out.push_back(static_cast<uint8_t>(150 + i));
      } else {
        int n = bytes_for(i);
        out.push_back(static_cast<uint8_t>(3 + n));
        put_le(out, i, n);
      }
      return;
    }
    // The size is taken before the insert, so the first string gets index 0. Short strings are
    // numbered too, as every literal must advance the count.
    uint32_t idx = static_cast<uint32_t>(strings.size());
    strings.emplace(s, idx);
    if (s.size() < 50) {
      out.push_back(static_cast<uint8_t>(100 + s.size()));
    } else {
      int n = bytes_for(s.size());
      // Only codes 0 to 3 mean a long string; a wider length would run into the back-reference
      // codes. A 300-byte string starts 1, 44, 1.
      if (n > 4) n = 4;
      out.push_back(static_cast<uint8_t>(n - 1));
      put_le(out, s.size(), n);
    }
    out.insert(out.end(), s.begin(), s.end());
  }

  void value(const peer_value& v) {
    switch (v.kind) {
      case peer_value::STRING:
        string(v.s);
        break;
      case peer_value::NUMBER:
        // Values up to 19 are a single byte. 20 becomes 8, 20 and 300 becomes 9, 44, 1.
        if (v.n < 20) {
          out.push_back(static_cast<uint8_t>(200 + v.n));
        } else {
          int n = bytes_for(v.n);
          out.push_back(static_cast<uint8_t>(7 + n));
          put_le(out, v.n, n);
        }
        break;
      case peer_value::BOOL:
        out.push_back(v.n ? 19 : 18);
        break;
      case peer_value::DATA:
        out.push_back(20);
        // The length has a fixed width of eight bytes, unlike the shortest form used for numbers.
        put_le(out, v.n, 8);
        break;
      case peer_value::ARRAY:
        out.push_back(17);
        for (const auto& it : v.items) value(it);
        // No item count is written, so this marker alone ends the array; 255 is never the code of
        // a value.
        out.push_back(255);
        break;
      case peer_value::HASH:
        out.push_back(16);
        for (size_t i = 0; i < v.keys.size(); i++) {
          string(v.keys[i]);
          value(v.items[i]);
        }
        out.push_back(255);
        break;
    }
  }
};

}  // namespace

std::vector<uint8_t> peer_encode(const peer_value& v) {
  // A fresh encoder for each result keeps back-references from reaching into an earlier one.
  encoder e;
  e.value(v);
  std::vector<uint8_t> framed;
  // The length leaves out its own four bytes. A hash of "result" to 0 is 16, 106, six letters,
  // 200, 255: ten bytes, so the frame starts 10, 0, 0, 0 and is 14 bytes long.
  put_le(framed, e.out.size(), 4);
  framed.insert(framed.end(), e.out.begin(), e.out.end());
  return framed;
}

peer_value peer_answer(const peer_request& req, uint64_t result) {
  peer_value v = peer_value::hash({});
  const peer_param* id = req.find("id");
  // Only a number id is echoed; one sent as a string or boolean is left out.
  if (id && id->type == 1) v.set("id", peer_value::num(id->num));
  v.set("result", peer_value::num(result));
  return v;
}

// ---- Connection I/O -------------------------------------------------------

namespace {

// Reads exactly len bytes, looping over short reads. End of stream or an error gives false, even
// after part of the data; a len of 0 succeeds at once.
bool conn_read(peer_conn* c, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n;
    if (c->ssl) {
      n = SSL_read(c->ssl, p, static_cast<int>(len));
      if (n <= 0) return false;
    } else {
      n = recv(c->fd, p, len, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all of buf or returns false, in which case part of it may already be sent. Callers hold
// write_mu so that the pieces of two answers do not mix.
bool conn_write(peer_conn* c, const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n;
    if (c->ssl) {
      n = SSL_write(c->ssl, p, static_cast<int>(len));
      if (n <= 0) return false;
    } else {
      n = send(c->fd, p, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  // The cast widens the byte before the shift; as an int it could not be shifted by 32 or more.
  return v;
}

// Decodes the body of one request (after the 2-byte length). False when
// malformed.
bool parse_request(const uint8_t* b, size_t len, peer_request* r, uint64_t* payload_len) {
  size_t pos = 0;
  if (len < 1) return false;
  // The top bit announces a payload, the low seven bits give the command's length: 0x83 is a
  // three-letter command with a payload.
  uint8_t cb = b[pos++];
  size_t nlen = cb & 0x7f;
  r->has_payload = (cb & 0x80) != 0;
  *payload_len = 0;
  if (r->has_payload) {
    if (pos + 8 > len) return false;
    *payload_len = get_le(b + pos, 8);
    pos += 8;
  }
  // The extra 1 covers the parameter count byte read right after the name.
  if (pos + nlen + 1 > len) return false;
  r->cmd.assign(reinterpret_cast<const char*>(b + pos), nlen);
  pos += nlen;
  size_t count = b[pos++];
  for (size_t i = 0; i < count; i++) {
    if (pos >= len) return false;
    uint8_t tb = b[pos++];
    peer_param p;
    // The top two bits are the type, the low six the name's length: 0x42 is a number (type 1) with
    // a two-letter name such as "id".
    p.type = tb >> 6;
    size_t pn = tb & 63;
    if (pos + pn > len) return false;
    p.name.assign(reinterpret_cast<const char*>(b + pos), pn);
    pos += pn;
    if (p.type == 0) {
      if (pos + 4 > len) return false;
      size_t vl = get_le(b + pos, 4);
      pos += 4;
      if (pos + vl > len) return false;
      p.str.assign(reinterpret_cast<const char*>(b + pos), vl);
      pos += vl;
    } else if (p.type == 1) {
      if (pos + 8 > len) return false;
      p.num = get_le(b + pos, 8);
      pos += 8;
    } else if (p.type == 2) {
      if (pos + 1 > len) return false;
      p.num = b[pos++] & 1;
    } else {
      return false;
    }
    r->params.push_back(std::move(p));
  }
  // Bytes left over after the last parameter also make the request malformed.
  return pos == len;
}

void conn_close(peer_conn* c) {
  // The exchange lets just the first caller through, so the handler, the serving thread and
  // peer_drop_all may all close the same connection.
  if (c->closed.exchange(true)) return;
  // Shutdown wakes a thread blocked reading this socket, which then sees the end of the stream and
  // leaves its loop.
  shutdown(c->fd, SHUT_RDWR);
}

void serve_conn(std::shared_ptr<peer_conn> c) {
  peer_server* p = c->server;
  // The handshake runs on the connection's own thread, so a slow client does not hold up
  // accepting. On failure closed is set and the loop below is skipped.
  if (c->ssl && SSL_accept(c->ssl) <= 0) {
    conn_close(c.get());
  }
  while (!c->closed && !p->stopping) {
    uint8_t lenb[2];
    if (!conn_read(c.get(), lenb, 2)) break;
    size_t len = get_le(lenb, 2);
    std::vector<uint8_t> body(len);
    if (!conn_read(c.get(), body.data(), len)) break;
    peer_request req;
    req.conn = c->number;
    uint64_t plen = 0;
    if (!parse_request(body.data(), len, &req, &plen)) break;
    if (req.has_payload) {
      // Checked before the resize, so a huge length allocates nothing. The limit of 1 GiB also
      // keeps the length within the int that SSL_read takes.
      if (plen > (1ull << 30)) break;
      req.payload.resize(plen);
      if (!conn_read(c.get(), req.payload.data(), plen)) break;
    }
    // raw holds the length field and the body, not the payload.
    req.raw.assign(lenb, lenb + 2);
    req.raw.insert(req.raw.end(), body.begin(), body.end());
    {
      // Recorded before the handler runs, so a test that has seen the answer also finds the
      // request. The lock is released first, which lets a handler call peer_requests.
      std::lock_guard<std::mutex> g(p->mu);
      p->record.push_back(req);
    }
    p->handler(c.get(), req);
  }
  conn_close(c.get());
}

}  // namespace

bool peer_conn_ops::send(peer_conn* c, const peer_value& v, const std::string& payload) {
  std::vector<uint8_t> b = peer_encode(v);
  // Result and payload go out as one buffer under one lock, so an answer from another thread
  // cannot land between them.
  b.insert(b.end(), payload.begin(), payload.end());
  std::lock_guard<std::mutex> g(c->write_mu);
  return !c->closed && conn_write(c, b.data(), b.size());
}

bool peer_conn_ops::send_raw(peer_conn* c, const void* data, size_t len) {
  std::lock_guard<std::mutex> g(c->write_mu);
  return !c->closed && conn_write(c, data, len);
}

void peer_conn_ops::drop(peer_conn* c) { conn_close(c); }

// ---- Server ---------------------------------------------------------------

peer_server* peer_start(const peer_options& opts, peer_handler handler) {
  // A TLS write to a client that has gone (SSL_write has no MSG_NOSIGNAL)
  // must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  auto* p = new peer_server;
  p->opts = opts;
  p->handler = std::move(handler);
  if (!opts.cert_file.empty()) {
    p->ctx = SSL_CTX_new(TLS_server_method());
    if (!p->ctx || SSL_CTX_use_certificate_chain_file(p->ctx, opts.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(p->ctx, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (p->ctx) SSL_CTX_free(p->ctx);
      delete p;
      return nullptr;
    }
  }
  p->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a new server bind the port while old connections on it linger in TIME_WAIT.
  setsockopt(p->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opts.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(p->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(p->listen_fd, 64) != 0) {
    close(p->listen_fd);
    if (p->ctx) SSL_CTX_free(p->ctx);
    delete p;
    return nullptr;
  }
  // Started after listen has succeeded, so clients can connect as soon as peer_start returns; the
  // kernel queues them until accept runs.
  p->acceptor = std::thread([p] {
    for (;;) {
      int fd = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (p->stopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // A connection that arrives during the stop is closed here and never registered.
      if (p->stopping) {
        close(fd);
        return;
      }
      int one1 = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one1, sizeof one1);
      auto c = std::make_shared<peer_conn>();
      c->server = p;
      c->fd = fd;
      if (p->ctx) {
        c->ssl = SSL_new(p->ctx);
        SSL_set_fd(c->ssl, fd);
      }
      std::lock_guard<std::mutex> g(p->mu);
      // The number is set before the thread starts, so serve_conn can read it without the lock.
      c->number = ++p->nconn;
      p->conns.push_back(c);
      p->threads.emplace_back(serve_conn, c);
    }
  });
  return p;
}

void peer_drop_all(peer_server* p) {
  std::lock_guard<std::mutex> g(p->mu);
  // Entries stay in the list with their descriptors open; peer_stop releases them.
  for (auto& c : p->conns) conn_close(c.get());
}

// Must not be called from a handler, because it joins the thread the handler runs on.
void peer_stop(peer_server* p) {
  // Set before the shutdown, so the acceptor woken by it sees the flag and returns.
  p->stopping = true;
  shutdown(p->listen_fd, SHUT_RDWR);
  close(p->listen_fd);
  // Once the acceptor has ended no connection can be added, so the drop that follows reaches them
  // all.
  p->acceptor.join();
  peer_drop_all(p);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(p->mu);
    // The threads are moved out and joined without mu, since a serving thread may need mu to
    // record a request before it can finish.
    threads.swap(p->threads);
  }
  for (auto& t : threads) t.join();
  // No lock is needed now that all threads have ended. SSL_free leaves a descriptor given by
  // SSL_set_fd open, hence the separate close.
  for (auto& c : p->conns) {
    if (c->ssl) SSL_free(c->ssl);
    close(c->fd);
  }
  if (p->ctx) SSL_CTX_free(p->ctx);
  delete p;
}

std::vector<peer_request> peer_requests(peer_server* p) {
  std::lock_guard<std::mutex> g(p->mu);
  return p->record;
}

void peer_clear_requests(peer_server* p) {
  std::lock_guard<std::mutex> g(p->mu);
  // The connection count is kept; only the requests are forgotten.
  p->record.clear();
}

int peer_connections(peer_server* p) {
  std::lock_guard<std::mutex> g(p->mu);
  return p->nconn;
}

void peer_default_handler(peer_conn* c, const peer_request& req) {
  if (req.cmd == "nop") {
    peer_conn_ops::send(c, peer_value::hash({{"result", peer_value::num(0)}}));
  } else if (req.cmd == "getdigest") {
    peer_value v = peer_answer(req);
    v.set("digest", peer_value::str("0123456789abcdef0123456789abcdef"));
    v.set("expires", peer_value::num(0));
    peer_conn_ops::send(c, v);
  } else if (req.cmd == "userinfo") {
    peer_value v = peer_answer(req);
    if (req.has("getauth")) v.set("auth", peer_value::str("scripted-peer-token"));
    v.set("quota", peer_value::num(10ull << 30));
    v.set("usedquota", peer_value::num(0));
    peer_conn_ops::send(c, v);
  } else if (req.cmd == "diff" && req.num("block", 0) == 0) {
    // Asked without "block": the history holds nothing more.
    peer_value v = peer_answer(req);
    v.set("entries", peer_value::array({}));
    // Echoes the caller's own diffid, so its position in the history does not move.
    v.set("diffid", peer_value::num(req.num("diffid", 0)));
    peer_conn_ops::send(c, v);
  } else if (req.cmd == "diff") {
    // Hold the long poll until the connection goes away.
    while (!c->closed && !c->server->stopping) {
      pollfd pf{c->fd, POLLIN, 0};
      // The 100 ms limit makes the loop look at closed and stopping again even when the socket is
      // silent.
      int r = poll(&pf, 1, 100);
      if (r > 0) {
        char b;
        // Peeking leaves the byte in the socket, so serve_conn still reads the next request whole.
        ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) break;  // a new request: stop holding, let the loop read it
      }
    }
  } else {
    peer_conn_ops::send(c, peer_answer(req));
  }
}
