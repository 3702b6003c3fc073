// Attributes, listings and free space. Attributes and listings come from the
// tree mirror under treelock (an open file's from its own node), or from the
// settings tables for the settings folder, and never ask the service; free
// space comes from "userinfo",
// cached for 30 seconds. Mode and time changes are accepted and not kept;
// an owner change is accepted only when it changes nothing.
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"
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
}

int fs_getattr(const char* path, struct stat* st) {
  if (is_settings_path(path)) {
    const struct stat* s = get_setting_stat(path + strlen(SETTINGS_DIR));
    if (!s) return -ENOENT;
    *st = *s;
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

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*) {
  if (is_settings_path(path)) {
    const char* rest = path + strlen(SETTINGS_DIR);
    if (*rest) return get_setting_stat(rest) ? -ENOTDIR : -ENOENT;
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    for (const char* const* name = list_settings(); *name; name++) filler(buf, *name, nullptr, 0);
    return 0;
  }
  tarn_lock_guard g(treelock);
  tree_node* n = get_node_by_path(path);
  if (!n) return -ENOENT;
  if (!n->is_folder) return -ENOTDIR;
  filler(buf, ".", nullptr, 0);
  filler(buf, "..", nullptr, 0);
  // Each entry carries its type, so find and ls tell files from folders
  // without a lookup of every entry.
  struct stat st;
  memset(&st, 0, sizeof st);
  for (uint32_t i = 0; i < n->folder.child_count; i++) {
    tree_node* c = n->folder.children[i];
    if (!c->name[0] || c->removed) continue;
    st.st_mode = node_mode(c);
    filler(buf, c->name, &st, 0);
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
  st->f_namemax = 1024;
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
