// Connections to the service's API host (plain TCP and TLS), whole-buffer
// reads and writes, result reading, and the timed reads and readiness tests.
//
// DESIGN: one reader and one writer on one TLS connection.
// The data connection is read by the receive thread while FUSE threads write
// requests on it (under the multiplexer's writelock). Both directions of a
// TLS connection go through the same SSL object, which OpenSSL does not allow
// two threads to use at once. So:
//   - every SSL_* call on a connection is made with the connection's
//     ssl_lock held, and ssl_lock is held for nothing else;
//   - the socket of a TLS connection is non-blocking for its whole life, so
//     an SSL call under the lock returns at once instead of waiting for the
//     network;
//   - when SSL_read or SSL_write answers WANT_READ or WANT_WRITE, the thread
//     releases ssl_lock, poll()s the descriptor for the wanted direction and
//     retries the same call. The lock is therefore never held while a thread
//     waits, and a reader waiting for data never holds up a writer, nor the
//     other way round. A writer that meets a full socket sleeps in poll();
//     it never spins.
//   - The polls run in short slices (WAIT_SLICE_MS) and the call is retried
//     after each slice. Between the release of the lock and the poll the other
//     thread's SSL call may already have moved bytes between the socket and
//     the SSL object's buffers (a TLS record it had to take in), so readiness
//     of the descriptor alone is not a safe wake-up; the slice bounds how long
//     such a case can go unnoticed.
// Plain connections stay blocking for their reader: a reader and a writer may
// use a socket descriptor from two threads at once. Their writes are made
// with MSG_DONTWAIT and poll() between them, so that a writer that meets a
// full socket waits for room with a time limit.
//
// Nothing here waits for the network without a bound unless its caller asks
// for it (readall, get_result): connects and handshakes get
// api_limits.connect_ms, a write that makes no progress gives up after
// api_limits.write_stall_ms, and timed reads limit every pause.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "lib/binapi/binapi.h"
#include "lib/log/log.h"
#include "lib/sync/sync.h"

#ifndef TARN_API_HOST
#define TARN_API_HOST "localhost"
#endif

#define bdebug(level, ...) do_debug("lib/binapi", __func__, __LINE__, (level), __VA_ARGS__)

// The longest result accepted; a longer announced length is treated as a
// broken stream rather than allocated.
static constexpr uint32_t MAX_RESULT_BYTES = 256u << 20;
// One poll slice of a TLS wait (see DESIGN above).
static constexpr int WAIT_SLICE_MS = 200;
// One SSL_read/SSL_write moves at most this many bytes.
static constexpr size_t TLS_CHUNK = 1u << 30;
// A TLS connection reads ahead: one read() takes in up to this many bytes of
// records, which SSL_read then decrypts one by one without a system call.
static constexpr long TLS_READ_BUFFER = 256 * 1024;
// Records written go through a buffer of this size, so that the records of
// one request (a payload of 128 KiB is eight of them) leave in one write().
static constexpr long TLS_WRITE_BUFFER = 256 * 1024;

api_time_limits api_limits;

// The one TLS client context, made by the first TLS connection. The receive
// thread and the change-stream thread may both reconnect at the same moment,
// so its creation is guarded. It is never freed.
static tarn_mutex globalctx_lock = TARN_MUTEX_INIT;
static SSL_CTX* globalctx GUARDED_BY(globalctx_lock);

static const char* err_text(int e, char* buf, size_t len) {
  // GNU strerror_r: returns a pointer to the text (maybe not buf).
  return strerror_r(e, buf, len);
}

static int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for `events` or timeout_ms passes (-1: no limit).
// An interrupted wait resumes with the time that is left. >0 ready (also on
// hang-up or error, which the next I/O call reports), 0 timed out, -1 failed.
static int wait_fd(int fd, short events, int timeout_ms) {
  int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      int64_t left = end - now_ms();
      timeout_ms = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

// Milliseconds left until `end` (a now_ms() value), at least 0.
static int ms_until(int64_t end) {
  int64_t left = end - now_ms();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

static int clamp_ms(unsigned long secs) {
  return secs >= static_cast<unsigned long>(INT_MAX / 1000) ? INT_MAX : static_cast<int>(secs * 1000);
}

static api_socket* new_socket(int fd, SSL* ssl) {
  api_socket* s = static_cast<api_socket*>(calloc(1, sizeof(api_socket)));
  if (!s) return nullptr;
  s->fd = fd;
  s->ssl = ssl;
  pthread_mutex_init(&s->ssl_lock, nullptr);
  return s;
}

// Keeps the first bytes a connection received (reader only).
static void note_first(api_socket* s, const void* p, ssize_t n) {
  if (s->first_len || n <= 0) return;
  size_t k = static_cast<size_t>(n) < sizeof s->first ? static_cast<size_t>(n) : sizeof s->first;
  memcpy(s->first, p, k);
  s->first_len = static_cast<uint8_t>(k);
}

// The peer ended the connection (an end or a reset) before its first byte.
static void note_end(api_socket* s) {
  if (!s->first_len) s->ended_silent = 1;
}

// Whether bytes begin with a TLS record's header: a record type from
// change_cipher_spec to application_data, then version 3.0 to 3.4.
static bool looks_like_tls_record(const uint8_t* b, size_t n) {
  return n >= 3 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] <= 0x04;
}

// ---- Connections ----------------------------------------------------------

// The service's address, set once at start (api_set_server).
static char server_host[256] = TARN_API_HOST;
static char server_port[8] = "";

void api_set_server(const char* host, const char* port) {
  snprintf(server_host, sizeof server_host, "%s", host && *host ? host : TARN_API_HOST);
  snprintf(server_port, sizeof server_port, "%s", port ? port : "");
}

const char* api_server_host() { return server_host; }

const char* api_server_port(int tls) {
  if (server_port[0]) return server_port;
  return tls ? API_PORT_TLS : API_PORT_PLAIN;
}

// The reason of the calling thread's latest failed connect, and its kind.
static thread_local char connect_error[256];
static thread_local api_connect_fault connect_fault;

const char* api_connect_error() { return connect_error[0] ? connect_error : "unknown reason"; }
api_connect_fault api_connect_failure() { return connect_fault; }

// Whether the calling thread's latest connect was refused (ECONNREFUSED).
static thread_local bool connect_refused = false;

bool api_connect_refused() { return connect_refused; }

static bool set_blocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  int want = blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK;
  return want == fl || fcntl(fd, F_SETFL, want) == 0;
}

// Connects a non-blocking socket to one address, waiting until `end` at
// most. A network that drops every packet would otherwise hold a connect for
// the kernel's SYN retries (over two minutes). False with the reason in
// connect_error.
static bool connect_until(int fd, const addrinfo* a, int64_t end) {
  connect_refused = false;
  if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    connect_refused = errno == ECONNREFUSED;
    snprintf(connect_error, sizeof connect_error, "%s", strerror(errno));
    return false;
  }
  if (wait_fd(fd, POLLOUT, ms_until(end)) <= 0) {
    bdebug(D_WARNING, "connect timed out after %d ms", api_limits.connect_ms.load());
    snprintf(connect_error, sizeof connect_error, "no answer within %d ms", api_limits.connect_ms.load());
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return true;
  connect_refused = err == ECONNREFUSED;
  snprintf(connect_error, sizeof connect_error, "%s", strerror(err));
  return false;
}

// Connects to the service's host on `port`, trying the resolver's addresses
// in order, all of them within api_limits.connect_ms. The descriptor,
// blocking or not as asked, or -1 with the reason in connect_error.
static int connect_socket(const char* port, bool blocking) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  connect_fault = API_FAULT_NETWORK;
  connect_refused = false;
  int g = getaddrinfo(server_host, port, &hints, &res);
  if (g != 0 || !res) {
    snprintf(connect_error, sizeof connect_error, "%s", g == EAI_SYSTEM ? strerror(errno) : gai_strerror(g));
    return -1;
  }
  int64_t end = now_ms() + api_limits.connect_ms.load();
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      snprintf(connect_error, sizeof connect_error, "%s", strerror(errno));
      continue;
    }
    if (connect_until(fd, a, end) && set_blocking(fd, blocking)) break;
    close(fd);
    fd = -1;
    if (ms_until(end) == 0) break;
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  int on = 1, idle = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  // A request and its payload go out in two writes, and many small requests
  // are in flight at once: without this, delayed acknowledgements hold each
  // second write back for tens of milliseconds.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

api_socket* api_connect() {
  int fd = connect_socket(api_server_port(0), true);
  if (fd < 0) return nullptr;
  api_socket* s = new_socket(fd, nullptr);
  if (!s) close(fd);
  return s;
}

api_socket* api_placeholder() { return new_socket(-1, nullptr); }

// A client context: TLS 1.2 at least, the highest version both sides
// support; peer verification against the trust store when `verify`.
static SSL_CTX* new_client_ctx(bool verify) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, TLS_READ_BUFFER);
  // TLS 1.3's standard suites, AES-128-GCM first: it runs about a third
  // faster than AES-256-GCM, and every byte of a file crosses it.
  if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                    "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Writes on a non-blocking socket are retried from the advanced position
  // after a partial write, and after WANT_WRITE with the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// The CA file given at start (api_set_ca_file), or "" for the system's
// trust store.
static char ca_file[4096];

// The shared client context: peer verification against the CA file given,
// or else the system's trust store.
static SSL_CTX* get_globalctx() {
  tarn_lock_guard g(globalctx_lock);
  if (globalctx) return globalctx;
  SSL_CTX* ctx = new_client_ctx(true);
  if (!ctx) return nullptr;
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  globalctx = ctx;
  return ctx;
}

bool api_set_ca_file(const char* path, char* why, size_t whycap) {
  // The file's own reason first: the TLS library's would not say it.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    char b[128];
    snprintf(why, whycap, "%s", err_text(errno, b, sizeof b));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  if (!S_ISREG(st.st_mode)) {
    snprintf(why, whycap, "it is not a regular file");
    return false;
  }
  SSL_CTX* ctx = new_client_ctx(true);
  if (!ctx) {
    snprintf(why, whycap, "TLS could not be set up");
    return false;
  }
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    snprintf(why, whycap, "it holds no PEM certificate");
    return false;
  }
  tarn_lock_guard g(globalctx_lock);
  if (globalctx) SSL_CTX_free(globalctx);
  globalctx = ctx;
  snprintf(ca_file, sizeof ca_file, "%s", path);
  return true;
}

const char* api_ca_file() { return ca_file[0] ? ca_file : nullptr; }

// Names the host the certificate must be issued for, and sends it as SNI
// unless it is an address literal.
static bool set_peer_name(SSL* ssl, const char* host) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// The kind of a verification verdict: a maker nobody here trusts, a
// certificate for another name, or something else about it.
static api_connect_fault cert_fault(long v) {
  switch (v) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return API_FAULT_CERT_UNTRUSTED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return API_FAULT_CERT_NAME;
    default:
      return API_FAULT_CERT_OTHER;
  }
}

// Whether a failed handshake step met the end of the connection (an end, or
// a reset) rather than bytes that are not TLS.
static bool ended_at_hello(int ssl_error, unsigned long lib_err) {
  if (ssl_error == SSL_ERROR_SYSCALL || !lib_err) return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (ERR_GET_REASON(lib_err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return true;
#endif
  return false;
}

// Runs the client handshake on the non-blocking socket. No other thread
// knows the session yet, so no lock is needed. A peer that ends the
// connection or answers with anything but TLS while the hello still waits
// for its answer does not speak TLS on this port (a plain service closes at
// a TLS hello); one that says nothing at all is waited for up to the limit.
static bool handshake(SSL* ssl, int fd) {
  int64_t end = now_ms() + api_limits.connect_ms.load();
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) {
      long v = SSL_get_verify_result(ssl);
      if (v == X509_V_OK) return true;
      connect_fault = cert_fault(v);
      snprintf(connect_error, sizeof connect_error, "TLS certificate refused: %s", X509_verify_cert_error_string(v));
      return false;
    }
    int e = SSL_get_error(ssl, r);
    short ev;
    if (e == SSL_ERROR_WANT_READ) {
      ev = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ev = POLLOUT;
    } else {
      long v = SSL_get_verify_result(ssl);
      unsigned long lib_err = ERR_peek_error();
      if (v != X509_V_OK) {
        bdebug(D_WARNING, "SSL certificate refused: %s", X509_verify_cert_error_string(v));
        connect_fault = cert_fault(v);
        snprintf(connect_error, sizeof connect_error, "TLS certificate refused: %s",
                 X509_verify_cert_error_string(v));
      } else if (SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO) {
        bdebug(D_WARNING, "SSL handshake failed: %d, no TLS answer to the hello", e);
        connect_fault = API_FAULT_NOT_TLS;
        snprintf(connect_error, sizeof connect_error, "the port does not speak TLS (%s)",
                 ended_at_hello(e, lib_err) ? "it ended the connection at the TLS hello"
                                            : "it answered the TLS hello with something else");
      } else {
        const char* why = lib_err ? ERR_reason_error_string(lib_err) : nullptr;
        bdebug(D_WARNING, "SSL handshake failed: %d, %s", e, why ? why : "no reason");
        connect_fault = API_FAULT_TLS;
        snprintf(connect_error, sizeof connect_error, "TLS handshake failed: %s", why ? why : "the service ended it");
      }
      ERR_clear_error();
      return false;
    }
    int64_t left = end - now_ms();
    if (left <= 0 || wait_fd(fd, ev, static_cast<int>(left)) <= 0) {
      bdebug(D_WARNING, "SSL handshake timed out");
      bool hello_unanswered = SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO;
      connect_fault = hello_unanswered ? API_FAULT_NOT_TLS : API_FAULT_TLS;
      snprintf(connect_error, sizeof connect_error, "TLS handshake timed out%s",
               hello_unanswered ? ": no answer to the TLS hello (does the port speak TLS?)" : "");
      return false;
    }
  }
}

// Reads straight from the socket (the session reads ahead itself); writes
// through a buffer that is flushed once a whole write is encrypted.
bool api_tls_attach(SSL* ssl, int fd) {
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* buf = BIO_new(BIO_f_buffer());
  BIO* wsock = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!rbio || !buf || !wsock || BIO_set_write_buffer_size(buf, TLS_WRITE_BUFFER) != 1) {
    BIO_free(rbio);
    BIO_free(buf);
    BIO_free(wsock);
    return false;
  }
  SSL_set_bio(ssl, rbio, BIO_push(buf, wsock));
  return true;
}

api_socket* api_connect_ssl() {
  int fd = connect_socket(api_server_port(1), false);
  if (fd < 0) return nullptr;
  SSL_CTX* ctx = get_globalctx();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  connect_fault = API_FAULT_TLS;
  snprintf(connect_error, sizeof connect_error, "TLS could not be set up");
  if (!ssl || !api_tls_attach(ssl, fd) || !set_peer_name(ssl, server_host) ||
      !handshake(ssl, fd)) {
    if (ssl) SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  api_socket* s = new_socket(fd, ssl);
  if (!s) {
    SSL_free(ssl);
    close(fd);
  }
  return s;
}

bool api_port_speaks_tls(const char* port) {
  // The probe leaves the reason of the failure it diagnoses as it was.
  char saved[sizeof connect_error];
  memcpy(saved, connect_error, sizeof saved);
  api_connect_fault saved_fault = connect_fault;
  bool tls = false;
  int fd = connect_socket(port, false);
  SSL_CTX* ctx = fd >= 0 ? new_client_ctx(false) : nullptr;
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl && api_tls_attach(ssl, fd) && set_peer_name(ssl, server_host)) {
    tls = handshake(ssl, fd);
    // An agreed hello is enough, whatever came after it.
    if (!tls) tls = SSL_get_state(ssl) != TLS_ST_CW_CLNT_HELLO && connect_fault != API_FAULT_NOT_TLS;
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
  memcpy(connect_error, saved, sizeof saved);
  connect_fault = saved_fault;
  bdebug(D_NOTICE, "port %s %s TLS", port, tls ? "speaks" : "does not speak");
  return tls;
}

void api_close(api_socket* s) {
  if (!s) return;
  if (s->ssl) {
    pthread_mutex_lock(&s->ssl_lock);
    ERR_clear_error();
    SSL_shutdown(s->ssl);  // one try: the socket is non-blocking
    BIO_flush(SSL_get_wbio(s->ssl));
    SSL_free(s->ssl);
    s->ssl = nullptr;
    pthread_mutex_unlock(&s->ssl_lock);
  }
  if (s->fd >= 0) close(s->fd);
  pthread_mutex_destroy(&s->ssl_lock);
  free(s->rbuf);
  free(s);
}

// ---- TLS I/O --------------------------------------------------------------


// One SSL_read or SSL_write under ssl_lock. Returns the bytes moved (> 0);
// or 0 with *wait set to the poll events to wait for before the same call is
// retried (0: retry at once); or -1 on a failure, logged under `func`.
static ssize_t tls_step(api_socket* s, bool writing, void* buf, size_t len, short* wait,
                        const char* func) {
  int n = static_cast<int>(len < TLS_CHUNK ? len : TLS_CHUNK);
  pthread_mutex_lock(&s->ssl_lock);
  ERR_clear_error();
  int r = writing ? SSL_write(s->ssl, buf, n) : SSL_read(s->ssl, buf, n);
  int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, r);
  int e = errno;
  pthread_mutex_unlock(&s->ssl_lock);
  *wait = 0;
  if (!writing && (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && e != EINTR && e != EAGAIN &&
                                                    e != EWOULDBLOCK)))
    note_end(s);
  switch (err) {
    case SSL_ERROR_NONE:
      return r;
    case SSL_ERROR_WANT_READ:
      *wait = POLLIN;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      *wait = POLLOUT;
      return 0;
    case SSL_ERROR_SYSCALL:
      if (e == EINTR) return 0;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        *wait = writing ? POLLOUT : POLLIN;
        return 0;
      }
      {
        char b[128];
        do_debug("lib/binapi", func, __LINE__, D_WARNING, "SSL error SSL_ERROR_SYSCALL errno=%d, %s",
                 e, err_text(e, b, sizeof b));
      }
      return -1;
    default:
      do_debug("lib/binapi", func, __LINE__, D_WARNING, "SSL error %d", err);
      return -1;
  }
}

// Sends what the write buffer holds. 1 when it is empty, 0 when the socket
// is full (wait for POLLOUT and call again), -1 on a failure. *left gets
// the bytes still buffered.
static int tls_flush(api_socket* s, const char* func, size_t* left) {
  pthread_mutex_lock(&s->ssl_lock);
  BIO* w = SSL_get_wbio(s->ssl);
  int e = 0;
  int r = BIO_flush(w);
  bool retry = r <= 0 && BIO_should_retry(w);
  if (r <= 0) e = errno;
  *left = BIO_wpending(w);
  pthread_mutex_unlock(&s->ssl_lock);
  if (r > 0) return 1;
  if (retry) return 0;
  char b[128];
  do_debug("lib/binapi", func, __LINE__, D_WARNING, "SSL error SSL_ERROR_SYSCALL errno=%d, %s", e,
           err_text(e, b, sizeof b));
  return -1;
}

// A writer that has made no progress since `since` (now_ms()) gives up.
static bool write_stalled(int64_t since, const char* func) {
  int limit = api_limits.write_stall_ms.load();
  if (now_ms() - since < limit) return false;
  do_debug("lib/binapi", func, __LINE__, D_WARNING, "send timed out: no progress for %d ms", limit);
  return true;
}

static int writeallssl(api_socket* s, const void* buf, size_t len, bool more) {
  const char* p = static_cast<const char*>(buf);
  size_t off = 0;
  int64_t progress = now_ms();
  while (off < len) {
    short wait;
    ssize_t n = tls_step(s, true, const_cast<char*>(p + off), len - off, &wait, __func__);
    if (n < 0) return -1;
    if (n > 0) {
      off += static_cast<size_t>(n);
      progress = now_ms();
    } else if (write_stalled(progress, __func__)) {
      return -1;
    } else if (wait && wait_fd(s->fd, wait, WAIT_SLICE_MS) < 0) {
      return -1;
    }
  }
  if (more) return 0;  // the rest follows: it leaves with it
  size_t before = SIZE_MAX;
  for (;;) {
    size_t left;
    int f = tls_flush(s, __func__, &left);
    if (f != 0) return f > 0 ? 0 : -1;
    if (left < before) progress = now_ms();
    before = left;
    if (write_stalled(progress, __func__) || wait_fd(s->fd, POLLOUT, WAIT_SLICE_MS) < 0) return -1;
  }
}

static ssize_t readallssl(api_socket* s, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  size_t off = 0;
  while (off < len) {
    short wait;
    ssize_t n = tls_step(s, false, p + off, len - off, &wait, __func__);
    if (n < 0) return -1;
    if (n > 0) {
      note_first(s, p + off, n);
      off += static_cast<size_t>(n);
    } else if (wait && wait_fd(s->fd, wait, WAIT_SLICE_MS) < 0) {
      return -1;
    }
  }
  return static_cast<ssize_t>(len);
}

static ssize_t readallssl_timeout(api_socket* s, void* buf, size_t len, unsigned long secs) {
  char* p = static_cast<char*>(buf);
  size_t off = 0;
  const int64_t limit = clamp_ms(secs);
  int64_t wait_start = -1;  // start of the current wait for more data
  while (off < len) {
    short wait;
    ssize_t n = tls_step(s, false, p + off, len - off, &wait, __func__);
    if (n < 0) return -1;
    if (n > 0) {
      note_first(s, p + off, n);
      off += static_cast<size_t>(n);
      wait_start = -1;
      continue;
    }
    if (!wait) continue;
    int64_t now = now_ms();
    if (wait_start < 0) wait_start = now;
    int64_t left = limit - (now - wait_start);
    if (left <= 0 ||
        wait_fd(s->fd, wait, static_cast<int>(left < WAIT_SLICE_MS ? left : WAIT_SLICE_MS)) < 0) {
      bdebug(D_WARNING, "read timedout, %lu sec", secs);
      return -1;
    }
  }
  return static_cast<ssize_t>(len);
}

// ---- Plain I/O ------------------------------------------------------------

static int writeallfd(api_socket* s, const void* buf, size_t len, bool more) {
  const char* p = static_cast<const char*>(buf);
  size_t off = 0;
  int64_t progress = now_ms();
  while (off < len) {
    ssize_t n = send(s->fd, p + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0) {
      off += static_cast<size_t>(n);
      progress = now_ms();
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The socket is full: wait for room, do not spin, and not for ever.
      int left = api_limits.write_stall_ms.load() - static_cast<int>(now_ms() - progress);
      int r = left > 0 ? wait_fd(s->fd, POLLOUT, left) : 0;
      if (r < 0) return -1;
      if (r == 0 && write_stalled(progress, __func__)) return -1;
      continue;
    }
    char b[128];
    bdebug(D_WARNING, "send failed: %s, %d", err_text(e, b, sizeof b), e);
    if (e != EINTR) return -1;
  }
  return 0;
}

// Read-ahead of plain connections. A read that still wants at least this much
// goes straight into the caller's buffer (page payloads); shorter ones fill
// the buffer and are served from it.
static constexpr uint32_t RBUF_SIZE = 65536;

// Moves up to len buffered bytes into p; how many.
static size_t take_buffered(api_socket* s, char* p, size_t len) {
  size_t have = s->rlen - s->rpos;
  if (have == 0) return 0;
  size_t n = have < len ? have : len;
  memcpy(p, s->rbuf + s->rpos, n);
  s->rpos += static_cast<uint32_t>(n);
  if (s->rpos == s->rlen) s->rpos = s->rlen = 0;
  return n;
}

// One recv() for the rest of a read of len bytes of which off are done:
// into the caller's buffer, or into the read-ahead buffer and from there.
// What recv() returned (the bytes now in p count into off).
static ssize_t recv_some(api_socket* s, char* p, size_t len, size_t* off, int flags) {
  size_t want = len - *off;
  if (want >= RBUF_SIZE) {
    ssize_t n = recv(s->fd, p + *off, want, flags);
    note_first(s, p + *off, n);
    if (n > 0) *off += static_cast<size_t>(n);
    return n;
  }
  if (!s->rbuf) {
    s->rbuf = static_cast<uint8_t*>(malloc(RBUF_SIZE));
    if (!s->rbuf) {  // no read-ahead then: exactly what is asked
      ssize_t n = recv(s->fd, p + *off, want, flags);
      note_first(s, p + *off, n);
      if (n > 0) *off += static_cast<size_t>(n);
      return n;
    }
  }
  ssize_t n = recv(s->fd, s->rbuf, RBUF_SIZE, flags);
  note_first(s, s->rbuf, n);
  if (n > 0) {
    s->rpos = 0;
    s->rlen = static_cast<uint32_t>(n);
    *off += take_buffered(s, p + *off, want);
  }
  return n;
}

static ssize_t readallfd(api_socket* s, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  size_t off = take_buffered(s, p, len);
  while (off < len) {
    ssize_t n = recv_some(s, p, len, &off, 0);
    if (n > 0) continue;
    if (n == 0) {
      bdebug(D_WARNING, "remote end closed connection");
      note_end(s);
      return -1;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (wait_fd(s->fd, POLLIN, -1) < 0) return -1;
      continue;
    }
    char b[128];
    if (e == ECONNRESET) note_end(s);
    bdebug(D_WARNING, "recv failed: %s", err_text(e, b, sizeof b));
    if (e != EINTR) return -1;
  }
  return static_cast<ssize_t>(len);
}

// Bytes that are already there are taken at once; the wait (poll) comes
// only when the socket has nothing, so a payload that keeps up costs one
// system call per piece instead of two.
static ssize_t readallfd_timeout(api_socket* s, void* buf, size_t len, unsigned long secs) {
  char* p = static_cast<char*>(buf);
  size_t off = take_buffered(s, p, len);
  while (off < len) {
    ssize_t n = recv_some(s, p, len, &off, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) {
      bdebug(D_WARNING, "remote end closed connection");
      note_end(s);
      return -1;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      char b[128];
      if (e == ECONNRESET) note_end(s);
      bdebug(D_WARNING, "read failed: %s", err_text(e, b, sizeof b));
      return -1;
    }
    // The limit starts afresh before each wait; an interrupted wait is
    // repeated with the full limit.
    int r;
    do {
      pollfd pf = {s->fd, POLLIN, 0};
      r = poll(&pf, 1, clamp_ms(secs));
      if (r > 0 && (pf.revents & POLLNVAL)) r = -1, errno = EBADF;
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      bdebug(D_WARNING, "read timedout, %lu sec", secs);
      return -1;
    }
  }
  return static_cast<ssize_t>(len);
}

// ---- Public I/O -----------------------------------------------------------

static int write_all(api_socket* s, const void* buf, size_t len, bool more) {
  if (len == 0) return 0;
  if (!s || s->write_failed.load()) return -1;
  int r = s->ssl ? writeallssl(s, buf, len, more) : writeallfd(s, buf, len, more);
  if (r != 0) s->write_failed = 1;
  return r;
}

int writeall(api_socket* s, const void* buf, size_t len) { return write_all(s, buf, len, false); }

int writeall_more(api_socket* s, const void* buf, size_t len) { return write_all(s, buf, len, true); }

ssize_t readall(api_socket* s, void* buf, size_t len) {
  if (len == 0) return 0;
  if (!s) return -1;
  return s->ssl ? readallssl(s, buf, len) : readallfd(s, buf, len);
}

ssize_t readall_timeout(api_socket* s, void* buf, size_t len, unsigned long secs) {
  if (len == 0) return 0;
  if (!s) return -1;
  return s->ssl ? readallssl_timeout(s, buf, len, secs) : readallfd_timeout(s, buf, len, secs);
}

// readall, or readall_timeout when secs is not 0.
static ssize_t read_exact(api_socket* s, void* buf, size_t len, unsigned long secs) {
  return secs ? readall_timeout(s, buf, len, secs) : readall(s, buf, len);
}

api_result* get_result(api_socket* s) { return get_result_timeout(s, 0); }

api_result* get_result_timeout(api_socket* s, unsigned long secs) {
  uint8_t lenbuf[4];
  if (read_exact(s, lenbuf, 4, secs) != 4) return nullptr;
  // A connection's first result answers its login and is small: one whose
  // length bytes are a TLS record's header (a TLS service's alert) is not
  // waited for.
  if (!s->answered && looks_like_tls_record(lenbuf, 4)) {
    bdebug(D_WARNING, "a TLS record where the first result was due");
    return nullptr;
  }
  uint32_t r = static_cast<uint32_t>(lenbuf[0]) | static_cast<uint32_t>(lenbuf[1]) << 8 |
               static_cast<uint32_t>(lenbuf[2]) << 16 | static_cast<uint32_t>(lenbuf[3]) << 24;
  if (r == 0) return nullptr;
  if (r > MAX_RESULT_BYTES) {
    bdebug(D_WARNING, "result of %u bytes is too long", r);
    return nullptr;
  }
  uint8_t* raw = static_cast<uint8_t*>(malloc(r));
  if (!raw) return nullptr;
  if (read_exact(s, raw, r, secs) != static_cast<ssize_t>(r)) {
    free(raw);
    return nullptr;
  }
  api_result* res = api_decode_result(raw, r);
  if (res) s->answered = 1;
  // An answer may carry a token (a password login's): no copy of it stays
  // behind in freed memory.
  explicit_bzero(raw, r);
  free(raw);
  return res;
}

void api_forget_received(api_socket* s) {
  if (!s) return;
  explicit_bzero(s->first, sizeof s->first);
  if (!s->rbuf) return;
  // Everything but the bytes not yet handed out.
  explicit_bzero(s->rbuf, s->rpos);
  explicit_bzero(s->rbuf + s->rlen, RBUF_SIZE - s->rlen);
}

api_answer_kind api_answer_of(const api_socket* s) {
  // A peer that gave one answer speaks the protocol: it fell silent since.
  if (s && s->answered) return API_ANSWER_NONE;
  if (!s || !s->first_len) return s && s->ended_silent ? API_ANSWER_ENDED : API_ANSWER_NONE;
  if (looks_like_tls_record(s->first, s->first_len)) return API_ANSWER_TLS;
  if (s->first_len >= 5 && memcmp(s->first, "HTTP/", 5) == 0) return API_ANSWER_HTTP;
  return API_ANSWER_OTHER;
}

// ---- Readiness ------------------------------------------------------------

size_t hasdata(api_socket* s) {
  if (!s) return 0;
  if (!s->ssl) return s->rlen - s->rpos;
  pthread_mutex_lock(&s->ssl_lock);
  // Bytes of records read ahead but not yet decrypted count too: the socket
  // would not show them.
  int n = SSL_pending(s->ssl);
  if (n <= 0 && SSL_has_pending(s->ssl)) n = 1;
  pthread_mutex_unlock(&s->ssl_lock);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// poll() rather than select(): a descriptor above FD_SETSIZE must not write
// past a fixed set, and a negative descriptor (a placeholder connection) is
// simply never ready.
int ready_read(int n, const int* fds, const struct timeval* tv) {
  if (n < 0 || (n > 0 && !fds)) return -1;
  pollfd small[8];
  pollfd* p = n <= 8 ? small : static_cast<pollfd*>(malloc(sizeof(pollfd) * n));
  if (!p) return -1;
  int timeout = -1;
  if (tv) {
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    timeout = ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  int r;
  do {
    for (int i = 0; i < n; i++) p[i] = pollfd{fds[i], POLLIN, 0};
    r = poll(p, static_cast<nfds_t>(n), timeout);
  } while (r < 0 && errno == EINTR);
  int which = -1;
  if (r > 0) {
    for (int i = 0; i < n; i++) {
      if (p[i].revents & POLLNVAL) {
        which = -1;  // a closed descriptor fails the wait, as with select
        break;
      }
      if (which < 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) which = i;
    }
  }
  if (p != small) free(p);
  return which;
}
