// The remote tree mirror: folder and file nodes in two id tables, path lookup
// through a per-folder name index, removal of nodes and subtrees, and the
// change-stream thread (diff_thread), which writes the tree's structure; the
// only other writer links the entries this mount creates from the service's
// answer. Share notifications of the change stream become event records.
//
// Everything here but the file nodes' page lists is guarded by treelock, a
// plain lock: what runs under it is marked REQUIRES and never takes it again.
// Its place among the daemon's locks: tarn/state/lock_order.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"

struct cache_page;
struct data_lane;
struct page_index;

#define TREE_BUCKETS 4099

extern tarn_mutex treelock;
extern tarn_mutex pageslock;  // the page cache's (tarn/cache/cache.h)

// Every field but a file's page list is guarded by treelock; the page list
// and its index are the page cache's, guarded by pageslock.
struct tree_node {
  tree_node* hash_next GUARDED_BY(treelock);    // next node in the same id bucket
  tree_node** hash_pprev GUARDED_BY(treelock);  // the link that points at this node
  tree_node* parent GUARDED_BY(treelock);       // none for the root and for orphans
  char* name GUARDED_BY(treelock) PT_GUARDED_BY(treelock);  // owned; the root's is a static ""
  uint64_t created GUARDED_BY(treelock);
  uint64_t modified GUARDED_BY(treelock);
  uint64_t id GUARDED_BY(treelock);
  union {
    struct {
      // Entries in arrival order, holes filled by the last.
      tree_node** children GUARDED_BY(treelock) PT_GUARDED_BY(treelock);
      uint32_t child_count GUARDED_BY(treelock);
      uint32_t child_capacity GUARDED_BY(treelock);  // grows by 64
      uint32_t subfolder_count GUARDED_BY(treelock);
    } folder;
    struct {
      uint64_t size GUARDED_BY(treelock);
      uint64_t hash GUARDED_BY(treelock);
      cache_page* pages GUARDED_BY(pageslock) PT_GUARDED_BY(pageslock);
      // The cache's index of the pages by page number.
      page_index* pindex GUARDED_BY(pageslock) PT_GUARDED_BY(pageslock);
      // What the kernel's page cache may hold of the file (the page
      // cache's): pages read while the content hash was kernel_hash, unless
      // kernel_dirty says that a local change or a read that served older
      // content came since. An open lets the kernel keep its pages only
      // when they are clean and of the file's current hash.
      uint64_t kernel_hash GUARDED_BY(pageslock);
      uint8_t kernel_dirty GUARDED_BY(pageslock);
      uint32_t open_count GUARDED_BY(treelock);
      // While open: the data connection every open record of the file
      // uses, so that its requests keep one connection's order.
      data_lane* lane GUARDED_BY(treelock);
      // This mount's own changes in progress: open handles that wrote or
      // truncated and writes/truncates not yet answered. While nonzero the
      // change stream leaves size and modified alone (it may report an
      // older state): they are what this mount made them.
      uint32_t local_busy GUARDED_BY(treelock);
      // The size and modification time the change stream reported last,
      // and whether it reported them while a local change kept them off the
      // node (has_pending).
      uint64_t remote_size GUARDED_BY(treelock);
      uint64_t remote_modified GUARDED_BY(treelock);
      // After a local change ends, the stream may still bring its own older
      // entries: values of answers to "diff" requests numbered below
      // local_fence are kept back too, and the last of them is applied once
      // an answer to a later request is applied.
      uint64_t local_fence GUARDED_BY(treelock);
      uint8_t has_pending GUARDED_BY(treelock);
    } file;
  };
  // Name index: chain of nodes whose (parent, name) hash to the same bucket,
  // and the node's slot in its parent's children.
  tree_node* name_next GUARDED_BY(treelock);
  uint32_t child_slot GUARDED_BY(treelock);
  uint8_t is_folder GUARDED_BY(treelock);
  uint8_t orphaned GUARDED_BY(treelock);
  // Deleted on the service by this mount: hidden from listings and path
  // lookups until the change stream takes the node out.
  uint8_t removed GUARDED_BY(treelock);
  // Created by this mount and linked from the service's answer: the change
  // stream's create entry for its id confirms it (instead of being skipped
  // as one that would shadow a node of the same id).
  uint8_t unconfirmed GUARDED_BY(treelock);
  // The round of reading the whole tree again whose entries named this node
  // last (see diff.cc): one the round in progress has not named at its end
  // is gone at the service.
  uint32_t seen GUARDED_BY(treelock);
  // The kernel's lookup count of the node's inode: raised by every entry
  // the kernel was handed (lookup, create, mkdir, a listing with
  // attributes), lowered by its forgets. While nonzero the kernel may keep
  // names under the folder and the node's attributes and pages, so changes
  // of them are sent to it as invalidations.
  uint64_t kernel_refs GUARDED_BY(treelock);
};

// ---- Guarded by treelock --------------------------------------------------
extern tarn_cond treecond;   // broadcast after create/modify while treesleep
extern tree_node* folders[TREE_BUCKETS] GUARDED_BY(treelock);
extern tree_node* files[TREE_BUCKETS] GUARDED_BY(treelock);
extern tree_node* rootfolder GUARDED_BY(treelock);
extern uint32_t treesleep GUARDED_BY(treelock);

// Write end of the change-stream thread's wake pipe; a byte makes it reconnect.
extern std::atomic<int> diffwakefd;

// ---- Inode numbers ----------------------------------------------------------
// Folder ids and file ids are separate spaces, so the kind is folded into
// the number: the root is 1, the settings folder 2 and its files 3 up to
// 63, folder id k (k >= 1) 64 + 2k, file id k 65 + 2k. An entry keeps its
// number for as long as it exists, across renames and remounts, and since
// the service never hands an id out twice, a number never names another
// entry later.
#define INO_ROOT 1
#define INO_SETTINGS 2
#define INO_FIRST_SETTING 3
#define INO_TREE_BASE 64
uint64_t node_ino(const tree_node* n) REQUIRES(treelock);
// The root, folder or file node of a tree inode number; none for the
// settings' numbers and for an entry the mirror no longer holds.
tree_node* node_of_ino(uint64_t ino) REQUIRES(treelock);
// The kernel was handed n once more; its forget of nlookup of ino. The
// count of a node that leaves the mirror while the kernel still holds it
// is kept by number until the kernel forgets it, and goes back to a node
// of that number if the mirror links one again.
void kernel_ref(tree_node* n) REQUIRES(treelock);
void kernel_forget(uint64_t ino, uint64_t nlookup) REQUIRES(treelock);
// Whether the kernel may hold anything of n (a name under it, its pages).
bool kernel_knows(const tree_node* n) REQUIRES(treelock);
// The change of n's attributes (and with pages, of its content or
// listing) is sent to the kernel, when it knows n.
void kernel_stale_node(const tree_node* n, bool pages) REQUIRES(treelock);
// While one lives, the calling thread's changes of names in the mirror are
// ones the kernel makes itself: the reply to the request that made them
// (a create, mkdir or rename) gives the kernel the new or moved name, and
// the kernel drops its own view of the folders' listings and attributes.
// They are not sent again as invalidations, which would only make the
// kernel look the name up again at its next use.
struct kernel_made_change {
  kernel_made_change();
  ~kernel_made_change();
  kernel_made_change(const kernel_made_change&) = delete;
  kernel_made_change& operator=(const kernel_made_change&) = delete;
};
// Inode numbers the kernel still holds of nodes that left the mirror (for
// a debugger and tests).
size_t kernel_dropped_count() REQUIRES(treelock);
// The node's path from the root, for log lines ("/" for the root; an
// orphan's path is its name).
void node_path(const tree_node* n, char* out, size_t cap) REQUIRES(treelock);

// ---- Tree operations (caller holds treelock) -------------------------------
void make_rootfolder() REQUIRES(treelock);
tree_node* get_node_by_path(const char* path) REQUIRES(treelock);
// The folder node that would hold path's last component (may be a file
// node; callers check is_folder); *last points just behind the last "/".
tree_node* get_parent_folder(const char* path, const char** last) REQUIRES(treelock);
tree_node* find_folder(uint64_t id) REQUIRES(treelock);
tree_node* find_file(uint64_t id) REQUIRES(treelock);
void link_folder(tree_node* n) REQUIRES(treelock);
void link_file(tree_node* n) REQUIRES(treelock);
// Makes room for one more child; false (logged) when memory is short.
bool reserve_child(tree_node* folder) REQUIRES(treelock);
// Adds child at the end of folder's children (and sets its parent); room
// must have been reserved.
void add_child(tree_node* folder, tree_node* child) REQUIRES(treelock);
void remove_child(tree_node* folder, tree_node* child) REQUIRES(treelock);
// The child of folder named name[0..len) that a path lookup finds, leaving
// other_than aside (may be none): the duplicates the mirror keeps out of a
// folder are found through it.
tree_node* find_named_child(const tree_node* folder, const char* name, size_t len, const tree_node* other_than)
    REQUIRES(treelock);
// Renames a node in place (keeps the name index right).
void set_node_name(tree_node* n, const char* name, size_t len) REQUIRES(treelock);
void delete_file(tree_node* n, int detach) REQUIRES(treelock);
void delete_folder(tree_node* n, int detach) REQUIRES(treelock);
// Frees a file node that is no longer in the tree (its pages go back to the
// pool). Used by the release of an orphan's last open.
void free_file_node(tree_node* n) REQUIRES(treelock);
// Keeps file node n, which is in no folder and no id table, as an orphan
// until its last open goes (free_file_node): its number still finds it.
void orphan_file(tree_node* n) REQUIRES(treelock);
// How free_file_node hands a node's cached pages back: the page cache, which
// sits above the tree, sets it when it builds a pool. Before the first pool
// no node has pages, and none is set.
extern std::atomic<void (*)(tree_node*)> release_pages_hook;

// ---- Change stream --------------------------------------------------------
// Replays the account's change history on diffsock into the mirror up to the
// head of the history, asking without "block" until an answer brings no
// entries; false only when the wake pipe cannot be made. Startup runs it
// before the mount exists, so that no lookup, listing or create is ever
// answered from a half-built mirror; diff_thread then goes on from there.
bool diff_first_replay();
void* diff_thread(void*);
void process_diff(const api_result* entry) REQUIRES(treelock);
// Applies the entries (an array) of one answer, then keeps one entry per
// name in each folder the answer touched: an entry that came to a name
// another entry of its folder holds is logged and leaves the mirror, and
// so does every later change of it (as with a name no folder can hold).
// Passing through such a name within the answer is no clash. While the
// whole tree is read again, clashes are settled once that ends.
void apply_entries(const api_result* entries) REQUIRES(treelock);
// A local change of n has just ended (no handle of this mount has writes or
// truncations of it outstanding): fences the change stream's older entries.
void local_change_fence(tree_node* n) REQUIRES(treelock);
// A local change that failed has ended: n's size becomes `size` (what the
// service holds), its modification time the stream's last unless
// `content_changed` (part of the change reached the service), and what the
// stream reported meanwhile is dropped. Fences like local_change_fence.
void local_change_failed(tree_node* n, uint64_t size, bool content_changed) REQUIRES(treelock);

// ---- Entries this mount created ---------------------------------------------
// The service's answer to a create names the new entry's id: it is linked at
// once, and the change stream's later entry for the same id confirms it
// (updates it in place) instead of adding it twice. When the stream's entry
// came first, the node it made is the answer. An entry that the stream has
// already removed again, or whose folder is gone, becomes an orphan file
// node (in no table, freed by its last release) or no folder node at all.
// `now` is the local time, used for times the answer does not carry.
// Returns the file node, or none when memory is short.
tree_node* take_created_file(uint64_t parent_id, const char* name, uint64_t id, uint64_t now)
    REQUIRES(treelock);
// The folder node, or none when it is gone again or memory is short.
tree_node* take_created_folder(uint64_t parent_id, const char* name, uint64_t id, uint64_t created,
                               uint64_t modified) REQUIRES(treelock);
// ---- Entries this mount renamed ----------------------------------------------
// The service's answer to a rename: node n now stands in folder newp under
// name, and whatever held that name there (what the rename replaced) is
// gone and leaves the mirror. Answers to "diff" requests already sent may
// still bring older names and folders of n: those are kept back, and the
// last of them is applied once an answer to a later request is (which
// brings the rename itself or what followed it). `now` is the local time,
// the folders' modification time.
void take_renamed(tree_node* n, tree_node* newp, const char* name, uint64_t now) REQUIRES(treelock);
// The share notification of one change entry (event: its "event" text,
// share: its "share" hash) becomes an event record.
void process_share(const api_result* entry, const char* event, const api_result* share)
    REQUIRES(treelock);
// Logs counts of the mirror (for a debugger).
void print_tree_state() EXCLUDES(treelock);

// ---- Events (share notifications and connection records) -------------------
// Builds one record from (id, type, text pieces ended by nullptr) and queues it.
void send_event_message(uint64_t id, int32_t type, ...) __attribute__((sentinel));
