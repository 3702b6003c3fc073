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
//
// Nothing in an entry is trusted beyond that. A name that no local folder
// can hold ("", ".", "..", one with "/" or NUL in it, or longer than
// NAME_MAX) would break the listing of its whole folder or alias another
// path: its entry is logged and skipped, and its id is remembered as
// unusable, so that later entries for it are skipped too (a node renamed to
// such a name leaves the mirror). A create of an id the mirror already holds
// would shadow that node in the id table (the root's id 0 among them), and a
// size beyond what a file offset can express would show as a negative one:
// both are skipped.
#include <climits>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/multiplexer/multiplexer.h"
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

// ---- What the mirror cannot take ------------------------------------------

// Ids of entries whose name the mirror cannot show, folders and files apart.
// Never destroyed: the threads that use them are not joined at exit.
static std::unordered_set<uint64_t>* const unusable_folders PT_GUARDED_BY(treelock) =
    new std::unordered_set<uint64_t>;
static std::unordered_set<uint64_t>* const unusable_files PT_GUARDED_BY(treelock) =
    new std::unordered_set<uint64_t>;

static std::unordered_set<uint64_t>* unusable_ids(bool folder) REQUIRES(treelock) {
  return folder ? unusable_folders : unusable_files;
}

static bool usable_name(const api_result* name) {
  const char* s = name->value.str;
  size_t n = name->length;
  if (n == 0 || n > NAME_MAX) return false;
  if (s[0] == '.' && (n == 1 || (n == 2 && s[1] == '.'))) return false;
  return !memchr(s, '/', n) && !memchr(s, '\0', n);
}

// Whether the entry of (folder, id) is skipped because its id is unusable.
static bool skipped_id(bool folder, uint64_t id, const char* func) REQUIRES(treelock) {
  if (!unusable_ids(folder)->count(id)) return false;
  debug_as(func, D_NOTICE, "%s %llu has an unusable name, entry skipped", folder ? "folder" : "file",
           (unsigned long long)id);
  return true;
}

// Remembers (folder, id) as unusable because of its name, which is logged
// with what cannot be shown escaped.
static void mark_unusable(bool folder, uint64_t id, const api_result* name, const char* func)
    REQUIRES(treelock) {
  char shown[96];
  size_t o = 0;
  uint32_t i = 0;
  for (; i < name->length && o + 5 < sizeof shown; i++) {
    unsigned char c = static_cast<unsigned char>(name->value.str[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown[o++] = static_cast<char>(c);
    } else {
      o += static_cast<size_t>(snprintf(shown + o, sizeof shown - o, "\\x%02x", c));
    }
  }
  shown[o] = '\0';
  debug_as(func, D_WARNING, "%s %llu has a name the mirror cannot show (\"%s\"%s, %u bytes), skipped",
           folder ? "folder" : "file", (unsigned long long)id, shown,
           i < name->length ? "..." : "", (unsigned)name->length);
  unusable_ids(folder)->insert(id);
}

// Whether a create of (folder, id) would shadow a node the mirror holds.
static bool known_id(bool folder, uint64_t id, const char* func) REQUIRES(treelock) {
  if (!(folder ? find_folder(id) : find_file(id))) return false;
  debug_as(func, D_WARNING, "%s %llu is already in the mirror, entry skipped", folder ? "folder" : "file",
           (unsigned long long)id);
  return true;
}

static bool size_in_range(uint64_t size, uint64_t id, const char* func) {
  if (size <= static_cast<uint64_t>(INT64_MAX)) return true;
  debug_as(func, D_WARNING, "file %llu has a size out of range (%llu), entry skipped",
           (unsigned long long)id, (unsigned long long)size);
  return false;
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
  if (!name || !ok || skipped_id(true, id, fn) || known_id(true, id, fn)) return;
  if (!usable_name(name)) {
    mark_unusable(true, id, name, fn);
    return;
  }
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
  if (!ok || skipped_id(false, id, fn) || !size_in_range(size, id, fn)) return;
  // The file it replaces is gone at the service, whatever becomes of this one.
  replace_deleted(meta, time);
  if (known_id(false, id, fn)) return;
  if (!usable_name(name)) {
    mark_unusable(false, id, name, fn);
    return;
  }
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
  if (!ok || skipped_id(false, id, fn) || !size_in_range(size, id, fn)) return;
  replace_deleted(meta, time);
  tree_node* n = find_file(id);
  if (!n) {
    wake_waiters();
    return;
  }
  const api_result* name = str_key(meta, "name", fn);
  if (name && !usable_name(name)) {
    // Renamed to what no local folder can show: it leaves the mirror.
    mark_unusable(false, id, name, fn);
    if (n->parent) n->parent->modified = time;
    delete_file(n, 1);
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
  if (name) set_node_name(n, name->value.str, name->length);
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
  if (!num_key(meta, "folderid", fn, &id) || skipped_id(true, id, fn)) return;
  tree_node* n = find_folder(id);
  if (!n) {
    wake_waiters();
    return;
  }
  const api_result* name = str_key(meta, "name", fn);
  if (name && n != rootfolder && !usable_name(name)) {
    // Renamed to what no local folder can show: it leaves the mirror.
    mark_unusable(true, id, name, fn);
    if (n->parent) n->parent->modified = time;
    delete_folder(n, 1);
    return;
  }
  uint64_t v;
  if (num_key(meta, "created", fn, &v)) n->created = v;
  if (num_key(meta, "modified", fn, &v)) n->modified = v;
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
  if (unusable_folders->erase(id)) return;  // never in the mirror
  tree_node* n = find_folder(id);
  if (!n || n == rootfolder) return;
  if (n->parent) n->parent->modified = time;
  delete_folder(n, 1);
}

static void diff_delete_file(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "fileid", "diff_delete_file", &id)) return;
  if (unusable_files->erase(id)) return;  // never in the mirror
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

// Once an answer has begun, each pause within it is at most this long.
static const unsigned long ANSWER_PAUSE_SEC = 15;

// The change stream's pauses between attempts to connect again; touched only
// by the change-stream thread. It starts over once an answer to "diff" has
// been applied, or when a waiting operation asks for a new poll.
static reconnect_backoff diff_backoff;

// Replaces diffsock with a new logged-in connection: attempts spaced by
// diff_backoff, each bounded (connect limit, login_wait_secs). A login that
// gets no answer is tried again on a new connection: a "diff" on a
// connection that is not logged in would only be refused for good. Ends the
// process when the service refuses the token.
static void diff_reconnect(int* waitfds, bool replayed) {
  debug_as("diff_thread", D_WARNING, "diff thread - reconnecting");
  mount_status.change_stream = STREAM_RECONNECTING;
  send_event_message(0, 2, nullptr);
  if (diffsock) api_close(diffsock);
  diffsock = nullptr;
  waitfds[0] = -1;
  for (;;) {
    sleep_ms(backoff_next_pause(&diff_backoff));
    api_socket* s = fs_settings.use_ssl.load() ? api_connect_ssl() : api_connect();
    if (!s) continue;
    api_result* r = login_on(s, login_wait_secs());
    if (!r) {
      debug_as("diff_thread", D_WARNING, "diff thread - no answer to the login");
      api_close(s);
      continue;
    }
    bool ok = login_accepted(r, "diff_thread");
    api_free_result(r);
    if (!ok) {
      debug_as("diff_thread", D_ERROR, "diff thread - failed to reconnect, quitting!");
      exit(1);
    }
    diffsock = s;
    waitfds[0] = s->fd;
    mount_status.reconnections++;
    mount_status.change_stream = replayed ? STREAM_UP : STREAM_REPLAYING;
    send_event_message(0, 3, nullptr);
    return;
  }
}

// Takes every wake byte waiting in the pipe: one new poll answers them all.
static void drain_wakes(int fd) {
  char bytes[64];
  int fds[1] = {fd};
  timeval now{0, 0};
  while (ready_read(1, fds, &now) == 0) {
    if (read(fd, bytes, sizeof bytes) <= 0) break;
  }
}

// How long an answer may take to begin before the service counts as holding
// the request (the history is replayed).
static const long REPLAY_QUIET_SEC = 1;

// Waits for the answer or the wake pipe; during the first replay, notes the
// moment the service starts holding the request.
static int wait_answer(int* waitfds, bool* replayed, uint64_t diff_id, uint64_t entries) {
  if (!*replayed) {
    timeval tv{REPLAY_QUIET_SEC, 0};
    int ready = ready_read(2, waitfds, &tv);
    if (ready >= 0) return ready;
    *replayed = true;
    mount_status.change_stream = STREAM_UP;
    debug_as("diff_thread", D_NOTICE, "change stream: first replay complete at diffid %llu (%llu entries)",
             (unsigned long long)diff_id, (unsigned long long)entries);
  }
  return ready_read(2, waitfds, nullptr);
}

void* diff_thread(void*) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return nullptr;
  diffwakefd = pipefd[1];
  int waitfds[2] = {diffsock ? diffsock->fd : -1, pipefd[0]};
  uint64_t diff_id = 0;
  unsigned refused = 0;  // answers in a row without a good "result"
  bool replayed = false;
  uint64_t replay_entries = 0;
  for (;;) {
    api_param params[3] = {P_NUM("diffid", diff_id), P_BOOL("block", true),
                           P_STR("timeformat", "timestamp", 9)};
    uint64_t request_no = diff_requests_sent.fetch_add(1) + 1;
    if (!diffsock || !do_send_command(diffsock, API_CMD("diff"), params, 3, API_NO_PAYLOAD, 0)) {
      diff_reconnect(waitfds, replayed);
      continue;
    }
    if (hasdata(diffsock) == 0) {
      int ready = wait_answer(waitfds, &replayed, diff_id, replay_entries);
      if (ready == 1) {
        debug(D_WARNING, "diff got wake - reconnecting");
        drain_wakes(pipefd[0]);
        // Asked for by a waiting operation, not a failure of the service.
        backoff_reset(&diff_backoff);
        diff_reconnect(waitfds, replayed);
        continue;
      }
      if (ready != 0) {
        diff_reconnect(waitfds, replayed);
        continue;
      }
    }
    api_result* answer = get_result_timeout(diffsock, ANSWER_PAUSE_SEC);
    if (!answer) {
      diff_reconnect(waitfds, replayed);
      continue;
    }
    mount_status.last_change_answer = static_cast<int64_t>(time(nullptr));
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
    mount_status.diffid = diff_id;
    if (!replayed) replay_entries += entries->length;
    api_free_result(answer);
    backoff_reset(&diff_backoff);
  }
}
