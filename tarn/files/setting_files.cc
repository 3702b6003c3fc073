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
// every listed handle; it is a leaf lock.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarn/files/files.h"
#include "tarn/files/files_internal.h"
#include "tarn/settings/settings.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"

namespace {

tarn_mutex setting_files_lock = TARN_MUTEX_RANKED(RANK_SETTING_FILES, "setting_files_lock");
setting_handle* setting_opens GUARDED_BY(setting_files_lock) = nullptr;

}  // namespace

// The uid the request came from; the daemon's own calls are the owner's.
static uid_t caller() { return request_uid ? request_uid() : myuid; }

int setting_open_file(const char* name, fuse_file_info* fi) {
  if (strlen(name) >= sizeof(setting_handle::name)) return -ENOENT;
  if (int rc = setting_may_open(name, (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC), caller()))
    return rc;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && setting_read_only(name)) return -EACCES;
  setting_handle* h = static_cast<setting_handle*>(calloc(1, sizeof(setting_handle)));
  if (!h) return -ENOMEM;
  size_t len = SETTING_TEXT_MAX;
  int rc = get_setting(name, h->text, &len);
  if (rc != 0) {
    free(h);
    return rc;
  }
  if (len > SETTING_TEXT_MAX) len = SETTING_TEXT_MAX;
  h->text_len = len;
  strcpy(h->name, name);
  {
    tarn_lock_guard g(setting_files_lock);
    h->next = setting_opens;
    setting_opens = h;
  }
  fi->fh = reinterpret_cast<uint64_t>(h);
  // The snapshot's length is not what stat showed (the events file's size
  // changes with every open): reads must reach us, not stop at the size the
  // kernel has cached.
  fi->direct_io = 1;
  return 0;
}

void setting_release_file(setting_handle* h) {
  {
    tarn_lock_guard g(setting_files_lock);
    for (setting_handle** pp = &setting_opens; *pp; pp = &(*pp)->next) {
      if (*pp == h) {
        *pp = h->next;
        break;
      }
    }
  }
  free(h);
}

int setting_read_file(setting_handle* h, char* buf, size_t size, off_t offset) {
  tarn_lock_guard g(setting_files_lock);
  if (offset < 0 || static_cast<uint64_t>(offset) >= h->text_len) return 0;
  uint64_t n = h->text_len - static_cast<uint64_t>(offset);
  if (n > size) n = size;
  memcpy(buf, h->text + offset, n);
  return static_cast<int>(n);
}

int setting_write_file(setting_handle* h, const char* buf, size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= SETTING_TEXT_MAX) return 0;
  size_t off = static_cast<size_t>(offset);
  size_t n = size;
  if (n > SETTING_TEXT_MAX - off) n = SETTING_TEXT_MAX - off;
  tarn_lock_guard g(setting_files_lock);
  // The text as the write leaves it; a gap before the write reads as zero
  // bytes, as in any file, not as what an emptied text held before.
  char would[SETTING_TEXT_MAX];
  size_t len = off + n > h->text_len ? off + n : h->text_len;
  memcpy(would, h->text, h->text_len);
  if (off > h->text_len) memset(would + h->text_len, 0, off - h->text_len);
  memcpy(would + off, buf, n);
  if (len > 0 && would[len - 1] == '\n') {
    // A complete line is checked now, so a bad value fails this write. The
    // check takes no lock.
    int rc = check_setting(h->name, would, len);
    if (rc != 0) return rc;
  }
  memcpy(h->text, would, len);
  h->text_len = len;
  h->dirty = 1;
  return static_cast<int>(n);
}

// Truncation to any size empties the text (the text is one value, and a
// shorter size would keep a number cut in the middle).
static void empty_text(setting_handle* h) REQUIRES(setting_files_lock) {
  h->text_len = 0;
  h->dirty = 1;
}

void setting_truncate_file(setting_handle* h) {
  tarn_lock_guard g(setting_files_lock);
  empty_text(h);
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
  for (setting_handle* h = setting_opens; h; h = h->next)
    if (strcmp(h->name, name) == 0) empty_text(h);
  return 0;
}

int setting_sync_file(setting_handle* h) {
  char text[SETTING_TEXT_MAX + 1];
  size_t len;
  {
    tarn_lock_guard g(setting_files_lock);
    // Nothing written, or only emptied by a truncation: nothing to apply.
    if (!h->dirty || h->text_len == 0) return 0;
    len = h->text_len;
    memcpy(text, h->text, len);
  }
  text[len] = '\0';
  return set_setting(h->name, text, len);
}
