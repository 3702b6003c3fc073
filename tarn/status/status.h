// The status view's figures: what the mount is connected to and counters
// that the subsystems move as they work, shown as text by the read-only file
// "status" of the settings folder. Every figure is a single atomic word, so
// the subsystems update it without a lock and a reader of the view never
// waits for one, nor for the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// States of the data connection and of the change stream.
enum : int {
  STREAM_UP = 0,
  STREAM_RECONNECTING = 1,  // a reconnection is under way
  STREAM_REPLAYING = 2,     // change stream only: the first replay of the history runs
};

struct status_counters {
  // ---- Set once at start, before any other thread exists ------------------
  char account[256];
  char server[320];        // host:port as connected to
  char mountpoint[1024];

  // ---- Moved by the subsystems --------------------------------------------
  std::atomic<int> connection{STREAM_UP};
  std::atomic<int> change_stream{STREAM_REPLAYING};
  std::atomic<uint64_t> reconnections{0};       // of either connection, once logged in again
  std::atomic<int64_t> requests_in_flight{0};   // tasks registered and not yet taken
  std::atomic<uint64_t> bytes_read{0};          // returned by reads of remote files
  std::atomic<uint64_t> bytes_written{0};       // accepted by writes to remote files
  std::atomic<uint64_t> cache_pages_total{0};
  std::atomic<uint64_t> cache_pages_free{0};    // on the pool's free list
  std::atomic<uint64_t> cache_hits{0};          // pages a read copied without waiting
  std::atomic<uint64_t> cache_misses{0};        // pages a read had to wait for
  std::atomic<uint64_t> unacked_write_bytes{0};
  std::atomic<uint64_t> diffid{0};              // change-history position applied
  std::atomic<int64_t> last_change_answer{0};   // seconds since the epoch; 0: none yet
  std::atomic<int64_t> open_handles{0};         // files and folders of the tree the kernel holds open
};

extern status_counters mount_status;

// Sets a set-once text field (cut to fit).
void status_set_text(char* field, size_t cap, const char* text);
#define status_set(field, text) status_set_text(mount_status.field, sizeof mount_status.field, (text))

// Writes the view's text into text (capacity cap, always terminated, cut to
// fit) and returns its length.
size_t status_text(char* text, size_t cap);
