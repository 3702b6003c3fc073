// The FUSE init callback: the connection settings it asks for, a second call
// that does nothing, and the kinds of the shared locks.
#include <fuse.h>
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
    {"libfuse 2.9 lowered the write size to its buffer", 131072, 131072, 131072, 131072},
    {"no limit offered", UINT_MAX, 131072, 262144, 131072},
    {"zero readahead offered", 262144, 0, 262144, 131072},
    {"a larger readahead stays", 1 << 20, 1 << 20, 262144, 1 << 20},
    {"small write size stays", 4096, 65536, 4096, 131072},
};

TEST(FsInit, ConnectionLimitsNeverExceedTheOfferAndAskForBigWrites) {
  for (const auto& c : limits_cases) {
    SCOPED_TRACE(c.name);
    fuse_conn_info conn{};
    conn.max_write = c.offered_write;
    conn.max_readahead = c.offered_readahead;
    conn.capable = FUSE_CAP_BIG_WRITES | FUSE_CAP_ASYNC_READ;
    conn.want = FUSE_CAP_ASYNC_READ;
    set_conn_limits(&conn);
    EXPECT_EQ(conn.max_write, c.max_write);
    EXPECT_EQ(conn.max_readahead, c.max_readahead);
    EXPECT_TRUE(conn.want & FUSE_CAP_BIG_WRITES);
    EXPECT_TRUE(conn.want & FUSE_CAP_ASYNC_READ) << "other wanted capabilities stay";
  }
}

TEST(FsInit, SecondCallDoesNothing) {
  uint8_t was = fs_inited.exchange(1);
  fuse_conn_info conn{};
  conn.max_write = UINT_MAX;
  conn.max_readahead = 0;
  EXPECT_EQ(fs_init(&conn), nullptr);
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
      {"pageslock", &pageslock, true},   {"writelock", &writelock, true},
      {"treelock", &treelock, true},     {"wakelock", &wakelock, true},
      {"indexlock", &indexlock, true},   {"calllock", &calllock, false},
      {"taskslock", &taskslock, false},  {"unacklock", &unacklock, false},
      {"events_mutex", &events_mutex, false},
  };
  for (const auto& k : kinds) EXPECT_EQ(relockable(k.mu), k.recursive) << k.name;
}

}  // namespace
