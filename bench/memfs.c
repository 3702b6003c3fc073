/* A trivial in-memory FUSE file system: the limit of the FUSE path that the
 * benchmarks measure tarn against. It answers everything from memory under
 * one lock, with the same FUSE connection settings as mount.tarn (big writes,
 * max_write at most 262144, kernel readahead 131072).
 *
 * Usage: memfs [--import DIR] [FUSE options] MOUNTPOINT
 * --import copies the local tree DIR into memory before mounting, so that a
 * benchmark serves the same tree as its peers. */
#undef FUSE_USE_VERSION /* the build may name another for the daemon */
/* The macros must stand before the headers: fuse.h picks the callback signatures by
   FUSE_USE_VERSION, and 26 gives those of libfuse 2. */
#define FUSE_USE_VERSION 26
#define _FILE_OFFSET_BITS 64
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A node in the tree owns its heap blocks: name, kids and data. Names within one folder must be
   unique and sorted by strcmp, since lookups search by halves. */
struct node {
  char* name;
  int is_dir;
  struct node* parent;
  struct node** kids; /* directory: children, sorted by name */
  size_t nkids, capkids;
  /* NULL until the file first grows. Only the first size bytes are contents; the rest up to cap
     may hold old bytes. */
  char* data; /* file contents */
  size_t size, cap;
  time_t mtime;
};

/* Static, with a literal as its name, so it must not reach free_node; m_remove turns it away. */
static struct node root = {"", 1, NULL, NULL, 0, 0, NULL, 0, 0, 0};
/* Guards the whole tree. The callbacks hold it from the path lookup to the last use of the node,
   as another thread could free the node in between. The tree helpers take no lock themselves and
   rely on the caller; the mutex is not recursive. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* bsearch passes the key first and then a pointer to the array slot, which itself holds a node
   pointer, hence the two levels. */
static int kid_cmp(const void* key, const void* elem) {
  return strcmp((const char*)key, (*(struct node* const*)elem)->name);
}

/* Searches the half-open range [lo, hi). On a miss the result is the place where name belongs: for
   "d" among a, c, e, lo becomes 2 after c, hi becomes 2 after e, and 2 is returned. */
static size_t kid_pos(struct node* d, const char* name, int* found) {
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

static struct node* kid(struct node* d, const char* name) {
  /* An empty folder may still have kids == NULL, which must not go to bsearch. */
  if (!d->nkids) return NULL;
  struct node** k = bsearch(name, d->kids, d->nkids, sizeof *d->kids, kid_cmp);
  return k ? *k : NULL;
}

static struct node* lookup(const char* path) {
  struct node* n = &root;
  char buf[4096];
  /* strtok_r writes into its input, so the walk uses a copy. It skips empty parts, so "/" yields
     the root. */
  snprintf(buf, sizeof buf, "%s", path);
  for (char* save = NULL, *c = strtok_r(buf, "/", &save); c; c = strtok_r(NULL, "/", &save)) {
    if (!n->is_dir) return NULL;
    n = kid(n, c);
    if (!n) return NULL;
  }
  return n;
}

/* For "/a/b/c" the folder looked up is "/a/b" and *last points at "c" inside path itself, so it
   lives only as long as path. For "/c" the length is 0 and the root is the parent. The path must
   contain a slash. */
static struct node* parent_of(const char* path, const char** last) {
  const char* s = strrchr(path, '/');
  *last = s + 1;
  char buf[4096];
  size_t len = (size_t)(s - path);
  if (len == 0) return &root;
  memcpy(buf, path, len);
  buf[len] = 0;
  struct node* p = lookup(buf);
  return p && p->is_dir ? p : NULL;
}

/* The caller has checked that the name is free in d, and n->name must be set, because it decides
   the position. */
static void attach(struct node* d, struct node* n) {
  int found;
  size_t pos = kid_pos(d, n->name, &found);
  /* Room for one more pointer is needed before the shift below, which writes one slot past the
     current last. */
  if (d->nkids == d->capkids) {
    d->capkids = d->capkids ? d->capkids * 2 : 16;
    d->kids = realloc(d->kids, d->capkids * sizeof *d->kids);
  }
  memmove(d->kids + pos + 1, d->kids + pos, (d->nkids - pos) * sizeof *d->kids);
  d->kids[pos] = n;
  d->nkids++;
  n->parent = d;
}

/* Finds the slot by n->name, so it must run before the name is changed or freed. The node itself
   stays allocated. */
static void detach(struct node* n) {
  struct node* d = n->parent;
  int found;
  size_t pos = kid_pos(d, n->name, &found);
  if (!found) return;
  memmove(d->kids + pos, d->kids + pos + 1, (d->nkids - pos - 1) * sizeof *d->kids);
  d->nkids--;
}

/* calloc leaves kids and data NULL and the sizes 0, the state that attach and resize start from.
   The name is copied, so the caller's buffer may be reused. */
static struct node* make(struct node* d, const char* name, int is_dir) {
  struct node* n = calloc(1, sizeof *n);
  n->name = strdup(name);
  n->is_dir = is_dir;
  n->mtime = time(NULL);
  attach(d, n);
  return n;
}

static int m_getattr(const char* path, struct stat* st) {
  memset(st, 0, sizeof *st);
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  if (!n) {
    pthread_mutex_unlock(&lock);
    return -ENOENT;
  }
  st->st_mode = n->is_dir ? S_IFDIR | 0755 : S_IFREG | 0644;
  st->st_nlink = n->is_dir ? 2 : 1;
  /* A folder reports its number of entries as its size. */
  st->st_size = n->is_dir ? (off_t)n->nkids : (off_t)n->size;
  /* Counted in 512-byte units, rounded up: 1000 bytes give 1511 / 512 = 2. */
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_blksize = 4096;
  st->st_mtime = st->st_ctime = n->mtime;
  st->st_uid = getuid();
  st->st_gid = getgid();
  pthread_mutex_unlock(&lock);
  return 0;
}

static int m_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                     struct fuse_file_info* fi) {
  (void)off;
  (void)fi;
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  if (!n || !n->is_dir) {
    pthread_mutex_unlock(&lock);
    /* Only the pointer is tested here, not the node behind it, so this may follow the unlock. */
    return n ? -ENOTDIR : -ENOENT;
  }
  /* Each entry carries its type, as the listing of any file system that
   * knows it does, so a walk (find, ls) needs no lookup to tell files from
   * folders: the limit of the FUSE path includes that. */
  struct stat dir = {0}, file = {0};
  dir.st_mode = S_IFDIR;
  file.st_mode = S_IFREG;
  /* Offset 0 tells libfuse to collect the whole listing in one call, which is why off can be
     ignored. */
  filler(buf, ".", &dir, 0);
  filler(buf, "..", &dir, 0);
  for (size_t i = 0; i < n->nkids; i++) filler(buf, n->kids[i]->name, n->kids[i]->is_dir ? &dir : &file, 0);
  pthread_mutex_unlock(&lock);
  return 0;
}

static int m_open(const char* path, struct fuse_file_info* fi) {
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  int r = !n ? -ENOENT : n->is_dir ? -EISDIR : 0;
  /* The buffer is kept; resize clears the old bytes if the file grows again. */
  if (r == 0 && (fi->flags & O_TRUNC)) n->size = 0;
  pthread_mutex_unlock(&lock);
  return r;
}

static int m_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)mode;
  (void)fi;
  const char* last;
  /* The check for the name and the making of it share one hold of the lock, so two creators cannot
     both add it. */
  pthread_mutex_lock(&lock);
  struct node* d = parent_of(path, &last);
  int r = 0;
  if (!d) r = -ENOENT;
  else if (kid(d, last)) r = (fi->flags & O_EXCL) ? -EEXIST : 0;
  else make(d, last, 0);
  pthread_mutex_unlock(&lock);
  return r;
}

static int m_mkdir(const char* path, mode_t mode) {
  (void)mode;
  const char* last;
  pthread_mutex_lock(&lock);
  struct node* d = parent_of(path, &last);
  int r = !d ? -ENOENT : kid(d, last) ? -EEXIST : 0;
  if (r == 0) make(d, last, 1);
  pthread_mutex_unlock(&lock);
  return r;
}

/* Frees the subtree depth first but leaves the parent's kids array alone, so detach must come
   first. */
static void free_node(struct node* n) {
  for (size_t i = 0; i < n->nkids; i++) free_node(n->kids[i]);
  free(n->kids);
  free(n->data);
  free(n->name);
  free(n);
}

static int m_remove(const char* path, int want_dir) {
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  int r = 0;
  if (!n || n == &root) r = -ENOENT;
  else if (want_dir && !n->is_dir) r = -ENOTDIR;
  else if (!want_dir && n->is_dir) r = -EISDIR;
  else if (want_dir && n->nkids) r = -ENOTEMPTY;
  if (r == 0) {
    detach(n);
    free_node(n);
  }
  pthread_mutex_unlock(&lock);
  return r;
}
static int m_unlink(const char* path) { return m_remove(path, 0); }
static int m_rmdir(const char* path) { return m_remove(path, 1); }

static int m_rename(const char* from, const char* to) {
  const char* last;
  pthread_mutex_lock(&lock);
  struct node* n = lookup(from);
  struct node* d = parent_of(to, &last);
  int r = 0;
  if (!n || !d) r = -ENOENT;
  if (r == 0) {
    struct node* old = kid(d, last);
    /* Renaming a name to itself ends here; otherwise the node would be freed as its own replaced
       target. */
    if (old == n) goto out;
    if (old) {
      if (old->is_dir && old->nkids) { r = -ENOTEMPTY; goto out; }
      detach(old);
      free_node(old);
    }
    /* The order matters: detach searches by the old name, and attach sorts by the new one. */
    detach(n);
    free(n->name);
    n->name = strdup(last);
    attach(d, n);
  }
out:
  pthread_mutex_unlock(&lock);
  return r;
}

static int m_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)fi;
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  int r = 0;
  if (!n) r = -ENOENT;
  else if ((size_t)off < n->size) {
    /* With 10000 bytes, off 8192 and size 4096, 1808 bytes are returned. At or past the end the
       result is 0. */
    size_t k = n->size - (size_t)off;
    if (k > size) k = size;
    memcpy(buf, n->data + off, k);
    r = (int)k;
  }
  pthread_mutex_unlock(&lock);
  return r;
}

/* Capacity doubles from 4096, so 10000 bytes get 16384. Shrinking keeps the buffer. */
static void resize(struct node* n, size_t size) {
  if (size > n->cap) {
    size_t cap = n->cap ? n->cap : 4096;
    while (cap < size) cap *= 2;
    n->data = realloc(n->data, cap);
    n->cap = cap;
  }
  /* After a cut from 100 to 10 bytes and growth to 50, bytes 10 to 49 read as zeros. */
  if (size > n->size) memset(n->data + n->size, 0, size - n->size);
  n->size = size;
}

static int m_write(const char* path, const char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi) {
  (void)fi;
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  if (!n) {
    pthread_mutex_unlock(&lock);
    return -ENOENT;
  }
  /* A write past the end first fills the gap with zeros; one inside the file leaves the size as it
     is. */
  if ((size_t)off + size > n->size) resize(n, (size_t)off + size);
  memcpy(n->data + off, buf, size);
  n->mtime = time(NULL);
  pthread_mutex_unlock(&lock);
  return (int)size;
}

static int m_truncate(const char* path, off_t size) {
  pthread_mutex_lock(&lock);
  struct node* n = lookup(path);
  if (n) resize(n, (size_t)size);
  pthread_mutex_unlock(&lock);
  return n ? 0 : -ENOENT;
}
static int m_ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  /* m_truncate takes the lock, so it must not be held here. */
  return m_truncate(path, size);
}
/* Reports success without storing the times, so tools that set them carry on. */
static int m_utimens(const char* path, const struct timespec tv[2]) {
  (void)path;
  (void)tv;
  return 0;
}
static int m_chmod(const char* path, mode_t mode) {
  (void)path;
  (void)mode;
  return 0;
}
static int m_flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  return 0;
}
static int m_fsync(const char* path, int ds, struct fuse_file_info* fi) {
  (void)path;
  (void)ds;
  (void)fi;
  return 0;
}
static int m_statfs(const char* path, struct statvfs* st) {
  (void)path;
  memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  /* 2^24 blocks of 4096 bytes make 64 GiB, reported as free whatever the tree holds. */
  st->f_blocks = st->f_bfree = st->f_bavail = 1u << 24;
  st->f_namemax = 255;
  return 0;
}

static void* m_init(struct fuse_conn_info* conn) {
  if (conn->max_write > 262144) conn->max_write = 262144;
  /* A capability may be requested only if the kernel offers it. */
  if (conn->capable & FUSE_CAP_BIG_WRITES) conn->want |= FUSE_CAP_BIG_WRITES;
  if (conn->max_readahead < 131072) conn->max_readahead = 131072;
  return NULL;
}

/* Runs before fuse_main serves requests, so it changes the tree without the lock. */
static void import_dir(struct node* d, const char* src) {
  DIR* dir = opendir(src);
  if (!dir) return;
  struct dirent* e;
  while ((e = readdir(dir))) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    char p[4096];
    snprintf(p, sizeof p, "%s/%s", src, e->d_name);
    struct stat st;
    /* lstat does not follow symbolic links, so links, like devices and sockets, are left out. */
    if (lstat(p, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      import_dir(make(d, e->d_name, 1), p);
    } else if (S_ISREG(st.st_mode)) {
      struct node* n = make(d, e->d_name, 0);
      /* Sizing first lets read fill data directly; if the file yields fewer bytes, the tail stays
         zero. */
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
  static struct fuse_operations ops;
  ops.getattr = m_getattr;
  ops.readdir = m_readdir;
  ops.open = m_open;
  ops.create = m_create;
  ops.mkdir = m_mkdir;
  ops.unlink = m_unlink;
  ops.rmdir = m_rmdir;
  ops.rename = m_rename;
  ops.read = m_read;
  ops.write = m_write;
  ops.truncate = m_truncate;
  ops.ftruncate = m_ftruncate;
  ops.utimens = m_utimens;
  ops.chmod = m_chmod;
  ops.flush = m_flush;
  ops.fsync = m_fsync;
  ops.statfs = m_statfs;
  ops.init = m_init;
  /* One slot more than argc, zeroed by calloc, keeps the list ended by NULL. */
  char** out = calloc((size_t)argc + 1, sizeof *out);
  int n = 0;
  for (int i = 0; i < argc; i++) {
    if (!strcmp(argv[i], "--import") && i + 1 < argc) {
      /* The option and its folder are kept from libfuse, which does not know them: "memfs --import
         src -f /mnt" passes on "memfs -f /mnt". Importing here also resolves a relative DIR before
         libfuse goes to the background and changes directory. */
      import_dir(&root, argv[++i]);
      continue;
    }
    out[n++] = argv[i];
  }
  int rc = fuse_main(n, out, &ops, NULL);
  free(out);
  return rc;
}
