// The command line of mount.tarn, in both of its forms:
//
//   mount.tarn [options] MOUNTPOINT                    (the daemon's own form)
//   mount.tarn SOURCE MOUNTPOINT [-o opt[,opt...]]    (as mount(8) runs helpers)
//
// Two passes. The first walks the arguments for the daemon's own dash
// options, each matched by the whole argument (a long one also as
// --name=value), takes their values, and overwrites the value of -a and -p
// in the argument vector at once; of the other dash options only the FUSE
// library's -f, -d and -o pass. What it leaves goes through libfuse's
// option parser, which takes the daemon's "-o name=value" options out of the
// -o lists, drops the options that only mount(8) knows, and keeps the FUSE
// library's own for it in order. With two arguments that are not options,
// the first is the SOURCE (the account) of the mount-helper form.
//
// Every option and value is checked here, so that a typo or a bad value
// ends the start with a message that names the option (and the nearest
// known one), before anything touches the network.
#include <fuse_opt.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/settings/settings.h"
#include "tarn/startup/startup.h"
#include "tarn/state/state.h"

namespace {

// Sets the scan's error; always returns -1.
__attribute__((format(printf, 2, 3))) int fail(startup_options* o, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(o->error, sizeof o->error, fmt, ap);
  va_end(ap);
  return -1;
}

int parse_number(startup_options* o, const char* opt, const char* v, uint64_t lo, uint64_t hi,
                 const char* what, uint64_t* out) {
  if (parse_setting_value(v, strlen(v), out) != 0 || *out < lo || *out > hi)
    return fail(o, "bad value for %s: \"%s\" (%s)", opt, v, what);
  return 0;
}

// A size with K, M, G or T (parse_size), or, where bare is given, a bare
// number in units of bare bytes.
int parse_size_value(const char* v, uint64_t bare, uint64_t* out) {
  if (bare > 1 && *v && v[strspn(v, "0123456789")] == '\0') {
    uint64_t n;
    if (parse_setting_value(v, strlen(v), &n) != 0 || n > UINT64_MAX / bare) return -1;
    *out = n * bare;
    return 0;
  }
  return parse_size(v, out);
}

int set_cache(startup_options* o, const char* opt, const char* v, uint64_t bare, const char* what) {
  uint64_t n;
  if (parse_size_value(v, bare, &n) != 0 || n < 1 || n > CACHE_SIZE_MAX)
    return fail(o, "bad value for %s: \"%s\" (%s)", opt, v, what);
  o->cache_size = static_cast<int64_t>(n);
  return 0;
}

int set_cache_mib(startup_options* o, const char* opt, const char* v) {
  return set_cache(o, opt, v, 1ULL << 20,
                   "a cache size: MiB, or a size with K, M, G or T (512M, 2G), at most 16G");
}

int set_cache_bytes(startup_options* o, const char* opt, const char* v) {
  return set_cache(o, opt, v, 1, "a cache size: bytes, or a size with K, M, G or T (512M, 2G), at most 16G");
}

int set_page(startup_options* o, const char* opt, const char* v) {
  uint64_t n;
  const char* what = "a page size: a power of two from 1K to 4M, as 4096, 64K or 1M";
  if (parse_size(v, &n) != 0 || !page_size_in_bounds(n)) return fail(o, "bad value for %s: \"%s\" (%s)", opt, v, what);
  o->page_size = static_cast<int64_t>(n);
  return 0;
}

int set_ca_file(startup_options* o, const char* opt, const char* v, const char* form) {
  if (!*v) return fail(o, "bad value for %s: \"\" (a file of PEM certificates)", opt);
  o->ca_file = v;
  o->ca_file_form = form;
  return 0;
}

int set_cache_dir(startup_options* o, const char* opt, const char* v) {
  if (!*v) return fail(o, "bad value for %s: \"\" (the disk cache's folder)", opt);
  o->cache_dir = v;
  return 0;
}

// The disk cache holds at least a few pages of the largest size.
#define DISK_CACHE_MIN (16ULL << 20)

int set_disk_cache(startup_options* o, const char* opt, const char* v) {
  uint64_t n;
  if (parse_size(v, &n) != 0 || n < DISK_CACHE_MIN)
    return fail(o, "bad value for %s: \"%s\" (a size of at least 16M, with K, M, G or T: 500M, 10G)", opt, v);
  o->disk_cache = n;
  return 0;
}

int set_server(startup_options* o, const char* opt, const char* v) {
  char host[256], port[8];
  if (parse_server(v, host, sizeof host, port, sizeof port) != 0)
    return fail(o, "bad value for %s: \"%s\" (HOST or HOST:PORT, with a port from 1 to 65535)", opt, v);
  o->server = v;
  return 0;
}

int set_log_level(startup_options* o, const char* opt, const char* v) {
  int level = log_level_by_name(v);
  if (level == 0)
    return fail(o, "bad value for %s: \"%s\" (BUG, CRITICAL, ERROR, WARNING or NOTICE)", opt, v);
  o->log_level = level;
  return 0;
}

int set_data_connections(startup_options* o, const char* opt, const char* v) {
  uint64_t n;
  if (parse_number(o, opt, v, 1, DATA_LANES_MAX, "a number of data connections, from 1 to 8", &n)) return -1;
  fs_settings.data_connections = n;
  return 0;
}

// The fixed times that --set changes, by the names of their fields, with
// the least value that can work. 0 cannot: a stall of 0 reconnects before
// any answer can come (the first replay never ends and the mount never
// appears), a wake wait of 0 fails every wait that outlasts its first stage,
// a first wait of 0 wakes the receive thread for every request, and a
// reconnection pause of 0 retries without a pause. The waits for an answer
// need room for a loaded machine's scheduling. timeout 0 means no limit.
const struct {
  const char* name;
  std::atomic<uint64_t>* field;
  uint64_t least;
} TIME_SETTINGS[] = {
    {"timeout", &fs_settings.timeout, 0},
    {"first_wait_ms", &fs_settings.first_wait_ms, 1},
    {"wake_wait_ms", &fs_settings.wake_wait_ms, 100},
    {"stall_ms", &fs_settings.stall_ms, 100},
    {"reconnect_min_ms", &fs_settings.reconnect_min_ms, 1},
    {"reconnect_max_ms", &fs_settings.reconnect_max_ms, 1},
};

int set_time(startup_options* o, const char* opt, const char* v) {
  char why[96] = "";
  if (!set_time_option(v, why, sizeof why)) {
    if (why[0]) return fail(o, "bad value for %s: \"%s\" (%s)", opt, v, why);
    return fail(o, "bad value for %s: \"%s\" (NAME=DIGITS, NAME one of timeout, first_wait_ms, "
                   "wake_wait_ms, stall_ms, reconnect_min_ms, reconnect_max_ms)",
                opt, v);
  }
  return 0;
}

// ---- The daemon's own dash options ------------------------------------------

enum opt_kind : uint8_t {
  O_USERNAME, O_PASSWORD, O_AUTH, O_SSL, O_CACHE, O_CACHE_SIZE, O_PAGE, O_SERVER, O_LOG, O_LOG_LEVEL,
  O_AUTH_FILE, O_PASSWORD_FILE, O_HELP, O_VERSION, O_SET, O_DATA_CONNECTIONS, O_CACHE_DIR, O_DISK_CACHE,
  O_CA_FILE,
  O_MOUNT_TYPE,   // -t TYPE: named by mount(8) for a subtype; nothing to do
  O_MOUNT_NS,     // -N NAMESPACE: mount(8) has entered it before it runs the helper
  O_MOUNT_FLAG,   // -n, -v: mount(8)'s no-mtab and verbose flags
};

struct dash_option {
  const char* shortname;  // or none
  const char* longname;   // or none
  opt_kind kind;
  bool takes_value;
  bool old_spelling = false;  // still taken, never suggested
};

const dash_option dash_options[] = {
    {"-u", "--username", O_USERNAME, true},
    {"-p", "--password", O_PASSWORD, true},
    {"-a", "--auth", O_AUTH, true},
    {"-s", "--ssl", O_SSL, false},
    {nullptr, "--ca-file", O_CA_FILE, true},
    {"-c", "--cache", O_CACHE, true},
    {nullptr, "--cache-size", O_CACHE_SIZE, true},
    {nullptr, "--cache_size", O_CACHE_SIZE, true, true},
    {"-g", "--page-size", O_PAGE, true},
    {nullptr, "--page_size", O_PAGE, true, true},
    {nullptr, "--page", O_PAGE, true, true},
    {nullptr, "--server", O_SERVER, true},
    {nullptr, "--log", O_LOG, true},
    {nullptr, "--log-level", O_LOG_LEVEL, true},
    {nullptr, "--auth-file", O_AUTH_FILE, true},
    {nullptr, "--password-file", O_PASSWORD_FILE, true},
    {nullptr, "--set", O_SET, true},
    {nullptr, "--data-connections", O_DATA_CONNECTIONS, true},
    {nullptr, "--cache-dir", O_CACHE_DIR, true},
    {nullptr, "--disk-cache", O_DISK_CACHE, true},
    {"-h", "--help", O_HELP, false},
    {"-V", "--version", O_VERSION, false},
    {"-t", nullptr, O_MOUNT_TYPE, true},
    {"-N", nullptr, O_MOUNT_NS, true},
    {"-n", nullptr, O_MOUNT_FLAG, false},
    {"-v", nullptr, O_MOUNT_FLAG, false},
};

// The option arg names, or none; *value points after "=" for --name=value.
const dash_option* find_dash(char* arg, char** value) {
  *value = nullptr;
  for (const dash_option& d : dash_options) {
    if ((d.shortname && strcmp(arg, d.shortname) == 0) || (d.longname && strcmp(arg, d.longname) == 0))
      return &d;
    size_t n = d.longname ? strlen(d.longname) : 0;
    if (n && d.takes_value && strncmp(arg, d.longname, n) == 0 && arg[n] == '=') {
      *value = arg + n + 1;
      return &d;
    }
  }
  return nullptr;
}

int take_secret_arg(startup_options* o, const char* opt, char* v, char* dst, char** field) {
  if (secret_take(v, dst) != 0) return fail(o, "the value of %s is longer than %d bytes", opt, SECRET_MAX - 1);
  *field = dst;
  return 0;
}

int apply_dash(startup_options* o, const dash_option& d, const char* opt, char* v) {
  switch (d.kind) {
    case O_USERNAME: o->username = v; return 0;
    case O_PASSWORD: return take_secret_arg(o, opt, v, secret_password_buf(), &o->password);
    case O_AUTH: return take_secret_arg(o, opt, v, secret_token_buf(), &o->auth);
    case O_SSL: o->use_ssl = 1; return 0;
    case O_CA_FILE: return set_ca_file(o, opt, v, "--ca-file ");
    case O_CACHE: return set_cache_mib(o, opt, v);
    case O_CACHE_SIZE: return set_cache_bytes(o, opt, v);
    case O_PAGE: return set_page(o, opt, v);
    case O_SERVER: return set_server(o, opt, v);
    case O_LOG: o->log_path = v; return 0;
    case O_LOG_LEVEL: return set_log_level(o, opt, v);
    case O_AUTH_FILE: o->auth_file = v; return 0;
    case O_PASSWORD_FILE: o->password_file = v; return 0;
    case O_HELP: o->help = true; return 0;
    case O_VERSION: o->version = true; return 0;
    case O_SET: return set_time(o, opt, v);
    case O_DATA_CONNECTIONS: return set_data_connections(o, opt, v);
    case O_CACHE_DIR: return set_cache_dir(o, opt, v);
    case O_DISK_CACHE: return set_disk_cache(o, opt, v);
    case O_MOUNT_TYPE:
    case O_MOUNT_NS:
    case O_MOUNT_FLAG: return 0;
  }
  return 0;
}

// ---- The -o options -----------------------------------------------------------

// -o uid= and -o gid=. The FUSE library would apply them (and -o umask=) to
// every entry, the settings folder too, which stays the mounting user's; the
// daemon applies them to the mirrored entries instead.
int set_entry_id(startup_options* o, const char* opt, const char* v, int64_t* out) {
  uint64_t n;
  if (parse_number(o, opt, v, 0, UINT32_MAX - 1, "a user or group id", &n)) return -1;
  *out = static_cast<int64_t>(n);
  return 0;
}

int set_umask(startup_options* o, const char* opt, const char* v) {
  char* end;
  errno = 0;
  unsigned long m = strtoul(v, &end, 8);
  if (!*v || *end || errno || m > 0777 || strspn(v, "01234567") != strlen(v))
    return fail(o, "bad value for %s: \"%s\" (octal mode bits, from 0 to 0777)", opt, v);
  entry_umask_option = static_cast<int32_t>(m);
  return 0;
}

enum : int {
  K_SERVER, K_SSL, K_AUTH_FILE, K_PASSWORD_FILE, K_USERNAME, K_CACHE, K_CACHE_SIZE, K_PAGE_SIZE, K_LOG,
  K_LOG_LEVEL, K_DATA_CONNECTIONS, K_CACHE_DIR, K_DISK_CACHE, K_CA_FILE,
  K_INLINE_SECRET,  // auth=, password=: a secret in a mount table, refused
  K_MOUNT_ONLY,     // mount(8)'s own options: not for the FUSE library
  K_ALLOW_OTHER, K_FSNAME, K_SUBTYPE,
  K_UID, K_GID, K_UMASK,  // what the mirrored entries show: applied by the daemon, not the library
  K_ENTRY_TIMEOUT, K_ATTR_TIMEOUT, K_NEGATIVE_TIMEOUT,  // how long the kernel keeps what it is told
  K_OLD_LIBRARY,  // an option of the older FUSE library: accepted, named in the log as ignored
  K_TIME,         // one of the fixed times of --set
  K_LIBRARY,      // an option the FUSE library takes: handed to it
};

const fuse_opt o_options[] = {
    FUSE_OPT_KEY("server=", K_SERVER),
    FUSE_OPT_KEY("ssl", K_SSL),
    FUSE_OPT_KEY("ca_file=", K_CA_FILE),
    FUSE_OPT_KEY("auth_file=", K_AUTH_FILE),
    FUSE_OPT_KEY("password_file=", K_PASSWORD_FILE),
    FUSE_OPT_KEY("username=", K_USERNAME),
    FUSE_OPT_KEY("cache=", K_CACHE),
    FUSE_OPT_KEY("cache_size=", K_CACHE_SIZE),
    FUSE_OPT_KEY("page=", K_PAGE_SIZE),
    FUSE_OPT_KEY("page_size=", K_PAGE_SIZE),
    FUSE_OPT_KEY("log=", K_LOG),
    FUSE_OPT_KEY("log_level=", K_LOG_LEVEL),
    FUSE_OPT_KEY("data_connections=", K_DATA_CONNECTIONS),
    FUSE_OPT_KEY("cache_dir=", K_CACHE_DIR),
    FUSE_OPT_KEY("disk_cache=", K_DISK_CACHE),
    FUSE_OPT_KEY("auth=", K_INLINE_SECRET),
    FUSE_OPT_KEY("password=", K_INLINE_SECRET),
    FUSE_OPT_KEY("_netdev", K_MOUNT_ONLY),
    FUSE_OPT_KEY("nofail", K_MOUNT_ONLY),
    FUSE_OPT_KEY("noauto", K_MOUNT_ONLY),
    FUSE_OPT_KEY("auto", K_MOUNT_ONLY),
    FUSE_OPT_KEY("defaults", K_MOUNT_ONLY),
    FUSE_OPT_KEY("user", K_MOUNT_ONLY),
    FUSE_OPT_KEY("nouser", K_MOUNT_ONLY),
    FUSE_OPT_KEY("users", K_MOUNT_ONLY),
    FUSE_OPT_KEY("owner", K_MOUNT_ONLY),
    FUSE_OPT_KEY("group", K_MOUNT_ONLY),
    FUSE_OPT_KEY("comment=", K_MOUNT_ONLY),
    FUSE_OPT_KEY("allow_other", K_ALLOW_OTHER),
    FUSE_OPT_KEY("fsname=", K_FSNAME),
    FUSE_OPT_KEY("subtype=", K_SUBTYPE),
    FUSE_OPT_KEY("uid=", K_UID),
    FUSE_OPT_KEY("gid=", K_GID),
    FUSE_OPT_KEY("umask=", K_UMASK),
    FUSE_OPT_KEY("entry_timeout=", K_ENTRY_TIMEOUT),
    FUSE_OPT_KEY("attr_timeout=", K_ATTR_TIMEOUT),
    FUSE_OPT_KEY("negative_timeout=", K_NEGATIVE_TIMEOUT),
    // The older library's own options, which fstab lines and scripts may
    // still carry: what they did is now the daemon's way or gone.
    FUSE_OPT_KEY("use_ino", K_OLD_LIBRARY),
    FUSE_OPT_KEY("readdir_ino", K_OLD_LIBRARY),
    FUSE_OPT_KEY("hard_remove", K_OLD_LIBRARY),
    FUSE_OPT_KEY("nonempty", K_OLD_LIBRARY),
    FUSE_OPT_KEY("big_writes", K_OLD_LIBRARY),
    FUSE_OPT_KEY("large_read", K_OLD_LIBRARY),
    FUSE_OPT_KEY("direct_io", K_OLD_LIBRARY),
    FUSE_OPT_KEY("kernel_cache", K_OLD_LIBRARY),
    FUSE_OPT_KEY("auto_cache", K_OLD_LIBRARY),
    FUSE_OPT_KEY("noauto_cache", K_OLD_LIBRARY),
    FUSE_OPT_KEY("ac_attr_timeout=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("noforget", K_OLD_LIBRARY),
    FUSE_OPT_KEY("remember=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("nopath", K_OLD_LIBRARY),
    FUSE_OPT_KEY("intr", K_OLD_LIBRARY),
    FUSE_OPT_KEY("intr_signal=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("modules=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("max_write=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("max_readahead=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("max_background=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("congestion_threshold=", K_OLD_LIBRARY),
    FUSE_OPT_KEY("async_read", K_OLD_LIBRARY),
    FUSE_OPT_KEY("sync_read", K_OLD_LIBRARY),
    FUSE_OPT_KEY("atomic_o_trunc", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_remote_lock", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_remote_flock", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_remote_posix_lock", K_OLD_LIBRARY),
    FUSE_OPT_KEY("auto_inval_data", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_auto_inval_data", K_OLD_LIBRARY),
    FUSE_OPT_KEY("splice_read", K_OLD_LIBRARY),
    FUSE_OPT_KEY("splice_write", K_OLD_LIBRARY),
    FUSE_OPT_KEY("splice_move", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_splice_read", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_splice_write", K_OLD_LIBRARY),
    FUSE_OPT_KEY("no_splice_move", K_OLD_LIBRARY),
    FUSE_OPT_KEY("timeout=", K_TIME),
    FUSE_OPT_KEY("first_wait_ms=", K_TIME),
    FUSE_OPT_KEY("wake_wait_ms=", K_TIME),
    FUSE_OPT_KEY("stall_ms=", K_TIME),
    FUSE_OPT_KEY("reconnect_min_ms=", K_TIME),
    FUSE_OPT_KEY("reconnect_max_ms=", K_TIME),
    // What the FUSE library takes: the generic mount flags it maps, its own
    // mount options, those of its session and those of its command line
    // (fuse_parse_cmdline). Everything else is refused by name.
    FUSE_OPT_KEY("ro", K_LIBRARY),
    FUSE_OPT_KEY("rw", K_LIBRARY),
    FUSE_OPT_KEY("suid", K_LIBRARY),
    FUSE_OPT_KEY("nosuid", K_LIBRARY),
    FUSE_OPT_KEY("dev", K_LIBRARY),
    FUSE_OPT_KEY("nodev", K_LIBRARY),
    FUSE_OPT_KEY("exec", K_LIBRARY),
    FUSE_OPT_KEY("noexec", K_LIBRARY),
    FUSE_OPT_KEY("atime", K_LIBRARY),
    FUSE_OPT_KEY("noatime", K_LIBRARY),
    FUSE_OPT_KEY("sync", K_LIBRARY),
    FUSE_OPT_KEY("async", K_LIBRARY),
    FUSE_OPT_KEY("dirsync", K_LIBRARY),
    FUSE_OPT_KEY("default_permissions", K_LIBRARY),
    FUSE_OPT_KEY("blkdev", K_LIBRARY),
    FUSE_OPT_KEY("blksize=", K_LIBRARY),
    FUSE_OPT_KEY("max_read=", K_LIBRARY),
    FUSE_OPT_KEY("allow_root", K_LIBRARY),
    FUSE_OPT_KEY("auto_unmount", K_LIBRARY),
    FUSE_OPT_KEY("context=", K_LIBRARY),
    FUSE_OPT_KEY("fscontext=", K_LIBRARY),
    FUSE_OPT_KEY("defcontext=", K_LIBRARY),
    FUSE_OPT_KEY("rootcontext=", K_LIBRARY),
    FUSE_OPT_KEY("user=", K_LIBRARY),
    FUSE_OPT_KEY("debug", K_LIBRARY),
    FUSE_OPT_KEY("clone_fd", K_LIBRARY),
    FUSE_OPT_KEY("max_threads=", K_LIBRARY),
    FUSE_OPT_KEY("max_idle_threads=", K_LIBRARY),
    FUSE_OPT_END,
};

// ---- Unknown options ------------------------------------------------------------

// The optimal string alignment distance of two names, ignoring case: the
// edits (a character put in, taken out, changed, or two neighbours swapped)
// from one to the other. Names are short; longer ones are cut to 63.
size_t name_distance(const char* a, size_t la, const char* b, size_t lb) {
  enum { CAP = 64 };
  if (la >= CAP) la = CAP - 1;
  if (lb >= CAP) lb = CAP - 1;
  uint8_t d[CAP][CAP];
  for (size_t i = 0; i <= la; i++) d[i][0] = static_cast<uint8_t>(i);
  for (size_t j = 0; j <= lb; j++) d[0][j] = static_cast<uint8_t>(j);
  for (size_t i = 1; i <= la; i++) {
    for (size_t j = 1; j <= lb; j++) {
      int ca = tolower(static_cast<unsigned char>(a[i - 1])), cb = tolower(static_cast<unsigned char>(b[j - 1]));
      uint8_t best = static_cast<uint8_t>(d[i - 1][j - 1] + (ca != cb));
      if (d[i - 1][j] + 1 < best) best = static_cast<uint8_t>(d[i - 1][j] + 1);
      if (d[i][j - 1] + 1 < best) best = static_cast<uint8_t>(d[i][j - 1] + 1);
      if (i > 1 && j > 1 && ca == tolower(static_cast<unsigned char>(b[j - 2])) &&
          tolower(static_cast<unsigned char>(a[i - 2])) == cb && d[i - 2][j - 2] + 1 < best)
        best = static_cast<uint8_t>(d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  }
  return d[la][lb];
}

// How far a name may be from a known one to be called a typo of it: none
// for the shortest (every short option is one edit from every other).
size_t typo_reach(size_t len) { return len < 4 ? 0 : len < 8 ? 1 : 2; }

// The nearest known name to a typed one, within typo_reach.
struct nearest {
  const char* typed;
  size_t typed_len;
  const char* name = nullptr;  // or none
  size_t len = 0;
  size_t distance = SIZE_MAX;
  void consider(const char* candidate, size_t clen) {
    size_t d = name_distance(typed, typed_len, candidate, clen);
    if (d > 0 && d <= typo_reach(typed_len) && d < distance) {
      name = candidate;
      len = clen;
      distance = d;
    }
  }
};

// "unknown option ARG" for a dash option (up to "="), with the nearest
// documented one when one is close.
int unknown_dash(startup_options* o, const char* arg) {
  size_t len = strcspn(arg, "=");
  nearest n{arg, len};
  for (const dash_option& d : dash_options)
    if (d.longname && !d.old_spelling) n.consider(d.longname, strlen(d.longname));
  if (n.name) return fail(o, "unknown option %.*s (did you mean %s?)", static_cast<int>(len), arg, n.name);
  return fail(o, "unknown option %.*s", static_cast<int>(len), arg);
}

// "unknown option -o NAME" for an -o option, with the nearest of the
// daemon's, mount(8)'s and the FUSE library's names when one is close (not
// the older library's: taken, but nothing to suggest).
int unknown_o(startup_options* o, const char* arg) {
  size_t len = strcspn(arg, "=");
  nearest n{arg, len};
  for (const fuse_opt* t = o_options; t->templ; t++)
    if (t->value != K_OLD_LIBRARY && t->value != K_INLINE_SECRET) n.consider(t->templ, strcspn(t->templ, "="));
  if (n.name)
    return fail(o, "unknown option -o %.*s (did you mean -o %.*s?)", static_cast<int>(len), arg,
                static_cast<int>(n.len), n.name);
  return fail(o, "unknown option -o %.*s", static_cast<int>(len), arg);
}


// -o entry_timeout=, attr_timeout=, negative_timeout=: seconds, with a
// fraction allowed, from 0 (the kernel keeps nothing) to a day.
int set_kernel_time(startup_options* o, const char* opt, const char* v, double* out) {
  char* end;
  errno = 0;
  double d = strtod(v, &end);
  if (!*v || *end || errno || !(d >= 0) || d > 86400 || strspn(v, "0123456789.") != strlen(v))
    return fail(o, "bad value for %s: \"%s\" (seconds, from 0 to 86400)", opt, v);
  *out = d;
  return 0;
}

// Notes an option of the older FUSE library for the log.
void note_ignored(startup_options* o, const char* arg) {
  size_t used = strlen(o->ignored);
  snprintf(o->ignored + used, sizeof o->ignored - used, "%s%s", used ? "," : "", arg);
}

struct scan_state {
  startup_options* opts;
  int nonopts;      // arguments that are not options, counted by the first pass
  int nonopts_seen;
  bool times_by_o;  // a --set time was given as -o NAME=VALUE
};

// The value of a "name=value" option: the part after "=".
const char* value_of(const char* arg) {
  const char* eq = strchr(arg, '=');
  return eq ? eq + 1 : "";
}

// libfuse hands an -o option over in a copy that it frees after the parse:
// a value that is kept is copied into the record's own store.
const char* keep(startup_options* o, const char* v) {
  fuse_opt_add_arg(&o->strings, v);
  return o->strings.argv[o->strings.argc - 1];
}

// The option's name for messages: "-o name".
const char* o_name(const char* arg, char* buf, size_t cap) {
  size_t n = strcspn(arg, "=");
  snprintf(buf, cap, "-o %.*s", static_cast<int>(n), arg);
  return buf;
}

// libfuse's option parser calls this for every option and argument: 0 drops
// it, 1 keeps it for the FUSE library, -1 ends the parse.
int o_option(void* data, const char* arg, int key, fuse_args*) {
  scan_state* st = static_cast<scan_state*>(data);
  startup_options* o = st->opts;
  char name[64];
  const char* v = value_of(arg);
  switch (key) {
    case FUSE_OPT_KEY_NONOPT:
      st->nonopts_seen++;
      if (st->nonopts > 2) return fail(o, "too many arguments: \"%s\" (give one mount point)", arg);
      if (st->nonopts == 2 && st->nonopts_seen == 1) {
        o->source = keep(o, arg);
        return 0;
      }
      o->mountpoint = keep(o, arg);
      return 1;
    case FUSE_OPT_KEY_OPT:
      // A dash option here is one of the FUSE library's (-f, -d): the first
      // pass refused every other.
      if (arg[0] == '-') return 1;
      // mount(8) keeps x-* options to itself, but a helper run by hand or
      // through another tool may see them.
      if (strncmp(arg, "x-", 2) == 0) return 0;
      return unknown_o(o, arg);
    case K_LIBRARY: return 1;
    case K_TIME: {
      char why[96] = "";
      st->times_by_o = true;
      if (set_time_option(arg, why, sizeof why)) return 0;
      size_t n = strcspn(arg, "=");
      bool ms = n > 3 && strncmp(arg + n - 3, "_ms", 3) == 0;
      return fail(o, "bad value for %s: \"%s\" (%s)", o_name(arg, name, sizeof name), v,
                  why[0] ? why : ms ? "milliseconds, in digits" : "seconds, in digits");
    }
    case K_SERVER: return set_server(o, o_name(arg, name, sizeof name), keep(o, v)) ? -1 : 0;
    case K_SSL: o->use_ssl = 1; return 0;
    case K_CA_FILE: return set_ca_file(o, o_name(arg, name, sizeof name), keep(o, v), "-o ca_file=") ? -1 : 0;
    case K_AUTH_FILE: o->auth_file = keep(o, v); return 0;
    case K_PASSWORD_FILE: o->password_file = keep(o, v); return 0;
    case K_USERNAME: o->username = keep(o, v); return 0;
    case K_CACHE: return set_cache_mib(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_CACHE_SIZE: return set_cache_bytes(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_PAGE_SIZE: return set_page(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_LOG: o->log_path = keep(o, v); return 0;
    case K_LOG_LEVEL: return set_log_level(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_DATA_CONNECTIONS: return set_data_connections(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_CACHE_DIR: return set_cache_dir(o, o_name(arg, name, sizeof name), keep(o, v)) ? -1 : 0;
    case K_DISK_CACHE: return set_disk_cache(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_INLINE_SECRET:
      return fail(o, "%s is not taken: a mount table is readable by every user; put the secret in a "
                     "private file and give -o %s_file=FILE",
                  o_name(arg, name, sizeof name), strncmp(arg, "auth", 4) == 0 ? "auth" : "password");
    case K_MOUNT_ONLY: return 0;
    case K_ALLOW_OTHER: o->allow_other = true; return 1;
    case K_FSNAME: o->fsname_given = true; return 1;
    case K_SUBTYPE:
      o->subtype_given = true;
      o->subtype = keep(o, v);
      return 1;
    case K_UID: return set_entry_id(o, o_name(arg, name, sizeof name), v, &entry_uid_option) ? -1 : 0;
    case K_GID: return set_entry_id(o, o_name(arg, name, sizeof name), v, &entry_gid_option) ? -1 : 0;
    case K_UMASK: return set_umask(o, o_name(arg, name, sizeof name), v) ? -1 : 0;
    case K_ENTRY_TIMEOUT:
      return set_kernel_time(o, o_name(arg, name, sizeof name), v, &kernel_times.entry) ? -1 : 0;
    case K_ATTR_TIMEOUT:
      return set_kernel_time(o, o_name(arg, name, sizeof name), v, &kernel_times.attr) ? -1 : 0;
    case K_NEGATIVE_TIMEOUT:
      return set_kernel_time(o, o_name(arg, name, sizeof name), v, &kernel_times.negative) ? -1 : 0;
    case K_OLD_LIBRARY: note_ignored(o, arg); return 0;
  }
  return 1;
}

}  // namespace

bool set_time_option(const char* arg, char* why, size_t whycap) {
  const char* eq = strchr(arg, '=');
  if (!eq || eq[1] == '\0') return false;
  for (const char* d = eq + 1; *d; d++)
    if (*d < '0' || *d > '9') return false;
  size_t len = static_cast<size_t>(eq - arg);
  for (const auto& t : TIME_SETTINGS) {
    if (strlen(t.name) != len || strncmp(arg, t.name, len) != 0) continue;
    errno = 0;
    unsigned long long v = strtoull(eq + 1, nullptr, 10);
    if (errno == ERANGE) return false;
    if (v < t.least) {
      if (why) snprintf(why, whycap, "%s is at least %llu", t.name, static_cast<unsigned long long>(t.least));
      return false;
    }
    t.field->store(v);
    return true;
  }
  return false;
}

int parse_size(const char* text, uint64_t* out) {
  const char* p = text;
  uint64_t v = 0;
  if (*p < '0' || *p > '9') return -1;
  for (; *p >= '0' && *p <= '9'; p++) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  unsigned shift = 0;
  switch (*p) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: break;
  }
  if (shift) {
    p++;
    if (strcasecmp(p, "ib") == 0 || strcasecmp(p, "b") == 0) p += strlen(p);
  } else if (strcasecmp(p, "b") == 0) {
    p++;
  }
  if (*p) return -1;
  if (shift && v > (UINT64_MAX >> shift)) return -1;
  *out = v << shift;
  return 0;
}

void free_startup_options(startup_options* opts) { fuse_opt_free_args(&opts->strings); }

int parse_server(const char* text, char* host, size_t hostcap, char* port, size_t portcap) {
  const char* h = text;
  size_t hlen;
  const char* p = nullptr;
  if (*text == '[') {  // [v6 address] or [v6 address]:PORT
    const char* close = strchr(text, ']');
    if (!close) return -1;
    h = text + 1;
    hlen = static_cast<size_t>(close - h);
    if (close[1] == ':')
      p = close + 2;
    else if (close[1] != '\0')
      return -1;
  } else {
    const char* colon = strchr(text, ':');
    if (colon && strchr(colon + 1, ':')) colon = nullptr;  // a bare v6 address
    hlen = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (colon) p = colon + 1;
  }
  if (hlen == 0 || hlen >= hostcap) return -1;
  for (size_t i = 0; i < hlen; i++)
    if (h[i] == '/' || h[i] == ' ' || h[i] == ',' || static_cast<unsigned char>(h[i]) < 0x21) return -1;
  memcpy(host, h, hlen);
  host[hlen] = '\0';
  port[0] = '\0';
  if (p) {
    uint64_t n;
    if (*p == '\0' || p[strspn(p, "0123456789")] != '\0' || parse_setting_value(p, strlen(p), &n) != 0 ||
        n < 1 || n > 65535)
      return -1;
    snprintf(port, portcap, "%u", static_cast<unsigned>(n));
  }
  return 0;
}

int parse_options(int argc, char** argv, startup_options* opts, fuse_args* out) {
  opts->error[0] = '\0';
  // First pass: the dash options; the rest is copied for the second.
  fuse_args rest = FUSE_ARGS_INIT(0, nullptr);
  scan_state st{opts, 0, 0, false};
  bool options_end = false;
  for (int i = 0; i < argc; i++) {
    char* a = argv[i];
    if (i == 0 || options_end) {
      if (i > 0) st.nonopts++;
      fuse_opt_add_arg(&rest, a);
      continue;
    }
    if (strcmp(a, "--") == 0) {
      options_end = true;
      fuse_opt_add_arg(&rest, a);
      continue;
    }
    char* value;
    const dash_option* d = find_dash(a, &value);
    if (d) {
      if (d->takes_value && !value) {
        if (i + 1 >= argc) {
          fuse_opt_free_args(&rest);
          return fail(opts, "%s needs a value", a);
        }
        value = argv[++i];
      }
      // The option's name without "=value", for messages.
      char name[32];
      snprintf(name, sizeof name, "%.*s", static_cast<int>(strcspn(a, "=")), a);
      if (apply_dash(opts, *d, name, value) != 0) {
        fuse_opt_free_args(&rest);
        return -1;
      }
      continue;
    }
    if (strcmp(a, "-o") == 0) {
      if (i + 1 >= argc) {
        fuse_opt_free_args(&rest);
        return fail(opts, "-o needs a value");
      }
      fuse_opt_add_arg(&rest, a);
      fuse_opt_add_arg(&rest, argv[++i]);
      continue;
    }
    // Of the other dash options only the FUSE library's are taken: -f, -d
    // and -oOPTIONS ("-s" is --ssl here; --help and --version are ours).
    if (a[0] == '-' && a[1] && strncmp(a, "-o", 2) != 0 && strcmp(a, "-f") != 0 && strcmp(a, "-d") != 0) {
      fuse_opt_free_args(&rest);
      return unknown_dash(opts, a);
    }
    fuse_opt_add_arg(&rest, a);
    if (a[0] != '-') st.nonopts++;
  }
  // Second pass: libfuse's parser over what is left.
  *out = FUSE_ARGS_INIT(0, nullptr);
  int rc = fuse_opt_parse(&rest, &st, o_options, o_option);
  if (rc != 0) {
    fuse_opt_free_args(&rest);
    if (!opts->error[0]) fail(opts, "the options cannot be read");
    return -1;
  }
  // The pauses between reconnections grow from the least to the most; the
  // pair is checked once both may have been given, in any order.
  if (fs_settings.reconnect_max_ms < fs_settings.reconnect_min_ms) {
    fuse_opt_free_args(&rest);
    return fail(opts, "bad value for %s: reconnect_max_ms (%llu) is below reconnect_min_ms (%llu)",
                st.times_by_o ? "-o" : "--set",
                static_cast<unsigned long long>(fs_settings.reconnect_max_ms.load()),
                static_cast<unsigned long long>(fs_settings.reconnect_min_ms.load()));
  }
  *out = rest;  // fuse_opt_parse leaves the kept arguments in place
  if (opts->source && !opts->username) opts->username = opts->source;
  return 0;
}
