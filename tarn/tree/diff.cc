// The change-stream thread: long-polls "diff" on diffsock and applies each
// answer to the tree mirror, the only writer of the tree's structure.
//
// diff_thread owns diffsock, its wake pipe and diff_id (the history
// position to ask from next). It holds no lock while it sends, waits, reads
// or reconnects; it applies a whole answer under one hold of treelock, so a
// FUSE thread never sees half an answer, and each handler runs with that hold
// (treelock is recursive; the handlers are marked REQUIRES instead of taking
// it again). After a create or modify event it broadcasts treecond when
// treesleep is not zero, which wakes operations waiting for their change;
// such a waiter that gives up its first wait writes a byte to diffwakefd, and
// the thread reconnects at its next wait. diff_id moves only after a whole
// answer has been applied and survives reconnections, so no change is lost
// or applied twice.
//
// An entry is applied only when every key it needs is present and of the
// right type: a missing key is logged by its lookup and the entry is skipped,
// so a half-built node is never linked.
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"

// ---- Key lookups -----------------------------------------------------------
// Logged lookups name the function given, as if it had looked the key up.

// The log line carries the line of the handler's lookup.
static const api_result* key_at(const api_result* r, const char* key, const char* func, bool logged,
                                unsigned line) {
  return logged ? find_res_at(r, key, "tarn", func, line) : find_res_quiet(r, key);
}

// The number under key into *out; false when it is missing or not a number.
static bool num_key(const api_result* r, const char* key, const char* func, uint64_t* out,
                    bool logged = true,
                    unsigned line = __builtin_LINE()) {
  const api_result* v = key_at(r, key, func, logged, line);
  if (!v || v->type != API_NUMBER) return false;
  *out = v->value.num;
  return true;
}

static const api_result* str_key(const api_result* r, const char* key, const char* func,
                                 bool logged = true,
                                 unsigned line = __builtin_LINE()) {
  const api_result* v = key_at(r, key, func, logged, line);
  return v && v->type == API_STRING ? v : nullptr;
}

static void wake_waiters() REQUIRES(treelock) {
  if (treesleep != 0) treecond.broadcast();
}

static tree_node* new_node(const api_result* name, uint8_t is_folder) REQUIRES(treelock) {
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  char* copy = static_cast<char*>(malloc(name->length + 1));
  if (!n || !copy) {
    free(n);
    free(copy);
    debug(D_CRITICAL, "out of memory for node %s", name->value.str);
    return nullptr;
  }
  memcpy(copy, name->value.str, name->length);
  copy[name->length] = '\0';
  n->name = copy;
  n->is_folder = is_folder;
  return n;
}

// Whether folder is node itself or lies inside node's subtree.
static bool inside(const tree_node* folder, const tree_node* node) REQUIRES(treelock) {
  for (const tree_node* f = folder; f; f = f->parent)
    if (f == node) return true;
  return false;
}

// The "deletedfileid" step of a create or modify: the named file is replaced.
static void replace_deleted(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "deletedfileid", nullptr, &id, false)) return;
  tree_node* old = find_file(id);
  if (!old) return;
  if (old->parent) old->parent->modified = time;
  delete_file(old, 1);
}

// Moves n from its parent to newp, which is already known to hold room.
static void move_node(tree_node* n, tree_node* newp, uint64_t time) REQUIRES(treelock) {
  remove_child(n->parent, n);
  add_child(newp, n);
  newp->modified = time;
}

// ---- Handlers --------------------------------------------------------------

static void diff_create_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_create_folder";
  const api_result* name = str_key(meta, "name", fn);
  uint64_t created = 0, modified = 0, id = 0, pid = 0;
  bool ok = num_key(meta, "created", fn, &created);
  ok = num_key(meta, "modified", fn, &modified) && ok;
  ok = num_key(meta, "folderid", fn, &id) && ok;
  ok = num_key(meta, "parentfolderid", fn, &pid) && ok;
  if (!name || !ok) return;
  tree_node* parent = find_folder(pid);
  if (!parent || !reserve_child(parent)) return;
  tree_node* n = new_node(name, 1);
  if (!n) return;
  n->created = created;
  n->modified = modified;
  n->id = id;
  add_child(parent, n);
  parent->modified = time;
  link_folder(n);
  wake_waiters();
}

static void diff_create_file(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_create_file";
  const api_result* name = str_key(meta, "name", fn);
  if (!name) return;
  uint64_t created = 0, modified = 0, id = 0, size = 0, hash = 0, pid = 0;
  bool ok = num_key(meta, "created", fn, &created);
  ok = num_key(meta, "modified", fn, &modified) && ok;
  ok = num_key(meta, "fileid", fn, &id) && ok;
  ok = num_key(meta, "size", fn, &size) && ok;
  ok = num_key(meta, "hash", fn, &hash) && ok;
  ok = num_key(meta, "parentfolderid", fn, &pid) && ok;
  if (!ok) return;
  replace_deleted(meta, time);
  tree_node* parent = find_folder(pid);
  if (!parent || !reserve_child(parent)) return;
  tree_node* n = new_node(name, 0);
  if (!n) return;
  n->created = created;
  n->modified = modified;
  n->id = id;
  n->file.size = size;
  n->file.hash = hash;
  add_child(parent, n);
  parent->modified = time;
  link_file(n);
  wake_waiters();
}

// Numbers of the "diff" requests: sent so far (change-stream thread only
// writes it), and the one whose answer is being applied.
static std::atomic<uint64_t> diff_requests_sent{0};
static uint64_t diff_applying GUARDED_BY(treelock) = 0;
// Ids of files whose fence is up (see tree_node.file.local_fence). Never
// destroyed: the threads that use it are not joined at exit.
static std::vector<uint64_t>* const fenced_files PT_GUARDED_BY(treelock) = new std::vector<uint64_t>;

void local_change_fence(tree_node* n) {
  // Every entry of this mount's own change is in the service's history by
  // now, so the answer to any request sent from here on brings it or
  // follows it; answers to requests already out may bring it late.
  if (n->file.local_fence == 0) fenced_files->push_back(n->id);
  n->file.local_fence = diff_requests_sent.load() + 1;
}

// Lowers the fences that the answer to request `applying` passes.
static void end_local_fences(uint64_t applying) REQUIRES(treelock) {
  std::vector<uint64_t>& ids = *fenced_files;
  size_t keep = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    tree_node* n = find_file(ids[i]);
    if (!n || n->file.local_fence == 0) continue;
    if (n->file.local_fence > applying) {
      ids[keep++] = ids[i];
      continue;
    }
    n->file.local_fence = 0;
    if (n->file.has_pending && n->file.local_busy == 0) n->file.size = n->file.pending_size;
    n->file.has_pending = 0;
  }
  ids.resize(keep);
}

static void diff_modifyfile_file(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_modifyfile_file";
  uint64_t id = 0, created = 0, modified = 0, size = 0, hash = 0;
  bool ok = num_key(meta, "fileid", fn, &id);
  ok = num_key(meta, "created", fn, &created) && ok;
  ok = num_key(meta, "modified", fn, &modified) && ok;
  ok = num_key(meta, "size", fn, &size) && ok;
  ok = num_key(meta, "hash", fn, &hash) && ok;
  if (!ok) return;
  replace_deleted(meta, time);
  tree_node* n = find_file(id);
  if (!n) {
    wake_waiters();
    return;
  }
  n->created = created;
  n->modified = modified;
  // While this mount has writes or truncations of the file in progress, or
  // has just ended them, the stream may report an older size than the one
  // those made: the latest such size waits until the fence is down.
  if (n->file.local_busy == 0 && (n->file.local_fence == 0 || diff_applying >= n->file.local_fence)) {
    n->file.size = size;
    n->file.has_pending = 0;
  } else {
    n->file.pending_size = size;
    n->file.has_pending = 1;
  }
  n->file.hash = hash;
  if (const api_result* name = str_key(meta, "name", fn)) set_node_name(n, name->value.str, name->length);
  uint64_t pid;
  if (!num_key(meta, "parentfolderid", fn, &pid) || !n->parent || pid == n->parent->id) {
    wake_waiters();
    return;
  }
  tree_node* newp = find_folder(pid);
  if (!newp) {
    debug(D_WARNING, "modify file out - no parent?!?");
    return;
  }
  if (!reserve_child(newp)) return;
  move_node(n, newp, time);
  wake_waiters();
}

static void diff_modifyfile_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_modifyfile_folder";
  uint64_t id;
  if (!num_key(meta, "folderid", fn, &id)) return;
  tree_node* n = find_folder(id);
  if (!n) {
    wake_waiters();
    return;
  }
  uint64_t v;
  if (num_key(meta, "created", fn, &v)) n->created = v;
  if (num_key(meta, "modified", fn, &v)) n->modified = v;
  const api_result* name = str_key(meta, "name", fn);
  // The root is neither renamed nor moved.
  if (name && n != rootfolder) set_node_name(n, name->value.str, name->length);
  uint64_t pid;
  if (!num_key(meta, "parentfolderid", fn, &pid) || !n->parent || pid == n->parent->id) {
    wake_waiters();
    return;
  }
  tree_node* newp = find_folder(pid);
  if (!newp) {
    debug(D_WARNING, "modify folder out - no parent");
    return;
  }
  if (inside(newp, n)) {
    // Would cut the subtree off the root and make it its own ancestor.
    debug(D_WARNING, "modify folder out - into its own subtree");
    return;
  }
  if (!reserve_child(newp)) return;
  move_node(n, newp, time);
  wake_waiters();
}

static void diff_delete_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "folderid", "diff_delete_folder", &id)) return;
  tree_node* n = find_folder(id);
  if (!n || n == rootfolder) return;
  if (n->parent) n->parent->modified = time;
  delete_folder(n, 1);
}

static void diff_delete_file(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "fileid", "diff_delete_file", &id)) return;
  tree_node* n = find_file(id);
  if (!n) return;
  if (n->parent) n->parent->modified = time;
  delete_file(n, 1);
}

struct diff_handler {
  const char* event;
  void (*apply)(const api_result* meta, uint64_t time);
};

static const diff_handler handlers[] = {
    {"createfolder", diff_create_folder},   {"createfile", diff_create_file},
    {"modifyfolder", diff_modifyfile_folder}, {"modifyfile", diff_modifyfile_file},
    {"deletefolder", diff_delete_folder},   {"deletefile", diff_delete_file},
};

void process_diff(const api_result* entry) {
  const api_result* event = find_res(entry, "event");
  const api_result* meta = find_res_quiet(entry, "metadata");
  const api_result* timev = find_res(entry, "time");
  if (!event || event->type != API_STRING) return;
  if (meta && meta->type == API_HASH) {
    // A tree event cannot be applied without its time.
    if (!timev || timev->type != API_NUMBER) return;
    for (const diff_handler& h : handlers) {
      if (strcmp(h.event, event->value.str) == 0) {
        h.apply(meta, timev->value.num);
        break;
      }
    }
  } else {
    const api_result* share = find_res_quiet(entry, "share");
    if (share && share->type == API_HASH) process_share(entry, event->value.str, share);
  }
  find_res_at(entry, "diffid", "tarn", "diff_thread", __LINE__);
}

// ---- The thread ------------------------------------------------------------

// Replaces diffsock with a new logged-in connection. Ends the process when
// the service refuses the token.
static void diff_reconnect(int* waitfds) {
  debug_as("diff_thread", D_WARNING, "diff thread - reconnecting");
  send_event_message(0, 2, nullptr);
  if (diffsock) api_close(diffsock);
  api_socket* s;
  while (!(s = fs_settings.use_ssl.load() ? api_connect_ssl() : api_connect())) sleep(1);
  diffsock = s;
  waitfds[0] = s->fd;
  api_result* r = login_on(s, 0);
  if (!r) return;
  bool ok = login_accepted(r, "diff_thread");
  api_free_result(r);
  if (!ok) {
    debug_as("diff_thread", D_ERROR, "diff thread - failed to reconnect, quitting!");
    exit(1);
  }
  send_event_message(0, 3, nullptr);
}

void* diff_thread(void*) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return nullptr;
  diffwakefd = pipefd[1];
  int waitfds[2] = {diffsock ? diffsock->fd : -1, pipefd[0]};
  uint64_t diff_id = 0;
  unsigned refused = 0;  // answers in a row without a good "result"
  for (;;) {
    api_param params[3] = {P_NUM("diffid", diff_id), P_BOOL("block", true),
                           P_STR("timeformat", "timestamp", 9)};
    uint64_t request_no = diff_requests_sent.fetch_add(1) + 1;
    if (!diffsock || !do_send_command(diffsock, API_CMD("diff"), params, 3, API_NO_PAYLOAD, 0)) {
      diff_reconnect(waitfds);
      continue;
    }
    if (hasdata(diffsock) == 0) {
      int ready = ready_read(2, waitfds, nullptr);
      if (ready == 1) {
        debug(D_WARNING, "diff got wake - reconnecting");
        char byte;
        if (read(pipefd[0], &byte, 1) < 0) debug(D_WARNING, "diff wake pipe unreadable");
        diff_reconnect(waitfds);
        continue;
      }
      if (ready != 0) {
        diff_reconnect(waitfds);
        continue;
      }
    }
    api_result* answer = get_result(diffsock);
    if (!answer) {
      diff_reconnect(waitfds);
      continue;
    }
    const api_result* res = find_res(answer, "result");
    if (!res || res->type != API_NUMBER || res->value.num != 0) {
      api_free_result(answer);
      // The same request again at once; a service that keeps refusing it is
      // asked once a second instead of in a busy loop.
      if (++refused > 3) sleep(1);
      continue;
    }
    refused = 0;
    const api_result* entries = find_res(answer, "entries");
    uint64_t next_id;
    bool have_next = num_key(answer, "diffid", "diff_thread", &next_id);
    if (!entries || entries->type != API_ARRAY || !have_next) {
      // Applying part of it, or moving on without it, would lose or repeat
      // changes: ask again from the same place, without hammering the service.
      api_free_result(answer);
      sleep(1);
      continue;
    }
    {
      tarn_lock_guard hold(treelock);
      diff_applying = request_no;
      end_local_fences(request_no);
      for (uint32_t i = 0; i < entries->length; i++) process_diff(entries->value.array[i]);
    }
    diff_id = next_id;
    api_free_result(answer);
  }
}
