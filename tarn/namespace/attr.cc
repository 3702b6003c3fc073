// Attributes, lookups, listings and free space. Attributes and listings
// come from the mirror under treelock (an open file's from its own node), or
// from the settings tables for the settings folder, and never ask the
// service; free space comes from "userinfo", cached for 30 seconds, or for a
// second once this mount wrote or the change stream brought a change (so
// that df shows a copy at once), and the entries of the mirror are its used
// inodes. An entry's access time is its modification time (the service
// keeps no other). Mode and time changes are accepted and not kept; an
// owner change is accepted only when it changes nothing.
//
// Every entry is named by its inode number (tarn/tree), so an entry keeps
// its number for as long as it exists and listings carry the same numbers.
// The kernel keeps names, attributes and missing names for the times of
// kernel_times; the mirror tells it of every change (tarn/notify). A listing
// is taken whole when it starts (or is rewound) and kept with its open
// folder, and each entry's offset is its place in it, so a listing resumed
// at any offset it handed out goes on from there.
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/log/log.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/settings/settings.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

#define STATFS_CACHE_SECS 30
// After a change, the figures are asked for again, at most once in this.
#define STATFS_CHANGED_MS 1000
#define FS_BLOCK 4096
// The service sets no limit on an account's entries: df shows this many
// inodes free beside the used ones.
#define STATFS_FREE_INODES (1ULL << 32)

// The free-space cache. Its lock is taken last and never across a request;
// two refreshes at once only cost a second request. A change shows in the
// change-history position (mount_status.diffid) or in the bytes this mount
// wrote (mount_status.bytes_written).
struct statfs_cache {
  tarn_mutex lock = TARN_MUTEX_RANKED(RANK_STATFS, "the free-space cache's lock");
  uint64_t last GUARDED_BY(lock) = 0;  // time of the last good answer; 0: none yet
  uint64_t asked_ms GUARDED_BY(lock) = 0;  // the same on the daemon's monotonic clock
  uint64_t diffid GUARDED_BY(lock) = 0;    // the position and the bytes at that answer
  uint64_t written GUARDED_BY(lock) = 0;
  uint64_t quota GUARDED_BY(lock) = 0;
  uint64_t used GUARDED_BY(lock) = 0;
  // The mirror's entries, counted at the position entries_diffid (counting
  // walks the whole mirror, so it is done again only when that moved).
  bool counted GUARDED_BY(lock) = false;
  uint64_t entries GUARDED_BY(lock) = 0;
  uint64_t entries_diffid GUARDED_BY(lock) = 0;
};
static statfs_cache free_space;

static mode_t node_mode(const tree_node* n) REQUIRES(treelock) {
  mode_t perm = n->is_folder ? 0755 : 0644;
  if (entry_umask_option >= 0) perm = 0777 & ~static_cast<mode_t>(entry_umask_option);  // -o umask=
  return (n->is_folder ? S_IFDIR : S_IFREG) | perm;
}

// ---- Names -------------------------------------------------------------------

int check_name_length(const char* name) { return name && strlen(name) > NAME_MAX ? -ENAMETOOLONG : 0; }

// The settings folder's entries change size on their own (status, events):
// the kernel keeps them for a second.
static const double SETTINGS_TIMEOUT = 1.0;
static const char SETTINGS_NAME[] = ".tarn_settings";

static bool is_settings_ino(uint64_t ino) { return ino == INO_SETTINGS || setting_name_of_ino(ino) != nullptr; }

// The stat record of a settings number; false when it names nothing.
static bool setting_stat_of(uint64_t ino, struct stat* st) {
  const struct stat* s;
  if (ino == INO_SETTINGS) {
    s = get_setting_stat("");
  } else {
    const char* name = setting_name_of_ino(ino);
    if (!name) return false;
    char rest[80];
    snprintf(rest, sizeof rest, "/%s", name);
    s = get_setting_stat(rest);
  }
  if (!s) return false;
  *st = *s;
  st->st_ino = static_cast<ino_t>(ino);
  return true;
}

// Fills the attributes of a node; the caller holds treelock.
static void fill_node_stat(const tree_node* n, struct stat* st) REQUIRES(treelock) {
  memset(st, 0, sizeof(*st));
  st->st_atim.tv_sec = static_cast<time_t>(n->modified);
  st->st_mtim.tv_sec = static_cast<time_t>(n->modified);
  st->st_ctim.tv_sec = static_cast<time_t>(n->modified);
  st->st_mode = node_mode(n);
  if (n->is_folder) {
    st->st_nlink = n->folder.subfolder_count + 2;
    st->st_size = n->folder.child_count;
    st->st_blocks = 1;
  } else {
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(n->file.size);
    st->st_blocks = static_cast<blkcnt_t>((n->file.size + 511) / 512);
  }
  st->st_blksize = FS_BLOCK;
  st->st_uid = entry_uid_option >= 0 ? static_cast<uid_t>(entry_uid_option) : myuid;
  st->st_gid = entry_gid_option >= 0 ? static_cast<gid_t>(entry_gid_option) : mygid;
  st->st_ino = static_cast<ino_t>(node_ino(n));
}

void fill_kernel_entry(tree_node* n, kernel_entry* e) {
  fill_node_stat(n, &e->attr);
  e->entry_timeout = kernel_times.entry;
  e->attr_timeout = kernel_times.attr;
  e->link = true;
  // An orphan is in no table: the kernel's forget of it finds nothing.
  if (n->orphaned) return;
  kernel_ref(n);
  e->counted = true;
}

static int setting_entry(uint64_t ino, kernel_entry* e) {
  if (!setting_stat_of(ino, &e->attr)) return -ENOENT;
  e->entry_timeout = SETTINGS_TIMEOUT;
  e->attr_timeout = SETTINGS_TIMEOUT;
  e->link = true;
  return 0;
}

int fs_lookup(uint64_t parent, const char* name, kernel_entry* out) {
  memset(out, 0, sizeof *out);
  if (int rc = check_name_length(name)) return rc;
  if (parent == INO_SETTINGS) {
    uint64_t ino = setting_ino_of(name);
    if (ino == 0) {
      out->entry_timeout = SETTINGS_TIMEOUT;
      return -ENOENT;
    }
    return setting_entry(ino, out);
  }
  if (is_settings_ino(parent)) return -ENOTDIR;
  if (parent == INO_ROOT && strcmp(name, SETTINGS_NAME) == 0) return setting_entry(INO_SETTINGS, out);
  tarn_lock_guard g(treelock);
  tree_node* p = node_of_ino(parent);
  if (!p) return -ENOENT;  // a folder gone meanwhile: nothing to keep
  if (!p->is_folder) return -ENOTDIR;
  tree_node* c = find_named_child(p, name, strlen(name), nullptr);
  if (!c) {
    // Kept as missing until the mirror says the name came.
    out->entry_timeout = kernel_times.negative;
    return -ENOENT;
  }
  fill_kernel_entry(c, out);
  return 0;
}

void fs_forget(uint64_t ino, uint64_t nlookup) {
  if (ino < INO_TREE_BASE && ino != INO_ROOT) return;  // the settings folder's are not counted
  tarn_lock_guard g(treelock);
  kernel_forget(ino, nlookup);
}

void fs_entry_not_taken(const kernel_entry* e) {
  if (e->counted) fs_forget(e->attr.st_ino, 1);
}

int fs_getattr(uint64_t ino, struct stat* st) {
  if (is_settings_ino(ino)) return setting_stat_of(ino, st) ? 0 : -ENOENT;
  tarn_lock_guard g(treelock);
  tree_node* n = node_of_ino(ino);
  if (!n) return -ENOENT;
  fill_node_stat(n, st);
  return 0;
}

// The attributes of an open file come from its own node, which its opens
// keep alive: a file that another device deleted or moved while it is open
// stays usable to its end (the kernel asks for the size when a read reaches
// it), where a lookup of its number would fail.
int fs_fgetattr(uint64_t ino, struct stat* st, open_file* f) {
  if (!f || !f->node) return fs_getattr(ino, st);
  tarn_lock_guard g(treelock);
  fill_node_stat(f->node, st);
  return 0;
}

double attr_timeout_of(uint64_t ino) { return is_settings_ino(ino) ? SETTINGS_TIMEOUT : kernel_times.attr; }

// Every entry belongs to the daemon's user and group. Setting them to what
// they are (as cp -a and tar do when the mount's user copies its own files)
// succeeds; any other owner cannot be kept and is refused rather than
// silently dropped.
static int check_owner(const struct stat* attr, int to_set) {
  bool uid_ok = !(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == static_cast<uid_t>(-1) || attr->st_uid == myuid;
  bool gid_ok = !(to_set & FUSE_SET_ATTR_GID) || attr->st_gid == static_cast<gid_t>(-1) || attr->st_gid == mygid;
  return uid_ok && gid_ok ? 0 : -EPERM;
}

int fs_setattr(uint64_t ino, const struct stat* attr, int to_set, fuse_file_info* fi, struct stat* out) {
  const char* setting = setting_name_of_ino(ino);
  open_file* f = fi && !setting ? reinterpret_cast<open_file*>(fi->fh) : nullptr;
  int rc = fs_fgetattr(ino, out, f);
  if (rc) return rc;
  // Modes are not kept (chmod succeeds and changes nothing).
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    if ((rc = check_owner(attr, to_set))) return rc;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (setting) {
      if (fi) {
        setting_truncate_file(reinterpret_cast<setting_handle*>(fi->fh));
      } else if ((rc = setting_truncate_path(setting))) {
        return rc;
      }
    } else if (ino == INO_SETTINGS) {
      return -EISDIR;
    } else {
      rc = f ? fs_ftruncate(ino, attr->st_size, fi) : fs_truncate(ino, attr->st_size);
      if (rc) return rc;
    }
  }
  // Times are not kept either (utimens succeeds).
  return fs_fgetattr(ino, out, f);
}

// ---- Listings ------------------------------------------------------------------

struct listed_entry {
  std::string name;
  uint64_t ino;
  mode_t mode;
};

// An open folder's listing: taken at the start (offset 0) and kept until the
// folder is closed. Entry i is handed out with offset i + 1, the place of the
// entry after it. A listing's lock comes before treelock
// (tarn/state/lock_order.h).
struct dir_listing {
  uint64_t folder_id = 0;
  bool counted = false;  // in open_folders
  tarn_mutex lock = TARN_MUTEX_RANKED(RANK_LISTING, "a listing's lock");
  bool taken GUARDED_BY(lock) = false;
  std::vector<listed_entry> entries GUARDED_BY(lock);
};

// Takes the listing of ino into *out: ".", "..", then the entries in the
// folder's order (an entry deleted by this mount and not yet taken out by
// the change stream is left out).
static int take_listing(uint64_t ino, std::vector<listed_entry>* out) {
  out->clear();
  if (is_settings_ino(ino)) {
    if (ino != INO_SETTINGS) return -ENOTDIR;
    out->push_back({".", INO_SETTINGS, S_IFDIR});
    out->push_back({"..", INO_ROOT, S_IFDIR});
    uint64_t i = INO_FIRST_SETTING;
    for (const char* const* name = list_settings(); *name; name++, i++) out->push_back({*name, i, S_IFREG});
    return 0;
  }
  tarn_lock_guard g(treelock);
  tree_node* n = node_of_ino(ino);
  if (!n) return -ENOENT;
  if (!n->is_folder) return -ENOTDIR;
  out->reserve(n->folder.child_count + 2);
  out->push_back({".", node_ino(n), S_IFDIR});
  out->push_back({"..", n->parent ? node_ino(n->parent) : INO_ROOT, S_IFDIR});
  for (uint32_t i = 0; i < n->folder.child_count; i++) {
    tree_node* c = n->folder.children[i];
    if (!c->name[0] || c->removed) continue;
    out->push_back({c->name, node_ino(c), node_mode(c)});
  }
  return 0;
}

// Open folders of the tree by id, with their count of opens.
static std::unordered_map<uint64_t, uint32_t>* const open_folders PT_GUARDED_BY(treelock) =
    new std::unordered_map<uint64_t, uint32_t>;

bool folder_is_open(uint64_t id) { return open_folders->count(id) != 0; }

int fs_opendir(uint64_t ino, fuse_file_info* fi) {
  dir_listing* d = nullptr;
  if (is_settings_ino(ino)) {
    if (ino != INO_SETTINGS) return -ENOTDIR;
    d = new dir_listing;
  } else {
    tarn_lock_guard g(treelock);
    tree_node* n = node_of_ino(ino);
    if (!n) return -ENOENT;
    if (!n->is_folder) return -ENOTDIR;
    d = new dir_listing;
    d->folder_id = n->id;
    d->counted = true;
    (*open_folders)[n->id]++;
    // The kernel keeps the listing until the mirror says it changed.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
  }
  fi->fh = reinterpret_cast<uint64_t>(d);
  mount_status.open_handles++;
  return 0;
}

int fs_releasedir(uint64_t, fuse_file_info* fi) {
  dir_listing* d = reinterpret_cast<dir_listing*>(fi->fh);
  fi->fh = 0;
  if (!d) return 0;
  if (d->counted) {
    tarn_lock_guard g(treelock);
    auto it = open_folders->find(d->folder_id);
    if (it != open_folders->end() && --it->second == 0) open_folders->erase(it);
  }
  delete d;
  mount_status.open_handles--;
  return 0;
}

// Each entry carries its type and number, so find and ls tell files from
// folders without a lookup of every entry; with plus it carries all of its
// attributes too, and the kernel needs no lookup at all.
int fs_readdir(uint64_t ino, off_t offset, fuse_file_info* fi, bool plus, dir_fill_fn fill, void* ctx) {
  dir_listing* d = fi ? reinterpret_cast<dir_listing*>(fi->fh) : nullptr;
  dir_listing once;  // for a listing without an open folder
  if (!d) d = &once;
  tarn_lock_guard g(d->lock);
  if (offset <= 0 || !d->taken) {
    // A rewound listing is taken anew.
    int rc = take_listing(ino, &d->entries);
    if (rc) return rc;
    d->taken = true;
  }
  bool settings = is_settings_ino(ino);
  kernel_entry e;
  for (size_t i = offset > 0 ? static_cast<size_t>(offset) : 0; i < d->entries.size(); i++) {
    const listed_entry& le = d->entries[i];
    off_t next = static_cast<off_t>(i + 1);
    memset(&e, 0, sizeof e);
    e.attr.st_ino = static_cast<ino_t>(le.ino);
    e.attr.st_mode = le.mode;
    bool dots = i < 2;
    if (!plus || dots) {
      if (fill(ctx, le.name.c_str(), &e, next)) break;
      continue;
    }
    if (settings) {
      setting_entry(le.ino, &e);
      if (fill(ctx, le.name.c_str(), &e, next)) break;
      continue;
    }
    tarn_lock_guard t(treelock);
    tree_node* n = node_of_ino(le.ino);
    if (!n) {
      // Gone since the listing was taken: listed by name and type alone.
      if (fill(ctx, le.name.c_str(), &e, next)) break;
      continue;
    }
    fill_node_stat(n, &e.attr);
    e.entry_timeout = kernel_times.entry;
    e.attr_timeout = kernel_times.attr;
    e.link = true;
    e.counted = true;
    if (fill(ctx, le.name.c_str(), &e, next)) break;
    kernel_ref(n);
  }
  return 0;
}

// Asks the service for quota and use. 1 with both figures, 0 when the
// service refused (figures 0, cache left alone), -1 when there is no usable
// answer.
static int ask_quota(uint64_t* q, uint64_t* used) {
  calllock.lock();
  calllock.unlock();
  api_result* res = do_cmd_str("userinfo", nullptr, 0, nullptr, 0, nullptr, nullptr);
  if (!res) return -1;
  int rc = -1;
  api_result* r = find_res(res, "result");
  if (r && r->type == API_NUMBER) {
    if (r->value.num != 0) {
      *q = *used = 0;
      rc = 0;
    } else {
      api_result* qr = find_res(res, "quota");
      api_result* ur = find_res(res, "usedquota");
      if (qr && qr->type == API_NUMBER && ur && ur->type == API_NUMBER) {
        *q = qr->value.num;
        *used = ur->value.num;
        rc = 1;
      }
    }
  }
  api_free_result(res);
  return rc;
}

int fs_statfs(uint64_t ino, struct statvfs* st) {
  memset(st, 0, sizeof(*st));
  // The settings folder exists too, though the service knows nothing of it.
  if (is_settings_ino(ino)) {
    struct stat unused;
    if (!setting_stat_of(ino, &unused)) return -ENOENT;
  } else {
    tarn_lock_guard g(treelock);
    if (!node_of_ino(ino)) return -ENOENT;
  }

  uint64_t now = static_cast<uint64_t>(time(nullptr));
  uint64_t now_ms = tarn_now_ms();
  uint64_t diffid = mount_status.diffid.load();
  uint64_t written = mount_status.bytes_written.load();
  uint64_t q, used, entries;
  bool cached, count;
  {
    tarn_lock_guard g(free_space.lock);
    bool changed = diffid != free_space.diffid || written != free_space.written;
    cached = free_space.last != 0 && now < free_space.last + STATFS_CACHE_SECS &&
             (!changed || now_ms < free_space.asked_ms + STATFS_CHANGED_MS);
    q = free_space.quota;
    used = free_space.used;
    count = !free_space.counted || free_space.entries_diffid != diffid;
    entries = free_space.entries;
  }
  if (!cached) {
    int rc = ask_quota(&q, &used);
    if (rc < 0) {
      debug(D_WARNING, "statfs problem");
      return -ENOTCONN;
    }
    if (rc > 0) {
      account_quota = q;
      tarn_lock_guard g(free_space.lock);
      free_space.quota = q;
      free_space.used = used;
      free_space.last = now;
      free_space.asked_ms = now_ms;
      free_space.diffid = diffid;
      free_space.written = written;
    }
  }
  if (count) {
    entries = 0;
    {
      tarn_lock_guard g(treelock);
      for (int i = 0; i < TREE_BUCKETS; i++) {
        for (tree_node* n = folders[i]; n; n = n->hash_next) entries++;
        for (tree_node* n = files[i]; n; n = n->hash_next) entries++;
      }
    }
    tarn_lock_guard g(free_space.lock);
    free_space.counted = true;
    free_space.entries = entries;
    free_space.entries_diffid = diffid;
  }

  fsblkcnt_t blocks = q / FS_BLOCK;
  fsblkcnt_t usedblocks = used / FS_BLOCK;
  st->f_bsize = FS_BLOCK;
  st->f_frsize = FS_BLOCK;
  st->f_blocks = blocks;
  // An account over its quota has nothing free, not a wrapped-around count.
  st->f_bfree = usedblocks < blocks ? blocks - usedblocks : 0;
  st->f_bavail = st->f_bfree;
  st->f_files = entries + STATFS_FREE_INODES;
  st->f_ffree = STATFS_FREE_INODES;
  st->f_favail = STATFS_FREE_INODES;
  st->f_flag = ST_NOSUID;
  st->f_namemax = NAME_MAX;  // what the mirror can hold
  return 0;
}
