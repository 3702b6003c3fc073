// The FUSE init callback, which wires the subsystems together once the FUSE
// session runs: builds the page pool, starts the receive thread, the
// change-stream thread and the kernel invalidations, sets the FUSE
// connection's limits, and gives the multiplexer the way to end the FUSE
// session on a fault.
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/notify/notify.h"
#include "tarn/startup/startup.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

// Largest write the daemon asks for: the FUSE library's buffer holds a
// request of 1 MiB, and the kernel sends as much when its page limit allows.
static const unsigned MAX_WRITE = 1048576;
// The kernel's own readahead: with 0 it reads one page per request. The
// daemon's readahead window is separate and sized in the read path.
static const unsigned MIN_KERNEL_READAHEAD = 131072;

std::atomic<uint8_t> fs_inited{0};

// How long the end of the daemon waits for requests in flight: after an
// unmount, and after a signal to end (which gives up every wait at once).
static const uint64_t END_DRAIN_MS = 5000;
static const uint64_t SIGNAL_DRAIN_MS = 2000;

// ---- Signals that end the daemon --------------------------------------------
// The FUSE library ends its loop on these, but only once every request in
// progress has returned: a request waiting for a service that does not
// answer would hold the end for the whole of its wait. fs_ending makes
// every such wait give up; the library's own handler then runs as before.
static const int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
static struct sigaction library_handlers[3];

static void end_signal(int sig) {
  fs_ending.store(1);
  for (size_t i = 0; i < 3; i++) {
    if (END_SIGNALS[i] != sig) continue;
    const struct sigaction& prev = library_handlers[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(sig, nullptr, nullptr);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(sig);
    } else if (prev.sa_handler == SIG_DFL) {
      signal(sig, SIG_DFL);
      raise(sig);
    }
  }
}

static void chain_end_signals() {
  for (size_t i = 0; i < 3; i++) {
    struct sigaction sa {};
    sa.sa_handler = end_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(END_SIGNALS[i], &sa, &library_handlers[i]) != 0) continue;
    // Left alone when ignored before (the library leaves a signal that its
    // caller ignores as it is).
    if (!(library_handlers[i].sa_flags & SA_SIGINFO) && library_handlers[i].sa_handler == SIG_IGN)
      sigaction(END_SIGNALS[i], &library_handlers[i], nullptr);
  }
}

void fs_destroy(void*) {
  uint64_t ms = fs_ending.load() ? SIGNAL_DRAIN_MS : END_DRAIN_MS;
  if (!wait_tasks_done(ms)) debug(D_WARNING, "fs_destroy - requests still unanswered at the end");
}

// ---- Ending the session from any thread -----------------------------------
// fuse_session_exit only marks the session ended: its loop looks at the
// mark after each request, and its threads sleep in the kernel until one
// comes. So a thread of the daemon's own that ends the session then asks
// the mount for a name that cannot exist (a lookup the kernel never answers
// from its caches: no name like it was ever looked up), and the loop,
// seeing the mark, unmounts (lazily, like fusermount -u -z, so open files
// do not keep the mount) and returns.
static std::atomic<fuse_session*> session{nullptr};

void set_fuse_session(fuse_session* se) { session = se; }

static bool end_session() {
  fuse_session* se = session.load();
  notify_stop();
  fuse_session_exit(se);
  // A request of the session ends it by returning.
  if (in_fuse_request()) return true;
  static std::atomic<unsigned> n{0};
  char path[sizeof mount_status.mountpoint + 64];
  snprintf(path, sizeof path, "%s/.tarn-session-end-%ld-%u", mount_status.mountpoint, (long)getpid(),
           n.fetch_add(1));
  struct stat st;
  stat(path, &st);
  return false;
}

// False when the thread could not start; the session is then ending (fs_init
// runs as a request of it).
static bool start_detached(void* (*fn)(void*), const char* name) {
  int rc = tarn_start_detached(fn, nullptr);
  if (rc != 0) {
    // Running on without it would leave every command unanswered.
    debug(D_CRITICAL, "could not start the %s thread: %s", name, strerror(rc));
    fprintf(stderr, "mount.tarn: could not start the %s thread: %s\n", name, strerror(rc));
    end_mount(1);
    return false;
  }
  return true;
}

void set_conn_limits(fuse_conn_info* conn) {
  if (conn->max_write == 0 || conn->max_write > MAX_WRITE) conn->max_write = MAX_WRITE;
  if (conn->max_readahead < MIN_KERNEL_READAHEAD) conn->max_readahead = MIN_KERNEL_READAHEAD;
  // An O_TRUNC open reaches the daemon as an open and then a truncation,
  // and a write as a write: the daemon sees every change as it is made,
  // and its flow control and errors stay where they are.
  conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_WRITEBACK_CACHE);
  // The kernel would drop a file's pages whenever it sees the time or size
  // change, this mount's own writes included; the mirror says when they
  // are stale instead.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // Listings carry every entry's attributes, so a listed entry needs no
  // lookup of its own.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
}

void fs_init(fuse_conn_info* conn) {
  if (fs_inited) return;
  // Lock kinds are fixed by their static initialisers, before any thread
  // exists: every lock is plain (calllock, indexlock, pageslock, treelock,
  // unacklock, events_mutex and every lock of a data connection);
  // conditions treecond and the connections'.

  // Locked into memory again in the daemon's own process: a memory lock
  // does not survive the fork that puts the daemon in the background.
  secret_lock();

  // The pool exists before any thread that may complete a page runs.
  {
    tarn_lock_guard g(pageslock);
    init_cache();
  }

  // From here on a fault ends the mount through the session, and every
  // change the mirror applies goes to the kernel's caches.
  if (fuse_session* se = session.load()) {
    set_session_end(end_session);
    if (!notify_start(se)) {
      debug(D_CRITICAL, "could not start the kernel invalidation thread");
      fprintf(stderr, "mount.tarn: could not start the kernel invalidation thread\n");
      end_mount(1);
      fs_inited = 1;
      return;
    }
  }

  if (!start_detached(receive_thread, "receive") || !start_detached(diff_thread, "change-stream")) {
    fs_inited = 1;
    return;
  }
  // Without them, every file goes on the first data connection.
  if (!start_data_lanes()) debug(D_ERROR, "could not start the receive threads of all data connections");

  if (conn) set_conn_limits(conn);
  chain_end_signals();
  pin_start();

  fs_inited = 1;
}
