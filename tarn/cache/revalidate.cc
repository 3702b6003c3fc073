// Revalidation of cached pages: before every read, the pages of the read's
// window that may be stale (covered by a local change, or fetched under an
// older state of the file: their hash is not the file's current one) are
// sent with the MD5 digest of their content as "file_pread_ifmod"; the
// service confirms them (RC_UNCHANGED) or sends the current content (0), which
// replaces the page. A page fetched or confirmed under the file's current
// hash is served as it is, however old: the change stream says when the
// file changes.
//
// A page under check is busy, exactly like a page being fetched: readers
// wait for the outcome, and only the check's completion touches the slot.
// The completion is the fetch's (read.cc), which also takes RC_UNCHANGED.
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

bool page_is_current(const cache_page* p, uint64_t node_hash) {
  return p->fetched != 0 && p->hash == node_hash;
}

static bool due_for_check(const cache_page* p, uint64_t node_hash) REQUIRES(pageslock) {
  // busy first: the fields of a busy page belong to its command. A page
  // being copied out keeps its bytes until the copy is done.
  return !p->busy && !p->copying && !page_is_current(p, node_hash);
}

void collect_stale_pages(tree_node* node, uint64_t node_hash, uint32_t first, uint32_t last,
                         std::vector<cache_page*>* out) {
  if (first > last) return;
  uint64_t span = (uint64_t)last - first + 1;
  if (span <= (uint64_t)node_page_count(node) * 2) {
    for (uint64_t pn = first; pn <= last; pn++) {
      cache_page* p = find_page(node, static_cast<uint32_t>(pn));
      if (p && due_for_check(p, node_hash)) {
        p->busy = 1;
        out->push_back(p);
      }
    }
    return;
  }
  for (cache_page* p = node->file.pages; p; p = p->next) {
    if (p->pageno < first || p->pageno > last) continue;
    if (due_for_check(p, node_hash)) {
      p->busy = 1;
      out->push_back(p);
    }
  }
}

static void send_check(page_request* req) {
  uint64_t P = pool_page_size();
  char md5[33];
  md5_hex(page_data_unlocked(req->pages[0]), busy_page_size(req->pages[0]), md5);
  req->sent_view = disk_view_of(req->file->node);
  req->sent_hash = req->sent_view.hash;
  fd_param fp;
  fd_param_make(req->file, &fp);
  req->named = fp.named;
  api_param params[4] = {fp.param, P_STR("md5", md5, 32),
                         P_NUM("offset", (uint64_t)busy_page_no(req->pages[0]) * P), P_NUM("count", P)};
  do_cmd_on_str(req->file->lane, fp.guard, "file_pread_ifmod", nullptr, 0, params, 4, check_old_data_finished, req);
  fd_param_done(&fp);
}

uint32_t check_window(open_file* file, uint64_t offset, uint64_t length, uint32_t from,
                      uint64_t* hash) {
  *hash = 0;
  if (length == 0) return 0;
  tree_node* node = file->node;
  uint64_t h = node_hash(node);
  *hash = h;
  uint32_t end = 0;
  std::vector<cache_page*> due;
  pool_enter();  // the pages chosen here outlive no rebuild of the pool
  {
    tarn_lock_guard g(pageslock);
    uint64_t P = cachehead ? cachehead->page_size : 0;
    if (P == 0) {
      pool_leave_locked();
      return 0;
    }
    uint64_t first = offset / P;
    uint64_t endb = offset + length < offset ? UINT64_MAX : offset + length;
    uint64_t last = (endb / P) + (endb % P ? 1 : 0);
    last = last ? last - 1 : 0;
    if (first > UINT32_MAX) {
      pool_leave_locked();
      return 0;
    }
    if (last > UINT32_MAX - 1) last = UINT32_MAX - 1;
    end = static_cast<uint32_t>(last + 1);
    if (first < from) first = from;
    if (first <= last)
      collect_stale_pages(node, h, static_cast<uint32_t>(first), static_cast<uint32_t>(last), &due);
  }
  for (cache_page* p : due) {
    page_request* req = new_request(&p, 1, file);
    if (!req) {
      tarn_lock_guard g(pageslock);
      p->busy = 0;
      if (p->waiters) p->cond.broadcast();
      continue;
    }
    send_check(req);
  }
  pool_leave();
  return end;
}

void check_old_data(open_file* file, uint64_t offset, uint64_t length) {
  uint64_t h;
  check_window(file, offset, length, 0, &h);
}

void reschedule_check_old_data(page_request* req) {
  check_for_reopen(req->file);
  char name[256];
  node_name_copy(req->file->node, name, sizeof name);
  uint64_t pn = busy_page_no(req->pages[0]);
  debug(D_WARNING, "rescheduling check of page %lu (offset %lu) of file %s, tries=%u",
        (unsigned long)pn, (unsigned long)(pn * pool_page_size()), name, req->tries);
  req->tries++;
  send_check(req);
}

void check_old_data_finished(void* req, api_result* result) {
  page_command_finished(static_cast<page_request*>(req), result, true);
}
