// The settings folder /.tarn_settings: one file per exposed tunable of
// fs_settings plus "events" (the queue of tarn/events), the read-only
// "status" and "events.txt" (the latest events as text), and the stat
// records of the folder and its files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "lib/sync/sync.h"

#define SETTINGS_DIR "/.tarn_settings"

// The rest of the path after "/.tarn_settings" ("" for the folder itself,
// "/name" for a file); none when it names nothing. The record is a copy
// taken under the lock of its size fields, valid until the calling thread's
// next call.
const struct stat* get_setting_stat(const char* rest);
const char* const* list_settings();  // the names, ended by nullptr
int get_setting(const char* name, char* buf, size_t* len);
// Serialised by settingslock, which is taken before calllock (the pool
// rebuild of page_size and cache_size) and before the lock of the files'
// sizes. -EACCES for a read-only file; -EPERM for turning use_ssl off on a
// mount started with TLS (logged).
int set_setting(const char* name, const char* text, size_t len);
// What set_setting would answer for the text, without applying it or taking
// any lock of this folder (a write of a complete line is checked with it);
// a refused use_ssl 0 is logged here too.
int check_setting(const char* name, const char* text, size_t len);
// Whether the user uid may open the file name (for writing when write).
// The folder is the mounting user's, whatever the modes the mount was told
// to show: they (myuid) and root may do what the file allows; other users
// may read the settings and "status", never "events" (each open takes one
// of the owner's records) nor "events.txt" (the owner's notifications), and
// may write nothing. 0, -EACCES or -ENOENT.
int setting_may_open(const char* name, bool write, uid_t uid);
// Whether name is a file of the folder that cannot be written.
bool setting_read_only(const char* name);
// The value of a settings text: decimal digits, with white space allowed
// around them (a shell's echo ends the text with a line end). Signs, any
// other character and values above 2^64-1 give -EINVAL.
int parse_setting_value(const char* text, size_t len, uint64_t* out);
void init_settings();
// The name of the settings file of inode number ino, or none; and the
// number of a file by name (0: none). The folder itself is INO_SETTINGS.
const char* setting_name_of_ino(uint64_t ino);
uint64_t setting_ino_of(const char* name);

// The work of the "pin", "unpin" and "pinned" files, done by tarn/files,
// which hands it over at start (before that, and on a mount without a disk
// cache, the files answer as a mount without pins). Each setter checks the
// text and, with apply, acts on it, like the other setters.
struct pin_ops {
  int (*pin)(const char* text, size_t len, bool apply);
  int (*unpin)(const char* text, size_t len, bool apply);
  void (*list)(char* buf, size_t* len);                 // the getter contract of the folder's files
  void (*figures)(uint64_t* files, uint64_t* pending);  // for the status view
};
void settings_set_pin_ops(const pin_ops* ops);

// Whether path lies in the settings folder: the folder itself or a name in
// it. "/.tarn_settings_old" is an ordinary remote entry.
bool is_settings_path(const char* path);
