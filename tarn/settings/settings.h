// The settings folder /.tarn_settings: one file per exposed tunable of
// fs_settings plus "events" (the queue of tarn/events), and the stat records
// of the folder and its files.
#pragma once

#include <sys/stat.h>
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
// sizes.
int set_setting(const char* name, const char* text, size_t len);
void init_settings();

// Whether path lies in the settings folder: the folder itself or a name in
// it. "/.tarn_settings_old" is an ordinary remote entry.
bool is_settings_path(const char* path);
