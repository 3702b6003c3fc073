// The lock checks' bookkeeping (debug and sanitizer builds): which ranked
// locks each thread holds, and the messages with which a fault aborts. The
// lock, condition and clock types themselves are header-only.
#include "lib/sync/sync.h"

#if TARN_LOCK_CHECKS
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// More ranked locks at once than any path of the daemon takes.
const int MAX_HELD = 32;

struct held_locks {
  const tarn_mutex* locks[MAX_HELD];
  int n;
};

thread_local held_locks held;

// The calling thread's id, asked of the kernel once per thread and again
// in the child of a fork (where the thread that forked has another id).
std::atomic<unsigned> forks{0};
[[maybe_unused]] const int atfork_registered = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });

struct tid_cache {
  unsigned forks = ~0u;
  pid_t tid = 0;
};
thread_local tid_cache tid_of_thread;

pid_t own_tid() {
  unsigned f = forks.load(std::memory_order_relaxed);
  if (tid_of_thread.forks != f) {
    tid_of_thread.tid = gettid();
    tid_of_thread.forks = f;
  }
  return tid_of_thread.tid;
}

// The lock's name: the one it was given, else the symbol of a global.
void describe(const tarn_mutex* mu, char* out, size_t len) {
  Dl_info info;
  if (mu->name) {
    snprintf(out, len, "\"%s\" (rank %d)", mu->name, mu->rank);
  } else if (dladdr(mu, &info) && info.dli_sname && info.dli_saddr == mu) {
    snprintf(out, len, "\"%s\" (rank %d)", info.dli_sname, mu->rank);
  } else {
    snprintf(out, len, "unnamed lock at %p (rank %d)", static_cast<const void*>(mu), mu->rank);
  }
}

[[noreturn]] void fail(const char* text) {
  fprintf(stderr, "%s\n", text);
  void* frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  abort();
}

}  // namespace

void tarn_lockcheck_failed(const tarn_mutex* mu, const char* what, int err) {
  char name[256], text[600];
  describe(mu, name, sizeof name);
  snprintf(text, sizeof text, "lock check: %s %s (%s)", name, what, strerror(err));
  fail(text);
}

void tarn_lockcheck_before(const tarn_mutex* mu) {
  if (mu->rank <= 0) return;
  for (int i = 0; i < held.n; i++) {
    const tarn_mutex* h = held.locks[i];
    if (h == mu) tarn_lockcheck_failed(mu, "taken twice by one thread", EDEADLK);
    if (h->rank >= mu->rank) {
      char a[256], b[256], text[600];
      describe(mu, a, sizeof a);
      describe(h, b, sizeof b);
      snprintf(text, sizeof text, "lock check: %s taken while holding %s (ranks must rise)", a, b);
      fail(text);
    }
  }
}

void tarn_lockcheck_taken(const tarn_mutex* mu) {
  if (mu->rank <= 0) return;
  if (held.n == MAX_HELD) tarn_lockcheck_failed(mu, "taken with too many ranked locks held", ENOMEM);
  held.locks[held.n++] = mu;
}

void tarn_lockcheck_released(const tarn_mutex* mu) {
  // Seen before the release (glibc keeps an error-checking lock's owner), so
  // that the message comes first also under a thread checker.
  if (mu->m.__data.__owner != own_tid()) tarn_lockcheck_failed(mu, "released by a thread that does not hold it", EPERM);
  if (mu->rank <= 0) return;
  for (int i = held.n - 1; i >= 0; i--) {
    if (held.locks[i] == mu) {
      memmove(&held.locks[i], &held.locks[i + 1], (held.n - i - 1) * sizeof held.locks[0]);
      held.n--;
      return;
    }
  }
}
#endif
