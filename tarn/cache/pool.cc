// The page pool: one anonymous mapping holding the pool header, the page
// records and the data slots; the free list; the per-file page lists with
// their index by page number; LRU reclaim; the thread that faults the data
// area in ahead of the fetches; and the rebuild of the whole pool.
//
// Every record is on exactly one list (the free list, or the page list of
// its owner) except a doomed record: a page whose fetch or check failed for
// good, or a page of a node whose pages were handed back while its command
// was in flight or a reader waited on it or copied from it. It is on no
// list, is never found by page number again, is not reclaimable, and
// whichever of its completion, its last waiter and its last copier is done
// with it last puts it on the free list, so it rejoins the pool exactly once.
//
// The index of a file's pages (tree_node.file.pindex) mirrors the list: a
// page is in the index exactly while it is on its owner's list. It exists so
// that reads of a file with thousands of cached pages find their pages by
// number instead of walking the list; it also remembers the list's tail,
// where new pages are appended. It is freed when the list becomes empty.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/cache/cache_internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

tarn_mutex pageslock = TARN_MUTEX_RANKED(RANK_PAGES, "pageslock");
cache_header* cachehead = nullptr;
cache_page* cacheentries = nullptr;
uint8_t* cachepages = nullptr;
cache_page* freecache = nullptr;

static std::atomic<uint64_t> live_page_size{0};

// Faulting the data area in ahead of the fetches (see pool_note_taken).
// Slots below populated_slots have been faulted in, or are being faulted in
// by the populate thread; it goes on while populated_slots < populate_want.
// The free list of a new mapping hands out slots in ascending order and
// reclaimed slots go back on top, so every slot not faulted in yet lies at
// or above populated_slots.
static uint64_t populated_slots GUARDED_BY(pageslock) = 0;
static uint64_t populate_want GUARDED_BY(pageslock) = 0;
static bool populate_started GUARDED_BY(pageslock) = false;
static bool populate_idle GUARDED_BY(pageslock) = false;  // the thread waits on populate_cond
static tarn_cond populate_cond = TARN_COND_INIT;
// How far beyond the highest slot taken the thread keeps the area faulted
// in (more than the largest readahead window), and how much it faults in at
// a time.
static const uint64_t POPULATE_AHEAD_BYTES = 32u << 20;
static const uint64_t POPULATE_STEP_BYTES = 1u << 20;

// Users of the pool memory (see pool_enter); reset_cache waits on poolcond
// until the count is 0.
// The count is an atomic word, so that entering and leaving cost readers no
// hold of pageslock: the rebuild looks at it (and rebuilds) under pageslock,
// and a user that enters meanwhile touches no page before it has pageslock.
// The last to leave wakes the rebuild under pageslock, so the wake-up is
// not lost.
static std::atomic<uint64_t> pool_users{0};
static tarn_cond poolcond = TARN_COND_INIT;

uint64_t pool_page_size() { return live_page_size.load(std::memory_order_acquire); }

uint8_t* page_data(const cache_page* p) { return cachepages + (uint64_t)p->slot * cachehead->page_size; }

uint8_t* page_data_unlocked(const cache_page* p) NO_THREAD_SAFETY_ANALYSIS {
  return cachepages + (uint64_t)p->slot * cachehead->page_size;
}

uint32_t busy_page_no(const cache_page* p) NO_THREAD_SAFETY_ANALYSIS { return p->pageno; }

uint32_t busy_page_size(const cache_page* p) NO_THREAD_SAFETY_ANALYSIS { return p->size; }

// ---- The index of a file's pages -------------------------------------------
// Open addressing with linear probing over page numbers; removal shifts the
// following entries back, so there are no tombstones.
struct page_index {
  uint32_t capacity;  // a power of two
  uint32_t count;
  cache_page* tail;   // last record of the list
  cache_page** slots;
};

void* (*page_index_calloc)(size_t count, size_t size) = calloc;

static inline uint32_t index_hash(uint32_t pageno) { return pageno * 2654435761u; }

static page_index* index_new(uint32_t capacity) {
  page_index* x = static_cast<page_index*>(calloc(1, sizeof(page_index)));
  if (!x) return nullptr;
  x->slots = static_cast<cache_page**>(page_index_calloc(capacity, sizeof(cache_page*)));
  if (!x->slots) {
    free(x);
    return nullptr;
  }
  x->capacity = capacity;
  return x;
}

static void index_free(page_index* x) {
  if (!x) return;
  free(x->slots);
  free(x);
}

static void index_put(page_index* x, cache_page* p) REQUIRES(pageslock) {
  uint32_t mask = x->capacity - 1;
  uint32_t i = index_hash(p->pageno) & mask;
  while (x->slots[i]) i = (i + 1) & mask;
  x->slots[i] = p;
  x->count++;
}

static cache_page* index_get(const page_index* x, uint32_t pageno) REQUIRES(pageslock) {
  uint32_t mask = x->capacity - 1;
  for (uint32_t i = index_hash(pageno) & mask; x->slots[i]; i = (i + 1) & mask)
    if (x->slots[i]->pageno == pageno) return x->slots[i];
  return nullptr;
}

static void index_del(page_index* x, cache_page* p) REQUIRES(pageslock) {
  uint32_t mask = x->capacity - 1;
  uint32_t i = index_hash(p->pageno) & mask;
  while (x->slots[i] && x->slots[i] != p) i = (i + 1) & mask;
  if (!x->slots[i]) return;
  x->slots[i] = nullptr;
  x->count--;
  // Shift back every following entry of the run that would no longer be
  // reachable from its home slot.
  for (uint32_t j = (i + 1) & mask; x->slots[j]; j = (j + 1) & mask) {
    uint32_t home = index_hash(x->slots[j]->pageno) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      x->slots[i] = x->slots[j];
      x->slots[j] = nullptr;
      i = j;
    }
  }
}

// Builds the index of n from its list, or grows it. False when memory ran
// out; the node then has no index and its list is walked instead.
static bool index_rebuild(tree_node* n, uint32_t capacity) REQUIRES(pageslock) {
  page_index* old = n->file.pindex;
  page_index* x = index_new(capacity);
  if (!x) {
    // Not the node's name: it is guarded by treelock, which comes before
    // pageslock and so cannot be taken here, and a rename frees it.
    debug(D_ERROR, "no memory for a page index of %u slots", capacity);
    index_free(old);
    n->file.pindex = nullptr;
    return false;
  }
  cache_page* last = nullptr;
  for (cache_page* p = n->file.pages; p; p = p->next) {
    index_put(x, p);
    last = p;
  }
  x->tail = last;
  index_free(old);
  n->file.pindex = x;
  return true;
}

uint32_t node_page_count(tree_node* n) {
  if (n->file.pindex) return n->file.pindex->count;
  uint32_t c = 0;
  for (cache_page* p = n->file.pages; p; p = p->next) c++;
  return c;
}

cache_page* find_page(tree_node* n, uint32_t pageno) {
  if (n->file.pindex) return index_get(n->file.pindex, pageno);
  for (cache_page* p = n->file.pages; p; p = p->next)
    if (p->pageno == pageno) return p;
  return nullptr;
}

// ---- Lists -----------------------------------------------------------------

static void list_unlink(cache_page* p) REQUIRES(pageslock) {
  *p->pprev = p->next;
  if (p->next) p->next->pprev = p->pprev;
  p->next = nullptr;
  p->pprev = nullptr;
}

static void list_push(cache_page** head, cache_page* p) REQUIRES(pageslock) {
  p->next = *head;
  p->pprev = head;
  if (*head) (*head)->pprev = &p->next;
  *head = p;
}

void push_free(cache_page* p) {
  mount_status.cache_pages_free++;
  p->free = 1;
  p->owner = nullptr;
  p->doomed = 0;
  p->invalidated = 0;
  p->unstored = 0;
  p->loading = 0;
  list_push(&freecache, p);
}

void link_page(tree_node* n, cache_page* p, uint32_t pageno) {
  p->pageno = pageno;
  p->owner = n;
  p->free = 0;
  p->doomed = 0;
  cache_page** link;
  page_index* x = n->file.pindex;
  if (x) {
    link = x->tail ? &x->tail->next : &n->file.pages;
  } else {
    link = &n->file.pages;
    while (*link) link = &(*link)->next;
  }
  p->next = nullptr;
  p->pprev = link;
  *link = p;
  if (x && (x->count + 1) * 2 > x->capacity) {
    index_rebuild(n, x->capacity * 2);  // picks up p from the list
    return;
  }
  if (x) {
    index_put(x, p);
    x->tail = p;
  } else {
    index_rebuild(n, 16);
  }
}

void unlink_page(cache_page* p) {
  tree_node* n = p->owner;
  if (!p->pprev) return;
  if (n) {
    page_index* x = n->file.pindex;
    if (x) {
      if (x->tail == p)
        x->tail = (p->pprev == &n->file.pages)
                      ? nullptr
                      : reinterpret_cast<cache_page*>(reinterpret_cast<char*>(p->pprev) -
                                                      offsetof(cache_page, next));
      index_del(x, p);
    }
  }
  list_unlink(p);
  p->owner = nullptr;
  if (n && !n->file.pages) {
    index_free(n->file.pindex);
    n->file.pindex = nullptr;
  }
}

// ---- Building the pool -----------------------------------------------------

void init_cache() {
  for (;;) {
    uint64_t C = fs_settings.cache_size.load();
    uint64_t P = fs_settings.page_size.load();
    uint64_t n = P ? C / P : 0;
    if (n > UINT32_MAX) n = UINT32_MAX;
    uint64_t H = (sizeof(cache_header) + n * sizeof(cache_page) + 4095) & ~(uint64_t)4095;
    void* m = mmap(nullptr, H + C, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      if (fs_settings.cache_size.load() == 0) exit(1);
      fs_settings.cache_size.store(fs_settings.cache_size.load() >> 1);
      continue;
    }
    cachehead = static_cast<cache_header*>(m);
    cacheentries = reinterpret_cast<cache_page*>(cachehead + 1);
    cachepages = static_cast<uint8_t*>(m) + H;
    populated_slots = 0;
    populate_want = 0;
    cachehead->page_size = P;
    cachehead->cache_size = C;
    cachehead->page_count = n;
    cachehead->header_size = H;
    freecache = nullptr;
    mount_status.cache_pages_total = n;
    mount_status.cache_pages_free = 0;
    for (uint64_t i = n; i-- > 0;) {
      cache_page* p = &cacheentries[i];
      p->slot = static_cast<uint32_t>(i);
      tarn_cond_init(&p->cond);
      push_free(p);
    }
    live_page_size.store(P, std::memory_order_release);
    // Pages exist from now on: a file node the tree frees hands its back.
    release_pages_hook.store(release_node_pages);
    return;
  }
}

// ---- Taking and reclaiming -------------------------------------------------

bool page_size_in_bounds(uint64_t v) {
  return v >= PAGE_SIZE_MIN && v <= PAGE_SIZE_MAX && (v & (v - 1)) == 0;
}

bool cache_size_in_bounds(uint64_t v) { return v != 0 && v <= CACHE_SIZE_MAX; }

int pool_check_sizes(uint64_t page_size, uint64_t cache_size) {
  if (page_size == 0 || cache_size / page_size < POOL_MIN_PAGES) return -EINVAL;
  return 0;
}

int cache_comp(const void* a, const void* b) REQUIRES(pageslock) {
  const cache_page* x = *static_cast<cache_page* const*>(a);
  const cache_page* y = *static_cast<cache_page* const*>(b);
  if (x->lastuse < y->lastuse) return -1;
  return x->lastuse == y->lastuse ? 0 : 1;
}

int64_t reclaim_clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + 1;
}

static bool reclaimable(const cache_page* p) REQUIRES(pageslock) {
  return !p->free && !p->busy && !p->waiters && !p->pending_reads && !p->doomed && !p->copying;
}

uint32_t gc_pages_once() {
  uint64_t count = cachehead->page_count;
  if (count == 0) return 0;
  cache_page** cand = static_cast<cache_page**>(malloc(count * sizeof(cache_page*)));
  if (!cand) return 0;
  uint64_t m = 0;
  for (uint64_t i = 0; i < count; i++)
    if (reclaimable(&cacheentries[i])) cand[m++] = &cacheentries[i];
  uint64_t k = count * 10 / 100 + 1;
  if (k < m) {
    qsort(cand, m, sizeof(cache_page*), cache_comp);
    m = k;
  }
  for (uint64_t i = 0; i < m; i++) {
    if (cand[i]->unstored) disk_level_keep_reclaimed(cand[i]);
    unlink_page(cand[i]);
    push_free(cand[i]);
  }
  free(cand);
  return static_cast<uint32_t>(m);
}

void gc_pages() {
  while (gc_pages_once() == 0) {
    pageslock.unlock();
    sleep(1);
    pageslock.lock();
  }
}

cache_page* get_pages(int32_t count) {
  cache_page* local = nullptr;
  for (int32_t i = 0; i < count; i++) {
    if (!freecache) gc_pages();
    cache_page* p = freecache;
    list_unlink(p);
    mount_status.cache_pages_free--;
    list_push(&local, p);
  }
  return local;
}

cache_page* try_get_pages(int32_t count, int32_t* got) {
  cache_page* local = nullptr;
  int32_t i = 0;
  for (; i < count; i++) {
    if (!freecache && gc_pages_once() == 0) break;
    cache_page* p = freecache;
    list_unlink(p);
    mount_status.cache_pages_free--;
    list_push(&local, p);
  }
  *got = i;
  return local;
}

uint32_t pool_take_limit() {
  uint64_t n = cachehead ? cachehead->page_count : 0;
  if (n == 0) return 0;
  uint64_t q = n / 4;
  if (q == 0) q = 1;
  return q > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(q);
}

// The populate thread: faults in the stretch between populated_slots and
// populate_want, one step at a time, as a pool user, so that the mapping it
// works on cannot be rebuilt under it. Never ends.
static void* populate_thread(void*) {
  pageslock.lock();
  for (;;) {
    while (!cachehead || populated_slots >= populate_want) {
      populate_idle = true;
      populate_cond.wait(pageslock);
      populate_idle = false;
    }
    uint64_t P = cachehead->page_size;
    uint64_t step = POPULATE_STEP_BYTES / P;
    if (step == 0) step = 1;
    uint64_t from = populated_slots;
    uint64_t to = from + step;
    if (to > populate_want) to = populate_want;
    uint8_t* addr = cachepages + from * P;
    size_t len = static_cast<size_t>((to - from) * P);
    populated_slots = to;
    pool_enter_locked();
    pageslock.unlock();
    // Only advice: it never changes what the pages hold, so a payload that
    // already landed in the stretch stays intact; where the kernel lacks
    // it, the first payload write faults the pages in as before.
    madvise(addr, len, MADV_POPULATE_WRITE);
    pageslock.lock();
    pool_leave_locked();
  }
  return nullptr;
}

void pool_note_taken(const cache_page* const* pages, size_t count) {
  if (!cachehead || cachehead->page_size == 0 || count == 0) return;
  uint64_t top = 0;
  for (size_t i = 0; i < count; i++)
    if ((uint64_t)pages[i]->slot + 1 > top) top = (uint64_t)pages[i]->slot + 1;
  uint64_t ahead = POPULATE_AHEAD_BYTES / cachehead->page_size;
  uint64_t want = top + ahead;
  if (want > cachehead->page_count) want = cachehead->page_count;
  if (want <= populate_want) return;
  populate_want = want;
  if (!populate_started) {
    // Without the thread the payloads fault their slots in themselves.
    if (tarn_start_detached(populate_thread, nullptr) == 0) populate_started = true;
  }
  // A thread at work looks at populate_want again before it waits.
  if (populate_idle) populate_cond.signal();
}

// ---- Users of the pool -----------------------------------------------------

// False when the count would go below zero (logged, nothing changed).
static bool pool_leave_one(bool* last) {
  uint64_t n = pool_users.load();
  do {
    if (n == 0) {
      debug(D_BUG, "pool user count underflow");
      return false;
    }
  } while (!pool_users.compare_exchange_weak(n, n - 1));
  *last = n == 1;
  return true;
}

void pool_enter_locked() { pool_users++; }

void pool_leave_locked() {
  bool last;
  if (pool_leave_one(&last) && last) poolcond.broadcast();
}

void pool_enter() { pool_users++; }

void pool_leave() {
  bool last;
  if (!pool_leave_one(&last) || !last) return;
  tarn_lock_guard g(pageslock);
  poolcond.broadcast();
}

// ---- Handing pages back, marking them stale, rebuilding --------------------

void free_if_doomed(cache_page* p) {
  if (p->doomed && !p->busy && !p->waiters && !p->copying) push_free(p);
}

void end_busy(cache_page* p) {
  p->busy = 0;
  if (p->waiters) p->cond.broadcast();
  free_if_doomed(p);
}

void doom_page(cache_page* p) {
  unlink_page(p);
  p->doomed = 1;
  p->pending_reads = 0;
  free_if_doomed(p);
}

void release_node_pages(tree_node* n) {
  tarn_lock_guard g(pageslock);
  while (cache_page* p = n->file.pages) {
    // A page still in flight or waited on leaves the list now and rejoins
    // the free list when its completion or its last waiter is done with it.
    doom_page(p);
  }
  index_free(n->file.pindex);
  n->file.pindex = nullptr;
}

static void mark_stale(cache_page* p) REQUIRES(pageslock) {
  p->unstored = 0;
  if (p->busy) {
    p->invalidated = 1;  // the completion leaves it stale
  } else {
    p->fetched = 0;
    p->hash = 0;
  }
}

std::atomic<uint64_t> stale_marks{0};

void mark_pages_stale(tree_node* n, uint32_t first, uint32_t last) {
  if (first > last) return;
  tarn_lock_guard g(pageslock);
  stale_marks++;
  n->file.kernel_dirty = 1;  // the kernel's pages predate this change
  uint64_t span = (uint64_t)last - first + 1;
  if (n->file.pindex && span <= (uint64_t)n->file.pindex->count * 2) {
    for (uint64_t pn = first; pn <= last; pn++)
      if (cache_page* p = index_get(n->file.pindex, static_cast<uint32_t>(pn))) mark_stale(p);
    return;
  }
  for (cache_page* p = n->file.pages; p; p = p->next)
    if (p->pageno >= first && p->pageno <= last) mark_stale(p);
}

// True when the data connections were seen idle (no task registered, none
// being completed).
static bool connection_idle() { return tasks_idle(); }

void reset_cache() {
  tarn_lock_guard gate(calllock);
  for (;;) {
    for (int seen = 0; seen < 3;) {
      if (connection_idle()) {
        if (++seen == 3) break;
      }
      usleep(10000);
    }
    pageslock.lock();
    // A reader past the gate or a page request in flight still points into
    // the old mapping; let them finish (their completions may send more,
    // hence the new idle wait).
    if (pool_users == 0) break;
    while (pool_users != 0) {
      timespec d = deadline_after(1);
      poolcond.wait_until(pageslock, d);
    }
    pageslock.unlock();
  }
  uint64_t count = cachehead ? cachehead->page_count : 0;
  for (uint64_t i = 0; i < count; i++) {
    cache_page* p = &cacheentries[i];
    // Only the file lists outlive the mapping; the free list and any
    // record off every list simply vanish with it.
    if (!p->free && p->owner) unlink_page(p);
    tarn_cond_destroy(&p->cond);
  }
  if (cachehead) munmap(cachehead, cachehead->header_size + cachehead->cache_size);
  cachehead = nullptr;
  cacheentries = nullptr;
  cachepages = nullptr;
  freecache = nullptr;
  init_cache();
  pageslock.unlock();
}
