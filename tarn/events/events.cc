// The events queue behind the file "events" of the settings folder: records
// of share notifications and of the change stream's connection, oldest
// first, each taken off by one open of the file (4096 bytes at a time), and
// dropped when an hour older than a newly queued record.
//
// events_mutex guards the queue and every queued entry's data and length.
// It is a leaf lock; event_writev runs under treelock, so treelock comes
// first. The "events" file's size, the head record's length, is read by the
// settings folder under it.
#include <cerrno>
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
