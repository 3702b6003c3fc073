// The in-process interface of tarnd beyond the server itself: account and
// token administration, import of a local tree, changes "from another
// device" and inspection of an account's content. Each call works on the
// running server's store, or opens the data directory's store for the call
// when no server runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "service/server.h"
#include "service/store.h"
#include "service/tarnd.h"

namespace {

bool same_dir(const std::string& a, const std::string& b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  if (realpath(a.c_str(), ra) && realpath(b.c_str(), rb)) return strcmp(ra, rb) == 0;
  return a == b;
}

// How a call opens a data directory that no server of this process serves:
// SHARED beside any serve of another process; EXCLUSIVE only when none
// serves it (refused otherwise); OWNER_IF_FREE as its owner when none
// serves it, else beside the serve (which then does the owner's part).
enum store_use { SHARED, EXCLUSIVE, OWNER_IF_FREE };

// Runs fn on the store of data_dir: the server's when it runs on that
// directory, else one opened for the call as `use` says.
template <typename R, typename F>
R with_store(const std::string& data_dir, store_use use, R fail, F fn) {
  store* s = server_store();
  if (s && same_dir(s->dir, data_dir)) {
    R r = fn(s);
    store_announce(s);
    return r;
  }
  int lock_fd = -1;
  if (use == EXCLUSIVE && !server_lock_data_dir(data_dir, &lock_fd)) return fail;
  if (use == OWNER_IF_FREE) server_try_lock_data_dir(data_dir, &lock_fd);
  s = store_open(data_dir, lock_fd >= 0);
  if (!s) {
    if (lock_fd >= 0) close(lock_fd);
    return fail;
  }
  R r = fn(s);
  // What the command changed is on disk before it says so (a serve that
  // shares the database keeps its journal open, so closing syncs nothing).
  store_sync_commits(s);
  store_close(s);
  if (lock_fd >= 0) close(lock_fd);
  return r;
}

// Writes bytes into an acquired content at offset, within the quota.
int write_content(content* c, uint64_t offset, const char* bytes, size_t len) {
  if (len == 0) return RC_OK;
  write_mark mark;
  if (int rc = content_begin_write(c, offset + len, &mark)) return rc;
  int fd = content_fd(c);
  size_t done = 0;
  int err = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
    content_stored(c, offset + done);
  }
  content_end_write(c, err != 0, mark);
  return err ? storage_errno_code(err) : RC_OK;
}

// Creates the file at (parent, name) and writes its bytes through fill,
// recording a creation and a content change as a client would.
int put_file(store* s, account* a, uint64_t parent, const std::string& name,
             const std::function<int(content*)>& fill) REQUIRES(s->mu) {
  std::shared_ptr<content> c;
  uint64_t id;
  int rc = st_open(s, a, O_CREATE_BIT | O_EXCL_BIT, false, 0, parent, name, &id, &c);
  if (rc) return rc;
  rc = st_mark_dirty(s, c.get());
  if (rc == RC_OK) rc = fill(c.get());
  int rec = content_size(c.get()) > 0 || rc == RC_OK ? st_file_changed(s, c.get()) : RC_OK;
  content_release(c.get());
  return rc ? rc : rec;
}

// Replaces the content of an existing file with the bytes
// that fill writes, recording one content change.
int refill_file(store* s, account* a, uint64_t id, const std::function<int(content*)>& fill)
    REQUIRES(s->mu) {
  std::shared_ptr<content> c;
  uint64_t got;
  int rc = st_open(s, a, 0, true, id, 0, "", &got, &c);
  if (rc) return rc;
  rc = st_mark_dirty(s, c.get());
  if (rc == RC_OK) {
    // Cut first, then write; recorded once.
    tarn_lock_guard cg(c->mu);
    uint64_t before = std::max(c->size, c->reserved);
    if (ftruncate(c->fd, 0) != 0) {
      rc = storage_errno_code(errno);
    } else {
      c->size = 0;
      if (!c->uncharged) c->acct->used -= static_cast<int64_t>(before - c->reserved);
    }
  }
  if (rc == RC_OK) rc = fill(c.get());
  int rec = st_file_changed(s, c.get());
  content_release(c.get());
  return rc ? rc : rec;
}

// What an import has done so far, for its progress callback.
struct import_count {
  const tarnd_import_progress* progress;  // nullptr: nobody watches
  uint64_t files = 0, bytes = 0;
};

void import_counted(import_count* done, uint64_t files, uint64_t bytes) {
  done->files += files;
  done->bytes += bytes;
  if (done->progress) done->progress->fn(done->progress->arg, done->files, done->bytes);
}

// Reads the local file `path` a chunk at a time and hands each chunk to
// put(arg, offset, bytes, n), a result code; the bytes are counted as done.
// Result code.
int read_local(const std::string& path, import_count* done,
               int (*put)(void* arg, uint64_t off, const char* p, size_t n), void* arg) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return RC_READ_FAILED;
  std::string buf(1 << 20, '\0');
  uint64_t off = 0;
  int rc = RC_OK;
  for (;;) {
    ssize_t k = read(in, &buf[0], buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k < 0) rc = RC_READ_FAILED;
      break;
    }
    rc = put(arg, off, buf.data(), static_cast<size_t>(k));
    if (rc) break;
    off += static_cast<uint64_t>(k);
    import_counted(done, 0, static_cast<uint64_t>(k));
  }
  close(in);
  return rc;
}

// A local file to copy into a new content file (st_create_file's fill).
struct local_source {
  const std::string* path;
  import_count* done;
  int fd = -1;
  uint64_t size = 0;
};

int put_at(void* arg, uint64_t off, const char* p, size_t n) {
  local_source* src = static_cast<local_source*>(arg);
  for (size_t w = 0; w < n;) {
    ssize_t k = pwrite(src->fd, p + w, n - w, static_cast<off_t>(off + w));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return storage_errno_code(k < 0 ? errno : EIO);
    w += static_cast<size_t>(k);
  }
  src->size = off + n;
  return RC_OK;
}

int copy_local(int fd, void* arg, uint64_t* size) {
  local_source* src = static_cast<local_source*>(arg);
  src->fd = fd;
  int rc = read_local(*src->path, src->done, put_at, src);
  *size = src->size;
  return rc;
}

int put_content(void* arg, uint64_t off, const char* p, size_t n) {
  return write_content(static_cast<content*>(arg), off, p, n);
}

int copy_bytes(content* c, const std::string& path, import_count* done) {
  return read_local(path, done, put_content, c);
}

// ---- Import -----------------------------------------------------------------
// A reader thread walks the local tree (folders in name order, depth first)
// and hands its entries over in chunks; the store's thread makes them, a
// transaction per batch of changes. The walk and the store's work overlap,
// so a large tree goes in at the speed of the slower of the two.

struct walk_item {
  enum kind_t { FOLDER, FILE, LEAVE } kind;  // LEAVE: the folder entered last is done
  std::string name;
  std::string path;   // the local path (for messages, and the bytes of a file)
  uint64_t size = 0;  // of a file, as seen
};

struct tree_walk {
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cond = TARN_COND_INIT;
  std::deque<std::vector<walk_item>> chunks GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;  // the store's side gave up
  bool failed GUARDED_BY(mu) = false;  // a folder could not be read
  std::vector<walk_item> chunk;      // being filled (reader thread only)
};

constexpr size_t walk_chunk = 512;
constexpr size_t walk_chunks_ahead = 64;

// Hands the chunk being filled over. false when the store's side stopped.
bool walk_flush(tree_walk* w) {
  tarn_lock_guard g(w->mu);
  while (w->chunks.size() >= walk_chunks_ahead && !w->stop) w->cond.wait(w->mu);
  if (w->stop) return false;
  w->chunks.push_back(std::move(w->chunk));
  w->chunk.clear();
  w->cond.broadcast();
  return true;
}

bool walk_put(tree_walk* w, walk_item item) {
  w->chunk.push_back(std::move(item));
  return w->chunk.size() < walk_chunk || walk_flush(w);
}

bool walk_dir(tree_walk* w, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    fprintf(stderr, "tarnd: cannot read %s: %s\n", dir.c_str(), strerror(errno));
    tarn_lock_guard g(w->mu);
    w->failed = true;
    return true;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  int dfd = dirfd(d);
  bool go_on = true;
  for (std::string& n : names) {
    struct stat sb;
    if (fstatat(dfd, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = dir + "/" + n;
    if (S_ISDIR(sb.st_mode)) {
      go_on = walk_put(w, walk_item{walk_item::FOLDER, std::move(n), path, 0}) && walk_dir(w, path) &&
              walk_put(w, walk_item{walk_item::LEAVE, "", "", 0});
    } else if (S_ISREG(sb.st_mode)) {
      go_on = walk_put(w, walk_item{walk_item::FILE, std::move(n), std::move(path),
                                    static_cast<uint64_t>(sb.st_size)});
    }
    if (!go_on) break;
  }
  closedir(d);
  return go_on;
}

void walk_thread(tree_walk* w, std::string src) {
  if (walk_dir(w, src)) walk_flush(w);
  tarn_lock_guard g(w->mu);
  w->done = true;
  w->cond.broadcast();
}

// The next chunk of the walk; false once it is all handed over.
bool walk_take(tree_walk* w, std::vector<walk_item>* out) {
  tarn_lock_guard g(w->mu);
  while (w->chunks.empty() && !w->done) w->cond.wait(w->mu);
  if (w->chunks.empty()) return false;
  *out = std::move(w->chunks.front());
  w->chunks.pop_front();
  w->cond.broadcast();
  return true;
}

// Changes an import makes per transaction.
constexpr uint64_t import_batch = 20000;

// Makes one walked entry under `folder` (a folder already there is used, a
// file already there gets the new bytes); *id is the new or found entry.
// Result code.
int import_item(store* s, account* a, uint64_t folder, const walk_item& it, uint64_t* id, import_count* done)
    REQUIRES(s->mu) {
  auto cit = a->folders[folder].children.find(it.name);
  bool exists = cit != a->folders[folder].children.end();
  if (it.kind == walk_item::FOLDER) {
    if (exists && cit->second.is_folder) {
      *id = cit->second.id;
      return RC_OK;
    }
    return st_createfolder(s, a, folder, it.name, id);
  }
  int rc;
  if (exists && !cit->second.is_folder) {
    rc = refill_file(s, a, cit->second.id, [&](content* c) { return copy_bytes(c, it.path, done); });
  } else {
    local_source src{&it.path, done};
    rc = st_create_file(s, a, folder, it.name, it.size > 0 ? copy_local : nullptr, &src, id);
  }
  import_counted(done, 1, 0);
  return rc;
}

// Imports the walked tree into the account's root, committing a batch at a
// time. 0, or -1 when something could not go in (every batch that committed
// stays).
int import_tree(store* s, account* a, tree_walk* w, import_count* done) REQUIRES(s->mu) {
  int result = 0;
  uint64_t pending = 0;
  // The folders entered, innermost last; kNone for one whose contents are
  // passed over.
  constexpr uint64_t kNone = ~0ull;
  std::vector<uint64_t> folders{0};
  std::vector<walk_item> chunk;
  bool lost = false;  // a batch could not be stored: nothing more goes in
  store_begin(s);
  while (!lost && walk_take(w, &chunk)) {
    for (const walk_item& it : chunk) {
      if (it.kind == walk_item::LEAVE) {
        if (folders.size() > 1) folders.pop_back();
        continue;
      }
      uint64_t parent = folders.back(), id = kNone;
      int rc = parent == kNone ? RC_OK : import_item(s, a, parent, it, &id, done);
      if (rc) {
        fprintf(stderr, "tarnd: cannot import %s (%d)\n", it.path.c_str(), rc);
        result = -1;
        id = kNone;
      }
      if (it.kind == walk_item::FOLDER) folders.push_back(parent == kNone ? kNone : id);
      if (s->tx_error) {
        lost = true;
        break;
      }
      if (++pending >= import_batch) {
        pending = 0;
        if (store_commit(s) != RC_OK) lost = true;
        store_begin(s);
        if (lost) break;
      }
    }
  }
  if (store_commit(s) != RC_OK) lost = true;
  {
    tarn_lock_guard g(w->mu);
    w->stop = true;
    w->cond.broadcast();
    if (w->failed) result = -1;
  }
  if (lost) {
    fprintf(stderr, "tarnd: the import could not be stored\n");
    result = -1;
  }
  return result;
}

// The account of a running server by name; nullptr when there is none.
account* running_account(const std::string& user, store** out) {
  store* s = server_store();
  if (!s) return nullptr;
  uint64_t uid = store_find_user(s, user);
  if (!uid) return nullptr;
  *out = s;
  tarn_lock_guard g(s->mu);
  return store_account(s, uid);
}

}  // namespace

int tarnd_add_user(const std::string& data_dir, const std::string& name, const std::string& password,
                   uint64_t quota) {
  if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos) return TARND_BAD_NAME;
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_add_user(s, name, password, quota); });
}

int tarnd_delete_user(const std::string& data_dir, const std::string& name) {
  return with_store(data_dir, OWNER_IF_FREE, static_cast<int>(TARND_STORE_FAILED), [&](store* s) {
    uint64_t uid = 0;
    int rc = store_delete_user(s, name, &uid);
    // The server of this process has purged it already: its connections end.
    if (rc == TARND_OK && s == server_store()) server_end_accounts({uid});
    return rc;
  });
}

int tarnd_set_password(const std::string& data_dir, const std::string& name, const std::string& password) {
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_set_password(s, name, password); });
}

int tarnd_set_quota(const std::string& data_dir, const std::string& name, uint64_t quota) {
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_set_quota(s, name, quota); });
}

int tarnd_list_users(const std::string& data_dir, std::vector<tarnd_account_info>* out) {
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_list_users(s, "", out); });
}

int tarnd_user_info(const std::string& data_dir, const std::string& name, tarnd_account_info* out) {
  if (name.empty()) return TARND_NO_ACCOUNT;
  std::vector<tarnd_account_info> one;
  int rc = with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                      [&](store* s) { return store_list_users(s, name, &one); });
  if (rc == TARND_OK) *out = one.front();
  return rc;
}

int tarnd_list_tokens(const std::string& data_dir, const std::string& name, std::vector<tarnd_token_info>* out) {
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_list_tokens(s, name, out); });
}

int tarnd_revoke(const std::string& data_dir, const std::string& name, const std::string& which,
                 unsigned* revoked) {
  *revoked = 0;
  return with_store(data_dir, SHARED, static_cast<int>(TARND_STORE_FAILED),
                    [&](store* s) { return store_revoke(s, name, which, revoked); });
}

std::string tarnd_new_token(const std::string& data_dir, const std::string& name) {
  return with_store(data_dir, SHARED, std::string(), [&](store* s) {
    uint64_t uid = store_find_user(s, name);
    return uid ? store_new_token(s, uid) : std::string();
  });
}

int tarnd_import(const std::string& data_dir, const std::string& name, const std::string& src,
                 const tarnd_import_progress* progress) {
  struct stat sb;
  if (stat(src.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    fprintf(stderr, "tarnd: %s is not a folder\n", src.c_str());
    return -1;
  }
  return with_store(data_dir, EXCLUSIVE, -1, [&](store* s) {
    uint64_t uid = store_find_user(s, name);
    if (!uid) {
      fprintf(stderr, "tarnd: no account %s\n", name.c_str());
      return -1;
    }
    tarn_lock_guard g(s->mu);
    account* a = store_account(s, uid);
    if (!a) return -1;
    tree_walk w;
    std::thread reader(walk_thread, &w, src);
    st_bulk_begin(s);
    import_count n{progress};
    int rc = import_tree(s, a, &w, &n);
    st_bulk_end(s);
    reader.join();
    // The imported bytes are made durable once for the whole tree.
    int dfd = open((s->dir + "/content").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      syncfs(dfd);
      close(dfd);
    }
    return rc;
  });
}

int tarnd_revoke_token(const std::string& token) {
  store* s = server_store();
  return s ? store_revoke_token(s, token) : -1;
}

int tarnd_revoke_user_tokens(const std::string& user) {
  store* s = server_store();
  if (!s) return -1;
  uint64_t uid = store_find_user(s, user);
  return uid ? store_revoke_user_tokens(s, uid) : -1;
}

// ---- Another device -----------------------------------------------------------------

// Wakes the held "diff" polls of the accounts a change recorded, once the
// store lock taken after it has been let go: a change from another device
// reaches the mounts at once, as one through a connection does.
struct announce_on_return {
  store* s;
  ~announce_on_return() { store_announce(s); }
};

int tarnd_remote_mkdir(const std::string& user, const std::string& path) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  uint64_t parent, id;
  std::string name;
  if (path.empty() || path.back() == '/') return RC_BAD_PATH;
  if (int rc = st_resolve_dest(a, path, "", &parent, &name)) return rc;
  return st_createfolder(s, a, parent, name, &id);
}

int tarnd_remote_write(const std::string& user, const std::string& path, const std::string& bytes) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  uint64_t parent;
  std::string name;
  if (path.empty() || path.back() == '/') return RC_BAD_PATH;
  if (int rc = st_resolve_dest(a, path, "", &parent, &name)) return rc;
  auto it = a->folders[parent].children.find(name);
  auto fill = [&](content* c) { return write_content(c, 0, bytes.data(), bytes.size()); };
  if (it != a->folders[parent].children.end() && !it->second.is_folder)
    return refill_file(s, a, it->second.id, fill);  // replaced in place: one content change
  return put_file(s, a, parent, name, fill);
}

int tarnd_remote_pwrite(const std::string& user, const std::string& path, uint64_t offset,
                        const std::string& bytes) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  uint64_t id;
  if (st_lookup(a, path, &id) != 2) return RC_NO_FILE;
  std::shared_ptr<content> c;
  uint64_t got;
  if (int rc = st_open(s, a, 0, true, id, 0, "", &got, &c)) return rc;
  int rc = st_mark_dirty(s, c.get());
  if (rc == RC_OK) rc = write_content(c.get(), offset, bytes.data(), bytes.size());
  int rec = st_file_changed(s, c.get());
  content_release(c.get());
  return rc ? rc : rec;
}

int tarnd_remote_delete(const std::string& user, const std::string& path) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  uint64_t id;
  int kind = st_lookup(a, path, &id);
  if (kind == 2) return st_deletefile(s, a, id);
  if (kind == 1) return st_deletefolder(s, a, id);
  return RC_NO_FILE;
}

int tarnd_remote_rename(const std::string& user, const std::string& from, const std::string& to) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  uint64_t id;
  int kind = st_lookup(a, from, &id);
  if (kind == 2) return st_renamefile(s, a, id, to);
  if (kind == 1) return st_renamefolder(s, a, id, to);
  return RC_NO_FILE;
}

int tarnd_remote_share_event(const std::string& user, const std::string& event,
                             const std::vector<std::pair<std::string, std::string>>& strings,
                             const std::vector<std::pair<std::string, uint64_t>>& numbers) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  if (event.empty()) return RC_BAD_PARAM;
  wval share = wval::hash();
  for (auto& [k, v] : strings) share.set(k, wval::str(v));
  for (auto& [k, v] : numbers) share.set(k, wval::num(v));
  announce_on_return announce{s};  // after the lock below is let go
  tarn_lock_guard g(s->mu);
  return st_share_event(s, a, event, share);
}

int tarnd_compact_history(const std::string& user) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return RC_LOGIN_FAILED;
  tarn_lock_guard g(s->mu);
  return st_compact(s, a);
}

void tarnd_fail_store(unsigned nth, int err) {
  store* s = server_store();
  if (!s) return;
  tarn_lock_guard g(s->mu);
  s->fail_in = nth;
  s->fail_errno = err;
}

// ---- Inspection -----------------------------------------------------------------------

bool tarnd_read_file(const std::string& user, const std::string& path, std::string* out) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return false;
  std::shared_ptr<content> c;
  {
    tarn_lock_guard g(s->mu);
    uint64_t id;
    if (st_lookup(a, path, &id) != 2) return false;
    uint64_t got;
    if (st_open(s, a, 0, true, id, 0, "", &got, &c) != RC_OK) return false;
  }
  uint64_t size = content_size(c.get());
  out->assign(size, '\0');
  int fd = content_fd(c.get());
  size_t done = 0;
  while (done < size) {
    ssize_t k = pread(fd, &(*out)[done], size - done, static_cast<off_t>(done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  content_release(c.get());
  return true;
}

int tarnd_stat(const std::string& user, const std::string& path) {
  store* s;
  account* a = running_account(user, &s);
  if (!a) return 0;
  tarn_lock_guard g(s->mu);
  uint64_t id;
  return st_lookup(a, path, &id);
}

std::vector<std::string> tarnd_list(const std::string& user, const std::string& path) {
  store* s;
  account* a = running_account(user, &s);
  std::vector<std::string> names;
  if (!a) return names;
  tarn_lock_guard g(s->mu);
  uint64_t id;
  if (st_lookup(a, path, &id) != 1) return names;
  for (auto& [n, ch] : a->folders[id].children) names.push_back(n);
  return names;
}
