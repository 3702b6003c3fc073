// Open-file records: open and release, the relative descriptor, the reopen
// after a reconnection, the reference count that keeps a released record
// alive until its last request completes, and the accounting of this mount's
// own changes of a file (node->file.local_busy) that the change stream obeys.
//
// DESIGN. A record is referenced by its FUSE handle and by every request in
// flight for it (refcnt; "file_close" is not counted). States:
//
//   Opening --fs_open_finished: fd or error--> Open
//   Open/Opening --reconnection, or conn_id = -1--> Stale
//   Stale --check_for_reopen: new "file_open", fd = 0, error = 0--> Opening
//   any --fs_release: "file_close" sent--> Released
//   Released --refcnt 0 (fs_release_finished or wait_refcnt_thread)--> Freed
//
// Only Freed gives up the record's share of the node (open_count): the node,
// and an orphan's pages, live until no completion can touch them.
//
// The relative form "-N" names the N-th most recent "file_open" of the
// connection. Every "file_open" is counted in filesopened and sent in one
// hold of indexlock, so the wire order matches the count. After a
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
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/files/files_internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

uint64_t filesopened = 0;
static uint64_t lane_files_opened[DATA_LANES_MAX] GUARDED_BY(indexlock);

uint64_t* files_opened_on(const data_lane* lane) {
  return lane->index == 0 ? &filesopened : &lane_files_opened[lane->index];
}

void pass_calllock() {
  calllock.lock();
  calllock.unlock();
}


// ---- The "fd" parameter -------------------------------------------------

// A relative count that no connection reaches: the service refuses it.
static const char NAMES_NOTHING[] = "-2147483647";

static void fd_param_build(open_file* f, fd_param* out, bool for_release) NO_THREAD_SAFETY_ANALYSIS {
  out->locked = false;
  uint64_t fd, gen;
  bool released;
  {
    tarn_lock_guard g(f->mutex);
    fd = f->fd.load();
    gen = f->fd_gen;
    released = f->released;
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
  indexlock.lock();
  out->locked = true;
  out->named.seq = f->open_seq;
  int32_t n = static_cast<int32_t>(*files_opened_on(f->lane) - f->open_seq);
  // 0 (or less): the record's latest "file_open" never reached the wire. A
  // count no connection reaches names nothing, so the service refuses it.
  if (n <= 0) n = INT32_MAX;
  int len = snprintf(out->rel, sizeof out->rel, "-%d", n);
  out->param = P_STR("fd", out->rel, len);
}

void fd_param_make(open_file* f, fd_param* out) { fd_param_build(f, out, false); }

void fd_param_done(fd_param* p) {
  if (p->locked) {
    p->locked = false;
    indexlock.unlock();
  }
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
static void send_open(open_file* f, uint64_t flags) REQUIRES(indexlock) {
  uint64_t id;
  {
    tarn_lock_guard g(treelock);
    id = f->node->id;
  }
  uint64_t* opened = files_opened_on(f->lane);
  f->open_seq = *opened;
  (*opened)++;
  f->conn_id = *f->lane->connectionid;
  api_param p[] = {P_NUM("flags", flags), P_NUM("fileid", id)};
  if (!do_cmd_on_str(f->lane, NO_GUARD, "file_open", nullptr, 0, p, 2, fs_open_finished, f)) {
    // Nothing of it reached the connection, or the connection is being
    // replaced: take it out of the count (nobody else counted meanwhile),
    // and make the next use of the record open again.
    (*opened)--;
    f->conn_id = -1;
  }
}

// ---- The live records ----------------------------------------------------

static tarn_mutex liverecordslock = TARN_MUTEX_INIT;
static open_file* live_records GUARDED_BY(liverecordslock) = nullptr;

static void live_add(open_file* f) NO_THREAD_SAFETY_ANALYSIS {
  tarn_lock_guard g(liverecordslock);
  f->live_prev = nullptr;
  f->live_next = live_records;
  if (live_records) live_records->live_prev = f;
  live_records = f;
}

static void live_remove(open_file* f) NO_THREAD_SAFETY_ANALYSIS {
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

// The record is not shared yet, so its guarded fields are set without locks.
open_file* open_file_new(tree_node* node, uint64_t fd, uint64_t fd_gen, uint64_t open_seq,
                         int32_t conn_id) NO_THREAD_SAFETY_ANALYSIS {
  open_file* f = static_cast<open_file*>(calloc(1, sizeof(open_file)));
  if (!f) return nullptr;
  tarn_mutex_init(&f->mutex, false);
  tarn_cond_init(&f->cond);
  f->speed = fs_settings.readahead_max;
  f->fd = fd;
  f->fd_gen = fd_gen;
  f->node = node;
  // The descriptor given is the first data connection's. (A file open
  // elsewhere meanwhile keeps its other records where they are.)
  f->lane = primary_lane;
  {
    tarn_lock_guard g(treelock);
    if (!node->file.lane) node->file.lane = primary_lane;
  }
  f->open_seq = open_seq;
  f->conn_id = conn_id;
  live_add(f);
  mount_status.open_handles++;
  return f;
}

int fs_open(uint64_t ino, fuse_file_info* fi) {
  if (const char* name = setting_name_of_ino(ino)) return setting_open_file(name, fi);
  if (ino == INO_SETTINGS) return -EISDIR;

  pass_calllock();
  tree_node* node;
  data_lane* lane;
  {
    tarn_lock_guard g(treelock);
    node = node_of_ino(ino);
    if (!node) {
      debug(D_WARNING, "open - no entry %llu", static_cast<unsigned long long>(ino));
      return -ENOENT;
    }
    if (node->is_folder) {
      char path[4096];
      node_path(node, path, sizeof path);
      debug(D_WARNING, "open - is folder %s", path);
      return -EISDIR;
    }
    // Every open record of a file uses one data connection, so that a read
    // never overtakes a write made through another handle. A file opened
    // read-only first goes to the next of the data connections.
    if (node->file.open_count == 0 || !node->file.lane)
      node->file.lane = (fi->flags & 3) == 0 ? lane_for_read_only_open() : primary_lane;
    lane = node->file.lane;
    node->file.open_count++;
  }

  open_file* f = open_file_new(node, 0, 0, 0, 0);
  if (!f) {
    put_node(node);
    return -ENOMEM;
  }
  {
    tarn_lock_guard g(f->mutex);
    f->refcnt = 1;  // the "file_open" about to go out
  }
  f->lane = lane;
  fi->fh = reinterpret_cast<uint64_t>(f);
  // An unchanged file is read at the speed of the kernel's page cache.
  fi->keep_cache = open_keeps_kernel_pages(node) ? 1 : 0;

  {
    tarn_lock_guard g(indexlock);
    send_open(f, static_cast<uint64_t>(static_cast<int64_t>(fi->flags)));
  }

  // The first pages are fetched ahead unless the kernel holds them already.
  if ((fi->flags & 3) == 0 && !fi->keep_cache) schedule_readahead(f, 0, fs_settings.readahead_min, 0);
  return 0;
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
    dec_openfile_refcnt_locked(f);
  }
  // f may be gone now: only the copies are used.
  close_dropped(lane, superseded, superseded_gen);
}

void forget_descriptor(open_file* f, fd_named named) {
  tarn_lock_guard i(indexlock);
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
  tarn_lock_guard g(indexlock);
  if (is_released(f)) return;
  if (f->conn_id.load() == *f->lane->connectionid && fd_of_this_connection(f)) return;
  {
    tarn_lock_guard t(treelock);
    debug(D_WARNING, "reopening file %s", f->node->name);
  }
  uint64_t old, old_gen;
  {
    tarn_lock_guard m(f->mutex);
    f->refcnt++;
    old = f->fd.load();
    old_gen = f->fd_gen;
    f->fd = 0;
    // A lost write stays reported; only what the new open cures is cleared.
    f->error = f->write_error;
  }
  close_dropped(f->lane, old, old_gen);
  send_open(f, 0);
}

// ---- References and release -------------------------------------------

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

void put_node(tree_node* n) {
  tarn_lock_guard g(treelock);
  if (n->file.open_count > 0) n->file.open_count--;
  if (n->file.open_count == 0) n->file.lane = nullptr;  // the next open chooses again
  if (n->file.open_count == 0 && n->orphaned) free_file_node(n);
}

void local_change_begin(tree_node* n) {
  tarn_lock_guard g(treelock);
  n->file.local_busy++;
}

void local_change_end(tree_node* n) {
  tarn_lock_guard g(treelock);
  if (n->file.local_busy > 0 && --n->file.local_busy == 0) local_change_fence(n);
}

void local_change_failed_end(tree_node* n, bool known, uint64_t size, bool content_changed) {
  tarn_lock_guard g(treelock);
  if (n->file.local_busy == 0) return;
  // With other changes of this mount still in progress, the node stays
  // theirs; their end brings the service's view back.
  if (--n->file.local_busy == 0) local_change_failed(n, known ? size : n->file.remote_size, content_changed);
}

bool local_change_pending(const tree_node* n) { return n->file.local_busy != 0; }

// The record's last reference is gone: no completion uses it or its node.
static void finish_release(open_file* f) {
  bool changed;
  {
    tarn_lock_guard g(f->mutex);
    changed = f->changed;
  }
  if (changed) local_change_end(f->node);
  put_node(f->node);
  live_remove(f);
  tarn_cond_destroy(&f->cond);
  tarn_mutex_destroy(&f->mutex);
  free(f);
}

int fs_release(uint64_t ino, fuse_file_info* fi) {
  if (setting_name_of_ino(ino)) {
    setting_release_file(reinterpret_cast<setting_handle*>(fi->fh));
    return 0;
  }
  open_file* f = reinterpret_cast<open_file*>(fi->fh);
  mount_status.open_handles--;
  pass_calllock();
  for (;;) {
    uint64_t fd, gen;
    {
      tarn_lock_guard g(f->mutex);
      fd = f->fd.load();
      gen = f->fd_gen;
      f->released = 1;
    }
    if (fd) {
      // Closed where it was handed out; a descriptor of an earlier
      // connection went with it, and its number would name another here.
      api_param p[] = {P_NUM("fd", fd)};
      do_cmd_on(f->lane, gen, API_CMD("file_close"), nullptr, 0, p, 1, fs_release_finished, f);
      return 0;
    }
    fd_param fp;
    fd_param_build(f, &fp, true);
    if (fp.named.fd != 0) {  // answered just now: close it by number
      fd_param_done(&fp);
      continue;
    }
    do_cmd_on_str(f->lane, NO_GUARD, "file_close", nullptr, 0, &fp.param, 1, fs_release_finished, f);
    fd_param_done(&fp);
    return 0;
  }
}

void* wait_refcnt_thread(void* file) {
  open_file* f = static_cast<open_file*>(file);
  {
    tarn_lock_guard g(f->mutex);
    while (f->refcnt != 0) {
      f->release_waiting = 1;
      f->cond.wait(f->mutex);
    }
  }
  finish_release(f);
  return nullptr;
}

static bool start_release_waiter(open_file* f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, wait_refcnt_thread, f);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void fs_release_finished(void* file, api_result* result) {
  open_file* f = static_cast<open_file*>(file);
  if (result) {
    api_result* r = find_res(result, "result");
    if (r && r->type == API_NUMBER && r->value.num != 0)
      debug(D_BUG, "file_close failed with error %u", static_cast<unsigned>(r->value.num));
  }
  uint32_t refs;
  {
    tarn_lock_guard g(f->mutex);
    refs = f->refcnt;
  }
  if (refs == 0) {
    finish_release(f);
    return;
  }
  // A short-lived shortage of threads must not leak the record and its
  // node's share for good: try again a few times.
  for (int attempt = 0; attempt < 50; attempt++) {
    if (start_release_waiter(f)) return;
    usleep(20000);
  }
  debug(D_CRITICAL, "fs_release_finished - cannot start a release waiter, record kept");
}
