// The kernel's side of the mount: the FUSE library's low-level operations
// table. Each operation names its entries by inode number (tarn/tree) and
// hands the request to the subsystem that owns it; what comes back is put
// into the reply. The kernel keeps entries, attributes and listings for the
// times the answers give, so the kernel's lookup counts are kept per node
// (raised here for every entry a reply carries, lowered by forgets).
//
// Nothing here takes a lock of its own; the thread that serves a request
// remembers it, so that the settings folder can ask who made it.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/settings/settings.h"
#include "tarn/startup/startup.h"
#include "tarn/tree/tree.h"

namespace {

thread_local fuse_req_t current_req = nullptr;

// The request the calling thread serves, for the length of one operation,
// and the operation's one bound on its waits for the service.
struct req_scope {
  explicit req_scope(fuse_req_t r) {
    current_req = r;
    operation_begin();
  }
  ~req_scope() {
    operation_end();
    current_req = nullptr;
  }
};

// A file of the mirror (its handle is an open_file); folders, the root and
// the settings folder have numbers of their own kinds.
bool is_file_ino(fuse_ino_t ino) { return ino >= INO_TREE_BASE + 1 && (ino - INO_TREE_BASE) % 2 == 1; }

// fi of an operation on ino as the subsystems take it: a folder's handle
// (a listing) is never passed where a file's is expected.
fuse_file_info* file_fi(fuse_ino_t ino, fuse_file_info* fi) {
  return fi && (is_file_ino(ino) || setting_name_of_ino(ino)) ? fi : nullptr;
}

void to_param(const kernel_entry& e, fuse_entry_param* p) {
  memset(p, 0, sizeof *p);
  p->ino = e.link ? e.attr.st_ino : 0;
  p->attr = e.attr;
  p->attr_timeout = e.attr_timeout;
  p->entry_timeout = e.entry_timeout;
}

void reply_entry(fuse_req_t req, const kernel_entry& e) {
  fuse_entry_param p;
  to_param(e, &p);
  // Not delivered (the request was interrupted): the kernel holds nothing.
  if (fuse_reply_entry(req, &p) != 0) fs_entry_not_taken(&e);
}

void ll_init(void*, fuse_conn_info* conn) { fs_init(conn); }

void ll_destroy(void* data) { fs_destroy(data); }

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  req_scope s(req);
  kernel_entry e;
  int rc = fs_lookup(parent, name, &e);
  if (rc == 0) {
    reply_entry(req, e);
  } else if (rc == -ENOENT && e.entry_timeout > 0) {
    // A negative entry: the kernel keeps the name as missing.
    fuse_entry_param p;
    memset(&p, 0, sizeof p);
    p.entry_timeout = e.entry_timeout;
    fuse_reply_entry(req, &p);
  } else {
    fuse_reply_err(req, -rc);
  }
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  fs_forget(ino, nlookup);
  fuse_reply_none(req);
}

void ll_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++) fs_forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  struct stat st;
  fuse_file_info* f = file_fi(ino, fi);
  int rc = f && !setting_name_of_ino(ino) ? fs_fgetattr(ino, &st, reinterpret_cast<open_file*>(f->fh))
                                          : fs_getattr(ino, &st);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_attr(req, &st, attr_timeout_of(ino));
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  req_scope s(req);
  struct stat st;
  int rc = fs_setattr(ino, attr, to_set, file_fi(ino, fi), &st);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_attr(req, &st, attr_timeout_of(ino));
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  req_scope s(req);
  kernel_entry e;
  int rc = fs_mkdir(parent, name, mode, &e);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  reply_entry(req, e);
}

// A regular file made by mknod(2) is made as a create, and closed at once.
void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  req_scope s(req);
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  fuse_file_info fi;
  memset(&fi, 0, sizeof fi);
  fi.flags = O_CREAT | O_EXCL | O_WRONLY;
  kernel_entry e;
  int rc = fs_creat(parent, name, mode, &fi, &e);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  fs_release(e.attr.st_ino, &fi);
  reply_entry(req, e);
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  req_scope s(req);
  fuse_reply_err(req, -fs_unlink(parent, name));
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  req_scope s(req);
  fuse_reply_err(req, -fs_rmdir(parent, name));
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  req_scope s(req);
  fuse_reply_err(req, -fs_rename(parent, name, newparent, newname, flags));
}

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  int rc = fs_open(ino, fi);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  // An open the kernel never heard of is released here.
  if (fuse_reply_open(req, fi) != 0) fs_release(ino, fi);
}

// The buffer of a read, kept per thread: requests are up to 1 MiB.
struct read_buffer {
  char* data = nullptr;
  size_t cap = 0;
  ~read_buffer() { free(data); }
};
thread_local read_buffer read_buf;

char* read_room(size_t size) {
  if (read_buf.cap < size) {
    char* fresh = static_cast<char*>(realloc(read_buf.data, size));
    if (!fresh) return nullptr;
    read_buf.data = fresh;
    read_buf.cap = size;
  }
  return read_buf.data;
}

void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  req_scope s(req);
  char* buf = read_room(size ? size : 1);
  if (!buf) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  int rc = setting_name_of_ino(ino) ? setting_read_file(reinterpret_cast<setting_handle*>(fi->fh), buf, size, off)
                                    : fs_read(ino, buf, size, off, fi);
  if (rc < 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_buf(req, buf, static_cast<size_t>(rc));
}

void ll_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  req_scope s(req);
  int rc = fs_write(ino, buf, size, off, fi);
  if (rc < 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(rc));
}

void ll_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  fuse_reply_err(req, -fs_flush(ino, fi));
}

void ll_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  fuse_reply_err(req, -fs_release(ino, fi));
}

void ll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  req_scope s(req);
  fuse_reply_err(req, -fs_fsync(ino, datasync, fi));
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  int rc = fs_opendir(ino, fi);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  if (fuse_reply_open(req, fi) != 0) fs_releasedir(ino, fi);
}

// One reply's worth of listing entries.
struct dir_buffer {
  fuse_req_t req;
  char* data;
  size_t size;
  size_t used;
  bool plus;
};

bool fill_dir(void* ctx, const char* name, const kernel_entry* e, off_t next) {
  dir_buffer* b = static_cast<dir_buffer*>(ctx);
  size_t room = b->size - b->used;
  size_t need;
  if (b->plus) {
    fuse_entry_param p;
    to_param(*e, &p);
    need = fuse_add_direntry_plus(b->req, b->data + b->used, room, name, &p, next);
  } else {
    need = fuse_add_direntry(b->req, b->data + b->used, room, name, &e->attr, next);
  }
  if (need > room) return true;
  b->used += need;
  return false;
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  req_scope s(req);
  dir_buffer b{req, static_cast<char*>(malloc(size ? size : 1)), size, 0, plus};
  if (!b.data) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  int rc = fs_readdir(ino, off, fi, plus, fill_dir, &b);
  if (rc)
    fuse_reply_err(req, -rc);
  else
    fuse_reply_buf(req, b.data, b.used);
  free(b.data);
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, ino, size, off, fi, false);
}

void ll_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, ino, size, off, fi, true);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  req_scope s(req);
  fuse_reply_err(req, -fs_releasedir(ino, fi));
}

void ll_statfs(fuse_req_t req, fuse_ino_t ino) {
  req_scope s(req);
  struct statvfs st;
  int rc = fs_statfs(ino, &st);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_statfs(req, &st);
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  req_scope s(req);
  kernel_entry e;
  int rc = fs_creat(parent, name, mode, fi, &e);
  if (rc) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_entry_param p;
  to_param(e, &p);
  if (fuse_reply_create(req, &p, fi) != 0) {
    fs_release(e.attr.st_ino, fi);
    fs_entry_not_taken(&e);
  }
}

}  // namespace

// Every slot not named here stays empty (the library answers ENOSYS).
const fuse_lowlevel_ops fs_ll_oper = [] {
  fuse_lowlevel_ops o{};
  o.init = ll_init;
  o.destroy = ll_destroy;
  o.lookup = ll_lookup;
  o.forget = ll_forget;
  o.forget_multi = ll_forget_multi;
  o.getattr = ll_getattr;
  o.setattr = ll_setattr;
  o.mknod = ll_mknod;
  o.mkdir = ll_mkdir;
  o.unlink = ll_unlink;
  o.rmdir = ll_rmdir;
  o.rename = ll_rename;
  o.open = ll_open;
  o.read = ll_read;
  o.write = ll_write;
  o.flush = ll_flush;
  o.release = ll_release;
  o.fsync = ll_fsync;
  o.opendir = ll_opendir;
  o.readdir = ll_readdir;
  o.readdirplus = ll_readdirplus;
  o.releasedir = ll_releasedir;
  o.statfs = ll_statfs;
  o.create = ll_create;
  return o;
}();

bool in_fuse_request() { return current_req != nullptr; }

uid_t fuse_caller_uid() { return current_req ? fuse_req_ctx(current_req)->uid : myuid; }
