// What the kernel keeps of the mount and must be told is stale: names
// (positive and negative entries), attributes, folder listings and file
// pages. The mirror queues an invalidation for each change it applies; one
// thread of this subsystem hands them to the kernel, holding no lock of the
// daemon, because the kernel may make an invalidation wait for the very
// folder a request in progress holds (a rename's, say) and that request may
// wait for the mirror.
//
// notify_lock guards the queue and is a leaf: it is taken under treelock and
// nothing is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuse_session;

// Starts the thread that hands the queue to the kernel's session se; until
// then (and after notify_stop) nothing is queued, since no kernel cache
// exists. False when the thread cannot start.
bool notify_start(fuse_session* se);
// Stops handing invalidations on, and returns once none is being handed
// over: the session is ending and may be destroyed after it.
void notify_stop();
// The name in folder parent_ino (entry or negative entry) is stale.
void notify_entry(uint64_t parent_ino, const char* name, size_t len);
// The attributes of ino are stale, and with pages its kept pages too (its
// listing, for a folder).
void notify_inode(uint64_t ino, bool pages);
