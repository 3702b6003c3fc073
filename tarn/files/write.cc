// The write pipeline: fs_write sends "file_pwrite" with the data as payload
// and returns at once; the mount-wide flow control bounds the bytes sent and
// not yet answered; fs_write_finished resends a write that got no answer or
// lost its descriptor and latches a final failure in the record, which the
// next write, flush, fsync, truncate or read reports. Flush and fsync wait
// for every write and truncate of the handle. Settings-file handles only
// edit their text, which a flush hands to the settings table.
//
// DESIGN. A write_request owns the copy of the data from fs_write until it is
// finished for good (answered, or out of tries); until then its bytes count
// in unackedbytes, its 1 in the record's refcnt and in pending_writes. A
// resend keeps all three. The request itself is freed by the last of the
// pipeline and the senders still writing its payload to let go of it.
// unacklock is never held with another lock.
//
// A write finished with a failure counts as answered (pending_writes drops,
// so a flush never waits for an answer that will not come) and its error is
// kept in write_error, which a reopen does not clear: the bytes are lost, and
// every later write, flush and fsync of the handle says so.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/binapi/result_codes.h"
#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/files/files_internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/settings/settings.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

tarn_mutex unacklock = TARN_MUTEX_RANKED(RANK_UNACK, "unacklock");
tarn_cond unackcond = TARN_COND_INIT;
uint64_t unackedbytes = 0;
uint64_t unackedsleepers = 0;


// ---- Flow control -------------------------------------------------------

static bool credit_left(void*) REQUIRES(unacklock) {
  return unackedbytes < fs_settings.max_unacked_bytes.load();
}

bool unacked_reserve(uint64_t size) {
  tarn_lock_guard g(unacklock);
  if (!credit_left(nullptr)) {
    // Counted while waiting (also during the wake, when a broadcast finds
    // no waiter: the wait tests the credit again before it sleeps).
    unackedsleepers++;
    bool ok = wait_in_stages(unacklock, unackcond, credit_left, wake_first_lane, nullptr);
    unackedsleepers--;
    if (!ok) return false;
  }
  unackedbytes += size;
  mount_status.unacked_write_bytes = unackedbytes;
  return true;
}

void unacked_release(uint64_t size) {
  tarn_lock_guard g(unacklock);
  unackedbytes = size > unackedbytes ? 0 : unackedbytes - size;
  mount_status.unacked_write_bytes = unackedbytes;
  if (unackedsleepers && unackedbytes < fs_settings.max_unacked_bytes.load()) unackcond.broadcast();
}

// ---- Helpers shared with truncation -----------------------------------

void set_local_change(tree_node* n, uint64_t size) {
  // make, rsync and editors compare times: they move with the content.
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  // Other processes' view of the size and time comes from the kernel's
  // attributes, which are kept long.
  if (n->file.size != size || n->modified != now) kernel_stale_node(n, false);
  n->file.size = size;
  n->modified = now;
}

bool beyond_quota(uint64_t size) {
  uint64_t q = account_quota.load();
  return q != 0 && size > q;
}

void mark_stale_from(tree_node* n, uint64_t from) {
  uint64_t ps = pool_page_size();
  if (ps == 0) return;
  uint64_t first = from / ps;
  if (first > UINT32_MAX) return;
  mark_pages_stale(n, static_cast<uint32_t>(first), UINT32_MAX);
}

// Counts the record's first change of the file as a local change in progress
// until the record is freed.
static void note_change(open_file* f) REQUIRES(f->mutex) {
  if (f->changed) return;
  f->changed = 1;
  local_change_begin(f->node);
}

name_copy file_name(open_file* f) {
  name_copy c;
  tarn_lock_guard g(treelock);
  snprintf(c.s, sizeof c.s, "%s", f->node->name ? f->node->name : "");
  return c;
}

path_copy file_path(open_file* f) {
  path_copy c;
  tarn_lock_guard g(treelock);
  node_path(f->node, c.s, sizeof c.s);
  return c;
}

void latch_write_failure(open_file* f, int err) {
  if (f->write_error == 0) f->write_error = err;
  f->error = f->write_error;
  if (f->pending_writes > 0) f->pending_writes--;
  f->cond.broadcast();
}

// ---- Undoing a failed change ----------------------------------------------
// Once a change of the handle has failed and all its requests are answered,
// the node's size is asked for ("file_size") and becomes the service's
// again, for every handle; the question counts as a request of the handle,
// so a flush returns only after it. The handle's local change ends there.

void finish_change_request(open_file* f, int err) {
  bool revert;
  {
    tarn_lock_guard g(f->mutex);
    if (err) {
      latch_write_failure(f, err);
    } else {
      f->acked_change = 1;
      f->pending_writes--;
      if (f->pending_writes == 0) f->cond.broadcast();
    }
    revert = revert_due(f);
    dec_openfile_refcnt_locked(f);
  }
  if (revert) ask_service_size(f);
}

bool revert_due(open_file* f) {
  if (f->write_error == 0 || f->pending_writes != 0 || !f->changed || f->reverting) return false;
  f->reverting = 1;
  f->pending_writes++;
  f->refcnt++;
  return true;
}

static void service_size_finished(void* file, api_result* result) {
  open_file* f = static_cast<open_file*>(file);
  bool known = false;
  uint64_t size = 0;
  if (result) {
    api_result* r = find_res(result, "result");
    api_result* sz = find_res_quiet(result, "size");
    if (r && r->type == API_NUMBER && r->value.num == RC_OK && sz && sz->type == API_NUMBER) {
      known = true;
      size = sz->value.num;
    }
  }
  bool was_changed, content_changed;
  {
    tarn_lock_guard g(f->mutex);
    was_changed = f->changed;
    content_changed = f->acked_change;
    f->changed = 0;
  }
  if (was_changed) local_change_failed_end(f->node, known, size, content_changed);
  tarn_lock_guard g(f->mutex);
  if (f->pending_writes > 0) f->pending_writes--;
  if (f->pending_writes == 0) f->cond.broadcast();
  dec_openfile_refcnt_locked(f);
}

static void ask_size_now(void* file) {
  open_file* f = static_cast<open_file*>(file);
  check_for_reopen(f);
  fd_param fp;
  fd_param_make(f, &fp);
  // Not sent: the completion runs without a result.
  do_cmd_on_str(f->lane, fp.guard, "file_size", nullptr, 0, &fp.param, 1, service_size_finished, f);
  fd_param_done(&fp);
}

void ask_service_size(open_file* f) {
  // The reopen it may start takes indexlock: not on a receive thread. One
  // question at a time (`reverting`), so the record's one job suffices.
  run_off_receive_thread(f->lane, &f->size_job, ask_size_now, f, false);
}

// ---- Writes ---------------------------------------------------------------

static void let_go(write_request* req) {
  if (req->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) free(req);
}

static void send_write(write_request* req) {
  req->holds.fetch_add(1, std::memory_order_relaxed);
  fd_param fp;
  fd_param_make(req->file, &fp);
  req->named = fp.named;
  api_param p[] = {fp.param, P_NUM("offset", req->offset)};
  do_cmd_on_str(req->file->lane, fp.guard, "file_pwrite", req->data, req->length, p, 2, fs_write_finished, req);
  fd_param_done(&fp);
  let_go(req);
}

int fs_write(uint64_t ino, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (setting_name_of_ino(ino))
    return setting_write_file(reinterpret_cast<setting_handle*>(fi->fh), buf, size, offset);
  open_file* f = reinterpret_cast<open_file*>(fi->fh);
  if (offset < 0) return -EINVAL;
  if (size == 0) return f->error.load();

  pass_calllock();
  if (!unacked_reserve(size)) {
    debug(D_WARNING, "fs_write - not connected %s", file_path(f).s);
    return -ENOTCONN;
  }
  check_for_reopen(f);

  write_request* req = static_cast<write_request*>(malloc(sizeof(write_request) + size));
  f->mutex.lock();
  int err = f->error.load();
  if (err || !req) {
    f->mutex.unlock();
    free(req);
    unacked_release(size);
    if (!err) return -ENOMEM;
    debug(D_WARNING, "fs_write - %s error %d", file_path(f).s, err);
    return err;
  }
  f->pending_writes++;
  f->refcnt++;
  note_change(f);
  f->mutex.unlock();
  req->file = f;
  req->offset = static_cast<uint64_t>(offset);
  req->length = size;
  req->tries = 0;
  new (&req->holds) std::atomic<uint32_t>(1);
  memcpy(req->data, buf, size);
  tree_node* node = f->node;
  uint64_t end = static_cast<uint64_t>(offset) + size;
  uint64_t old_size;
  // The size is this mount's before the answer can come: a failure undoes
  // it from the completion, which must come after.
  {
    tarn_lock_guard g(treelock);
    old_size = node->file.size;
    set_local_change(node, end > old_size ? end : old_size);
  }

  // The request may be finished before do_cmd returns: req is not used after.
  send_write(req);

  // The written bytes are not kept in the cache: its pages of the range
  // must be fetched or checked again before they are used. A write past the
  // end also changes the page that held the end, which no longer ends the
  // file (a hole now follows it): it is checked again too.
  uint64_t ps = pool_page_size();
  if (ps) {
    uint64_t from = static_cast<uint64_t>(offset) < old_size ? static_cast<uint64_t>(offset) : old_size;
    uint64_t first = from / ps;
    uint64_t last = (end + ps - 1) / ps - 1;
    if (first <= UINT32_MAX)
      mark_pages_stale(node, static_cast<uint32_t>(first),
                       last > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last));
  }
  mount_status.bytes_written += size;
  return static_cast<int>(size);
}

void reschedule_write(write_request* req) {
  check_for_reopen(req->file);
  debug(D_WARNING, "rescheduling write of %u bytes of file %s, tries=%u",
        static_cast<unsigned>(req->length), file_name(req->file).s, req->tries);
  req->tries++;
  send_write(req);
}

static void resend_now(void* arg) {
  write_request* req = static_cast<write_request*>(arg);
  if (req->forget) forget_descriptor(req->file, req->named);
  reschedule_write(req);
}

// Sends req again, first forgetting the descriptor its last sending named
// when `forget`. Never from a receive thread (see write_request::resend).
static void resend_write(write_request* req, bool forget) {
  req->forget = forget;
  run_off_receive_thread(req->file->lane, &req->resend, resend_now, req, false);
}

void fs_write_finished(void* arg, api_result* result) {
  write_request* req = static_cast<write_request*>(arg);
  open_file* f = req->file;
  api_result* r = nullptr;
  if (result) r = find_res(result, "result");
  bool usable = r && r->type == API_NUMBER;
  // A write that a flush or fsync has given up on is not sent again.
  bool tries_left = req->tries < fs_settings.max_tries.load() && !f->gave_up.load();
  if (tries_left && !result) {
    resend_write(req, false);
    return;
  }
  if (tries_left && usable && (r->value.num == RC_BAD_FD || r->value.num == RC_WRITE_FAILED)) {
    resend_write(req, true);
    return;
  }

  unacked_release(req->length);
  int err = 0;
  if (!result) {
    err = -ENOTCONN;
    debug(D_WARNING, "failed! setting error to %d of file %s", err, file_name(f).s);
  } else if (!usable) {
    debug(D_BUG, "EIO");
    err = -EIO;
  } else if (r->value.num != 0) {
    debug(D_ERROR, "error %u", static_cast<unsigned>(r->value.num));
    err = convert_error(r->value.num);
  }
  let_go(req);
  finish_change_request(f, err);
}

// ---- Flush and fsync ------------------------------------------------------

static bool writes_answered(void* file) NO_THREAD_SAFETY_ANALYSIS {
  return static_cast<open_file*>(file)->pending_writes == 0;
}

int of_sync(open_file* f) {
  // Also after a failure every request is waited for: then the file is what
  // the service holds, and so is its size here. The wait is the one every
  // wait for the service has, so a service that never answers fails the
  // call instead of holding it (and every process that shares the
  // descriptor) for good.
  tarn_lock_guard g(f->mutex);
  if (f->pending_writes == 0) return f->error.load();
  // Given up once: the same writes are not waited for again.
  if (f->gave_up.load()) return f->error.load();
  f->sync_waiters++;
  bool answered = wait_in_stages(f->mutex, f->cond, writes_answered, wake_first_lane, f);
  f->sync_waiters--;
  if (answered) return f->error.load();
  // What is still unanswered is given up: it is never sent again, so a
  // write reported failed does not land later. Its completions still come
  // (at the latest with the reconnection) and put the service's size back.
  f->gave_up = 1;
  if (f->write_error == 0) f->write_error = -EIO;
  f->error = f->write_error;
  debug(D_WARNING, "of_sync - %u writes of %s unanswered, given up", static_cast<unsigned>(f->pending_writes),
        file_name(f).s);
  return -EIO;
}

int fs_flush(uint64_t ino, fuse_file_info* fi) {
  if (setting_name_of_ino(ino)) return setting_sync_file(reinterpret_cast<setting_handle*>(fi->fh));
  return of_sync(reinterpret_cast<open_file*>(fi->fh));
}

int fs_fsync(uint64_t ino, int, fuse_file_info* fi) { return fs_flush(ino, fi); }
