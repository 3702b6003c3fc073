// The tree mirror's nodes: the two id tables, the root, each folder's child
// array, the name index behind path lookup, and the removal of files and
// whole subtrees.
//
// Invariants (all under treelock):
//  - A node in the tree stands in exactly one id table (folders or files) and
//    exactly once in its parent's children, at index child_slot; its parent
//    points at that folder. The root is in folders and has no parent.
//  - A node is in the name index exactly when its parent is not none. The
//    index maps (parent, name) to the node through a chain in name_next; it
//    holds duplicates, and among the nodes of one (parent, name) the lowest
//    child_slot is the one a linear scan of children would meet first. So a
//    lookup gives exactly the scan's answer without walking the folder.
//  - Removing a child moves the folder's last child into the hole, so the
//    order of children is arrival order disturbed by removals.
//  - Orphans (open files taken out of the tree) have no parent, stand in no
//    table and no index, and are freed by the release of their last open.
#include "tarn/tree/tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "lib/log/log.h"
#include "tarn/notify/notify.h"
#include "tarn/state/lock_order.h"

tarn_mutex treelock = TARN_MUTEX_RANKED(RANK_TREE, "treelock");
tarn_cond treecond = TARN_COND_INIT;
tree_node* folders[TREE_BUCKETS];
tree_node* files[TREE_BUCKETS];
tree_node* rootfolder;
uint32_t treesleep;
std::atomic<int> diffwakefd{-1};
std::atomic<void (*)(tree_node*)> release_pages_hook{nullptr};

static char root_name[] = "";

// ---- Name index ------------------------------------------------------------
// One open hash table for the whole tree, a power of two in size, doubled
// when it holds more nodes than buckets.
static tree_node** name_buckets GUARDED_BY(treelock);
static size_t name_bucket_count GUARDED_BY(treelock);
static size_t name_entries GUARDED_BY(treelock);

static uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

static uint64_t name_hash(const tree_node* parent, const char* s, size_t len) {
  uint64_t h = mix(reinterpret_cast<uintptr_t>(parent) ^ (len * 0x9e3779b97f4a7c15ull));
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    s += 8;
    len -= 8;
  }
  if (len) {
    uint64_t w = 0;
    memcpy(&w, s, len);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
  }
  return mix(h);
}

static bool name_is(const char* name, const char* s, size_t len) {
  return strncmp(name, s, len) == 0 && name[len] == '\0';
}

static void name_grow() REQUIRES(treelock) {
  size_t count = name_bucket_count ? name_bucket_count * 2 : 1024;
  tree_node** fresh = static_cast<tree_node**>(calloc(count, sizeof(tree_node*)));
  if (!fresh) {
    // Long chains are slower, never wrong.
    debug(D_CRITICAL, "out of memory growing the name index to %zu buckets", count);
    return;
  }
  for (size_t i = 0; i < name_bucket_count; i++) {
    tree_node* n = name_buckets[i];
    while (n) {
      tree_node* next = n->name_next;
      size_t b = name_hash(n->parent, n->name, strlen(n->name)) & (count - 1);
      n->name_next = fresh[b];
      fresh[b] = n;
      n = next;
    }
  }
  free(name_buckets);
  name_buckets = fresh;
  name_bucket_count = count;
}

// n->parent is set.
static void name_link(tree_node* n) REQUIRES(treelock) {
  if (name_entries >= name_bucket_count) name_grow();
  if (!name_buckets) abort();  // not even the first table could be made
  size_t b = name_hash(n->parent, n->name, strlen(n->name)) & (name_bucket_count - 1);
  n->name_next = name_buckets[b];
  name_buckets[b] = n;
  name_entries++;
}

static void name_unlink(tree_node* n) REQUIRES(treelock) {
  size_t b = name_hash(n->parent, n->name, strlen(n->name)) & (name_bucket_count - 1);
  for (tree_node** link = &name_buckets[b]; *link; link = &(*link)->name_next) {
    if (*link == n) {
      *link = n->name_next;
      n->name_next = nullptr;
      name_entries--;
      return;
    }
  }
}

// The child of folder named s[0..len) that a scan of children from index 0
// meets first; with want_folder only folders count. A node flagged removed
// (deleted on the service, not yet taken out by the change stream) is
// skipped: it must look gone at once, to path lookups as to listings.
static tree_node* find_child(const tree_node* folder, const char* s, size_t len, bool want_folder)
    REQUIRES(treelock) {
  if (folder->folder.child_count == 0 || !name_buckets) return nullptr;
  size_t b = name_hash(folder, s, len) & (name_bucket_count - 1);
  tree_node* best = nullptr;
  for (tree_node* n = name_buckets[b]; n; n = n->name_next) {
    if (n->parent != folder || n->removed || !name_is(n->name, s, len)) continue;
    if (want_folder && !n->is_folder) continue;
    if (!best || n->child_slot < best->child_slot) best = n;
  }
  return best;
}

tree_node* find_named_child(const tree_node* folder, const char* name, size_t len, const tree_node* other_than) {
  if (folder->folder.child_count == 0 || !name_buckets) return nullptr;
  size_t b = name_hash(folder, name, len) & (name_bucket_count - 1);
  tree_node* best = nullptr;
  for (tree_node* n = name_buckets[b]; n; n = n->name_next) {
    if (n == other_than || n->parent != folder || n->removed || !name_is(n->name, name, len)) continue;
    if (!best || n->child_slot < best->child_slot) best = n;
  }
  return best;
}

// ---- Id tables -------------------------------------------------------------

static void table_link(tree_node** table, tree_node* n) REQUIRES(treelock) {
  tree_node** slot = &table[n->id % TREE_BUCKETS];
  n->hash_next = *slot;
  n->hash_pprev = slot;
  if (*slot) (*slot)->hash_pprev = &n->hash_next;
  *slot = n;
}

static void table_unlink(tree_node* n) REQUIRES(treelock) {
  if (!n->hash_pprev) return;
  *n->hash_pprev = n->hash_next;
  if (n->hash_next) n->hash_next->hash_pprev = n->hash_pprev;
  n->hash_next = nullptr;
  n->hash_pprev = nullptr;
}

static tree_node* table_find(tree_node* const* table, uint64_t id) REQUIRES(treelock) {
  for (tree_node* n = table[id % TREE_BUCKETS]; n; n = n->hash_next)
    if (n->id == id) return n;
  return nullptr;
}

// The largest id ever linked into each table. Services hand out ids in
// increasing order, so a create mostly names an id above it, which is not
// in the table: the lookup that a create makes first (is the id known?)
// then costs nothing instead of a walk of a bucket that, in an account of
// 1,000,000 files, holds about 250 nodes.
static uint64_t max_folder_id GUARDED_BY(treelock) = 0;
static uint64_t max_file_id GUARDED_BY(treelock) = 0;

tree_node* find_folder(uint64_t id) { return id > max_folder_id ? nullptr : table_find(folders, id); }
tree_node* find_file(uint64_t id) { return id > max_file_id ? nullptr : table_find(files, id); }
// ---- The kernel's counts ------------------------------------------------------

// The counts of inode numbers the kernel holds whose nodes left the mirror.
static std::unordered_map<uint64_t, uint64_t>* const dropped_refs PT_GUARDED_BY(treelock) =
    new std::unordered_map<uint64_t, uint64_t>;

uint64_t node_ino(const tree_node* n) {
  if (n->is_folder) return n->id == 0 ? INO_ROOT : INO_TREE_BASE + 2 * n->id;
  return INO_TREE_BASE + 1 + 2 * n->id;
}

// Files that left the mirror while open, by number: fstat of a deleted or
// replaced file that is still open names it by number alone.
static std::unordered_map<uint64_t, tree_node*>* const orphans PT_GUARDED_BY(treelock) =
    new std::unordered_map<uint64_t, tree_node*>;

void orphan_file(tree_node* n) {
  n->orphaned = 1;
  n->parent = nullptr;
  (*orphans)[node_ino(n)] = n;
}

static void forget_orphan(tree_node* n) REQUIRES(treelock) {
  if (!n->orphaned || orphans->empty()) return;
  auto it = orphans->find(node_ino(n));
  if (it != orphans->end() && it->second == n) orphans->erase(it);
}

tree_node* node_of_ino(uint64_t ino) {
  if (ino == INO_ROOT) return rootfolder;
  if (ino < INO_TREE_BASE + 2) return nullptr;
  uint64_t id = (ino - INO_TREE_BASE) / 2;
  if ((ino - INO_TREE_BASE) % 2 == 0) return find_folder(id);
  if (tree_node* n = find_file(id)) return n;
  if (orphans->empty()) return nullptr;
  auto it = orphans->find(ino);
  return it == orphans->end() ? nullptr : it->second;
}

void kernel_ref(tree_node* n) { n->kernel_refs++; }

void kernel_forget(uint64_t ino, uint64_t nlookup) {
  if (ino == INO_ROOT) return;
  if (tree_node* n = node_of_ino(ino); n && !n->orphaned) {
    n->kernel_refs = n->kernel_refs > nlookup ? n->kernel_refs - nlookup : 0;
    return;
  }
  auto it = dropped_refs->find(ino);
  if (it == dropped_refs->end()) return;
  if (it->second > nlookup)
    it->second -= nlookup;
  else
    dropped_refs->erase(it);
}

bool kernel_knows(const tree_node* n) { return n == rootfolder || n->kernel_refs != 0; }

size_t kernel_dropped_count() { return dropped_refs->size(); }

void kernel_stale_node(const tree_node* n, bool pages) {
  if (kernel_knows(n)) notify_inode(node_ino(n), pages);
}

// The node leaves the mirror (freed, or kept as an orphan that no number
// finds): what the kernel still holds of it is counted by number.
static void drop_kernel_refs(tree_node* n) REQUIRES(treelock) {
  if (n->kernel_refs == 0 || n == rootfolder) return;
  (*dropped_refs)[node_ino(n)] += n->kernel_refs;
  n->kernel_refs = 0;
}

static void take_dropped_refs(tree_node* n) REQUIRES(treelock) {
  if (dropped_refs->empty()) return;
  auto it = dropped_refs->find(node_ino(n));
  if (it == dropped_refs->end()) return;
  n->kernel_refs += it->second;
  dropped_refs->erase(it);
}

static thread_local bool kernel_makes_change = false;

kernel_made_change::kernel_made_change() { kernel_makes_change = true; }
kernel_made_change::~kernel_made_change() { kernel_makes_change = false; }

// A name of folder changed (added, removed, renamed): the kernel's entry for
// it, positive or negative, and the folder's listing and attributes are
// stale, unless the kernel itself is making the change.
static void stale_name(const tree_node* folder, const char* name) REQUIRES(treelock) {
  if (!kernel_knows(folder) || kernel_makes_change) return;
  uint64_t ino = node_ino(folder);
  notify_entry(ino, name, strlen(name));
  notify_inode(ino, true);
}

void node_path(const tree_node* n, char* out, size_t cap) {
  if (cap == 0) return;
  const tree_node* chain[256];
  size_t depth = 0;
  for (const tree_node* c = n; c && c != rootfolder && depth < 256; c = c->parent) chain[depth++] = c;
  size_t len = 0;
  out[0] = '\0';
  if (depth == 0) {
    snprintf(out, cap, "/");
    return;
  }
  while (depth > 0 && len + 1 < cap) {
    int w = snprintf(out + len, cap - len, "/%s", chain[--depth]->name);
    if (w < 0) break;
    len += static_cast<size_t>(w);
  }
}

void link_folder(tree_node* n) {
  if (n->id > max_folder_id) max_folder_id = n->id;
  table_link(folders, n);
  take_dropped_refs(n);
}
void link_file(tree_node* n) {
  if (n->id > max_file_id) max_file_id = n->id;
  table_link(files, n);
  take_dropped_refs(n);
}

void make_rootfolder() {
  if (rootfolder) return;
  tree_node* r = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  if (!r) abort();
  r->name = root_name;
  r->is_folder = 1;
  link_folder(r);
  rootfolder = r;
}

// ---- Children --------------------------------------------------------------

bool reserve_child(tree_node* folder) {
  if (folder->folder.child_count < folder->folder.child_capacity) return true;
  uint32_t cap = folder->folder.child_capacity + 64;
  void* fresh = realloc(folder->folder.children, cap * sizeof(tree_node*));
  if (!fresh) {
    debug(D_CRITICAL, "out of memory growing folder %s to %u entries", folder->name, cap);
    return false;
  }
  folder->folder.children = static_cast<tree_node**>(fresh);
  folder->folder.child_capacity = cap;
  return true;
}

void add_child(tree_node* folder, tree_node* child) {
  if (!reserve_child(folder)) abort();  // callers reserve first
  uint32_t slot = folder->folder.child_count++;
  folder->folder.children[slot] = child;
  child->child_slot = slot;
  child->parent = folder;
  if (child->is_folder) folder->folder.subfolder_count++;
  name_link(child);
  stale_name(folder, child->name);
}

void remove_child(tree_node* folder, tree_node* child) {
  uint32_t slot = child->child_slot;
  // A node that is not this folder's child changes nothing, its counts
  // included.
  if (child->parent != folder || slot >= folder->folder.child_count ||
      folder->folder.children[slot] != child)
    return;
  stale_name(folder, child->name);
  name_unlink(child);
  uint32_t last = --folder->folder.child_count;
  if (slot != last) {
    tree_node* moved = folder->folder.children[last];
    folder->folder.children[slot] = moved;
    moved->child_slot = slot;
  }
  if (child->is_folder) folder->folder.subfolder_count--;
  child->parent = nullptr;
}

void set_node_name(tree_node* n, const char* name, size_t len) {
  if (n->name == root_name) return;  // the root keeps its empty name
  char* fresh = static_cast<char*>(malloc(len + 1));
  if (!fresh) {
    debug(D_CRITICAL, "out of memory renaming %s", n->name);
    return;
  }
  memcpy(fresh, name, len);
  fresh[len] = '\0';
  bool indexed = n->parent != nullptr;
  if (indexed) {
    stale_name(n->parent, n->name);
    name_unlink(n);
  }
  free(n->name);
  n->name = fresh;
  if (indexed) {
    name_link(n);
    stale_name(n->parent, n->name);
  }
}

// ---- Path lookup -----------------------------------------------------------

static tree_node* lookup_path(const char* path, size_t len) REQUIRES(treelock) {
  if (len == 0 || path[0] != '/') return nullptr;
  if (len == 1) return rootfolder;
  tree_node* cur = rootfolder;
  const char* p = path + 1;
  const char* end = path + len;
  for (;;) {
    const char* slash = static_cast<const char*>(memchr(p, '/', end - p));
    if (!slash) return find_child(cur, p, end - p, false);
    cur = find_child(cur, p, slash - p, true);
    if (!cur) return nullptr;
    p = slash + 1;
  }
}

tree_node* get_node_by_path(const char* path) {
  if (!path) return nullptr;
  return lookup_path(path, strlen(path));
}

tree_node* get_parent_folder(const char* path, const char** last) {
  const char* slash = strrchr(path, '/');
  if (!slash) {  // not an absolute path: nothing holds it
    *last = path;
    return nullptr;
  }
  *last = slash + 1;
  if (slash == path) return rootfolder;
  return lookup_path(path, slash - path);
}

// ---- Removal ---------------------------------------------------------------

void free_file_node(tree_node* n) {
  drop_kernel_refs(n);
  forget_orphan(n);
  if (void (*release)(tree_node*) = release_pages_hook.load()) release(n);
  free(n->name);
  free(n);
}

// Takes n out of its parent's name index (and, with detach, its children).
// Without detach the parent's array keeps its slot: the whole array is about
// to be freed with the parent.
static void leave_parent(tree_node* n, int detach) REQUIRES(treelock) {
  if (!n->parent) return;
  if (detach) remove_child(n->parent, n);
  if (n->parent) {  // not detached, or not found where it claims to stand
    name_unlink(n);
    n->parent = nullptr;
  }
}

void delete_file(tree_node* n, int detach) {
  leave_parent(n, detach);
  table_unlink(n);
  if (n->file.open_count != 0) {
    drop_kernel_refs(n);
    orphan_file(n);
    return;
  }
  free_file_node(n);
}

void delete_folder(tree_node* n, int detach) {
  if (n == rootfolder) return;  // the root lives as long as the process
  leave_parent(n, detach);
  for (uint32_t i = 0; i < n->folder.child_count; i++) {
    tree_node* c = n->folder.children[i];
    if (c->is_folder)
      delete_folder(c, 0);
    else
      delete_file(c, 0);
  }
  free(n->folder.children);
  table_unlink(n);
  drop_kernel_refs(n);
  free(n->name);
  free(n);
}

void print_tree_state() {
  tarn_lock_guard g(treelock);
  size_t nf = 0, nd = 0;
  for (int i = 0; i < TREE_BUCKETS; i++) {
    for (tree_node* n = folders[i]; n; n = n->hash_next) nd++;
    for (tree_node* n = files[i]; n; n = n->hash_next) nf++;
  }
  debug(D_NOTICE, "tree: %zu folders, %zu files, name index %zu/%zu, %u waiters", nd, nf,
        name_entries, name_bucket_count, treesleep);
}
