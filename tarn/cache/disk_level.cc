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
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/cache/cache_internal.h"
#include "tarn/disk/disk.h"
#include "tarn/handle/handle.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"

namespace {

// Set once at start, before the first read; the store lives until exit
// (completions of page commands may still use it while the daemon ends).
std::atomic<disk_store*> level_store{nullptr};
std::atomic<uint32_t> level_page_size{0};

}  // namespace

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

bool disk_level_keep(const page_request* req, const cache_page* p, uint32_t len) {
  disk_store* s = disk_level();
  const disk_view& v = req->sent_view;
  if (!s || !v.clean || len == 0) return false;
  return !disk_store_put(s, v.id, v.hash, busy_page_no(p), page_data_unlocked(p), len);
}

// A file node's id is set when the node is made, before any other thread
// can see it, and never changes: it is read here under pageslock alone.
static uint64_t fixed_id(const tree_node* n) NO_THREAD_SAFETY_ANALYSIS { return n->id; }

void disk_level_keep_reclaimed(const cache_page* p) {
  disk_store* s = disk_level();
  // A page marked stale since (a local change) has fetched 0.
  if (!s || !p->owner || p->fetched == 0 || p->hash == 0 || p->size == 0) return;
  disk_store_put(s, fixed_id(p->owner), p->hash, p->pageno, page_data(p), p->size);
}

namespace {

// ---- The loaders ------------------------------------------------------------
// Pages found in the store's index are read from disk by a few threads of
// the level's own, a handful of pages per job, so that the pages of one
// window load side by side and a reader waits only for its own page (a page
// stays busy until its load finishes it, exactly as for a fetch). A page
// the store no longer holds, or holds damaged, goes to the service from the
// loader instead.

const uint32_t LOAD_PAGES = 4;  // pages per job
const int LOADERS = 4;

struct load_job {
  load_job* next;
  open_file* file;  // one refcnt of it belongs to the job, which is a pool user too
  disk_view view;
  uint32_t count;
  cache_page* pages[LOAD_PAGES];
};

struct loader_pool {
  tarn_mutex mu;
  tarn_cond cond = TARN_COND_INIT;
  load_job* head GUARDED_BY(mu) = nullptr;
  load_job** tail GUARDED_BY(mu) = &head;
};

// Never destroyed: the loaders run until the process ends.
loader_pool* const loaders = [] {
  loader_pool* l = new loader_pool;
  tarn_mutex_init(&l->mu, RANK_DISK_LOAD, "the disk loaders' queue");
  return l;
}();

// Page p of a load with its bytes in the slot (len of them) under the
// stored hash h: current when the file is clean under h, otherwise stale,
// for the digest check.
void finish_loaded(cache_page* p, const disk_view& v, uint32_t len, uint64_t h, int64_t t) EXCLUDES(pageslock) {
  tarn_lock_guard g(pageslock);
  p->size = len;
  p->lastuse = reclaim_clock();
  if (v.clean && h == v.hash && !p->invalidated) {
    p->fetched = t;
    p->hash = h;
  } else {
    p->fetched = 0;
    p->hash = 0;
  }
  p->invalidated = 0;
  p->loading = 0;
  end_busy(p);
}

// Sends the pages a load could not serve as fetches, in runs of
// consecutive pages.
void fetch_instead(open_file* f, cache_page* const* pages, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    uint32_t k = 1;
    while (i + k < count && busy_page_no(pages[i + k]) == busy_page_no(pages[i]) + k) k++;
    send_run(f, &pages[i], k, false);
    i += k;
  }
}

void run_load(load_job* j) {
  disk_store* s = level_store.load(std::memory_order_acquire);
  int64_t t = time(nullptr);
  cache_page* failed[LOAD_PAGES];
  uint32_t nfailed = 0;
  for (uint32_t i = 0; i < j->count; i++) {
    cache_page* p = j->pages[i];
    uint32_t len = 0;
    uint64_t h = 0;
    // The page is busy and belongs to this job, which owns its slot.
    if (disk_store_get(s, j->view.id, busy_page_no(p), page_data_unlocked(p), &len, &h))
      finish_loaded(p, j->view, len, h, t);
    else
      failed[nfailed++] = p;
  }
  if (nfailed) {
    {
      tarn_lock_guard g(pageslock);
      for (uint32_t i = 0; i < nfailed; i++) failed[i]->loading = 0;
    }
    fetch_instead(j->file, failed, nfailed);
  }
  dec_openfile_refcnt(j->file);
  pool_leave();
  free(j);
}

void* loader_main(void*) {
  for (;;) {
    load_job* j;
    {
      tarn_lock_guard g(loaders->mu);
      while (!loaders->head) loaders->cond.wait(loaders->mu);
      j = loaders->head;
      loaders->head = j->next;
      if (!loaders->head) loaders->tail = &loaders->head;
    }
    run_load(j);
  }
  return nullptr;
}

// The loaders start with the first load, in the process that serves the
// mount: the level is started before the daemon goes to the background,
// and threads do not survive that fork.
pthread_once_t loaders_once = PTHREAD_ONCE_INIT;

void start_loaders() {
  for (int i = 0; i < LOADERS; i++)
    if (tarn_start_detached(loader_main, nullptr) != 0) debug(D_ERROR, "disk cache: cannot start a loader thread");
}

}  // namespace

void disk_level_start(disk_store* s, uint32_t page_size) {
  level_page_size.store(page_size);
  level_store.store(s, std::memory_order_release);
}

void disk_level_load(open_file* file, std::vector<cache_page*>* fresh) {
  disk_store* s = disk_level();
  if (!s || fresh->empty()) return;
  disk_view v = disk_view_of(file->node);
  size_t keep = 0;
  std::vector<cache_page*> found;
  for (cache_page* p : *fresh) {
    if (disk_store_contains(s, v.id, busy_page_no(p)))
      found.push_back(p);
    else
      (*fresh)[keep++] = p;
  }
  fresh->resize(keep);
  if (found.empty()) return;
  pthread_once(&loaders_once, start_loaders);
  {
    tarn_lock_guard g(pageslock);
    for (cache_page* p : found) p->loading = 1;
  }
  for (size_t i = 0; i < found.size(); i += LOAD_PAGES) {
    load_job* j = static_cast<load_job*>(calloc(1, sizeof(load_job)));
    uint32_t n = static_cast<uint32_t>(found.size() - i < LOAD_PAGES ? found.size() - i : LOAD_PAGES);
    if (!j) {  // fetched instead
      {
        tarn_lock_guard g(pageslock);
        for (uint32_t k = 0; k < n; k++) found[i + k]->loading = 0;
      }
      fetch_instead(file, &found[i], n);
      continue;
    }
    j->view = v;
    j->count = n;
    memcpy(j->pages, &found[i], n * sizeof(cache_page*));
    j->file = file;
    {
      tarn_lock_guard g(file->mutex);
      file->refcnt++;
    }
    pool_enter();
    tarn_lock_guard g(loaders->mu);
    *loaders->tail = j;
    loaders->tail = &j->next;
    loaders->cond.signal();
  }
}
