// Helpers shared by the files of this subsystem only.
#pragma once

#include "lib/sync/sync.h"
#include "tarn/files/files.h"
#include "tarn/tree/tree.h"

// Lock and at once unlock calllock: no request starts while the page pool
// is being rebuilt.
void pass_calllock() EXCLUDES(calllock);
// Gives up one share of a file node (open_count); frees an orphan whose
// last share it was.
void put_node(tree_node* n) EXCLUDES(treelock);
// Counts one local change of n in progress (local_busy), and ends it.
void local_change_begin(tree_node* n) EXCLUDES(treelock);
void local_change_end(tree_node* n) EXCLUDES(treelock);
// A change of this mount sets n's size, and its modification time to now.
void set_local_change(tree_node* n, uint64_t size) REQUIRES(treelock);
// A size that no file of the account can have (above the account's quota).
bool beyond_quota(uint64_t size);
// Ends a failed local change of n: when it was this mount's only one, n's
// size becomes the service's (`size` when known, else the change stream's
// last) and its time the stream's unless content_changed.
void local_change_failed_end(tree_node* n, bool known, uint64_t size, bool content_changed)
    EXCLUDES(treelock);
// Ends one write or truncate of f with err (0: answered with success): it
// counts as answered, a failure is latched, and once a failed change's
// requests are all answered the service's size is asked for.
void finish_change_request(open_file* f, int err) EXCLUDES(f->mutex);
// A failed change of f whose requests are all answered is due to be undone:
// takes the question's reference and count (true), to be sent with
// ask_service_size once f->mutex is released.
bool revert_due(open_file* f) REQUIRES(f->mutex);
void ask_service_size(open_file* f) EXCLUDES(f->mutex);
// Marks stale every cached page of n that holds bytes from `from` on.
void mark_stale_from(tree_node* n, uint64_t from);
// The file's name for a log line (copied under treelock).
struct name_copy {
  char s[256];
};
name_copy file_name(open_file* f) EXCLUDES(treelock);
// The file's path from the root, for a log line.
struct path_copy {
  char s[4096];
};
path_copy file_path(open_file* f) EXCLUDES(treelock);
// Latches the failure of a write or truncate of f: reported by every later
// write, flush, fsync and truncate of the handle, reopen or not. The request
// counts as answered, so no flush waits for it.
void latch_write_failure(open_file* f, int err) REQUIRES(f->mutex);
// The flow control: room for size more bytes, or false when it gave up;
// and the bytes of a finished write handed back.
bool unacked_reserve(uint64_t size) EXCLUDES(unacklock);
void unacked_release(uint64_t size) EXCLUDES(unacklock);
