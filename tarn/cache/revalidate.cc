// Revalidation of cached pages: before every read, the pages of the read's
// window that may be stale (covered by a local change, or of a file whose
// content hash changed, and not confirmed for 30 seconds) are sent with the
// MD5 digest of their content as "file_pread_ifmod"; the service confirms
// them (RC_UNCHANGED) or sends the current content (0), which replaces the page.
//
// A page under check is busy, exactly like a page being fetched: readers
// wait for the outcome, and only the check's completion touches the slot.
#include <openssl/evp.h>

#include <cerrno>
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
#include "tarn/tree/tree.h"

// Seconds a fetched or confirmed page is trusted whatever the file's hash.
static const int64_t TRUST_SEC = 30;
static const unsigned long PAYLOAD_PAUSE_SEC = 15;

void md5_hex(const void* data, size_t len, char out[33]) {
  static const char hex[] = "0123456789abcdef";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  if (EVP_Digest(data, len, d, &dl, EVP_md5(), nullptr) != 1 || dl != 16) {
    memset(out, '0', 32);
    out[32] = 0;
    return;
  }
  for (int i = 0; i < 16; i++) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  out[32] = 0;
}

static bool due_for_check(const cache_page* p, uint64_t node_hash, int64_t t) REQUIRES(pageslock) {
  // busy first: the fields of a busy page belong to its command.
  if (p->busy) return false;
  if (!(p->fetched + TRUST_SEC <= t)) return false;
  return p->fetched == 0 || p->hash != node_hash;
}

void collect_stale_pages(tree_node* node, uint64_t node_hash, uint32_t first, uint32_t last,
                         int64_t t, std::vector<cache_page*>* out) {
  if (first > last) return;
  uint64_t span = (uint64_t)last - first + 1;
  if (span <= (uint64_t)node_page_count(node) * 2) {
    for (uint64_t pn = first; pn <= last; pn++) {
      cache_page* p = find_page(node, static_cast<uint32_t>(pn));
      if (p && due_for_check(p, node_hash, t)) {
        p->busy = 1;
        out->push_back(p);
      }
    }
    return;
  }
  for (cache_page* p = node->file.pages; p; p = p->next) {
    if (p->pageno < first || p->pageno > last) continue;
    if (due_for_check(p, node_hash, t)) {
      p->busy = 1;
      out->push_back(p);
    }
  }
}

static void send_check(page_request* req) {
  uint64_t P = pool_page_size();
  char md5[33];
  md5_hex(page_data_unlocked(req->page), req->page->size, md5);
  req->sent_hash = node_hash(req->file->node);
  fd_param fp;
  fd_param_make(req->file, &fp);
  api_param params[4] = {fp.param, P_STR("md5", md5, 32),
                         P_NUM("offset", (uint64_t)req->page->pageno * P), P_NUM("count", P)};
  do_cmd_str("file_pread_ifmod", nullptr, 0, params, 4, check_old_data_finished, req);
  fd_param_done(&fp);
}

void check_old_data(open_file* file, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  int64_t t = time(nullptr);
  tree_node* node = file->node;
  uint64_t h = node_hash(node);
  std::vector<cache_page*> due;
  pool_enter();  // the pages chosen here outlive no rebuild of the pool
  {
    tarn_lock_guard g(pageslock);
    uint64_t P = cachehead ? cachehead->page_size : 0;
    if (P == 0) {
      pool_leave_locked();
      return;
    }
    uint64_t first = offset / P;
    uint64_t endb = offset + length < offset ? UINT64_MAX : offset + length;
    uint64_t last = (endb / P) + (endb % P ? 1 : 0);
    last = last ? last - 1 : 0;
    if (first > UINT32_MAX) {
      pool_leave_locked();
      return;
    }
    if (last > UINT32_MAX) last = UINT32_MAX;
    collect_stale_pages(node, h, static_cast<uint32_t>(first), static_cast<uint32_t>(last), t, &due);
  }
  for (cache_page* p : due) {
    page_request* req = static_cast<page_request*>(calloc(1, sizeof(page_request)));
    if (!req) {
      tarn_lock_guard g(pageslock);
      p->busy = 0;
      if (p->waiters) p->cond.broadcast();
      continue;
    }
    req->page = p;
    req->file = file;
    {
      tarn_lock_guard g(file->mutex);
      file->refcnt++;
    }
    pool_enter();
    send_check(req);
  }
  pool_leave();
}

void reschedule_check_old_data(page_request* req) {
  check_for_reopen(req->file);
  char name[256];
  node_name_copy(req->file->node, name, sizeof name);
  uint64_t pn = req->page->pageno;
  debug(D_WARNING, "rescheduling check of page %lu (offset %lu) of file %s, tries=%u",
        (unsigned long)pn, (unsigned long)(pn * pool_page_size()), name, req->tries);
  req->tries++;
  send_check(req);
}

void check_old_data_finished(void* arg, api_result* result) {
  page_request* req = static_cast<page_request*>(arg);
  uint32_t max = fs_settings.max_tries.load();
  bool doomed;
  {
    tarn_lock_guard g(pageslock);
    doomed = req->page->doomed;
  }
  if (!result) {
    if (doomed) {  // the node's pages were handed back meanwhile
      finish_page_request(req, false, 0, 0);
      return;
    }
    if (req->tries >= max) {
      fail_page_request(req);
      return;
    }
    reschedule_check_old_data(req);
    return;
  }
  api_result* rs = find_res(result, "result");
  if (!rs || rs->type != API_NUMBER) {
    api_result* d = find_res_quiet(result, "data");
    if (d && d->type == API_DATA && !discard_payload(d->value.num)) need_reconnect = 1;
    fail_page_request(req);
    return;
  }
  int64_t t = time(nullptr);
  uint64_t code = rs->value.num;
  if (code == RC_UNCHANGED) {
    finish_page_request(req, false, 0, t);
    return;
  }
  if (code != 0) {
    fail_page_request(req);
    return;
  }
  // Changed: the current content follows.
  api_result* d = find_res(result, "data");
  bool in_step = true;
  bool usable = false;
  uint64_t L = 0;
  if (d && d->type == API_DATA) {
    L = d->value.num;
    if (L > pool_page_size()) {
      debug(D_WARNING, "page answer of %llu bytes is longer than a page", (unsigned long long)L);
      in_step = discard_payload(L);
    } else {
      usable = true;
      in_step = readall_timeout(sock.load(), page_data_unlocked(req->page), L, PAYLOAD_PAUSE_SEC) >= 0;
    }
  } else if (d) {
    debug(D_WARNING, "page answer without a payload");
  }
  if (!in_step) {
    char name[256];
    node_name_copy(req->file->node, name, sizeof name);
    uint64_t pn = req->page->pageno;
    debug(D_WARNING, "failed reading page %lu (offset %lu) of file %s, tries=%u",
          (unsigned long)pn, (unsigned long)(pn * pool_page_size()), name, req->tries);
    need_reconnect = 1;
    if (req->tries >= max) {
      fail_page_request(req);
      return;
    }
    // The slot may hold part of the answer now: fetch the page anew.
    req->file->conn_id = -1;
    reschedule_readahead(req);
    rotate_task_of(req);
    return;
  }
  if (!usable) {
    if (req->tries >= max) {
      fail_page_request(req);
      return;
    }
    // An oversize answer was read into nothing; the slot is intact.
    reschedule_check_old_data(req);
    return;
  }
  finish_page_request(req, true, static_cast<uint32_t>(L), t);
}
