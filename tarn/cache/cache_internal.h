// Helpers shared by the files of the page cache and its unit tests; not part
// of what other subsystems call.
#pragma once

#include "tarn/cache/cache.h"

// The data slot of a page, for the one thread that owns a busy page (its
// fetch or check) while the pool cannot be rebuilt (the page's request
// counts as a pool user).
uint8_t* page_data_unlocked(const cache_page* p);
// The page number and the valid bytes of a busy page, for the same owner:
// neither changes while the page is busy.
uint32_t busy_page_no(const cache_page* p);
uint32_t busy_page_size(const cache_page* p);
// A doomed page that nobody waits on and whose command has ended goes back
// to the free list.
void free_if_doomed(cache_page* p) REQUIRES(pageslock);
// A busy page's command (fetch, check or load) is done with it: busy
// clears, its waiters wake, and a page doomed meanwhile rejoins the pool.
void end_busy(cache_page* p) REQUIRES(pageslock);
// Takes a page off its file's list for good (a fetch or check that failed
// for good, a node whose pages are handed back): it is never found again and
// rejoins the free list exactly once, when its last waiter and its
// completion are done with it.
void doom_page(cache_page* p) REQUIRES(pageslock);

// check_old_data for a window whose pages before page `from` were looked at
// already (revalidate.cc). *hash gets the content hash the pages were held
// against; returns the page number after the window's last page.
uint32_t check_window(open_file* file, uint64_t offset, uint64_t length, uint32_t from,
                      uint64_t* hash) EXCLUDES(treelock, pageslock);

// A request for pages[0..count) of f (read.cc); it holds a reference of f
// and counts as a pool user until it ends. None when memory is short.
page_request* new_request(cache_page* const* pages, uint32_t count, open_file* f);

// Sends one run of consecutive busy pages as a "file_pread" (read.cc): here,
// or through the file's connection's sender thread when ahead (no read waits
// for them yet). Pages for which no request can be made are doomed.
void send_run(open_file* file, cache_page* const* pages, uint32_t count, bool ahead) EXCLUDES(treelock, pageslock);
// Sends the page's "file_pread" for req (read.cc); the completion owns req.
void send_page_read(page_request* req) EXCLUDES(treelock, pageslock);
// The completion of both page commands (read.cc): check tells a check
// ("file_pread_ifmod") from a fetch ("file_pread"), and unusable answers
// send the same command again while tries remain.
void page_command_finished(page_request* req, api_result* result, bool check) EXCLUDES(treelock, pageslock);
// Ends a page command for good: the open file latches -ENOTCONN and the page
// is doomed.
void fail_page_request(page_request* req) EXCLUDES(treelock, pageslock);
// Ends a page command with new or confirmed content: busy clears, waiters
// wake; a page covered by a local change meanwhile stays stale.
void finish_page_request(page_request* req, bool have_data, uint32_t n, int64_t t) EXCLUDES(pageslock);
// The node's name, copied under treelock, for log lines.
void node_name_copy(tree_node* n, char* out, size_t cap) EXCLUDES(treelock, pageslock);
// The node's content hash and size under treelock.
uint64_t node_hash(tree_node* n) EXCLUDES(treelock, pageslock);
uint64_t node_size(tree_node* n) EXCLUDES(treelock, pageslock);

// Allocates the slots of a file's page index (calloc; tests make it fail).
// Without an index the file's list is walked instead.
extern void* (*page_index_calloc)(size_t count, size_t size);

// A new mapping is not backed by memory yet, and a payload landing in an
// untouched slot takes one page fault per 4 KiB on the receive thread, the
// one reader of the connection (or, faulted in by the reader that took the
// pages, on the way of that read). A thread of the pool faults the data area
// in ahead instead: the taker of pages for a fetch reports them here, and
// the thread keeps the slots up to well beyond the highest one taken backed.
void pool_note_taken(const cache_page* const* pages, size_t count) REQUIRES(pageslock);

// ---- The disk level (disk_level.cc) ----------------------------------------
disk_view disk_view_of(tree_node* n) EXCLUDES(treelock, pageslock);
// Hands the bytes of busy page p of req (len of them), fetched or confirmed
// under the hash the command was sent with, to the store's writer when the
// file was clean then. Never waits for the disk: true when the page was to
// be stored but the writers' queue was full.
bool disk_level_keep(const page_request* req, const cache_page* p, uint32_t len);
// A page that reclaim takes and whose put was dropped goes to the store now
// (under its hash, when it is still current for it).
void disk_level_keep_reclaimed(const cache_page* p) REQUIRES(pageslock);
// Takes out of *fresh the busy pages that the store's index holds and hands
// them to the level's loaders, which fill and finish them (current, or
// stale for the digest check) or fetch them from the service when the store
// no longer has them; the rest stay in *fresh, in order, for the service.
void disk_level_load(open_file* file, std::vector<cache_page*>* fresh) EXCLUDES(treelock, pageslock);
