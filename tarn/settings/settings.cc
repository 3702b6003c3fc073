// The settings folder /.tarn_settings: the table of its files, the getters
// and setters of the exposed tunables, the read-only status view, the stat
// records of the folder and its files, and the functions the file-system
// operations call for paths in it. Nothing here is ever sent to the service.
//
// Locks: settingslock serialises set_setting (and with it the pool rebuilds
// of page_size and cache_size, which take calllock inside reset_cache);
// setting_stat_lock guards the size fields of every row but "events", whose
// size is the queue's head length, read under events_mutex. init_settings
// runs once (pthread_once), so two first requests arriving together see one
// initialisation, both after it.
#include "tarn/settings/settings.h"

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <iterator>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/disk/disk.h"
#include "tarn/events/events.h"
#include "tarn/handle/handle.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

static void get_page_size(char* buf, size_t* len);
static void get_cache_size(char* buf, size_t* len);
static void get_readahead_min(char* buf, size_t* len);
static void get_readahead_max(char* buf, size_t* len);
static void get_readahead_max_sec(char* buf, size_t* len);
static void get_use_ssl(char* buf, size_t* len);
static void get_status(char* buf, size_t* len);
static int set_events_row(const char* text, size_t len, bool) { return set_events(text, len); }
static int set_page_size(const char* text, size_t len, bool apply);
static int set_cache_size(const char* text, size_t len, bool apply);
static int set_readahead_min(const char* text, size_t len, bool apply);
static int set_readahead_max(const char* text, size_t len, bool apply);
static int set_readahead_max_sec(const char* text, size_t len, bool apply);
static int set_use_ssl(const char* text, size_t len, bool apply);
static void get_nothing(char* buf, size_t* len);
static void get_pinned(char* buf, size_t* len);
static int set_pin(const char* text, size_t len, bool apply);
static int set_unpin(const char* text, size_t len, bool apply);

struct setting {
  const char* name;
  void (*getter)(char* buf, size_t* len);  // capacity in, text length out
  // Checks the text (0 or -errno) and, when apply is set, stores the value.
  // None for a read-only file.
  int (*setter)(const char* text, size_t len, bool apply);
  uint8_t size_at_init;
  // Only the mounting user (and root) may read it; other users may read
  // the rest. Nobody but them may write any.
  bool owner_only = false;
};

// The files of the folder, in listing order.
static constexpr setting settings[] = {
    {"page_size", get_page_size, set_page_size, 1},
    {"cache_size", get_cache_size, set_cache_size, 1},
    {"readahead_min", get_readahead_min, set_readahead_min, 1},
    {"readahead_max", get_readahead_max, set_readahead_max, 1},
    {"readahead_max_sec", get_readahead_max_sec, set_readahead_max_sec, 1},
    {"use_ssl", get_use_ssl, set_use_ssl, 1},
    // Its getter consumes an event, so initialisation never calls it.
    // Opening it takes one of the owner's records off the queue.
    {"events", get_events, set_events_row, 0, true},
    // Made afresh at every open; its size would be stale at once.
    {"status", get_status, nullptr, 0},
    // Pinning for offline use (a mount with a disk cache): a path written to
    // "pin" is kept on disk, one written to "unpin" no longer; "pinned"
    // lists them, a path a line.
    {"pin", get_nothing, set_pin, 1},
    {"unpin", get_nothing, set_unpin, 1},
    {"pinned", get_pinned, nullptr, 0},
    // The latest events as lines of text; reading takes none of them, and
    // the queue of "events" is its own. Its size follows the events
    // (filled in when looked at, like that of "events").
    {"events.txt", get_events_text, nullptr, 0, true},
};

static constexpr int SETTINGS_COUNT = static_cast<int>(std::size(settings));

// The row of the file called name, or -1.
static constexpr int row_named(std::string_view name) {
  for (int i = 0; i < SETTINGS_COUNT; i++)
    if (settings[i].name == name) return i;
  return -1;
}
static constexpr int SETTING_EVENTS_ROW = row_named("events");
static_assert(SETTING_EVENTS_ROW >= 0);
static constexpr int SETTING_EVENTS_TEXT_ROW = row_named("events.txt");
static_assert(SETTING_EVENTS_TEXT_ROW >= 0);

// Stat records of the files, in table order, and of the folder. The size
// fields of the rows but "events" are guarded by setting_stat_lock; those of
// "events" are filled in from the events queue when it is looked at; the
// rest is written once by init_settings.
static struct stat setting_stat[SETTINGS_COUNT];
static struct stat settings_stat;
static tarn_mutex setting_stat_lock = TARN_MUTEX_RANKED(RANK_SETTING_STAT, "setting_stat_lock");

static tarn_mutex settingslock = TARN_MUTEX_RANKED(RANK_SETTINGS, "settingslock");
static const char* setting_names[SETTINGS_COUNT + 1];
static pthread_once_t names_once = PTHREAD_ONCE_INIT;

// ---- Getters ---------------------------------------------------------------

// Hands text[0..n) out under the getter contract: as much as the capacity
// holds, a terminator when it fits, and the full length.
static void put_text(const char* text, size_t n, char* buf, size_t* len) {
  size_t cap = *len;
  memcpy(buf, text, n < cap ? n : cap);
  if (n < cap) buf[n] = '\0';
  *len = n;
}

static void put_number(uint64_t v, char* buf, size_t* len) {
  char text[32];
  int n = snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(v));
  put_text(text, static_cast<size_t>(n), buf, len);
}

static void get_page_size(char* buf, size_t* len) { put_number(fs_settings.page_size, buf, len); }
static void get_cache_size(char* buf, size_t* len) { put_number(fs_settings.cache_size, buf, len); }
static void get_readahead_min(char* buf, size_t* len) {
  put_number(fs_settings.readahead_min, buf, len);
}
static void get_readahead_max(char* buf, size_t* len) {
  put_number(fs_settings.readahead_max, buf, len);
}
static void get_readahead_max_sec(char* buf, size_t* len) {
  put_number(fs_settings.readahead_max_sec, buf, len);
}
static void get_use_ssl(char* buf, size_t* len) {
  put_text(fs_settings.use_ssl ? "1\n" : "0\n", 2, buf, len);
}
static std::atomic<const pin_ops*> pins{nullptr};

void settings_set_pin_ops(const pin_ops* ops) { pins.store(ops); }

// The disk cache's lines of the status view, after the rest.
static size_t disk_status_text(char* text, size_t cap) {
  disk_store* s = disk_level_store();
  if (!s) return static_cast<size_t>(snprintf(text, cap, "disk_cache: off\n"));
  disk_figures f = disk_store_figures(s);
  uint64_t files = 0, pending = 0;
  if (const pin_ops* p = pins.load()) p->figures(&files, &pending);
  int n = snprintf(text, cap,
                   "disk_cache: %s\n"
                   "disk_cache_used_bytes: %" PRIu64 "\n"
                   "disk_cache_bound_bytes: %" PRIu64 "\n"
                   "disk_cache_pages: %" PRIu64 "\n"
                   "disk_cache_hits: %" PRIu64 "\n"
                   "disk_cache_misses: %" PRIu64 "\n"
                   "disk_cache_pinned_bytes: %" PRIu64 "\n"
                   "disk_cache_writing_pages: %" PRIu64 "\n"
                   "disk_cache_index_bytes_per_page: %.1f\n"
                   "pinned_files: %" PRIu64 "\n"
                   "pinned_files_pending: %" PRIu64 "\n",
                   disk_level() ? (f.full ? "full" : "on") : "off (the page size changed since the mount)",
                   f.used_bytes, f.bound_bytes, f.pages, f.hits, f.misses, f.pinned_bytes, f.queued_pages,
                   disk_store_index_bytes_per_page(s), files, pending);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

static void get_status(char* buf, size_t* len) {
  char text[4096];
  size_t n = status_text(text, sizeof text);
  if (n < sizeof text - 1) {
    size_t more = disk_status_text(text + n, sizeof text - n);
    n = n + more < sizeof text - 1 ? n + more : sizeof text - 1;
  }
  put_text(text, n, buf, len);
}

static void get_nothing(char* buf, size_t* len) { put_text("", 0, buf, len); }

static void get_pinned(char* buf, size_t* len) {
  if (const pin_ops* p = pins.load()) {
    p->list(buf, len);
    return;
  }
  put_text("", 0, buf, len);
}

static int set_pin(const char* text, size_t len, bool apply) {
  const pin_ops* p = pins.load();
  return p ? p->pin(text, len, apply) : -EOPNOTSUPP;
}

static int set_unpin(const char* text, size_t len, bool apply) {
  const pin_ops* p = pins.load();
  return p ? p->unpin(text, len, apply) : -EOPNOTSUPP;
}

// ---- Setters ---------------------------------------------------------------

int parse_setting_value(const char* text, size_t len, uint64_t* out) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < len && blank(text[i])) i++;
  size_t digits = 0;
  uint64_t v = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return -EINVAL;
    v = v * 10 + d;
  }
  while (i < len && blank(text[i])) i++;
  if (digits == 0 || i != len) return -EINVAL;
  *out = v;
  return 0;
}

// Each setter parses and range-checks the text; only with apply does it
// store the value (and rebuild the pool where the value shapes it).

static int set_page_size(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0 || !page_size_in_bounds(v)) return -EINVAL;
  // A pool of too few pages leaves readers waiting for pages that never come
  // free; the cache size is not re-checked otherwise.
  if (pool_check_sizes(v, fs_settings.cache_size) != 0) return -EINVAL;
  if (!apply) return 0;
  fs_settings.page_size = v;
  reset_cache();
  return 0;
}

static int set_cache_size(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0) return -EINVAL;
  if (!cache_size_in_bounds(v) || pool_check_sizes(fs_settings.page_size, v) != 0) return -EINVAL;
  if (!apply) return 0;
  fs_settings.cache_size = v;
  reset_cache();
  return 0;
}

static int set_readahead_min(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0) return -EINVAL;
  if (v > fs_settings.readahead_max) return -EINVAL;
  if (apply) fs_settings.readahead_min = v;
  return 0;
}

static int set_readahead_max(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0) return -EINVAL;
  if (v < fs_settings.readahead_min) return -EINVAL;
  if (apply) fs_settings.readahead_max = v;
  return 0;
}

static int set_readahead_max_sec(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0) return -EINVAL;
  if (apply) fs_settings.readahead_max_sec = v;
  return 0;
}

static int set_use_ssl(const char* text, size_t len, bool apply) {
  uint64_t v;
  if (parse_setting_value(text, len, &v) != 0 || v > 1) return -EINVAL;
  // Every reconnection logs in again with the token: a mount started with
  // TLS keeps it. A plain mount may still turn it on (and off again).
  if (v == 0 && tls_from_start) {
    debug(D_WARNING, "refused to turn TLS off: the mount was started with TLS, and a connection without it "
                     "would send the login token in clear");
    return -EPERM;
  }
  if (apply) fs_settings.use_ssl = static_cast<int32_t>(v);
  return 0;
}

// ---- Stat records and the table functions -----------------------------------

static void set_size(struct stat* st, uint64_t size) {
  st->st_size = static_cast<off_t>(size);
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

static void fill_stat(struct stat* st, mode_t mode, nlink_t nlink, time_t t, uint64_t size) {
  memset(st, 0, sizeof *st);
  st->st_mode = mode;
  st->st_nlink = nlink;
  st->st_uid = myuid;
  st->st_gid = mygid;
  st->st_atime = t;
  st->st_mtime = t;
  st->st_ctime = t;
  st->st_blksize = 4096;
  set_size(st, size);
}

static void do_init_settings() {
  time_t t = time(nullptr);
  for (int i = 0; i < SETTINGS_COUNT; i++) {
    setting_names[i] = settings[i].name;
    if (i == SETTING_EVENTS_ROW) continue;
    mode_t mode = settings[i].setter ? 0644 : 0444;
    if (settings[i].owner_only) mode &= 0600;
    size_t size = 0;
    if (settings[i].size_at_init) {
      char scratch[1024];
      size = sizeof scratch;
      settings[i].getter(scratch, &size);
    }
    tarn_lock_guard g(setting_stat_lock);
    fill_stat(&setting_stat[i], S_IFREG | mode, 1, t, size);
  }
  setting_names[SETTINGS_COUNT] = nullptr;
  fill_stat(&settings_stat, S_IFDIR | 0755, 2, t, SETTINGS_COUNT);
  // The events file's size is that of the queue's head, filled in whenever
  // the record is looked at (get_setting_stat).
  static_assert(settings[SETTING_EVENTS_ROW].owner_only);
  fill_stat(&setting_stat[SETTING_EVENTS_ROW], S_IFREG | 0600, 1, t, 0);
}

void init_settings() { pthread_once(&names_once, do_init_settings); }

const char* const* list_settings() {
  init_settings();
  return setting_names;
}

const struct stat* get_setting_stat(const char* rest) {
  init_settings();
  if (*rest == '\0') return &settings_stat;  // never changes after initialisation
  int row = row_named(rest + 1);
  if (row < 0) return nullptr;
  // A copy, so that the caller never reads size fields while another thread
  // writes them.
  static thread_local struct stat copy;
  if (row == SETTING_EVENTS_ROW) {
    copy = setting_stat[row];
    tarn_lock_guard g(events_mutex);
    set_size(&copy, events_head_length());
  } else if (row == SETTING_EVENTS_TEXT_ROW) {
    {
      tarn_lock_guard g(setting_stat_lock);
      copy = setting_stat[row];
    }
    tarn_lock_guard g(events_mutex);
    set_size(&copy, events_text_length(SETTING_TEXT_MAX));
  } else {
    tarn_lock_guard g(setting_stat_lock);
    copy = setting_stat[row];
  }
  return &copy;
}

int get_setting(const char* name, char* buf, size_t* len) {
  int row = row_named(name);
  if (row < 0) return -ENOENT;
  settings[row].getter(buf, len);
  return 0;
}

int setting_may_open(const char* name, bool write, uid_t uid) {
  int row = row_named(name);
  if (row < 0) return -ENOENT;
  if (uid == myuid || uid == 0) return 0;
  return write || settings[row].owner_only ? -EACCES : 0;
}

bool setting_read_only(const char* name) {
  int row = row_named(name);
  return row >= 0 && !settings[row].setter;
}

int check_setting(const char* name, const char* text, size_t len) {
  int row = row_named(name);
  if (row < 0) return -ENOENT;
  if (!settings[row].setter) return -EACCES;
  return settings[row].setter(text, len, false);
}

int set_setting(const char* name, const char* text, size_t len) {
  int row = row_named(name);
  if (row < 0) return -ENOENT;
  if (!settings[row].setter) return -EACCES;
  // The file sizes below must not be overwritten by a later initialisation.
  init_settings();
  tarn_lock_guard g(settingslock);
  int rc = settings[row].setter(text, len, true);
  if (rc != 0) return rc;
  char scratch[4096];
  size_t size = sizeof scratch;
  settings[row].getter(scratch, &size);
  tarn_lock_guard s(setting_stat_lock);
  set_size(&setting_stat[row], size);
  return 0;
}

bool is_settings_path(const char* path) {
  size_t n = sizeof SETTINGS_DIR - 1;
  return strncmp(path, SETTINGS_DIR, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The files' numbers follow their order in the folder.
const char* setting_name_of_ino(uint64_t ino) {
  if (ino < INO_FIRST_SETTING || ino >= INO_FIRST_SETTING + SETTINGS_COUNT) return nullptr;
  return list_settings()[ino - INO_FIRST_SETTING];
}

uint64_t setting_ino_of(const char* name) {
  int row = row_named(name);
  return row < 0 ? 0 : INO_FIRST_SETTING + static_cast<uint64_t>(row);
}
