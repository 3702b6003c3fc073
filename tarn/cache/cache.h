// The page cache: one mapping of equally sized pages with a free list and
// LRU reclaim (the pool), the read path with per-open read streams and an
// adaptive readahead window, and revalidation of cached pages by MD5 digest.
//
// pageslock (recursive) guards the pool, every page list and every page
// field; it is a leaf lock: no other lock is taken while it is held. While a
// page is busy, the thread completing its fetch or check writes the data slot
// and the fields size, lastuse, fetched and hash without the lock.
#pragma once

#include <fuse.h>
#include <atomic>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"

struct tree_node;
struct open_file;

struct cache_page {
  cache_page* next;
  cache_page** pprev;
  uint64_t hash;      // file hash the data was fetched or confirmed for; 0 after a local write
  int64_t lastuse;    // reclaim order; 0 puts the page first in line
  int64_t fetched;    // when the data arrived or was confirmed; 0: revalidate first
  tarn_cond cond;     // broadcast when busy clears while waiters
  uint32_t size;      // valid bytes in the data slot
  uint32_t pageno;
  uint32_t slot;
  uint16_t waiters;
  uint16_t pending_reads;
  uint8_t free;
  uint8_t busy;
  uint8_t invalidated;  // a local change covered the page while busy: stays stale
};

struct cache_header {
  uint64_t page_size;
  uint64_t cache_size;
  uint64_t page_count;
  uint64_t header_size;
};

// ---- Guarded by pageslock -------------------------------------------------
extern tarn_mutex pageslock;  // recursive
extern cache_header* cachehead GUARDED_BY(pageslock);
extern cache_page* cacheentries GUARDED_BY(pageslock);
extern uint8_t* cachepages GUARDED_BY(pageslock);
extern cache_page* freecache GUARDED_BY(pageslock);

// The live page size (the pool header's), for readers outside pageslock.
uint64_t pool_page_size();

// ---- The pool -------------------------------------------------------------
void init_cache() REQUIRES(pageslock);
cache_page* get_pages(int32_t count) REQUIRES(pageslock);
void gc_pages() REQUIRES(pageslock);
int cache_comp(const void* a, const void* b);
void reset_cache();
// Hands every page of a file node back to the free list (delete_file and the
// last release of an orphan).
void release_node_pages(tree_node* n) EXCLUDES(pageslock);
// Marks stale (fetched = 0, hash = 0) every cached page of n from page first
// to page last (inclusive), busy ones included: a page in flight stays stale
// after its completion.
void mark_pages_stale(tree_node* n, uint32_t first, uint32_t last) EXCLUDES(pageslock);
// The data slot of a page.
uint8_t* page_data(const cache_page* p) REQUIRES(pageslock);

// ---- Read path ------------------------------------------------------------
struct page_request {
  cache_page* page;
  open_file* file;  // one refcnt of it belongs to this request
  uint32_t tries;
};

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi);
void schedule_readahead(open_file* file, uint64_t offset, uint64_t length, uint64_t reqsize);
void schedule_readahead_finished(void* req, api_result* result);
void reschedule_readahead(page_request* req);

// ---- Revalidation ---------------------------------------------------------
void check_old_data(open_file* file, uint64_t offset, uint64_t length);
void check_old_data_finished(void* req, api_result* result);
// 32 lower-case hex digits of the MD5 of data[0..len) into out (33 bytes).
void md5_hex(const void* data, size_t len, char out[33]);
