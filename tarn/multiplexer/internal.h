// What the parts of the multiplexer share among themselves and with its
// tests: the wake broadcast and the mark of the receive thread.
#pragma once

// Set on the receive thread only: a wake cycle started there could never be
// answered, so it fails at once.
extern thread_local bool on_receive_thread;

// Ends every wake cycle in progress as a success (under wakelock).
void wake_broadcast();


struct fuse_conn_info;

// The FUSE connection settings of fs_init: the largest write the library
// offered (at most 262144) with big writes asked for, and a kernel readahead
// of at least 131072.
void set_conn_limits(fuse_conn_info* conn);
