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
// The first replay of the history is complete once the service holds a
// request open instead of answering it at once: it has nothing more to give.
// The thread logs that moment once, and the status view shows the stream as
// "replaying" until then.
//
// An entry is applied only when every key it needs is present and of the
// right type: a missing key is logged by its lookup and the entry is skipped,
// so a half-built node is never linked.
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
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

static tree_node* new_node(const char* name, size_t len, uint8_t is_folder) {
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!n || !copy) {
    free(n);
    free(copy);
    debug(D_CRITICAL, "out of memory for node %.*s", static_cast<int>(len), name);
    return nullptr;
  }
  memcpy(copy, name, len);
  copy[len] = '\0';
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

// ---- Entries the stream removed lately ----------------------------------------
// A create whose answer comes only after the stream has brought both the new
// entry and its removal must not link the entry again: the ids of the last
// removals are kept in a ring.
#define GONE_IDS 4096
struct gone_id {
  uint64_t id;
  uint8_t is_folder;
  uint8_t used;
};
static gone_id gone_ids[GONE_IDS] GUARDED_BY(treelock);
static uint32_t gone_next GUARDED_BY(treelock) = 0;

static void note_gone(uint64_t id, uint8_t is_folder) REQUIRES(treelock) {
  gone_ids[gone_next] = gone_id{id, is_folder, 1};
  gone_next = (gone_next + 1) % GONE_IDS;
}

static bool is_gone(uint64_t id, uint8_t is_folder) REQUIRES(treelock) {
  for (const gone_id& g : gone_ids)
    if (g.used && g.id == id && g.is_folder == is_folder) return true;
  return false;
}

static void remove_file(tree_node* n, uint64_t time) REQUIRES(treelock) {
  if (n->parent) n->parent->modified = time;
  note_gone(n->id, 0);
  delete_file(n, 1);
}

// The "deletedfileid" step of a create or modify: the named file is replaced.
static void replace_deleted(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "deletedfileid", nullptr, &id, false)) return;
  if (tree_node* old = find_file(id)) remove_file(old, time);
}

// Moves n from its parent to newp, which is already known to hold room.
static void move_node(tree_node* n, tree_node* newp, uint64_t time) REQUIRES(treelock) {
  remove_child(n->parent, n);
  add_child(newp, n);
  newp->modified = time;
}

static bool name_differs(const tree_node* n, const api_result* name) REQUIRES(treelock) {
  return strlen(n->name) != name->length || memcmp(n->name, name->value.str, name->length) != 0;
}

// The name ("name", logged when missing) and folder ("parentfolderid") of a
// node's metadata: renames it and moves it when they changed. The folder is
// looked up under the handler's name fn; nomove is its warning when the new
// folder is not in the mirror.
static void rename_and_move(tree_node* n, const api_result* meta, const char* fn, const char* nomove,
                            uint64_t time) REQUIRES(treelock) {
  const api_result* name = str_key(meta, "name", fn);
  // The root is neither renamed nor moved.
  if (name && n != rootfolder && name_differs(n, name)) set_node_name(n, name->value.str, name->length);
  uint64_t pid;
  if (!num_key(meta, "parentfolderid", fn, &pid) || !n->parent || pid == n->parent->id) {
    wake_waiters();
    return;
  }
  tree_node* newp = find_folder(pid);
  if (!newp) {
    debug_as(fn, D_WARNING, "%s", nomove);
    return;
  }
  if (n->is_folder && inside(newp, n)) {
    // Would cut the subtree off the root and make it its own ancestor.
    debug_as(fn, D_WARNING, "modify folder out - into its own subtree");
    return;
  }
  if (!reserve_child(newp)) return;
  move_node(n, newp, time);
  wake_waiters();
}

// Numbers of the "diff" requests: sent so far (change-stream thread only
// writes it), and the one whose answer is being applied.
static std::atomic<uint64_t> diff_requests_sent{0};
static uint64_t diff_applying GUARDED_BY(treelock) = 0;

// The service's size and modification time of file n as the stream reports
// them. While this mount's own change of the file is in progress, or its
// fence is up, the node keeps this mount's values and the stream's wait.
static void set_remote_state(tree_node* n, uint64_t size, uint64_t modified) REQUIRES(treelock) {
  n->file.remote_size = size;
  n->file.remote_modified = modified;
  bool fenced = n->file.local_fence != 0 && diff_applying < n->file.local_fence;
  if (n->file.local_busy == 0 && !fenced) {
    n->file.size = size;
    n->modified = modified;
    n->file.has_pending = 0;
  } else {
    n->file.has_pending = 1;
  }
}

// Makes a node and links it under parent (whose room is reserved) and into
// its table; parent's time becomes parent_time. None when memory is short.
static tree_node* link_new(tree_node* parent, const char* name, size_t len, uint8_t is_folder, uint64_t id,
                           uint64_t created, uint64_t modified, uint64_t parent_time) REQUIRES(treelock) {
  tree_node* n = new_node(name, len, is_folder);
  if (!n) return nullptr;
  n->created = created;
  n->modified = modified;
  n->id = id;
  if (!is_folder) n->file.remote_modified = modified;
  add_child(parent, n);
  parent->modified = parent_time;
  if (is_folder)
    link_folder(n);
  else
    link_file(n);
  wake_waiters();
  return n;
}

// ---- Handlers --------------------------------------------------------------
// A create event for an id the mirror already holds (linked at once from
// this mount's own create, Entries this mount created) updates that node, as
// a modify event would: an id stands in the mirror once.

// Set while the first replay runs, before the mount exists: no entry of
// this mount's can be in the mirror yet, and a lookup per create would walk
// an id bucket of an account's every file (1,000,000 creates: 10 times the
// replay's time).
static bool first_replay_running GUARDED_BY(treelock) = false;

static tree_node* created_before(tree_node* (*find)(uint64_t), uint64_t id) REQUIRES(treelock) {
  return first_replay_running ? nullptr : find(id);
}

static void diff_create_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_create_folder";
  const api_result* name = str_key(meta, "name", fn);
  uint64_t created = 0, modified = 0, id = 0, pid = 0;
  bool ok = num_key(meta, "created", fn, &created);
  ok = num_key(meta, "modified", fn, &modified) && ok;
  ok = num_key(meta, "folderid", fn, &id) && ok;
  ok = num_key(meta, "parentfolderid", fn, &pid) && ok;
  if (!name || !ok) return;
  if (tree_node* n = created_before(find_folder, id)) {
    n->created = created;
    n->modified = modified;
    if (n->parent) n->parent->modified = time;
    rename_and_move(n, meta, fn, "modify folder out - no parent", time);
    return;
  }
  tree_node* parent = find_folder(pid);
  if (!parent || !reserve_child(parent)) return;
  link_new(parent, name->value.str, name->length, 1, id, created, modified, time);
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
  if (tree_node* n = created_before(find_file, id)) {
    n->created = created;
    set_remote_state(n, size, modified);
    n->file.hash = hash;
    if (n->parent) n->parent->modified = time;
    rename_and_move(n, meta, fn, "modify file out - no parent?!?", time);
    return;
  }
  tree_node* parent = find_folder(pid);
  if (!parent || !reserve_child(parent)) return;
  tree_node* n = link_new(parent, name->value.str, name->length, 0, id, created, modified, time);
  if (!n) return;
  n->file.size = size;
  n->file.hash = hash;
  n->file.remote_size = size;
}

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

void local_change_failed(tree_node* n, uint64_t size, bool content_changed) {
  n->file.size = size;
  if (!content_changed) n->modified = n->file.remote_modified;
  // What the stream brought while the change was in progress is older than
  // the size just learnt.
  n->file.has_pending = 0;
  local_change_fence(n);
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
    if (n->file.has_pending && n->file.local_busy == 0) {
      n->file.size = n->file.remote_size;
      n->modified = n->file.remote_modified;
    }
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
  set_remote_state(n, size, modified);
  n->file.hash = hash;
  rename_and_move(n, meta, fn, "modify file out - no parent?!?", time);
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
  rename_and_move(n, meta, fn, "modify folder out - no parent", time);
}

static void diff_delete_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "folderid", "diff_delete_folder", &id)) return;
  note_gone(id, 1);
  tree_node* n = find_folder(id);
  if (!n || n == rootfolder) return;
  if (n->parent) n->parent->modified = time;
  delete_folder(n, 1);
}

static void diff_delete_file(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "fileid", "diff_delete_file", &id)) return;
  tree_node* n = find_file(id);
  if (n)
    remove_file(n, time);
  else
    note_gone(id, 0);
}

// ---- Entries this mount created ----------------------------------------------

tree_node* take_created_file(uint64_t parent_id, const char* name, uint64_t id, uint64_t now) {
  if (tree_node* n = find_file(id)) return n;  // the stream's entry came first
  tree_node* parent = is_gone(id, 0) ? nullptr : find_folder(parent_id);
  if (parent && reserve_child(parent)) return link_new(parent, name, strlen(name), 0, id, now, now, now);
  // Gone again before this mount heard of it: the handle still works, on a
  // node that is in no folder.
  tree_node* n = new_node(name, strlen(name), 0);
  if (!n) return nullptr;
  n->created = now;
  n->modified = now;
  n->id = id;
  n->orphaned = 1;
  return n;
}

tree_node* take_created_folder(uint64_t parent_id, const char* name, uint64_t id, uint64_t created,
                               uint64_t modified) {
  if (tree_node* n = find_folder(id)) return n;
  if (is_gone(id, 1)) return nullptr;
  tree_node* parent = find_folder(parent_id);
  if (!parent || !reserve_child(parent)) return nullptr;
  return link_new(parent, name, strlen(name), 1, id, created, modified, modified);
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
static void diff_reconnect(int* waitfds, bool replayed) {
  debug_as("diff_thread", D_WARNING, "diff thread - reconnecting");
  mount_status.change_stream = STREAM_RECONNECTING;
  send_event_message(0, 2, nullptr);
  if (diffsock) api_close(diffsock);
  api_socket* s;
  while (!(s = fs_settings.use_ssl.load() ? api_connect_ssl() : api_connect())) sleep(1);
  diffsock = s;
  waitfds[0] = s->fd;
  api_param p = P_STR("auth", auth, strlen(auth));
  api_result* r = do_send_command(s, API_CMD("userinfo"), &p, 1, API_NO_PAYLOAD, 1);
  if (!r) return;
  const api_result* res = find_res_at(r, "result", "tarn", "diff_thread", __LINE__);
  bool ok = res && res->type == API_NUMBER && res->value.num == 0;
  api_free_result(r);
  if (!ok) {
    debug_as("diff_thread", D_ERROR, "diff thread - failed to reconnect, quitting!");
    exit(1);
  }
  mount_status.reconnections++;
  mount_status.change_stream = replayed ? STREAM_UP : STREAM_REPLAYING;
  send_event_message(0, 3, nullptr);
}

// The change-stream connection's state, used by one thread at a time: by
// the first replay on the main thread before the mount exists, then by
// diff_thread, which fs_init starts after it.
static int wake_pipe[2] = {-1, -1};
static int waitfds[2] = {-1, -1};  // diffsock's socket, the wake pipe's read end
static uint64_t diff_id = 0;       // the history position to ask from next
static unsigned refused = 0;       // answers in a row without a good "result"
static bool first_replay_active = false;  // for the status shown while it runs

// Makes the wake pipe once; false when it cannot be made.
static void set_first_replay_running(bool on) {
  tarn_lock_guard g(treelock);
  first_replay_running = on;
}

static bool stream_setup() {
  if (wake_pipe[0] >= 0) return true;
  if (pipe(wake_pipe) != 0) return false;
  diffwakefd = wake_pipe[1];
  waitfds[0] = diffsock ? diffsock->fd : -1;
  waitfds[1] = wake_pipe[0];
  return true;
}

// Sends one "diff" request from position `from`; its number (for the
// fences) in *request_no. With block the service holds the request until
// there is a change; without it, it answers at once, with no entries once
// `from` is the head of the history. False when the connection was replaced.
static bool diff_send(uint64_t from, bool block, uint64_t* request_no) {
  api_param params[3] = {P_NUM("diffid", from), P_BOOL("block", block),
                         P_STR("timeformat", "timestamp", 9)};
  *request_no = diff_requests_sent.fetch_add(1) + 1;
  if (!diffsock || !do_send_command(diffsock, API_CMD("diff"), params, 3, API_NO_PAYLOAD, 0)) {
    diff_reconnect(waitfds, !first_replay_active);
    return false;
  }
  return true;
}

// Waits for the answer to the request sent last (or for the wake pipe) and
// checks it: the answer, with its entries and the position to ask from next,
// or none when the connection was replaced or the answer was unusable (the
// same position is asked again).
static api_result* diff_receive(const api_result** entries, uint64_t* next_id) {
  if (hasdata(diffsock) == 0) {
    int ready = ready_read(2, waitfds, nullptr);
    if (ready == 1) {
      debug_as("diff_thread", D_WARNING, "diff got wake - reconnecting");
      char byte;
      if (read(wake_pipe[0], &byte, 1) < 0) debug_as("diff_thread", D_WARNING, "diff wake pipe unreadable");
      diff_reconnect(waitfds, !first_replay_active);
      return nullptr;
    }
    if (ready != 0) {
      diff_reconnect(waitfds, !first_replay_active);
      return nullptr;
    }
  }
  api_result* answer = get_result(diffsock);
  if (!answer) {
    diff_reconnect(waitfds, !first_replay_active);
    return nullptr;
  }
  mount_status.last_change_answer = static_cast<int64_t>(time(nullptr));
  const api_result* res = find_res_at(answer, "result", "tarn", "diff_thread", __LINE__);
  if (!res || res->type != API_NUMBER || res->value.num != 0) {
    api_free_result(answer);
    // The same request again at once; a service that keeps refusing it is
    // asked once a second instead of in a busy loop.
    if (++refused > 3) sleep(1);
    return nullptr;
  }
  refused = 0;
  *entries = find_res_at(answer, "entries", "tarn", "diff_thread", __LINE__);
  bool have_next = num_key(answer, "diffid", "diff_thread", next_id);
  if (!*entries || (*entries)->type != API_ARRAY || !have_next) {
    // Applying part of it, or moving on without it, would lose or repeat
    // changes: ask again from the same place, without hammering the service.
    api_free_result(answer);
    sleep(1);
    return nullptr;
  }
  return answer;
}

// Applies a whole answer to the request numbered request_no under one hold
// of treelock, then moves diff_id on.
static void diff_apply(const api_result* entries, uint64_t next_id, uint64_t request_no) {
  {
    tarn_lock_guard hold(treelock);
    diff_applying = request_no;
    end_local_fences(request_no);
    for (uint32_t i = 0; i < entries->length; i++) process_diff(entries->value.array[i]);
  }
  diff_id = next_id;
  mount_status.diffid = diff_id;
}

bool diff_first_replay() {
  if (!stream_setup()) return false;
  set_first_replay_running(true);
  first_replay_active = true;
  mount_status.change_stream = STREAM_REPLAYING;
  uint64_t replayed = 0;
  // Answers without "block" come at once; the first without entries shows
  // that everything the history held when it was asked for is applied. The
  // next request goes out before an answer is applied, so that the service
  // prepares it meanwhile.
  uint64_t request_no = 0;
  bool asked = false;
  for (;;) {
    if (!asked && !diff_send(diff_id, false, &request_no)) continue;
    asked = false;
    const api_result* entries;
    uint64_t next_id;
    api_result* answer = diff_receive(&entries, &next_id);
    if (!answer) continue;
    if (entries->length == 0) {
      api_free_result(answer);
      break;
    }
    uint64_t applying = request_no;
    asked = diff_send(next_id, false, &request_no);
    diff_apply(entries, next_id, applying);
    replayed += entries->length;
    api_free_result(answer);
  }
  set_first_replay_running(false);
  first_replay_active = false;
  mount_status.change_stream = STREAM_UP;
  debug_as("diff_thread", D_NOTICE, "change stream: first replay complete at diffid %llu (%llu entries)",
           (unsigned long long)diff_id, (unsigned long long)replayed);
  return true;
}

void* diff_thread(void*) {
  if (!stream_setup()) return nullptr;
  for (;;) {
    uint64_t request_no;
    if (!diff_send(diff_id, true, &request_no)) continue;
    const api_result* entries;
    uint64_t next_id;
    api_result* answer = diff_receive(&entries, &next_id);
    if (!answer) continue;
    diff_apply(entries, next_id, request_no);
    api_free_result(answer);
  }
}
