// The page cache: one mapping of equally sized pages with a free list and
// LRU reclaim (the pool), the read path with per-open read streams and an
// adaptive readahead window, and revalidation of cached pages by MD5 digest.
//
// pageslock guards the pool, every page list and every page field; it is a
// plain lock and a leaf: no other lock is taken while it is held, and no
// function that takes it is called with it held (those that run under it
// are marked REQUIRES, the others EXCLUDES). While a
// page is busy, the thread completing its fetch or check writes the data slot
// without the lock; every page field is written under it.
#pragma once

#include <fuse.h>
#include <atomic>
#include <cstdint>
#include <vector>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "tarn/handle/handle.h"

struct tree_node;
struct open_file;
struct disk_store;
struct read_stream;

extern tarn_mutex pageslock;

// Every field is guarded by pageslock. The completion of a busy page's fetch
// or check owns the page: it reads pageno and slot without the lock (they
// cannot change while the page is busy) and writes the data slot.
struct cache_page {
  cache_page* next GUARDED_BY(pageslock);
  cache_page** pprev GUARDED_BY(pageslock);
  uint64_t hash GUARDED_BY(pageslock);     // file hash the data was fetched or confirmed for; 0 after a local write
  int64_t lastuse GUARDED_BY(pageslock);   // reclaim order; 0 puts the page first in line
  int64_t fetched GUARDED_BY(pageslock);   // when the data arrived or was confirmed; 0: revalidate first
  tarn_cond cond;                          // on pageslock; broadcast when busy clears while waiters
  uint32_t size GUARDED_BY(pageslock);     // valid bytes in the data slot
  uint32_t pageno GUARDED_BY(pageslock);
  uint32_t slot GUARDED_BY(pageslock);     // fixed for the life of the mapping
  uint16_t waiters GUARDED_BY(pageslock);
  uint16_t pending_reads GUARDED_BY(pageslock);
  uint8_t free GUARDED_BY(pageslock);
  uint8_t busy GUARDED_BY(pageslock);
  uint8_t invalidated GUARDED_BY(pageslock);  // a local change covered the page while busy: stays stale
  uint8_t doomed GUARDED_BY(pageslock);       // off every list after a final failure; the last waiter frees it
  uint8_t loading GUARDED_BY(pageslock);      // busy with a load from the disk cache, not a service command
  uint16_t copying GUARDED_BY(pageslock);     // readers copying from the slot without pageslock
  // Fetched for the disk cache, but its put was dropped (the writers' queue
  // was full): it goes to the disk cache when reclaim takes it.
  uint8_t unstored GUARDED_BY(pageslock);
  tree_node* owner GUARDED_BY(pageslock);     // the file node whose list holds the page, or none
};

struct cache_header {
  uint64_t page_size;
  uint64_t cache_size;
  uint64_t page_count;
  uint64_t header_size;
};

// ---- Guarded by pageslock -------------------------------------------------
extern cache_header* cachehead GUARDED_BY(pageslock);
extern cache_page* cacheentries GUARDED_BY(pageslock);
extern uint8_t* cachepages GUARDED_BY(pageslock);
extern cache_page* freecache GUARDED_BY(pageslock);

// The live page size (the pool header's), for readers outside pageslock.
uint64_t pool_page_size();

// ---- Size bounds ----------------------------------------------------------
// The bounds of fs_settings.page_size and cache_size, checked by the command
// line (apply_size_options, tarn_main) and by the page_size and cache_size
// settings before a new value is stored.
#define PAGE_SIZE_MIN 1024ULL        // and a power of two
#define PAGE_SIZE_MAX 4194304ULL
#define CACHE_SIZE_MAX 17179869184ULL  // 16 GiB
// A pool needs at least this many pages: readers pin the pages they copy and
// readahead takes up to a quarter of the pool at once.
#define POOL_MIN_PAGES 4
// A power of two from PAGE_SIZE_MIN to PAGE_SIZE_MAX.
bool page_size_in_bounds(uint64_t v);
// From 1 byte to CACHE_SIZE_MAX.
bool cache_size_in_bounds(uint64_t v);
// 0 when a pool of cache_size bytes in pages of page_size bytes has at least
// POOL_MIN_PAGES pages, else -EINVAL.
int pool_check_sizes(uint64_t page_size, uint64_t cache_size);

// ---- The pool -------------------------------------------------------------
void init_cache() REQUIRES(pageslock);
cache_page* get_pages(int32_t count) REQUIRES(pageslock);
void gc_pages() REQUIRES(pageslock);
int cache_comp(const void* a, const void* b) REQUIRES(pageslock);
void reset_cache() EXCLUDES(pageslock);
// Hands every page of a file node back to the free list (delete_file and the
// last release of an orphan).
void release_node_pages(tree_node* n) EXCLUDES(pageslock);
// Marks stale (fetched = 0, hash = 0) every cached page of n from page first
// to page last (inclusive), busy ones included: a page in flight stays stale
// after its completion.
void mark_pages_stale(tree_node* n, uint32_t first, uint32_t last) EXCLUDES(pageslock);
// The data slot of a page.
uint8_t* page_data(const cache_page* p) REQUIRES(pageslock);
// How many times pages were marked stale by a local change so far: a read
// stream that saw the same count (and the same content hash, in the same
// second) needs no second look at pages it already looked at.
extern std::atomic<uint64_t> stale_marks;

// The page of n with page number pageno, or none (through the node's index).
cache_page* find_page(tree_node* n, uint32_t pageno) REQUIRES(pageslock);
// Appends a taken record to the tail of n's list (and index) as page pageno.
void link_page(tree_node* n, cache_page* p, uint32_t pageno) REQUIRES(pageslock);
// Takes a page off its file's list and index; a no-op for a page on none.
void unlink_page(cache_page* p) REQUIRES(pageslock);
// Pushes a record onto the free list (free = 1).
void push_free(cache_page* p) REQUIRES(pageslock);
// Number of pages on n's list.
uint32_t node_page_count(tree_node* n) REQUIRES(pageslock);
// Most pages one readahead takes at once: a quarter of the pool, at least one
// (0 for an empty pool). Bounds every window so that no reader waits for more
// pages than the pool can give.
uint32_t pool_take_limit() REQUIRES(pageslock);
// Takes up to count records like get_pages, but reclaims without sleeping:
// stops early when nothing is free or reclaimable. *got is the number taken.
cache_page* try_get_pages(int32_t count, int32_t* got) REQUIRES(pageslock);
// One reclaim pass of gc_pages without its wait; the number reclaimed.
uint32_t gc_pages_once() REQUIRES(pageslock);
// The clock of a page's lastuse: microseconds of CLOCK_MONOTONIC, never 0.
// A pool is read through in well under a second, so a clock of seconds
// would tie the pages read long ago with those just fetched ahead for a
// reader, and reclaim would take pages a reader is about to need.
int64_t reclaim_clock();
// Users of the pool's memory: readers between their first and last look at a
// page, and every page request in flight. reset_cache waits until none is
// left, so that no page pointer outlives the mapping it points into.
void pool_enter() EXCLUDES(pageslock);
void pool_leave() EXCLUDES(pageslock);
void pool_enter_locked() REQUIRES(pageslock);
void pool_leave_locked() REQUIRES(pageslock);

// ---- Read path ------------------------------------------------------------
// A run: consecutive missing pages fetched with one "file_pread" of their
// whole range. The run ends at RUN_BYTES_MAX bytes or RUN_PAGES_MAX pages,
// whichever comes first; the answer's bytes fill the pages in order, and
// each page is finished (or failed, or fetched again) on its own.
#define RUN_BYTES_MAX (1u << 20)
#define RUN_PAGES_MAX 64
// Pages in one run for pages of page_size bytes (at least 1).
uint32_t run_pages(uint64_t page_size);

// What the disk level needs of a file node, read under treelock: its id, its
// content hash, and whether its stored pages may be current (a known hash,
// and no change of this mount in progress or unconfirmed by the change
// stream).
struct disk_view {
  uint64_t id;
  uint64_t hash;
  bool clean;
};

// One page command in flight: a "file_pread" of a run of consecutive pages,
// pages[0..count) being pages pageno, pageno+1, ... of the file, or a
// "file_pread_ifmod" of one page (count 1). The pages are busy and belong
// to the command until it finishes each of them.
struct page_request {
  sender_job job;      // in its connection's sender queue
  void (*send)(page_request*);  // what the sender thread does with it; none: send its "file_pread"
  open_file* file;     // one refcnt of it belongs to this request
  uint32_t tries;
  uint32_t count;
  // The file's hash when the command was last sent: the answer is at least
  // that new, so the pages are labelled with it (a newer hash that arrives
  // while the command is in flight leaves them due for a check).
  uint64_t sent_hash;
  disk_view sent_view;  // the file when the command was last sent (sent_hash is its hash)
  fd_named named;  // the open its latest sending named
  cache_page* pages[RUN_PAGES_MAX];
};

// A read of an ordinary file's handle (a settings file's is tarn/files').
int fs_read(uint64_t ino, char* buf, size_t size, off_t offset, fuse_file_info* fi)
    EXCLUDES(treelock, pageslock);
// The open of n decides about the kernel's pages of it: true (keep them)
// when what the kernel read of n is of n's current content and nothing of
// this mount changed n since; otherwise false, and the kernel drops its
// pages at this open, so that from now on it holds what is read under the
// current hash.
bool open_keeps_kernel_pages(tree_node* n) EXCLUDES(treelock, pageslock);

// Pure steps of fs_read, without a connection.
// Finds (or takes over) the stream of a read of pages first..last of size
// bytes; *before gets the stream's byte count before this read (0 for a new
// stream). streams has 16 entries. Returns the stream's index.
unsigned pick_stream(read_stream* streams, uint64_t* clock, uint32_t first, uint32_t last,
                     uint64_t size, uint64_t* before);
// Folds a read of size bytes at second t into the speed estimate.
void update_speed(int64_t* second, uint64_t* second_bytes, uint64_t* speed, int64_t t,
                  uint64_t size);
// The readahead window for a read of size bytes on a stream that had read
// before bytes, never above cap (before the request itself is added).
uint64_t readahead_window(uint64_t before, uint64_t speed, uint64_t size, uint64_t ra_min,
                          uint64_t ra_max, uint64_t ra_max_sec, uint64_t cap);
// The non-sending part of schedule_readahead: marks the present pages of
// pages first_pn .. first_pn+n-1 used at t and pins the first r of them,
// then takes records for missing ones (at most pool_take_limit()), links them
// busy and appends them to out in page order. Missing pages beyond the
// request are left for a later read while fewer than min_ahead of them are
// missing and none in the nearer half of the window: the window is then
// topped up in whole runs instead of a page or two per read.
// Indexes from r up to skip_to are not looked at (their pages are present or
// on their way already). Returns the first index from which pages are
// still missing beyond the request (n when none is).
uint32_t take_window_pages(tree_node* node, uint32_t first_pn, uint32_t n, uint32_t r,
                           uint32_t skip_to, int64_t t, uint32_t min_ahead,
                           std::vector<cache_page*>* out) REQUIRES(pageslock);
void schedule_readahead(open_file* file, uint64_t offset, uint64_t length, uint64_t reqsize)
    EXCLUDES(treelock, pageslock);
void schedule_readahead_finished(void* req, api_result* result) EXCLUDES(treelock, pageslock);
void reschedule_readahead(page_request* req) EXCLUDES(treelock, pageslock);

// ---- The disk level ---------------------------------------------------------
// The page store on disk below the pool, when the mount has one: started
// once at start, before the first read, with the page size its pages are
// cut with; it is never closed while the daemon runs.
void disk_level_start(disk_store* s, uint32_t page_size);
// The store, when on and the pool's page size is still the store's; none
// otherwise.
disk_store* disk_level();
// The store whatever the page size (the status view, pins); none when off.
disk_store* disk_level_store();

// ---- Revalidation ---------------------------------------------------------
void check_old_data(open_file* file, uint64_t offset, uint64_t length) EXCLUDES(treelock, pageslock);
void check_old_data_finished(void* req, api_result* result) EXCLUDES(treelock, pageslock);
void reschedule_check_old_data(page_request* req) EXCLUDES(treelock, pageslock);
// Whether a cached page may be served unchecked: it was fetched or confirmed
// (not covered by a local change since) under the file's current hash.
bool page_is_current(const cache_page* p, uint64_t node_hash) REQUIRES(pageslock);
// The selection step of check_old_data: marks busy and appends to out every
// page of node from page first to page last that is not busy and not
// current against the node's hash.
void collect_stale_pages(tree_node* node, uint64_t node_hash, uint32_t first, uint32_t last,
                         std::vector<cache_page*>* out) REQUIRES(pageslock);
// 32 lower-case hex digits of the MD5 of data[0..len) into out (33 bytes).
void md5_hex(const void* data, size_t len, char out[33]);
