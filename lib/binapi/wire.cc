// The wire format of the binary protocol: request encoding, the two-pass
// result decoder that builds a whole result in one heap block, and the key
// lookup on decoded hashes.
//
// The decoder treats its input as hostile. The first pass (scan) walks the
// encoded value once with a bounds check before every byte it touches, a
// limit on nesting depth and a check of every reference index; it computes
// the exact size of the decoded tree, the number of strings, and for each
// container (in pre-order) the number of entries it will hold. The second
// pass (fill) runs only over input that the first pass accepted, so it needs
// no checks of its own; it lays each container node out first, its item or
// pair array right after it, then the items. At the end the fill cursor must
// land exactly on the computed size.
#include <cstdlib>
#include <cstring>

#include "lib/binapi/binapi.h"
#include "lib/log/log.h"

api_result BOOL_TRUE = {API_BOOL, 0, {.num = 1}};
api_result BOOL_FALSE = {API_BOOL, 0, {.num = 0}};
static api_result sent_marker = {API_BOOL, 0, {.num = 1}};
api_result* const API_SENT = &sent_marker;

// ---- Requests -------------------------------------------------------------

static constexpr uint64_t MAX_BODY = 65535;

// Bytes of the whole request (length field included), or 0 when it cannot be
// encoded: body over 65535 bytes, a command name of 128 bytes or more, more
// than 255 parameters, a parameter name of 64 bytes or more, an unknown type.
static uint64_t request_size(size_t cmdlen, const api_param* params, size_t paramcnt,
                             uint64_t datalen) {
  if (cmdlen >= 128 || paramcnt > 255 || (paramcnt && !params)) return 0;
  uint64_t body = cmdlen + 2;
  if (datalen != API_NO_PAYLOAD) body += 8;
  for (size_t i = 0; i < paramcnt; i++) {
    const api_param& p = params[i];
    if (p.name_length >= 64) return 0;
    switch (p.type) {
      case API_PARAM_STRING:
        body += p.name_length + 5ull + p.value_length;
        break;
      case API_PARAM_NUMBER:
        body += p.name_length + 9ull;
        break;
      case API_PARAM_BOOL:
        body += p.name_length + 2ull;
        break;
      default:
        return 0;
    }
    if (body > MAX_BODY) return 0;
  }
  if (body > MAX_BODY) return 0;
  return body + 2;
}

static uint8_t* put_le(uint8_t* o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) *o++ = static_cast<uint8_t>(v >> (8 * i));
  return o;
}

size_t api_encode_request(uint8_t* buf, size_t cap, const char* cmd, size_t cmdlen,
                          const api_param* params, size_t paramcnt, uint64_t datalen) {
  uint64_t total = request_size(cmdlen, params, paramcnt, datalen);
  if (total == 0 || total > cap || !buf) return 0;
  uint8_t* o = put_le(buf, total - 2, 2);
  bool payload = datalen != API_NO_PAYLOAD;
  *o++ = static_cast<uint8_t>(cmdlen | (payload ? 0x80 : 0));
  if (payload) o = put_le(o, datalen, 8);
  if (cmdlen) memcpy(o, cmd, cmdlen);
  o += cmdlen;
  *o++ = static_cast<uint8_t>(paramcnt);
  for (size_t i = 0; i < paramcnt; i++) {
    const api_param& p = params[i];
    *o++ = static_cast<uint8_t>(p.type * 64 + p.name_length);
    if (p.name_length) memcpy(o, p.name, p.name_length);
    o += p.name_length;
    switch (p.type) {
      case API_PARAM_STRING:
        o = put_le(o, p.value_length, 4);
        if (p.value_length) memcpy(o, p.value.str, p.value_length);
        o += p.value_length;
        break;
      case API_PARAM_NUMBER:
        o = put_le(o, p.value.num, 8);
        break;
      default:
        *o++ = static_cast<uint8_t>(p.value.num & 1);
        break;
    }
  }
  return static_cast<size_t>(o - buf);
}

api_result* do_send_command(api_socket* s, const char* cmd, size_t cmdlen, const api_param* params,
                            size_t paramcnt, uint64_t datalen, int readres) {
  uint64_t total = request_size(cmdlen, params, paramcnt, datalen);
  if (total == 0 || !s) return nullptr;
  uint8_t* buf = static_cast<uint8_t*>(malloc(total));
  if (!buf) return nullptr;
  size_t n = api_encode_request(buf, total, cmd, cmdlen, params, paramcnt, datalen);
  // A payload the caller writes next goes out together with the request.
  bool more = datalen != API_NO_PAYLOAD && datalen != 0;
  int w = more ? writeall_more(s, buf, n) : writeall(s, buf, n);
  // A login carries the token: no copy of it stays behind in freed memory.
  explicit_bzero(buf, n);
  free(buf);
  if (w != 0) return nullptr;
  return readres ? get_result(s) : API_SENT;
}

// ---- Results --------------------------------------------------------------

// Containers nested deeper than this make a result malformed; the service's
// results nest a handful of levels.
static constexpr unsigned MAX_DEPTH = 64;
static constexpr uint64_t NODE = sizeof(api_result);
static_assert(sizeof(api_result) == 16 && sizeof(api_hash_pair) == 16, "wire node layout");

static uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

static uint64_t text_size(uint64_t n) { return (n + 8) & ~static_cast<uint64_t>(7); }

// Tag classes.
static bool is_long_string(uint8_t t) { return t <= 3; }
static bool is_long_ref(uint8_t t) { return t >= 4 && t <= 7; }
static bool is_number(uint8_t t) { return t >= 8 && t <= 15; }
static bool is_short_string(uint8_t t) { return t >= 100 && t <= 149; }
static bool is_short_ref(uint8_t t) { return t >= 150 && t <= 199; }
static bool is_small_number(uint8_t t) { return t >= 200 && t <= 219; }
enum : uint8_t { TAG_HASH = 16, TAG_ARRAY = 17, TAG_FALSE = 18, TAG_TRUE = 19, TAG_DATA = 20 };
static constexpr uint8_t END = 255;

namespace {

struct scan_state {
  const uint8_t* p;
  size_t len;
  size_t pos;
  uint64_t strings;  // strings seen so far
  uint64_t size;     // bytes of the decoded tree so far
  uint32_t* counts;  // entries per container, pre-order
  size_t ncounts;
  size_t capcounts;
};

// Reserves the next container's slot; its count is filled in when the
// container ends. SIZE_MAX when out of memory.
size_t new_count(scan_state* st) {
  if (st->ncounts == st->capcounts) {
    size_t cap = st->capcounts ? st->capcounts * 2 : 16;
    uint32_t* n = static_cast<uint32_t*>(realloc(st->counts, cap * sizeof(uint32_t)));
    if (!n) return SIZE_MAX;
    st->counts = n;
    st->capcounts = cap;
  }
  st->counts[st->ncounts] = 0;
  return st->ncounts++;
}

bool have(const scan_state* st, uint64_t n) { return n <= st->len - st->pos; }

// Checks one encoded value. *is_string tells a hash whether the value may be
// a key (a string or a reference to one).
bool scan_value(scan_state* st, unsigned depth, bool* is_string) {
  *is_string = false;
  if (!have(st, 1)) return false;
  uint8_t t = st->p[st->pos++];
  if (is_long_string(t) || is_short_string(t)) {
    uint64_t n;
    if (is_long_string(t)) {
      int nb = t + 1;
      if (!have(st, nb)) return false;
      n = get_le(st->p + st->pos, nb);
      st->pos += nb;
    } else {
      n = t - 100u;
    }
    if (!have(st, n)) return false;
    st->pos += n;
    st->strings++;
    st->size += NODE + text_size(n);
    *is_string = true;
    return true;
  }
  if (is_long_ref(t) || is_short_ref(t)) {
    uint64_t i;
    if (is_long_ref(t)) {
      int nb = t - 3;
      if (!have(st, nb)) return false;
      i = get_le(st->p + st->pos, nb);
      st->pos += nb;
    } else {
      i = t - 150u;
    }
    if (i >= st->strings) return false;
    *is_string = true;
    return true;
  }
  if (is_number(t)) {
    int nb = t - 7;
    if (!have(st, nb)) return false;
    st->pos += nb;
    st->size += NODE;
    return true;
  }
  if (is_small_number(t)) {
    st->size += NODE;
    return true;
  }
  switch (t) {
    case TAG_FALSE:
    case TAG_TRUE:
      return true;
    case TAG_DATA:
      if (!have(st, 8)) return false;
      st->pos += 8;
      st->size += NODE;
      return true;
    case TAG_HASH:
    case TAG_ARRAY: {
      if (depth >= MAX_DEPTH) return false;
      size_t slot = new_count(st);
      if (slot == SIZE_MAX) return false;
      st->size += NODE;
      uint64_t entries = 0;
      for (;;) {
        if (!have(st, 1)) return false;
        if (st->p[st->pos] == END) {
          st->pos++;
          break;
        }
        bool key_ok = false, dummy;
        if (!scan_value(st, depth + 1, &key_ok)) return false;
        if (t == TAG_HASH) {
          if (!scan_value(st, depth + 1, &dummy)) return false;
          if (key_ok) entries++;
        } else {
          entries++;
        }
      }
      // entries <= len < 2^32 (checked by the caller), so it fits.
      st->counts[slot] = static_cast<uint32_t>(entries);
      st->size += entries * (t == TAG_HASH ? sizeof(api_hash_pair) : sizeof(api_result*));
      return true;
    }
    default:
      return false;  // 21..99, 220..255
  }
}

struct fill_state {
  const uint8_t* p;
  size_t pos;
  char* block;
  uint64_t used;
  api_result** strings;
  uint64_t nstrings;
  const uint32_t* counts;
  size_t ncount;
};

void* take(fill_state* f, uint64_t n) {
  void* r = f->block + f->used;
  f->used += n;
  return r;
}

api_result* new_node(fill_state* f, uint32_t type, uint32_t length) {
  api_result* r = static_cast<api_result*>(take(f, NODE));
  r->type = type;
  r->length = length;
  r->value.num = 0;
  return r;
}

// Builds one value that scan_value accepted.
api_result* fill_value(fill_state* f) {
  uint8_t t = f->p[f->pos++];
  if (is_long_string(t) || is_short_string(t)) {
    uint64_t n;
    if (is_long_string(t)) {
      n = get_le(f->p + f->pos, t + 1);
      f->pos += t + 1;
    } else {
      n = t - 100u;
    }
    api_result* r = new_node(f, API_STRING, static_cast<uint32_t>(n));
    char* text = static_cast<char*>(take(f, text_size(n)));
    if (n) memcpy(text, f->p + f->pos, n);
    memset(text + n, 0, text_size(n) - n);
    f->pos += n;
    r->value.str = text;
    f->strings[f->nstrings++] = r;
    return r;
  }
  if (is_long_ref(t)) {
    uint64_t i = get_le(f->p + f->pos, t - 3);
    f->pos += t - 3;
    return f->strings[i];
  }
  if (is_short_ref(t)) return f->strings[t - 150u];
  if (is_number(t)) {
    api_result* r = new_node(f, API_NUMBER, 0);
    r->value.num = get_le(f->p + f->pos, t - 7);
    f->pos += t - 7;
    return r;
  }
  if (is_small_number(t)) {
    api_result* r = new_node(f, API_NUMBER, 0);
    r->value.num = t - 200u;
    return r;
  }
  switch (t) {
    case TAG_FALSE:
      return &BOOL_FALSE;
    case TAG_TRUE:
      return &BOOL_TRUE;
    case TAG_DATA: {
      api_result* r = new_node(f, API_DATA, 0);
      r->value.num = get_le(f->p + f->pos, 8);
      f->pos += 8;
      return r;
    }
    case TAG_ARRAY: {
      uint32_t n = f->counts[f->ncount++];
      api_result* r = new_node(f, API_ARRAY, n);
      api_result** items = static_cast<api_result**>(take(f, uint64_t{n} * sizeof(api_result*)));
      r->value.array = items;
      for (uint32_t i = 0; f->p[f->pos] != END; i++) items[i] = fill_value(f);
      f->pos++;
      return r;
    }
    default: {  // TAG_HASH
      uint32_t n = f->counts[f->ncount++];
      api_result* r = new_node(f, API_HASH, n);
      api_hash_pair* pairs = static_cast<api_hash_pair*>(take(f, uint64_t{n} * sizeof(api_hash_pair)));
      r->value.hash = pairs;
      uint32_t kept = 0;
      while (f->p[f->pos] != END) {
        api_result* k = fill_value(f);
        api_result* v = fill_value(f);
        // A pair whose key is not a string is dropped.
        if (k->type == API_STRING) pairs[kept++] = api_hash_pair{k->value.str, v};
      }
      f->pos++;
      return r;
    }
  }
}

}  // namespace

api_result* api_decode_result(const uint8_t* buf, size_t len) {
  if (!buf || len == 0 || len > UINT32_MAX) return nullptr;
  scan_state st = {buf, len, 0, 0, 0, nullptr, 0, 0};
  bool dummy;
  if (!scan_value(&st, 0, &dummy)) {
    free(st.counts);
    return nullptr;
  }
  if (st.size == 0) {
    // Only a boolean root has no node of its own.
    free(st.counts);
    return buf[0] == TAG_TRUE ? &BOOL_TRUE : &BOOL_FALSE;
  }
  char* block = static_cast<char*>(malloc(st.size));
  api_result** strings =
      st.strings ? static_cast<api_result**>(malloc(st.strings * sizeof(api_result*))) : nullptr;
  if (!block || (st.strings && !strings)) {
    free(block);
    free(strings);
    free(st.counts);
    return nullptr;
  }
  fill_state f = {buf, 0, block, 0, strings, 0, st.counts, 0};
  api_result* root = fill_value(&f);
  free(strings);
  free(st.counts);
  if (f.used != st.size || reinterpret_cast<char*>(root) != block) {
    // The passes disagree: a fault of this decoder, never of the input.
    do_debug("lib/binapi", "api_decode_result", __LINE__, D_BUG,
             "decoder passes disagree (%llu of %llu bytes)", (unsigned long long)f.used,
             (unsigned long long)st.size);
#ifdef TARN_FUZZING
    abort();
#endif
    free(block);
    return nullptr;
  }
  return root;
}

void api_free_result(api_result* r) {
  if (!r || r == &BOOL_TRUE || r == &BOOL_FALSE || r == API_SENT) return;
  free(r);
}

api_result* find_res_quiet(const api_result* res, const char* key) {
  if (!res || !key || res->type != API_HASH) return nullptr;
  for (uint32_t i = 0; i < res->length; i++)
    if (strcmp(res->value.hash[i].key, key) == 0) return res->value.hash[i].value;
  return nullptr;
}

api_result* find_res_at(const api_result* res, const char* key, const char* file, const char* func,
                        unsigned line) {
  api_result* v = find_res_quiet(res, key);
  if (!v) do_debug(file, func, line, D_ERROR, "find_res could not find key %s", key ? key : "");
  return v;
}
