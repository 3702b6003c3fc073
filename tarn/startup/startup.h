// Startup and login: the command line, the login on the two connections of
// the shared state (tarn/state), the FUSE init callback that wires the
// subsystems together, and the hand-off to the FUSE library.
#pragma once

#include <fuse_opt.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "tarn/state/state.h"

struct fuse_conn_info;
struct fuse_lowlevel_ops;

// What the option scan found. Strings point into the argument vector or are
// copies that live as long as the process; the secrets are in the secret
// page (below).
struct startup_options {
  char* auth;                 // the token, or none
  const char* username;       // -u, -o username=, or the mount-helper form's SOURCE
  char* password;             // or none
  const char* auth_file;      // --auth-file / -o auth_file= ("-": standard input), or none
  const char* password_file;  // --password-file / -o password_file=, or none
  const char* source;         // SOURCE of the mount-helper form, or none
  const char* mountpoint;     // as given, or none
  const char* server;         // HOST[:PORT] as given, or none (TARN_API_HOST)
  const char* log_path;       // or none (TARN_LOG_PATH)
  int log_level;              // 0: every level
  int32_t use_ssl;
  const char* ca_file;        // --ca-file / -o ca_file=: the authorities TLS trusts, or none (the system's)
  const char* ca_file_form;   // how it was given, for messages: "--ca-file " or "-o ca_file="
  int64_t cache_size;         // bytes; 0 when not given
  int64_t page_size;          // bytes; 0 when not given
  const char* cache_dir;      // --cache-dir / -o cache_dir=: the disk cache's folder, or none (no disk cache)
  uint64_t disk_cache;        // --disk-cache / -o disk_cache=: its bound in bytes; 0 when not given
  bool help;
  bool version;
  bool allow_other;           // -o allow_other was given
  bool fsname_given;          // -o fsname= was given
  bool subtype_given;         // -o subtype= was given
  const char* subtype;        // its value, or none
  // Options of the older FUSE library that this one does not have: taken
  // and named in the log as ignored, comma-separated.
  char ignored[512];
  char error[512];            // why parse_options failed
  fuse_args strings;    // copies of -o values the fields point to
};
// A size as people write it: digits with an optional K, M, G or T (powers
// of 1024, upper or lower case, an optional "iB" or "B" after it). 0 with
// the bytes in *out, -1 when the text is not a size or the bytes pass
// UINT64_MAX.
int parse_size(const char* text, uint64_t* out);
// Frees the record's copies (the daemon keeps its record for good).
void free_startup_options(startup_options* opts);

// The low-level operations table handed to the FUSE library (lowlevel.cc).
extern const fuse_lowlevel_ops fs_ll_oper;
// Whether the calling thread serves a FUSE request now, and the uid of the
// process that made it (the daemon's own user outside a request).
bool in_fuse_request();
uid_t fuse_caller_uid();

// The FUSE init callback: builds the page pool, starts the receive and
// change-stream threads and the kernel invalidations, and sets the
// connection's limits. fs_inited makes a second call do nothing.
void fs_init(fuse_conn_info* conn);
// The session that fs_init wires in and that a fault ends.
struct fuse_session;
void set_fuse_session(fuse_session* se);
extern std::atomic<uint8_t> fs_inited;
// The FUSE destroy callback, after the last request of the session: waits
// a bounded time for the requests still in flight at the service (a
// release's "file_close", pages fetched ahead) before the daemon ends.
void fs_destroy(void* private_data);
// The FUSE connection settings of fs_init: writes and reads of up to 1 MiB
// where the kernel allows, a kernel readahead of at least 131072, and the
// kernel's own handling of O_TRUNC, attribute-driven page invalidation and
// its write-back cache left off (a truncation and every write reach the
// daemon as they did, and pages go only when the mirror says so).
void set_conn_limits(fuse_conn_info* conn);

// Runs the mount with the FUSE library's arguments left by parse_options.
int tarn_main(fuse_args* args, startup_options* opts);
// Prints why (when given) and the usage text to standard error, and ends
// the process with status 2.
[[noreturn]] void die_with_usage(const char* why);
// The line that ends every usage message.
#define USAGE_HINT "Run \"mount.tarn --help\" for every option.\n"
// The help text (every option) and the version lines.
void print_help(FILE* out);
void print_version(FILE* out);
// SHA-1 of the concatenated strings (ended by nullptr) as 40 hex digits + NUL.
void sha1_hex(char out[41], ...) __attribute__((sentinel));
// The option scan of main (options.cc): fills opts and, in out, the
// arguments for the FUSE library. 0, or -1 with the reason in opts->error
// (a value out of range, a missing value, a secret in a mount option).
int parse_options(int argc, char** argv, startup_options* opts, fuse_args* out);
// Splits "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; port is "" without one.
// 0, or -1 when it is none of these or the port is not 1 to 65535.
int parse_server(const char* text, char* host, size_t hostcap, char* port, size_t portcap);
// "--set NAME=VALUE": stores VALUE (decimal digits) in the fixed time of
// fs_settings named NAME (timeout, first_wait_ms, wake_wait_ms, stall_ms,
// reconnect_min_ms, reconnect_max_ms). False, changing
// nothing, for any other name or value; for a value below the least that
// the time can work with, why (when given) says so.
bool set_time_option(const char* arg, char* why = nullptr, size_t whycap = 0);
// Applies the scanned cache and page sizes to fs_settings where they are in
// the bounds of the page cache (cache_size_in_bounds, page_size_in_bounds);
// out-of-bounds values leave the setting as it was.
void apply_size_options(const startup_options* opts);

// How an option is spelled in messages: in the mount-helper form (a SOURCE
// given, as mount(8) and fstab lines run the daemon) its -o form, else its
// command-line form.
inline const char* option_spelling(const startup_options* o, const char* dash_form, const char* o_form) {
  return o->source ? o_form : dash_form;
}

// ---- The mount table (mounted.cc) -------------------------------------------
// The absolute path of a mount point, also of one whose daemon is gone (its
// folder resolved, its own name kept). 0, or -1.
int absolute_mountpoint(const char* path, char* out, size_t cap);
// Whether the mount table at `mounts` (/proc/self/mounts) has a mount of type
// fuse.tarn (or fuse.SUBTYPE) on the mount point; its source and type then
// go to source and type.
bool tarn_mounted_at(const char* mounts, const char* mountpoint, const char* subtype, char* source, size_t srccap,
                     char* type, size_t typecap);

// ---- Secrets (secret.cc) ----------------------------------------------------
// The token and the password live in one page of their own that core dumps
// leave out and that is locked in memory where the limits allow. The token
// stays there for the logins of reconnections; the password is wiped after
// the login.
#define SECRET_MAX 2048  // bytes of a token or a password, terminator included
char* secret_token_buf();
char* secret_password_buf();
// Locks the page into memory again: a memory lock does not survive the fork
// of the daemon's start.
void secret_lock();
void secret_wipe(char* dst);
// Copies a command-line secret into dst and overwrites the argument with
// zero bytes. -1 (dst empty) when it is too long.
int secret_take(char* arg, char* dst);
// Reads the first line of path ("-": standard input) into dst. A file that
// group or others may read is refused. 0, or -1 with the reason in err.
int secret_read_file(const char* path, char* dst, char* err, size_t errlen);
