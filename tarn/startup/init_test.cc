// The FUSE init callback: the connection settings it asks for, a second call
// that does nothing, and the kinds of the shared locks.
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>

#include <climits>

#include "tarn/cache/cache.h"
#include "tarn/events/events.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/startup/startup.h"
#include "tarn/tree/tree.h"

namespace {

struct limits_case {
  const char* name;
  unsigned offered_write, offered_readahead;
  unsigned max_write, max_readahead;
};

const limits_case limits_cases[] = {
    {"the library's buffer bounds the write size", 1 << 20, 131072, 1 << 20, 131072},
    {"no limit offered", UINT_MAX, 131072, 1 << 20, 131072},
    {"zero readahead offered", 262144, 0, 262144, 131072},
    {"a larger readahead stays", 1 << 20, 1 << 20, 1 << 20, 1 << 20},
    {"small write size stays", 4096, 65536, 4096, 131072},
};

// The kernel's truncation on open, its attribute-driven page drops and its
// write-back cache stay off even where the library asks for them: every
// change reaches the daemon as it is made, and pages go when the mirror
// says so.
TEST(FsInit, ConnectionLimitsNeverExceedTheOfferAndKeepTheKernelsShortcutsOff) {
  for (const auto& c : limits_cases) {
    SCOPED_TRACE(c.name);
    fuse_conn_info conn{};
    conn.max_write = c.offered_write;
    conn.max_readahead = c.offered_readahead;
    conn.capable = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA |
                   FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS;
    conn.want = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA;
    set_conn_limits(&conn);
    EXPECT_EQ(conn.max_write, c.max_write);
    EXPECT_EQ(conn.max_readahead, c.max_readahead);
    EXPECT_TRUE(conn.want & FUSE_CAP_ASYNC_READ) << "other wanted capabilities stay";
    EXPECT_TRUE(conn.want & FUSE_CAP_READDIRPLUS);
    EXPECT_FALSE(conn.want & (FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_WRITEBACK_CACHE));
  }
}

TEST(FsInit, SecondCallDoesNothing) {
  uint8_t was = fs_inited.exchange(1);
  fuse_conn_info conn{};
  conn.max_write = UINT_MAX;
  conn.max_readahead = 0;
  fs_init(&conn);
  EXPECT_EQ(conn.max_write, UINT_MAX);
  EXPECT_EQ(conn.max_readahead, 0u);
  EXPECT_EQ(conn.want, 0u);
  fs_inited = was;
}

struct lock_kind {
  const char* name;
  tarn_mutex* mu;
  bool recursive;
};

// Whether the calling thread can take mu a second time.
bool relockable(tarn_mutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  mu->lock();
  bool again = mu->try_lock();
  if (again) mu->unlock();
  mu->unlock();
  return again;
}

TEST(FsInit, SharedLocksHaveTheirKinds) {
  const lock_kind kinds[] = {
      {"pageslock", &pageslock, false},  {"writelock", &lanes[0].writelock, false},
      {"treelock", &treelock, false},    {"wakelock", &lanes[0].wakelock, false},
      {"indexlock", &lanes[0].indexlock, false},  {"calllock", &calllock, false},
      {"taskslock", &lanes[0].taskslock, false},  {"unacklock", &unacklock, false},
      {"events_mutex", &events_mutex, false},
  };
  for (const auto& k : kinds) EXPECT_EQ(relockable(k.mu), k.recursive) << k.name;
}

}  // namespace
