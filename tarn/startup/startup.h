// Startup and login: the command line, the login on the two connections of
// the shared state (tarn/state), the FUSE init callback that wires the
// subsystems together, and the hand-off to the FUSE library.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "tarn/state/state.h"

struct fuse_conn_info;
struct fuse_operations;

// What the option scan found.
struct startup_options {
  char* auth;        // private copy, or none
  char* username;    // the argument itself, or none
  char* password;    // private copy, or none
  int32_t use_ssl;
  int64_t cache_size;  // bytes; 0 when not given
  int64_t page_size;   // bytes; 0 when not given
};

// The operations table handed to the FUSE library.
extern const fuse_operations fs_oper;

// The FUSE init callback: builds the page pool, starts the receive and
// change-stream threads and sets the connection's limits. fs_inited makes a
// second call do nothing.
void* fs_init(fuse_conn_info* conn);
extern std::atomic<uint8_t> fs_inited;
// The FUSE connection settings of fs_init: the largest write the library
// offered (at most 262144) with big writes asked for, and a kernel readahead
// of at least 131072.
void set_conn_limits(fuse_conn_info* conn);

int tarn_main(int argc, char** argv, startup_options* opts);
[[noreturn]] void die_with_usage();
// SHA-1 of the concatenated strings (ended by nullptr) as 40 hex digits + NUL.
void sha1_hex(char out[41], ...) __attribute__((sentinel));
// The option scan of main: fills opts and the vector for the FUSE library
// (outv has room for argc+1 entries). Returns the count left in outv.
int parse_options(int argc, char** argv, startup_options* opts, char** outv);
// "--set NAME=VALUE": stores VALUE (decimal digits) in the fixed time of
// fs_settings named NAME (timeout, first_wait_ms, wake_wait_ms, stall_ms,
// page_trust_sec). False, changing nothing, for any other name or value.
bool set_time_option(const char* arg);
// Applies the scanned cache and page sizes to fs_settings where they are in
// the bounds of the page cache (cache_size_in_bounds, page_size_in_bounds);
// out-of-bounds values leave the setting as it was.
void apply_size_options(const startup_options* opts);
