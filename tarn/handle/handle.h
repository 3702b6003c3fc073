// The open-file record behind every FUSE file handle, and what a request on
// a handle does with it: name its descriptor ("fd", or the relative form
// "-N" while the service's is not known), open it again after a
// reconnection, and hold a reference while the request is in flight. The
// page cache and the files subsystem both send requests on handles; the
// files subsystem (tarn/files/open.cc) owns the record's life, opening and
// releasing it through the functions declared here (handle.cc).
//
// The order of the locks (a connection's indexlock, a record's mutex,
// treelock, the live records' lock last): tarn/state/lock_order.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/tree/tree.h"

struct read_stream {
  uint32_t first_page;
  uint32_t last_page;
  uint64_t bytes;
  uint64_t stamp;
  // What the stream's windows have already asked of the pool, so that a read
  // looks only at what is new to its window: the pages before ahead_to were
  // present or sent for, and those before checked_to were looked at for
  // revalidation under content hash checked_hash, with the local stale
  // marks at checked_marks, in second checked_second. 0: nothing yet.
  // born is the stamp the stream was started with.
  uint64_t born;
  uint32_t ahead_to;
  uint32_t checked_to;
  uint64_t checked_hash;
  uint64_t checked_marks;
  int64_t checked_second;
};

// open_seq of a record whose latest "file_open" never reached the wire.
#define OPEN_SEQ_NONE UINT64_MAX

// The longest text of a settings file's handle (tarn/files).
#define SETTING_TEXT_MAX 4096

// The counters, the latched write failure and the read path's stream state
// are guarded by the record's mutex; open_seq by indexlock. node is set
// before the record is handed out and never changes. (A settings file's
// handle is a record of its own, tarn/files' setting_handle.)
struct open_file {
  std::atomic<uint64_t> fd;  // 0 while not known; written under mutex, read once without
  // connection_generation of the connection that handed out fd: only there
  // does the number name this open, and only there is it closed.
  uint64_t fd_gen GUARDED_BY(mutex);
  uint64_t open_seq GUARDED_BY(lane->indexlock);  // the lane's open count when the latest "file_open" was sent
  tree_node* node;           // kept alive by node->file.open_count
  data_lane* lane;           // the data connection of every request of the record; fixed
  tarn_mutex mutex;
  tarn_cond cond;
  read_stream streams[16] GUARDED_BY(mutex);
  uint64_t stream_clock GUARDED_BY(mutex);
  uint64_t second_bytes GUARDED_BY(mutex);
  uint64_t speed GUARDED_BY(mutex);
  int64_t second GUARDED_BY(mutex);
  uint32_t pending_writes GUARDED_BY(mutex);
  uint32_t refcnt GUARDED_BY(mutex);
  std::atomic<int32_t> conn_id;  // connectionid at the latest "file_open"; -1 forces a reopen
  std::atomic<int32_t> error;    // latched negative errno; written under mutex
  uint32_t release_waiting GUARDED_BY(mutex);
  uint32_t sync_waiters GUARDED_BY(mutex);
  // Set by the first write or ftruncate of the handle; from then until the
  // record is freed, or its failed change has been undone, it counts in
  // node->file.local_busy.
  uint8_t changed GUARDED_BY(mutex);
  // A write or truncate of the handle was answered with success: some of
  // its change reached the service.
  uint8_t acked_change GUARDED_BY(mutex);
  // The failed change is being undone: the service's size is asked for.
  uint8_t reverting GUARDED_BY(mutex);
  sender_job size_job;  // its "file_size" when asked for on a receive thread
  // The first failure of a write or truncate of the handle. Its data never
  // reached the service, so a reopen does not clear it: error takes it back.
  int32_t write_error GUARDED_BY(mutex);
  // The handle was released: its "file_close" is on its way. From then on
  // the record's descriptor number may name another open on the same
  // connection, so a request still in flight (a page fetched ahead) is never
  // sent again under it, and the record is never opened again.
  uint8_t released GUARDED_BY(mutex);
  // A flush or fsync gave up waiting for the service: the writes still
  // unanswered are never sent again. Written under mutex.
  std::atomic<uint8_t> gave_up;
  // Requests named by the descriptor's number between fd_param_make and
  // fd_param_done. The service hands a closed number to its next open, so
  // while any is on its way a descriptor the record moved away from is not
  // closed yet (due_*, closed by the last of them), and the release waits.
  uint32_t numbered_sends GUARDED_BY(mutex);
  uint32_t closes_due GUARDED_BY(mutex);
  uint64_t due_fd[8] GUARDED_BY(mutex);
  uint64_t due_gen[8] GUARDED_BY(mutex);
  // Every ordinary record from open_file_new until it is freed, in one
  // list under the files subsystem's lock: a handle the kernel never
  // released (an unmount cuts off its release) is still known at the end.
  open_file* live_prev;
  open_file* live_next;
};

// Which open of a record a request named: its descriptor, or (fd 0) the
// open_seq of the open that its relative form counted from. A failure that
// says the descriptor is lost concerns that open only.
struct fd_named {
  uint64_t fd;
  uint64_t seq;
};

// The "fd" parameter of a request for f: the number when known, else the
// relative form "-N" written into rel. When the relative form is used,
// the lane's indexlock is taken and stays held; the caller releases it with
// fd_param_done after the request is on the wire.
struct fd_param {
  api_param param;
  char rel[24];
  tarn_mutex* locked;  // the indexlock held, if any
  fd_named named;
  // The request's guard (do_cmd_on): the generation of the connection that
  // handed out the descriptor named by number; NO_GUARD for the relative
  // form, which names nothing on a later connection.
  uint64_t guard;
  // The record whose numbered_sends this request counts in (and holds a
  // reference of), or none.
  open_file* numbered;
};
void fd_param_make(open_file* f, fd_param* out) NO_THREAD_SAFETY_ANALYSIS;
void fd_param_done(fd_param* p) NO_THREAD_SAFETY_ANALYSIS;

// A new ordinary record of node (whose open_count the caller has raised for
// it) on lane 0, with the given descriptor (handed out by the connection of
// generation fd_gen), open_seq and conn_id and no reference; none when memory
// is short. Not yet seen by any other thread. The _locked form is for a
// caller that holds treelock (a create links the node and makes its record
// under one hold).
open_file* open_file_new(tree_node* node, uint64_t fd, uint64_t fd_gen, uint64_t open_seq,
                         int32_t conn_id) EXCLUDES(treelock);
open_file* open_file_new_locked(tree_node* node, uint64_t fd, uint64_t fd_gen, uint64_t open_seq,
                                int32_t conn_id) REQUIRES(treelock);
// Frees a record that open_file_new made, without a release (its tests).
void open_file_free(open_file* f);
// Opens the record again when the data connection changed since its latest
// "file_open" (or conn_id was set to -1 to force it); never once the handle
// is released. A request of a released record is given an "fd" that names
// nothing, so the service refuses it and its completion gives up.
void check_for_reopen(open_file* f) EXCLUDES(treelock);
// The service lost the descriptor a request named (a lost-descriptor
// answer): unless the record has moved on to another open since, marks it
// for a reopen, which closes that descriptor, if one is known, with a
// "file_close" sent without a task id (its answer is dropped).
void forget_descriptor(open_file* f, fd_named named) EXCLUDES(f->mutex);
// Closes a descriptor that f no longer uses (of the connection of
// generation gen), at once, or once no request that may name it is still
// on its way (f->mutex held: the caller sends the close it is given back,
// *now_fd, after releasing the mutex; 0 when it was put off).
void drop_descriptor_locked(open_file* f, uint64_t fd, uint64_t gen, uint64_t* now_fd) REQUIRES(f->mutex);
// Waits until no request named by number is on its way (the release's
// close goes after them); f->released is set, so none starts any more.
void wait_numbered_sends(open_file* f) REQUIRES(f->mutex);
// Gives up one reference of a request; the last one wakes the release waiter.
void dec_openfile_refcnt(open_file* f) EXCLUDES(treelock);
void dec_openfile_refcnt_locked(open_file* f) REQUIRES(f->mutex) EXCLUDES(treelock);

// ---- For the files subsystem's open and release ---------------------------
// fd_param_make, and for the release (for_release) the descriptor of the
// released record itself.
void fd_param_build(open_file* f, fd_param* out, bool for_release) NO_THREAD_SAFETY_ANALYSIS;
// Counts and sends one "file_open" for f. The caller holds indexlock and
// has given f the reference of this request.
void send_open(open_file* f, uint64_t flags) REQUIRES(f->lane->indexlock) EXCLUDES(treelock);
// The completion of every "file_open": takes the descriptor into the
// record or latches the error, closes a descriptor the new one supersedes,
// and gives up the request's reference.
void fs_open_finished(void* file, api_result* result);
// Takes a record off the list of live records, before it is freed.
void live_remove(open_file* f) NO_THREAD_SAFETY_ANALYSIS;
