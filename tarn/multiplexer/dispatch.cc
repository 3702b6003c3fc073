// Command dispatch on the data connections: each connection's task table,
// do_cmd with its waiting and callback forms, the wake cycle, the sender
// thread, the staged wait that every wait for the service goes through, and
// the mapping of service result codes to errno values.
//
// DESIGN. A task is registered under its connection's taskslock before its
// request is written under the connection's writelock, so a result can never
// arrive for an id nobody knows. The two locks are never held together here
// (the reconnection takes taskslock, then writelock). Ids come from one
// counter, so they are unique across connections. A waiting task lives in
// the frame of the do_cmd that waits for it, with its own mutex and
// condition:
//
//   registered --(receive thread / reconnection takes it)--> taken
//   taken --(result or none stored, delivered = 1, under t.mutex)--> delivered
//   registered --(do_cmd takes it back itself: send failed or gave up)--> gone
//
// Whoever takes a waiting task owns its delivery. Once the waiter has seen
// its task taken it must not leave the frame before `delivered` is set, so
// every way out of a wait that did not take the task back itself first
// waits for the delivery and frees the result it brought.
//
// Because a delivery is marked by `delivered`, set with the result under the
// waiter's mutex, the waiter need not hold that mutex before registering: it
// takes it only after the send, so a delivery never waits for a sender.
//
// A connection's `processing` counts every completion of its tasks that runs
// outside its table: the receive thread's, a reconnection's cancellations
// and the completions of failed sends queued for the sender thread. So
// "table empty and processing 0" under taskslock means that none of its
// completions is running; task_events makes the same hold across
// connections (tasks_idle).
//
// A completion never runs inside the call that sent its request: the
// caller may hold locks (indexlock, a file's) that the completion takes. A
// callback command that could not be sent is completed without a result on
// the connection's sender thread, or, when the connection's write failed or
// the connection is being replaced, left to the reconnection, which
// completes it once the new connection is up so that it can send again
// there.
//
// While a reconnection is under way (an attempt to connect and log in, or
// the pause before the next), a waiting command of an operation waits on
// the connection's attemptcond (the attempt holds none of the connection's
// locks) within the operation's bound, before it registers its task: it
// goes on on the new connection the moment it is up, and no other
// connection is touched.
//
// A waiter spins a short while before it sleeps: an answer that comes back
// within a round trip of the service is then taken without a thread
// wake-up, which costs more than the round trip itself on a loaded machine.
// Only waiting commands spin (namespace changes, logins): page fetches and
// writes complete through callbacks and never reach it.
//
// The wake cycle succeeds only through the receive thread's broadcast:
// wakegen counts the broadcasts, and a spurious wake-up of wakecond is waited
// through.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/binapi/result_codes.h"
#include "lib/log/log.h"
#include "tarn/multiplexer/internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/lock_order.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"

tarn_mutex calllock = TARN_MUTEX_RANKED(RANK_CALL, "calllock");

thread_local data_lane* current_lane = nullptr;

// Ids of tasks, unique across connections.
static std::atomic<uint64_t> next_task_id{1};
// Raised at every registration and at the end of every completion, so that a
// look at the connections one after another that saw none busy can tell
// whether something started meanwhile.
static std::atomic<uint64_t> task_events{0};

data_lane* const lanes = new data_lane[DATA_LANES_MAX];

// Numbers the records once, before any thread uses them.
static const bool lanes_numbered = [] {
  for (unsigned i = 0; i < DATA_LANES_MAX; i++) lanes[i].index = i;
  lanes[0].up = true;
  lanes[0].connected = true;
  return true;
}();

unsigned data_lanes_used() {
  // Fixed by the first look (fs_init), so that a lane once used stays.
  static const unsigned n = [] {
    uint64_t v = fs_settings.data_connections.load();
    return static_cast<unsigned>(v < 1 ? 1 : v > DATA_LANES_MAX ? DATA_LANES_MAX : v);
  }();
  return n;
}

data_lane* lane_for_read_only_open() {
  static std::atomic<unsigned> turn{0};
  unsigned n = data_lanes_used();
  // A connection being replaced would fail the open's first requests.
  for (unsigned k = 0; k < n; k++) {
    data_lane* l = &lanes[turn.fetch_add(1) % n];
    if (l->up.load() && l->connected.load()) return l;
  }
  return primary_lane;
}

static api_result sent_marker;
api_result* const DO_CMD_SENT = &sent_marker;

static const int SEND_ATTEMPTS = 4;
// One "id" plus the caller's parameters must fit the one-byte count.
static const size_t MAX_PARAMS = 255;

// The longest a wait sleeps before it looks at fs_ending again.
static const uint64_t ENDING_CHECK_MS = 100;

static bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int wake_cycle_on(data_lane* lane) {
  // Only a receive thread answers a wake; it cannot answer its own (a
  // callback whose re-send failed), so that wake fails at once.
  if (current_lane) return 0;
  tarn_lock_guard g(lane->wakelock);
  int fd = lane->wakefd.load();
  if (fd >= 0) {
    ssize_t n;
    do {
      n = write(fd, "w", 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe (non-blocking write end) already holds wakes enough.
  }
  // The wake succeeded when wakegen, the count of broadcasts, changed.
  uint64_t gen = lane->wakegen;
  timespec dl = deadline_after_ms(fs_settings.wake_wait_ms.load());
  while (lane->wakegen == gen) {
    if (fs_ending.load()) return 0;
    timespec slice = deadline_after_ms(ENDING_CHECK_MS);
    bool last = before(dl, slice);
    if (lane->wakecond.wait_until(lane->wakelock, last ? dl : slice) == ETIMEDOUT && last)
      return lane->wakegen != gen;
  }
  return 1;
}

int wake_cycle() { return wake_cycle_on(primary_lane); }

void wake_broadcast(data_lane* lane) {
  tarn_lock_guard g(lane->wakelock);
  lane->wakegen++;
  lane->wakecond.broadcast();
}

bool wake_first_lane(void*) { return wake_cycle() != 0; }

// One stage: waits until ready, or until *end, which a wake-up that leaves
// it unready moves to ms from then (no end when !limited). Whether ready
// holds. It sleeps in slices so that a daemon told to end is not held by it.
static bool wait_stage(tarn_mutex& mu, tarn_cond& cv, wait_ready_fn ready, void* arg, timespec* end,
                       uint64_t ms, bool limited) REQUIRES(mu) {
  while (!ready(arg)) {
    if (fs_ending.load()) return false;
    timespec slice = deadline_after_ms(ENDING_CHECK_MS);
    bool last = limited && before(*end, slice);
    if (cv.wait_until(mu, last ? *end : slice) == ETIMEDOUT) {
      if (last) return ready(arg);
      continue;
    }
    // Something moved: the stage's time starts afresh.
    *end = deadline_after_ms(ms);
  }
  return true;
}

// ---- The bound of one operation ------------------------------------------------
//
// The clock of the operation the calling thread serves: every wait for the
// service within it (a command's answer, the wait for a reconnection, a
// page, write credit, the answers a flush waits for) runs on it, so that an
// operation that waits several times one after another is bound as one
// wait is. A thread outside an operation starts a clock afresh for each
// wait.
enum op_phase : uint8_t {
  OP_FIRST,    // up to stage_end, then the wake
  OP_LAST,     // the wake was answered: up to stage_end (none when !limited)
  OP_GAVE_UP,  // a wait has failed: later ones only look
};

struct op_clock {
  bool on = false;
  op_phase phase = OP_FIRST;
  bool limited = true;
  timespec stage_end{};
};

static thread_local op_clock op_now;

static op_clock fresh_clock() {
  op_clock c;
  c.on = true;
  c.stage_end = deadline_after_ms(fs_settings.first_wait_ms.load());
  return c;
}

static uint64_t last_stage_ms(bool* limited) {
  uint64_t limit = fs_settings.timeout.load();
  *limited = limit != 0;
  return limit > UINT64_MAX / 1000 ? UINT64_MAX : limit * 1000;
}

void operation_begin() { op_now = fresh_clock(); }

void operation_end() { op_now.on = false; }

// Until when a command of the calling operation waits for its connection
// to come back (false: no operation, it does not wait). In the first stage
// that is the stage's end plus the wake's time, the moment the wake it
// would have run gives up; after an answered wake, the last stage's end.
static bool connection_wait_end(timespec* end) {
  if (!op_now.on) return false;
  switch (op_now.phase) {
    case OP_FIRST: {
      uint64_t wake = fs_settings.wake_wait_ms.load();
      *end = op_now.stage_end;
      end->tv_sec += static_cast<time_t>(wake / 1000);
      end->tv_nsec += static_cast<long>(wake % 1000) * 1000000;
      if (end->tv_nsec >= 1000000000) {
        end->tv_sec++;
        end->tv_nsec -= 1000000000;
      }
      return true;
    }
    case OP_LAST:
      *end = op_now.limited ? op_now.stage_end : timespec{INT64_MAX / 2, 0};
      return true;
    case OP_GAVE_UP:
      *end = deadline_after_ms(0);
      return true;
  }
  return false;
}

bool tasks_idle() {
  uint64_t before_look = task_events.load();
  for (unsigned i = 0; i < DATA_LANES_MAX; i++) {
    data_lane* lane = &lanes[i];
    tarn_lock_guard g(lane->taskslock);
    if (!lane->tasks.empty() || lane->processing != 0) return false;
  }
  return task_events.load() == before_look;
}

bool wait_tasks_done(uint64_t ms) {
  timespec end = deadline_after_ms(ms);
  for (;;) {
    if (tasks_idle()) return true;
    timespec now = deadline_after_ms(0);
    if (!before(now, end)) return false;
    sleep_ms(5);
  }
}

bool wait_in_stages(tarn_mutex& mu, tarn_cond& cv, wait_ready_fn ready, wait_wake_fn wake,
                    void* arg) {
  op_clock own;
  op_clock* c = &op_now;
  if (!c->on) {
    own = fresh_clock();
    c = &own;
  }
  if (c->phase == OP_FIRST) {
    if (wait_stage(mu, cv, ready, arg, &c->stage_end, fs_settings.first_wait_ms.load(), true))
      return true;
    mu.unlock();
    bool answered = wake(arg);
    mu.lock();
    if (!answered) {
      if (ready(arg)) return true;
      c->phase = OP_GAVE_UP;
      return false;
    }
    c->phase = OP_LAST;
    c->stage_end = deadline_after_ms(last_stage_ms(&c->limited));
  }
  if (c->phase == OP_LAST) {
    bool limited;
    uint64_t ms = last_stage_ms(&limited);
    if (wait_stage(mu, cv, ready, arg, &c->stage_end, ms, c->limited)) return true;
    c->phase = OP_GAVE_UP;
    return false;
  }
  return ready(arg);
}

// Adds t to lane's table under the next id; the caller holds taskslock.
static uint64_t add_task_locked(task* t, data_lane* lane) REQUIRES(lane->taskslock) {
  uint64_t id = next_task_id.fetch_add(1, std::memory_order_relaxed);
  t->id = id;
  t->lane = lane;
  lane->tasks.emplace(id, t);
  task_events.fetch_add(1, std::memory_order_relaxed);
  mount_status.requests_in_flight++;
  return id;
}

// Registers t on lane and returns its id. A callback task may be taken and
// freed by a reconnection as soon as taskslock is released, so its id is
// read here. With a guard, the task stands for that generation: a send
// finds it gone once the lane is on another.
static uint64_t register_task(task* t, data_lane* lane, uint64_t guard, uint64_t* gen)
    EXCLUDES(lane->taskslock) {
  tarn_lock_guard g(lane->taskslock);
  *gen = guard != NO_GUARD ? guard : lane->cancel_generation.load();
  return add_task_locked(t, lane);
}

// Takes t back if it is still registered (this very record with this id).
// False when the receive thread or a reconnection has taken it. The id is
// passed apart: a callback task that was taken may already be freed, and its
// address reused by a newer task. With `count`, a task found is counted in
// processing for the completion its caller has run next.
static bool unregister_task(data_lane* lane, task* t, uint64_t id, bool count = false)
    EXCLUDES(lane->taskslock) {
  tarn_lock_guard g(lane->taskslock);
  auto it = lane->tasks.find(id);
  if (it == lane->tasks.end() || it->second != t) return false;
  lane->tasks.erase(it);
  mount_status.requests_in_flight--;
  if (count) lane->processing++;
  return true;
}

void task_completion_done(data_lane* lane) {
  tarn_lock_guard g(lane->taskslock);
  lane->processing--;
  task_events.fetch_add(1, std::memory_order_relaxed);
}

// ---- The sender thread ------------------------------------------------------

static void* sender_thread(void* arg) {
  data_lane* lane = static_cast<data_lane*>(arg);
  lane->senderlock.lock();
  for (;;) {
    while (!lane->sender_head) {
      lane->sender_idle = true;
      lane->sendercond.wait(lane->senderlock);
      lane->sender_idle = false;
    }
    sender_job* job = lane->sender_head;
    lane->sender_head = job->next;
    if (!lane->sender_head) lane->sender_last = nullptr;
    lane->senderlock.unlock();
    job->next = nullptr;
    job->run(job->arg);
    lane->senderlock.lock();
  }
  return nullptr;
}

void run_on_sender(data_lane* lane, sender_job* job, bool first) {
  {
    tarn_lock_guard g(lane->senderlock);
    if (!lane->sender_started) lane->sender_started = tarn_start_detached(sender_thread, lane) == 0;
    if (lane->sender_started) {
      if (first) {
        job->next = lane->sender_head;
        lane->sender_head = job;
        if (!lane->sender_last) lane->sender_last = job;
      } else {
        job->next = nullptr;
        if (lane->sender_last)
          lane->sender_last->next = job;
        else
          lane->sender_head = job;
        lane->sender_last = job;
      }
      if (lane->sender_idle) lane->sendercond.signal();  // a thread at work finds it anyway
      return;
    }
  }
  job->run(job->arg);
}

void run_off_receive_thread(data_lane* lane, sender_job* job, void (*fn)(void*), void* arg,
                            bool first) {
  if (!current_lane) {
    fn(arg);
    return;
  }
  job->run = fn;
  job->arg = arg;
  run_on_sender(lane, job, first);
}

// A callback task taken back after a failed send: its completion, without
// a result, runs on the sender thread (counted in processing until then).
static void complete_unsent(void* arg_task) {
  task* t = static_cast<task*>(arg_task);
  data_lane* lane = t->lane;
  task_callback cb = t->callback;
  void* arg = t->arg;
  free(t);
  cb(arg, nullptr);
  task_completion_done(lane);
}

// ---- Sending --------------------------------------------------------------

// Writes the request with "id" first, then the payload, under one hold of
// writelock, with up to four attempts each followed by the wake cycle.
//
// writelock is let go during the wake cycle of a failed attempt: the receive
// thread needs it to probe the connection and to replace it, so a sender that
// kept it would wait out the whole wake for nothing and hold up every other
// sender and the reconnection behind it.
//
// `gen` is cancel_generation when the task was registered. Once a
// reconnection has taken the connection's tasks since then, the task is
// gone: its completion has run or is running and may have released the
// caller's payload, so nothing more is written for it. While writelock is
// held no reconnection can take them.
//
// A write that failed leaves no doubt that the connection is broken (it
// takes no more bytes, see lib/binapi). A callback task then need not wait
// for a wake to learn it (`park`): it stays registered, the receive thread
// is asked to reconnect, and the reconnection runs its callback without a
// result, which sends it again on the new connection (SEND_PARKED). This
// matters because its sender may hold indexlock (the relative descriptor,
// a "file_open"): a wake waited for under it holds up every other sender of
// a "file_open".
enum send_outcome { SEND_OK, SEND_SKIPPED, SEND_FAILED, SEND_PARKED };

// Asks the lane's receive thread to replace the connection, without waiting.
static void ask_reconnect(data_lane* lane) {
  lane->need_reconnect = 1;
  int fd = lane->wakefd.load();
  if (fd < 0) return;
  ssize_t n;
  do {
    n = write(fd, "w", 1);
  } while (n < 0 && errno == EINTR);
}

// Waits while lane has no connection to send on: while a reconnection is
// trying to connect and log in, so that the request goes out on the
// connection it makes, and, for a command of an operation, also between
// its attempts, within the operation's bound. Not on the lane's own receive
// thread, which is the one trying, nor while the mount ends (no
// reconnection is coming).
static void wait_for_connection(data_lane* lane) REQUIRES(lane->writelock) {
  if (current_lane == lane) return;
  timespec end{};
  bool bounded = connection_wait_end(&end);
  for (;;) {
    if (fs_ending.load()) return;
    api_socket* s = lane->sock.load();
    bool between = !lane->attempting && (!s || s->fd < 0);
    if (!lane->attempting && !between) return;
    // Outside an operation only an attempt is waited for (it is bounded).
    if (!bounded && between) return;
    timespec slice = deadline_after_ms(ENDING_CHECK_MS);
    bool last = bounded && before(end, slice);
    if (lane->attemptcond.wait_until(lane->writelock, last ? end : slice) == ETIMEDOUT && last) {
      // The operation's bound is spent: its later waits only look.
      op_now.phase = OP_GAVE_UP;
      return;
    }
  }
}

bool await_connection(data_lane* lane) {
  if (lane->connected.load()) return true;  // logged in and not being replaced
  tarn_lock_guard g(lane->writelock);
  wait_for_connection(lane);
  api_socket* s = lane->sock.load();
  return !lane->attempting && s && s->fd >= 0;
}

static send_outcome send_request(data_lane* lane, const char* cmd, size_t cmdlen, const void* data,
                                 size_t datalen, uint64_t id, uint64_t gen, const api_param* params,
                                 size_t paramcnt, bool park) EXCLUDES(lane->taskslock) {
  api_param all[MAX_PARAMS];
  if (paramcnt + 1 > MAX_PARAMS) return SEND_SKIPPED;
  all[0] = P_NUM("id", id);
  for (size_t i = 0; i < paramcnt; i++) all[i + 1] = params[i];

  tarn_lock_guard g(lane->writelock);
  for (int attempt = 1; attempt <= SEND_ATTEMPTS; attempt++) {
    if (!park) wait_for_connection(lane);
    if (lane->cancel_generation.load() != gen) return SEND_SKIPPED;
    api_socket* s = lane->sock.load();
    // No connection (a reconnection is trying, or waits to try again): a
    // callback task stays registered, and the reconnection completes it
    // without a result once it has a connection, with its tries intact (it
    // takes the lane's tasks under writelock, held here), so its sender
    // returns at once. A mount that ends has no reconnection coming; it is
    // marked so before its last hand-over.
    if (park && current_lane != lane && (lane->attempting || !s || s->fd < 0) && !mount_ending())
      return SEND_PARKED;
    if (do_send_command(s, cmd, cmdlen, all, paramcnt + 1, datalen ? datalen : API_NO_PAYLOAD,
                        0)) {
      if (datalen && writeall(s, data, datalen) != 0) {
        debug_as("do_cmd", D_WARNING, "Do-cmd - writeall failed for command %.*s", (int)cmdlen, cmd);
        if (!park) return SEND_FAILED;
        ask_reconnect(lane);
        return SEND_PARKED;
      }
      return SEND_OK;
    }
    // A connection without a descriptor is the placeholder of a reconnection
    // that waits to retry: no wake can be answered before it has a new
    // connection (waited for above as long as the operation may), so fail.
    bool woken = false;
    if (park && s->fd >= 0 && s->write_failed.load()) {
      ask_reconnect(lane);
      return SEND_PARKED;
    }
    if (s->fd >= 0) {
      lane->writelock.unlock();
      woken = wake_cycle_on(lane);
      lane->writelock.lock();
    }
    if (!woken) {
      debug_as("do_cmd", D_WARNING, "Do-cmd - failed to send data for command %.*s - reconnecting %d",
               (int)cmdlen, cmd, attempt);
      return SEND_FAILED;
    }
  }
  return SEND_FAILED;
}

// A waiting command's wait: its task, and the command and id for the log.
struct command_wait {
  task* t;
  const char* cmd;
  size_t cmdlen;
  uint64_t id;
  data_lane* lane;
};

static bool task_delivered(void* arg) { return static_cast<command_wait*>(arg)->t->delivered.load(); }

// How long a waiter spins for its answer before it sleeps on its condition.
static const int64_t ANSWER_SPIN_NS = 200 * 1000;

static int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until t is delivered or ANSWER_SPIN_NS have passed; whether it was.
// The result itself is read under the waiter's lock afterwards. Every 64
// looks it yields the processor: a thread woken onto this one (the
// service's, when it runs on the same machine, or the receive thread) would
// otherwise wait for the whole spin before it could bring the answer.
static bool spin_for_delivery(const task* t) {
  int64_t end = monotonic_ns() + ANSWER_SPIN_NS;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (t->delivered.load(std::memory_order_acquire)) return true;
      cpu_relax();
    }
    if (monotonic_ns() >= end) return t->delivered.load(std::memory_order_acquire);
    sched_yield();
  }
}

// Never makes the receive thread wait for the waiter's lock: runs without it.
static bool wake_for_command(void* arg) {
  command_wait* w = static_cast<command_wait*>(arg);
  debug_as("do_cmd", D_WARNING, "##### Do-cmd wait %.*s, %llu first timeout, try to wake", (int)w->cmdlen,
           w->cmd, (unsigned long long)w->id);
  return wake_cycle_on(w->lane);
}

// The waiter's way out when its task was taken by someone else: stay until
// the delivery has happened, then drop what it brought.
static void await_and_drop_delivery(task* t, tarn_mutex& mu) REQUIRES(mu) {
  while (!t->delivered) t->cond->wait(mu);
  api_free_result(t->result);
  t->result = nullptr;
}

static void release_if(tarn_mutex* m) NO_THREAD_SAFETY_ANALYSIS {
  if (m) m->unlock();
}

// The waiting form. `release`, when given, is held on entry and released
// once the request is on the wire (or the send failed).
static api_result* do_cmd_wait(data_lane* lane, uint64_t guard, const char* cmd, size_t cmdlen,
                               const void* data, size_t datalen, const api_param* params,
                               size_t paramcnt, tarn_mutex* release, uint64_t* result_gen)
    EXCLUDES(lane->taskslock) {
  tarn_mutex mu;
  tarn_cond cv;
  tarn_mutex_init(&mu, false);
  tarn_cond_init(&cv);
  task t{};
  t.kind = TASK_WAITING;
  t.mutex = &mu;
  t.cond = &cv;
  t.result = nullptr;
  t.delivered = 0;

  // A connection being replaced is waited for before the task is
  // registered: the reconnection cancels every task it finds registered.
  if (guard == NO_GUARD) await_connection(lane);
  uint64_t gen;
  uint64_t id = register_task(&t, lane, guard, &gen);
  bool sent =
      send_request(lane, cmd, cmdlen, data, datalen, id, gen, params, paramcnt, false) == SEND_OK;
  release_if(release);
  if (sent) spin_for_delivery(&t);
  // A delivery made meanwhile is kept in `delivered`.
  mu.lock();

  api_result* res = nullptr;
  if (!sent) {
    mu.unlock();
    bool mine = unregister_task(lane, &t, id);
    mu.lock();
    // A reconnection may have taken the task between the send and here; its
    // delivery to this frame must happen before the frame goes away.
    if (!mine) await_and_drop_delivery(&t, mu);
    goto out;
  }

  {
    command_wait w{&t, cmd, cmdlen, id, lane};
    if (wait_in_stages(mu, cv, task_delivered, wake_for_command, &w)) {
      res = t.result;
      if (result_gen) *result_gen = t.result_gen;
      goto out;
    }
  }

  // Give up.
  mu.unlock();
  {
    bool mine = unregister_task(lane, &t, id);
    mu.lock();
    if (mine) {
      debug_as("do_cmd", D_WARNING, "##### Do-cmd %.*s, %llu second timeout, task removed", (int)cmdlen, cmd,
               (unsigned long long)id);
    } else {
      debug_as("do_cmd", D_WARNING, "##### Do-cmd %.*s, %llu second timeout, task not", (int)cmdlen, cmd,
               (unsigned long long)id);
      await_and_drop_delivery(&t, mu);
    }
  }

out:
  mu.unlock();
  tarn_cond_destroy(&cv);
  tarn_mutex_destroy(&mu);
  return res;
}

uint64_t lane_generation(const data_lane* lane) { return lane->cancel_generation.load(); }

uint64_t connection_generation() {
  return lane_generation(current_lane ? current_lane : primary_lane);
}

// The callback form; with a guard, the request goes out only while the
// lane's connection is still of that generation.
static api_result* do_cmd_callback(data_lane* lane, uint64_t guard, const char* cmd, size_t cmdlen,
                                   const void* data, size_t datalen, const api_param* params,
                                   size_t paramcnt, task_callback cb, void* arg) {
  task* t = static_cast<task*>(calloc(1, sizeof(task)));
  if (!t) {
    // Not even a record to queue: the caller's thread completes it.
    cb(arg, nullptr);
    return nullptr;
  }
  t->kind = TASK_CALLBACK;
  t->callback = cb;
  t->arg = arg;
  uint64_t gen;
  // send_request skips a task whose generation has passed.
  uint64_t id = register_task(t, lane, guard, &gen);
  send_outcome out = send_request(lane, cmd, cmdlen, data, datalen, id, gen, params, paramcnt, true);
  if (out == SEND_OK) return DO_CMD_SENT;
  if (out == SEND_PARKED) return nullptr;  // its callback runs at the reconnection
  if (out == SEND_FAILED && current_lane == lane && !mount_ending()) {
    // A completion's re-send on a broken connection. Only this thread can
    // replace the connection, and it does so as soon as the running
    // completion returns; completed now, the callback would only re-send on
    // the same dead connection until its tries are used up. So the task
    // stays registered and the reconnection cancels it, with the new
    // connection up. (An ending mount has no reconnection coming.)
    lane->need_reconnect = 1;
    return nullptr;
  }
  // Not sent. Unless someone else took the task (and will run the callback),
  // the sender thread completes it.
  if (unregister_task(lane, t, id, true)) {
    t->unsent.run = complete_unsent;
    t->unsent.arg = t;
    run_on_sender(lane, &t->unsent, false);
  }
  return nullptr;
}

api_result* do_cmd(const char* cmd, size_t cmdlen, const void* data, size_t datalen,
                   const api_param* params, size_t paramcnt, task_callback cb, void* arg) {
  return do_cmd_on(primary_lane, NO_GUARD, cmd, cmdlen, data, datalen, params, paramcnt, cb, arg);
}

api_result* do_cmd_on(data_lane* lane, uint64_t guard, const char* cmd, size_t cmdlen,
                      const void* data, size_t datalen, const api_param* params, size_t paramcnt,
                      task_callback cb, void* arg) {
  if (!cb)
    return do_cmd_wait(lane, guard, cmd, cmdlen, data, datalen, params, paramcnt, nullptr, nullptr);
  return do_cmd_callback(lane, guard, cmd, cmdlen, data, datalen, params, paramcnt, cb, arg);
}

bool send_untracked_on(data_lane* lane, uint64_t gen, const char* cmd, size_t cmdlen,
                       const api_param* params, size_t paramcnt) {
  // A reconnection raises the generation while it holds writelock.
  tarn_lock_guard w(lane->writelock);
  if (lane->cancel_generation.load() != gen) return false;
  return do_send_command(lane->sock.load(), cmd, cmdlen, params, paramcnt, API_NO_PAYLOAD, 0) !=
         nullptr;
}

// The analysis cannot follow `release` through the shared waiting form.
api_result* do_cmd_release_after_send(const char* cmd, size_t cmdlen, const api_param* params,
                                      size_t paramcnt, tarn_mutex* release, uint64_t* gen)
    NO_THREAD_SAFETY_ANALYSIS {
  return do_cmd_wait(primary_lane, NO_GUARD, cmd, cmdlen, nullptr, 0, params, paramcnt, release, gen);
}

// A callback task for cb with arg, to be completed first by the
// reconnection; none when out of memory.
static task* new_deferred(task_callback cb, void* arg) {
  task* t = static_cast<task*>(calloc(1, sizeof(task)));
  if (!t) return nullptr;
  t->kind = TASK_CALLBACK;
  t->callback = cb;
  t->arg = arg;
  t->first = true;
  return t;
}

void defer_to_reconnection(task_callback cb, void* arg) {
  // An ending mount has no reconnection coming: the completion runs now,
  // without a result, and its tries run out on failed sends.
  if (mount_ending()) {
    cb(arg, nullptr);
    return;
  }
  task* t = new_deferred(cb, arg);
  if (!t) {
    cb(arg, nullptr);  // its re-send stays registered for the reconnection
    return;
  }
  data_lane* lane = current_lane ? current_lane : primary_lane;
  tarn_lock_guard g(lane->taskslock);
  add_task_locked(t, lane);
}

bool defer_until_reconnected(data_lane* lane, task_callback cb, void* arg) {
  if (mount_ending()) return false;  // no reconnection is coming
  task* t = new_deferred(cb, arg);
  if (!t) return false;
  tarn_lock_guard g(lane->taskslock);
  // The placeholder stands in only while a reconnection waits to retry, and
  // that reconnection takes the lane's tasks, under taskslock, once it has
  // its new connection: a task added now is completed then.
  api_socket* s = lane->sock.load();
  if (!s || s->fd >= 0) {
    free(t);
    return false;
  }
  add_task_locked(t, lane);
  return true;
}

int convert_error(uint64_t code) {
  // Indexed from RC_BAD_NAME on, one entry per code up to RC_BAD_PATH.
  static const int map[] = {ENAMETOOLONG, ENOENT, EACCES, EEXIST, ENOENT,
                            ENOTEMPTY,    EBUSY,  ENOSPC, ENOENT, ENOENT};
  static_assert(sizeof map / sizeof map[0] == RC_BAD_PATH - RC_BAD_NAME + 1);
  if (code >= RC_BAD_NAME && code <= RC_BAD_PATH) return -map[code - RC_BAD_NAME];
  // The service could not store the change: an I/O failure, not a refusal.
  if (code == RC_STORAGE_FAILED) return -EIO;
  // The service's limit of descriptors (per connection, per address or in
  // all) stands where the process's own would: "too many open files".
  if (code == RC_LIMIT) return -EMFILE;
  // A folder moved below itself: the rename(2) answer for that move.
  if (code == RC_INTO_ITSELF) return -EINVAL;
  return -EACCES;
}
