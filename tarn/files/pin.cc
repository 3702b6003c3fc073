// Pinning for offline use: the paths written to /.tarn_settings/pin, the
// thread that reads every file under them into the disk cache and keeps
// their pages out of its eviction, and the list's copy in the store's
// folder ("pins"), so that the next mount of the same account pins them
// again.
//
// The thread works from the list, not from a one-time walk: every few
// seconds, and at once after a change of the list, it walks the pinned
// paths in the mirror, pins the files it finds there in the store (files
// that left every pinned path are unpinned), and reads each file that is
// not yet known to be on disk under its current content hash. A file that
// changes is read again under its new hash; a file added under a pinned
// folder is pinned at the next walk. Reads go through the ordinary read path
// (a handle of the thread's own), so a page already on disk and current
// costs no request; each page read is then written to the store unless the
// store already holds it under that hash, waiting for room in the writer's
// queue rather than dropping it.
//
// pins->mu guards the list and the figures; it is a leaf (RANK_PINS): the
// thread holds it for no tree walk and no read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/disk/disk.h"
#include "tarn/files/files.h"
#include "tarn/settings/settings.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

namespace {

// How often the thread walks the pinned paths when nothing wakes it.
const int64_t PIN_WALK_MS = 5000;

struct pin_state {
  tarn_mutex mu;
  tarn_cond cond = TARN_COND_INIT;
  std::vector<std::string> paths GUARDED_BY(mu);  // "/a/b" in the mount, "/" for all; in pin order
  uint64_t changes GUARDED_BY(mu) = 0;            // raised by every change of the list
  bool started GUARDED_BY(mu) = false;
  uint64_t files GUARDED_BY(mu) = 0;    // files under the pinned paths at the last walk
  uint64_t pending GUARDED_BY(mu) = 0;  // of them, not yet on disk under their current hash
};

// Never destroyed: its thread runs until the process ends.
pin_state* const pins = [] {
  pin_state* p = new pin_state;
  tarn_mutex_init(&p->mu, RANK_PINS, "the pin list's lock");
  return p;
}();

// A file under a pinned path, as the walk found it.
struct pinned_file {
  uint64_t ino;
  uint64_t id;
  uint64_t hash;
  uint64_t size;
};

// ---- Paths -------------------------------------------------------------------

// The path a settings write names, as "/a/b" inside the mount: with or
// without the leading "/", or starting with the mount point; blanks and the
// line end around it are dropped, and so are trailing "/". -EINVAL for an
// empty component, "." or "..", or the settings folder.
int normalise(const char* text, size_t len, std::string* out) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = len;
  while (b < e && blank(text[b])) b++;
  while (e > b && blank(text[e - 1])) e--;
  std::string p(text + b, e - b);
  if (p.empty()) return -EINVAL;
  std::string mnt = mount_status.mountpoint;
  if (!mnt.empty() && mnt != "/" && p.compare(0, mnt.size(), mnt) == 0 &&
      (p.size() == mnt.size() || p[mnt.size()] == '/'))
    p.erase(0, mnt.size());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p[0] != '/') p = std::string("/") + p;
  if (p != "/") {
    size_t at = 1;
    while (at <= p.size()) {
      size_t slash = p.find('/', at);
      if (slash == std::string::npos) slash = p.size();
      std::string c = p.substr(at, slash - at);
      if (c.empty() || c == "." || c == "..") return -EINVAL;
      at = slash + 1;
    }
  }
  if (is_settings_path(p.c_str())) return -EINVAL;
  *out = p;
  return 0;
}

tree_node* node_at(const std::string& path) REQUIRES(treelock) {
  return path == "/" ? rootfolder : get_node_by_path(path.c_str());
}

// The files under n (n itself when it is a file).
void collect(tree_node* n, std::vector<pinned_file>* out, std::unordered_set<uint64_t>* seen) REQUIRES(treelock) {
  if (!n->is_folder) {
    if (seen->insert(n->id).second) out->push_back({node_ino(n), n->id, n->file.hash, n->file.size});
    return;
  }
  for (uint32_t i = 0; i < n->folder.child_count; i++)
    if (tree_node* c = n->folder.children[i]) collect(c, out, seen);
}

// The list's copy in the store's folder, one path a line.
std::string list_file(disk_store* s) { return disk_store_folder(s) + "/pins"; }

void save_list(disk_store* s, const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  std::string path = list_file(s), tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    debug(D_WARNING, "pin: cannot keep the list of pinned paths in %s: %s", path.c_str(), strerror(errno));
  }
}

std::vector<std::string> load_list(disk_store* s) {
  std::vector<std::string> paths;
  FILE* f = fopen(list_file(s).c_str(), "re");
  if (!f) return paths;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string p;
    if (normalise(line, strlen(line), &p) == 0) paths.push_back(p);
  }
  fclose(f);
  return paths;
}

// ---- The thread ----------------------------------------------------------------

// Whether the file is known under hash h, with no change of this mount in
// progress or unconfirmed: the bytes a read serves are then those of h.
bool settled_under(uint64_t ino, uint64_t h) {
  tarn_lock_guard g(treelock);
  tree_node* n = node_of_ino(ino);
  return n && !n->is_folder && n->file.hash == h && h != 0 && n->file.local_busy == 0 && n->file.local_fence == 0;
}

// Reads the file through a handle of its own and writes every page the
// store does not hold under the file's hash. True when every byte was read
// and the file did not change meanwhile.
bool fetch_file(disk_store* s, const pinned_file& f) {
  uint64_t P = pool_page_size();
  if (P == 0 || !disk_level() || !settled_under(f.ino, f.hash)) return false;
  const uint64_t chunk = P >= (1u << 20) ? P : (1u << 20) / P * P;
  std::unique_ptr<char[]> buf(new char[chunk]);
  fuse_file_info fi{};
  fi.flags = O_RDONLY;
  if (fs_open(f.ino, &fi) != 0) return false;
  bool whole = true;
  for (uint64_t off = 0; off < f.size;) {
    int n = fs_read(f.ino, buf.get(), chunk, static_cast<off_t>(off), &fi);
    uint64_t got = n > 0 ? static_cast<uint64_t>(n) : 0;
    // Whole pages only, but for the file's last: a page cut by a short read
    // would be stored as ending the file early.
    if (off + got < f.size) got = got / P * P;
    if (got == 0) {
      whole = false;
      break;
    }
    for (uint64_t at = 0; at < got; at += P) {
      uint64_t len = got - at < P ? got - at : P;
      uint32_t pn = static_cast<uint32_t>((off + at) / P);
      if (!disk_store_holds(s, f.id, pn, f.hash))
        disk_store_put_wait(s, f.id, f.hash, pn, buf.get() + at, static_cast<uint32_t>(len));
    }
    off += got;
  }
  fs_release(f.ino, &fi);
  return whole && settled_under(f.ino, f.hash);
}

void* pin_thread(void*) {
  disk_store* s = disk_level_store();
  std::unordered_set<uint64_t> pinned;            // file ids pinned in the store
  std::unordered_map<uint64_t, uint64_t> stored;  // file id -> hash all its pages were stored under
  uint64_t seen = 0;
  for (;;) {
    std::vector<std::string> paths;
    {
      tarn_lock_guard g(pins->mu);
      if (pins->changes == seen) {
        timespec d = deadline_after_ms(PIN_WALK_MS);
        pins->cond.wait_until(pins->mu, d);
      }
      seen = pins->changes;
      paths = pins->paths;
    }
    std::vector<pinned_file> files;
    {
      std::unordered_set<uint64_t> ids;
      tarn_lock_guard g(treelock);
      for (const std::string& p : paths)
        if (tree_node* n = node_at(p)) collect(n, &files, &ids);
    }
    std::unordered_set<uint64_t> now;
    for (const pinned_file& f : files) {
      now.insert(f.id);
      if (pinned.insert(f.id).second) disk_store_pin(s, f.id);
    }
    for (auto it = pinned.begin(); it != pinned.end();) {
      if (now.count(*it)) {
        ++it;
        continue;
      }
      disk_store_unpin(s, *it);
      stored.erase(*it);
      it = pinned.erase(it);
    }
    uint64_t pending = 0;
    for (const pinned_file& f : files) {
      auto it = stored.find(f.id);
      if (f.size == 0 || (it != stored.end() && it->second == f.hash)) continue;
      pending++;
    }
    {
      tarn_lock_guard g(pins->mu);
      pins->files = files.size();
      pins->pending = pending;
    }
    for (const pinned_file& f : files) {
      auto it = stored.find(f.id);
      if (f.size == 0 || (it != stored.end() && it->second == f.hash)) continue;
      if (fetch_file(s, f)) {
        stored[f.id] = f.hash;
        tarn_lock_guard g(pins->mu);
        if (pins->pending) pins->pending--;
      }
      tarn_lock_guard g(pins->mu);
      if (pins->changes != seen) break;  // the list changed: walk it again first
    }
  }
  return nullptr;
}

// ---- The settings rows -------------------------------------------------------------

int no_disk_cache(const char* what) {
  debug(D_WARNING, "%s: this mount has no disk cache (mount with --cache-dir DIR)", what);
  return -EOPNOTSUPP;
}

// Without apply (the check of a written line, made under the settings files'
// lock) only the text is looked at: the path's existence and the list are
// looked at when the value is applied, and refused then.
int pin_set(const char* text, size_t len, bool apply) {
  disk_store* s = disk_level_store();
  if (!s) return no_disk_cache("pin");
  std::string p;
  if (int rc = normalise(text, len, &p)) return rc;
  if (!apply) return 0;
  {
    tarn_lock_guard g(treelock);
    if (!node_at(p)) return -ENOENT;
  }
  tarn_lock_guard g(pins->mu);
  for (const std::string& q : pins->paths)
    if (q == p) return 0;
  pins->paths.push_back(p);
  save_list(s, pins->paths);
  pins->changes++;
  pins->cond.signal();
  debug(D_NOTICE, "pin: %s is kept on disk", p.c_str());
  return 0;
}

int unpin_set(const char* text, size_t len, bool apply) {
  disk_store* s = disk_level_store();
  if (!s) return no_disk_cache("unpin");
  std::string p;
  if (int rc = normalise(text, len, &p)) return rc;
  if (!apply) return 0;
  tarn_lock_guard g(pins->mu);
  for (size_t i = 0; i < pins->paths.size(); i++) {
    if (pins->paths[i] != p) continue;
    pins->paths.erase(pins->paths.begin() + static_cast<long>(i));
    save_list(s, pins->paths);
    pins->changes++;
    pins->cond.signal();
    debug(D_NOTICE, "pin: %s is no longer pinned", p.c_str());
    return 0;
  }
  return -ENOENT;
}

void pinned_list(char* buf, size_t* len) {
  std::string text;
  {
    tarn_lock_guard g(pins->mu);
    for (const std::string& p : pins->paths) text += p + "\n";
  }
  size_t cap = *len;
  memcpy(buf, text.data(), text.size() < cap ? text.size() : cap);
  if (text.size() < cap) buf[text.size()] = '\0';
  *len = text.size();
}

void pin_figures(uint64_t* files, uint64_t* pending) {
  tarn_lock_guard g(pins->mu);
  *files = pins->files;
  *pending = pins->pending;
}

const pin_ops the_pin_ops = {pin_set, unpin_set, pinned_list, pin_figures};

}  // namespace

void pin_start() {
  settings_set_pin_ops(&the_pin_ops);
  disk_store* s = disk_level_store();
  if (!s) return;
  {
    tarn_lock_guard g(pins->mu);
    if (pins->started) return;
    pins->started = true;
    pins->paths = load_list(s);
    pins->changes++;
  }
  if (tarn_start_detached(pin_thread, nullptr) != 0) debug(D_ERROR, "pin: cannot start the pinning thread");
}
