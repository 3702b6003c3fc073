// The events queue behind the file "events" of the settings folder: records
// of share notifications and of the change stream's connection, oldest
// first, each taken off by one open of the file (4096 bytes at a time), and
// dropped when an hour older than a newly queued record. Each record queued
// is also written at once as one line of text into a ring of the latest
// EVENT_LINES_KEPT lines, which "events.txt" shows; a reader of one file
// never takes anything from a reader of the other.
//
// events_mutex guards the queue and every queued entry's data and length.
// It is a leaf lock; event_writev runs under treelock, so treelock comes
// first. The "events" file's size, the head record's length, is read by the
// settings folder under it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/state/lock_order.h"

tarn_mutex events_mutex = TARN_MUTEX_RANKED(RANK_EVENTS, "events_mutex");
static event_entry* events GUARDED_BY(events_mutex);
static event_entry** lastevent GUARDED_BY(events_mutex) = &events;

static int64_t wall_clock() { return static_cast<int64_t>(time(nullptr)); }
int64_t (*events_now)() = wall_clock;

#define EVENT_MAX_AGE 3600

// The longest line kept: a share sentence holds two names of at most a few
// hundred bytes, each byte written as up to four.
#define EVENT_LINE_MAX 1024

// The ring of text lines: lines[(first + i) % EVENT_LINES_KEPT] for i below
// line_count, oldest first; each malloc'd, ending in a line end.
static char* lines[EVENT_LINES_KEPT] GUARDED_BY(events_mutex);
static size_t line_lengths[EVENT_LINES_KEPT] GUARDED_BY(events_mutex);
static size_t first_line GUARDED_BY(events_mutex);
static size_t line_count GUARDED_BY(events_mutex);
static uint64_t lines_made GUARDED_BY(events_mutex);

static const char* kind_of(int32_t type, char* scratch, size_t cap) {
  switch (type) {
    case 0: return "share-answer";
    case 1: return "share-in";
    case 2: return "stream-lost";
    case 3: return "stream-back";
    default: snprintf(scratch, cap, "type-%d", type); return scratch;
  }
}

size_t event_line(uint64_t number, int64_t time, const uint8_t* record, size_t len, char* out, size_t cap) {
  if (cap < 2) {
    if (cap) out[0] = '\0';
    return 0;
  }
  uint64_t id = 0;
  const char* kind = "record";
  char scratch[32];
  const uint8_t* text = record;
  size_t text_len = len;
  if (len >= 16) {
    int32_t type;
    uint32_t declared;
    memcpy(&id, record, 8);
    memcpy(&type, record + 8, 4);
    memcpy(&declared, record + 12, 4);
    kind = kind_of(type, scratch, sizeof scratch);
    text = record + 16;
    text_len = declared < len - 16 ? declared : len - 16;
  }
  char stamp[32] = "1970-01-01T00:00:00Z";
  time_t t = static_cast<time_t>(time);
  struct tm tm;
  if (gmtime_r(&t, &tm)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  int head = snprintf(out, cap, "%llu %s %s %llu", static_cast<unsigned long long>(number), stamp, kind,
                      static_cast<unsigned long long>(id));
  size_t n = head < 0 ? 0 : static_cast<size_t>(head);
  // Room is kept for the line end and the terminator.
  if (n + 2 > cap) n = cap >= 2 ? cap - 2 : 0;
  if (text_len > 0 && n + 3 <= cap) out[n++] = ' ';
  for (size_t i = 0; i < text_len; i++) {
    char piece[8];
    unsigned char c = text[i];
    if (c == '\\')
      snprintf(piece, sizeof piece, "\\\\");
    else if (c == '\n')
      snprintf(piece, sizeof piece, "\\n");
    else if (c == '\t')
      snprintf(piece, sizeof piece, "\\t");
    else if (c < 0x20 || c == 0x7f)
      snprintf(piece, sizeof piece, "\\x%02x", c);
    else
      snprintf(piece, sizeof piece, "%c", c);
    size_t k = strlen(piece);
    if (n + k + 2 > cap) break;
    memcpy(out + n, piece, k);
    n += k;
  }
  out[n++] = '\n';
  out[n] = '\0';
  return n;
}

// Keeps the line of a record just queued; the oldest goes when the ring is
// full.
static void keep_line(const event_entry* e) REQUIRES(events_mutex) {
  char line[EVENT_LINE_MAX];
  size_t n = event_line(++lines_made, e->time, e->bytes, e->length, line, sizeof line);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return;
  memcpy(copy, line, n + 1);
  if (line_count == EVENT_LINES_KEPT) {
    free(lines[first_line]);
    lines[first_line] = nullptr;
    first_line = (first_line + 1) % EVENT_LINES_KEPT;
    line_count--;
  }
  size_t at = (first_line + line_count) % EVENT_LINES_KEPT;
  lines[at] = copy;
  line_lengths[at] = n;
  line_count++;
}

// How many of the oldest lines are left out for the rest to fit cap bytes.
static size_t lines_left_out(size_t cap, size_t* total) REQUIRES(events_mutex) {
  size_t sum = 0;
  for (size_t i = 0; i < line_count; i++) sum += line_lengths[(first_line + i) % EVENT_LINES_KEPT];
  size_t skip = 0;
  while (sum > cap && skip < line_count) sum -= line_lengths[(first_line + skip++) % EVENT_LINES_KEPT];
  *total = sum;
  return skip;
}

size_t events_text_length(size_t cap) {
  size_t total;
  lines_left_out(cap, &total);
  return total;
}

void get_events_text(char* buf, size_t* len) {
  size_t cap = *len;
  tarn_lock_guard g(events_mutex);
  size_t total;
  size_t skip = lines_left_out(cap, &total);
  size_t at = 0;
  for (size_t i = skip; i < line_count; i++) {
    size_t k = (first_line + i) % EVENT_LINES_KEPT;
    memcpy(buf + at, lines[k], line_lengths[k]);
    at += line_lengths[k];
  }
  if (at < cap) buf[at] = '\0';
  *len = at;
}

uint64_t events_head_length() { return events ? events->length : 0; }

void event_writev(const event_piece* pieces, int32_t count) {
  uint64_t total = 0;
  for (int32_t i = 0; i < count; i++) total += pieces[i].len;
  event_entry* e = static_cast<event_entry*>(malloc(sizeof(event_entry) + total));
  if (!e) {
    debug(D_CRITICAL, "out of memory queueing an event of %lu bytes",
          static_cast<unsigned long>(total));
    return;
  }
  e->next = nullptr;
  e->data = e->bytes;
  e->length = total;
  uint8_t* at = e->bytes;
  for (int32_t i = 0; i < count; i++) {
    if (pieces[i].len) memcpy(at, pieces[i].data, pieces[i].len);
    at += pieces[i].len;
  }
  int64_t t = events_now();
  e->time = t;
  tarn_lock_guard g(events_mutex);
  keep_line(e);
  *lastevent = e;
  lastevent = &e->next;
  // The new entry is never older than t - 3600, so it ends the walk.
  while (events->time < t - EVENT_MAX_AGE) {
    event_entry* old = events;
    events = old->next;
    free(old);
  }
}

void get_events(char* buf, size_t* len) {
  size_t cap = *len;
  event_entry* e;
  {
    tarn_lock_guard g(events_mutex);
    e = events;
    if (!e) {
      *len = 0;
      return;
    }
    if (e->length > cap) {
      memcpy(buf, e->data, cap);
      e->data += cap;
      e->length -= cap;
      *len = cap;
      return;
    }
    events = e->next;
    if (!events) lastevent = &events;
  }
  // No longer reachable from the queue: copied without the lock.
  memcpy(buf, e->data, e->length);
  *len = e->length;
  free(e);
}

int set_events(const char*, size_t) { return -EINVAL; }
