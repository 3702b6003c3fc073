// The request multiplexer: the data connections, each a record of its own
// with its numbered tasks, waiting and callback commands (do_cmd), the wake
// cycle, the receive thread that routes results by "id", the sender thread,
// and the reconnection that cancels the connection's pending tasks and
// raises its connectionid.
//
// The order of these locks among the daemon's others is written once, in
// tarn/state/lock_order.h. A waiting task's own mutex is taken with no
// multiplexer lock held, and no multiplexer lock is held while a completion
// callback runs.
#pragma once

#include <atomic>
#include <unordered_map>
#include <cstddef>
#include <cstdint>

#include "lib/binapi/binapi.h"
#include "lib/sync/sync.h"
#include "tarn/state/lock_order.h"

// A completion callback: runs exactly once, with the result or with none
// (not sent, or cancelled by a reconnection). It runs on the connection's
// receive thread with no multiplexer lock held, or, without a result, on the
// connection's sender thread when the send failed: never inside the call
// that sent it. It must not free the result nor keep pointers into it; it
// owns arg. When the result carries a "data" entry it reads exactly that
// many payload bytes with read_payload before returning.
typedef void (*task_callback)(void* arg, api_result* result);

enum : uint32_t { TASK_WAITING = 1, TASK_CALLBACK = 2 };

// Work handed to a connection's sender thread: run(arg) is called there,
// with no lock held. The job's memory is its owner's.
struct sender_job {
  sender_job* next;
  void (*run)(void* arg);
  void* arg;
};

struct data_lane;

struct task {
  task* next;             // in a list of taken tasks
  uint64_t id;
  union {
    void* arg;            // callback task
    api_result* result;   // waiting task: delivered result, none on cancel
  };
  tarn_mutex* mutex;      // waiting task: the waiter's lock
  tarn_cond* cond;        // waiting task: the waiter's condition
  task_callback callback; // callback task
  uint32_t kind;
  bool first;             // left to the reconnection: completed before the others
  std::atomic<uint8_t> delivered;  // waiting task: set with result under *mutex (read without it while spinning)
  uint64_t result_gen;    // waiting task: connection_generation of the delivery
  data_lane* lane;        // the data connection the command went out on
  sender_job unsent;      // callback task not sent: its completion on the sender thread
};

// ---- Locks ----------------------------------------------------------------
extern tarn_mutex calllock;   // plain: gate of every sending operation; held by the pool rebuild

// ---- Reconnection backoff -----------------------------------------------------
// The pauses between attempts to connect and log in again, of the data
// connection and of the change stream, each its own record owned by its
// thread. The first attempt after a connection that worked goes at once;
// each later one waits a delay that doubles from fs_settings.reconnect_min_ms
// (0.1 s) up to reconnect_max_ms (30 s), drawn between half of it and all of
// it, so that mounts cut off together do not come back in step. The delay
// starts over only once a connection has worked (carried an answer to one of
// this mount's requests beyond its login): a service that logs in and then
// answers garbage, or answers too long, gets a few connections a minute, not
// thousands a second. After a refused connect (nothing listens: the
// service restarts) the pause is at most REFUSED_PAUSE_MAX_MS, so that a
// mount is back within a second of its service.
#define REFUSED_PAUSE_MAX_MS UINT64_C(1000)
struct reconnect_backoff {
  uint64_t delay_ms = 0;  // of the next attempt; 0: at once
  uint64_t seed = 0;      // of the jitter; 0 until the first draw
};
// ---- Data connections -------------------------------------------------------
// Each data connection is one record with everything it owns: its socket,
// the lock of writes on it, its tasks by id, its wake cycle, its
// reconnection state and backoff, its generation, its sender queue.
// Connection 0 is the first; files opened read-only spread over up to
// fs_settings.data_connections of them, each logged in with the token, with
// its own receive thread. A reconnection of one cancels only its own tasks
// and holds no lock another connection needs. Every request of a file goes
// on the file's one connection, so the ordering rules of one connection hold
// per file. Task ids are unique across connections.
//
// Their locks' places in the daemon's lock order: tarn/state/lock_order.h.
#define DATA_LANES_MAX 8

struct data_lane {
  unsigned index = 0;
  std::atomic<api_socket*> sock{nullptr};
  // The "file_open" count of the connection: every "file_open" on it is
  // counted and sent in one hold of indexlock, so that the relative form
  // "-N" of a descriptor names the open it counts from (tarn/handle).
  tarn_mutex indexlock = TARN_MUTEX_RANKED(RANK_INDEX, "indexlock");
  uint64_t files_opened GUARDED_BY(indexlock) = 0;
  tarn_mutex taskslock = TARN_MUTEX_RANKED(RANK_TASKS, "taskslock");  // tasks, processing
  tarn_mutex writelock = TARN_MUTEX_RANKED(RANK_WRITE, "writelock");  // every write on sock
  tarn_cond attemptcond = TARN_COND_INIT;  // on writelock: broadcast when an attempt to connect ends
  // A reconnection's attempt to connect and log in is in progress: a waiting
  // command waits for it (on attemptcond) rather than fail on the
  // placeholder; a callback command is left to the reconnection.
  bool attempting GUARDED_BY(writelock) = false;
  std::unordered_map<uint64_t, task*> tasks GUARDED_BY(taskslock);  // registered, by id
  uint32_t processing GUARDED_BY(taskslock) = 0;  // taken tasks whose completion still runs
  std::atomic<int32_t> connectionid{0};      // raised by each reconnection
  std::atomic<int> wakefd{-1};                // write end of its receive thread's wake pipe
  std::atomic<uint8_t> need_reconnect{0};    // set by completions whose payload read failed
  tarn_mutex wakelock = TARN_MUTEX_RANKED(RANK_WAKE, "wakelock");                    // with wakecond: the wake cycle
  tarn_cond wakecond = TARN_COND_INIT;
  uint64_t wakegen GUARDED_BY(wakelock) = 0;  // broadcasts of wakecond
  // Raised when a reconnection takes the connection's tasks, while it holds
  // taskslock and writelock; so it is stable under either lock.
  std::atomic<uint64_t> cancel_generation{0};
  std::atomic<bool> up{false};         // logged in once: new files may use it
  std::atomic<bool> connected{false};  // logged in and not being replaced: new files prefer it
  reconnect_backoff backoff{};  // touched only by its receive thread
  // Payload bytes of the result being completed that nobody has read yet;
  // touched only by its receive thread, which drops what is left once the
  // completion returns.
  uint64_t payload_left = 0;
  // The sender thread: sends that must not run on the receive thread (a
  // completion's re-send may wait for indexlock, whose holder may wait for
  // this receive thread) and completions of failed sends.
  tarn_mutex senderlock = TARN_MUTEX_RANKED(RANK_SENDER, "senderlock");
  tarn_cond sendercond = TARN_COND_INIT;
  sender_job* sender_head GUARDED_BY(senderlock) = nullptr;
  sender_job* sender_last GUARDED_BY(senderlock) = nullptr;
  bool sender_started GUARDED_BY(senderlock) = false;
  bool sender_idle GUARDED_BY(senderlock) = false;
};

// DATA_LANES_MAX records, made at start and never destroyed: the receive
// and sender threads use them until the process is gone.
extern data_lane* const lanes;
#define primary_lane (&lanes[0])

// Hands job to lane's sender thread, at the front of its queue when `first`
// (a re-send that a reader may be waiting for). When that thread cannot be
// started the job runs here.
void run_on_sender(data_lane* lane, sender_job* job, bool first);
// Runs fn(arg) here, or, on a receive thread (which never sends: a send may
// wait for indexlock, whose holder may wait for that very thread), through
// job on lane's sender thread as run_on_sender does.
void run_off_receive_thread(data_lane* lane, sender_job* job, void (*fn)(void*), void* arg,
                            bool first);

// Lanes in use: fs_settings.data_connections, from 1 to DATA_LANES_MAX,
// taken once by fs_init.
unsigned data_lanes_used();
// Starts the receive threads of lanes 1 and up (each connects and logs in on
// its own); false when a thread could not be started.
bool start_data_lanes();
// The lane for a new read-only open: the lanes that are up in turn.
data_lane* lane_for_read_only_open();

// do_cmd: registers a task, sends cmd with "id" first and then params, and
// the payload (datalen 0: none). Waiting task (cb none): returns the result
// (caller frees it) or none. Callback task: returns DO_CMD_SENT, or none when
// it could not be sent (the callback has then run, or runs at reconnection).
api_result* do_cmd(const char* cmd, size_t cmdlen, const void* data, size_t datalen,
                   const api_param* params, size_t paramcnt, task_callback cb, void* arg);
#define do_cmd_str(cmd, ...) do_cmd(API_CMD(cmd), __VA_ARGS__)
// do_cmd on the given lane (do_cmd is this on lane 0 without a guard).
// With a guard other than NO_GUARD, a generation of the lane's connection
// (lane_generation): the command goes out only on that connection, and is
// treated as cancelled (the callback runs without a result, a waiting
// command returns none) once the lane is on another. A request that names a
// descriptor of one connection guards itself so: on the next connection the
// same number may name another file.
#define NO_GUARD UINT64_MAX
api_result* do_cmd_on(data_lane* lane, uint64_t guard, const char* cmd, size_t cmdlen,
                      const void* data, size_t datalen, const api_param* params, size_t paramcnt,
                      task_callback cb, void* arg);
#define do_cmd_on_str(lane, guard, cmd, ...) do_cmd_on((lane), (guard), API_CMD(cmd), __VA_ARGS__)
// The generation of the lane's connection now.
uint64_t lane_generation(const data_lane* lane);

// A waiting command that releases `release` once the request is on the wire,
// before it waits (fs_creat sends its counted "file_open" under the first
// connection's indexlock and waits without it). The caller holds `release` on entry. *gen gets the
// connection_generation of the connection that brought the result.
api_result* do_cmd_release_after_send(const char* cmd, size_t cmdlen, const api_param* params,
                                      size_t paramcnt, tarn_mutex* release, uint64_t* gen)
    RELEASE(release);

extern api_result* const DO_CMD_SENT;

// ---- Requests that belong to one connection ---------------------------------
// A descriptor (or anything else the service numbers per connection) names
// something only on the connection that handed it out: sent on a later one,
// the same number may name another file. connection_generation() names the
// first data connection (lane_generation the others); every reconnection
// raises it, and on a receive thread it is the generation of the connection
// whose result is being handled.
uint64_t connection_generation();
// Sends a command without a task id, whose answer is dropped, if lane's
// connection is still the one of generation gen. Whether it was sent.
bool send_untracked_on(data_lane* lane, uint64_t gen, const char* cmd, size_t cmdlen,
                       const api_param* params, size_t paramcnt) EXCLUDES(lane->writelock);

// For a completion on the receive thread that has set need_reconnect: leaves
// cb with arg to the coming reconnection without sending anything. It is
// registered as the oldest task, so the reconnection completes it first,
// with no result and the new connection up. Nothing is sent and no lock but
// the connection's taskslock is taken meanwhile: a sender may hold indexlock
// while it waits for this thread.
void defer_to_reconnection(task_callback cb, void* arg);
// When lane's reconnection waits to retry (every send fails at once until it
// has a new connection): leaves cb with arg to it, to be completed like
// defer_to_reconnection's, and returns true. False, with nothing done, when
// the lane has a connection to send on.
bool defer_until_reconnected(data_lane* lane, task_callback cb, void* arg) EXCLUDES(lane->taskslock);

// The wake cycle: under wakelock write "w" to the wake pipe and wait on wakecond
// up to fs_settings.wake_wait_ms (15 seconds). 1 when woken by the
// broadcast, 0 when the deadline passed.
int wake_cycle();
// The wake cycle of a lane (wake_cycle is this on lane 0).
int wake_cycle_on(data_lane* lane);

// ---- The one wait for the service ------------------------------------------
// Every wait for the service (a waiting command's result, write credit, a
// busy page, a truncation's answer, the tree catching up with a change)
// runs in three stages: up to fs_settings.first_wait_ms (3 s); then the
// wake, run without mu, which probes the connection (up to wake_wait_ms,
// 15 s); then, when the wake was answered (the service is there), up to
// fs_settings.timeout seconds (0: no limit). A wake that was not answered
// ends the wait: first_wait_ms + wake_wait_ms (18 s) is the bound of a wait
// when the service cannot be reached. A signal of cv that leaves the wait
// unsatisfied starts the current stage's time afresh: something moved.
// ready is called with mu held, wake without it; both get arg.
//
// Within an operation of the mount (operation_begin .. operation_end, one
// request of the kernel on its thread) the stages are the operation's, not
// each wait's: a second wait goes on from where the first left off, and a
// command that meets its connection being replaced waits for the new one
// until the moment its wake would have given up. So every operation that
// needs the service has that one bound, however many waits it makes.
typedef bool (*wait_ready_fn)(void* arg);
typedef bool (*wait_wake_fn)(void* arg);  // false: give up without the last stage
// True once ready holds, false when the wait gave up.
bool wait_in_stages(tarn_mutex& mu, tarn_cond& cv, wait_ready_fn ready, wait_wake_fn wake,
                    void* arg) REQUIRES(mu);
// The wake of waits that are not for one command (write credit, a flush's
// writes, a truncation): the first data connection's wake cycle.
bool wake_first_lane(void* arg);
// The calling thread serves an operation from here to operation_end.
void operation_begin();
void operation_end();
// Waits, within the calling operation's bound, until lane has a connection
// to send on; whether it has. For requests that must go out together on
// one connection, or under a lock other senders wait for: the wait is then
// made before them, without the lock.
bool await_connection(data_lane* lane);
// Waits up to ms milliseconds until no request is unanswered and no
// completion runs (the end of the daemon waits so for what is in flight).
// Whether that came.
bool wait_tasks_done(uint64_t ms);
// No request is unanswered and no completion runs, on any connection.
bool tasks_idle();

// ---- Login on a new connection ----------------------------------------------
// A new connection to the service (TLS when fs_settings.use_ssl), logged in
// with the token `auth`: the one way every connection of the daemon (the
// data connections, their reconnections, the change stream) is made.
enum login_outcome {
  LOGIN_OK,          // *out is the logged-in connection
  LOGIN_NO_CONNECT,  // no connection could be made
  LOGIN_NO_ANSWER,   // connected, but the login was not answered in time
  LOGIN_REFUSED,     // the service refused the token
};
// func names the caller in the log line of a malformed answer.
login_outcome connect_and_login(api_socket** out, const char* func);
// Sends "userinfo" with the token `auth` on s and reads its answer, waiting
// at most wait_secs for it to begin and for each pause within it (0: as long
// as the connection lasts). None when it could not be sent or no answer came;
// the caller frees it.
api_result* login_on(api_socket* s, unsigned wait_secs);
// How long a login on a new connection waits for its answer: stall_ms (10 s)
// in whole seconds, at least 1.
unsigned login_wait_secs();

// The pause (milliseconds) before the next attempt; grows the delay of the
// one after it.
uint64_t backoff_next_pause(reconnect_backoff* b);
// The connection has worked: the next attempt after it breaks goes at once.
void backoff_reset(reconnect_backoff* b);
// Sleeps ms milliseconds.
void sleep_ms(uint64_t ms);
// Whether a login answer says "logged in" ("result" is the number 0); a
// missing "result" is logged as a lookup of func.
bool login_accepted(const api_result* answer, const char* func);

// ---- Ending the mount -----------------------------------------------------------
// A fault the daemon cannot go on from (a login refused on a reconnection, a
// thread that cannot run) ends it with an exit status. With the mount up it
// ends through the FUSE session, so that the mount goes away with the
// process instead of being left "not connected"; before that (the start, the
// unit tests) the process exits at once.
//
// How the session is ended, set by fs_init once it runs: marks the session
// ended and makes its loop see it. True when the calling thread serves a
// request of the session (the loop ends once that request returns), false on
// the daemon's own threads.
typedef bool (*session_end_fn)();
void set_session_end(session_end_fn fn);
// Ends the mount with status (the first status given wins). The caller holds
// no lock. Returns only on a thread serving a request of the session, whose
// operation then fails as it would without a service; any other thread
// stays in it until the process is gone.
void end_mount(int status);
// Records status as end_mount does, without ending anything yet: for a
// thread that has work to finish first (mount_ending holds from here on).
void mark_mount_end(int status);
// The status end_mount was given, or -1: what the daemon exits with once its
// session has ended.
int mount_end_status();
// Whether end_mount has been called: no reconnection is coming.
bool mount_ending();

// The receive thread and the reconnection it runs.
void* receive_thread(void*);
void cancel_all_and_reconnect();

// ---- Payloads (the receive thread and the completions it runs) ------------
// A completion reads what it wants of its result's payload; the receive
// thread drops the rest once it returns, so no completion can leave the
// stream out of step.
// Reads the len payload bytes that follow a result on the receiving
// connection into buf, each
// pause at most 15 seconds. False when the read failed: the stream position
// is lost, and need_reconnect is set.
bool read_payload(void* buf, uint64_t len);
// Reads and drops len payload bytes, like read_payload.
bool discard_payload(uint64_t len);

// Service result code to negative errno (RC_BAD_NAME..RC_BAD_PATH mapped,
// RC_STORAGE_FAILED -EIO, RC_LIMIT -EMFILE, RC_INTO_ITSELF -EINVAL, else
// -EACCES).
int convert_error(uint64_t code);
