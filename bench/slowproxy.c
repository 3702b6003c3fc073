/* slowproxy: the far end of a slow link for the benchmarks. Forwards TCP
 * connections from local ports to their targets and holds every byte for a
 * fixed delay in each direction: each chunk read from one side is written to
 * the other no earlier than DELAY after it was read, in order. Both sockets
 * of a connection have TCP_NODELAY, so nothing waits for Nagle's timer.
 * The rate of the link is not the proxy's business (a tbf qdisc on the
 * port's traffic shapes it); the proxy only stops reading a side while its
 * queue toward the other holds QUEUE_MAX bytes, so a slow reader slows the
 * writer, as a full link does.
 *
 * It also carries its own test peer and client, to check a link:
 *   slowproxy [-d MS] PORT HOST:PORT [PORT HOST:PORT...]   proxy
 *   slowproxy --serve PORT                                 test peer
 *   slowproxy --check HOST:PORT [PINGS [MIB]]              client
 * The test peer answers "P" with "P", "D" + 8 bytes N (big-endian) with N
 * bytes, and "U" + N with one byte once it has received N more bytes. The
 * client prints the median ping-pong round trip (rtt_ms=), and the rate of
 * MIB MiB each way (down_mbit=, up_mbit=; megabits of 10^6 bits a second,
 * counted from the request to the last byte, so one round trip included). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 65536, QUEUE_MAX = 16 << 20, MAX_PAIRS = 16 };

static int64_t delay_ns = 20 * 1000000LL;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void die(const char *what) {
  perror(what);
  exit(1);
}

static void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* HOST:PORT to a connected socket, or -1. */
static int dial(const char *target) {
  char host[256];
  const char *colon = strrchr(target, ':');
  if (!colon || (size_t)(colon - target) >= sizeof host) return -1;
  memcpy(host, target, (size_t)(colon - target));
  host[colon - target] = 0;
  struct addrinfo hints = {0}, *ai = NULL;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, colon + 1, &hints, &ai) != 0 || !ai) return -1;
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(ai);
  if (fd >= 0) set_nodelay(fd);
  return fd;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) die("bind");
  if (listen(fd, 128) != 0) die("listen");
  return fd;
}

/* ---- the proxy ------------------------------------------------------------ */

struct chunk {
  struct chunk *next;
  int64_t due;  /* not written before this time */
  size_t len, off;
  char data[CHUNK];
};

/* One direction of a connection: bytes read from `from`, queued, written to
 * `to` once due. */
struct lane {
  int from, to;
  struct chunk *head, *tail;
  size_t queued;
  int eof;       /* `from` has ended; shut `to` down once the queue is empty */
  int shut;      /* done */
};

static void lane_free(struct lane *l) {
  while (l->head) {
    struct chunk *c = l->head;
    l->head = c->next;
    free(c);
  }
}

/* Reads what `from` has; returns -1 when the connection is broken. */
static int lane_read(struct lane *l) {
  struct chunk *c = malloc(sizeof *c);
  if (!c) return -1;
  ssize_t n = recv(l->from, c->data, CHUNK, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    free(c);
    return 0;
  }
  if (n <= 0) {
    free(c);
    if (n < 0) return -1;
    l->eof = 1;
    return 0;
  }
  c->next = NULL;
  c->due = now_ns() + delay_ns;
  c->len = (size_t)n;
  c->off = 0;
  if (l->tail) l->tail->next = c; else l->head = c;
  l->tail = c;
  l->queued += (size_t)n;
  return 0;
}

/* Writes the due part of the queue as far as `to` takes it; -1 when broken. */
static int lane_write(struct lane *l, int64_t now) {
  while (l->head && l->head->due <= now) {
    struct chunk *c = l->head;
    ssize_t n = send(l->to, c->data + c->off, c->len - c->off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    c->off += (size_t)n;
    l->queued -= (size_t)n;
    if (c->off < c->len) return 0;
    l->head = c->next;
    if (!l->head) l->tail = NULL;
    free(c);
  }
  if (!l->head && l->eof && !l->shut) {
    shutdown(l->to, SHUT_WR);
    l->shut = 1;
  }
  return 0;
}

struct conn {
  int client;
  const char *target;
};

static void *conn_main(void *arg) {
  struct conn *cn = arg;
  int client = cn->client, server = dial(cn->target);
  free(cn);
  if (server < 0) {
    close(client);
    return NULL;
  }
  struct lane lanes[2] = {{.from = client, .to = server}, {.from = server, .to = client}};
  for (;;) {
    if (lanes[0].shut && lanes[1].shut) break;
    int64_t now = now_ns(), next = -1;
    struct pollfd p[2] = {{.fd = client}, {.fd = server}};
    for (int i = 0; i < 2; i++) {
      struct lane *l = &lanes[i];
      struct pollfd *in = &p[i], *out = &p[1 - i];
      if (!l->eof && l->queued < QUEUE_MAX) in->events |= POLLIN;
      if (l->head) {
        if (l->head->due <= now) out->events |= POLLOUT;
        else if (next < 0 || l->head->due < next) next = l->head->due;
      }
    }
    /* A side asked for nothing is left out: a socket shut both ways would
     * report POLLHUP at once and spin the loop until the queue is due. */
    for (int i = 0; i < 2; i++)
      if (!p[i].events) p[i].fd = -1;
    struct timespec ts, *tsp = NULL;
    if (next >= 0) {
      int64_t wait = next - now;
      ts.tv_sec = wait / 1000000000LL;
      ts.tv_nsec = wait % 1000000000LL;
      tsp = &ts;
    }
    int r = ppoll(p, 2, tsp, NULL);
    if (r < 0 && errno != EINTR) break;
    int broken = 0;
    for (int i = 0; i < 2 && !broken; i++) {
      struct lane *l = &lanes[i];
      if (p[i].revents & POLLERR) broken = 1;
      else if (p[i].revents & (POLLIN | POLLHUP)) {
        if (!l->eof && l->queued < QUEUE_MAX && lane_read(l) < 0) broken = 1;
      }
    }
    now = now_ns();
    for (int i = 0; i < 2 && !broken; i++)
      if (lane_write(&lanes[i], now) < 0) broken = 1;
    if (broken) break;
  }
  lane_free(&lanes[0]);
  lane_free(&lanes[1]);
  close(client);
  close(server);
  return NULL;
}

struct pair {
  int fd;
  const char *target;
};

static void *accept_main(void *arg) {
  struct pair *pr = arg;
  for (;;) {
    int c = accept4(pr->fd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    set_nodelay(c);
    struct conn *cn = malloc(sizeof *cn);
    if (!cn) die("malloc");
    cn->client = c;
    cn->target = pr->target;
    pthread_t t;
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &at, conn_main, cn) != 0) {
      close(c);
      free(cn);
    }
    pthread_attr_destroy(&at);
  }
  return NULL;
}

/* ---- the test peer and the client --------------------------------------- */

static int read_full(int fd, void *buf, size_t len) {
  char *p = buf;
  while (len) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

static int write_full(int fd, const void *buf, size_t len) {
  const char *p = buf;
  while (len) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

static uint64_t get_be64(const unsigned char *b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}

static void put_be64(unsigned char *b, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) b[i] = (unsigned char)v;
}

static void *serve_conn(void *arg) {
  int fd = (int)(intptr_t)arg;
  static char buf[CHUNK];  /* contents do not matter; shared is fine */
  unsigned char cmd, len8[8];
  while (read_full(fd, &cmd, 1) == 0) {
    if (cmd == 'P') {
      if (write_full(fd, &cmd, 1) < 0) break;
      continue;
    }
    if ((cmd != 'D' && cmd != 'U') || read_full(fd, len8, 8) < 0) break;
    uint64_t left = get_be64(len8);
    int ok = 1;
    while (left && ok) {
      size_t n = left < CHUNK ? (size_t)left : CHUNK;
      char tmp[CHUNK];
      ok = cmd == 'D' ? write_full(fd, buf, n) == 0 : read_full(fd, tmp, n) == 0;
      left -= n;
    }
    if (!ok || (cmd == 'U' && write_full(fd, &cmd, 1) < 0)) break;
  }
  close(fd);
  return NULL;
}

static _Noreturn void serve(int port) {
  int lfd = listen_on(port);
  for (;;) {
    int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    set_nodelay(c);
    pthread_t t;
    if (pthread_create(&t, NULL, serve_conn, (void *)(intptr_t)c) != 0) close(c);
    else pthread_detach(t);
  }
}

static int cmp_i64(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return (x > y) - (x < y);
}

/* One bulk transfer of `bytes` each way: megabits a second. */
static double bulk(int fd, char cmd, uint64_t bytes) {
  static char buf[CHUNK];
  unsigned char req[9];
  req[0] = (unsigned char)cmd;
  put_be64(req + 1, bytes);
  int64_t t0 = now_ns();
  if (write_full(fd, req, sizeof req) < 0) return -1;
  for (uint64_t left = bytes; left;) {
    size_t n = left < CHUNK ? (size_t)left : CHUNK;
    if ((cmd == 'D' ? read_full(fd, buf, n) : write_full(fd, buf, n)) < 0) return -1;
    left -= n;
  }
  unsigned char ack;
  if (cmd == 'U' && read_full(fd, &ack, 1) < 0) return -1;
  double secs = (double)(now_ns() - t0) / 1e9;
  return (double)bytes * 8 / secs / 1e6;
}

static int check(const char *target, int pings, int mib) {
  int fd = dial(target);
  if (fd < 0) {
    fprintf(stderr, "slowproxy: cannot connect to %s\n", target);
    return 1;
  }
  int64_t *rtt = calloc((size_t)pings, sizeof *rtt);
  if (!rtt) die("calloc");
  for (int i = 0; i < pings; i++) {
    unsigned char c = 'P';
    int64_t t0 = now_ns();
    if (write_full(fd, &c, 1) < 0 || read_full(fd, &c, 1) < 0) {
      fprintf(stderr, "slowproxy: ping failed\n");
      return 1;
    }
    rtt[i] = now_ns() - t0;
  }
  qsort(rtt, (size_t)pings, sizeof *rtt, cmp_i64);
  printf("rtt_ms=%.1f\n", (double)rtt[pings / 2] / 1e6);
  printf("rtt_min_ms=%.1f\nrtt_max_ms=%.1f\n", (double)rtt[0] / 1e6, (double)rtt[pings - 1] / 1e6);
  free(rtt);
  if (mib > 0) {
    double down = bulk(fd, 'D', (uint64_t)mib << 20), up = bulk(fd, 'U', (uint64_t)mib << 20);
    if (down < 0 || up < 0) {
      fprintf(stderr, "slowproxy: bulk transfer failed\n");
      return 1;
    }
    printf("down_mbit=%.0f\nup_mbit=%.0f\n", down, up);
  }
  close(fd);
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: slowproxy [-d MS] PORT HOST:PORT [PORT HOST:PORT...]\n"
          "       slowproxy --serve PORT\n"
          "       slowproxy --check HOST:PORT [PINGS [MIB]]\n");
  exit(2);
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && strcmp(argv[1], "--serve") == 0) serve(atoi(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "--check") == 0) {
    int pings = argc > 3 ? atoi(argv[3]) : 20, mib = argc > 4 ? atoi(argv[4]) : 64;
    if (pings < 1) usage();
    return check(argv[2], pings, mib);
  }
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-d") == 0) {
    char *end;
    double ms = strtod(argv[i + 1], &end);
    if (*end || ms < 0) usage();
    delay_ns = (int64_t)(ms * 1e6);
    i += 2;
  }
  if (argc - i < 2 || (argc - i) % 2 || (argc - i) / 2 > MAX_PAIRS) usage();
  static struct pair pairs[MAX_PAIRS];
  int n = 0;
  for (; i < argc; i += 2, n++) {
    int port = atoi(argv[i]);
    if (port <= 0 || port > 65535 || !strchr(argv[i + 1], ':')) usage();
    pairs[n].fd = listen_on(port);
    pairs[n].target = argv[i + 1];
  }
  /* Listening on every port before saying so: the scripts wait for this. */
  printf("ready\n");
  fflush(stdout);
  for (int k = 1; k < n; k++) {
    pthread_t t;
    if (pthread_create(&t, NULL, accept_main, &pairs[k]) != 0) die("pthread_create");
  }
  accept_main(&pairs[0]);
  return 0;
}
