// Open files and writes: the open_file record behind every FUSE handle, the
// relative descriptor ("-N") while the service's descriptor is not known,
// open/release with reopen after a reconnection and the reference count that
// keeps a record alive until its last request completes; the write pipeline
// with mount-wide flow control; truncation by path and by handle.
//
// Lock order: indexlock, an open file's mutex, treelock, pageslock.
// unacklock is never held together with another lock of this subsystem.
#pragma once

#include <fuse.h>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/tree/tree.h"

struct tree_node;

struct read_stream {
  uint32_t first_page;
  uint32_t last_page;
  uint64_t bytes;
  uint64_t stamp;
};

#define SETTING_TEXT_MAX 4096

// The counters, the latched write failure and the read path's stream state
// are guarded by the record's mutex; open_seq by indexlock. node and
// is_setting are set before the record is handed out and never change. A
// settings-file record uses only text_len, dirty and text, which belong to
// the FUSE calls of its one handle, and never its mutex.
struct open_file {
  std::atomic<uint64_t> fd;  // 0 while not known; written under mutex, read once without
  uint64_t open_seq GUARDED_BY(indexlock);  // filesopened when the latest "file_open" was sent
  tree_node* node;           // kept alive by node->file.open_count
  tarn_mutex mutex;
  tarn_cond cond;
  read_stream streams[16] GUARDED_BY(mutex);
  union {
    uint64_t stream_clock GUARDED_BY(mutex);
    uint64_t text_len;       // settings file
  };
  union {
    uint64_t second_bytes GUARDED_BY(mutex);
    uint64_t dirty;          // settings file
  };
  uint64_t speed GUARDED_BY(mutex);
  int64_t second GUARDED_BY(mutex);
  uint32_t pending_writes GUARDED_BY(mutex);
  uint32_t refcnt GUARDED_BY(mutex);
  std::atomic<int32_t> conn_id;  // connectionid at the latest "file_open"; -1 forces a reopen
  std::atomic<int32_t> error;    // latched negative errno; written under mutex
  uint32_t release_waiting GUARDED_BY(mutex);
  uint32_t sync_waiters GUARDED_BY(mutex);
  uint8_t is_setting;
  char text[SETTING_TEXT_MAX + 1];  // settings file only
  // Set by the first write or ftruncate of the handle; from then until the
  // record is freed it counts in node->file.local_busy.
  uint8_t changed GUARDED_BY(mutex);
  // The first failure of a write or truncate of the handle. Its data never
  // reached the service, so a reopen does not clear it: error takes it back.
  int32_t write_error GUARDED_BY(mutex);
};

// ---- Guarded by indexlock -------------------------------------------------
extern uint64_t filesopened GUARDED_BY(indexlock);

// The "fd" parameter of a request for f: the number when known, else the
// relative form "-N" written into rel. When the relative form is used,
// indexlock is taken and stays held; the caller releases it with
// fd_param_done after the request is on the wire.
struct fd_param {
  api_param param;
  char rel[24];
  bool locked;
};
void fd_param_make(open_file* f, fd_param* out) NO_THREAD_SAFETY_ANALYSIS;
void fd_param_done(fd_param* p) NO_THREAD_SAFETY_ANALYSIS;

// ---- Open and release -----------------------------------------------------
// A new ordinary record of node (whose open_count the caller has raised for
// it), with the given descriptor, open_seq and conn_id and no reference;
// none when memory is short. Not yet seen by any other thread.
open_file* open_file_new(tree_node* node, uint64_t fd, uint64_t open_seq, int32_t conn_id);
int fs_open(const char* path, fuse_file_info* fi);
int fs_release(const char* path, fuse_file_info* fi);
void fs_open_finished(void* file, api_result* result);
void fs_release_finished(void* file, api_result* result);
void check_for_reopen(open_file* f);
void dec_openfile_refcnt(open_file* f);
void dec_openfile_refcnt_locked(open_file* f) REQUIRES(f->mutex);
void* wait_refcnt_thread(void* file);

// ---- Local changes (for the change stream) --------------------------------
// True while this mount has changes of the file in progress: a handle that
// wrote or truncated it is still open, or a write or truncate of it is not
// yet answered. Meanwhile node->file.size is this mount's (local_size) and a
// change-stream entry, which may describe an older state, must not replace
// it. Once false, the service's view wins again.
bool local_change_pending(const tree_node* n) REQUIRES(treelock);

// ---- Writes ---------------------------------------------------------------
struct write_request {
  open_file* file;
  uint64_t offset;
  uint64_t length;
  uint32_t tries;
  // The pipeline's hold plus one per sending in progress: a sender still
  // hands the payload to the connection when the answer may already have
  // finished the write. The last to let go frees the request.
  std::atomic<uint32_t> holds;
  uint8_t data[];
};

extern tarn_mutex unacklock;
extern tarn_cond unackcond;
extern uint64_t unackedbytes GUARDED_BY(unacklock);
extern uint64_t unackedsleepers GUARDED_BY(unacklock);

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi);
int fs_flush(const char* path, fuse_file_info* fi);
int fs_fsync(const char* path, int datasync, fuse_file_info* fi);
int of_sync(open_file* f, const char* path);
void fs_write_finished(void* req, api_result* result);
void reschedule_write(write_request* req);

// ---- Truncation -----------------------------------------------------------
int fs_truncate(const char* path, off_t size);
int fs_ftruncate(const char* path, off_t size, fuse_file_info* fi);
void fs_ftruncate_finished(void* file, api_result* result);
