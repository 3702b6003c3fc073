// The status view: the counters every subsystem moves and the text the
// settings folder's "status" file shows, one "name: value" line each. The
// first sixteen names are fixed for scripts; more lines follow them.
#include "tarn/status/status.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/version/version.h"
#include "tarn/state/state.h"


// Static storage zeroes the three text fields, so account, server and mountpoint read as "" until
// they are set.
status_counters mount_status;

// A null text becomes "". The copy is a plain byte write with no lock, so it has to be done before
// another thread can call status_text.
void status_set_text(char* field, size_t cap, const char* text) {
  snprintf(field, cap, "%s", text ? text : "");
}

// Takes a plain int, as the atomics hold one; a value outside the three states gives "unknown".
static const char* stream_state(int s) {
  switch (s) {
    case STREAM_UP: return "up";
    case STREAM_RECONNECTING: return "reconnecting";
    case STREAM_REPLAYING: return "replaying";
  }
  return "unknown";
}

// "2024-05-01T12:00:00Z", or "never" for 0.
static void format_time(int64_t t, char* out, size_t cap) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  // When strftime returns 0 the buffer's contents are unspecified, so "never" is written over
  // them. The same word covers a time gmtime_r cannot convert.
  if (t == 0 || !gmtime_r(&tt, &tm) || strftime(out, cap, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(out, cap, "never");
}

size_t status_text(char* text, size_t cap) {
  const status_counters& s = mount_status;
  // Each figure is loaded once, so the test and the subtraction below use the same values, but the
  // two loads are not one snapshot. With total 100 and free 30 the view shows 70 used; a free
  // count at or above total shows 0 instead of wrapping.
  uint64_t total = s.cache_pages_total.load();
  uint64_t free_pages = s.cache_pages_free.load();
  int64_t in_flight = s.requests_in_flight.load();
  char last[40];
  format_time(s.last_change_answer.load(), last, sizeof last);
  // Arguments must follow the order of the format's lines. The sixteen fixed names end at
  // last_change_answer, so a new line belongs after that.
  int n = snprintf(text, cap,
                   "account: %s\n"
                   "server: %s\n"
                   "tls: %s\n"
                   "connection: %s\n"
                   "change_stream: %s\n"
                   "reconnections: %" PRIu64 "\n"
                   "requests_in_flight: %" PRId64 "\n"
                   "bytes_read: %" PRIu64 "\n"
                   "bytes_written: %" PRIu64 "\n"
                   "cache_pages_used: %" PRIu64 "\n"
                   "cache_pages_total: %" PRIu64 "\n"
                   "cache_hits: %" PRIu64 "\n"
                   "cache_misses: %" PRIu64 "\n"
                   "unacked_write_bytes: %" PRIu64 "\n"
                   "diffid: %" PRIu64 "\n"
                   "last_change_answer: %s\n"
                   "mountpoint: %s\n"
                   "pid: %ld\n"
                   "version: %s\n"
                   "open_handles: %" PRId64 "\n",
                   s.account, s.server, fs_settings.use_ssl.load() ? "yes" : "no",
                   stream_state(s.connection.load()), stream_state(s.change_stream.load()),
                   s.reconnections.load(), in_flight > 0 ? in_flight : 0, s.bytes_read.load(),
                   s.bytes_written.load(), free_pages < total ? total - free_pages : 0, total,
                   s.cache_hits.load(), s.cache_misses.load(), s.unacked_write_bytes.load(),
                   s.diffid.load(), last, s.mountpoint, static_cast<long>(getpid()), TARN_VERSION,
                   s.open_handles.load());
  size_t have = n < 0 ? 0 : static_cast<size_t>(n);
  // snprintf returns the length the whole text needed, not what was stored: with cap 512 and 600
  // needed, 511 is returned. Testing cap for 0 first keeps cap - 1 from wrapping.
  return cap == 0 ? 0 : have < cap ? have : cap - 1;
}
