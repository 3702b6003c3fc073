// Making, removing and renaming entries. Each operation sends one waiting
// command and maps its "result": one round trip to the service. The answers
// of mkdir and create name the new entry, which is linked into the mirror at
// once (the change stream's entry for it confirms it later), and so is the
// move a rename made, so that the caller sees its own change at once.
// Unlink and rmdir only flag the node `removed`, which hides it from
// listings and path lookups until the change stream drops it.
//
// treelock is never held while a command is sent or awaited. fs_creat holds
// indexlock only while it counts and sends its "file_open".
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/log/log.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"

#define TOPATH_MAX 1024  // the longest "topath" with its terminating zero
#define O_CREAT_BIT 0x40

// Lock then release the gate so that no request starts while the page pool
// is being rebuilt.
static void pass_calllock() {
  calllock.lock();
  calllock.unlock();
}

// The answer's "result": 0 on success, the mapped service code, or -ENOENT
// when there is no usable one (logged by the lookup when missing).
static int result_code(api_result* res, const char* func) {
  api_result* r = find_res_at(res, "result", "tarn", func, __LINE__);
  if (!r || r->type != API_NUMBER) return -ENOENT;
  return r->value.num == 0 ? 0 : convert_error(r->value.num);
}

static uint64_t* number_of(api_result* r) {
  return r && r->type == API_NUMBER ? &r->value.num : nullptr;
}

// Nothing about the settings folder is sent to the service, and nothing can
// be made, removed or moved in it, nor can the folder itself.
static bool touches_settings(uint64_t parent, const char* name) {
  if (parent == INO_SETTINGS || setting_name_of_ino(parent)) return true;
  return parent == INO_ROOT && strcmp(name, ".tarn_settings") == 0;
}

// The folder node of number parent under treelock: -ENOENT when the mirror
// no longer holds it, -ENOTDIR for a file.
static int parent_folder(uint64_t parent, tree_node** out) REQUIRES(treelock) {
  tree_node* p = node_of_ino(parent);
  if (!p) return -ENOENT;
  if (!p->is_folder) return -ENOTDIR;
  *out = p;
  return 0;
}

// The path of name in folder p, for log lines.
static std::string path_in(const tree_node* p, const char* name) REQUIRES(treelock) {
  char buf[4096];
  node_path(p, buf, sizeof buf);
  std::string s(buf);
  if (s.size() > 1) s += '/';
  return s + name;
}


int fs_mkdir(uint64_t parent_ino, const char* name, mode_t, kernel_entry* out) {
  memset(out, 0, sizeof *out);
  if (int rc = check_name_length(name)) return rc;
  if (touches_settings(parent_ino, name)) return -EACCES;
  pass_calllock();
  uint64_t parent_id;
  {
    tarn_lock_guard g(treelock);
    tree_node* parent;
    if (int rc = parent_folder(parent_ino, &parent)) return rc;
    parent_id = parent->id;
  }
  api_param p[] = {P_NUM("folderid", parent_id), P_STR("name", name, strlen(name))};
  api_result* res = do_cmd_str("createfolder", nullptr, 0, p, 2, nullptr, nullptr);
  if (!res) return -ENOTCONN;
  int rc = result_code(res, __func__);
  if (rc) {
    api_free_result(res);
    return rc;
  }
  api_result* meta = find_res(res, "metadata");
  uint64_t* id = meta ? number_of(find_res(meta, "folderid")) : nullptr;
  if (!id) {
    api_free_result(res);
    return -EIO;
  }
  // The answer names the new folder: it is in the mirror when mkdir
  // returns, and the change stream's entry for it confirms it later.
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  uint64_t* created = number_of(find_res_quiet(meta, "created"));
  uint64_t* modified = number_of(find_res_quiet(meta, "modified"));
  bool made;
  {
    tarn_lock_guard g(treelock);
    kernel_made_change by_kernel;
    tree_node* n = take_created_folder(parent_id, name, *id, created ? *created : now, modified ? *modified : now);
    made = n != nullptr;
    if (n) fill_kernel_entry(n, out);
  }
  api_free_result(res);
  // Made at the service but gone again (or memory short): there is no
  // entry to hand the kernel.
  return made ? 0 : -ENOENT;
}

static void create_close_finished(void*, api_result*) {}

// Closes a descriptor that a create got but cannot hand out, on the
// connection (of generation gen) that handed it out.
static void close_created(uint64_t fd, uint64_t gen) {
  api_param p[] = {P_NUM("fd", fd)};
  do_cmd_on(primary_lane, gen, API_CMD("file_close"), nullptr, 0, p, 1, create_close_finished, nullptr);
}

int fs_creat(uint64_t parent_ino, const char* name, mode_t, fuse_file_info* fi, kernel_entry* out) {
  memset(out, 0, sizeof *out);
  if (int rc = check_name_length(name)) return rc;
  if (touches_settings(parent_ino, name)) return -EACCES;
  pass_calllock();
  uint64_t parent_id;
  std::string path;
  {
    tarn_lock_guard g(treelock);
    tree_node* parent = node_of_ino(parent_ino);
    if (!parent) {
      debug(D_WARNING, "create - no parent entry %s", name);
      return -ENOENT;
    }
    path = path_in(parent, name);
    if (!parent->is_folder) {
      debug(D_WARNING, "create - parent is not dir entry %s", path.c_str());
      return -ENOTDIR;
    }
    parent_id = parent->id;
  }

  // Counted like every "file_open": relative descriptors of other opens
  // still in flight count this one too. A connection being replaced is
  // waited for before, so that other opens do not wait for it behind
  // indexlock.
  await_connection(primary_lane);
  primary_lane->indexlock.lock();
  int32_t conn = primary_lane->connectionid.load();
  uint64_t seq = primary_lane->files_opened++;
  uint64_t flags = static_cast<uint64_t>(static_cast<int64_t>(fi->flags)) | O_CREAT_BIT;
  api_param p[] = {P_NUM("flags", flags), P_NUM("folderid", parent_id),
                   P_STR("name", name, strlen(name))};
  uint64_t gen = 0;
  api_result* res = do_cmd_release_after_send(API_CMD("file_open"), p, 3, &primary_lane->indexlock, &gen);
  if (!res) {
    debug(D_WARNING, "create - not connected");
    return -ENOTCONN;
  }
  api_result* r = find_res(res, "result");
  if (!r || r->type != API_NUMBER) {
    debug(D_BUG, "create - failed to create %s", path.c_str());
    api_free_result(res);
    return -ENOENT;
  }
  if (r->value.num != 0) {
    int rc = convert_error(r->value.num);
    debug(D_WARNING, "fs_creat error %d %s", rc, path.c_str());
    api_free_result(res);
    return rc;
  }
  uint64_t* fdp = number_of(find_res(res, "fd"));
  uint64_t* idp = number_of(find_res(res, "fileid"));
  uint64_t fd = fdp ? *fdp : 0;
  if (!fdp || !idp) {
    api_free_result(res);
    if (fdp) close_created(fd, gen);
    return -EIO;
  }
  uint64_t file_id = *idp;
  api_free_result(res);

  // The answer names the new file: it is in the mirror at once, and the
  // change stream's entry for it confirms it later. A reconnection meanwhile
  // (conn) makes the first use reopen.
  open_file* f = nullptr;
  {
    tarn_lock_guard g(treelock);
    kernel_made_change by_kernel;
    tree_node* node = take_created_file(parent_id, name, file_id, static_cast<uint64_t>(time(nullptr)));
    if (node) f = open_file_new_locked(node, fd, gen, seq, conn);
    if (f) {
      node->file.open_count++;
      fill_kernel_entry(node, out);
    } else if (node && node->orphaned && node->file.open_count == 0) {
      free_file_node(node);  // made for this handle alone
    }
  }
  if (!f) {
    close_created(fd, gen);
    return -ENOMEM;
  }
  fi->fh = reinterpret_cast<uint64_t>(f);
  return 0;
}

// fs_unlink and fs_rmdir: the same steps for the two kinds.
static int remove_entry(uint64_t parent_ino, const char* name, bool folder) {
  if (int rc = check_name_length(name)) return rc;
  if (touches_settings(parent_ino, name)) return -EACCES;
  pass_calllock();
  uint64_t id;
  {
    tarn_lock_guard g(treelock);
    tree_node* p;
    if (int rc = parent_folder(parent_ino, &p)) return rc;
    tree_node* n = find_named_child(p, name, strlen(name), nullptr);
    if (!n) return -ENOENT;
    if (n->is_folder != folder) return folder ? -ENOTDIR : -EISDIR;
    id = n->id;
  }
  api_param p[] = {folder ? P_NUM("folderid", id) : P_NUM("fileid", id)};
  api_result* res = folder ? do_cmd_str("deletefolder", nullptr, 0, p, 1, nullptr, nullptr)
                           : do_cmd_str("deletefile", nullptr, 0, p, 1, nullptr, nullptr);
  if (!res) return -ENOTCONN;
  int rc = result_code(res, folder ? "fs_rmdir" : "fs_unlink");
  api_free_result(res);
  if (rc) return rc;
  // Hide the very node that was deleted (by id: the name may meanwhile name
  // another entry) until the change stream takes it out. An open handle
  // keeps its node, which the change stream then keeps as an orphan until
  // the last handle goes.
  tarn_lock_guard g(treelock);
  tree_node* n = folder ? find_folder(id) : find_file(id);
  if (n) n->removed = 1;
  return 0;
}

int fs_unlink(uint64_t parent, const char* name) { return remove_entry(parent, name, false); }

int fs_rmdir(uint64_t parent, const char* name) { return remove_entry(parent, name, true); }

static int rename_folder(uint64_t id, const char* to) {
  api_param p[] = {P_NUM("folderid", id), P_STR("topath", to, strlen(to))};
  api_result* res = do_cmd_str("renamefolder", nullptr, 0, p, 2, nullptr, nullptr);
  if (!res) return -ENOTCONN;
  api_result* r = find_res(res, "result");
  int rc;
  if (!r || r->type != API_NUMBER) {
    debug(D_BUG, "rename_folder - no result?");
    rc = -ENOENT;
  } else {
    rc = r->value.num == 0 ? 0 : convert_error(r->value.num);
  }
  api_free_result(res);
  return rc;
}

static int rename_file(uint64_t id, const char* topath) {
  api_param p[] = {P_NUM("fileid", id), P_STR("topath", topath, strlen(topath))};
  api_result* res = do_cmd_str("renamefile", nullptr, 0, p, 2, nullptr, nullptr);
  if (!res) return -ENOTCONN;
  int rc = result_code(res, __func__);
  api_free_result(res);
  return rc;
}

int fs_rename(uint64_t parent_ino, const char* name, uint64_t newparent_ino, const char* newname, unsigned flags) {
  if (int rc = check_name_length(name)) return rc;
  if (int rc = check_name_length(newname)) return rc;
  // No exchange and no refusal to replace: the service can do neither.
  if (flags) return -EINVAL;
  if (touches_settings(parent_ino, name) || touches_settings(newparent_ino, newname)) return -EACCES;
  pass_calllock();
  uint64_t id, newparent_id;
  bool folder;
  std::string to;
  {
    tarn_lock_guard g(treelock);
    tree_node* p;
    tree_node* newp;
    if (int rc = parent_folder(parent_ino, &p)) return rc;
    if (int rc = parent_folder(newparent_ino, &newp)) return rc;
    tree_node* n = find_named_child(p, name, strlen(name), nullptr);
    if (!n) return -ENOENT;
    id = n->id;
    folder = n->is_folder;
    newparent_id = newp->id;
    to = path_in(newp, newname);
    if (to.size() + 1 > TOPATH_MAX) return -ENAMETOOLONG;
    tree_node* dest = find_named_child(newp, newname, strlen(newname), nullptr);
    // A folder that replaces an open one would leave the open one without
    // an entry of the mirror: the open folder is in use.
    if (folder && dest && dest != n && dest->is_folder && folder_is_open(dest->id)) return -EBUSY;
    // A file moved onto an existing folder goes into it, under its name.
    if (!folder && dest && dest->is_folder) {
      if (to.size() + 2 > TOPATH_MAX) return -ENAMETOOLONG;
      to += '/';
    }
  }
  int rc = folder ? rename_folder(id, to.c_str()) : rename_file(id, to.c_str());
  if (rc) return rc;

  // The service has made the move: the mirror shows it at once, and the
  // change stream's entry for it confirms it later. A file moved into a
  // folder keeps its name.
  tarn_lock_guard g(treelock);
  tree_node* n = folder ? find_folder(id) : find_file(id);
  if (!n) return 0;  // gone meanwhile; the change stream tells the rest
  tree_node* newp = find_folder(newparent_id);
  if (!newp) return 0;
  if (!to.empty() && to.back() == '/') {
    newp = find_named_child(newp, newname, strlen(newname), n);
    if (!newp || !newp->is_folder) return 0;
    // The kernel moved the name onto the folder, the mirror into it: the
    // kernel is told.
    take_renamed(n, newp, name, static_cast<uint64_t>(time(nullptr)));
    return 0;
  }
  kernel_made_change by_kernel;
  take_renamed(n, newp, newname, static_cast<uint64_t>(time(nullptr)));
  return 0;
}
