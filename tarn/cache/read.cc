// The read path: fs_read with its read streams, speed estimate and readahead
// window; schedule_readahead, which makes the window's pages cached or on
// their way, consecutive missing pages going out as one "file_pread" of
// their range (a run); the page senders; the completion of every page
// command, fetch or check, that reads the payload into the pages' slots; the
// re-sends after a lost answer, a lost descriptor (RC_BAD_FD,
// RC_READ_FAILED) or a failed payload read; and the decision, at an open,
// whether the kernel may keep its pages of the file.
//
// Invariants this file keeps:
// - A page is busy from the moment it is linked for a fetch (or chosen for a
//   check) until its command finishes it; only that command writes its data
//   slot. Page fields are written under pageslock. A run finishes each of
//   its pages on its own, as soon as the page's bytes are in; pages that a
//   cut payload left unfinished go out again as the rest of the run.
// - A page whose command failed for good is doomed (see pool.cc): it is
//   never found by page number again, so no reader, of any open file, copies
//   from it. A reader that waited on it looks the page number up afresh and
//   fetches it again for itself, unless its own open file latched the error.
// - Readers copy by page number and only whole, in-order runs: the count a
//   read returns covers exactly the bytes it placed in the buffer. They copy
//   without pageslock while the page is marked as being copied.
// - Every page request and every reader inside the copy counts as a pool
//   user, so the pool cannot be rebuilt under them.
// - No receive thread sends a page command: re-sends go through the page
//   sender of the file's connection.
#include <fuse.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/binapi/result_codes.h"
#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/cache/cache_internal.h"
#include "tarn/handle/handle.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"

// ---- Small helpers ---------------------------------------------------------

void node_name_copy(tree_node* n, char* out, size_t cap) {
  tarn_lock_guard g(treelock);
  const char* s = n && n->name ? n->name : "";
  size_t l = strlen(s);
  if (l >= cap) l = cap - 1;
  memcpy(out, s, l);
  out[l] = 0;
}

uint64_t node_hash(tree_node* n) {
  tarn_lock_guard g(treelock);
  return n->file.hash;
}

uint64_t node_size(tree_node* n) {
  tarn_lock_guard g(treelock);
  return n->file.size;
}

static uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

static uint64_t round_up(uint64_t v, uint64_t p) {
  uint64_t r = v % p;
  return r ? v + (p - r) : v;
}

// ---- Pure steps of fs_read -------------------------------------------------

unsigned pick_stream(read_stream* streams, uint64_t* clock, uint32_t first, uint32_t last,
                     uint64_t size, uint64_t* before) {
  for (unsigned i = 0; i < 16; i++) {
    read_stream* s = &streams[i];
    if (s->first_page <= first && (uint64_t)first <= (uint64_t)s->last_page + 2) {
      *clock += 1;
      s->stamp = *clock;
      *before = s->bytes;
      s->first_page = first;
      s->last_page = last;
      s->bytes += size;
      return i;
    }
  }
  unsigned lru = 0;
  for (unsigned i = 1; i < 16; i++)
    if (streams[i].stamp < streams[lru].stamp) lru = i;
  read_stream* s = &streams[lru];
  *s = read_stream{};
  *clock += 1;
  s->stamp = *clock;
  s->born = *clock;
  s->first_page = first;
  s->last_page = last;
  s->bytes = size;
  *before = 0;
  return lru;
}

void update_speed(int64_t* second, uint64_t* second_bytes, uint64_t* speed, int64_t t,
                  uint64_t size) {
  if (*second == t) {
    *second_bytes += size;
    return;
  }
  // A clock that went back counts as a long pause.
  uint64_t idle = t > *second ? static_cast<uint64_t>(t - *second) : UINT64_MAX;
  uint64_t rate = *second_bytes / idle;
  // (rate + speed) / 2 without overflow.
  *speed = rate / 2 + *speed / 2 + ((rate & 1) & (*speed & 1));
  *second_bytes = size;
  *second = t;
}

uint64_t readahead_window(uint64_t before, uint64_t speed, uint64_t size, uint64_t ra_min,
                          uint64_t ra_max, uint64_t ra_max_sec, uint64_t cap) {
  uint64_t w = before;
  uint64_t bysec = sat_mul(speed, ra_max_sec);
  if (bysec < w) w = bysec;
  if (w < ra_min)
    w = ra_min;
  else if (w > ra_max)
    w = ra_max;
  if (w > cap) w = cap;
  if (w / 2 <= size) w = w > UINT64_MAX - size ? UINT64_MAX : w + size;
  return w;
}

// ---- Taking the pages of a window ------------------------------------------

// Scans pages first_pn .. first_pn+n-1 but those with indexes from r up to
// skip_to: present[i] is the page or none (a skipped index counts as
// present). Present pages get lastuse t; those below r are pinned.
static uint32_t scan_window(tree_node* node, uint32_t first_pn, uint32_t n, uint32_t r,
                            uint32_t skip_to, int64_t t, std::vector<cache_page*>* present)
    REQUIRES(pageslock) {
  static cache_page* const SKIPPED = reinterpret_cast<cache_page*>(alignof(cache_page));
  uint32_t missing = 0;
  present->assign(n, nullptr);
  for (uint32_t i = 0; i < n; i++) {
    if (i == r && skip_to > r) {
      for (; i < skip_to && i < n; i++) (*present)[i] = SKIPPED;
      if (i == n) break;
    }
    cache_page* p = find_page(node, first_pn + i);
    (*present)[i] = p;
    if (!p) {
      missing++;
      continue;
    }
    if (p->lastuse != t) p->lastuse = t;
    if (i < r) p->pending_reads++;
  }
  return missing;
}

static void unpin_present(const std::vector<cache_page*>& present, uint32_t r) REQUIRES(pageslock) {
  for (uint32_t i = 0; i < r && i < present.size(); i++)
    if (present[i] && present[i]->pending_reads) present[i]->pending_reads--;
}

uint32_t take_window_pages(tree_node* node, uint32_t first_pn, uint32_t n, uint32_t r,
                           uint32_t skip_to, int64_t t, uint32_t min_ahead,
                           std::vector<cache_page*>* out) {
  uint32_t limit = pool_take_limit();
  if (limit == 0) return 0;
  uint32_t ahead = skip_to > r ? skip_to : r;  // the first index looked at beyond the request
  std::vector<cache_page*> present;
  for (;;) {
    uint32_t missing = scan_window(node, first_pn, n, r, skip_to, t, &present);
    if (missing == 0) return n;
    bool request_missing = false;
    for (uint32_t i = 0; i < r && i < n; i++)
      if (!present[i]) request_missing = true;
    uint32_t first_gap = n;
    for (uint32_t i = ahead; i < n; i++)
      if (!present[i]) {
        first_gap = i;
        break;
      }
    // Missing pages beyond the request, all in the farther half of the
    // window and too few for a run, wait for a later read.
    if (!request_missing && first_gap >= n / 2 && missing < min_ahead) return first_gap;
    int32_t want = static_cast<int32_t>(missing < limit ? missing : limit);
    int32_t got = 0;
    cache_page* taken = try_get_pages(want, &got);
    if (got == 0) {
      if (!request_missing) return first_gap;  // readahead only: try again at the next read
      // Nothing free or idle: wait for reclaim without holding pins of our
      // own, then look at the window afresh (the lock was released).
      unpin_present(present, r);
      gc_pages();
      continue;
    }
    // Reclaim may have taken pages of this very window (not the pinned
    // ones): look again before linking, so no page number is linked twice.
    uint32_t covered = n;
    for (uint32_t i = 0; i < n; i++) {
      if (i == r && ahead > r) i = ahead;
      if (i >= n) break;
      uint32_t pn = first_pn + i;
      if (find_page(node, pn)) continue;
      if (!taken) {
        covered = i >= ahead ? i : first_gap;
        break;
      }
      cache_page* p = taken;
      taken = p->next;
      p->next = nullptr;
      p->pprev = nullptr;
      p->lastuse = t;
      p->busy = 1;
      p->invalidated = 0;
      p->pending_reads = i < r ? 1 : 0;
      link_page(node, p, pn);
      out->push_back(p);
    }
    while (taken) {  // not needed after all
      cache_page* p = taken;
      taken = p->next;
      p->next = nullptr;
      p->pprev = nullptr;
      push_free(p);
    }
    return covered;
  }
}

// ---- Sending ---------------------------------------------------------------

uint32_t run_pages(uint64_t page_size) {
  uint64_t n = page_size ? RUN_BYTES_MAX / page_size : 1;
  if (n > RUN_PAGES_MAX) n = RUN_PAGES_MAX;
  return n ? static_cast<uint32_t>(n) : 1;
}

page_request* new_request(cache_page* const* pages, uint32_t count, open_file* f) {
  page_request* req = static_cast<page_request*>(calloc(1, sizeof(page_request)));
  if (!req) return nullptr;
  memcpy(req->pages, pages, count * sizeof(cache_page*));
  req->count = count;
  req->file = f;
  {
    tarn_lock_guard g(f->mutex);
    f->refcnt++;
  }
  pool_enter();
  return req;
}

void send_page_read(page_request* req) {
  uint64_t P = pool_page_size();
  req->sent_view = disk_view_of(req->file->node);
  req->sent_hash = req->sent_view.hash;
  fd_param fp;
  fd_param_make(req->file, &fp);
  req->named = fp.named;
  api_param params[3] = {fp.param, P_NUM("offset", (uint64_t)busy_page_no(req->pages[0]) * P),
                         P_NUM("count", (uint64_t)req->count * P)};
  // The completion may run (and free req) before do_cmd returns.
  do_cmd_on_str(req->file->lane, fp.guard, "file_pread", nullptr, 0, params, 3, schedule_readahead_finished, req);
  fd_param_done(&fp);
}

// ---- The page senders -----------------------------------------------------------
// The sender thread of the file's data connection sends two kinds of page
// commands:
// - Runs that no read waits for yet. A send on the data connection waits for
//   the socket, which the receive thread holds while it takes in a payload;
//   a reader that took pages for its window's far end need not wait for
//   that, and the kernel's next read request does not wait for the reader.
//   Runs holding a page of the read's own request are sent by the reader.
// - The re-sends of commands that ended without a usable answer on a
//   receive thread (a reconnection's cancellations among them). A re-send
//   may wait for indexlock, and a sender that holds indexlock may be waiting
//   in a wake cycle for that very receive thread: so a receive thread never
//   sends a page command itself.

static void send_from_sender(void* arg) {
  page_request* req = static_cast<page_request*>(arg);
  void (*send)(page_request*) = req->send ? req->send : send_page_read;
  req->send = nullptr;
  send(req);
}

// Queues req for the sender thread of its file's connection, which calls
// req->send (none: sends its "file_pread"). A re-send goes first: a reader
// may wait for its pages.
static void send_ahead(page_request* req) {
  req->job.run = send_from_sender;
  req->job.arg = req;
  run_on_sender(req->file->lane, &req->job, req->send != nullptr);
}

// Sends the command of req again through `again`: here, or from the sender
// thread when this is a receive thread (see above).
static void send_again(page_request* req, void (*again)(page_request*)) {
  req->send = again;
  run_off_receive_thread(req->file->lane, &req->job, send_from_sender, req, true);
}

void send_run(open_file* file, cache_page* const* pages, uint32_t count, bool ahead) {
  page_request* req = new_request(pages, count, file);
  if (!req) {
    tarn_lock_guard g(pageslock);
    for (uint32_t j = 0; j < count; j++) {
      cache_page* p = pages[j];
      p->busy = 0;
      if (p->waiters) p->cond.broadcast();
      doom_page(p);
    }
  } else if (ahead) {
    send_ahead(req);
  } else {
    send_page_read(req);
  }
}

// Sends the pages taken for a window, in page order, as runs of consecutive
// pages of at most `most` pages each; runs from page req_end on go through
// the readahead sender.
static void send_runs(open_file* file, const std::vector<cache_page*>& fresh, uint32_t most,
                      uint64_t req_end) {
  size_t i = 0;
  while (i < fresh.size()) {
    uint32_t first = busy_page_no(fresh[i]);
    uint32_t k = 1;
    while (i + k < fresh.size() && k < most && busy_page_no(fresh[i + k]) == first + k) k++;
    send_run(file, &fresh[i], k, first >= req_end);
    i += k;
  }
}

// schedule_readahead for a window whose pages from the request's end up to
// page ahead_from need no look (present or on their way already). Returns
// the page number up to which the window's pages are now present or on
// their way, for the next read of the same stream. With disk_only nothing
// is sent: pages the disk cache holds are loaded, the others are given up
// again (a read that may not wait for the service).
static uint32_t schedule_window(open_file* file, uint64_t offset, uint64_t length,
                                uint64_t reqsize, uint32_t ahead_from, bool disk_only = false) {
  tree_node* node = file->node;
  uint64_t F = node_size(node);
  // A read at or past the end is normal (the kernel asks to find the end):
  // there is nothing to fetch.
  if (F <= offset || length == 0) return 0;
  std::vector<cache_page*> fresh;
  uint32_t most = 1;
  uint32_t covered = 0;
  uint64_t req_end = 0;  // the page after the request's last
  int64_t t = reclaim_clock();
  // The pages taken here must not vanish with a rebuild of the pool before
  // their requests (each a pool user of its own) exist.
  pool_enter();
  {
    tarn_lock_guard g(pageslock);
    uint64_t P = cachehead ? cachehead->page_size : 0;
    if (P == 0) {
      pool_leave_locked();
      return 0;
    }
    uint64_t o = offset % P;
    uint64_t start = offset - o;
    uint64_t end = length > F - offset ? F : offset + length;
    uint64_t win = round_up(end - start, P);
    uint64_t req = reqsize == 0 ? 0 : round_up(o + reqsize, P);
    uint64_t n = win / P;
    uint64_t r = (req < win ? req : win) / P;
    if (n == 0) {
      pool_leave_locked();
      return 0;
    }
    // Pages beyond the request and beyond what one call may take cannot be
    // fetched now anyway; do not walk them.
    uint64_t reach = pool_take_limit();
    if (reach < r) reach = r;
    if (n > reach) n = reach;
    if (n > UINT32_MAX) n = UINT32_MAX;
    most = run_pages(P);
    uint64_t min_ahead = n / 4 < most ? n / 4 : most;
    if (min_ahead == 0) min_ahead = 1;
    uint64_t first_pn = start / P;
    uint64_t skip_to = ahead_from > first_pn ? ahead_from - first_pn : 0;
    if (skip_to > n) skip_to = n;
    uint32_t upto = take_window_pages(node, static_cast<uint32_t>(first_pn), static_cast<uint32_t>(n),
                                      static_cast<uint32_t>(r), static_cast<uint32_t>(skip_to), t,
                                      static_cast<uint32_t>(min_ahead), &fresh);
    covered = static_cast<uint32_t>(first_pn + upto);
    req_end = first_pn + r;
    pool_note_taken(fresh.data(), fresh.size());
  }
  // Pages on disk need no command: those left go to the service.
  disk_level_load(file, &fresh);
  if (disk_only) {
    tarn_lock_guard g(pageslock);
    for (cache_page* p : fresh) {
      p->busy = 0;
      if (p->waiters) p->cond.broadcast();
      doom_page(p);
    }
  } else {
    send_runs(file, fresh, most, req_end);
  }
  pool_leave();
  return covered;
}

void schedule_readahead(open_file* file, uint64_t offset, uint64_t length, uint64_t reqsize) {
  schedule_window(file, offset, length, reqsize, 0);
}

void reschedule_readahead(page_request* req) {
  check_for_reopen(req->file);
  char name[256];
  node_name_copy(req->file->node, name, sizeof name);
  uint64_t pn = busy_page_no(req->pages[0]);
  debug(D_WARNING, "rescheduling read of page %lu (offset %lu) of file %s, tries=%u",
        (unsigned long)pn, (unsigned long)(pn * pool_page_size()), name, req->tries);
  req->tries++;
  send_page_read(req);
}

// ---- Ending a page command -------------------------------------------------

static void end_request(page_request* req) {
  open_file* f = req->file;
  free(req);
  dec_openfile_refcnt(f);
  pool_leave();
}

// Page i of req with new or confirmed content: busy clears, waiters wake; a
// page covered by a local change meanwhile stays stale.
static void finish_page(page_request* req, uint32_t i, bool have_data, uint32_t n, int64_t t)
    REQUIRES(pageslock) {
  cache_page* p = req->pages[i];
  if (have_data) {
    p->size = n;
    p->unstored = 0;  // the caller marks it again when its put was dropped
  }
  p->fetched = t;
  p->lastuse = (have_data && n == 0) || t == 0 ? 0 : reclaim_clock();
  p->hash = req->sent_hash;
  if (p->invalidated) {
    // A local write or truncation covered the page while its command was
    // in flight: what arrived may predate it.
    p->fetched = 0;
    p->hash = 0;
    p->invalidated = 0;
    p->unstored = 0;
  }
  end_busy(p);
}

void fail_page_request(page_request* req) {
  open_file* f = req->file;
  char name[256];
  node_name_copy(f->node, name, sizeof name);
  debug(D_WARNING, "failed! setting error to %d of file %s", -ENOTCONN, name);
  {
    tarn_lock_guard g(f->mutex);
    f->error = -ENOTCONN;
  }
  {
    tarn_lock_guard g(pageslock);
    for (uint32_t i = 0; i < req->count; i++) {
      cache_page* p = req->pages[i];
      p->busy = 0;
      p->lastuse = 0;
      if (p->waiters) p->cond.broadcast();
      doom_page(p);
    }
  }
  end_request(req);
}

void finish_page_request(page_request* req, bool have_data, uint32_t n, int64_t t) {
  {
    tarn_lock_guard g(pageslock);
    for (uint32_t i = 0; i < req->count; i++) finish_page(req, i, have_data, n, t);
  }
  end_request(req);
}

// Every page of req was handed back while its command was in flight.
static bool all_doomed(page_request* req) {
  tarn_lock_guard g(pageslock);
  for (uint32_t i = 0; i < req->count; i++)
    if (!req->pages[i]->doomed) return false;
  return true;
}

// What the log lines of a page command's completion name it by.
static const char* completion_name(bool check) {
  return check ? "check_old_data_finished" : "schedule_readahead_finished";
}

static void log_page_line(page_request* req, const char* func, const char* what) {
  char name[256];
  node_name_copy(req->file->node, name, sizeof name);
  uint64_t pn = busy_page_no(req->pages[0]);
  debug_as(func, D_WARNING, "%s page %lu (offset %lu) of file %s, tries=%u", what, (unsigned long)pn,
           (unsigned long)(pn * pool_page_size()), name, req->tries);
}

// After a failed payload read: the connection is out of step and will be
// replaced, and the slot may hold part of the answer; the pages not yet
// finished are fetched anew with "file_pread" (a check becomes a fetch) once
// the new connection is up. Nothing is sent on the old one meanwhile. The
// failed read has already asked its own connection's receive thread to
// replace it; no other connection is touched.
static void payload_failed(page_request* req, const char* func) {
  log_page_line(req, func, "failed reading");
  if (req->tries >= fs_settings.max_tries.load()) {
    fail_page_request(req);
    return;
  }
  req->file->conn_id = -1;
  defer_to_reconnection(schedule_readahead_finished, req);
}

// The bytes of page i of a run whose answer carries L bytes: the pages fill
// in order, and those past the end of the answer get none.
static uint32_t run_share(uint64_t L, uint32_t i, uint64_t P) {
  uint64_t at = (uint64_t)i * P;
  if (L <= at) return 0;
  return static_cast<uint32_t>(L - at < P ? L - at : P);
}

enum payload_outcome {
  PAYLOAD_READ,      // every page finished with its share of the bytes
  PAYLOAD_UNUSABLE,  // nothing usable, but the connection is in step
  PAYLOAD_CUT,       // the connection is out of step; the pages before
                     // req->pages[0] were finished and dropped from req
};

// Reads the payload of a success answer into the pages, finishing each as
// soon as its bytes are in, so that a reader waits only for its own page.
static payload_outcome read_run_payload(page_request* req, api_result* result, const char* func) {
  api_result* d = find_res(result, "data");
  if (!d) return PAYLOAD_UNUSABLE;
  if (d->type != API_DATA) {
    debug_as(func, D_WARNING, "page answer without a payload");
    return PAYLOAD_UNUSABLE;
  }
  uint64_t L = d->value.num;
  uint64_t P = pool_page_size();
  if (L > (uint64_t)req->count * P) {
    debug_as(func, D_WARNING, "page answer of %llu bytes is longer than its pages", (unsigned long long)L);
    return discard_payload(L) ? PAYLOAD_UNUSABLE : PAYLOAD_CUT;
  }
  int64_t t = time(nullptr);
  uint32_t done = 0;
  for (; done < req->count; done++) {
    uint32_t n = run_share(L, done, P);
    if (!read_payload(page_data_unlocked(req->pages[done]), n)) break;
    bool dropped = disk_level_keep(req, req->pages[done], n);
    tarn_lock_guard g(pageslock);
    finish_page(req, done, true, n, t);
    if (dropped && req->pages[done]->fetched) req->pages[done]->unstored = 1;
  }
  if (done == req->count) return PAYLOAD_READ;
  req->count -= done;
  memmove(req->pages, req->pages + done, req->count * sizeof(cache_page*));
  return PAYLOAD_CUT;
}

void page_command_finished(page_request* req, api_result* result, bool check) {
  const char* func = completion_name(check);
  void (*again)(page_request*) = check ? reschedule_check_old_data : reschedule_readahead;
  bool tries_left = req->tries < fs_settings.max_tries.load();
  if (!result) {
    if (all_doomed(req)) {  // the node's pages were handed back meanwhile
      finish_page_request(req, false, 0, 0);
      return;
    }
    // A connection that waits to retry its reconnection fails every send at
    // once: the command waits for the new connection instead of spending
    // its tries on it.
    if (tries_left && defer_until_reconnected(req->file->lane, check ? check_old_data_finished
                                                                      : schedule_readahead_finished,
                                              req))
      return;
    if (tries_left) {
      send_again(req, again);
      return;
    }
    log_page_line(req, func, "no res");
    fail_page_request(req);
    return;
  }
  api_result* rs = find_res(result, "result");
  if (!rs || rs->type != API_NUMBER) {
    debug_as(func, D_BUG, "bad rs!");
    fail_page_request(req);
    return;
  }
  uint64_t code = rs->value.num;
  if (code == 0) {
    switch (read_run_payload(req, result, func)) {
      case PAYLOAD_READ:
        end_request(req);
        break;
      case PAYLOAD_CUT:
        payload_failed(req, func);
        break;
      case PAYLOAD_UNUSABLE:
        if (tries_left) {
          send_again(req, again);
        } else {
          fail_page_request(req);
        }
        break;
    }
    return;
  }
  if (check && code == RC_UNCHANGED) {  // the content still has the digest sent
    bool dropped = disk_level_keep(req, req->pages[0], busy_page_size(req->pages[0]));
    if (dropped) {
      tarn_lock_guard g(pageslock);
      req->pages[0]->unstored = 1;  // stays only if the confirmation holds (see finish_page)
    }
    finish_page_request(req, false, 0, time(nullptr));
    return;
  }
  if ((code == RC_BAD_FD || code == RC_READ_FAILED) && tries_left) {
    forget_descriptor(req->file, req->named);
    send_again(req, again);
    return;
  }
  debug_as(func, D_WARNING, "error %u!", (unsigned)code);
  fail_page_request(req);
}

void schedule_readahead_finished(void* req, api_result* result) {
  page_command_finished(static_cast<page_request*>(req), result, false);
}

// ---- fs_read -----------------------------------------------------------------

bool open_keeps_kernel_pages(tree_node* n) {
  uint64_t h = node_hash(n);
  tarn_lock_guard g(pageslock);
  bool keep = h != 0 && !n->file.kernel_dirty && n->file.kernel_hash == h;
  if (!keep) {
    // The kernel drops its pages now; what it reads from here on is taken
    // for the hash of this open.
    n->file.kernel_hash = h;
    n->file.kernel_dirty = 0;
  }
  return keep;
}

// A reader's wait for a busy page, and what its log lines name.
struct page_wait {
  cache_page* page;
  tree_node* node;
  data_lane* lane;  // whose receive thread a wake asks
  uint32_t pageno;
  char name[256];
};

static bool page_done(void* arg) REQUIRES(pageslock) { return !static_cast<page_wait*>(arg)->page->busy; }

static bool wake_for_page(void* arg) {
  page_wait* w = static_cast<page_wait*>(arg);
  node_name_copy(w->node, w->name, sizeof w->name);
  debug(D_WARNING, "initial timeout on page %u of file %s", w->pageno, w->name);
  return wake_cycle_on(w->lane);
}

// The latest read that failed for want of a connection. The kernel reads
// the page again at once when its readahead failed; that second request
// fails at once too while the file's connection is still not back (attempts
// that failed meanwhile do not count: each may have begun a new
// generation), so that a read fails after one bound, not two. Pages in memory or on disk
// are served all the same (see page_walk.no_wait).
struct read_give_up {
  const tree_node* node = nullptr;
  timespec at{};
};
// The latest few, one per file: reads of several files fail together.
static read_give_up recent_give_ups[8] GUARDED_BY(pageslock);
static const uint64_t REREAD_MS = 1000;

static timespec plus_ms(timespec t, uint64_t ms) {
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

static bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static bool gave_up_just_now(const tree_node* node, data_lane* lane) REQUIRES(pageslock) {
  if (lane->connected.load()) return false;
  timespec now = deadline_after_ms(0);
  for (const read_give_up& g : recent_give_ups)
    if (g.node == node && earlier(now, plus_ms(g.at, REREAD_MS)))
      return true;
  return false;
}

// Records a read of node that failed for want of a connection: in its own
// slot, or in place of the oldest.
static void note_give_up(const tree_node* node) REQUIRES(pageslock) {
  read_give_up* slot = &recent_give_ups[0];
  for (read_give_up& g : recent_give_ups) {
    if (g.node == node) {
      slot = &g;
      break;
    }
    if (earlier(g.at, slot->at)) slot = &g;
  }
  *slot = {node, deadline_after_ms(0)};
}

// Waits for a busy page (pageslock held, released inside the waits). 0 when
// the page's command ended, -ENOTCONN when the reader gives up. The caller
// looks the page number up again either way.
static int wait_for_page(cache_page* p, tree_node* node, data_lane* lane) REQUIRES(pageslock) {
  p->waiters++;
  page_wait w{p, node, lane, p->pageno, {0}};
  bool done = wait_in_stages(pageslock, p->cond, page_done, wake_for_page, &w);
  p->waiters--;
  free_if_doomed(p);
  if (done) return 0;
  pageslock.unlock();
  debug(D_WARNING, "second timeout on page %u of file %s, returning error", w.pageno, w.name);
  pageslock.lock();
  return -ENOTCONN;
}

// Lowers the pins of the pages first..last of the request that were not
// copied.
static void unpin_range(tree_node* node, uint64_t from, uint64_t last) REQUIRES(pageslock) {
  for (uint64_t pn = from; pn <= last; pn++) {
    cache_page* p = find_page(node, static_cast<uint32_t>(pn));
    if (p && p->pending_reads) p->pending_reads--;
  }
}

// One read's walk over the pages of its request.
struct page_walk {
  open_file* f;
  tree_node* node;
  char* buf;
  uint64_t offset;       // the request: bytes offset .. end
  uint64_t end;
  uint64_t P;            // the pool's page size
  uint64_t first;        // the request's first and last page
  uint64_t last;
  int64_t t;             // the time of the read
  int64_t use;           // its reclaim_clock, the lastuse of the pages it copies
  uint64_t file_size;    // as last looked at
  uint64_t file_hash;    // the file's content hash, as last looked at
  uint64_t done;         // bytes placed in buf, contiguous from offset
  uint64_t rounds_left;  // refills still allowed
  uint64_t hash;         // the file's content hash when the read began
  bool older;            // a page copied was not confirmed for that hash
  uint64_t missed;       // the page last waited for or fetched again: a miss when copied
  uint64_t renewed;      // the page this read marked stale for ending short, or UINT64_MAX
  bool no_wait;          // a read of this file gave up just now: fail rather than wait for the service
};

// Look up: sizes the read's window from its stream and the read speed, and
// has the window's stale pages checked and its missing pages fetched.
// Returns the index of the read's stream.
static unsigned start_window(page_walk* w, size_t size, uint32_t limit) {
  open_file* f = w->f;
  uint64_t W;
  unsigned S;
  read_stream seen;
  uint64_t marks = stale_marks.load();
  {
    tarn_lock_guard g(f->mutex);
    uint64_t before = 0;
    S = pick_stream(f->streams, &f->stream_clock, static_cast<uint32_t>(w->first),
                    static_cast<uint32_t>(w->last), size, &before);
    update_speed(&f->second, &f->second_bytes, &f->speed, w->t, size);
    W = readahead_window(before, f->speed, size, fs_settings.readahead_min.load(),
                         fs_settings.readahead_max.load(), fs_settings.readahead_max_sec.load(),
                         sat_mul(limit, w->P));
    seen = f->streams[S];
  }
  // What the stream's earlier windows looked at still holds unless the
  // file's hash, the local stale marks or the second changed since.
  uint64_t hash = w->hash;
  bool same = seen.checked_hash == hash && seen.checked_marks == marks && seen.checked_second == w->t;
  uint32_t checked = check_window(f, w->offset, W, same ? seen.checked_to : 0, &hash);
  uint32_t ahead = schedule_window(f, w->offset, W, size, seen.ahead_to);
  {
    tarn_lock_guard g(f->mutex);
    // Concurrent reads of the stream each looked at part of it: what each
    // found holds (but for a later change), so the farthest counts.
    read_stream* s = &f->streams[S];
    if (s->born == seen.born) {  // not taken over by another stream meanwhile
      if (ahead > s->ahead_to) s->ahead_to = ahead;
      if (s->checked_hash == hash && s->checked_marks == marks && s->checked_second == w->t) {
        if (checked > s->checked_to) s->checked_to = checked;
      } else {
        s->checked_to = checked;
        s->checked_hash = hash;
        s->checked_marks = marks;
        s->checked_second = w->t;
      }
    }
  }
  return S;
}

enum copy_outcome {
  COPY_NEXT,          // the page is copied; go on with the next one
  COPY_END,           // the page is copied and the file ends in it
  COPY_REFILL,        // nothing copied: the page must be fetched or checked
  COPY_REFILL_AFTER,  // the page is copied but out of date past its end
  COPY_UNSETTLED,     // the page ends before the file and could not be renewed
};

// Copy: places what page p (page pn of the request) holds of the request in
// the buffer, unless its content cannot be served yet.
static copy_outcome copy_page(page_walk* w, cache_page* p, uint64_t pn) REQUIRES(pageslock) {
  if (!page_is_current(p, w->file_hash) && w->rounds_left > 1) {
    // A local write or truncation covered the page while its fetch or
    // check was in flight, or the file changed meanwhile (another device
    // wrote it): what the page holds may predate that change, so it is
    // checked again before any byte of it is served.
    return COPY_REFILL;
  }
  uint64_t pos = pn * w->P;
  uint64_t from = pn == w->first ? w->offset % w->P : 0;
  uint64_t avail = p->size > from ? p->size - from : 0;
  uint64_t want = w->end - (pos + from);
  uint64_t n = avail < want ? avail : want;
  if (n) {
    // The bytes are copied without pageslock, which the receive thread and
    // every other reader need meanwhile: while `copying` is set the page is
    // not chosen for a check and its slot is not given away (the pin keeps
    // it from reclaim, `copying` from a doom), and a page that is not busy
    // has no other writer.
    const uint8_t* src = page_data(p) + from;
    p->copying++;
    pageslock.unlock();
    memcpy(w->buf + (pos + from - w->offset), src, n);
    pageslock.lock();
    p->copying--;
    if (p->copying == 0 && p->waiters) p->cond.broadcast();  // a reader waits to renew it
  }
  if (n && (p->hash != w->hash || p->fetched == 0)) w->older = true;
  p->lastuse = w->use;
  if (p->pending_reads) p->pending_reads--;
  (w->missed == pn ? mount_status.cache_misses : mount_status.cache_hits)++;
  free_if_doomed(p);
  w->done = pos + from + n - w->offset;
  if (n == want || p->size >= w->P) return COPY_NEXT;
  // The page ends before the request. That is the end of the file unless
  // the file goes on past the page (it grew since the page was fetched, by
  // a write or truncation past its end, here or elsewhere): then the page
  // is out of date and is checked again. A short answer is what the kernel
  // takes for the end of the file, so a page is never served as the end
  // while the file is known to go on, unless the service said so after
  // this read marked the page stale: the page is then current again only
  // through an answer to a command sent after the mark, which the service
  // gave after every change sent before it.
  if (pos + p->size >= w->file_size) return COPY_END;
  if (w->renewed == pn && page_is_current(p, w->file_hash)) return COPY_END;
  if (w->rounds_left > 1) {
    p->fetched = 0;
    p->hash = 0;
    w->renewed = pn;
    return COPY_REFILL_AFTER;
  }
  return COPY_UNSETTLED;
}

// Waits until no other reader copies from p (pageslock held, released in
// the wait): a page being copied is not chosen for a check, so a read that
// must have it checked waits for the copies rather than asking again and
// again in vain. A copy is a memcpy; the wait is short.
static void wait_for_copies(cache_page* p) REQUIRES(pageslock) {
  p->waiters++;
  while (p->copying) {
    timespec d = deadline_after(1);
    p->cond.wait_until(pageslock, d);
  }
  p->waiters--;
  free_if_doomed(p);
}

// Refill: has the rest of the request, from page pn on, checked and fetched
// again (pageslock is let go meanwhile). The pins of the pages from
// `unpinned` on are given up first; the new window pins them again. False
// when the file now ends before the refill: the pins stay given up.
static bool refill_from(page_walk* w, uint64_t pn, uint64_t unpinned) REQUIRES(pageslock) {
  unpin_range(w->node, unpinned, w->last);
  pageslock.unlock();
  uint64_t roff = pn == w->first ? w->offset : pn * w->P;
  w->file_size = node_size(w->node);
  w->file_hash = node_hash(w->node);
  bool go_on = roff < w->file_size;
  if (go_on) {
    check_old_data(w->f, roff, w->end - roff);
    schedule_readahead(w->f, roff, w->end - roff, w->end - roff);
  }
  pageslock.lock();
  return go_on;
}

static int read_from_pool(open_file* f, char* buf, size_t size, uint64_t offset, bool no_wait) {
  page_walk w{};
  w.no_wait = no_wait;
  w.f = f;
  w.node = f->node;
  w.buf = buf;
  w.offset = offset;
  w.end = offset + size;
  uint32_t limit;
  {
    tarn_lock_guard g(pageslock);
    w.P = cachehead ? cachehead->page_size : 0;
    limit = pool_take_limit();
  }
  if (w.P == 0 || limit == 0) return -EIO;
  w.first = offset / w.P;
  w.last = (offset + size + w.P - 1) / w.P - 1;
  // Pages are numbered in 32 bits: past that a number would wrap round to a
  // page of the file's start.
  if (w.last > UINT32_MAX) return offset >= node_size(w.node) ? 0 : -EOVERFLOW;
  w.t = time(nullptr);
  w.use = reclaim_clock();
  w.hash = node_hash(w.node);
  // A read that may not wait for the service sends nothing: it takes what
  // memory holds and what the disk cache can load.
  unsigned S = 0;
  if (no_wait)
    schedule_window(f, offset, size, size, 0, true);
  else
    S = start_window(&w, size, limit);

  // Each round that finds a page missing (not taken yet, or dropped after a
  // failure of another open file) fetches the rest of the request again.
  w.rounds_left = (w.last - w.first + 1) * 2 + 4;
  w.file_size = node_size(w.node);
  w.file_hash = node_hash(w.node);
  w.missed = UINT64_MAX;
  w.renewed = UINT64_MAX;
  bool waited = false;
  uint64_t unsettled = UINT64_MAX;  // the page that ended the read unsettled
  int rc = 0;
  uint64_t pn = w.first;  // pages from pn to last are still pinned
  pageslock.lock();
  while (pn <= w.last) {
    cache_page* p = find_page(w.node, static_cast<uint32_t>(pn));
    if (p && p->busy) {
      w.missed = pn;
      // What memory and the disk cache hold is still served; what needs the
      // service fails at once.
      if (w.no_wait && !p->loading) {
        rc = -ENOTCONN;
        break;
      }
      rc = wait_for_page(p, w.node, f->lane);
      if (rc < 0) break;
      waited = true;
      if (f->error.load()) break;
      continue;  // look the page up again: it may have been dropped
    }
    if (f->error.load()) break;
    if (pn * w.P >= w.file_size && pn > w.first) break;  // past the end of the file
    copy_outcome c = p ? copy_page(&w, p, pn) : COPY_REFILL;
    if (c == COPY_NEXT || c == COPY_END) {
      pn++;
      if (c == COPY_END) break;
      continue;
    }
    if (c == COPY_UNSETTLED) {
      unsettled = pn;
      pn++;  // copied from, so no longer pinned
      break;
    }
    // Looked up again: the copy let go of pageslock, and the page may have
    // left the list meanwhile.
    p = find_page(w.node, static_cast<uint32_t>(pn));
    if (p && p->copying) {
      wait_for_copies(p);
      if (f->error.load()) break;
    }
    w.missed = pn;
    uint64_t next = c == COPY_REFILL_AFTER ? pn + 1 : pn;
    if (w.no_wait) {  // the page needs the service
      rc = -ENOTCONN;
      pn = next;
      break;
    }
    if (w.rounds_left-- == 0) {
      // Out of rounds with the page still not served: what the read has
      // is not all there is up to the file's end.
      unsettled = pn;
      pn = next;
      break;
    }
    if (!refill_from(&w, pn, next)) {
      pn = w.last + 1;
      break;
    }
  }
  if (pn <= w.last) unpin_range(w.node, pn, w.last);
  // The kernel keeps what this read returns: unless all of it is of the
  // content its pages were last taken for, the next open must drop them.
  if (w.done && (w.older || w.hash == 0 || w.hash != w.node->file.kernel_hash))
    w.node->file.kernel_dirty = 1;
  pageslock.unlock();

  if (waited) {
    tarn_lock_guard g(f->mutex);
    f->streams[S].bytes <<= 1;
  }
  int e = f->error.load();
  if (e) {
    debug(D_WARNING, "error is set to %d", e);
    return e;
  }
  if (rc < 0) return rc;
  if (unsettled != UINT64_MAX) {
    // The page's bytes (or where the file ends) could not be had: an
    // error, not a short read, which the kernel would take for the end of
    // the file and shrink it to.
    char name[256];
    node_name_copy(w.node, name, sizeof name);
    debug(D_WARNING, "page %lu of file %s did not settle, returning error", (unsigned long)unsettled, name);
    return -EIO;
  }
  return static_cast<int>(w.done);
}

int fs_read(uint64_t, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  open_file* f = reinterpret_cast<open_file*>(fi->fh);
  int e = f->error.load();
  if (e) {
    debug(D_WARNING, "error is set to %d", e);
    return e;
  }
  calllock.lock();
  calllock.unlock();
  check_for_reopen(f);
  if (offset < 0) return -EINVAL;
  if (size == 0) return 0;
  if (size > INT_MAX) size = INT_MAX;
  bool no_wait;
  {
    tarn_lock_guard g(pageslock);
    no_wait = gave_up_just_now(f->node, f->lane);
  }
  pool_enter();
  int rc = read_from_pool(f, buf, size, static_cast<uint64_t>(offset), no_wait);
  pool_leave();
  if (rc == -ENOTCONN && !f->lane->connected.load()) {
    tarn_lock_guard g(pageslock);
    note_give_up(f->node);
  }
  if (rc > 0) mount_status.bytes_read += static_cast<uint64_t>(rc);
  return rc;
}
