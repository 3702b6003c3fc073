// Startup and login: the command line, the run-time tunables fs_settings, the
// two logged-in connections and the hand-off to the FUSE library.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>

#include "lib/binapi/binapi.h"

struct fuse_operations;

// Run-time tunables. Single words that other threads read without a lock.
struct tarn_settings {
  std::atomic<uint64_t> page_size{65536};            // bytes of one cache page
  std::atomic<uint64_t> cache_size{1073741824};      // bytes of the pool's data area
  std::atomic<uint64_t> readahead_min{65536};        // floor of the read window
  std::atomic<uint64_t> readahead_max{8388608};      // ceiling of the read window
  std::atomic<uint64_t> readahead_max_sec{12};       // seconds of reading a window holds
  std::atomic<uint64_t> timeout{30};                 // final wait after a wake; 0: none
  std::atomic<uint64_t> max_unacked_bytes{262144};   // write flow-control limit
  std::atomic<uint32_t> max_tries{5};                // resends of a fetch, check or write
  std::atomic<int32_t> use_ssl{0};                   // connect with TLS
  // The fixed times of the waits for the service, not in the settings
  // folder; tests shorten them so that they need not sleep through them.
  std::atomic<uint64_t> first_wait_ms{3000};   // first stage of every wait, before the wake
  std::atomic<uint64_t> wake_wait_ms{15000};   // the wake cycle's wait for the receive thread
  std::atomic<uint64_t> stall_ms{10000};       // silence with tasks pending (or after a probe) that reconnects
  std::atomic<uint64_t> page_trust_sec{30};    // a fetched or confirmed page is served unchecked this long
};
extern tarn_settings fs_settings;

// What the option scan found.
struct startup_options {
  char* auth;        // private copy, or none
  char* username;    // the argument itself, or none
  char* password;    // private copy, or none
  int32_t use_ssl;
  int64_t cache_size;  // bytes; 0 when not given
  int64_t page_size;   // bytes; 0 when not given
};

// ---- Set once at start, before any other thread exists --------------------
extern const char* auth;  // the token every login sends; "" until set
extern uid_t myuid;
extern gid_t mygid;

// ---- Connections ----------------------------------------------------------
// The data connection: written under writelock, read by the receive thread,
// replaced only by the reconnection.
extern std::atomic<api_socket*> sock;
// The change-stream connection: used only by the change-stream thread.
extern api_socket* diffsock;

// The operations table handed to the FUSE library.
extern const fuse_operations fs_oper;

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
// bounds (cache 1 byte to 16 GiB; page a power of two from 1024 to 4194304);
// out-of-bounds values leave the setting as it was.
void apply_size_options(const startup_options* opts);
