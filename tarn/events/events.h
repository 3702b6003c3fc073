// The events queue behind the file "events" of the settings folder: event
// records (share notifications, loss and return of the change-stream
// connection) queued by the tree mirror, oldest first, each taken off by one
// open of the file. events_mutex guards the queue; it is a leaf lock, taken
// after treelock.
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
