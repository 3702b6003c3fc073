// Unit tests of the page cache: the pool (sizes, take and reclaim order,
// pinned pages, the rebuild and its idle wait, the minimum size), the pure
// steps of the read path, and the read path and revalidation against a
// scripted service on the data connection.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/binapi.h"
#include "lib/log/log.h"
#include "lib/binapi/result_codes.h"
#include "tarn/cache/cache.h"
#include "tarn/cache/cache_internal.h"
#include "tarn/handle/handle.h"
#include "tarn/multiplexer/internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"
#include "tests/peer_script.h"

namespace {

void build_pool(uint64_t page, uint64_t cache) {
  fs_settings.page_size = page;
  fs_settings.cache_size = cache;
  bool have;
  {
    tarn_lock_guard g(pageslock);
    have = cachehead != nullptr;
    if (!have) init_cache();
  }
  if (have) reset_cache();
}

// Records made by the tests, freed when the program ends (after the pool
// has let go of them).
std::vector<tree_node*> made_nodes;
std::vector<open_file*> made_files;

struct FreeRecords : ::testing::Environment {
  void TearDown() override {
    for (tree_node* n : made_nodes) {
      release_node_pages(n);
      tarn_lock_guard g(treelock);
      free(n->name);
      free(n);
    }
    for (open_file* f : made_files) open_file_free(f);
  }
};
const auto* free_records = ::testing::AddGlobalTestEnvironment(new FreeRecords);

tree_node* new_file_node(const char* name, uint64_t size, uint64_t hash) {
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  made_nodes.push_back(n);
  tarn_lock_guard g(treelock);
  n->name = strdup(name);
  n->file.size = size;
  n->file.hash = hash;
  return n;
}

uint64_t free_count() {
  tarn_lock_guard g(pageslock);
  uint64_t c = 0;
  for (cache_page* p = freecache; p; p = p->next) c++;
  return c;
}

// Every record is on exactly one of the free list and the given nodes'
// lists, each once.
void expect_pool_whole(const std::vector<tree_node*>& nodes) {
  tarn_lock_guard g(pageslock);
  std::set<uint32_t> seen;
  for (cache_page* p = freecache; p; p = p->next) {
    EXPECT_TRUE(p->free);
    EXPECT_TRUE(seen.insert(p->slot).second) << "slot twice: " << p->slot;
  }
  for (tree_node* n : nodes)
    for (cache_page* p = n->file.pages; p; p = p->next) {
      EXPECT_FALSE(p->free);
      EXPECT_TRUE(seen.insert(p->slot).second) << "slot twice: " << p->slot;
    }
  EXPECT_EQ(seen.size(), cachehead->page_count);
}

// Takes count pages and links them to n as pages 0..count-1.
std::vector<cache_page*> link_pages(tree_node* n, uint32_t count) {
  tarn_lock_guard g(pageslock);
  std::vector<cache_page*> v;
  cache_page* l = get_pages(static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count; i++) {
    cache_page* p = l;
    l = p->next;
    link_page(n, p, i);
    v.push_back(p);
  }
  return v;
}

// ---- The pool ---------------------------------------------------------------

TEST(Pool, LayoutOfTheDefaultPool) {
  build_pool(65536, 1073741824);
  tarn_lock_guard g(pageslock);
  EXPECT_EQ(cachehead->page_count, 16384u);
  EXPECT_EQ(cachehead->header_size % 4096, 0u);
  EXPECT_GE(cachehead->header_size, sizeof(cache_header) + 16384 * sizeof(cache_page));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cachepages) % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(cacheentries), reinterpret_cast<uint8_t*>(cachehead + 1));
  EXPECT_EQ(page_data(&cacheentries[3]), cachepages + 3 * 65536);
  EXPECT_EQ(pool_take_limit(), 4096u);
}

TEST(Pool, RemainderOfTheDataAreaUnusedAndTakeOrder) {
  build_pool(4096, 4096 * 10 + 1000);
  {
    tarn_lock_guard g(pageslock);
    EXPECT_EQ(cachehead->page_count, 10u);
    EXPECT_EQ(cachehead->cache_size, 4096u * 10 + 1000);
    // Slot 0 is taken first, so the returned list starts with slot 2.
    cache_page* l = get_pages(3);
    std::vector<uint32_t> slots;
    for (cache_page* p = l; p; p = p->next) slots.push_back(p->slot);
    EXPECT_EQ(slots, (std::vector<uint32_t>{2, 1, 0}));
    EXPECT_EQ(freecache->slot, 3u);
    EXPECT_EQ(get_pages(0), nullptr);
  }
  build_pool(4096, 4096 * 10);
}

TEST(Pool, MinimumSize) {
  struct {
    uint64_t page, cache;
    int want;
  } cases[] = {
      {65536, 65536 * 4, 0},        {65536, 65536 * 4 - 1, -EINVAL}, {131072, 262144, -EINVAL},
      {1024, 4096, 0},              {0, 1 << 20, -EINVAL},           {65536, 0, -EINVAL},
      {65536, 1073741824, 0},       {4194304, 4194304 * 3, -EINVAL},
  };
  for (auto& c : cases)
    EXPECT_EQ(pool_check_sizes(c.page, c.cache), c.want) << c.page << " " << c.cache;
}

TEST(Pool, ReclaimOrderBatchAndPins) {
  build_pool(4096, 4096 * 10);  // batch of 10*10/100+1 = 2
  tree_node* n = new_file_node("r", 10 * 4096, 1);
  std::vector<cache_page*> pg = link_pages(n, 10);
  {
    tarn_lock_guard g(pageslock);
    for (int i = 0; i < 10; i++) pg[i]->lastuse = 100 + i;
    // The oldest pages are pinned in every way; they must stay.
    pg[0]->lastuse = 1;
    pg[0]->busy = 1;
    pg[1]->lastuse = 1;
    pg[1]->waiters = 1;
    pg[2]->lastuse = 1;
    pg[2]->pending_reads = 1;
    pg[7]->lastuse = 0;  // first in line
    EXPECT_EQ(gc_pages_once(), 2u);
    EXPECT_TRUE(pg[7]->free);
    EXPECT_TRUE(pg[3]->free);
    EXPECT_FALSE(pg[0]->free || pg[1]->free || pg[2]->free);
    EXPECT_EQ(find_page(n, 7), nullptr);
    EXPECT_EQ(find_page(n, 4), pg[4]);
    // Fewer candidates than the batch: all of them, in slot order.
    for (int i = 4; i < 10; i++)
      if (i != 7) pg[i]->busy = 1;
    pg[5]->busy = 0;
    EXPECT_EQ(gc_pages_once(), 1u);
    EXPECT_TRUE(pg[5]->free);
    EXPECT_EQ(freecache, pg[5]);
    for (int i = 0; i < 10; i++) {
      pg[i]->busy = 0;
      pg[i]->waiters = 0;
      pg[i]->pending_reads = 0;
    }
  }
  expect_pool_whole({n});
  release_node_pages(n);
  expect_pool_whole({});
}

// A doomed page waited on, in flight or being copied out rejoins the free
// list once, when the last of them is done; a page being copied is not
// chosen for a check, which would overwrite it under the copier.
TEST(Pool, DoomedPageRejoinsTheFreeListOnce) {
  build_pool(4096, 4096 * 8);
  tree_node* n = new_file_node("d", 8 * 4096, 1);
  std::vector<cache_page*> pg = link_pages(n, 4);
  {
    tarn_lock_guard g(pageslock);
    pg[3]->copying = 1;
    pg[3]->fetched = 0;  // due for a check, but for the copy
    std::vector<cache_page*> due;
    collect_stale_pages(n, 1, 3, 3, &due);
    EXPECT_TRUE(due.empty());
    pg[1]->waiters = 1;
    pg[2]->busy = 1;
    doom_page(pg[1]);
    doom_page(pg[2]);
    doom_page(pg[3]);
    EXPECT_EQ(find_page(n, 1), nullptr);
    EXPECT_EQ(find_page(n, 2), nullptr);
    EXPECT_EQ(n->file.pages, pg[0]);
    EXPECT_FALSE(pg[1]->free);
    EXPECT_FALSE(pg[3]->free);
    // Not reclaimable while off every list.
    EXPECT_EQ(gc_pages_once(), 1u);  // only page 0
  }
  EXPECT_EQ(free_count(), 5u);
  {
    tarn_lock_guard g(pageslock);
    pg[1]->waiters = 0;
    free_if_doomed(pg[1]);
    free_if_doomed(pg[1]);  // a second leave does not push it again
    pg[2]->busy = 0;
    free_if_doomed(pg[2]);
    pg[3]->copying = 0;
    free_if_doomed(pg[3]);
  }
  EXPECT_EQ(free_count(), 8u);
  expect_pool_whole({n});
}

void* no_memory(size_t, size_t) { return nullptr; }

// Without memory for its page index a node's pages are found by walking its
// list. Saying so in the log must not read the node's name, which the
// change stream frees on a rename while holding treelock alone.
TEST(Pool, PagesAreFoundWithoutAnIndexWhileTheNodeIsRenamed) {
  build_pool(4096, 4096 * 64);
  tree_node* n = new_file_node("renamed", 64 * 4096, 1);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (unsigned i = 0; !stop; i++) {
      tarn_lock_guard g(treelock);
      set_node_name(n, i & 1 ? "one name" : "another name", i & 1 ? 8 : 12);
    }
  });
  page_index_calloc = no_memory;
  std::vector<cache_page*> pg = link_pages(n, 48);
  page_index_calloc = calloc;
  stop = true;
  renamer.join();
  {
    tarn_lock_guard g(pageslock);
    EXPECT_EQ(n->file.pindex, nullptr);
    EXPECT_EQ(node_page_count(n), 48u);
    for (uint32_t i = 0; i < 48; i++) EXPECT_EQ(find_page(n, i), pg[i]) << i;
  }
  expect_pool_whole({n});
  release_node_pages(n);
}

// The tree removes a closed file's node through the release the pool set.
TEST(Pool, RemovedClosedFileGivesItsPagesBack) {
  build_pool(4096, 4096 * 8);
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  {
    tarn_lock_guard g(treelock);
    n->name = strdup("gone");
    n->id = 77;
  }
  link_pages(n, 2);
  EXPECT_EQ(free_count(), 6u);
  {
    tarn_lock_guard g(treelock);
    link_file(n);
    delete_file(n, 1);
  }
  EXPECT_EQ(free_count(), 8u);
  expect_pool_whole({});
}

TEST(Pool, StaleMarkOfABusyPageSurvivesItsCompletion) {
  build_pool(4096, 4096 * 8);
  tree_node* n = new_file_node("s", 8 * 4096, 9);
  std::vector<cache_page*> pg = link_pages(n, 2);
  open_file* f = static_cast<open_file*>(calloc(1, sizeof(open_file)));
  made_files.push_back(f);
  tarn_mutex_init(&f->mutex, false);
  tarn_cond_init(&f->cond);
  f->node = n;
  {
    tarn_lock_guard g(f->mutex);
    f->refcnt = 2;
  }
  {
    tarn_lock_guard g(pageslock);
    pg[0]->busy = 1;
    pg[1]->fetched = 50;
    pg[1]->hash = 9;
  }
  mark_pages_stale(n, 0, 1);
  page_request* req = static_cast<page_request*>(calloc(1, sizeof(page_request)));
  req->pages[0] = pg[0];
  req->count = 1;
  req->file = f;
  req->sent_hash = 9;
  pool_enter();
  finish_page_request(req, true, 10, 1000);
  {
    tarn_lock_guard g(pageslock);
    EXPECT_EQ(pg[0]->busy, 0);
    EXPECT_EQ(pg[0]->fetched, 0);  // still due for a check
    EXPECT_EQ(pg[0]->hash, 0u);
    EXPECT_EQ(pg[0]->size, 10u);
    EXPECT_EQ(pg[1]->fetched, 0);
    EXPECT_EQ(pg[1]->hash, 0u);
  }
  release_node_pages(n);
}

TEST(Pool, ResetWaitsForAnIdleConnection) {
  build_pool(4096, 4096 * 8);
  tree_node* n = new_file_node("z", 8 * 4096, 1);
  link_pages(n, 4);
  task t{};
  t.kind = TASK_CALLBACK;
  {
    tarn_lock_guard g(primary_lane->taskslock);
    primary_lane->tasks.emplace(UINT64_MAX - 1, &t);
  }
  fs_settings.page_size = 8192;
  std::atomic<bool> done{false};
  std::thread th([&] {
    reset_cache();
    done = true;
  });
  usleep(200000);
  EXPECT_FALSE(done.load());
  {
    tarn_lock_guard g(pageslock);
    EXPECT_EQ(cachehead->page_size, 4096u);  // untouched while a task is pending
  }
  {
    tarn_lock_guard g(primary_lane->taskslock);
    primary_lane->tasks.erase(UINT64_MAX - 1);
  }
  th.join();
  {
    tarn_lock_guard g(pageslock);
    EXPECT_EQ(cachehead->page_size, 8192u);
    EXPECT_EQ(cachehead->page_count, 4u);
    EXPECT_EQ(n->file.pages, nullptr);
    EXPECT_EQ(n->file.pindex, nullptr);
  }
  EXPECT_EQ(free_count(), 4u);
}

TEST(Pool, WindowTakeIsBoundedAndNeverLinksTwice) {
  build_pool(4096, 4096 * 8);  // take limit 2
  tree_node* n = new_file_node("w", 100 * 4096, 1);
  std::vector<cache_page*> out;
  {
    tarn_lock_guard g(pageslock);
    take_window_pages(n, 0, 100, 1, 0, 5, 1, &out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->pageno, 0u);
    EXPECT_EQ(out[0]->pending_reads, 1);
    EXPECT_EQ(out[1]->pageno, 1u);
    EXPECT_EQ(out[1]->pending_reads, 0);
    for (cache_page* p : out) p->busy = 0;
    // Fill the pool with idle pages of the window: reclaim during the take
    // frees some of them, which are then taken again, each once.
    for (int round = 0; round < 6; round++) take_window_pages(n, 0, 8, 0, 0, 6, 1, &out);
    std::set<uint32_t> pns;
    for (cache_page* p = n->file.pages; p; p = p->next) {
      EXPECT_TRUE(pns.insert(p->pageno).second) << "page linked twice: " << p->pageno;
      p->busy = 0;
      p->pending_reads = 0;
    }
  }
  expect_pool_whole({n});
  release_node_pages(n);
}

// A window's pages beyond the request are taken in whole runs: a few missing
// pages at the far end wait for a later read, a gap in the nearer half or in
// the request is filled at once, and pages a stream already asked for
// (before skip_to) are not looked at again.
TEST(Pool, WindowTakeTopsUpInRunsAndSkipsWhatWasAsked) {
  build_pool(4096, 4096 * 64);  // take limit 16
  struct {
    std::vector<uint32_t> present;
    uint32_t skip_to;
    std::vector<uint32_t> taken;
    uint32_t covered;
  } cases[] = {
      // n = 16 pages, the request the first 2, runs from 4 pages on
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, {}, 14},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, {12, 13, 14, 15}, 16},
      {{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, {5}, 16},
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, {1}, 16},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, {}, 16},
      {{0, 1, 10, 11, 12, 13}, 10, {}, 14},
      {{0, 1, 10, 11}, 10, {12, 13, 14, 15}, 16},
      {{1, 10, 11, 12, 13}, 10, {0, 14, 15}, 16},
  };
  for (auto& c : cases) {
    tree_node* n = new_file_node("t", 64 * 4096, 1);
    std::vector<uint32_t> got;
    uint32_t covered;
    {
      tarn_lock_guard g(pageslock);
      for (uint32_t pn : c.present) link_page(n, get_pages(1), pn);
      std::vector<cache_page*> out;
      covered = take_window_pages(n, 0, 16, 2, c.skip_to, 7, 4, &out);
      for (cache_page* p : out) got.push_back(p->pageno);
      for (cache_page* p = n->file.pages; p; p = p->next) {
        p->busy = 0;
        p->pending_reads = 0;
      }
    }
    EXPECT_EQ(got, c.taken) << c.present.size() << " present, skip " << c.skip_to;
    EXPECT_EQ(covered, c.covered) << c.present.size() << " present, skip " << c.skip_to;
    release_node_pages(n);
  }
  expect_pool_whole({});
}

// ---- Pure steps of the read path -----------------------------------------------

TEST(ReadPath, WindowArithmetic) {
  const uint64_t MIN = 65536, MAX = 8388608, SEC = 12, CAP = UINT64_MAX;
  struct {
    uint64_t before, speed, size, want;
  } cases[] = {
      {0, MAX, 4096, 65536},              // a new stream gets the floor
      {0, MAX, 65536, 131072},            // half the floor is not above the request
      {1 << 20, MAX, 4096, 1 << 20},      // grows with the stream
      {1ull << 40, MAX, 4096, MAX},       // never above the ceiling
      {1ull << 40, 1000, 4096, 65536},    // a slow reader stays at the floor
      {1ull << 30, 100000, 131072, 1200000},  // speed x seconds
      {1ull << 30, 10000, 65536, 120000 + 65536},
  };
  for (auto& c : cases)
    EXPECT_EQ(readahead_window(c.before, c.speed, c.size, MIN, MAX, SEC, CAP), c.want)
        << c.before << " " << c.speed << " " << c.size;
  // A huge ceiling and speed do not overflow; the pool bound holds.
  EXPECT_EQ(readahead_window(UINT64_MAX, UINT64_MAX, 4096, MIN, UINT64_MAX, SEC, 1 << 20), 1u << 20);
}

TEST(ReadPath, StreamsMatchAndTakeOver) {
  read_stream s[16] = {};
  uint64_t clock = 0, before = 99;
  unsigned a = pick_stream(s, &clock, 0, 0, 4096, &before);
  EXPECT_EQ(before, 0u);
  for (uint32_t pn = 0; pn < 5; pn++) {
    EXPECT_EQ(pick_stream(s, &clock, pn, pn, 4096, &before), a);
  }
  EXPECT_EQ(before, 5u * 4096);
  // Up to two pages beyond the last page still belongs to the stream.
  EXPECT_EQ(pick_stream(s, &clock, 6, 6, 4096, &before), a);
  unsigned b = pick_stream(s, &clock, 10, 10, 4096, &before);  // too far
  EXPECT_NE(b, a);
  EXPECT_EQ(before, 0u);
  EXPECT_NE(pick_stream(s, &clock, 2, 2, 4096, &before), a);  // before its first page
  // Fill all 16; a 17th reader takes over the least recently used one.
  for (uint32_t i = 0; i < 16; i++) pick_stream(s, &clock, 1000 * (i + 1), 1000 * (i + 1), 1, &before);
  uint64_t oldest = UINT64_MAX;
  unsigned lru = 0;
  for (unsigned i = 0; i < 16; i++)
    if (s[i].stamp < oldest) oldest = s[i].stamp, lru = i;
  EXPECT_EQ(pick_stream(s, &clock, 900000, 900000, 1, &before), lru);
}

TEST(ReadPath, SpeedOverIdleSeconds) {
  int64_t second = 100;
  uint64_t bytes = 0, speed = 1000;
  update_speed(&second, &bytes, &speed, 100, 500);
  update_speed(&second, &bytes, &speed, 100, 500);
  EXPECT_EQ(speed, 1000u);  // not recomputed within the second
  EXPECT_EQ(bytes, 1000u);
  update_speed(&second, &bytes, &speed, 104, 7);  // 1000 bytes over 4 seconds
  EXPECT_EQ(speed, (1000u / 4 + 1000u) / 2);
  EXPECT_EQ(bytes, 7u);
  EXPECT_EQ(second, 104);
  uint64_t big = UINT64_MAX;
  int64_t s2 = 1;
  uint64_t b2 = UINT64_MAX;
  update_speed(&s2, &b2, &big, 2, 1);
  EXPECT_EQ(big, UINT64_MAX);  // no overflow in the halving
}

TEST(ReadPath, Md5Hex) {
  char out[33];
  md5_hex("", 0, out);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  md5_hex("abc", 3, out);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Revalidation, SelectionRules) {
  build_pool(4096, 4096 * 16);
  tree_node* n = new_file_node("c", 16 * 4096, 7);
  struct {
    const char* what;
    int64_t fetched;  // seconds ago, or -1 for 0 (a local change covered it)
    uint64_t hash;
    uint8_t busy;
    bool checked;
  } cases[] = {
      {"other hash, fetched just now", 1, 6, 0, true},
      {"other hash, fetched long ago", 999, 6, 0, true},
      {"current hash, fetched just now", 1, 7, 0, false},
      {"current hash, fetched long ago", 999, 7, 0, false},
      {"covered by a local write", -1, 7, 0, true},
      {"in flight", -1, 6, 1, false},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  std::vector<cache_page*> pg = link_pages(n, count + 1);
  const int64_t t = time(nullptr);
  {
    tarn_lock_guard g(pageslock);
    for (size_t i = 0; i < count; i++) {
      pg[i]->fetched = cases[i].fetched < 0 ? 0 : t - cases[i].fetched;
      pg[i]->hash = cases[i].hash;
      pg[i]->busy = cases[i].busy;
    }
    pg[count]->fetched = 0;  // outside the window
    std::vector<cache_page*> out;
    collect_stale_pages(n, 7, 0, static_cast<uint32_t>(count - 1), &out);
    for (size_t i = 0; i < count; i++) {
      bool in = std::find(out.begin(), out.end(), pg[i]) != out.end();
      EXPECT_EQ(in, cases[i].checked) << cases[i].what;
      EXPECT_EQ(pg[i]->busy != 0, cases[i].checked || cases[i].busy) << cases[i].what;
    }
    EXPECT_EQ(std::find(out.begin(), out.end(), pg[count]), out.end());
    for (cache_page* p : pg) p->busy = 0;
  }
  release_node_pages(n);
}

// ---- The read path against a scripted service ---------------------------------

// Content of version v of a file at byte off.
uint8_t content(uint64_t off, int v) { return static_cast<uint8_t>((off * 31 + off / 251 + v * 101) & 255); }

std::string content_range(uint64_t off, uint64_t len, int v) {
  std::string s(len, '\0');
  for (uint64_t i = 0; i < len; i++) s[i] = static_cast<char>(content(off + i, v));
  return s;
}

// "same" or where got first differs from want (sizes included).
std::string same(const std::string& got, const std::string& want) {
  if (got == want) return "same";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return "differs at " + std::to_string(i) + " (sizes " + std::to_string(got.size()) + ", " +
         std::to_string(want.size()) + ")";
}

// The fault "err:N" of a service_script: an answer with result code N.
std::string err(uint64_t code) { return "err:" + std::to_string(code); }

// What the scripted service does with one page command; chosen per test.
struct service_script {
  std::mutex mu;
  uint64_t file_size = 0;
  int version = 0;
  // Answers to give, in order, to "file_pread" (and "file_pread_ifmod") of
  // the given page before answering normally: "err:N", "oversize",
  // "nodata", "short" (drop mid-payload), "short_on_cue" (the same, but the
  // drop waits for drop_cue), "cut" (drop a little later), "drop" (drop
  // without an answer).
  std::map<uint64_t, std::vector<std::string>> pread_faults;
  std::map<uint64_t, std::vector<std::string>> ifmod_faults;
  std::map<uint64_t, int> pread_count;
  int ifmod_count = 0;
  int close_count = 0;
  std::vector<std::string> ifmod_md5;
  std::atomic<bool> hold{false};  // keeps "file_pread" answers back while set
  std::atomic<int> drop_logins{0};  // logins to drop unanswered
  std::atomic<int> logins{0};
  std::atomic<bool> drop_cue{false};
  // Every "file_pread" as (first page, pages) in arrival order.
  std::vector<std::pair<uint64_t, uint64_t>> preads;
};

const uint64_t PAGE = 4096;  // the page size of the pools of these tests

service_script script;
peer_server* server;

// The next scripted fault of page pn in faults, or "" (script.mu held).
std::string next_fault(std::map<uint64_t, std::vector<std::string>>& faults, uint64_t pn) {
  auto it = faults.find(pn);
  if (it == faults.end() || it->second.empty()) return "";
  std::string f = it->second.front();
  it->second.erase(it->second.begin());
  return f;
}

void handler(peer_conn* c, const peer_request& req) {
  if (req.cmd == "userinfo") {
    script.logins++;
    if (script.drop_logins.load() > 0) {
      script.drop_logins--;
      peer_conn_ops::drop(c);
      return;
    }
  }
  if (req.cmd == "file_pread" || req.cmd == "file_pread_ifmod") {
    while (script.hold.load()) usleep(1000);
    std::unique_lock<std::mutex> l(script.mu);
    uint64_t off = req.num("offset"), count = req.num("count");
    uint64_t pn = off / PAGE;
    uint64_t len = off >= script.file_size ? 0 : std::min(count, script.file_size - off);
    std::string data = content_range(off, len, script.version);
    std::string fault;
    if (req.cmd == "file_pread_ifmod") {
      script.ifmod_count++;
      script.ifmod_md5.push_back(req.str("md5"));
      fault = next_fault(script.ifmod_faults, pn);
      char md5[33];
      md5_hex(data.data(), data.size(), md5);
      if (fault.empty() && req.str("md5") == md5) {
        l.unlock();
        peer_conn_ops::send(c, peer_answer(req, RC_UNCHANGED));
        return;
      }
    } else {
      // A run of pages takes the first fault scripted for any of its pages.
      script.preads.emplace_back(pn, count / PAGE);
      for (uint64_t p = pn; p < pn + count / PAGE; p++) {
        script.pread_count[p]++;
        if (fault.empty()) fault = next_fault(script.pread_faults, p);
      }
    }
    l.unlock();
    if (fault.rfind("err:", 0) == 0) {
      peer_conn_ops::send(c, peer_answer(req, strtoull(fault.c_str() + 4, nullptr, 10)));
    } else if (fault == "oversize") {
      peer_conn_ops::send(c, peer_answer(req, 0).set("data", peer_value::data(count + 100)),
                          std::string(count + 100, 'X'));
    } else if (fault == "nodata") {
      peer_conn_ops::send(c, peer_answer(req, 0));
    } else if (fault == "short" || fault == "short_on_cue") {
      peer_conn_ops::send(c, peer_answer(req, 0).set("data", peer_value::data(len)),
                          data.substr(0, len / 2));
      if (fault == "short_on_cue") {
        while (!script.drop_cue.load()) usleep(1000);
        usleep(50000);
      }
      peer_conn_ops::drop(c);
    } else if (fault == "cut") {  // past the middle of a page, then gone
      peer_conn_ops::send(c, peer_answer(req, 0).set("data", peer_value::data(len)),
                          data.substr(0, len / 2 + 100));
      peer_conn_ops::drop(c);
    } else if (fault == "drop") {  // gone before the answer
      peer_conn_ops::drop(c);
    } else {
      peer_conn_ops::send(c, peer_answer(req, 0).set("data", peer_value::data(len)), data);
    }
    return;
  }
  if (req.cmd == "file_open") {
    peer_conn_ops::send(c, peer_answer(req, 0).set("fd", peer_value::num(7)));
    return;
  }
  if (req.cmd == "file_close") {
    {
      std::lock_guard<std::mutex> l(script.mu);
      if (req.num("fd") == 7) script.close_count++;
    }
    peer_conn_ops::send(c, peer_answer(req, 0));
    return;
  }
  peer_default_handler(c, req);
}

class ReadPathService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auth = "token";
    server = peer_start(peer_options{}, handler);
    ASSERT_NE(server, nullptr);
    primary_lane->sock = api_connect();
    ASSERT_NE(primary_lane->sock.load(), nullptr);
    pthread_t th;
    pthread_create(&th, nullptr, receive_thread, nullptr);
    pthread_detach(th);
    // A second data connection, for the files a test puts on it.
    fs_settings.data_connections = 2;
    ASSERT_TRUE(start_data_lanes());
    for (int i = 0; i < 5000 && !lanes[1].up.load(); i++) usleep(1000);
    ASSERT_TRUE(lanes[1].up.load());
  }

  static void TearDownTestSuite() {
    peer_stop(server);
    server = nullptr;
  }

  void SetUp() override {
    build_pool(4096, 4096 * 64);
    fs_settings.readahead_min = 4096 * 2;
    fs_settings.readahead_max = 4096 * 8;
    fs_settings.max_tries = 3;
    std::lock_guard<std::mutex> l(script.mu);
    script.pread_faults.clear();
    script.ifmod_faults.clear();
    script.pread_count.clear();
    script.ifmod_count = 0;
    script.ifmod_md5.clear();
    script.close_count = 0;
    script.version = 0;
    script.preads.clear();
  }

  tree_node* make_node(uint64_t size) {
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.file_size = size;
    }
    nodes.push_back(new_file_node("file.bin", size, 1));
    return nodes.back();
  }

  open_file* open(tree_node* n) {
    open_file* f = open_file_new(n, 7, connection_generation(), 0, 0);
    made_files.push_back(f);
    {
      tarn_lock_guard g(f->mutex);
      f->refcnt = 1;
    }
    {
      tarn_lock_guard g(primary_lane->indexlock);
      f->conn_id = primary_lane->connectionid.load();
    }
    return f;
  }

  // open, with the file on data connection `lane`.
  open_file* open_on(tree_node* n, unsigned lane) {
    open_file* f = open(n);
    if (lane == 0) return f;
    {
      tarn_lock_guard g(treelock);
      n->file.lane = &lanes[lane];
    }
    {
      tarn_lock_guard g(f->mutex);
      f->lane = &lanes[lane];
      f->fd_gen = lane_generation(&lanes[lane]);
    }
    tarn_lock_guard g(lanes[lane].indexlock);
    f->conn_id = lanes[lane].connectionid.load();
    return f;
  }

  // Waits until the first page of n's list has its command in flight.
  static bool first_page_in_flight(tree_node* n) {
    for (int i = 0; i < 5000; i++) {
      {
        tarn_lock_guard g(pageslock);
        if (n->file.pages && n->file.pages->busy) return true;
      }
      usleep(1000);
    }
    return false;
  }

  // Waits until every page command of f has ended (its refcnt is back to 1).
  void settle(open_file* f) {
    for (int i = 0; i < 3000; i++) {
      {
        tarn_lock_guard g(f->mutex);
        if (f->refcnt == 1) return;
      }
      usleep(2000);
    }
    ADD_FAILURE() << "page commands did not end";
  }

  int read(open_file* f, std::string* out, uint64_t off, size_t len) {
    out->assign(len, '\0');
    fuse_file_info fi{};
    fi.fh = reinterpret_cast<uint64_t>(f);
    int rc = fs_read(0, &(*out)[0], len, static_cast<off_t>(off), &fi);
    if (rc >= 0) out->resize(rc);
    return rc;
  }

  void TearDown() override {
    for (open_file* f : files) settle(f);
    expect_pool_whole(nodes);
    for (tree_node* n : nodes) release_node_pages(n);
  }

  std::vector<tree_node*> nodes;
  std::vector<open_file*> files;
};

TEST_F(ReadPathService, ReadsFilesOfEdgeSizes) {
  for (uint64_t size : {0ull, 1ull, 4095ull, 4096ull, 4097ull, 4096ull * 40 + 123}) {
    tree_node* n = make_node(size);
    open_file* f = open(n);
    files.push_back(f);
    std::string got, all;
    for (uint64_t off = 0;; off += 3000) {
      int rc = read(f, &got, off, 3000);
      ASSERT_GE(rc, 0) << size;
      if (rc == 0) break;
      all += got;
    }
    EXPECT_EQ(same(all, content_range(0, size, 0)), "same") << size;
    // A read that starts in the last, partial page beyond the data.
    ASSERT_EQ(read(f, &got, size + 10, 100), 0);
    settle(f);
  }
}

TEST_F(ReadPathService, FailedFetchIsNeverServedAndItsPageReturnsOnce) {
  tree_node* n = make_node(4096 * 6);
  {
    std::lock_guard<std::mutex> l(script.mu);
    script.pread_faults[1] = {err(RC_PARENT_MISSING)};
  }
  open_file* a = open(n);
  open_file* b = open(n);
  files = {a, b};
  std::string got;
  EXPECT_EQ(read(a, &got, 0, 4096 * 3), -ENOTCONN);
  EXPECT_EQ(a->error.load(), -ENOTCONN);
  settle(a);
  uint64_t before = free_count();
  // Another open file of the node gets the right bytes, fetched anew.
  ASSERT_EQ(read(b, &got, 0, 4096 * 3), 4096 * 3);
  EXPECT_EQ(same(got, content_range(0, 4096 * 3, 0)), "same");
  EXPECT_EQ(b->error.load(), 0);
  settle(b);
  EXPECT_EQ(script.pread_count[1], 2);
  EXPECT_LE(free_count(), before);
}

TEST_F(ReadPathService, UnusableSuccessAnswersAreRetriedInStep) {
  struct {
    std::vector<std::string> faults;
    int want;
  } cases[] = {
      {{"oversize"}, 4096 * 2},
      {{"nodata"}, 4096 * 2},
      {{err(RC_BAD_FD)}, 4096 * 2},
      {{err(RC_READ_FAILED), "nodata"}, 4096 * 2},
      {{"oversize", "nodata", "oversize", "oversize"}, -ENOTCONN},
  };
  for (auto& c : cases) {
    tree_node* n = make_node(4096 * 2);
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.pread_faults.clear();
      script.pread_faults[0] = c.faults;
    }
    int conns = peer_connections(server);
    int closes;
    {
      std::lock_guard<std::mutex> l(script.mu);
      closes = script.close_count;
    }
    open_file* f = open(n);
    files.push_back(f);
    std::string got;
    int rc = read(f, &got, 0, 4096 * 2);
    EXPECT_EQ(rc, c.want) << c.faults[0];
    if (rc > 0) {
      EXPECT_EQ(same(got, content_range(0, 4096 * 2, 0)), "same");
    }
    settle(f);
    // A lost descriptor is closed at the service before the read is re-sent.
    bool lost_fd = c.faults[0] == err(RC_BAD_FD) || c.faults[0] == err(RC_READ_FAILED);
    {
      std::lock_guard<std::mutex> l(script.mu);
      EXPECT_EQ(script.close_count - closes, lost_fd ? 1 : 0) << c.faults[0];
    }
    // The connection stayed in step: no reconnection, and the next read of
    // a fresh open file works.
    EXPECT_EQ(peer_connections(server), conns);
    open_file* g = open(n);
    files.push_back(g);
    ASSERT_EQ(read(g, &got, 0, 4096 * 2), 4096 * 2);
    EXPECT_EQ(same(got, content_range(0, 4096 * 2, 0)), "same");
    settle(g);
  }
}

int32_t lane_connection_id(unsigned lane) {
  tarn_lock_guard g(primary_lane->indexlock);
  return lanes[lane].connectionid.load();
}

// A payload cut short is fetched again once its connection is replaced, and
// only that connection is: the other one's tasks are not cancelled.
TEST_F(ReadPathService, PayloadCutShortIsFetchedAgain) {
  for (unsigned lane : {0u, 1u}) {
    tree_node* n = make_node(4096 * 4);
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.pread_faults[1] = {"short"};
    }
    open_file* f = open_on(n, lane);
    files.push_back(f);
    int32_t ids[2] = {lane_connection_id(0), lane_connection_id(1)};
    std::string got;
    ASSERT_EQ(read(f, &got, 0, 4096 * 4), 4096 * 4) << lane;
    EXPECT_EQ(same(got, content_range(0, 4096 * 4, 0)), "same") << lane;
    settle(f);
    // Two answers on each connection: its receive thread has looked at
    // what it was asked to do at least once in between.
    for (unsigned l : {0u, 1u}) {
      for (int i = 0; i < 2; i++) {
        api_result* r = do_cmd_on_str(&lanes[l], NO_GUARD, "echo", nullptr, 0, nullptr, 0, nullptr, nullptr);
        EXPECT_NE(r, nullptr);
        api_free_result(r);
      }
    }
    EXPECT_EQ(lane_connection_id(lane), ids[lane] + 1) << lane;
    EXPECT_EQ(lane_connection_id(1 - lane), ids[1 - lane]) << "the other connection was replaced too";
  }
}

// Consecutive missing pages go out as one "file_pread" of their range, and
// each page of the run keeps its own fate: a refused run fails every page
// for good (none is served, another handle fetches them again), a lost
// answer or descriptor sends the run again, and a payload cut short keeps
// the pages that arrived whole and fetches the rest.
TEST_F(ReadPathService, RunOfPagesFailsAndRecoversPageByPage) {
  typedef std::vector<std::pair<uint64_t, uint64_t>> runs;
  struct {
    const char* fault;  // scripted for page 3, inside the run
    int want;           // what the read returns
    int closes;         // "file_close" of the lost descriptor
    runs preads;        // (first page, pages) of each "file_pread"
  } cases[] = {
      {"err:2002", -ENOTCONN, 0, {{0, 8}}},
      {"drop", 4096 * 8, 0, {{0, 8}, {0, 8}}},
      {"cut", 4096 * 8, 0, {{0, 8}, {4, 4}}},
      {"err:1007", 4096 * 8, 1, {{0, 8}, {0, 8}}},
      {"err:5004", 4096 * 8, 1, {{0, 8}, {0, 8}}},
      {"nodata", 4096 * 8, 0, {{0, 8}, {0, 8}}},
  };
  for (auto& c : cases) {
    tree_node* n = make_node(4096 * 8);
    int closes;
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.pread_faults.clear();
      script.pread_faults[3] = {c.fault};
      script.preads.clear();
      closes = script.close_count;
    }
    open_file* f = open(n);
    files.push_back(f);
    std::string got;
    EXPECT_EQ(read(f, &got, 0, 4096 * 8), c.want) << c.fault;
    if (c.want > 0) {
      EXPECT_EQ(same(got, content_range(0, 4096 * 8, 0)), "same") << c.fault;
    }
    settle(f);
    {
      std::lock_guard<std::mutex> l(script.mu);
      EXPECT_EQ(script.preads, c.preads) << c.fault;
      EXPECT_EQ(script.close_count - closes, c.closes) << c.fault;
      script.preads.clear();
    }
    // Whatever became of the run, another handle reads the right bytes, and
    // fetches again exactly the pages that failed for good.
    open_file* g = open(n);
    files.push_back(g);
    ASSERT_EQ(read(g, &got, 0, 4096 * 8), 4096 * 8) << c.fault;
    EXPECT_EQ(same(got, content_range(0, 4096 * 8, 0)), "same") << c.fault;
    settle(g);
    std::lock_guard<std::mutex> l(script.mu);
    runs again = c.want < 0 ? runs{{0, 8}} : runs{};
    EXPECT_EQ(script.preads, again) << c.fault;
  }
}

// Pages asked for while their connection waits to retry its reconnection
// wait for the new connection; their tries are not spent on sends that
// cannot go out.
TEST_F(ReadPathService, PagesAskedForDuringAReconnectionPauseWaitForIt) {
  fs_settings.reconnect_min_ms = 1000;
  fs_settings.reconnect_max_ms = 1000;
  tree_node* a = make_node(4096 * 4);
  tree_node* b = new_file_node("other.bin", 4096 * 4, 1);
  nodes.push_back(b);
  open_file* fa = open_on(a, 1);
  open_file* fb = open_on(b, 1);
  files.push_back(fa);
  files.push_back(fb);
  {
    std::lock_guard<std::mutex> l(script.mu);
    script.pread_faults[0] = {"drop"};
  }
  // The run of a is dropped; the first login of the reconnection too, and
  // the lane then waits a second to retry.
  int logins = script.logins.load();
  script.drop_logins = 1;
  std::string got;
  std::thread reader_a([&] { EXPECT_EQ(read(fa, &got, 0, 4096 * 4), 4096 * 4); });
  for (int i = 0; i < 5000 && script.logins.load() < logins + 1; i++) usleep(1000);
  ASSERT_EQ(script.logins.load(), logins + 1);
  usleep(100000);
  std::string got_b;
  EXPECT_EQ(read(fb, &got_b, 0, 4096 * 4), 4096 * 4) << "the pages' tries were spent during the pause";
  reader_a.join();
  EXPECT_EQ(same(got, content_range(0, 4096 * 4, 0)), "same");
  EXPECT_EQ(same(got_b, content_range(0, 4096 * 4, 0)), "same");
  fs_settings.reconnect_min_ms = 100;
  fs_settings.reconnect_max_ms = 30000;
}

// A file larger than the pool read from start to end: the pages reclaimed
// are those read already, never those fetched ahead for the reader, so each
// page is fetched once. Each round takes milliseconds; the rounds go on for
// more than a second, so that some of them cross a second's turn (reclaim
// order once had a clock of seconds, and a turn in the middle of a round
// put pages fetched ahead first in line).
TEST_F(ReadPathService, ReadThroughAFileLargerThanThePoolFetchesEachPageOnce) {
  const uint64_t pages = 256;  // four times the pool
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    rounds++;
    tree_node* n = make_node(4096 * pages);
    open_file* f = open(n);
    files.push_back(f);
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.pread_count.clear();
    }
    std::string got;
    for (uint64_t off = 0; off < 4096 * pages; off += 4096 * 4) {
      ASSERT_EQ(read(f, &got, off, 4096 * 4), 4096 * 4) << off;
      ASSERT_EQ(same(got, content_range(off, 4096 * 4, 0)), "same") << off;
    }
    settle(f);
    std::lock_guard<std::mutex> l(script.mu);
    int again = 0;
    for (uint64_t p = 0; p < pages; p++)
      if (script.pread_count[p] != 1) again++;
    ASSERT_EQ(again, 0) << "pages fetched other than once, round " << rounds;
  }
}

// A sequential reader's window is topped up in runs, not a page or two per
// read, and no page is fetched twice.
TEST_F(ReadPathService, SequentialReadsFetchInRuns) {
  build_pool(4096, 4096 * 512);  // the whole file fits: nothing is reclaimed
  fs_settings.readahead_max = 4096 * 32;
  tree_node* n = make_node(4096 * 200);
  open_file* f = open(n);
  files.push_back(f);
  std::string got, all;
  for (uint64_t off = 0; off < 4096 * 200; off += 4096 * 2) {
    ASSERT_EQ(read(f, &got, off, 4096 * 2), 4096 * 2);
    all += got;
  }
  EXPECT_EQ(same(all, content_range(0, 4096 * 200, 0)), "same");
  settle(f);
  std::lock_guard<std::mutex> l(script.mu);
  for (uint64_t pn = 0; pn < 200; pn++) EXPECT_EQ(script.pread_count[pn], 1) << pn;
  // 200 pages in runs of 8 (a quarter of the 32-page window) and more,
  // after a few small ones while the window grows.
  EXPECT_LE(script.preads.size(), 200u / 8 + 8);
}

// A descriptor belongs to the connection it was opened on: the same number
// may name another file on the next one. A fetch sent after a reconnection
// by a path that did not look at the connection first (as the readahead
// sender sends) never names the old descriptor there: the file is opened on
// the new connection before any of its pages is asked for.
TEST_F(ReadPathService, OldDescriptorIsNeverSentOnANewConnection) {
  tree_node* n = make_node(4096 * 8);
  open_file* f = open(n);
  files.push_back(f);
  std::string got;
  ASSERT_EQ(read(f, &got, 0, 4096), 4096);
  settle(f);
  int conns = peer_connections(server);
  int32_t cid;
  {
    tarn_lock_guard g(primary_lane->indexlock);
    cid = primary_lane->connectionid.load();
  }
  peer_drop_all(server);
  for (int i = 0; i < 5000; i++) {
    {
      tarn_lock_guard g(primary_lane->indexlock);
      if (primary_lane->connectionid.load() != cid) break;
    }
    usleep(1000);
  }
  peer_clear_requests(server);
  schedule_readahead(f, 4096 * 4, 4096 * 4, 0);
  settle(f);
  ASSERT_EQ(read(f, &got, 4096 * 4, 4096 * 4), 4096 * 4);
  EXPECT_EQ(same(got, content_range(4096 * 4, 4096 * 4, 0)), "same");
  settle(f);
  bool opened = false, fetched = false;
  for (const peer_request& r : peer_requests(server)) {
    if (r.conn <= conns) continue;
    if (r.cmd == "file_open") opened = true;
    if (r.cmd == "file_pread") {
      fetched = true;
      EXPECT_TRUE(opened) << "a fetch named fd " << r.num("fd") << " of the old connection";
    }
  }
  EXPECT_TRUE(fetched);
}

// A page command that ends without an answer on a receive thread (as every
// command does when a reconnection cancels it) is sent again from another
// thread: its re-send may wait for indexlock, and a sender holding
// indexlock may be waiting for that very receive thread to answer a wake.
TEST_F(ReadPathService, ReceiveThreadNeverWaitsToSendAPageAgain) {
  tree_node* n = make_node(4096 * 2);
  open_file* f = open(n);
  files.push_back(f);
  cache_page* p;
  {
    tarn_lock_guard g(pageslock);
    p = get_pages(1);
    p->next = nullptr;
    p->pprev = nullptr;
    p->busy = 1;
    link_page(n, p, 0);
  }
  page_request* req = new_request(&p, 1, f);
  std::atomic<bool> returned{false};
  primary_lane->indexlock.lock();
  std::thread receiver([&] {
    current_lane = primary_lane;  // as on the receive thread
    schedule_readahead_finished(req, nullptr);
    returned = true;
  });
  for (int i = 0; i < 1000 && !returned; i++) usleep(1000);
  EXPECT_TRUE(returned.load()) << "the receive thread waits for indexlock";
  primary_lane->indexlock.unlock();
  receiver.join();
  settle(f);
  std::string got;
  ASSERT_EQ(read(f, &got, 0, 4096 * 2), 4096 * 2);
  EXPECT_EQ(same(got, content_range(0, 4096 * 2, 0)), "same");
  settle(f);
  std::lock_guard<std::mutex> l(script.mu);
  EXPECT_EQ(script.pread_count[0], 1);  // sent again once, by the other thread
}

// The last run of a file asks for whole pages: the answer's bytes fill the
// pages in order, and pages past its end are empty. When the service's file
// is shorter than the mirror says (a change not seen yet), the read ends at
// the service's end.
TEST_F(ReadPathService, RunCrossingTheEndOfTheFile) {
  struct {
    uint64_t mirror_size, service_size;
  } cases[] = {
      {4096 * 5 + 100, 4096 * 5 + 100},
      {4096 * 8, 4096 * 5 + 100},
      {4096 * 8, 4096 * 2},
  };
  for (auto& c : cases) {
    tree_node* n = make_node(c.mirror_size);
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.file_size = c.service_size;
      script.preads.clear();
    }
    open_file* f = open(n);
    files.push_back(f);
    std::string got;
    int rc = read(f, &got, 0, 4096 * 8);
    EXPECT_EQ(rc, static_cast<int>(c.service_size)) << c.mirror_size << " " << c.service_size;
    EXPECT_EQ(same(got, content_range(0, c.service_size, 0)), "same");
    settle(f);
    std::lock_guard<std::mutex> l(script.mu);
    ASSERT_FALSE(script.preads.empty());
    EXPECT_EQ(script.preads[0], std::make_pair(uint64_t{0}, (c.mirror_size + 4095) / 4096));
  }
}

// A sender that holds indexlock (a relative descriptor, a "file_open") and
// waits in a wake cycle for the receive thread while the receive thread
// reads a payload that then breaks off: the reconnection answers the wake,
// and the page is fetched anew on the new connection without the receive
// thread waiting for indexlock first.
TEST_F(ReadPathService, FailedPayloadReadDoesNotStallASenderHoldingIndexlock) {
  fs_settings.wake_wait_ms = 3000;
  tree_node* n = make_node(4096);
  open_file* f = open(n);
  files.push_back(f);
  {
    std::lock_guard<std::mutex> l(script.mu);
    script.pread_faults[0] = {"short_on_cue"};
  }
  script.drop_cue = false;
  script.hold = true;
  std::string got;
  int rc = 0;
  std::thread reader([&] { rc = read(f, &got, 0, 4096); });
  ASSERT_TRUE(first_page_in_flight(n));
  int woken;
  {
    tarn_lock_guard g(primary_lane->indexlock);
    script.hold = false;
    usleep(200000);  // the receive thread reads the half of the payload it got
    script.drop_cue = true;
    woken = wake_cycle();
  }
  reader.join();
  fs_settings.wake_wait_ms = 15000;
  EXPECT_EQ(woken, 1) << "the receive thread did not answer the wake";
  EXPECT_EQ(rc, 4096);
  EXPECT_EQ(same(got, content_range(0, 4096, 0)), "same");
  settle(f);
}

TEST_F(ReadPathService, RevalidationKeepsConfirmedAndRefetchesChangedPages) {
  tree_node* n = make_node(4096 * 2);
  open_file* f = open(n);
  files.push_back(f);
  std::string got;
  ASSERT_EQ(read(f, &got, 0, 4096 * 2), 4096 * 2);
  settle(f);
  auto age_pages = [&](uint64_t new_hash) {
    {
      tarn_lock_guard g(treelock);
      n->file.hash = new_hash;
    }
    tarn_lock_guard g(pageslock);
    for (cache_page* p = n->file.pages; p; p = p->next) p->fetched -= 31;
  };
  // Unchanged content under a new hash: confirmed, nothing fetched again.
  age_pages(2);
  ASSERT_EQ(read(f, &got, 0, 4096 * 2), 4096 * 2);
  EXPECT_EQ(same(got, content_range(0, 4096 * 2, 0)), "same");
  settle(f);
  EXPECT_EQ(script.ifmod_count, 2);
  EXPECT_EQ(script.pread_count[0], 1);
  {
    char md5[33];
    md5_hex(content_range(0, 4096, 0).data(), 4096, md5);
    EXPECT_EQ(script.ifmod_md5[0], md5);
    tarn_lock_guard g(pageslock);
    for (cache_page* p = n->file.pages; p; p = p->next) EXPECT_EQ(p->hash, 2u);
  }
  // A confirmed page with the file's hash is not checked again.
  ASSERT_EQ(read(f, &got, 0, 4096 * 2), 4096 * 2);
  settle(f);
  EXPECT_EQ(script.ifmod_count, 2);
  // Changed content: the answer replaces the page.
  {
    std::lock_guard<std::mutex> l(script.mu);
    script.version = 1;
    script.file_size = 4096 + 10;
  }
  {
    tarn_lock_guard g(treelock);
    n->file.size = 4096 + 10;
  }
  age_pages(3);
  ASSERT_EQ(read(f, &got, 0, 4096 * 2), 4096 + 10);
  EXPECT_EQ(same(got, content_range(0, 4096 + 10, 1)), "same");
  settle(f);
}

// A check goes the way of a fetch when its answer is unusable: a lost
// descriptor is closed and the check sent again after a reopen, an answer
// without usable data is asked for again, a payload cut short is fetched
// anew, and only a refusal fails the read.
TEST_F(ReadPathService, UnusableCheckAnswersAreRetriedLikeFetches) {
  struct {
    const char* fault;
    int want;       // what the read returns
    int closes;     // "file_close" of the lost descriptor
    int fetches;    // "file_pread" of page 0 after the first; -1: any
  } cases[] = {
      {"err:1007", 4096, 1, 0},
      {"err:5004", 4096, 1, 0},
      {"oversize", 4096, 0, 0},
      {"nodata", 4096, 0, 0},
      {"short", 4096, 0, 1},
      // The refused check dooms the page; the read's own readahead may
      // already have fetched it anew.
      {"err:2002", -ENOTCONN, 0, -1},
  };
  for (auto& c : cases) {
    tree_node* n = make_node(4096);
    open_file* f = open(n);
    files.push_back(f);
    std::string got;
    ASSERT_EQ(read(f, &got, 0, 4096), 4096);
    settle(f);
    int closes;
    {
      std::lock_guard<std::mutex> l(script.mu);
      script.ifmod_faults[0] = {c.fault};
      script.pread_count.clear();
      closes = script.close_count;
    }
    mark_pages_stale(n, 0, 0);  // a local write: checked at the next read
    EXPECT_EQ(read(f, &got, 0, 4096), c.want) << c.fault;
    if (c.want > 0) {
      EXPECT_EQ(same(got, content_range(0, 4096, 0)), "same") << c.fault;
    }
    settle(f);
    std::lock_guard<std::mutex> l(script.mu);
    EXPECT_EQ(script.close_count - closes, c.closes) << c.fault;
    if (c.fetches >= 0) {
      EXPECT_EQ(script.pread_count[0], c.fetches) << c.fault;
    }
  }
}

TEST_F(ReadPathService, LocalChangeDuringAFetchIsCheckedBeforeItIsServed) {
  tree_node* n = make_node(4096);
  open_file* f = open(n);
  files.push_back(f);
  script.hold = true;
  std::string got;
  std::thread reader([&] { EXPECT_EQ(read(f, &got, 0, 4096), 4096); });
  EXPECT_TRUE(first_page_in_flight(n));
  mark_pages_stale(n, 0, 0);
  script.hold = false;
  reader.join();
  settle(f);
  // What the fetch brought may predate the change: the waiting reader had
  // the page checked before it served a byte of it, and it is fresh now.
  EXPECT_EQ(script.ifmod_count, 1);
  {
    tarn_lock_guard g(pageslock);
    ASSERT_NE(n->file.pages, nullptr);
    EXPECT_NE(n->file.pages->fetched, 0);
  }
  ASSERT_EQ(read(f, &got, 0, 4096), 4096);
  settle(f);
  EXPECT_EQ(script.ifmod_count, 1);
}

// The file grew past the end that its cached last page holds (a write past
// the end, here or elsewhere), and another reader is copying from that page
// when a read comes for the bytes after its end: the read waits for the copy
// to end, has the page checked and returns every byte, never a short count
// (which the kernel takes for the end of the file).
TEST_F(ReadPathService, PageEndingBeforeAGrownFileIsNeverServedAsTheEnd) {
  tree_node* n = make_node(PAGE + 1000);
  open_file* f = open(n);
  files.push_back(f);
  std::string got;
  ASSERT_EQ(read(f, &got, 0, PAGE + 1000), static_cast<int>(PAGE + 1000));
  settle(f);
  {
    std::lock_guard<std::mutex> l(script.mu);
    script.file_size = 3 * PAGE;
  }
  {
    tarn_lock_guard g(treelock);
    n->file.size = 3 * PAGE;
  }
  cache_page* p1;
  {
    tarn_lock_guard g(pageslock);
    p1 = find_page(n, 1);
    ASSERT_NE(p1, nullptr);
    ASSERT_EQ(p1->size, 1000u);
    p1->copying++;  // another reader copies from it meanwhile
  }
  int rc = -1;
  std::thread reader([&] { rc = read(f, &got, PAGE + 1000, 2000); });
  usleep(200000);
  {
    tarn_lock_guard g(pageslock);
    p1->copying--;
    if (p1->waiters) p1->cond.broadcast();
  }
  reader.join();
  EXPECT_EQ(rc, 2000);
  EXPECT_EQ(same(got, content_range(PAGE + 1000, 2000, 0)), "same");
  settle(f);
}

// A read that finds a page gone and the file shorter than that page ends
// there, and lets go of its pins on the rest of its pages once: a pin of
// another reader stays.
TEST_F(ReadPathService, ReadEndedByAShrunkenFileKeepsOtherReadersPins) {
  tree_node* n = make_node(4096 * 4);
  open_file* f = open(n);
  files.push_back(f);
  script.hold = true;
  std::string got;
  int rc = 0;
  std::thread reader([&] { rc = read(f, &got, 0, 4096 * 4); });
  cache_page* pg[4] = {};
  for (int i = 0; i < 5000; i++) {
    {
      tarn_lock_guard g(pageslock);
      bool all = true;
      for (uint32_t pn = 0; pn < 4; pn++) all = (pg[pn] = find_page(n, pn)) && all;
      if (all) break;
    }
    usleep(1000);
  }
  {
    tarn_lock_guard g(pageslock);
    ASSERT_NE(pg[3], nullptr);
    pg[2]->pending_reads++;  // another reader's pin
    doom_page(pg[1]);        // page 1 goes while its fetch is in flight
  }
  {
    tarn_lock_guard g(treelock);
    n->file.size = 4096;  // and the file now ends before it
  }
  script.hold = false;
  reader.join();
  EXPECT_EQ(rc, 4096);
  settle(f);
  tarn_lock_guard g(pageslock);
  EXPECT_EQ(pg[2]->pending_reads, 1);
  pg[2]->pending_reads = 0;
}

TEST_F(ReadPathService, HugeReadaheadAndTinyPoolDoNotHang) {
  build_pool(4096, 4096 * 4);  // take limit 1
  fs_settings.readahead_max = UINT64_MAX;
  tree_node* n = make_node(4096 * 50);
  open_file* f = open(n);
  files.push_back(f);
  std::string got, all;
  for (uint64_t off = 0; off < 4096 * 50; off += 4096 * 3) {
    int rc = read(f, &got, off, 4096 * 3);
    ASSERT_GT(rc, 0);
    all += got;
  }
  EXPECT_EQ(same(all, content_range(0, 4096 * 50, 0)), "same");
  settle(f);
}

// A size past what the pool's page numbers reach (the service says so): a
// read there fails instead of serving a page of the file's start.
TEST_F(ReadPathService, ReadsPastThePagesThePoolCanNumberFail) {
  build_pool(4096, 4096 * 64);
  tree_node* n = make_node(1ull << 50);
  open_file* f = open(n);
  files.push_back(f);
  std::string got;
  ASSERT_EQ(read(f, &got, 0, 4096), 4096);
  EXPECT_EQ(same(got, content_range(0, 4096, 0)), "same");
  uint64_t wrapped = (1ull << 32) * 4096;  // page 2^32, page 0 once cut to 32 bits
  EXPECT_EQ(read(f, &got, wrapped, 4096), -EOVERFLOW);
  EXPECT_EQ(read(f, &got, wrapped - 4096, 8192), -EOVERFLOW);
  settle(f);
}

TEST_F(ReadPathService, ConcurrentReadersOfOneAndSeveralHandles) {
  tree_node* n = make_node(4096 * 200 + 77);
  open_file* shared = open(n);
  files.push_back(shared);
  std::vector<open_file*> own;
  for (int i = 0; i < 4; i++) own.push_back(open(n));
  for (open_file* f : own) files.push_back(f);
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 8; t++) {
    th.emplace_back([&, t] {
      unsigned seed = t * 7919 + 1;
      open_file* f = t % 2 ? shared : own[t / 2];
      for (int i = 0; i < 150; i++) {
        uint64_t off = rand_r(&seed) % (4096 * 200 + 77);
        size_t len = 1 + rand_r(&seed) % (4096 * 5);
        std::string got;
        got.assign(len, '\0');
        fuse_file_info fi{};
        fi.fh = reinterpret_cast<uint64_t>(f);
        int rc = fs_read(0, &got[0], len, off, &fi);
        uint64_t want = std::min<uint64_t>(len, 4096 * 200 + 77 - off);
        if (rc != static_cast<int>(want) || got.substr(0, want) != content_range(off, want, 0)) bad++;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
