// What the parts of the multiplexer share among themselves and with its
// tests: the wake broadcast, the mark of the receive thread and the end of
// a counted completion.
#pragma once

#include <atomic>
#include <cstdint>

struct data_lane;

// The lane of the receive thread that runs the calling thread (none on the
// others): a wake cycle started there could never be answered, so it fails
// at once.
extern thread_local data_lane* current_lane;

// Ends every wake cycle of the lane in progress as a success.
void wake_broadcast(data_lane* lane);

// A completion counted in the lane's `processing` has finished.
void task_completion_done(data_lane* lane);
