// Helpers shared by the files of this subsystem only.
#pragma once

#include "lib/sync/sync.h"
#include "tarn/files/files.h"
#include "tarn/tree/tree.h"

// Lock and at once unlock calllock: no request starts while the page pool
// is being rebuilt.
void pass_calllock() EXCLUDES(calllock);
// The setting's name when path lies inside the settings folder, else none.
const char* setting_name_of(const char* path);
// Gives up one share of a file node (open_count); frees an orphan whose
// last share it was.
void put_node(tree_node* n) EXCLUDES(treelock);
// Counts one local change of n in progress (local_busy), and ends it.
void local_change_begin(tree_node* n) EXCLUDES(treelock);
void local_change_end(tree_node* n) EXCLUDES(treelock);
// Sets n's size to a value this mount has made it (size and local_size).
void set_local_size(tree_node* n, uint64_t size) REQUIRES(treelock);
// Marks stale every cached page of n that holds bytes from `from` on.
void mark_stale_from(tree_node* n, uint64_t from);
// The file's name for a log line (copied under treelock).
struct name_copy {
  char s[256];
};
name_copy file_name(open_file* f) EXCLUDES(treelock);
// Latches the failure of a write or truncate of f: reported by every later
// write, flush, fsync and truncate of the handle, reopen or not. The request
// counts as answered, so no flush waits for it.
void latch_write_failure(open_file* f, int err) REQUIRES(f->mutex);
// The flow control: room for size more bytes, or false when it gave up;
// and the bytes of a finished write handed back.
bool unacked_reserve(uint64_t size) EXCLUDES(unacklock);
void unacked_release(uint64_t size) EXCLUDES(unacklock);

// Settings-file handles (setting_files.cc).
int setting_open_file(const char* name, fuse_file_info* fi);
void setting_release_file(open_file* f);
int setting_write_file(open_file* f, const char* buf, size_t size, off_t offset);
void setting_truncate_file(open_file* f);
// A truncation by path of the setting: empties the text of its open handles.
int setting_truncate_path(const char* name);
// Hands the handle's text to the settings table when it was changed.
int setting_sync_file(open_file* f, const char* name);
