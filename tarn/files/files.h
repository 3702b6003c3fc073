// Open files and writes: open/release of the open_file records (tarn/handle
// keeps their relative descriptor ("-N") while the service's descriptor is
// not known, the reopen after a reconnection and the reference count), the
// release that waits until a record's last request completes; the write
// pipeline with mount-wide flow control; truncation by path and by handle.
//
// The order of the locks: tarn/state/lock_order.h. unacklock is never held
// together with another lock of this subsystem; the list of live records'
// lock is taken last, with nothing under it.
#pragma once

#include <fuse_lowlevel.h>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "tarn/handle/handle.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/tree/tree.h"

// ---- Open and release -----------------------------------------------------
// Both dispatch on the number: a settings file's handle is a setting_handle.
int fs_open(uint64_t ino, fuse_file_info* fi);
int fs_release(uint64_t ino, fuse_file_info* fi);
void fs_release_finished(void* file, api_result* result);
void* wait_refcnt_thread(void* file);

// ---- Pinning (pin.cc) ------------------------------------------------------
// Hands the pin files' work to the settings folder and, on a mount with a
// disk cache, starts the pinning thread with the paths the store's folder
// kept from the last mount. Once, after the disk cache and the mirror are up.
void pin_start();

// ---- Local changes (for the change stream) --------------------------------
// True while this mount has changes of the file in progress: a handle that
// wrote or truncated it is still open, or a write or truncate of it is not
// yet answered. Meanwhile node->file.size and node->modified are this
// mount's and a change-stream entry, which may describe an older state, must
// not replace them. Once false, the service's view wins again (at once when
// the change failed: see revert_due).
bool local_change_pending(const tree_node* n) REQUIRES(treelock);

// ---- Writes ---------------------------------------------------------------
struct write_request {
  open_file* file;
  uint64_t offset;
  uint64_t length;
  uint32_t tries;
  fd_named named;  // the open its latest sending named
  // The pipeline's hold plus one per sending in progress: a sender still
  // hands the payload to the connection when the answer may already have
  // finished the write. The last to let go frees the request.
  std::atomic<uint32_t> holds;
  // A resend asked for on a receive thread goes through the connection's
  // sender thread: it reopens under indexlock, whose holder may wait for
  // that very receive thread. `forget` first forgets the lost descriptor.
  sender_job resend;
  bool forget;
  uint8_t data[];
};

extern tarn_mutex unacklock;
extern tarn_cond unackcond;
extern uint64_t unackedbytes GUARDED_BY(unacklock);
extern uint64_t unackedsleepers GUARDED_BY(unacklock);

int fs_write(uint64_t ino, const char* buf, size_t size, off_t offset, fuse_file_info* fi);
int fs_flush(uint64_t ino, fuse_file_info* fi);
int fs_fsync(uint64_t ino, int datasync, fuse_file_info* fi);
int of_sync(open_file* f);
void fs_write_finished(void* req, api_result* result);
void reschedule_write(write_request* req);

// ---- Truncation -----------------------------------------------------------
int fs_truncate(uint64_t ino, off_t size);
int fs_ftruncate(uint64_t ino, off_t size, fuse_file_info* fi);
void fs_ftruncate_finished(void* file, api_result* result);

// ---- Settings files ---------------------------------------------------------
// The handle of an open settings file: its own copy of the setting's text,
// edited by writes and truncations and handed to the settings table by a
// flush (setting_files.cc).
struct setting_handle {
  setting_handle* next;  // in the list of open settings files
  char name[64];
  uint64_t text_len;
  uint8_t dirty;
  char text[SETTING_TEXT_MAX + 1];
};
int setting_open_file(const char* name, fuse_file_info* fi);
void setting_release_file(setting_handle* h);
int setting_read_file(setting_handle* h, char* buf, size_t size, off_t offset);
int setting_write_file(setting_handle* h, const char* buf, size_t size, off_t offset);
void setting_truncate_file(setting_handle* h);
// A truncation of the setting without a handle: empties the text of its
// open handles.
int setting_truncate_path(const char* name);
// Hands the handle's text to the settings table when it was changed.
int setting_sync_file(setting_handle* h);
