// The change-stream thread: long-polls "diff" on diffsock and applies each
// answer to the tree mirror, the main writer of the tree's structure (the
// other links the entries this mount creates, from the service's answer).
//
// diff_thread owns diffsock, its wake pipe and diff_id (the history
// position to ask from next). It holds no lock while it sends, waits, reads
// or reconnects; it applies a whole answer under one hold of treelock, so a
// FUSE thread never sees half an answer, and each handler runs with that hold
// (the handlers are marked REQUIRES and never take treelock themselves). After a create or modify event it broadcasts treecond when
// treesleep is not zero, which wakes operations waiting for their change;
// such a waiter that gives up its first wait writes a byte to diffwakefd, and
// the thread reconnects at its next wait. diff_id moves only after a whole
// answer has been applied and survives reconnections, so no change is lost
// or applied twice.
//
// The first replay of the history runs before the mount exists
// (diff_first_replay, on the main thread): it asks without "block" until an
// answer brings nothing, so the mount's first answers come from the whole
// tree; diff_thread goes on from there. The status view shows the stream as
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
// would shadow that node in the id table (the root's id 0 among them): it is
// skipped, unless the node is one this mount created and linked from the
// service's answer, which the entry confirms (updates in place). A size
// beyond what a file offset can express would show as a negative one: it is
// skipped.
#include <climits>
#include <cstdarg>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/binapi/result_codes.h"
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

// Whether a create of n's id (n not none) would shadow it: true, logged,
// unless n is this mount's own create waiting for this confirmation.
static bool shadows(const tree_node* n, const char* func) REQUIRES(treelock) {
  if (n->unconfirmed) return false;
  debug_as(func, D_WARNING, "%s %llu is already in the mirror, entry skipped", n->is_folder ? "folder" : "file",
           (unsigned long long)n->id);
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

static tree_node* new_node(const char* name, size_t len, uint8_t is_folder) REQUIRES(treelock) {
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

// ---- One entry per name ------------------------------------------------------
// A service that gives two entries of one folder the same name would have
// them listed twice and the second unreachable. Each arrival of a node at a
// (folder, name) that another node holds is noted; once the answer is
// applied, a node that still shares its name is logged and leaves the
// mirror, and its id is remembered as unusable, so that its later changes
// are skipped too. Within one answer a node may pass through a name that
// another leaves later in the same answer (a swap replayed): no clash.
struct name_clash {
  uint64_t id;
  uint8_t is_folder;
};
static std::vector<name_clash>* const name_clashes PT_GUARDED_BY(treelock) = new std::vector<name_clash>;

// Notes n when another node of its folder has its name.
static void note_name_use(const tree_node* n) REQUIRES(treelock) {
  if (!n->parent) return;
  if (find_named_child(n->parent, n->name, strlen(n->name), n)) name_clashes->push_back({n->id, n->is_folder});
}

static void settle_name_clashes() REQUIRES(treelock) {
  std::vector<name_clash> clashes;
  clashes.swap(*name_clashes);
  for (const name_clash& c : clashes) {
    tree_node* n = c.is_folder ? find_folder(c.id) : find_file(c.id);
    if (!n || !n->parent || n == rootfolder || n->removed) continue;
    tree_node* holder = find_named_child(n->parent, n->name, strlen(n->name), n);
    if (!holder) continue;
    debug_as("diff_thread", D_WARNING,
             "%s %llu has the name of %s %llu in folder %llu (\"%.64s\"), left out",
             n->is_folder ? "folder" : "file", (unsigned long long)n->id, holder->is_folder ? "folder" : "file",
             (unsigned long long)holder->id, (unsigned long long)n->parent->id, n->name);
    unusable_ids(n->is_folder)->insert(n->id);
    if (n->is_folder)
      delete_folder(n, 1);
    else
      delete_file(n, 1);
  }
}

// ---- Moves this mount made ------------------------------------------------------
// After a rename of this mount is applied from the service's answer, the
// answers to "diff" requests sent before it may bring older names and
// folders of the node: they are kept back (the last one of them) until the
// stream brings the move itself (an entry naming the node's name and folder
// as they are), after which entries apply as usual, or until an answer to a
// request numbered `fence` or later is applied.
struct move_hold {
  uint64_t fence;
  bool pending;
  bool has_name;
  bool has_parent;
  std::string name;
  uint64_t parent;
  uint64_t time;
};
static std::unordered_map<uint64_t, move_hold>* const folder_holds PT_GUARDED_BY(treelock) =
    new std::unordered_map<uint64_t, move_hold>;
static std::unordered_map<uint64_t, move_hold>* const file_holds PT_GUARDED_BY(treelock) =
    new std::unordered_map<uint64_t, move_hold>;

static std::unordered_map<uint64_t, move_hold>* move_holds(bool folder) REQUIRES(treelock) {
  return folder ? folder_holds : file_holds;
}

// Gives n the name[0..len) (when name) and moves it to folder pid (when
// has_pid), as the service says it is now.
static void apply_move(tree_node* n, const char* name, size_t len, bool has_pid, uint64_t pid, const char* fn,
                       const char* nomove, uint64_t time) REQUIRES(treelock) {
  // The root is neither renamed nor moved.
  if (name && n != rootfolder && (strlen(n->name) != len || memcmp(n->name, name, len) != 0))
    set_node_name(n, name, len);
  if (!has_pid || !n->parent || pid == n->parent->id) {
    note_name_use(n);
    wake_waiters();
    return;
  }
  tree_node* newp = find_folder(pid);
  if (!newp) {
    debug_as(fn, D_WARNING, "%s", nomove);
    note_name_use(n);
    return;
  }
  if (n->is_folder && inside(newp, n)) {
    // Would cut the subtree off the root and make it its own ancestor.
    debug_as(fn, D_WARNING, "modify folder out - into its own subtree");
    note_name_use(n);
    return;
  }
  if (!reserve_child(newp)) return;
  move_node(n, newp, time);
  note_name_use(n);
  wake_waiters();
}

static uint64_t diff_applying_now() REQUIRES(treelock);

// The name ("name", logged when missing) and folder ("parentfolderid") of a
// node's metadata: renames it and moves it when they changed. The folder is
// looked up under the handler's name fn; nomove is its warning when the new
// folder is not in the mirror.
static void rename_and_move(tree_node* n, const api_result* meta, const char* fn, const char* nomove,
                            uint64_t time) REQUIRES(treelock) {
  const api_result* name = str_key(meta, "name", fn);
  uint64_t pid = 0;
  bool has_pid = num_key(meta, "parentfolderid", fn, &pid);
  auto* holds = move_holds(n->is_folder);
  auto it = holds->find(n->id);
  if (it != holds->end() && diff_applying_now() < it->second.fence) {
    move_hold& h = it->second;
    bool same_name = !name || (strlen(n->name) == name->length && memcmp(n->name, name->value.str, name->length) == 0);
    if (same_name && (!has_pid || !n->parent || pid == n->parent->id)) {
      // The move itself: what follows it is newer, and what was kept back
      // older.
      holds->erase(it);
      wake_waiters();
      return;
    }
    h.pending = true;
    h.has_name = name != nullptr;
    if (name) h.name.assign(name->value.str, name->length);
    h.has_parent = has_pid;
    h.parent = pid;
    h.time = time;
    wake_waiters();
    return;
  }
  apply_move(n, name ? name->value.str : nullptr, name ? name->length : 0, has_pid, pid, fn, nomove, time);
}

// Numbers of the "diff" requests: sent so far (change-stream thread only
// writes it), and the one whose answer is being applied.
static std::atomic<uint64_t> diff_requests_sent{0};
static uint64_t diff_applying GUARDED_BY(treelock) = 0;
static uint64_t diff_applying_now() { return diff_applying; }

// Lowers the move holds that the answer to request `applying` passes: the
// last name and folder kept back of each node is applied.
static void end_move_holds(uint64_t applying) REQUIRES(treelock) {
  for (bool folder : {true, false}) {
    auto* holds = move_holds(folder);
    for (auto it = holds->begin(); it != holds->end();) {
      if (it->second.fence > applying) {
        ++it;
        continue;
      }
      move_hold h = std::move(it->second);
      uint64_t id = it->first;
      it = holds->erase(it);
      tree_node* n = folder ? find_folder(id) : find_file(id);
      if (!n || !h.pending) continue;
      apply_move(n, h.has_name ? h.name.data() : nullptr, h.name.size(), h.has_parent, h.parent,
                 folder ? "diff_modifyfile_folder" : "diff_modifyfile_file",
                 folder ? "modify folder out - no parent" : "modify file out - no parent?!?", h.time);
    }
  }
}

// The service's size and modification time of file n as the stream reports
// them. While this mount's own change of the file is in progress, or its
// fence is up, the node keeps this mount's values and the stream's wait.
static void set_remote_state(tree_node* n, uint64_t size, uint64_t modified) REQUIRES(treelock) {
  n->file.remote_size = size;
  n->file.remote_modified = modified;
  bool fenced = n->file.local_fence != 0 && diff_applying < n->file.local_fence;
  if (n->file.local_busy == 0 && !fenced) {
    if (n->file.size != size || n->modified != modified) kernel_stale_node(n, false);
    n->file.size = size;
    n->modified = modified;
    n->file.has_pending = 0;
  } else {
    n->file.has_pending = 1;
  }
}

// ---- Reading the whole tree again ----------------------------------------------
// When the service has compacted the history past the stream's position, the
// stream reads the history again from 0 (a snapshot of the tree, then what
// came after) into the mirror as it is: every create entry then updates the
// node of its id, or makes it, and marks it seen in this round; once the
// replay reaches the head, the nodes no entry named are gone at the service
// and leave the mirror. Nodes keep their identity, so open handles and
// cached pages stay with their files, and no entry that still exists goes
// missing in between.
static uint32_t resync_round GUARDED_BY(treelock) = 0;  // marks of the round in progress, or the last
static bool resyncing GUARDED_BY(treelock) = false;

// Makes a node and links it under parent (whose room is reserved) and into
// its table; parent's time becomes parent_time. None when memory is short.
static tree_node* link_new(tree_node* parent, const char* name, size_t len, uint8_t is_folder, uint64_t id,
                           uint64_t created, uint64_t modified, uint64_t parent_time) REQUIRES(treelock) {
  tree_node* n = new_node(name, len, is_folder);
  if (!n) return nullptr;
  n->created = created;
  n->modified = modified;
  n->id = id;
  n->seen = resync_round;
  if (!is_folder) n->file.remote_modified = modified;
  add_child(parent, n);
  parent->modified = parent_time;
  if (is_folder)
    link_folder(n);
  else
    link_file(n);
  note_name_use(n);
  wake_waiters();
  return n;
}

// A node renamed by its entry to what no local folder can show leaves the
// mirror (its id is remembered as unusable). True when it did.
static bool leaves_for_its_name(tree_node* n, const api_result* meta, const char* fn, uint64_t time)
    REQUIRES(treelock) {
  const api_result* name = str_key(meta, "name", fn, false);
  if (!name || n == rootfolder || usable_name(name)) return false;
  mark_unusable(n->is_folder, n->id, name, fn);
  if (n->parent) n->parent->modified = time;
  if (n->is_folder)
    delete_folder(n, 1);
  else
    delete_file(n, 1);
  return true;
}

// ---- Handlers --------------------------------------------------------------
// A create event for the id of an entry this mount created (linked at once
// from the service's answer, Entries this mount created) confirms that node:
// it is updated in place, as a modify event would, so the id stands in the
// mirror once whichever came first.

static void diff_create_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  static const char fn[] = "diff_create_folder";
  const api_result* name = str_key(meta, "name", fn);
  uint64_t created = 0, modified = 0, id = 0, pid = 0;
  bool ok = num_key(meta, "created", fn, &created);
  ok = num_key(meta, "modified", fn, &modified) && ok;
  ok = num_key(meta, "folderid", fn, &id) && ok;
  ok = num_key(meta, "parentfolderid", fn, &pid) && ok;
  if (!name || !ok || skipped_id(true, id, fn)) return;
  if (tree_node* n = find_folder(id)) {
    if ((!resyncing && shadows(n, fn)) || leaves_for_its_name(n, meta, fn, time)) return;
    n->unconfirmed = 0;
    n->seen = resync_round;
    n->created = created;
    n->modified = modified;
    kernel_stale_node(n, false);
    if (n->parent) {
      n->parent->modified = time;
      kernel_stale_node(n->parent, false);
    }
    rename_and_move(n, meta, fn, "modify folder out - no parent", time);
    return;
  }
  if (!usable_name(name)) {
    mark_unusable(true, id, name, fn);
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
  if (!ok || skipped_id(false, id, fn) || !size_in_range(size, id, fn)) return;
  // The file it replaces is gone at the service, whatever becomes of this one.
  replace_deleted(meta, time);
  if (tree_node* n = find_file(id)) {
    if ((!resyncing && shadows(n, fn)) || leaves_for_its_name(n, meta, fn, time)) return;
    n->unconfirmed = 0;
    n->seen = resync_round;
    n->created = created;
    set_remote_state(n, size, modified);
    if (n->file.hash != hash) kernel_stale_node(n, true);
    n->file.hash = hash;
    if (n->parent) {
      n->parent->modified = time;
      kernel_stale_node(n->parent, false);
    }
    rename_and_move(n, meta, fn, "modify file out - no parent?!?", time);
    return;
  }
  if (!usable_name(name)) {
    mark_unusable(false, id, name, fn);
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
  // The kernel may hold bytes of the failed change.
  kernel_stale_node(n, true);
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
      kernel_stale_node(n, false);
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
  if (!ok || skipped_id(false, id, fn) || !size_in_range(size, id, fn)) return;
  replace_deleted(meta, time);
  tree_node* n = find_file(id);
  if (!n) {
    wake_waiters();
    return;
  }
  if (leaves_for_its_name(n, meta, fn, time)) return;
  n->created = created;
  set_remote_state(n, size, modified);
  if (n->file.hash != hash) kernel_stale_node(n, true);
  n->file.hash = hash;
  rename_and_move(n, meta, fn, "modify file out - no parent?!?", time);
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
  if (leaves_for_its_name(n, meta, fn, time)) return;
  uint64_t v;
  if (num_key(meta, "created", fn, &v)) n->created = v;
  if (num_key(meta, "modified", fn, &v)) n->modified = v;
  kernel_stale_node(n, false);
  rename_and_move(n, meta, fn, "modify folder out - no parent", time);
}

static void diff_delete_folder(const api_result* meta, uint64_t time) REQUIRES(treelock) {
  uint64_t id;
  if (!num_key(meta, "folderid", "diff_delete_folder", &id)) return;
  note_gone(id, 1);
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
  if (n)
    remove_file(n, time);
  else
    note_gone(id, 0);
}

// ---- Entries this mount created ----------------------------------------------

tree_node* take_created_file(uint64_t parent_id, const char* name, uint64_t id, uint64_t now) {
  if (tree_node* n = find_file(id)) return n;  // the stream's entry came first
  tree_node* parent = is_gone(id, 0) ? nullptr : find_folder(parent_id);
  if (parent && reserve_child(parent)) {
    tree_node* n = link_new(parent, name, strlen(name), 0, id, now, now, now);
    if (n) n->unconfirmed = 1;
    return n;
  }
  // Gone again before this mount heard of it: the handle still works, on a
  // node that is in no folder.
  tree_node* n = new_node(name, strlen(name), 0);
  if (!n) return nullptr;
  n->created = now;
  n->modified = now;
  n->id = id;
  orphan_file(n);
  return n;
}

tree_node* take_created_folder(uint64_t parent_id, const char* name, uint64_t id, uint64_t created,
                               uint64_t modified) {
  if (tree_node* n = find_folder(id)) return n;
  if (is_gone(id, 1)) return nullptr;
  tree_node* parent = find_folder(parent_id);
  if (!parent || !reserve_child(parent)) return nullptr;
  tree_node* n = link_new(parent, name, strlen(name), 1, id, created, modified, modified);
  if (n) n->unconfirmed = 1;
  return n;
}

void take_renamed(tree_node* n, tree_node* newp, const char* name, uint64_t now) {
  size_t len = strlen(name);
  if (n == rootfolder || !n->parent || (n->is_folder && inside(newp, n))) return;
  // Already there: the stream brought the move before its answer came, so
  // every entry from here on is newer than the move and nothing is held
  // back (a hold would wait for a move entry that has come already, and
  // keep another device's next rename of the entry out of the mirror).
  bool brought = n->parent == newp && strcmp(n->name, name) == 0;
  // What held the name is what the service replaced.
  if (tree_node* old = find_named_child(newp, name, len, n)) {
    // The service replaces only its like, and never a folder around n.
    if (old->is_folder != n->is_folder || old == rootfolder || inside(n, old)) return;
    newp->modified = now;
    note_gone(old->id, old->is_folder);
    if (old->is_folder)
      delete_folder(old, 1);
    else
      delete_file(old, 1);
  }
  if (n->parent != newp && !reserve_child(newp)) return;
  n->parent->modified = now;
  apply_move(n, name, len, true, newp->id, "fs_rename", "rename - no folder", now);
  newp->modified = now;
  if (brought) return;
  // Entries of the stream already on their way may be older than this.
  move_hold& h = (*move_holds(n->is_folder))[n->id];
  h = move_hold{};
  h.fence = diff_requests_sent.load() + 1;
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

void apply_entries(const api_result* entries) {
  for (uint32_t i = 0; i < entries->length; i++) process_diff(entries->value.array[i]);
  if (!resyncing) settle_name_clashes();
}

// ---- The thread ------------------------------------------------------------

// Once an answer has begun, each pause within it is at most this long.
static const unsigned long ANSWER_PAUSE_SEC = 15;

// The change stream's pauses, touched only by the thread that runs the
// stream: before each attempt to connect again, and before asking again
// after an answer that did not move the position on (refused, compacted
// away, unusable, or one that leaves the position where it was or moves it
// back). They grow like the data connection's (reconnect_backoff) and start
// over once an answer moves the position on, or when a waiting operation
// asks for a new poll. A service that never moves the position on is asked
// a few times a minute, not thousands of times a second.
static reconnect_backoff diff_backoff;

static void pause_before_asking_again() { sleep_ms(backoff_next_pause(&diff_backoff)); }

// A held poll quiet for this long is checked (stream_check): three times
// stall_ms, 30 seconds by default.
static uint64_t quiet_ms() { return 3 * fs_settings.stall_ms.load(); }

// The first replay gives up, and the start with it, once this long has
// passed without an answer that moved the position on: six times stall_ms,
// 60 seconds by default.
static uint64_t replay_stuck_ms() { return 6 * fs_settings.stall_ms.load(); }

// On the daemon's clock, like every time-out.
static int64_t monotonic_ms() { return static_cast<int64_t>(tarn_now_ms()); }

// The change-stream connection's state, used by one thread at a time: by
// the first replay on the main thread before the mount exists, then by
// diff_thread, which fs_init starts after it.
static int wake_pipe[2] = {-1, -1};
static int waitfds[2] = {-1, -1};  // diffsock's socket, the wake pipe's read end
static uint64_t diff_id = 0;       // the history position to ask from next
static bool first_replay_active = false;  // for the status shown while it runs
static int64_t replay_progress_at = 0;    // first replay: when the position last moved on
static char replay_trouble[160];          // first replay: what the last attempt met

// Notes what kept the first replay from moving on, for the start's message.
static void note_trouble(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note_trouble(const char* fmt, ...) {
  if (!first_replay_active) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(replay_trouble, sizeof replay_trouble, fmt, ap);
  va_end(ap);
}

// Whether the first replay has gone too long without moving on.
static bool replay_stuck() {
  return first_replay_active && monotonic_ms() - replay_progress_at > static_cast<int64_t>(replay_stuck_ms());
}

// The token is refused: no connection will come. Before the mount exists
// the start ends here; afterwards the mount ends through its session.
[[noreturn]] static void stream_login_refused() {
  debug_as("diff_thread", D_ERROR, "diff thread - failed to reconnect, quitting!");
  if (first_replay_active) fputs("mount.tarn: the service refused the login of the change stream\n", stderr);
  end_mount(1);
  for (;;) pause();  // end_mount returns only on a thread of the session
}

// Replaces diffsock with a new logged-in connection: attempts spaced by
// diff_backoff, each bounded (connect limit, login_wait_secs). A login that
// gets no answer is tried again on a new connection: a "diff" on a
// connection that is not logged in would only be refused for good. Ends the
// mount when the service refuses the token. False only during the first
// replay, once it has gone too long without moving on (replay_stuck).
static bool diff_reconnect(int* waitfds, bool replayed) {
  debug_as("diff_thread", D_WARNING, "diff thread - reconnecting");
  mount_status.change_stream = STREAM_RECONNECTING;
  send_event_message(0, 2, nullptr);
  if (diffsock) api_close(diffsock);
  diffsock = nullptr;
  waitfds[0] = -1;
  for (;;) {
    if (replay_stuck()) return false;
    sleep_ms(backoff_next_pause(&diff_backoff));
    api_socket* s;
    login_outcome o = connect_and_login(&s, "diff_thread");
    if (o == LOGIN_NO_CONNECT) {
      note_trouble("no connection to the service");
      continue;
    }
    if (o == LOGIN_NO_ANSWER) {
      debug_as("diff_thread", D_WARNING, "diff thread - no answer to the login");
      note_trouble("no answer to the login");
      continue;
    }
    if (o == LOGIN_REFUSED) stream_login_refused();
    diffsock = s;
    waitfds[0] = s->fd;
    mount_status.reconnections++;
    mount_status.change_stream = replayed ? STREAM_UP : STREAM_REPLAYING;
    send_event_message(0, 3, nullptr);
    return true;
  }
}

// A held poll that stayed quiet for quiet_ms() may sit on a connection that
// is gone without a sign: a network that went away drops every packet, a
// service that stopped reads nothing, and neither closes the connection.
// The service answers nothing else on it while it holds the poll, so the
// check is a new connection that logs in; it takes the old one's place, and
// the poll is asked again there from the same position, so nothing is lost
// or applied twice. Only when no new connection can be made and logged in
// is the stream lost. Costs one connection and login per quiet period.
static bool stream_check() {
  api_socket* s;
  login_outcome o = connect_and_login(&s, "diff_thread");
  if (o == LOGIN_REFUSED) stream_login_refused();
  if (o != LOGIN_OK) return false;
  if (diffsock) api_close(diffsock);
  diffsock = s;
  waitfds[0] = s->fd;
  return true;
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

// Makes the wake pipe once; false when it cannot be made.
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
    note_trouble("the request could not be sent");
    diff_reconnect(waitfds, !first_replay_active);
    return false;
  }
  return true;
}

// Waits for the answer to the request sent last (or for the wake pipe) and
// checks it: the answer, with its entries and the position to ask from next,
// or none when the connection was replaced or checked, or the answer was
// unusable (the same position is asked again, after a pause when the
// service answered).
static api_result* diff_receive(const api_result** entries, uint64_t* next_id, bool* compacted) {
  *compacted = false;
  if (hasdata(diffsock) == 0) {
    // A held request waits as long as the history brings nothing, and is
    // checked after a quiet period; one asked without "block" is answered
    // at once, so the first replay gives a silent service the time of a
    // stall before it connects again.
    uint64_t ms = first_replay_active ? fs_settings.stall_ms.load() : quiet_ms();
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    int ready = ready_read(2, waitfds, &limit);
    if (ready == 1) {
      debug_as("diff_thread", D_WARNING, "diff got wake - reconnecting");
      drain_wakes(wake_pipe[0]);
      // Asked for by a waiting operation, not a failure of the service.
      backoff_reset(&diff_backoff);
      diff_reconnect(waitfds, !first_replay_active);
      return nullptr;
    }
    if (ready != 0 && first_replay_active) {
      debug_as("diff_thread", D_WARNING, "diff thread - no answer during the first replay");
      note_trouble("no answer");
      diff_reconnect(waitfds, false);
      return nullptr;
    }
    if (ready != 0) {
      if (!stream_check()) {
        debug_as("diff_thread", D_WARNING,
                 "diff thread - quiet for %llu ms and no new connection logs in: the stream is lost",
                 (unsigned long long)ms);
        diff_reconnect(waitfds, true);
      }
      return nullptr;
    }
  }
  api_result* answer = get_result_timeout(diffsock, ANSWER_PAUSE_SEC);
  if (!answer) {
    note_trouble("no usable answer");
    diff_reconnect(waitfds, !first_replay_active);
    return nullptr;
  }
  mount_status.last_change_answer = static_cast<int64_t>(time(nullptr));
  const api_result* res = find_res_at(answer, "result", "tarn", "diff_thread", __LINE__);
  if (res && res->type == API_NUMBER && res->value.num == RC_DIFF_COMPACTED) {
    note_trouble("position %llu answered as compacted away (2011)", (unsigned long long)diff_id);
    api_free_result(answer);
    *compacted = true;
    return nullptr;
  }
  if (!res || res->type != API_NUMBER || res->value.num != 0) {
    if (res && res->type == API_NUMBER)
      note_trouble("answered %llu", (unsigned long long)res->value.num);
    else
      note_trouble("an answer without a result");
    api_free_result(answer);
    // The same request again: at once the first time, then after the
    // growing pauses.
    pause_before_asking_again();
    return nullptr;
  }
  *entries = find_res_at(answer, "entries", "tarn", "diff_thread", __LINE__);
  bool have_next = num_key(answer, "diffid", "diff_thread", next_id);
  if (!*entries || (*entries)->type != API_ARRAY || !have_next) {
    // Applying part of it, or moving on without it, would lose or repeat
    // changes: ask again from the same place, without hammering the service.
    note_trouble("an answer without its entries or position");
    api_free_result(answer);
    pause_before_asking_again();
    return nullptr;
  }
  // Changes always move the position on: entries that leave it where it
  // was, or a position behind the one asked from, would be applied again
  // with every answer.
  if (*next_id < diff_id || (*next_id == diff_id && (*entries)->length > 0)) {
    debug_as("diff_thread", D_WARNING,
             "change stream: an answer of %u entries from position %llu gives position %llu; not applied, asked "
             "again after a pause",
             (unsigned)(*entries)->length, (unsigned long long)diff_id, (unsigned long long)*next_id);
    note_trouble("answers of %u entries leave the position at %llu", (unsigned)(*entries)->length,
                 (unsigned long long)diff_id);
    api_free_result(answer);
    pause_before_asking_again();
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
    end_move_holds(request_no);
    apply_entries(entries);
  }
  bool moved = next_id != diff_id;
  diff_id = next_id;
  mount_status.diffid = diff_id;
  if (moved) {
    backoff_reset(&diff_backoff);
    replay_progress_at = monotonic_ms();
  }
}

// Marks every node below folder that the round in progress has not seen.
static void collect_unseen(tree_node* folder, uint32_t round, std::vector<tree_node*>* out)
    REQUIRES(treelock) {
  for (uint32_t i = 0; i < folder->folder.child_count; i++) {
    tree_node* c = folder->folder.children[i];
    if (c->seen != round)
      out->push_back(c);  // its subtree goes with it
    else if (c->is_folder)
      collect_unseen(c, round, out);
  }
}

static void start_resync(uint64_t from) {
  debug_as("diff_thread", D_WARNING,
           "change stream: position %llu was compacted away at the service; reading the whole tree again",
           (unsigned long long)from);
  tarn_lock_guard g(treelock);
  resync_round++;
  resyncing = true;
  rootfolder->seen = resync_round;
  diff_id = 0;
}

// The round has reached the head: what no entry named is gone.
static void end_resync() {
  tarn_lock_guard g(treelock);
  std::vector<tree_node*> gone;
  collect_unseen(rootfolder, resync_round, &gone);
  for (tree_node* n : gone) {
    note_gone(n->id, n->is_folder);
    if (n->parent) n->parent->modified = static_cast<uint64_t>(time(nullptr));
    if (n->is_folder)
      delete_folder(n, 1);
    else
      delete_file(n, 1);
  }
  resyncing = false;
  settle_name_clashes();
  debug_as("diff_thread", D_NOTICE, "change stream: the whole tree is read again (%zu entries gone)", gone.size());
}

// Asks without "block" until an answer brings nothing, so that everything
// the history held when it was asked for is applied; a position compacted
// away meanwhile starts a round of reading the whole tree again, which ends
// here too. The next request goes out before an answer is applied, so that
// the service prepares it meanwhile. The number of entries applied in
// *applied. False when the first replay gives up (replay_stuck); the replay
// of a running mount goes on until it reaches the head.
static bool replay_to_head(uint64_t* applied) {
  *applied = 0;
  uint64_t request_no = 0;
  bool asked = false;
  for (;;) {
    if (replay_stuck()) return false;
    if (!asked && !diff_send(diff_id, false, &request_no)) continue;
    asked = false;
    const api_result* entries;
    uint64_t next_id;
    bool compacted;
    api_result* answer = diff_receive(&entries, &next_id, &compacted);
    if (compacted) {
      start_resync(diff_id);
      pause_before_asking_again();
    }
    if (!answer) continue;
    if (entries->length == 0) {
      api_free_result(answer);
      break;
    }
    uint64_t applying = request_no;
    asked = diff_send(next_id, false, &request_no);
    diff_apply(entries, next_id, applying);
    *applied += entries->length;
    api_free_result(answer);
  }
  bool was_resyncing;
  {
    tarn_lock_guard g(treelock);
    was_resyncing = resyncing;
  }
  if (was_resyncing) end_resync();
  return true;
}

bool diff_first_replay() {
  if (!stream_setup()) return false;
  first_replay_active = true;
  replay_progress_at = monotonic_ms();
  snprintf(replay_trouble, sizeof replay_trouble, "no answer");
  mount_status.change_stream = STREAM_REPLAYING;
  uint64_t replayed = 0;
  bool done = replay_to_head(&replayed);
  first_replay_active = false;
  if (!done) {
    unsigned long long secs = (monotonic_ms() - replay_progress_at) / 1000;
    debug_as("diff_thread", D_ERROR,
             "change stream: the first replay did not move on from position %llu in %llu s (%s); giving up",
             (unsigned long long)diff_id, secs, replay_trouble);
    fprintf(stderr,
            "mount.tarn: the service's change history does not advance: nothing moved on from position %llu "
            "in %llu seconds (%s)\n",
            (unsigned long long)diff_id, secs, replay_trouble);
    return false;
  }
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
    bool compacted;
    api_result* answer = diff_receive(&entries, &next_id, &compacted);
    if (compacted) {
      start_resync(diff_id);
      pause_before_asking_again();
      uint64_t replayed;
      replay_to_head(&replayed);
      continue;
    }
    if (!answer) continue;
    if (entries->length == 0 && next_id == diff_id) {
      // A held poll answered with nothing new: asked again, after a pause
      // if it keeps happening.
      api_free_result(answer);
      pause_before_asking_again();
      continue;
    }
    diff_apply(entries, next_id, request_no);
    api_free_result(answer);
  }
}
