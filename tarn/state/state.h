// The daemon's shared run-time state: the tunables fs_settings, the login
// token, the owner ids of every entry and the two connections. Startup fills
// it in before any other thread exists; every subsystem reads it. It depends
// on nothing, so that any folder may include it.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>

struct api_socket;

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
  std::atomic<uint64_t> data_connections{4};         // data connections (files opened read-only spread over them); fixed at mount
  // The fixed times of the waits for the service, not in the settings
  // folder; tests shorten them so that they need not sleep through them.
  std::atomic<uint64_t> first_wait_ms{3000};   // first stage of every wait, before the wake
  std::atomic<uint64_t> wake_wait_ms{15000};   // the wake cycle's wait for the receive thread
  std::atomic<uint64_t> stall_ms{10000};       // silence with tasks pending (or after a probe) that reconnects
  // The pauses between attempts to connect again (tarn/multiplexer's
  // reconnect_backoff): from reconnect_min_ms, doubling, up to reconnect_max_ms.
  std::atomic<uint64_t> reconnect_min_ms{100};
  std::atomic<uint64_t> reconnect_max_ms{30000};
};
extern tarn_settings fs_settings;

// How long the kernel keeps what it was told of the mirrored entries, in
// seconds: names, attributes, and names that are missing. Every change the
// mirror applies is sent to the kernel as it happens, so these only bound
// what a lost invalidation could leave stale. The settings folder's entries
// are kept for a second, whatever these say. Set at start.
struct kernel_cache_times {
  double entry = 3600;
  double attr = 3600;
  double negative = 3600;
};
extern kernel_cache_times kernel_times;

// ---- Set once at start, before any other thread exists --------------------
extern const char* auth;  // the token every login sends; "" until set
extern uid_t myuid;
extern gid_t mygid;

// Set once the daemon is told to end (SIGTERM, SIGINT, SIGHUP): every wait
// for the service gives up at once, so that no request holds the end.
extern std::atomic<uint8_t> fs_ending;

// The mount was started with TLS: the settings folder refuses to turn it
// off, since the next reconnection would send the token in clear.
extern std::atomic<bool> tls_from_start;

// The uid of the process that made the current FUSE request, or none
// (outside the FUSE library, where the request's caller is the daemon
// itself). The settings folder answers only the mounting user (myuid) and
// root.
extern uid_t (*request_uid)();

// What -o uid=, -o gid= and -o umask= ask the mirrored entries to show, or
// -1 when not given: the mounting user's ids, and modes 0644 for files and
// 0755 for folders. With a umask every entry shows 0777 without it. The
// settings folder ignores all three: it is the mounting user's.
extern int64_t entry_uid_option;
extern int64_t entry_gid_option;
extern int32_t entry_umask_option;

// Bytes the account may hold, from the latest "userinfo" answer that gave
// it (the login, free-space questions); 0 while unknown.
extern std::atomic<uint64_t> account_quota;

// ---- Connections ----------------------------------------------------------
// The data connections are records of the multiplexer (data_lane).
// The change-stream connection: used only by the change-stream thread.
extern api_socket* diffsock;
