// The events queue behind the file "events" of the settings folder: event
// records (share notifications, loss and return of the change-stream
// connection) queued by the tree mirror, oldest first, each taken off by one
// open of the file; and, apart from it, the latest events as lines of text
// behind "events.txt", which reading never takes away. events_mutex guards
// both; it is a leaf lock, taken after treelock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/sync/sync.h"

struct event_piece {
  const void* data;
  size_t len;
};
struct event_entry {
  event_entry* next;
  uint8_t* data;
  uint64_t length;
  int64_t time;
  uint8_t bytes[];
};

extern tarn_mutex events_mutex;
void event_writev(const event_piece* pieces, int32_t count);
void get_events(char* buf, size_t* len);
// Bytes of the oldest record not yet delivered (0 for an empty queue).
uint64_t events_head_length() REQUIRES(events_mutex);
// The clock of the queue's expiry, seconds since the epoch; time() unless a
// test sets it before any record is queued.
extern int64_t (*events_now)();
int set_events(const char* text, size_t len);

// The latest events (at most EVENT_LINES_KEPT, the newest that fit the
// capacity), oldest first, one line each:
//   NUMBER TIME KIND ID[ TEXT]
// NUMBER counts the events of this mount from 1; TIME is when it was queued,
// 2024-05-01T12:00:00Z (UTC); KIND is share-answer (type 0), share-in (1),
// stream-lost (2), stream-back (3), type-N for another type, or record for
// bytes too short for a record; ID is the event id; TEXT is the record's
// text, with backslash, control bytes and DEL written as \\, \n, \t, \xHH,
// so that a name never makes a second line or reaches a terminal as a
// control sequence. The getter contract of the settings folder (capacity in,
// length out; the text always fits). Takes nothing off either list.
#define EVENT_LINES_KEPT 100
void get_events_text(char* buf, size_t* len) EXCLUDES(events_mutex);
// Bytes get_events_text would give with a capacity of cap.
size_t events_text_length(size_t cap) REQUIRES(events_mutex);
// One event's line (ending in a line end) into out (cap bytes, always
// terminated; a long text is cut); its length. Exposed for tests.
size_t event_line(uint64_t number, int64_t time, const uint8_t* record, size_t len, char* out, size_t cap);
