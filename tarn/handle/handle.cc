// The open-file record's own requests and bookkeeping: the "fd" parameter
// (the relative descriptor while the service's is not known), the count of
// "file_open"s per data connection, sending a "file_open" and taking its
// answer, the reopen after a reconnection or a lost descriptor, the
// reference count of requests in flight, and the list of live records. The
// files subsystem (tarn/files/open.cc) opens and releases records through
// these; the page cache and the namespace use them on records they hold.
//
// The relative form "-N" names the N-th most recent "file_open" of the
// connection. Every "file_open" is counted in its connection's files_opened
// and sent in one hold of the connection's indexlock, so the wire order
// matches the count. After a
// reconnection a relative form of an older open counts past the first open
// of the new connection and so names nothing there (the service refuses it);
// it never names another file. A "file_open" that could not be sent is
// taken back out of the count while indexlock is still held.
//
// Every descriptor the service hands out is closed exactly once: by the
// release, or, when the record stops using it, at once on the connection
// that handed it out (fd_gen; a descriptor of an earlier connection went
// with it). The record stops using one when it reopens, when the service
// says it lost it, and when a later "file_open" of the record (several can
// be in flight after lost descriptors) brings another.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/handle/handle.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"


// ---- The "fd" parameter -------------------------------------------------

// A relative count that no connection reaches: the service refuses it.
static const char NAMES_NOTHING[] = "-2147483647";

static void close_dropped(data_lane* lane, uint64_t fd, uint64_t gen);

void fd_param_build(open_file* f, fd_param* out, bool for_release) NO_THREAD_SAFETY_ANALYSIS {
  out->locked = nullptr;
  out->numbered = nullptr;
  uint64_t fd, gen;
  bool released;
  {
    tarn_lock_guard g(f->mutex);
    fd = f->fd.load();
    gen = f->fd_gen;
    released = f->released;
    if (fd != 0 && !(released && !for_release)) {
      // Counted until the request is on its way: the number stays this
      // record's at the service until then.
      f->numbered_sends++;
      f->refcnt++;
      out->numbered = f;
    }
  }
  if (released && !for_release) {
    // Its descriptor is closed or being closed; the number may be another
    // file's by now, and so may the relative count.
    out->named = {0, UINT64_MAX};
    out->guard = NO_GUARD;
    memcpy(out->rel, NAMES_NOTHING, sizeof NAMES_NOTHING);
    out->param = P_STR("fd", out->rel, sizeof NAMES_NOTHING - 1);
    return;
  }
  out->named = {fd, 0};
  if (fd != 0) {
    // The number names this open only on the connection that handed it out.
    out->param = P_NUM("fd", fd);
    out->guard = gen;
    return;
  }
  out->guard = NO_GUARD;
  f->lane->indexlock.lock();
  out->locked = &f->lane->indexlock;
  out->named.seq = f->open_seq;
  int32_t n = static_cast<int32_t>(f->lane->files_opened - f->open_seq);
  // The record's latest "file_open" never reached the wire (its count was
  // taken back, and the next open of the lane has its number): a count no
  // connection reaches names nothing, so the service refuses it.
  if (f->open_seq == OPEN_SEQ_NONE || n <= 0) n = INT32_MAX;
  int len = snprintf(out->rel, sizeof out->rel, "-%d", n);
  out->param = P_STR("fd", out->rel, len);
}

void fd_param_make(open_file* f, fd_param* out) { fd_param_build(f, out, false); }

void fd_param_done(fd_param* p) {
  if (p->locked) {
    p->locked->unlock();
    p->locked = nullptr;
  }
  open_file* f = p->numbered;
  if (!f) return;
  p->numbered = nullptr;
  data_lane* lane = f->lane;
  uint64_t fds[8], gens[8];
  uint32_t k = 0;
  {
    tarn_lock_guard g(f->mutex);
    if (--f->numbered_sends == 0) {
      k = f->closes_due;
      for (uint32_t i = 0; i < k; i++) {
        fds[i] = f->due_fd[i];
        gens[i] = f->due_gen[i];
      }
      f->closes_due = 0;
      f->cond.broadcast();  // a release waits for the last of them
    }
    dec_openfile_refcnt_locked(f);
  }
  // f may be gone now: only the copies are used.
  for (uint32_t i = 0; i < k; i++) close_dropped(lane, fds[i], gens[i]);
}

void drop_descriptor_locked(open_file* f, uint64_t fd, uint64_t gen, uint64_t* now_fd) {
  *now_fd = fd;
  if (fd == 0 || f->numbered_sends == 0 || f->closes_due == 8) return;
  f->due_fd[f->closes_due] = fd;
  f->due_gen[f->closes_due] = gen;
  f->closes_due++;
  *now_fd = 0;
}

void wait_numbered_sends(open_file* f) {
  while (f->numbered_sends != 0) f->cond.wait(f->mutex);
}

// Closes a descriptor that a record no longer uses, on the lane's
// connection of generation gen that handed it out; nothing when that
// connection is gone.
static void close_dropped(data_lane* lane, uint64_t fd, uint64_t gen) {
  if (fd == 0) return;
  api_param p[] = {P_NUM("fd", fd)};
  send_untracked_on(lane, gen, API_CMD("file_close"), p, 1);
}

// ---- Sending "file_open" ------------------------------------------------

// Counts and sends one "file_open" for f. The caller holds indexlock and
// has given f the reference of this request.
void send_open(open_file* f, uint64_t flags) REQUIRES(f->lane->indexlock) {
  uint64_t id;
  {
    tarn_lock_guard g(treelock);
    id = f->node->id;
  }
  uint64_t* opened = &f->lane->files_opened;
  f->open_seq = *opened;
  (*opened)++;
  f->conn_id = f->lane->connectionid.load();
  api_param p[] = {P_NUM("flags", flags), P_NUM("fileid", id)};
  if (!do_cmd_on_str(f->lane, NO_GUARD, "file_open", nullptr, 0, p, 2, fs_open_finished, f)) {
    // Nothing of it reached the connection, or the connection is being
    // replaced: take it out of the count (nobody else counted meanwhile),
    // and make the next use of the record open again. Until then its
    // relative form names nothing: the next open of the lane takes the
    // number this one had, and would be named in its place.
    (*opened)--;
    f->open_seq = OPEN_SEQ_NONE;
    f->conn_id = -1;
  }
}

// ---- The live records ----------------------------------------------------

static tarn_mutex liverecordslock = TARN_MUTEX_RANKED(RANK_LIVE_RECORDS, "liverecordslock");
static open_file* live_records GUARDED_BY(liverecordslock) = nullptr;

static void live_add(open_file* f) NO_THREAD_SAFETY_ANALYSIS {
  tarn_lock_guard g(liverecordslock);
  f->live_prev = nullptr;
  f->live_next = live_records;
  if (live_records) live_records->live_prev = f;
  live_records = f;
}

void live_remove(open_file* f) NO_THREAD_SAFETY_ANALYSIS {
  tarn_lock_guard g(liverecordslock);
  if (f->live_prev)
    f->live_prev->live_next = f->live_next;
  else
    live_records = f->live_next;
  if (f->live_next) f->live_next->live_prev = f->live_prev;
}

void open_file_free(open_file* f) {
  live_remove(f);
  mount_status.open_handles--;
  tarn_cond_destroy(&f->cond);
  tarn_mutex_destroy(&f->mutex);
  free(f);
}

// ---- Open -----------------------------------------------------------------

// The two steps of open_file_new around the node's lane, which is set under
// treelock. The record is not shared yet, so its guarded fields are set
// without locks.
static open_file* record_new(tree_node* node, uint64_t fd, uint64_t fd_gen) NO_THREAD_SAFETY_ANALYSIS {
  open_file* f = static_cast<open_file*>(calloc(1, sizeof(open_file)));
  if (!f) return nullptr;
  tarn_mutex_init(&f->mutex, RANK_FILE, "an open file's mutex");
  tarn_cond_init(&f->cond);
  f->speed = fs_settings.readahead_max;
  f->fd = fd;
  f->fd_gen = fd_gen;
  f->node = node;
  // The descriptor given is the first data connection's. (A file open
  // elsewhere meanwhile keeps its other records where they are.)
  f->lane = primary_lane;
  return f;
}

static void record_publish(open_file* f, uint64_t open_seq, int32_t conn_id) NO_THREAD_SAFETY_ANALYSIS {
  f->open_seq = open_seq;
  f->conn_id = conn_id;
  live_add(f);
  mount_status.open_handles++;
}

open_file* open_file_new_locked(tree_node* node, uint64_t fd, uint64_t fd_gen, uint64_t open_seq,
                                int32_t conn_id) {
  open_file* f = record_new(node, fd, fd_gen);
  if (!f) return nullptr;
  if (!node->file.lane) node->file.lane = primary_lane;
  record_publish(f, open_seq, conn_id);
  return f;
}

open_file* open_file_new(tree_node* node, uint64_t fd, uint64_t fd_gen, uint64_t open_seq,
                         int32_t conn_id) {
  open_file* f = record_new(node, fd, fd_gen);
  if (!f) return nullptr;
  {
    tarn_lock_guard g(treelock);
    if (!node->file.lane) node->file.lane = primary_lane;
  }
  record_publish(f, open_seq, conn_id);
  return f;
}

// Takes a "file_open" answer into f: its descriptor, or the error to latch
// (returned). A descriptor that the new one supersedes goes to *superseded.
static int take_open_answer(open_file* f, api_result* result, uint64_t* superseded,
                            uint64_t* superseded_gen) REQUIRES(f->mutex) {
  api_result* r = find_res(result, "result");
  if (!r || r->type != API_NUMBER) {
    debug(D_BUG, "fs_open_finished - EIO");
    return -EIO;
  }
  if (r->value.num != 0) {
    debug(D_WARNING, "fs_open_finished - error %u", static_cast<unsigned>(r->value.num));
    return convert_error(r->value.num);
  }
  api_result* fd = find_res(result, "fd");
  if (!fd || fd->type != API_NUMBER || fd->value.num == 0) {
    // Opened, but with no descriptor to name it by (0 reads as "not known
    // yet"): nothing can use it.
    debug(D_BUG, "fs_open_finished - EIO");
    return -EIO;
  }
  // An earlier open of the record may have answered first: the latest open
  // is the one its requests name from now on.
  *superseded = f->fd.load();
  *superseded_gen = f->fd_gen;
  f->fd = fd->value.num;
  // A completion with a result runs on the receive thread: the generation
  // now is that of the connection that brought it.
  f->fd_gen = connection_generation();
  return 0;
}

void fs_open_finished(void* file, api_result* result) {
  open_file* f = static_cast<open_file*>(file);
  data_lane* lane = f->lane;
  uint64_t superseded = 0, superseded_gen = 0;
  {
    tarn_lock_guard g(f->mutex);
    int err = result ? take_open_answer(f, result, &superseded, &superseded_gen) : 0;
    if (err) {
      f->error = err;
      if (f->sync_waiters) f->cond.broadcast();
    }
    drop_descriptor_locked(f, superseded, superseded_gen, &superseded);
    dec_openfile_refcnt_locked(f);
  }
  // f may be gone now: only the copies are used.
  close_dropped(lane, superseded, superseded_gen);
}

void forget_descriptor(open_file* f, fd_named named) {
  tarn_lock_guard i(f->lane->indexlock);
  tarn_lock_guard g(f->mutex);
  // Another request of the same lost open, answered after the record
  // reopened: nothing more to close or to reopen.
  if (named.fd ? f->fd.load() != named.fd : f->open_seq != named.seq) return;
  // The reopen that the resend starts with closes the lost descriptor.
  f->conn_id = -1;
}

// Whether f's descriptor is one of its lane's current connection, if it has
// one: a reconnection raises the generation before connectionid.
static bool fd_of_this_connection(open_file* f) {
  tarn_lock_guard m(f->mutex);
  return f->fd.load() == 0 || f->fd_gen == lane_generation(f->lane);
}

static bool is_released(open_file* f) {
  tarn_lock_guard m(f->mutex);
  return f->released;
}

void check_for_reopen(open_file* f) {
  tarn_lock_guard g(f->lane->indexlock);
  if (is_released(f)) return;
  if (f->conn_id.load() == f->lane->connectionid.load() && fd_of_this_connection(f)) return;
  {
    tarn_lock_guard t(treelock);
    debug(D_WARNING, "reopening file %s", f->node->name);
  }
  uint64_t old, old_gen;
  {
    tarn_lock_guard m(f->mutex);
    f->refcnt++;
    old_gen = f->fd_gen;
    drop_descriptor_locked(f, f->fd.load(), old_gen, &old);
    f->fd = 0;
    // A lost write stays reported; only what the new open cures is cleared.
    f->error = f->write_error;
  }
  close_dropped(f->lane, old, old_gen);
  send_open(f, 0);
}

// ---- References ---------------------------------------------------------

void dec_openfile_refcnt_locked(open_file* f) {
  if (f->refcnt == 0) {
    tarn_lock_guard t(treelock);
    debug_as("dec_openfile_refcnt_locked", D_BUG, "dec_openfile_refcnt_locked - no ref %s !!!",
             f->node->name);
    return;
  }
  f->refcnt--;
  if (f->refcnt == 0 && f->release_waiting) f->cond.broadcast();
}

void dec_openfile_refcnt(open_file* f) {
  tarn_lock_guard g(f->mutex);
  dec_openfile_refcnt_locked(f);
}
