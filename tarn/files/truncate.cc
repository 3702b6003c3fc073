// Truncation: by path (its own "file_open", "file_truncate", "file_close"
// sent back to back, answered before the call returns) and through a handle
// (a counted request of the handle, answered in the background like a
// write). A settings-file handle is truncated by emptying its text.
//
// DESIGN. The three requests of a truncation by path are callback tasks that
// share one truncate_call; the caller waits for the truncate's answer with
// the staged wait (first_wait_ms, the wake cycle, then `timeout`) and may give
// up before the answers come, so the record is freed by whichever of the
// caller and the three completions lets go of it last. They are sent in one
// hold of indexlock: no other "file_open" and no other relative descriptor
// can come between them, so "-1" names this call's own open. (writelock
// cannot be held across them: do_cmd takes taskslock, which comes first.)
// All three stand for the one connection the open went out on: on a later
// one "-1" names nothing of this call, so they are not sent there.
//
// A file that is open goes on the data connection of its open records:
// their writes sent before the truncation are served before it, as on any
// one connection, where on another connection the truncation could overtake
// them and the older writes would land after it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/files/files_internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"

struct truncate_call {
  tarn_mutex mutex;
  tarn_cond cond;
  uint32_t holders GUARDED_BY(mutex);  // the caller and each completion still to run
  uint8_t answered GUARDED_BY(mutex);  // the truncate's completion ran
  int32_t outcome GUARDED_BY(mutex);   // its result: 0, -errno, or -ENOTCONN without answer
};

static void let_go(truncate_call* c) {
  bool last;
  {
    tarn_lock_guard g(c->mutex);
    last = --c->holders == 0;
  }
  if (!last) return;
  tarn_cond_destroy(&c->cond);
  tarn_mutex_destroy(&c->mutex);
  free(c);
}

static void log_failed_answer(api_result* result, const char* what) {
  if (!result) return;
  api_result* r = find_res(result, "result");
  if (r && r->type == API_NUMBER && r->value.num != 0)
    debug(D_WARNING, "truncate - %s failed with error %u", what, static_cast<unsigned>(r->value.num));
}

static void path_open_finished(void* arg, api_result* result) {
  log_failed_answer(result, "file_open");
  let_go(static_cast<truncate_call*>(arg));
}

static void path_close_finished(void* arg, api_result* result) {
  log_failed_answer(result, "file_close");
  let_go(static_cast<truncate_call*>(arg));
}

static void path_truncate_finished(void* arg, api_result* result) {
  truncate_call* c = static_cast<truncate_call*>(arg);
  int outcome = -ENOTCONN;
  if (result) {
    api_result* r = find_res(result, "result");
    if (!r || r->type != API_NUMBER) {
      debug(D_BUG, "truncate - EIO");
      outcome = -EIO;
    } else if (r->value.num != 0) {
      debug(D_ERROR, "truncate - Error %u", static_cast<unsigned>(r->value.num));
      outcome = convert_error(r->value.num);
    } else {
      outcome = 0;
    }
  }
  {
    tarn_lock_guard g(c->mutex);
    c->outcome = outcome;
    c->answered = 1;
    c->cond.broadcast();
  }
  let_go(c);
}

// Called by the staged wait with c->mutex held.
static bool truncate_answered(void* arg) {
  truncate_call* c = static_cast<truncate_call*>(arg);
  c->mutex.assert_held();
  return c->answered;
}

// Waits for the truncate's completion (the staged wait, with the first
// connection's wake). False when it gave up.
static bool wait_answered(truncate_call* c) {
  tarn_lock_guard g(c->mutex);
  return wait_in_stages(c->mutex, c->cond, truncate_answered, wake_first_lane, c);
}

// Sends the three requests on lane. Each request handed to do_cmd_on runs
// its completion exactly once, which lets go of one of c's holds.
static void send_path_truncate(truncate_call* c, data_lane* lane, uint64_t id, uint64_t size) {
  tarn_lock_guard g(lane->indexlock);
  uint64_t* opened = &lane->files_opened;
  uint64_t gen = lane_generation(lane);
  (*opened)++;
  api_param po[] = {P_NUM("flags", 2), P_NUM("fileid", id)};
  if (!do_cmd_on_str(lane, gen, "file_open", nullptr, 0, po, 2, path_open_finished, c)) {
    // No open of ours to name: a "-1" now would name another one. The
    // truncate's and the close's holds go unused.
    (*opened)--;
    {
      tarn_lock_guard m(c->mutex);
      c->holders -= 2;
      c->outcome = -ENOTCONN;
      c->answered = 1;
    }
    return;
  }
  api_param pt[] = {P_STR("fd", "-1", 2), P_NUM("length", size)};
  do_cmd_on_str(lane, gen, "file_truncate", nullptr, 0, pt, 2, path_truncate_finished, c);
  api_param pc[] = {P_STR("fd", "-1", 2)};
  do_cmd_on_str(lane, gen, "file_close", nullptr, 0, pc, 1, path_close_finished, c);
}

int fs_truncate(uint64_t ino, off_t size) {
  if (size < 0) return -EINVAL;
  // An O_TRUNC open of a settings file may come as a truncation without
  // the handle, after the open.
  if (const char* name = setting_name_of_ino(ino)) return setting_truncate_path(name);
  if (ino == INO_SETTINGS) return -EISDIR;
  if (beyond_quota(static_cast<uint64_t>(size))) return -EFBIG;
  pass_calllock();
  tree_node* node;
  data_lane* lane;
  uint64_t id, old_size;
  {
    tarn_lock_guard g(treelock);
    node = node_of_ino(ino);
    if (!node) return -ENOENT;
    if (node->is_folder) return -EISDIR;
    id = node->id;
    old_size = node->file.size;
    // With the file open, its records' connection (set while open_count is
    // above zero); otherwise the first.
    lane = node->file.open_count && node->file.lane ? node->file.lane : primary_lane;
    node->file.open_count++;  // the node outlives the call, even if removed meanwhile
  }

  // Its three requests go out together on one connection.
  if (!await_connection(lane)) {
    put_node(node);
    return -ENOTCONN;
  }
  truncate_call* c = static_cast<truncate_call*>(calloc(1, sizeof(truncate_call)));
  if (!c) {
    put_node(node);
    return -ENOMEM;
  }
  tarn_mutex_init(&c->mutex, false);
  tarn_cond_init(&c->cond);
  {
    tarn_lock_guard g(c->mutex);
    c->holders = 4;
    c->outcome = -ENOTCONN;
  }

  send_path_truncate(c, lane, id, static_cast<uint64_t>(size));
  int rc;
  if (wait_answered(c)) {
    tarn_lock_guard g(c->mutex);
    rc = c->outcome;
  } else {
    rc = -ENOTCONN;
  }
  let_go(c);

  // Without an answer the truncation may still have happened: the cached
  // pages past the new end can no longer be trusted either way.
  if (rc == 0 || rc == -ENOTCONN) mark_stale_from(node, std::min(old_size, static_cast<uint64_t>(size)));
  if (rc == 0) {
    tarn_lock_guard g(treelock);
    set_local_change(node, static_cast<uint64_t>(size));
    // The stream's answers to requests already out may still bring an
    // older state.
    local_change_fence(node);
  }
  put_node(node);
  return rc;
}

// ---- Through a handle -----------------------------------------------------

int fs_ftruncate(uint64_t ino, off_t size, fuse_file_info* fi) {
  if (setting_name_of_ino(ino)) {
    setting_truncate_file(reinterpret_cast<setting_handle*>(fi->fh));
    return 0;
  }
  open_file* f = reinterpret_cast<open_file*>(fi->fh);
  if (size < 0) return -EINVAL;
  // No file of the account can have that size: refused before anything is
  // sent, like a truncation by path.
  if (beyond_quota(static_cast<uint64_t>(size))) return -EFBIG;
  pass_calllock();
  // Like a write: after a reconnection the old descriptor names nothing, and
  // a truncate sent with it would be refused for that alone.
  check_for_reopen(f);
  {
    tarn_lock_guard g(f->mutex);
    int err = f->error.load();
    if (err) return err;
    f->pending_writes++;
    f->refcnt++;
    if (!f->changed) {
      f->changed = 1;
      local_change_begin(f->node);
    }
  }
  // The size is this mount's before the answer can come: a failure undoes
  // it from the completion (see write.cc), which must come after.
  tree_node* node = f->node;
  uint64_t old_size;
  {
    tarn_lock_guard g(treelock);
    old_size = node->file.size;
    set_local_change(node, static_cast<uint64_t>(size));
  }
  fd_param fp;
  fd_param_make(f, &fp);
  api_param p[] = {fp.param, P_NUM("length", static_cast<uint64_t>(size))};
  api_result* sent = do_cmd_on_str(f->lane, fp.guard, "file_truncate", nullptr, 0, p, 2, fs_ftruncate_finished, f);
  fd_param_done(&fp);
  if (!sent) return -EIO;
  // Pages fetched before the truncate was sent hold the old bytes; those
  // fetched after it, the new ones. Growing, the page that held the old end
  // no longer ends the file either.
  mark_stale_from(node, std::min(old_size, static_cast<uint64_t>(size)));
  return 0;
}

void fs_ftruncate_finished(void* file, api_result* result) {
  open_file* f = static_cast<open_file*>(file);
  api_result* r = nullptr;
  if (result) r = find_res(result, "result");
  int err = 0;
  if (!result) {
    err = -ENOTCONN;
    debug(D_WARNING, "failed! setting error to %d of file %s", err, file_name(f).s);
  } else if (!r || r->type != API_NUMBER) {
    debug(D_BUG, "truncate - EIO");
    err = -EIO;
  } else if (r->value.num != 0) {
    debug(D_ERROR, "truncate - Error %u", static_cast<unsigned>(r->value.num));
    err = convert_error(r->value.num);
  }
  finish_change_request(f, err);
}
