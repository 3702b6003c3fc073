// The invalidation queue and its thread. Pending invalidations are kept in
// arrival order and coalesced: the same name of the same folder, or the same
// inode, is queued once while it waits (a pages invalidation absorbs an
// attributes one), so a change stream that touches one folder ten thousand
// times costs the kernel one listing invalidation per pass of the thread.
//
// A repeated item moves to the end of the queue rather than staying where
// the first one stood, so the order of what the mirror asked for holds: a
// folder's listing is invalidated after the names of its change. That
// order matters. The kernel serves a listing while it holds the folder, and
// it keeps what the reply brought only after the reply: a listing the
// daemon took just before a change may be kept just after the folder's
// pages were invalidated. A name's invalidation first takes the folder
// (whether or not the kernel holds the name), so it waits for every listing
// in progress there to be kept; the listing's invalidation after it then
// drops whatever such a listing left.
#include "tarn/notify/notify.h"

#include <fuse_lowlevel.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <unordered_map>

#include "lib/log/log.h"
#include "lib/sync/sync.h"
#include "tarn/state/lock_order.h"

namespace {

struct notify_item {
  uint64_t ino;     // the folder for an entry, else the inode
  bool is_entry;
  bool pages;
  bool moved;       // queued again further on: skipped here
  std::string name;
};

struct notify_queue {
  tarn_mutex lock = TARN_MUTEX_RANKED(RANK_NOTIFY, "the notify queue's lock");
  tarn_cond cond = TARN_COND_INIT;
  fuse_session* session GUARDED_BY(lock) = nullptr;
  bool stopping GUARDED_BY(lock) = false;
  // The thread is handing an invalidation to the session now.
  bool in_call GUARDED_BY(lock) = false;
  std::deque<notify_item> items GUARDED_BY(lock);
  // Waiting items by key, to coalesce: "e<ino>/<name>" and "i<ino>".
  std::unordered_map<std::string, size_t> waiting GUARDED_BY(lock);
  uint64_t base GUARDED_BY(lock) = 0;  // sequence number of items.front()
};

notify_queue q;

std::string key_of(const notify_item& it) {
  std::string k;
  k.reserve(it.name.size() + 24);
  k += it.is_entry ? 'e' : 'i';
  k += std::to_string(it.ino);
  if (it.is_entry) {
    k += '/';
    k += it.name;
  }
  return k;
}

void push(notify_item it) {
  tarn_lock_guard g(q.lock);
  if (!q.session || q.stopping) return;
  std::string k = key_of(it);
  auto w = q.waiting.find(k);
  if (w != q.waiting.end()) {
    notify_item& old = q.items[w->second - q.base];
    it.pages = it.pages || old.pages;
    old.moved = true;
    w->second = q.base + q.items.size();
  } else {
    q.waiting.emplace(std::move(k), q.base + q.items.size());
  }
  q.items.push_back(std::move(it));
  q.cond.signal();
}

// A name is expired rather than dropped: the kernel asks for it again at
// its next use and keeps the entry when it still names the same inode. A
// dropped entry of a folder would leave every process whose working folder
// it is without a path to it, even when nothing about that folder changed.
// Kernels without expiry get the entry dropped.
int stale_entry(fuse_session* se, uint64_t parent, const std::string& name) {
  static std::atomic<bool> no_expiry{false};
  if (!no_expiry.load()) {
    int rc = fuse_lowlevel_notify_expire_entry(se, parent, name.data(), name.size(), FUSE_LL_EXPIRE_ONLY);
    if (rc != -ENOSYS) return rc;
    no_expiry = true;
  }
  return fuse_lowlevel_notify_inval_entry(se, parent, name.data(), name.size());
}

void* notify_thread(void*) {
  q.lock.lock();
  for (;;) {
    while (q.items.empty() && !q.stopping) q.cond.wait(q.lock);
    if (q.stopping) break;
    notify_item it = std::move(q.items.front());
    q.items.pop_front();
    q.base++;
    if (it.moved) continue;
    q.waiting.erase(key_of(it));
    fuse_session* se = q.session;
    q.in_call = true;
    q.lock.unlock();
    // ENOENT: the kernel keeps nothing of it. Any other failure leaves a
    // cache that its own time-out ends; it is logged.
    int rc = it.is_entry ? stale_entry(se, it.ino, it.name) : fuse_lowlevel_notify_inval_inode(se, it.ino, it.pages ? 0 : -1, 0);
    if (rc != 0 && rc != -ENOENT)
      debug(D_WARNING, "kernel invalidation of %s %llu failed: %d", it.is_entry ? "a name in" : "inode",
            static_cast<unsigned long long>(it.ino), rc);
    q.lock.lock();
    q.in_call = false;
    q.cond.broadcast();
  }
  q.lock.unlock();
  return nullptr;
}

}  // namespace

bool notify_start(fuse_session* se) {
  {
    tarn_lock_guard g(q.lock);
    if (q.session) return true;
    q.session = se;
  }
  if (tarn_start_detached(notify_thread, nullptr) != 0) {
    tarn_lock_guard g(q.lock);
    q.session = nullptr;
    return false;
  }
  return true;
}

void notify_stop() {
  tarn_lock_guard g(q.lock);
  q.stopping = true;
  q.items.clear();
  q.waiting.clear();
  q.cond.broadcast();
  // The session is destroyed after this returns: the call in progress ends
  // first (the loop has ended, so no request holds what it may wait for).
  while (q.in_call) q.cond.wait(q.lock);
}

void notify_entry(uint64_t parent_ino, const char* name, size_t len) {
  if (len == 0) return;
  push(notify_item{parent_ino, true, false, false, std::string(name, len)});
}

void notify_inode(uint64_t ino, bool pages) { push(notify_item{ino, false, pages, false, std::string()}); }

