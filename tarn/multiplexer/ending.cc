// Ending the mount on a fault the daemon cannot go on from: a login that the
// service refuses on a reconnection, a thread that cannot run. The status is
// kept for the daemon's exit, and the way the FUSE session ends is set by
// fs_init; this file owns neither the session nor the threads that call it.
//
// DESIGN. A thread of the daemon's own that called exit() would end the
// process under a mount that stays, answering "Transport endpoint is not
// connected" until someone unmounts it by hand. Ending through the session
// instead lets the FUSE loop return and unmount, and main return the status.
// The calling thread holds no lock of the daemon's and stops where it is:
// every other thread goes on as the session ends (their requests fail at
// once, sock being the placeholder).
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"

static std::atomic<session_end_fn> session_end{nullptr};
static std::atomic<int> end_status{-1};

void set_session_end(session_end_fn fn) { session_end = fn; }

int mount_end_status() { return end_status.load(); }

bool mount_ending() { return end_status.load() >= 0; }

void mark_mount_end(int status) {
  int none = -1;
  end_status.compare_exchange_strong(none, status);
  // Nothing waits any more for a service the mount is leaving.
  fs_ending.store(1);
}

void end_mount(int status) {
  mark_mount_end(status);
  session_end_fn end = session_end.load();
  // No session yet (the start, or a test): no mount to leave behind.
  if (!end) exit(end_status.load());
  if (end()) return;
  for (;;) pause();
}
