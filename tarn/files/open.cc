// Open-file records: open and release, the release that keeps a released
// record alive until its last request completes, and the accounting of this
// mount's own changes of a file (node->file.local_busy) that the change
// stream obeys. The record's descriptor, its reopen and its reference count
// are tarn/handle's (handle.cc).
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


void pass_calllock() {
  calllock.lock();
  calllock.unlock();
}


// ---- Open -----------------------------------------------------------------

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
    tarn_lock_guard g(f->lane->indexlock);
    send_open(f, static_cast<uint64_t>(static_cast<int64_t>(fi->flags)));
  }

  // The first pages are fetched ahead unless the kernel holds them already.
  if ((fi->flags & 3) == 0 && !fi->keep_cache) schedule_readahead(f, 0, fs_settings.readahead_min, 0);
  return 0;
}

// ---- References and release -------------------------------------------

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
  {
    // From here no request names the descriptor by number; one already on
    // its way goes out before the close, which would free the number for
    // the service's next open.
    tarn_lock_guard g(f->mutex);
    f->released = 1;
    wait_numbered_sends(f);
  }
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

static bool start_release_waiter(open_file* f) { return tarn_start_detached(wait_refcnt_thread, f) == 0; }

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
