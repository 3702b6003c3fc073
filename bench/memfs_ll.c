/* A trivial in-memory FUSE file system on libfuse 3's low-level API: the
 * limit of the FUSE path when the kernel keeps what it can. memfs (libfuse
 * 2's high-level API) stays beside it as the limit of that path.
 *
 * The kernel talks to nodes, not paths: a node's id is its inode number
 * (the root is 1; ids are never reused while the daemon runs), and each node
 * keeps the kernel's lookup count. A removed node leaves memory when the
 * kernel forgets its last reference, so an open file stays readable and
 * writable after its name is gone. Names, attributes and misses are kept by
 * the kernel for an hour, listings (cache_readdir) and pages (keep_cache)
 * until they change; since every change comes through this mount, the
 * kernel's own bookkeeping keeps those caches right and no notification is
 * needed. Listings carry attributes (readdirplus on every batch), writes
 * reach 1 MiB, kernel readahead is at least 128 KiB as in memfs.
 *
 * One read-write lock guards the whole tree and the id table; lookups,
 * attributes and reads share it, changes take it alone. The lookup count
 * is changed atomically under the shared lock and only falls under the
 * exclusive one, so a node is freed only while nobody else looks at it.
 *
 * Usage: memfs_ll [--import DIR] [--writeback] [--no-opendir] [-f] [-d] [-s]
 *                 [-o OPT] MOUNTPOINT
 * --import copies the local tree DIR into memory before mounting, so that a
 * benchmark serves the same tree as its peers; --writeback asks for the
 * kernel's write-back cache; --no-opendir answers the first opendir with
 * ENOSYS, after which the kernel opens folders without asking (and keeps
 * their listings and pages as cache_readdir and keep_cache would). */
#undef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#define _FILE_OFFSET_BITS 64
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static const double kTimeout = 3600.0; /* entries, attributes and misses */

struct node {
  fuse_ino_t ino;
  char* name;
  mode_t mode; /* type and permissions */
  struct node* parent; /* NULL once removed from its folder */
  struct node** kids;  /* folder: children, sorted by name */
  size_t nkids, capkids;
  char* data; /* file contents */
  size_t size, cap;
  struct timespec mtime, ctime;
  uint64_t nlookup; /* the kernel's references (atomic under the shared lock) */
};

static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
static struct node** nodes; /* by inode number; NULL once freed */
static size_t nnodes, capnodes;
static int want_writeback;
static int no_opendir;

static struct timespec now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

static int is_dir(const struct node* n) { return S_ISDIR(n->mode); }

static struct node* node_of(fuse_ino_t ino) {
  return ino < nnodes ? nodes[ino] : NULL;
}

static size_t kid_pos(const struct node* d, const char* name, int* found) {
  size_t lo = 0, hi = d->nkids;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = strcmp(name, d->kids[mid]->name);
    if (c == 0) {
      *found = 1;
      return mid;
    }
    if (c < 0) hi = mid; else lo = mid + 1;
  }
  *found = 0;
  return lo;
}

static struct node* kid(const struct node* d, const char* name) {
  int found;
  size_t pos = kid_pos(d, name, &found);
  return found ? d->kids[pos] : NULL;
}

static void attach(struct node* d, struct node* n) {
  int found;
  size_t pos = kid_pos(d, n->name, &found);
  if (d->nkids == d->capkids) {
    d->capkids = d->capkids ? d->capkids * 2 : 16;
    d->kids = realloc(d->kids, d->capkids * sizeof *d->kids);
  }
  memmove(d->kids + pos + 1, d->kids + pos, (d->nkids - pos) * sizeof *d->kids);
  d->kids[pos] = n;
  d->nkids++;
  n->parent = d;
  d->mtime = d->ctime = now();
}

static void detach(struct node* n) {
  struct node* d = n->parent;
  int found;
  size_t pos = kid_pos(d, n->name, &found);
  if (found) {
    memmove(d->kids + pos, d->kids + pos + 1, (d->nkids - pos - 1) * sizeof *d->kids);
    d->nkids--;
  }
  n->parent = NULL;
  d->mtime = d->ctime = now();
}

static struct node* make(struct node* d, const char* name, mode_t mode) {
  struct node* n = calloc(1, sizeof *n);
  if (nnodes == capnodes) {
    capnodes = capnodes ? capnodes * 2 : 1024;
    nodes = realloc(nodes, capnodes * sizeof *nodes);
  }
  n->ino = nnodes;
  nodes[nnodes++] = n;
  n->name = strdup(name);
  n->mode = mode;
  n->mtime = n->ctime = now();
  if (d) attach(d, n);
  return n;
}

/* A node out of its folder that the kernel no longer knows is freed (the
 * exclusive lock is held). A removed folder is empty. */
static void maybe_free(struct node* n) {
  if (n->parent || n->ino == FUSE_ROOT_ID || n->nlookup) return;
  nodes[n->ino] = NULL;
  free(n->kids);
  free(n->data);
  free(n->name);
  free(n);
}

static void fill_attr(const struct node* n, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = n->ino;
  st->st_mode = n->mode;
  st->st_nlink = n->parent || n->ino == FUSE_ROOT_ID ? (is_dir(n) ? 2 : 1) : 0;
  st->st_size = is_dir(n) ? (off_t)n->nkids : (off_t)n->size;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_blksize = 4096;
  st->st_atim = st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  st->st_uid = getuid();
  st->st_gid = getgid();
}

/* The entry of node n for a reply that hands the kernel one reference. */
static void fill_entry(struct node* n, struct fuse_entry_param* e) {
  memset(e, 0, sizeof *e);
  e->ino = n->ino;
  e->entry_timeout = kTimeout;
  e->attr_timeout = kTimeout;
  fill_attr(n, &e->attr);
  __atomic_add_fetch(&n->nlookup, 1, __ATOMIC_RELAXED);
}

static void resize(struct node* n, size_t size) {
  if (size > n->cap) {
    size_t cap = n->cap ? n->cap : 4096;
    while (cap < size) cap *= 2;
    n->data = realloc(n->data, cap);
    n->cap = cap;
  }
  if (size > n->size) memset(n->data + n->size, 0, size - n->size);
  n->size = size;
}

static void ll_init(void* userdata, struct fuse_conn_info* conn) {
  (void)userdata;
  /* Listings carry attributes on every batch, not only the first. */
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (want_writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  if (conn->max_write > 1048576 || conn->max_write == 0) conn->max_write = 1048576;
  if (conn->max_readahead < 131072) conn->max_readahead = 131072;
}

static void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  struct fuse_entry_param e;
  pthread_rwlock_rdlock(&lock);
  struct node* d = node_of(parent);
  struct node* n = d && is_dir(d) ? kid(d, name) : NULL;
  if (n) {
    fill_entry(n, &e);
  } else if (d && is_dir(d)) {
    /* A miss the kernel keeps as long as a name. */
    memset(&e, 0, sizeof e);
    e.entry_timeout = kTimeout;
  }
  pthread_rwlock_unlock(&lock);
  if (!d) fuse_reply_err(req, ENOENT);
  else if (!is_dir(d)) fuse_reply_err(req, ENOTDIR);
  else fuse_reply_entry(req, &e);
}

static void forget_one(fuse_ino_t ino, uint64_t count) {
  struct node* n = node_of(ino);
  if (!n) return;
  n->nlookup = count < n->nlookup ? n->nlookup - count : 0;
  maybe_free(n);
}

static void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  pthread_rwlock_wrlock(&lock);
  forget_one(ino, nlookup);
  pthread_rwlock_unlock(&lock);
  fuse_reply_none(req);
}

static void ll_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  pthread_rwlock_wrlock(&lock);
  for (size_t i = 0; i < count; i++) forget_one(forgets[i].ino, forgets[i].nlookup);
  pthread_rwlock_unlock(&lock);
  fuse_reply_none(req);
}

static void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  struct stat st;
  pthread_rwlock_rdlock(&lock);
  struct node* n = node_of(ino);
  if (n) fill_attr(n, &st);
  pthread_rwlock_unlock(&lock);
  if (n) fuse_reply_attr(req, &st, kTimeout);
  else fuse_reply_err(req, ENOENT);
}

static void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                       struct fuse_file_info* fi) {
  (void)fi;
  struct stat st;
  int err = 0;
  pthread_rwlock_wrlock(&lock);
  struct node* n = node_of(ino);
  if (!n) {
    err = ENOENT;
  } else if ((to_set & FUSE_SET_ATTR_SIZE) && is_dir(n)) {
    err = EISDIR;
  } else {
    struct timespec t = now();
    if (to_set & FUSE_SET_ATTR_SIZE) {
      resize(n, (size_t)attr->st_size);
      n->mtime = t;
    }
    if (to_set & FUSE_SET_ATTR_MODE) n->mode = (n->mode & S_IFMT) | (attr->st_mode & 07777);
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) n->mtime = t;
    else if (to_set & FUSE_SET_ATTR_MTIME) n->mtime = attr->st_mtim;
    n->ctime = t;
    fill_attr(n, &st);
  }
  pthread_rwlock_unlock(&lock);
  if (err) fuse_reply_err(req, err);
  else fuse_reply_attr(req, &st, kTimeout);
}

/* mkdir and create: a new name in folder parent. */
static int add_name(fuse_ino_t parent, const char* name, mode_t mode, struct fuse_entry_param* e) {
  pthread_rwlock_wrlock(&lock);
  struct node* d = node_of(parent);
  int err = !d || (!d->parent && d->ino != FUSE_ROOT_ID) ? ENOENT : !is_dir(d) ? ENOTDIR
          : kid(d, name) ? EEXIST : strlen(name) > 255 ? ENAMETOOLONG : 0;
  if (!err) fill_entry(make(d, name, mode), e);
  pthread_rwlock_unlock(&lock);
  return err;
}

static void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  struct fuse_entry_param e;
  int err = add_name(parent, name, S_IFDIR | (mode & 07777), &e);
  if (err) fuse_reply_err(req, err);
  else fuse_reply_entry(req, &e);
}

static void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      struct fuse_file_info* fi) {
  struct fuse_entry_param e;
  int err = 0;
  pthread_rwlock_wrlock(&lock);
  struct node* d = node_of(parent);
  struct node* n = d && is_dir(d) ? kid(d, name) : NULL;
  if (!d || (!d->parent && d->ino != FUSE_ROOT_ID)) err = ENOENT;
  else if (!is_dir(d)) err = ENOTDIR;
  else if (n && (fi->flags & O_EXCL)) err = EEXIST;
  else if (n && is_dir(n)) err = EISDIR;
  else if (!n && strlen(name) > 255) err = ENAMETOOLONG;
  if (!err) {
    /* A name made since the kernel last looked opens like open(2) would. */
    if (!n) n = make(d, name, S_IFREG | (mode & 07777));
    else if (fi->flags & O_TRUNC) resize(n, 0);
    fill_entry(n, &e);
  }
  pthread_rwlock_unlock(&lock);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  fi->keep_cache = 1;
  fuse_reply_create(req, &e, fi);
}

static void ll_remove(fuse_req_t req, fuse_ino_t parent, const char* name, int want_dir) {
  int err = 0;
  pthread_rwlock_wrlock(&lock);
  struct node* d = node_of(parent);
  struct node* n = d && is_dir(d) ? kid(d, name) : NULL;
  if (!n) err = d && !is_dir(d) ? ENOTDIR : ENOENT;
  else if (want_dir && !is_dir(n)) err = ENOTDIR;
  else if (!want_dir && is_dir(n)) err = EISDIR;
  else if (want_dir && n->nkids) err = ENOTEMPTY;
  if (!err) {
    detach(n);
    n->ctime = now();
    maybe_free(n);
  }
  pthread_rwlock_unlock(&lock);
  fuse_reply_err(req, err);
}

static void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { ll_remove(req, parent, name, 0); }
static void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { ll_remove(req, parent, name, 1); }

static void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                      const char* newname, unsigned int flags) {
  int err = 0;
  pthread_rwlock_wrlock(&lock);
  struct node* from = node_of(parent);
  struct node* to = node_of(newparent);
  struct node* n = from && is_dir(from) ? kid(from, name) : NULL;
  struct node* old = to && is_dir(to) ? kid(to, newname) : NULL;
  if (flags & ~(unsigned)RENAME_NOREPLACE) err = EINVAL; /* RENAME_EXCHANGE, RENAME_WHITEOUT */
  else if (!n || !to || (!to->parent && to->ino != FUSE_ROOT_ID)) err = ENOENT;
  else if (!is_dir(to)) err = ENOTDIR;
  else if (strlen(newname) > 255) err = ENAMETOOLONG;
  else if (old == n) goto out;
  else if (old && (flags & RENAME_NOREPLACE)) err = EEXIST;
  else if (old && is_dir(old) && !is_dir(n)) err = EISDIR;
  else if (old && !is_dir(old) && is_dir(n)) err = ENOTDIR;
  else if (old && is_dir(old) && old->nkids) err = ENOTEMPTY;
  if (!err && is_dir(n)) {
    /* A folder cannot move into itself or below itself. */
    for (struct node* p = to; p; p = p->parent)
      if (p == n) {
        err = EINVAL;
        break;
      }
  }
  if (!err) {
    if (old) {
      detach(old);
      old->ctime = now();
      maybe_free(old);
    }
    detach(n);
    free(n->name);
    n->name = strdup(newname);
    attach(to, n);
    n->ctime = now();
  }
out:
  pthread_rwlock_unlock(&lock);
  fuse_reply_err(req, err);
}

static void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  int err = 0;
  int trunc = (fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY;
  if (trunc) pthread_rwlock_wrlock(&lock); else pthread_rwlock_rdlock(&lock);
  struct node* n = node_of(ino);
  if (!n) err = ENOENT;
  else if (is_dir(n)) err = EISDIR;
  else if (trunc && n->size) {
    resize(n, 0);
    n->mtime = n->ctime = now();
  }
  pthread_rwlock_unlock(&lock);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

static void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)fi;
  pthread_rwlock_rdlock(&lock);
  struct node* n = node_of(ino);
  if (!n) {
    pthread_rwlock_unlock(&lock);
    fuse_reply_err(req, ENOENT);
    return;
  }
  size_t k = 0;
  if (off >= 0 && (size_t)off < n->size) {
    k = n->size - (size_t)off;
    if (k > size) k = size;
  }
  /* The reply copies the bytes out before the lock goes. */
  fuse_reply_buf(req, k ? n->data + off : NULL, k);
  pthread_rwlock_unlock(&lock);
}

static void ll_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                     struct fuse_file_info* fi) {
  (void)fi;
  pthread_rwlock_wrlock(&lock);
  struct node* n = node_of(ino);
  if (n && off >= 0) {
    if ((size_t)off + size > n->size) resize(n, (size_t)off + size);
    memcpy(n->data + off, buf, size);
    n->mtime = n->ctime = now();
  }
  pthread_rwlock_unlock(&lock);
  if (!n) fuse_reply_err(req, ENOENT);
  else if (off < 0) fuse_reply_err(req, EINVAL);
  else fuse_reply_write(req, size);
}

static void ll_ok(fuse_req_t req) { fuse_reply_err(req, 0); }
static void ll_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  (void)fi;
  ll_ok(req);
}
static void ll_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  (void)fi;
  ll_ok(req);
}
static void ll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  (void)datasync;
  (void)fi;
  ll_ok(req);
}

static void ll_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (no_opendir) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  pthread_rwlock_rdlock(&lock);
  struct node* n = node_of(ino);
  int err = !n ? ENOENT : !is_dir(n) ? ENOTDIR : 0;
  pthread_rwlock_unlock(&lock);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  /* The kernel keeps the listing until the folder changes (all changes
   * come through this mount, so the kernel sees each one). */
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

/* Listing positions: 0 is ".", 1 "..", 2 + i the folder's i-th name. A
 * position is an index into the sorted names, so a listing read in several
 * batches while the folder changes may skip or repeat a name (the kernel's
 * kept listing is dropped at each change). */
static void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, int plus) {
  char* buf = malloc(size ? size : 1);
  size_t used = 0;
  pthread_rwlock_rdlock(&lock);
  struct node* d = node_of(ino);
  if (!d || !is_dir(d)) {
    pthread_rwlock_unlock(&lock);
    free(buf);
    fuse_reply_err(req, d ? ENOTDIR : ENOENT);
    return;
  }
  for (size_t pos = off < 0 ? 0 : (size_t)off; pos < d->nkids + 2; pos++) {
    struct node* n = pos == 0 ? d : pos == 1 ? (d->parent ? d->parent : d) : d->kids[pos - 2];
    const char* name = pos == 0 ? "." : pos == 1 ? ".." : n->name;
    size_t room = size - used, need;
    if (plus) {
      struct fuse_entry_param e;
      if (pos < 2) {
        /* The kernel takes no reference for "." and "..". */
        memset(&e, 0, sizeof e);
        e.attr.st_ino = n->ino;
        e.attr.st_mode = n->mode;
      } else {
        memset(&e, 0, sizeof e);
        e.ino = n->ino;
        e.entry_timeout = e.attr_timeout = kTimeout;
        fill_attr(n, &e.attr);
      }
      need = fuse_add_direntry_plus(req, buf + used, room, name, &e, (off_t)(pos + 1));
      if (need > room) break;
      /* Each entry that goes out hands the kernel one reference. */
      if (pos >= 2) __atomic_add_fetch(&n->nlookup, 1, __ATOMIC_RELAXED);
    } else {
      struct stat st = {0};
      st.st_ino = n->ino;
      st.st_mode = n->mode;
      need = fuse_add_direntry(req, buf + used, room, name, &st, (off_t)(pos + 1));
      if (need > room) break;
    }
    used += need;
  }
  pthread_rwlock_unlock(&lock);
  fuse_reply_buf(req, buf, used);
  free(buf);
}

static void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)fi;
  list(req, ino, size, off, 0);
}

static void ll_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                           struct fuse_file_info* fi) {
  (void)fi;
  list(req, ino, size, off, 1);
}

static void ll_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  (void)fi;
  ll_ok(req);
}

static void ll_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  (void)ino;
  (void)datasync;
  (void)fi;
  ll_ok(req);
}

static void ll_statfs(fuse_req_t req, fuse_ino_t ino) {
  (void)ino;
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = st.f_bfree = st.f_bavail = 1u << 24;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

static void import_dir(struct node* d, const char* src) {
  DIR* dir = opendir(src);
  if (!dir) return;
  struct dirent* e;
  while ((e = readdir(dir))) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    char p[4096];
    snprintf(p, sizeof p, "%s/%s", src, e->d_name);
    struct stat st;
    if (lstat(p, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      import_dir(make(d, e->d_name, S_IFDIR | 0755), p);
    } else if (S_ISREG(st.st_mode)) {
      struct node* n = make(d, e->d_name, S_IFREG | 0644);
      resize(n, (size_t)st.st_size);
      int fd = open(p, O_RDONLY);
      size_t got = 0;
      while (fd >= 0 && got < n->size) {
        ssize_t k = read(fd, n->data + got, n->size - got);
        if (k <= 0) break;
        got += (size_t)k;
      }
      if (fd >= 0) close(fd);
    }
  }
  closedir(dir);
}

int main(int argc, char** argv) {
  static const struct fuse_lowlevel_ops ops = {
      .init = ll_init,
      .lookup = ll_lookup,
      .forget = ll_forget,
      .forget_multi = ll_forget_multi,
      .getattr = ll_getattr,
      .setattr = ll_setattr,
      .mkdir = ll_mkdir,
      .create = ll_create,
      .unlink = ll_unlink,
      .rmdir = ll_rmdir,
      .rename = ll_rename,
      .open = ll_open,
      .read = ll_read,
      .write = ll_write,
      .flush = ll_flush,
      .release = ll_release,
      .fsync = ll_fsync,
      .opendir = ll_opendir,
      .readdir = ll_readdir,
      .readdirplus = ll_readdirplus,
      .releasedir = ll_releasedir,
      .fsyncdir = ll_fsyncdir,
      .statfs = ll_statfs,
  };
  /* id 0 is no node; the root is FUSE_ROOT_ID (1), the first made. */
  capnodes = 1024;
  nodes = calloc(capnodes, sizeof *nodes);
  nnodes = FUSE_ROOT_ID;
  struct node* root = make(NULL, "", S_IFDIR | 0755);

  struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
  for (int i = 0; i < argc; i++) {
    if (!strcmp(argv[i], "--import") && i + 1 < argc) {
      import_dir(root, argv[++i]);
    } else if (!strcmp(argv[i], "--writeback")) {
      want_writeback = 1;
    } else if (!strcmp(argv[i], "--no-opendir")) {
      no_opendir = 1;
    } else if (fuse_opt_add_arg(&args, argv[i]) != 0) {
      return 1;
    }
  }
  struct fuse_cmdline_opts opts;
  if (fuse_parse_cmdline(&args, &opts) != 0) return 2;
  if (opts.show_help || !opts.mountpoint) {
    printf("usage: %s [--import DIR] [--writeback] [--no-opendir] [options] MOUNTPOINT\n", argv[0]);
    fuse_cmdline_help();
    fuse_lowlevel_help();
    return opts.show_help ? 0 : 2;
  }
  int rc = 1;
  struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, NULL);
  if (se && fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, opts.mountpoint) == 0) {
      fuse_daemonize(opts.foreground);
      if (opts.singlethread) {
        rc = fuse_session_loop(se);
      } else {
        struct fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, (unsigned)opts.clone_fd);
        fuse_loop_cfg_set_max_threads(cfg, opts.max_threads);
        rc = fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
      }
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  if (se) fuse_session_destroy(se);
  free(opts.mountpoint);
  fuse_opt_free_args(&args);
  return rc < 0 ? 1 : 0; /* a signal that ended the loop is a normal end */
}
