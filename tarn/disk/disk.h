// The disk cache's page store: pages of remote files kept in a private
// folder per server and account, each in a file of its own with a header
// (file id, the content hash it was fetched under, page number, length and
// a CRC-32 of the bytes). It owns the folder, the in-memory index of what
// the folder holds (rebuilt from the file names at open), a background
// writer that takes puts from a bounded queue and the eviction by least
// recent use within the size bound and the file system's free space.
// Callers above decide what a page under an older hash is worth.
#pragma once

#include <cstdint>
#include <string>

struct disk_store;

// Defaults a caller may change before disk_store_open.
struct disk_options {
  uint32_t queue_pages = 256;      // puts waiting for the writer before new ones are dropped
  uint32_t min_free_percent = 5;   // of the file system, never used by the cache
};

// Opens (making it when missing) the page store of one server and account
// under dir, bounded to bound_bytes of page files, for pages of at most
// page_size bytes. dir and the store's folder are 0700 and its files 0600;
// a dir that is a symbolic link, that belongs to another user or that group
// or others can reach is refused, and so is a store another open store
// (of this or another process) holds. nullptr with a message in *why when the
// store cannot be used.
disk_store* disk_store_open(const std::string& dir, const std::string& server, const std::string& account,
                            uint64_t bound_bytes, uint32_t page_size, const disk_options& opts,
                            std::string* why);
// Writes what is queued, stops the background thread and frees the store.
void disk_store_close(disk_store* s);

// Queues a page for the background writer: the bytes are copied and the
// call never waits for the disk. false when the page was dropped (queue
// full, file system full, len past page_size); nothing to report to a
// reader either way.
bool disk_store_put(disk_store* s, uint64_t file_id, uint64_t hash, uint32_t pageno, const void* bytes,
                    uint32_t len);
// Like disk_store_put, but waits for room in the queue instead of dropping
// the page (for pinned files, from a thread of their own). false only when
// the store is closing or the page cannot be stored.
bool disk_store_put_wait(disk_store* s, uint64_t file_id, uint64_t hash, uint32_t pageno, const void* bytes,
                         uint32_t len);
// Whether the store holds, or is about to write, the page under this hash
// as far as its index knows (a page not written or read since the open is
// not known: false).
bool disk_store_holds(disk_store* s, uint64_t file_id, uint32_t pageno, uint64_t hash);
// Whether the index has the page (no file is looked at).
bool disk_store_contains(disk_store* s, uint64_t file_id, uint32_t pageno);
// Reads a stored page into buf (page_size bytes): true with *len and the
// content hash it was fetched under in *hash. A page whose header or
// checksum does not match is removed and reported as a miss.
bool disk_store_get(disk_store* s, uint64_t file_id, uint32_t pageno, void* buf, uint32_t* len, uint64_t* hash);
// Forgets every page of a file, or one page; queued puts of them are
// dropped too.
void disk_store_drop(disk_store* s, uint64_t file_id);
void disk_store_drop_page(disk_store* s, uint64_t file_id, uint32_t pageno);

// Pinned files' pages are never evicted (they still count in the bound).
void disk_store_pin(disk_store* s, uint64_t file_id);
void disk_store_unpin(disk_store* s, uint64_t file_id);

// Waits until every put queued before the call is written or dropped (and
// the eviction at open is done).
void disk_store_flush(disk_store* s);

// The figures of the status view.
struct disk_figures {
  uint64_t used_bytes;    // page files, headers included
  uint64_t bound_bytes;
  uint64_t pages;
  uint64_t hits;
  uint64_t misses;
  uint64_t pinned_bytes;
  uint64_t queued_pages;  // waiting for the writer
  bool full;              // the file system's free space stopped the growth
};
disk_figures disk_store_figures(disk_store* s);

// Bytes of the in-memory index per stored page, for the bound on its memory.
double disk_store_index_bytes_per_page(disk_store* s);

// For measuring the index: adds entries for pages 0 to pages-1 of a file
// of len bytes each, with no files behind them (a get of one is a miss).
void disk_store_index_fill(disk_store* s, uint64_t file_id, uint32_t pages, uint32_t len);

// The store's folder (under dir), for tests and the status view.
std::string disk_store_folder(disk_store* s);

// Bytes of a page file's header.
#define DISK_PAGE_HEADER 40u
