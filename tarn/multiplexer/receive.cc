// The receive thread: the only reader of its data connection. It routes each
// result to its task by "id", runs completion callbacks, answers wake
// messages with a "nop" probe, and replaces a broken or stalled connection
// with a new logged-in one, cancelling the connection's pending tasks. Also
// connect_and_login, the one way every connection of the daemon is made.
//
// DESIGN. The thread waits on {wake pipe, socket}; a wake message wins when
// both are readable. A taken task is counted in its connection's processing
// until its completion has finished, so that "table empty and processing 0"
// under taskslock means no completion is running. No multiplexer lock is
// held while a callback or a hand-over runs.
//
// A result that announces a payload ("data" of type data) is read by its
// callback. No other receiver reads payloads, so for a waiting task, for an
// unknown id and for a result without an id this thread reads and discards
// the payload itself (with the same 15-second pause limit) before it goes on:
// the stream stays in step and nothing ever waits for a waiter to consume it.
//
// Cancelled tasks are counted in processing from the moment the
// reconnection takes them until each one's completion has run, like the
// tasks this thread completes with a result.
//
// The reconnection connects and logs in holding no lock at all: it marks
// the connection `attempting`, and only the hand-over (the new socket in,
// the tasks out, the generation raised) takes the connection's own
// taskslock and writelock, for no longer than those few stores. No other
// connection's lock is ever taken, so a reconnection of one never delays
// another. Both steps are bounded (the client's connect limit,
// login_wait_secs for the login's answer), and between failed attempts the
// socket is the placeholder, on which every send fails. Meanwhile a waiting
// command of an operation of the mount waits on attemptcond for the new
// connection within the operation's bound (and goes on on it the moment it
// is up), one outside an operation waits for an attempt only, and a
// callback command is left to the reconnection: a service that is paused,
// or a network that is gone, holds no sender longer than its bound. The
// pauses between attempts grow (reconnect_backoff) until a connection has
// carried an answer to a task, and stay short while connects are refused.
//
// Every result is read with a limit on each pause: a peer that starts an
// answer and stops cannot keep this thread from its wake pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/log/log.h"
#include "tarn/multiplexer/internal.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/state/state.h"
#include "tarn/status/status.h"

static const uint64_t IDLE_POLL_MS = 1000;
static const unsigned long PAYLOAD_PAUSE_SEC = 15;

// A select time limit of ms milliseconds.
static timeval interval_ms(uint64_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  return tv;
}

// Stands in for a connection's socket while its reconnection waits to
// retry; one for all connections, made once (their reconnections run at
// once), and never freed, so a thread that loaded it a moment ago can still
// try (and fail) a send on it.
static api_socket* get_placeholder() {
  static api_socket* const placeholder = api_placeholder();
  return placeholder;
}

// The announced payload length of a result, or API_NO_PAYLOAD.
static uint64_t payload_length(const api_result* r) {
  const api_result* d = find_res_quiet(r, "data");
  return d && d->type == API_DATA ? d->value.num : API_NO_PAYLOAD;
}

// The lane whose connection the calling completion reads from.
static data_lane* reading_lane() { return current_lane ? current_lane : primary_lane; }

bool read_payload(void* buf, uint64_t len) {
  data_lane* lane = reading_lane();
  if (len > SIZE_MAX ||
      readall_timeout(lane->sock.load(), buf, static_cast<size_t>(len), PAYLOAD_PAUSE_SEC) < 0) {
    lane->need_reconnect = 1;
    lane->payload_left = 0;  // the stream position is lost anyway
    return false;
  }
  lane->payload_left = len < lane->payload_left ? lane->payload_left - len : 0;
  return true;
}

bool discard_payload(uint64_t len) {
  char buf[16384];
  while (len > 0) {
    size_t n = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
    if (!read_payload(buf, n)) return false;
    len -= n;
  }
  return true;
}

// Reads and drops the payload that result announces ("data" of type data),
// if any, for a result whose payload nobody takes: the stream stays in step.
// False when the read failed, as read_payload.
static bool drop_payload(const api_result* result) {
  uint64_t len = payload_length(result);
  if (len == API_NO_PAYLOAD) return true;
  debug(D_WARNING, "dropping a payload of %llu bytes that nobody reads", (unsigned long long)len);
  return discard_payload(len);
}

// Stores the result (none on cancellation) in a waiting task and signals its
// waiter. The task's frame may vanish as soon as its mutex is released.
static void deliver(task* t, api_result* r) {
  tarn_mutex* mu = t->mutex;
  tarn_cond* cv = t->cond;
  mu->lock();
  t->result = r;
  t->result_gen = t->lane->cancel_generation.load();
  t->delivered = 1;
  cv->signal();
  mu->unlock();
}

// Completes the cancelled tasks of lane in the order of `list` (those left
// to the reconnection first, then oldest first).
static void cancel_tasks(data_lane* lane, task* list) {
  debug_as("cancel_tasks", D_WARNING, "called");
  while (list) {
    task* t = list;
    list = t->next;
    debug_as("cancel_tasks", D_WARNING, "cancelling task %lu.", (unsigned long)t->id);
    if (t->kind == TASK_CALLBACK) {
      task_callback cb = t->callback;
      void* arg = t->arg;
      free(t);
      cb(arg, nullptr);
    } else {
      deliver(t, nullptr);
    }
    task_completion_done(lane);
  }
}

api_result* login_on(api_socket* s, unsigned wait_secs) {
  api_param p[1] = {P_STR("auth", auth, strlen(auth))};
  if (!do_send_command(s, API_CMD("userinfo"), p, 1, API_NO_PAYLOAD, 0)) return nullptr;
  if (wait_secs && hasdata(s) == 0) {
    timeval tv{static_cast<time_t>(wait_secs), 0};
    int fd = s->fd;
    if (ready_read(1, &fd, &tv) != 0) return nullptr;
  }
  return get_result_timeout(s, wait_secs);
}

unsigned login_wait_secs() {
  uint64_t secs = (fs_settings.stall_ms.load() + 999) / 1000;
  return secs == 0 ? 1 : secs > 3600 ? 3600 : static_cast<unsigned>(secs);
}

// A timed wait that nothing signals: on the daemon's clock, so that a test
// that moves the clock also moves the reconnection pauses.
void sleep_ms(uint64_t ms) {
  tarn_mutex mu;
  tarn_cond cv;
  tarn_mutex_init(&mu, false);
  tarn_cond_init(&cv);
  timespec end = deadline_after_ms(ms);
  mu.lock();
  while (cv.wait_until(mu, end) != ETIMEDOUT) {
  }
  mu.unlock();
  tarn_cond_destroy(&cv);
  tarn_mutex_destroy(&mu);
}

// Whether the calling thread's latest connect_and_login found nothing
// listening (its connect refused). Each backoff record belongs to one
// thread, which connects between its pauses, so this is the attempt the
// next pause follows.
static thread_local bool last_connect_refused = false;

uint64_t backoff_next_pause(reconnect_backoff* b) {
  uint64_t lo = fs_settings.reconnect_min_ms.load();
  uint64_t hi = fs_settings.reconnect_max_ms.load();
  if (lo == 0) lo = 1;
  if (hi < lo) hi = lo;
  // A refused connect is a service that restarts (or is not started yet):
  // it is back within seconds and answers the next attempts at once, so
  // they come soon. A network that drops packets keeps the long pauses.
  if (last_connect_refused && hi > REFUSED_PAUSE_MAX_MS) hi = std::max(lo, REFUSED_PAUSE_MAX_MS);
  uint64_t d = std::min(b->delay_ms, hi);
  b->delay_ms = d == 0 ? lo : d >= hi / 2 ? hi : d * 2;
  if (d == 0) return 0;
  if (b->seed == 0) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    b->seed = ((static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
               reinterpret_cast<uintptr_t>(b)) | 1;
  }
  // xorshift64: jitter needs no better randomness.
  b->seed ^= b->seed << 13;
  b->seed ^= b->seed >> 7;
  b->seed ^= b->seed << 17;
  uint64_t half = d / 2;
  return d - half + b->seed % (half + 1);
}

void backoff_reset(reconnect_backoff* b) { b->delay_ms = 0; }

bool login_accepted(const api_result* answer, const char* func) {
  const api_result* r = find_res_at(answer, "result", "tarn", func, __LINE__);
  return r && r->type == API_NUMBER && r->value.num == 0;
}

login_outcome connect_and_login(api_socket** out, const char* func) {
  *out = nullptr;
  api_socket* s = fs_settings.use_ssl.load() ? api_connect_ssl() : api_connect();
  last_connect_refused = !s && api_connect_refused();
  if (!s) return LOGIN_NO_CONNECT;
  api_result* r = login_on(s, login_wait_secs());
  if (!r) {
    api_close(s);
    return LOGIN_NO_ANSWER;
  }
  bool ok = login_accepted(r, func);
  api_free_result(r);
  if (!ok) {
    api_close(s);
    return LOGIN_REFUSED;
  }
  *out = s;
  return LOGIN_OK;
}

// Takes every task of lane out of its table, counting them in processing:
// a list, those left to the reconnection first, then oldest first.
static task* take_lane_tasks(data_lane* lane) REQUIRES(lane->taskslock) {
  std::vector<task*> all;
  all.reserve(lane->tasks.size());
  for (auto& e : lane->tasks) all.push_back(e.second);
  lane->tasks.clear();
  std::sort(all.begin(), all.end(), [](const task* x, const task* y) {
    if (x->first != y->first) return x->first;
    return x->id < y->id;
  });
  task* taken = nullptr;
  for (size_t i = all.size(); i-- > 0;) {
    all[i]->next = taken;
    taken = all[i];
  }
  lane->processing += static_cast<uint32_t>(all.size());
  mount_status.requests_in_flight -= all.size();
  return taken;
}

// Puts s in as lane's connection (the placeholder between attempts) and
// ends the attempt under way, if any. With `take`, the lane's tasks are
// taken out and its generation raised in the same hold of its locks.
static task* hand_over(data_lane* lane, api_socket* s, bool take) {
  tarn_lock_guard t(lane->taskslock);
  tarn_lock_guard w(lane->writelock);
  lane->sock = s;
  lane->attempting = false;
  lane->attemptcond.broadcast();
  if (!take) return nullptr;
  task* taken = take_lane_tasks(lane);
  lane->cancel_generation++;
  return taken;
}

static void set_attempting(data_lane* lane, bool on) {
  tarn_lock_guard w(lane->writelock);
  lane->attempting = on;
  if (!on) lane->attemptcond.broadcast();
}

// The reconnection of one lane (cancel_all_and_reconnect for the lane of
// the calling receive thread). Its log lines name cancel_all_and_reconnect,
// the step every lane's reconnection is.
static void reconnect_lane(data_lane* lane) {
  // A first connection of a lane is no reconnection.
  bool again = lane->up.load();
  if (again)
    debug_as("cancel_all_and_reconnect", D_WARNING, "cancel_all_and_reconnect");
  else
    debug(D_NOTICE, "connecting data connection %u", lane->index + 1);
  lane->connected = false;
  // The status view shows the first data connection.
  if (lane == primary_lane) mount_status.connection = STREAM_RECONNECTING;
  {
    // A sender that loaded the old socket a moment ago is done with it once
    // writelock is free; the placeholder is never freed.
    tarn_lock_guard w(lane->writelock);
    api_socket* old = lane->sock.load();
    lane->sock = get_placeholder();
    lane->attempting = true;
    if (old && old != get_placeholder()) api_close(old);
  }

  api_socket* s = nullptr;
  for (;;) {
    uint64_t delay = backoff_next_pause(&lane->backoff);
    if (delay) {
      // Senders meanwhile meet the placeholder: a command of an operation
      // waits for the connection within the operation's bound, any other
      // fails at once; a callback command is left to this reconnection.
      set_attempting(lane, false);
      sleep_ms(delay);
      set_attempting(lane, true);
    }
    login_outcome o = connect_and_login(&s, "cancel_all_and_reconnect");
    if (o == LOGIN_OK) break;
    if (o == LOGIN_NO_CONNECT) {
      debug_as("cancel_all_and_reconnect", D_WARNING, "cancel_all_and_reconnect - failed to connect");
      continue;
    }
    if (o == LOGIN_NO_ANSWER) {
      debug_as("cancel_all_and_reconnect", D_WARNING, "cancel_all_and_reconnect - failed to login");
      continue;
    }
    debug_as("cancel_all_and_reconnect", D_ERROR, "cancel_all_and_reconnect - problem on login, exiting");
    // The token is no good any more: no connection will come. Every
    // request fails at once on the placeholder from here on, the pending
    // ones are cancelled, and the mount ends with status 1. Marked before
    // the tasks are taken, so that no sender leaves a task to a
    // reconnection after them (it looks under writelock) and none of the
    // cancellations waits for one.
    mark_mount_end(1);
    task* taken = hand_over(lane, get_placeholder(), true);
    wake_broadcast(lane);
    cancel_tasks(lane, taken);
    end_mount(1);
    for (;;) pause();  // end_mount returns only on a thread of the session
  }

  // This reconnection is the one that every earlier request asked for (a
  // sender that found the old connection broken asked under writelock); a
  // completion cancelled below that finds the new connection broken asks
  // again.
  lane->need_reconnect = 0;
  task* taken = hand_over(lane, s, true);
  if (again) mount_status.reconnections++;
  if (lane == primary_lane) mount_status.connection = STREAM_UP;
  lane->up = true;
  lane->connected = true;
  // The new connection ends every wake cycle in progress: its sender goes
  // on on this connection.
  wake_broadcast(lane);
  lane->connectionid++;
  if (again || taken) cancel_tasks(lane, taken);
}

void cancel_all_and_reconnect() { reconnect_lane(reading_lane()); }

// The wake handling: probes the connection with "nop" and reconnects when the
// probe cannot be written or nothing comes back within stall_ms (10 s).
static void reconnect_if_needed(data_lane* lane) {
  api_socket* s;
  api_result* sent;
  {
    tarn_lock_guard g(lane->writelock);
    s = lane->sock.load();
    sent = do_send_command(s, API_CMD("nop"), nullptr, 0, API_NO_PAYLOAD, 0);
  }
  if (!sent) {
    debug_as("reconnect_if_needed", D_WARNING, "reconnecting data because write failed");
    reconnect_lane(lane);
    return;
  }
  if (hasdata(s) > 0) return;
  timeval tv = interval_ms(fs_settings.stall_ms.load());
  int fd = s->fd;
  if (ready_read(1, &fd, &tv) != 0) {
    debug_as("reconnect_if_needed", D_WARNING, "reconnecting data because socket timeouted");
    reconnect_lane(lane);
  }
}

static bool tasks_pending(data_lane* lane) EXCLUDES(lane->taskslock) {
  tarn_lock_guard g(lane->taskslock);
  return !lane->tasks.empty();
}

// Reads one result and completes its task, one of the lane's own.
static void handle_result(data_lane* lane) {
  api_result* r = get_result_timeout(lane->sock.load(), PAYLOAD_PAUSE_SEC);
  if (!r) {
    debug_as("receive_thread", D_WARNING, "get_result returned NULL, reconnecting");
    reconnect_lane(lane);
    return;
  }
  const api_result* idv = find_res_quiet(r, "id");
  if (!idv || idv->type != API_NUMBER) {
    debug_as("receive_thread", D_WARNING, "receive_thread - no ID, could be a nop or truncate");
    drop_payload(r);
    api_free_result(r);
    return;
  }
  uint64_t id = idv->value.num;
  task* t = nullptr;
  {
    tarn_lock_guard g(lane->taskslock);
    auto it = lane->tasks.find(id);
    // A task left to the reconnection was never sent: no answer is its.
    if (it != lane->tasks.end() && !it->second->first) {
      t = it->second;
      lane->tasks.erase(it);
      lane->processing++;
      mount_status.requests_in_flight--;
    }
  }
  if (!t) {
    debug_as("receive_thread", D_BUG, "could not find task %lu", (unsigned long)id);
    drop_payload(r);
    api_free_result(r);
    return;
  }
  backoff_reset(&lane->backoff);  // this connection answers our requests

  if (t->kind == TASK_CALLBACK) {
    uint64_t len = payload_length(r);
    lane->payload_left = len == API_NO_PAYLOAD ? 0 : len;
    t->callback(t->arg, r);
    api_free_result(r);
    free(t);
    // What the completion left of the payload: the stream stays in step.
    if (lane->payload_left) {
      debug(D_WARNING, "dropping a payload of %llu bytes that nobody reads",
            (unsigned long long)lane->payload_left);
      discard_payload(lane->payload_left);
    }
  } else {
    // No waiter reads from the socket: consume the payload here, then hand over.
    drop_payload(r);
    deliver(t, r);
  }
  task_completion_done(lane);
}

// arg: the lane to serve; none for lane 0. A lane other than 0 makes its
// connection here, so a service that is slow to take it does not hold up the
// mount.
void* receive_thread(void* arg) {
  data_lane* lane = arg ? static_cast<data_lane*>(arg) : primary_lane;
  current_lane = lane;
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    // Without its wake pipe the thread cannot run, and without it no result
    // is ever read: end with a clear error rather than hang every command.
    debug(D_CRITICAL, "receive_thread - cannot create the wake pipe: %s", strerror(errno));
    fprintf(stderr, "mount.tarn: cannot create the wake pipe: %s\n", strerror(errno));
    end_mount(1);
    return nullptr;
  }
  // A full pipe never blocks a waker (a wake is pending anyway).
  fcntl(pipefd[1], F_SETFL, fcntl(pipefd[1], F_GETFL) | O_NONBLOCK);
  lane->wakefd = pipefd[1];
  if (!lane->sock.load()) reconnect_lane(lane);

  for (;;) {
    // Asked for by a completion (a payload read or a re-send failed), also
    // one that ran during the last reconnection's cancellations.
    if (lane->need_reconnect.exchange(0)) reconnect_lane(lane);
    api_socket* s = lane->sock.load();
    if (hasdata(s) == 0) {
      bool pending = tasks_pending(lane);
      timeval tv = interval_ms(pending ? fs_settings.stall_ms.load() : IDLE_POLL_MS);
      int fds[2] = {pipefd[0], s->fd};
      int which = ready_read(2, fds, &tv);
      if (which < 0) {
        if (pending) {
          debug_as("receive_thread", D_WARNING, "read socket timeouted, reconnecting");
          reconnect_lane(lane);
        }
        continue;
      }
      if (which == 0) {
        char b;
        ssize_t n;
        do {
          n = read(pipefd[0], &b, 1);
        } while (n < 0 && errno == EINTR);
        debug_as("receive_thread", D_WARNING, "wake message received, calling reconnect_if_needed");
        reconnect_if_needed(lane);
        wake_broadcast(lane);
        continue;
      }
    }
    handle_result(lane);
  }
  return nullptr;
}

bool start_data_lanes() {
  for (unsigned i = 1; i < data_lanes_used(); i++) {
    if (tarn_start_detached(receive_thread, &lanes[i]) != 0) return false;
  }
  return true;
}
