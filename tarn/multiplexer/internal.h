// What the parts of the multiplexer share among themselves and with its
// tests: the wake broadcast, the mark of the receive thread, the generation
// of task-list takes and the FUSE connection settings.
#pragma once

#include <atomic>
#include <cstdint>

struct fuse_conn_info;

// Set on the receive thread only: a wake cycle started there could never be
// answered, so it fails at once.
extern thread_local bool on_receive_thread;

// Raised by every reconnection when it takes the task list, while it holds
// taskslock and writelock; so it is stable under either lock.
extern std::atomic<uint64_t> cancel_generation;

// Ends every wake cycle in progress as a success (under wakelock).
void wake_broadcast();

// The FUSE connection settings of fs_init: the largest write the library
// offered (at most 262144) with big writes asked for, and a kernel readahead
// of at least 131072.
void set_conn_limits(fuse_conn_info* conn);
