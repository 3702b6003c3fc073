// The disk level of the page cache: the one open page store of the mount
// (tarn/disk) and what the read path asks of it. A read that misses the pool
// looks here before it asks the service; every page fetched or confirmed
// under the file's current hash is handed to the store's background writer.
//
// When a stored page is current. Content hashes are tags that change with
// every change of a file's bytes and never come back, so a page stored under
// hash H holds the bytes of H (or of a later content, when the service
// answered after a change the stream had not brought yet: that page is never
// current again, since H never returns). A page is stored and served as
// current only while the file has no change of this mount in progress or
// unconfirmed by the stream (local_busy and local_fence both 0): until then
// the mirror's hash may still be the one from before this mount's own
// write. Every other stored page is loaded as stale and goes through the
// digest check, like a memory page after a local change.
#include <ctime>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/cache/cache_internal.h"
#include "tarn/disk/disk.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"

namespace {

// Set once at start, before the first read; the store lives until exit
// (completions of page commands may still use it while the daemon ends).
std::atomic<disk_store*> level_store{nullptr};
std::atomic<uint32_t> level_page_size{0};

}  // namespace

void disk_level_start(disk_store* s, uint32_t page_size) {
  level_page_size.store(page_size);
  level_store.store(s, std::memory_order_release);
}

disk_store* disk_level() {
  disk_store* s = level_store.load(std::memory_order_acquire);
  // A page size changed since the mount (the page_size setting) cuts pages
  // the store's numbers do not name: the level stays out of the way.
  if (!s || pool_page_size() != level_page_size.load()) return nullptr;
  return s;
}

disk_store* disk_level_store() { return level_store.load(std::memory_order_acquire); }

disk_view disk_view_of(tree_node* n) {
  tarn_lock_guard g(treelock);
  disk_view v;
  v.id = n->id;
  v.hash = n->file.hash;
  v.clean = n->file.local_busy == 0 && n->file.local_fence == 0 && n->file.hash != 0;
  return v;
}

void disk_level_keep(const page_request* req, const cache_page* p, uint32_t len) {
  disk_store* s = disk_level();
  const disk_view& v = req->sent_view;
  if (!s || !v.clean || len == 0) return;
  disk_store_put(s, v.id, v.hash, busy_page_no(p), page_data_unlocked(p), len);
}

void disk_level_load(tree_node* node, std::vector<cache_page*>* fresh) {
  disk_store* s = disk_level();
  if (!s || fresh->empty()) return;
  disk_view v = disk_view_of(node);
  int64_t t = time(nullptr);
  size_t keep = 0;
  for (cache_page* p : *fresh) {
    uint32_t len = 0;
    uint64_t h = 0;
    // The page is busy and belongs to this caller, who owns its slot.
    if (!disk_store_get(s, v.id, busy_page_no(p), page_data_unlocked(p), &len, &h)) {
      (*fresh)[keep++] = p;
      continue;
    }
    tarn_lock_guard g(pageslock);
    p->size = len;
    p->lastuse = reclaim_clock();
    if (v.clean && h == v.hash && !p->invalidated) {
      p->fetched = t;
      p->hash = h;
    } else {
      // Checked by digest before any byte of it is served.
      p->fetched = 0;
      p->hash = 0;
    }
    p->invalidated = 0;
    p->busy = 0;
    if (p->waiters) p->cond.broadcast();
    free_if_doomed(p);
  }
  fresh->resize(keep);
}
