// The settings folder /.tarn_settings: one file per exposed tunable of
// fs_settings plus "events" (the queue of tarn/events), and the stat records
// of the folder and its files.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>

#include "lib/sync/sync.h"

#define SETTINGS_DIR "/.tarn_settings"
#define SETTINGS_COUNT 7

struct setting {
  const char* name;
  void (*getter)(char* buf, size_t* len);            // capacity in, text length out
  int (*setter)(const char* text, size_t len);       // 0 or -errno
  uint8_t size_at_init;
};

extern const setting settings[SETTINGS_COUNT];
#define SETTING_EVENTS_ROW 6

// Stat records of the files, in table order, and of the folder. The size
// fields of the rows but "events" are guarded by setting_stat_lock; those of
// "events" are filled in from the events queue when it is looked at; the
// rest is written once by init_settings.
extern struct stat setting_stat[SETTINGS_COUNT];
extern struct stat settings_stat;
extern tarn_mutex setting_stat_lock;

// The rest of the path after "/.tarn_settings" ("" for the folder itself,
// "/name" for a file); none when it names nothing. The record is a copy
// taken under the lock of its size fields, valid until the calling thread's
// next call.
const struct stat* get_setting_stat(const char* rest);
const char* const* list_settings();  // the names, ended by nullptr
int get_setting(const char* name, char* buf, size_t* len);
// Serialised by settingslock, which is taken before calllock (the pool
// rebuild of page_size and cache_size) and before setting_stat_lock.
int set_setting(const char* name, const char* text, size_t len);
void init_settings();

// Whether path lies in the settings folder: the folder itself or a name in
// it. "/.tarn_settings_old" is an ordinary remote entry.
bool is_settings_path(const char* path);
