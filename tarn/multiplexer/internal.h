// What the parts of the multiplexer share among themselves and with its
// tests: the wake broadcast, the mark of the receive thread and the
// generation of task-list takes.
#pragma once

#include <atomic>
#include <cstdint>

// Set on the receive thread only: a wake cycle started there could never be
// answered, so it fails at once.
extern thread_local bool on_receive_thread;

// Raised by every reconnection when it takes the task list, while it holds
// taskslock and writelock; so it is stable under either lock.
extern std::atomic<uint64_t> cancel_generation;

// Ends every wake cycle in progress as a success (under wakelock).
void wake_broadcast();
