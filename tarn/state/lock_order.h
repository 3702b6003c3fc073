// The daemon's lock order, written once for every subsystem: a thread may
// take a lock only while every lock it holds stands above it in this tree.
//
//   settingslock                  tarn/settings: a settings change
//     calllock                    tarn/multiplexer: the gate of every send
//       a listing's lock          tarn/namespace: an open folder's listing
//       indexlock                 a data connection's "file_open" count
//         an open file's mutex    tarn/handle
//         taskslock               a data connection's task table
//           writelock             a data connection's socket
//         treelock                tarn/tree: the mirror
//           pageslock             tarn/cache: the page pool
//   leaves, under any of the above, with nothing taken under them:
//     the disk loaders' queue     tarn/cache: pages to read from the disk cache
//     the pin list's lock         tarn/files: the pinned paths and their figures
//                                 (a disk store's lock may be taken under it)
//     wakelock, senderlock        a data connection's wake cycle and sender queue
//     unacklock                   tarn/files: bytes written and not yet answered
//     setting_stat_lock           tarn/settings: the settings files' attributes
//     setting_files_lock          tarn/files: the open settings files
//     liverecordslock             tarn/handle: the live records
//     the notify queue's lock     tarn/notify
//     events_mutex                tarn/events
//     the free-space cache's lock tarn/namespace
//     a disk store's lock         tarn/disk: its index and figures
//       its queue's lock          its write queue (taken under the store's lock or alone)
//
// A waiting command's own mutex, a truncation's record and the change
// stream's state are taken with none of these held or are not shared; they
// have no rank.
//
// The ranks below rise down the tree. Where a lock is declared it carries
// its rank (TARN_MUTEX_RANKED, tarn_mutex_init with a rank), and in builds
// with the lock checks (lib/sync) taking a ranked lock while holding one of
// equal or higher rank aborts naming both: the check for what the compiler
// cannot see, such as the locks of records. The compiler checks the global
// locks' order with ACQUIRED_AFTER where it can (clang's
// -Wthread-safety-beta).
#pragma once

#include "lib/sync/sync.h"

enum : int {
  RANK_SETTINGS = 10,
  RANK_CALL = 20,
  RANK_LISTING = 25,
  RANK_INDEX = 30,
  RANK_FILE = 40,
  RANK_TASKS = 44,
  RANK_WRITE = 46,
  RANK_TREE = 50,
  RANK_PAGES = 60,
  // Leaves: never held while another ranked lock is taken.
  RANK_DISK_LOAD = 88,
  RANK_PINS = 89,
  RANK_WAKE = 90,
  RANK_SENDER = 91,
  RANK_UNACK = 92,
  RANK_SETTING_STAT = 93,
  RANK_SETTING_FILES = 94,
  RANK_LIVE_RECORDS = 95,
  RANK_NOTIFY = 96,
  RANK_EVENTS = 97,
  RANK_STATFS = 98,
  RANK_DISK = 99,
  RANK_DISK_QUEUE = 100,
};

// The global locks, in the order above, for the compiler's check.
extern tarn_mutex calllock;
extern tarn_mutex treelock ACQUIRED_AFTER(calllock);
extern tarn_mutex pageslock ACQUIRED_AFTER(treelock);
extern tarn_mutex unacklock ACQUIRED_AFTER(pageslock);
extern tarn_mutex events_mutex ACQUIRED_AFTER(pageslock);
