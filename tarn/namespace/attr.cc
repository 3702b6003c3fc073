// Attributes, listings and free space. Attributes and listings come from the
// tree mirror under treelock (an open file's from its own node), or from the
// settings tables for the settings folder, and never ask the service; free
// space comes from "userinfo",
// cached for 30 seconds. Mode and time changes are accepted and not kept;
// an owner change is accepted only when it changes nothing.
//
// Inode numbers come from the service's ids (the FUSE library passes them
// on, use_ino), so an entry keeps its number for as long as it exists,
// whatever the kernel forgets; listings carry the same numbers. A listing
// is taken whole when it starts (or is rewound) and kept with its open
// folder, and each entry's offset is its place in it, so a listing resumed
// at any offset it handed out goes on from there.
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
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
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

#define STATFS_CACHE_SECS 30
#define FS_BLOCK 4096

// The free-space cache. statfslock is taken last and never across a request;
// two refreshes at once only cost a second request.
static tarn_mutex statfslock = TARN_MUTEX_INIT;
static uint64_t laststatfs GUARDED_BY(statfslock);  // time of the last good answer; 0: none yet
static uint64_t quota GUARDED_BY(statfslock);
static uint64_t usedquota GUARDED_BY(statfslock);

static mode_t node_mode(const tree_node* n) REQUIRES(treelock) {
  mode_t perm = n->is_folder ? 0755 : 0644;
  if (entry_umask_option >= 0) perm = 0777 & ~static_cast<mode_t>(entry_umask_option);  // -o umask=
  return (n->is_folder ? S_IFDIR : S_IFREG) | perm;
}

// ---- Inode numbers -----------------------------------------------------------
// Folder ids and file ids are separate spaces, so the kind is folded into
// the number: the root is 1, the settings folder 2 and its files 3 up to
// 63, folder id k (k >= 1) 64 + 2k, file id k 65 + 2k. Distinct for every
// id below 2^63 - 32; services count their ids up from small numbers, which
// also keeps the numbers of most accounts within 32 bits.
#define INO_ROOT 1
#define INO_SETTINGS 2
#define INO_FIRST_SETTING 3
#define INO_TREE_BASE 64

static ino_t node_ino(const tree_node* n) REQUIRES(treelock) {
  if (n->is_folder) return n->id == 0 ? INO_ROOT : static_cast<ino_t>(INO_TREE_BASE + 2 * n->id);
  return static_cast<ino_t>(INO_TREE_BASE + 1 + 2 * n->id);
}
static_assert(sizeof(ino_t) >= 8, "inode numbers are 64-bit");

// The number of a settings path (the folder itself, or one of its files).
static ino_t setting_ino(const char* rest) {
  if (*rest == '\0') return INO_SETTINGS;
  ino_t ino = INO_FIRST_SETTING;
  for (const char* const* name = list_settings(); *name; name++, ino++)
    if (strcmp(*name, rest + 1) == 0) return ino;
  return INO_SETTINGS;  // not reached: the caller found the setting
}

// ---- Names -------------------------------------------------------------------

int check_name_lengths(const char* path) {
  if (!path) return 0;
  const char* p = path;
  while (*p) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (len > NAME_MAX) return -ENAMETOOLONG;
    if (!slash) break;
    p = slash + 1;
  }
  return 0;
}

// Fills the attributes of a node; the caller holds treelock.
static void fill_node_stat(const tree_node* n, struct stat* st) REQUIRES(treelock) {
  memset(st, 0, sizeof(*st));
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
  st->st_ino = node_ino(n);
}

int fs_getattr(const char* path, struct stat* st) {
  if (int rc = check_name_lengths(path)) return rc;
  if (is_settings_path(path)) {
    const char* rest = path + strlen(SETTINGS_DIR);
    const struct stat* s = get_setting_stat(rest);
    if (!s) return -ENOENT;
    *st = *s;
    st->st_ino = setting_ino(rest);
    return 0;
  }
  tarn_lock_guard g(treelock);
  tree_node* n = get_node_by_path(path);
  if (!n) return -ENOENT;
  fill_node_stat(n, st);
  return 0;
}

// The attributes of an open file come from its own node, which its opens
// keep alive: a file that another device deleted or moved while it is open
// stays usable to its end (the kernel asks for the size when a read reaches
// it), where a lookup by path would fail.
int fs_fgetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  open_file* f = fi ? reinterpret_cast<open_file*>(fi->fh) : nullptr;
  if (!f || f->is_setting || !f->node) return fs_getattr(path, st);
  tarn_lock_guard g(treelock);
  fill_node_stat(f->node, st);
  return 0;
}

// ---- Listings ------------------------------------------------------------------

struct listed_entry {
  std::string name;
  ino_t ino;
  mode_t mode;
};

// An open folder's listing: taken at the start (offset 0) and kept until the
// folder is closed. Entry i is handed out with offset i + 1, the place of the
// entry after it. Lock order: a listing's lock before treelock.
struct dir_listing {
  uint64_t folder_id = 0;
  bool counted = false;  // in open_folders
  tarn_mutex lock = TARN_MUTEX_INIT;
  bool taken GUARDED_BY(lock) = false;
  std::vector<listed_entry> entries GUARDED_BY(lock);
};

// Takes the listing of path into *out: ".", "..", then the entries in the
// folder's order (an entry deleted by this mount and not yet taken out by
// the change stream is left out).
static int take_listing(const char* path, std::vector<listed_entry>* out) {
  out->clear();
  if (is_settings_path(path)) {
    const char* rest = path + strlen(SETTINGS_DIR);
    if (*rest) return get_setting_stat(rest) ? -ENOTDIR : -ENOENT;
    out->push_back({".", INO_SETTINGS, S_IFDIR});
    out->push_back({"..", INO_ROOT, S_IFDIR});
    ino_t ino = INO_FIRST_SETTING;
    for (const char* const* name = list_settings(); *name; name++, ino++) out->push_back({*name, ino, S_IFREG});
    return 0;
  }
  tarn_lock_guard g(treelock);
  tree_node* n = get_node_by_path(path);
  if (!n) return -ENOENT;
  if (!n->is_folder) return -ENOTDIR;
  out->reserve(n->folder.child_count + 2);
  out->push_back({".", node_ino(n), S_IFDIR});
  out->push_back({"..", n->parent ? node_ino(n->parent) : static_cast<ino_t>(INO_ROOT), S_IFDIR});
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

int fs_opendir(const char* path, fuse_file_info* fi) {
  if (int rc = check_name_lengths(path)) return rc;
  dir_listing* d = nullptr;
  if (is_settings_path(path)) {
    const char* rest = path + strlen(SETTINGS_DIR);
    if (*rest) return get_setting_stat(rest) ? -ENOTDIR : -ENOENT;
    d = new dir_listing;
  } else {
    tarn_lock_guard g(treelock);
    tree_node* n = get_node_by_path(path);
    if (!n) return -ENOENT;
    if (!n->is_folder) return -ENOTDIR;
    d = new dir_listing;
    d->folder_id = n->id;
    d->counted = true;
    (*open_folders)[n->id]++;
  }
  fi->fh = reinterpret_cast<uint64_t>(d);
  mount_status.open_handles++;
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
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
// folders without a lookup of every entry. The filler is called without
// treelock.
int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi) {
  if (int rc = check_name_lengths(path)) return rc;
  dir_listing* d = fi ? reinterpret_cast<dir_listing*>(fi->fh) : nullptr;
  dir_listing once;  // for a listing without an open folder
  if (!d) d = &once;
  tarn_lock_guard g(d->lock);
  if (offset <= 0 || !d->taken) {
    // A rewound listing is taken anew.
    int rc = take_listing(path, &d->entries);
    if (rc) return rc;
    d->taken = true;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  for (size_t i = offset > 0 ? static_cast<size_t>(offset) : 0; i < d->entries.size(); i++) {
    const listed_entry& e = d->entries[i];
    st.st_ino = e.ino;
    st.st_mode = e.mode;
    if (filler(buf, e.name.c_str(), &st, static_cast<off_t>(i + 1))) break;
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

int fs_statfs(const char* path, struct statvfs* st) {
  memset(st, 0, sizeof(*st));
  if (int rc = check_name_lengths(path)) return rc;
  // The settings folder exists too, though the service knows nothing of it.
  if (is_settings_path(path)) {
    if (!get_setting_stat(path + strlen(SETTINGS_DIR))) return -ENOENT;
  } else {
    tarn_lock_guard g(treelock);
    if (!get_node_by_path(path)) return -ENOENT;
  }

  uint64_t now = static_cast<uint64_t>(time(nullptr));
  uint64_t q, used;
  bool cached;
  {
    tarn_lock_guard g(statfslock);
    cached = laststatfs != 0 && now < laststatfs + STATFS_CACHE_SECS;
    q = quota;
    used = usedquota;
  }
  if (!cached) {
    int rc = ask_quota(&q, &used);
    if (rc < 0) {
      debug(D_WARNING, "statfs problem");
      return -ENOTCONN;
    }
    if (rc > 0) {
      account_quota = q;
      tarn_lock_guard g(statfslock);
      quota = q;
      usedquota = used;
      laststatfs = now;
    }
  }

  fsblkcnt_t blocks = q / FS_BLOCK;
  fsblkcnt_t usedblocks = used / FS_BLOCK;
  st->f_bsize = FS_BLOCK;
  st->f_frsize = FS_BLOCK;
  st->f_blocks = blocks;
  // An account over its quota has nothing free, not a wrapped-around count.
  st->f_bfree = usedblocks < blocks ? blocks - usedblocks : 0;
  st->f_bavail = st->f_bfree;
  st->f_flag = ST_NOSUID;
  st->f_namemax = NAME_MAX;  // what the mirror can hold
  return 0;
}

int fs_chmod(const char*, mode_t) { return 0; }

// Every entry belongs to the daemon's user and group. Setting them to what
// they are (as cp -a and tar do when the mount's user copies its own files)
// succeeds; any other owner cannot be kept and is refused rather than
// silently dropped.
int fs_chown(const char* path, uid_t uid, gid_t gid) {
  struct stat st;
  int rc = fs_getattr(path, &st);
  if (rc) return rc;
  bool uid_ok = uid == static_cast<uid_t>(-1) || uid == myuid;
  bool gid_ok = gid == static_cast<gid_t>(-1) || gid == mygid;
  return uid_ok && gid_ok ? 0 : -EPERM;
}

int fs_utimens(const char*, const struct timespec[2]) { return 0; }
