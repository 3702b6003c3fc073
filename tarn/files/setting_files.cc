// Open handles of settings files. Each holds its own copy of the setting's
// text, edited by writes and truncates and handed to the settings table by a
// flush. Only a complete value is applied: a write that leaves the text
// ending in a line end (what "echo VALUE >" writes) is checked at once, so a
// bad value fails the write itself, which every shell reports; and the empty
// text of a truncation (the O_TRUNC of a redirection, whose first descriptor
// a shell closes before it writes) is never applied. They are also kept in one list, because a truncation by path
// (what a shell's "echo 4096 > page_size" sends after the open: the kernel
// truncates by path, without the handle) must reach the handles of that
// setting, as it would reach every open of an ordinary file.
//
// The folder is the mounting user's: opens and truncations by other users
// are refused here as well as by the kernel's check of the modes, so that
// it holds whatever options the mount was given.
//
// setting_files_lock guards the list and the text, text_len and dirty of
// every listed record; it is a leaf lock.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarn/files/files.h"
#include "tarn/files/files_internal.h"
#include "tarn/settings/settings.h"
#include "tarn/state/state.h"

namespace {

struct setting_open {
  setting_open* next;
  open_file* file;
  char name[64];
};

tarn_mutex setting_files_lock = TARN_MUTEX_INIT;
setting_open* setting_opens GUARDED_BY(setting_files_lock) = nullptr;

}  // namespace

// The uid the request came from; the daemon's own calls are the owner's.
static uid_t caller() { return request_uid ? request_uid() : myuid; }

int setting_open_file(const char* name, fuse_file_info* fi) {
  if (strlen(name) >= sizeof(setting_open::name)) return -ENOENT;
  if (int rc = setting_may_open(name, (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC), caller()))
    return rc;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && setting_read_only(name)) return -EACCES;
  open_file* f = static_cast<open_file*>(calloc(1, sizeof(open_file)));
  setting_open* so = static_cast<setting_open*>(calloc(1, sizeof(setting_open)));
  if (!f || !so) {
    free(f);
    free(so);
    return -ENOMEM;
  }
  f->is_setting = 1;
  size_t len = SETTING_TEXT_MAX;
  int rc = get_setting(name, f->text, &len);
  if (rc != 0) {
    free(f);
    free(so);
    return rc;
  }
  if (len > SETTING_TEXT_MAX) len = SETTING_TEXT_MAX;
  f->text_len = len;
  so->file = f;
  strcpy(so->name, name);
  {
    tarn_lock_guard g(setting_files_lock);
    so->next = setting_opens;
    setting_opens = so;
  }
  fi->fh = reinterpret_cast<uint64_t>(f);
  // The snapshot's length is not what stat showed (the events file's size
  // changes with every open): reads must reach us, not stop at the size the
  // kernel has cached.
  fi->direct_io = 1;
  return 0;
}

void setting_release_file(open_file* f) {
  setting_open* found = nullptr;
  {
    tarn_lock_guard g(setting_files_lock);
    for (setting_open** pp = &setting_opens; *pp; pp = &(*pp)->next) {
      if ((*pp)->file == f) {
        found = *pp;
        *pp = found->next;
        break;
      }
    }
  }
  free(found);
  free(f);
}

static setting_open* find_open(open_file* f) REQUIRES(setting_files_lock) {
  for (setting_open* so = setting_opens; so; so = so->next)
    if (so->file == f) return so;
  return nullptr;
}

int setting_write_file(open_file* f, const char* buf, size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= SETTING_TEXT_MAX) return 0;
  size_t off = static_cast<size_t>(offset);
  size_t n = size;
  if (n > SETTING_TEXT_MAX - off) n = SETTING_TEXT_MAX - off;
  tarn_lock_guard g(setting_files_lock);
  // The text as the write leaves it; a gap before the write reads as zero
  // bytes, as in any file, not as what an emptied text held before.
  char would[SETTING_TEXT_MAX];
  size_t len = off + n > f->text_len ? off + n : f->text_len;
  memcpy(would, f->text, f->text_len);
  if (off > f->text_len) memset(would + f->text_len, 0, off - f->text_len);
  memcpy(would + off, buf, n);
  if (len > 0 && would[len - 1] == '\n') {
    // A complete line is checked now, so a bad value fails this write. The
    // check takes no lock.
    setting_open* so = find_open(f);
    int rc = so ? check_setting(so->name, would, len) : -EINVAL;
    if (rc != 0) return rc;
  }
  memcpy(f->text, would, len);
  f->text_len = len;
  f->dirty = 1;
  return static_cast<int>(n);
}

// Truncation to any size empties the text (the text is one value, and a
// shorter size would keep a number cut in the middle).
static void empty_text(open_file* f) REQUIRES(setting_files_lock) {
  f->text_len = 0;
  f->dirty = 1;
}

void setting_truncate_file(open_file* f) {
  tarn_lock_guard g(setting_files_lock);
  empty_text(f);
}

int setting_truncate_path(const char* name) {
  // Looked up by name, not through get_setting: the getter of "events" would
  // take a record out of the queue.
  bool known = false;
  for (const char* const* n = list_settings(); *n; n++)
    if (strcmp(*n, name) == 0) known = true;
  if (!known) return -ENOENT;
  if (int rc = setting_may_open(name, true, caller())) return rc;
  if (setting_read_only(name)) return -EACCES;
  tarn_lock_guard g(setting_files_lock);
  for (setting_open* so = setting_opens; so; so = so->next)
    if (strcmp(so->name, name) == 0) empty_text(so->file);
  return 0;
}

int setting_sync_file(open_file* f, const char* name) {
  char text[SETTING_TEXT_MAX + 1];
  size_t len;
  {
    tarn_lock_guard g(setting_files_lock);
    // Nothing written, or only emptied by a truncation: nothing to apply.
    if (!f->dirty || f->text_len == 0) return 0;
    len = f->text_len;
    memcpy(text, f->text, len);
  }
  text[len] = '\0';
  return set_setting(name, text, len);
}
