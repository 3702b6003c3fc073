// The store's trees and content files: path lookup, the tree operations
// (each one transaction whose memory changes are undone when it fails, see
// store.h), and the content records with their quota reservations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "service/store_internal.h"

// ---- Content -----------------------------------------------------------------------

std::string content_path(const store* s, uint64_t fileid) {
  return s->dir + "/content/" + std::to_string(fileid);
}

uint64_t node_size(const file_node& f) { return f.c ? content_size(f.c.get()) : f.size; }

content* file_content(store* s, account* a, file_node* f) {
  if (!f->c) {
    auto c = std::make_shared<content>();
    c->fileid = f->id;
    c->path = content_path(s, f->id);
    c->acct = a;
    c->st = s;
    {
      tarn_lock_guard g(c->mu);
      c->size = f->size;
    }
    f->c = std::move(c);
  }
  return f->c.get();
}

static uint64_t charge_of(const content* c) REQUIRES(c->mu) { return std::max(c->size, c->reserved); }

// Why this thread's last content_acquire failed, when the default text of
// its result code would not say it.
static thread_local char t_content_failure[160];

const char* content_failure_text() { return t_content_failure; }

// Whether this thread's last st_open cut its file's bytes.
static thread_local bool t_cut_at_open = false;

bool st_open_cut() { return t_cut_at_open; }

// Opens a content file; a file that others could read or write is not
// served (the data directory is checked at start, its files when opened).
static int open_content(content* c) REQUIRES(c->mu) {
  t_content_failure[0] = 0;
  int fd = open(c->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && c->size == 0) {
    // An empty file of an older data directory may have none yet.
    fd = open(c->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    fprintf(stderr, "tarnd: cannot open content %s: %s\n", c->path.c_str(), strerror(errno));
    return -1;
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    fprintf(stderr, "tarnd: cannot check content %s: %s\n", c->path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  unsigned mode = static_cast<unsigned>(sb.st_mode & 0777);
  if (!S_ISREG(sb.st_mode)) {
    fprintf(stderr, "tarnd: content %s is not a regular file; not served\n", c->path.c_str());
    snprintf(t_content_failure, sizeof t_content_failure,
             "The service does not serve this file: its stored copy is not a regular file.");
    close(fd);
    return -1;
  }
  if ((sb.st_mode & 077) != 0) {
    fprintf(stderr,
            "tarnd: content %s can be read or written by others (mode %03o); not served until it is"
            " private to the service's user (chmod 600 %s)\n",
            c->path.c_str(), mode, c->path.c_str());
    snprintf(t_content_failure, sizeof t_content_failure,
             "The service does not serve this file: its stored copy can be read or written by"
             " others on the service's host (mode %03o).",
             mode);
    close(fd);
    return -1;
  }
  return fd;
}

bool content_acquire(content* c) {
  tarn_lock_guard g(c->mu);
  if (c->users == 0) {
    c->fd = open_content(c);
    if (c->fd < 0) return false;
  }
  c->users++;
  return true;
}

void content_release(content* c) {
  tarn_lock_guard g(c->mu);
  if (--c->users == 0) {
    close(c->fd);
    c->fd = -1;
    // The last descriptor of a deleted file: its bytes are freed now.
    if (c->deleted && !c->uncharged) {
      c->acct->used -= static_cast<int64_t>(charge_of(c));
      c->uncharged = true;
    }
  }
}

int content_sync(store* s, content* c) {
  int fd;
  {
    tarn_lock_guard g(c->mu);
    if (c->users == 0) return 0;  // closed: synced at its close
    c->users++;                   // keeps the descriptor open meanwhile
    fd = c->fd;
  }
  int err = fdatasync(fd) != 0 ? errno : 0;
  content_release(c);
  // The file's entry too, when it may be new.
  if (err == 0 && s->content_dir_changed.exchange(false) && fsync(s->content_dir) != 0) {
    err = errno;
    s->content_dir_changed = true;
  }
  return err;
}

int content_fd(content* c) {
  tarn_lock_guard g(c->mu);
  return c->fd;
}

uint64_t content_size(content* c) {
  tarn_lock_guard g(c->mu);
  return c->size;
}

// Adds to the account's charge within its quota (concurrent writers of
// other files of the account race on `used` only through this).
static bool charge(account* a, uint64_t delta) {
  int64_t used = a->used.load();
  do {
    if (static_cast<uint64_t>(used) + delta > a->quota.load()) return false;
  } while (!a->used.compare_exchange_weak(used, used + static_cast<int64_t>(delta)));
  return true;
}

int content_begin_write(content* c, uint64_t end, write_mark* mark) {
  // Room the reserve has not got back is not for new bytes.
  if (c->st && !reserve_take(c->st)) return RC_QUOTA;
  tarn_lock_guard g(c->mu);
  uint64_t before = charge_of(c);
  uint64_t reserved = std::max(c->reserved, end);
  uint64_t after = std::max(c->size, reserved);
  if (!c->uncharged && after > before && !charge(c->acct, after - before)) return RC_QUOTA;
  c->reserved = reserved;
  c->writers++;
  mark->size = c->size;
  mark->completed = c->completed;
  return RC_OK;
}

void content_stored(content* c, uint64_t end) {
  tarn_lock_guard g(c->mu);
  if (end > c->size) c->size = end;
}

void content_end_write(content* c, bool failed, const write_mark& mark) {
  tarn_lock_guard g(c->mu);
  uint64_t before = charge_of(c);
  c->writers--;
  if (failed && c->writers == 0 && c->completed == mark.completed && c->size > mark.size &&
      ftruncate(c->fd, static_cast<off_t>(mark.size)) == 0)
    c->size = mark.size;
  if (!failed) c->completed++;
  if (c->writers == 0) c->reserved = 0;
  if (!c->uncharged) c->acct->used += static_cast<int64_t>(charge_of(c)) - static_cast<int64_t>(before);
}

// ---- Names and paths ----------------------------------------------------------------

static bool valid_name(const std::string& n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (char ch : n)
    if (ch == '/' || ch == '\0') return false;
  return true;
}

static int name_code(const std::string& n) {
  if (n.size() > max_name_length) return RC_BAD_NAME;
  return valid_name(n) ? RC_OK : RC_BAD_NAME;
}

// Splits an absolute path into components; false for a relative path or
// a "." or ".." component.
static bool split_path(const std::string& path, std::vector<std::string>* parts, bool* trailing) {
  if (path.empty() || path[0] != '/') return false;
  parts->clear();
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    if (!comp.empty()) {
      if (comp == "." || comp == "..") return false;
      parts->push_back(comp);
    }
    i = j + 1;
  }
  *trailing = path.size() > 1 && path.back() == '/';
  return true;
}

int st_lookup(account* a, const std::string& path, uint64_t* id) {
  std::vector<std::string> parts;
  bool trailing;
  if (!split_path(path, &parts, &trailing)) return 0;
  uint64_t cur = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    folder_node& f = a->folders[cur];
    auto it = f.children.find(parts[i]);
    if (it == f.children.end()) return 0;
    if (!it->second.is_folder) {
      if (i + 1 != parts.size() || trailing) return 0;
      *id = it->second.id;
      return 2;
    }
    cur = it->second.id;
  }
  *id = cur;
  return 1;
}

// Resolves a destination path to (parent folder, name). A path ending in "/"
// names a folder into which the entry keeps `own_name`.
int st_resolve_dest(account* a, const std::string& topath, const std::string& own_name,
                    uint64_t* parent, std::string* name) {
  std::vector<std::string> parts;
  bool trailing;
  if (!split_path(topath, &parts, &trailing)) return RC_BAD_PATH;
  if (trailing || parts.empty()) {
    *name = own_name;
  } else {
    *name = parts.back();
    parts.pop_back();
  }
  uint64_t cur = 0;
  for (const std::string& p : parts) {
    auto it = a->folders[cur].children.find(p);
    if (it == a->folders[cur].children.end() || !it->second.is_folder) return RC_PARENT_MISSING;
    cur = it->second.id;
  }
  *parent = cur;
  return name_code(*name);
}

// ---- Memory, changed with undo records ------------------------------------------------
// Nodes leave their maps as node handles and come back as the same nodes, so
// the addresses that earlier undo records hold stay good.

static void link_child(store* s, account* a, uint64_t parent, const std::string& name, child_ref ref)
    REQUIRES(s->mu) {
  a->folders[parent].children[name] = ref;
  on_undo(s, [a, parent, name] { a->folders[parent].children.erase(name); });
}

static void unlink_child(store* s, account* a, uint64_t parent, const std::string& name)
    REQUIRES(s->mu) {
  auto& children = a->folders[parent].children;
  auto it = children.find(name);
  if (it == children.end()) return;
  child_ref old = it->second;
  children.erase(it);
  on_undo(s, [a, parent, name, old] { a->folders[parent].children[name] = old; });
}

static folder_node* add_folder(store* s, account* a, folder_node f) REQUIRES(s->mu) {
  uint64_t id = f.id;
  folder_node* n = &(a->folders[id] = std::move(f));
  on_undo(s, [a, id] { a->folders.erase(id); });
  return n;
}

static void remove_folder(store* s, account* a, uint64_t id) REQUIRES(s->mu) {
  auto node = std::make_shared<decltype(a->folders)::node_type>(a->folders.extract(id));
  on_undo(s, [a, node] { a->folders.insert(std::move(*node)); });
}

static void remove_file(store* s, account* a, uint64_t id) REQUIRES(s->mu) {
  auto node = std::make_shared<decltype(a->files)::node_type>(a->files.extract(id));
  on_undo(s, [a, node] { a->files.insert(std::move(*node)); });
}

static void touch_folder(store* s, account* a, uint64_t id, uint64_t t) REQUIRES(s->mu) {
  if (id == 0) return;
  folder_node& f = a->folders[id];
  if (f.modified == t) return;  // the row holds it already
  run(s, "UPDATE folders SET modified=? WHERE folderid=?", {t, id});
  set_undoable(s, &f.modified, t);
}

// Moves a folder or file (its own parent and name fields given) to (parent,
// name), which must be free, in the open transaction: its link, its row and
// the times of the folders it leaves and enters.
static void move_entry(store* s, account* a, child_ref ref, uint64_t* node_parent, std::string* node_name,
                       uint64_t parent, const std::string& name, uint64_t t) REQUIRES(s->mu) {
  uint64_t oldparent = *node_parent;
  unlink_child(s, a, oldparent, *node_name);
  set_undoable(s, node_parent, parent);
  set_undoable(s, node_name, name);
  link_child(s, a, parent, name, ref);
  run(s,
      ref.is_folder ? "UPDATE folders SET parentid=?, name=? WHERE folderid=?"
                    : "UPDATE files SET parentid=?, name=? WHERE fileid=?",
      {parent, name, ref.id});
  touch_folder(s, a, oldparent, t);
  if (parent != oldparent) touch_folder(s, a, parent, t);
}

// ---- Folders ------------------------------------------------------------------------------

int st_createfolder(store* s, account* a, uint64_t parent, const std::string& name, uint64_t* id) {
  auto pit = a->folders.find(parent);
  if (pit == a->folders.end()) return RC_PARENT_MISSING;
  if (int rc = name_code(name)) return rc;
  if (pit->second.children.count(name)) return RC_EXISTS;
  uint64_t t = now_s();
  folder_node f;
  f.id = s->next_folderid++;
  f.parent = parent;
  f.name = name;
  f.created = f.modified = t;
  tx_begin(s);
  run(s, "INSERT INTO folders(folderid, userid, parentid, name, created, modified) VALUES(?,?,?,?,?,?)",
      {f.id, a->userid, parent, name, t, t});
  link_child(s, a, parent, name, child_ref{true, f.id});
  touch_folder(s, a, parent, t);
  folder_node* n = add_folder(s, a, std::move(f));
  record(s, a, "createfolder", "metadata", folder_meta_bytes(*n), t);
  if (int rc = tx_end(s)) return rc;
  *id = n->id;
  return RC_OK;
}

static int deletefolder_once(store* s, account* a, uint64_t id) REQUIRES(s->mu);

// The node a freeing change deletes.
struct node_arg {
  account* a;
  uint64_t id;
};

int st_deletefolder(store* s, account* a, uint64_t id) {
  node_arg n{a, id};
  return freeing_change(
      s, [](store* st, void* p) NO_THREAD_SAFETY_ANALYSIS {
        auto* n = static_cast<node_arg*>(p);
        return deletefolder_once(st, n->a, n->id);
      },
      &n);
}

static int deletefolder_once(store* s, account* a, uint64_t id) {
  if (id == 0) return RC_ROOT;
  auto it = a->folders.find(id);
  if (it == a->folders.end()) return RC_NO_FOLDER;
  if (!it->second.children.empty()) return RC_NOT_EMPTY;
  uint64_t t = now_s();
  std::string meta = folder_meta_bytes(it->second);
  uint64_t parent = it->second.parent;
  tx_begin(s);
  run(s, "DELETE FROM folders WHERE folderid=?", {id});
  unlink_child(s, a, parent, it->second.name);
  remove_folder(s, a, id);
  touch_folder(s, a, parent, t);
  record(s, a, "deletefolder", "metadata", meta, t);
  return tx_end(s);
}

int st_renamefolder(store* s, account* a, uint64_t id, const std::string& topath) {
  if (id == 0) return RC_ROOT;
  auto it = a->folders.find(id);
  if (it == a->folders.end()) return RC_NO_FOLDER;
  uint64_t parent;
  std::string name;
  if (int rc = st_resolve_dest(a, topath, it->second.name, &parent, &name)) return rc;
  for (uint64_t p = parent;; p = a->folders[p].parent) {
    if (p == id) return RC_INTO_ITSELF;
    if (p == 0) break;
  }
  folder_node& f = it->second;
  uint64_t replaced = 0;
  auto cit = a->folders[parent].children.find(name);
  if (cit != a->folders[parent].children.end()) {
    if (!cit->second.is_folder) return RC_EXISTS;
    if (cit->second.id == id) return RC_OK;
    // Like rename(2): an empty folder in the way is replaced, a full one is
    // not. The replaced folder's removal is recorded first, so a client that
    // replays the history never sees two entries of one name.
    if (!a->folders[cit->second.id].children.empty()) return RC_NOT_EMPTY;
    replaced = cit->second.id;
  }
  uint64_t t = now_s();
  tx_begin(s);
  if (replaced) st_deletefolder(s, a, replaced);
  move_entry(s, a, child_ref{true, id}, &f.parent, &f.name, parent, name, t);
  record(s, a, "modifyfolder", "metadata", folder_meta_bytes(f), t);
  return tx_end(s);
}

// ---- Files --------------------------------------------------------------------------------

static file_node* node_of(account* a, content* c) {
  auto it = a->files.find(c->fileid);
  if (it == a->files.end() || it->second.c.get() != c) return nullptr;
  return &it->second;
}

// Makes the content file of a new id with O_EXCL, so that no file of
// another id (or another account) is ever taken over. An id at or above the
// counter has no row (the counter never steps back), so a file found there
// was left by a change that never committed: it goes, and the id is tried
// again. The descriptor, or -1 with errno.
static int make_content_file(int dir, uint64_t id) {
  std::string name = std::to_string(id);
  for (int tries = 0; tries < 2; tries++) {
    int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    unlinkat(dir, name.c_str(), 0);
  }
  return -1;
}

// ---- Content files made ahead ----------------------------------------------------
// During a bulk change (an import), a helper thread makes the content files
// of the next ids while the store's thread writes rows, so that thread never
// waits for a file system's create. The ids are taken from the counter in
// blocks by the store's thread; those left unused at the end are removed
// again (and stay burnt). Lock order: the store lock, then `mu`.

struct content_maker {
  int dir = -1;
  tarn_mutex mu = TARN_MUTEX_INIT;
  tarn_cond cond = TARN_COND_INIT;            // ready grew, todo was given, or stop
  std::deque<uint64_t> ready GUARDED_BY(mu);  // made and empty, in rising order
  uint64_t todo_lo GUARDED_BY(mu) = 0, todo_hi GUARDED_BY(mu) = 0;  // ids to make next
  int error GUARDED_BY(mu) = 0;  // errno that stopped it
  bool stop GUARDED_BY(mu) = false;
  std::thread thread;
};

constexpr uint64_t maker_block = 4096;

static void maker_thread(content_maker* m) {
  tarn_lock_guard g(m->mu);
  for (;;) {
    while (!m->stop && m->todo_lo == m->todo_hi) m->cond.wait(m->mu);
    if (m->stop) return;
    uint64_t id = m->todo_lo++;
    m->mu.unlock();
    int fd = make_content_file(m->dir, id);
    int err = errno;
    if (fd >= 0) close(fd);
    m->mu.lock();
    if (fd >= 0) {
      m->ready.push_back(id);
    } else {
      m->error = err;
      m->todo_lo = m->todo_hi;  // the rest is made on the store's thread, which reports it
    }
    m->cond.broadcast();
  }
}

void st_bulk_begin(store* s) {
  if (s->maker) return;
  content_maker* m = new content_maker;
  m->dir = s->content_dir;
  m->thread = std::thread(maker_thread, m);
  s->maker = m;
}

void st_bulk_end(store* s) {
  content_maker* m = s->maker;
  if (!m) return;
  s->maker = nullptr;
  {
    tarn_lock_guard g(m->mu);
    m->stop = true;
    m->cond.broadcast();
  }
  m->thread.join();
  {
    tarn_lock_guard g(m->mu);
    for (uint64_t id : m->ready) unlinkat(m->dir, std::to_string(id).c_str(), 0);
    m->ready.clear();
  }
  delete m;
}

// An id whose content file the helper made: false when it has none to give.
static bool take_made(store* s, uint64_t* id) REQUIRES(s->mu) {
  content_maker* m = s->maker;
  tarn_lock_guard g(m->mu);
  if (m->ready.size() < maker_block / 4 && m->todo_lo == m->todo_hi && !m->error) {
    m->todo_lo = s->next_fileid;
    m->todo_hi = m->todo_lo + maker_block;
    s->next_fileid = m->todo_hi;
    m->cond.broadcast();
  }
  while (m->ready.empty() && m->todo_lo < m->todo_hi) m->cond.wait(m->mu);
  if (m->ready.empty()) return false;
  *id = m->ready.front();
  m->ready.pop_front();
  return true;
}

// A new file id and its content file; *fd is open for writing, or -1 for a
// file that the helper made (empty; open it when it is written to). Result
// code.
static int new_content_file(store* s, uint64_t* id, int* fd) REQUIRES(s->mu) {
  if (s->maker && take_made(s, id)) {
    *fd = -1;
    return RC_OK;
  }
  uint64_t n = s->next_fileid++;
  int f = make_content_file(s->content_dir, n);
  if (f < 0) {
    int err = errno;
    fprintf(stderr, "tarnd: cannot create content %s: %s\n", content_path(s, n).c_str(), strerror(err));
    return storage_errno_code(err);
  }
  *id = n;
  *fd = f;
  return RC_OK;
}

// Makes the file (parent, name), which must be free: a new id and content
// file (filled by `fill` when given), its row, its link and its "createfile"
// entry, in one transaction. *fd: the content file, left open when fd is
// given. Result code; nothing is left on failure.
static int create_file(store* s, account* a, uint64_t parent, const std::string& name, st_fill_fn fill,
                       void* arg, uint64_t* out_id, int* out_fd) REQUIRES(s->mu) {
  uint64_t id = 0;
  int fd = -1;
  if (int rc = new_content_file(s, &id, &fd)) return rc;
  s->content_dir_changed = true;  // its entry is made durable with the commit
  std::string cname = std::to_string(id);
  int dir = s->content_dir;
  if (fd < 0 && (fill || out_fd)) fd = openat(dir, cname.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && (fill || out_fd)) {
    int err = errno;
    unlinkat(dir, cname.c_str(), 0);
    return storage_errno_code(err);
  }
  uint64_t size = 0;
  int rc = fill ? fill(fd, arg, &size) : RC_OK;
  if (rc == RC_OK && size > 0 && !charge(a, size)) rc = RC_QUOTA;
  if (rc) {
    if (fd >= 0) close(fd);
    unlinkat(dir, cname.c_str(), 0);
    return rc;
  }
  uint64_t t = now_s();
  file_node n;
  n.id = id;
  n.parent = parent;
  n.name = name;
  n.created = n.modified = t;
  n.hash = new_hash(s);
  n.size = size;
  tx_begin(s);
  run(s,
      "INSERT INTO files(fileid, userid, parentid, name, created, modified, size, hash) "
      "VALUES(?,?,?,?,?,?,?,?)",
      {id, a->userid, parent, name, t, t, size, n.hash});
  // One undo record for the node, its link, its content file and its charge
  // (an import makes a million of these).
  a->folders[parent].children[name] = child_ref{false, id};
  file_node* f = &(a->files[id] = std::move(n));
  on_undo(s, [a, parent, name, id, dir, cname, size] {
    a->folders[parent].children.erase(name);
    a->files.erase(id);
    unlinkat(dir, cname.c_str(), 0);
    a->used -= static_cast<int64_t>(size);
  });
  touch_folder(s, a, parent, t);
  record(s, a, "createfile", "metadata", file_meta_bytes(*f), t);
  rc = tx_end(s);
  if ((rc || !out_fd) && fd >= 0) close(fd);
  if (rc) return rc;
  *out_id = id;
  if (out_fd) *out_fd = fd;
  return RC_OK;
}

static int check_new_name(account* a, uint64_t parent, const std::string& name) {
  auto pit = a->folders.find(parent);
  if (pit == a->folders.end()) return RC_PARENT_MISSING;
  if (int rc = name_code(name)) return rc;
  return pit->second.children.count(name) ? RC_EXISTS : RC_OK;
}

int st_create_file(store* s, account* a, uint64_t parent, const std::string& name, st_fill_fn fill,
                   void* arg, uint64_t* id) {
  if (int rc = check_new_name(a, parent, name)) return rc;
  return create_file(s, a, parent, name, fill, arg, id, nullptr);
}

// Removes a file from the tree and the database in the open transaction;
// its content file goes once that commits (open descriptors keep the bytes
// until they close).
static void drop_file(store* s, account* a, uint64_t id) REQUIRES(s->mu) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return;
  run(s, "DELETE FROM files WHERE fileid=?", {id});
  unlink_child(s, a, it->second.parent, it->second.name);
  remove_after_commit(s, a, &it->second);
  remove_file(s, a, id);
}

static int deletefile_once(store* s, account* a, uint64_t id) REQUIRES(s->mu);

int st_deletefile(store* s, account* a, uint64_t id) {
  node_arg n{a, id};
  return freeing_change(
      s, [](store* st, void* p) NO_THREAD_SAFETY_ANALYSIS {
        auto* n = static_cast<node_arg*>(p);
        return deletefile_once(st, n->a, n->id);
      },
      &n);
}

static int deletefile_once(store* s, account* a, uint64_t id) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return RC_NO_FILE;
  uint64_t t = now_s();
  std::string meta = file_meta_bytes(it->second);
  uint64_t parent = it->second.parent;
  tx_begin(s);
  drop_file(s, a, id);
  touch_folder(s, a, parent, t);
  record(s, a, "deletefile", "metadata", meta, t);
  return tx_end(s);
}

int st_renamefile(store* s, account* a, uint64_t id, const std::string& topath) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return RC_NO_FILE;
  uint64_t parent;
  std::string name;
  if (int rc = st_resolve_dest(a, topath, it->second.name, &parent, &name)) return rc;
  file_node& f = it->second;
  uint64_t replaced = 0;
  auto cit = a->folders[parent].children.find(name);
  if (cit != a->folders[parent].children.end()) {
    if (cit->second.is_folder) return RC_EXISTS;
    if (cit->second.id == id) return RC_OK;  // onto itself
    replaced = cit->second.id;
  }
  uint64_t t = now_s();
  tx_begin(s);
  if (replaced) drop_file(s, a, replaced);
  move_entry(s, a, child_ref{false, id}, &f.parent, &f.name, parent, name, t);
  record(s, a, "modifyfile", "metadata", file_meta_bytes(f, node_size(f), replaced), t);
  return tx_end(s);
}

int st_open(store* s, account* a, uint64_t flags, bool by_id, uint64_t fileid, uint64_t folderid,
            const std::string& name, uint64_t* out_fileid, std::shared_ptr<content>* out) {
  t_content_failure[0] = 0;
  t_cut_at_open = false;
  file_node* f = nullptr;
  int made_fd = -1;
  if (by_id) {
    auto it = a->files.find(fileid);
    if (it == a->files.end()) return RC_NO_FILE;
    f = &it->second;
  } else {
    auto pit = a->folders.find(folderid);
    if (pit == a->folders.end()) return RC_PARENT_MISSING;
    if (int rc = name_code(name)) return rc;
    auto cit = pit->second.children.find(name);
    if (cit != pit->second.children.end()) {
      if (cit->second.is_folder) return RC_EXISTS;
      if ((flags & O_CREATE_BIT) && (flags & O_EXCL_BIT)) return RC_EXISTS;
      f = &a->files[cit->second.id];
    } else {
      if (!(flags & O_CREATE_BIT)) return RC_NO_FILE;
      uint64_t id;
      if (int rc = create_file(s, a, folderid, name, nullptr, nullptr, &id, &made_fd)) return rc;
      f = &a->files[id];
      flags &= ~static_cast<uint64_t>(O_TRUNC_BIT);
    }
  }
  content* c = file_content(s, a, f);
  if (made_fd >= 0) {
    // The new content file is taken over as it is: nothing opens it again.
    tarn_lock_guard g(c->mu);
    c->fd = made_fd;
    c->users = 1;
  } else if (!content_acquire(c)) {
    return RC_STORAGE_FAILED;
  }
  if ((flags & O_TRUNC_BIT) && content_size(c) > 0) {
    t_cut_at_open = true;
    if (int rc = st_truncate(s, c, 0)) {
      content_release(c);
      return rc;
    }
  }
  *out_fileid = f->id;
  *out = f->c;
  return RC_OK;
}

// ---- Content changes ---------------------------------------------------------------------

int st_file_changed(store* s, content* c) {
  if (c->deleted) return RC_OK;
  account* a = c->acct;
  file_node* f = node_of(a, c);
  if (!f) return RC_OK;
  uint64_t t = now_s(), hash = new_hash(s), size;
  bool writing;
  {
    // A write in flight keeps the file marked written-to: its bytes are
    // recorded by a later change.
    tarn_lock_guard g(c->mu);
    size = c->size;
    writing = c->writers > 0;
    c->dirty = writing;
  }
  tx_begin(s);
  run(s, "UPDATE files SET size=?, hash=?, modified=?, dirty=? WHERE fileid=?",
      {size, hash, t, writing ? 1 : 0, f->id});
  set_undoable(s, &f->hash, hash);
  set_undoable(s, &f->modified, t);
  set_undoable(s, &f->size, size);
  record(s, a, "modifyfile", "metadata", file_meta_bytes(*f, size, 0), t);
  int rc = tx_end(s);
  if (rc) {
    c->dirty = true;
    auto known = std::find(s->unrecorded.begin(), s->unrecorded.end(), f->c);
    if (known == s->unrecorded.end()) s->unrecorded.push_back(f->c);
  }
  return rc;
}

int st_mark_dirty(store* s, content* c) {
  if (c->dirty || c->deleted) return RC_OK;
  tx_begin(s);
  run(s, "UPDATE files SET dirty=1 WHERE fileid=?", {c->fileid});
  int rc = tx_end(s);
  if (rc == RC_OK) c->dirty = true;
  return rc;
}

// Growth is made before the change is recorded (and taken back when that
// fails); a cut is made only once it is recorded, so a failure never loses
// bytes.
static int truncate_once(store* s, content* c, uint64_t length) REQUIRES(s->mu);

// A truncation that shortens the file frees space: it may use the reserve.
int st_truncate(store* s, content* c, uint64_t length) {
  if (length >= content_size(c)) return truncate_once(s, c, length);
  struct cut {
    content* c;
    uint64_t length;
  } arg{c, length};
  return freeing_change(
      s, [](store* st, void* p) NO_THREAD_SAFETY_ANALYSIS {
        auto* a = static_cast<cut*>(p);
        return truncate_once(st, a->c, a->length);
      },
      &arg);
}

static int truncate_once(store* s, content* c, uint64_t length) {
  bool was_dirty = c->dirty;
  uint64_t old;
  {
    tarn_lock_guard g(c->mu);
    old = c->size;
    uint64_t before = charge_of(c), after = std::max(length, c->reserved);
    if (!c->uncharged && after > before && !charge(c->acct, after - before)) return RC_QUOTA;
    if (length > old && ftruncate(c->fd, static_cast<off_t>(length)) != 0) {
      int err = errno;
      if (!c->uncharged && after > before) c->acct->used -= static_cast<int64_t>(after - before);
      return storage_errno_code(err);
    }
    if (!c->uncharged && after < before) c->acct->used -= static_cast<int64_t>(before - after);
    c->size = length;
    c->completed++;
  }
  int rc = st_file_changed(s, c);
  tarn_lock_guard g(c->mu);
  if (rc) {
    uint64_t before = charge_of(c);
    if (c->size == length) {
      if (length > old && ftruncate(c->fd, static_cast<off_t>(old)) != 0) return rc;
      c->size = old;
    }
    if (!c->uncharged) c->acct->used += static_cast<int64_t>(charge_of(c)) - static_cast<int64_t>(before);
    if (!was_dirty) {
      // Back as it was: there is nothing left to record.
      c->dirty = false;
      s->unrecorded.erase(std::remove_if(s->unrecorded.begin(), s->unrecorded.end(),
                                         [c](const std::shared_ptr<content>& u) { return u.get() == c; }),
                          s->unrecorded.end());
    }
    return rc;
  }
  if (length < old && c->size == length && ftruncate(c->fd, static_cast<off_t>(length)) != 0)
    fprintf(stderr, "tarnd: cannot cut content %s: %s\n", c->path.c_str(), strerror(errno));
  return RC_OK;
}

int st_share_event(store* s, account* a, const std::string& event, const wval& share) {
  tx_begin(s);
  record(s, a, event.c_str(), "share", value_bytes(share), now_s());
  return tx_end(s);
}
