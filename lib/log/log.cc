// The diagnostics log: do_debug formats one line on the caller's stack and
// appends it to the log file (/tmp/tarn.log by default) with a single write.
//
// The file usually sits in a world-writable directory, so it is opened
// without following a symbolic link and kept only when it is a plain regular
// file with one name that belongs to the daemon's effective user; anything
// else at the path (a link to another file, a FIFO, a device, a file another
// user made there to read what the daemon writes) is refused and the line is
// dropped. The descriptor is opened in
// append mode, so each line is one write at the end of the file: lines of
// different threads never interleave, and no stream buffer needs a flush.
//
// The caller's format is expanded with vsnprintf into the line, after the
// fixed prefix; the whole line is then cut to the 512-byte bound and always
// ends with a line end, so a long message never runs into the next line.
//
// Log rotation: a signal handler opens the path again and puts the new
// descriptor in the old one's place with dup3, so the number every thread
// holds never changes and never names anything but a log file: a line
// being written as the signal comes lands in the old file or in the new
// one, whole. Everything the handler calls is async-signal-safe.
//
// With syslog the same line, less the time stamp and thread that syslog
// adds itself, goes to syslog(3), which serialises its callers.
#include "lib/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct debug_level {
  int level;
  const char* name;
};

const debug_level debug_levels[] = {
    {D_BUG, "BUG"},         {D_CRITICAL, "CRITICAL ERROR"}, {D_ERROR, "ERROR"},
    {D_WARNING, "WARNING"}, {D_NOTICE, "NOTICE"},
};

const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes of one line, line end included, plus the terminating zero.
constexpr size_t LINE_BUF = 512;

// The open log file, or -1 until a call manages to open it. Once set it
// stays for the life of the process.
std::atomic<int> log_fd{-1};

// Set once at start by log_configure, before any other thread exists.
char log_path[4096] = TARN_LOG_PATH;
int max_level = INT_MAX;
bool use_syslog = false;
char syslog_tag[256];

const char* level_name(int level) {
  for (const debug_level& d : debug_levels)
    if (d.level == level) return d.name;
  return "BAD_ERROR_CODE";
}

// Opens the log file's path and checks what it found there: the
// descriptor, or -1 (with the reason in why, when given). Without why it
// calls only async-signal-safe functions.
int open_checked(char* why, size_t cap) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; the
  // type check below refuses it.
  int fd = open(log_path, O_NOFOLLOW | O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (why && lstat(log_path, &st) == 0 && st.st_uid != geteuid())
      snprintf(why, cap, "it belongs to another user (uid %u)", static_cast<unsigned>(st.st_uid));
    else if (why)
      snprintf(why, cap, "%s", e == ELOOP ? "it is a symbolic link" : strerror(e));
    return -1;
  }
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    if (!why) {
    } else if (known && st.st_uid != geteuid()) {
      snprintf(why, cap, "it belongs to another user (uid %u)", static_cast<unsigned>(st.st_uid));
    } else {
      snprintf(why, cap, "it is not a plain file with one name");
    }
    close(fd);
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The log file's descriptor, opened on first use, or -1 (with the reason in
// why, when given). Two threads may race here on the first lines; the loser
// closes its descriptor and uses the winner's, so the file is taken once.
int open_log(char* why = nullptr, size_t cap = 0) {
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = open_checked(why, cap);
  if (fd < 0) return -1;
  int expected = -1;
  if (!log_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    close(fd);
    return expected;
  }
  return fd;
}

void reopen_handler(int) { log_reopen(); }

int syslog_priority(int level) {
  switch (level) {
    case D_BUG:
    case D_CRITICAL: return LOG_CRIT;
    case D_ERROR: return LOG_ERR;
    case D_WARNING: return LOG_WARNING;
    default: return LOG_NOTICE;
  }
}

}  // namespace

void log_configure(const char* path, int level) {
  if (path) snprintf(log_path, sizeof log_path, "%s", path);
  if (level > 0) max_level = level;
}

const char* log_file_path() { return log_path; }

int log_level_by_name(const char* name) {
  for (const debug_level& d : debug_levels)
    if (strcasecmp(name, d.name) == 0) return d.level;
  if (strcasecmp(name, "CRITICAL") == 0 || strcasecmp(name, "CRITICAL_ERROR") == 0) return D_CRITICAL;
  return 0;
}

int log_open_now(char* why, size_t cap) { return open_log(why, cap) >= 0 ? 0 : -1; }

void log_use_syslog(const char* tag) {
  snprintf(syslog_tag, sizeof syslog_tag, "%s", tag ? tag : "mount.tarn");
  use_syslog = true;
  // Connected now, so that the daemon in the background (and a mount
  // namespace or chroot it may find itself in) keeps the socket.
  openlog(syslog_tag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

bool log_to_syslog() { return use_syslog; }

void log_syslog_tag(const char* mountpoint, char* out, size_t cap) {
  if (cap == 0) return;
  size_t n = static_cast<size_t>(snprintf(out, cap, "mount.tarn@"));
  if (n >= cap) n = cap - 1;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(mountpoint ? mountpoint : ""); *c; c++) {
    char piece[5];
    if (*c <= ' ' || *c == '\\' || *c == 0x7f)
      snprintf(piece, sizeof piece, "\\%03o", *c);
    else
      snprintf(piece, sizeof piece, "%c", *c);
    size_t k = strlen(piece);
    if (n + k >= cap) break;
    memcpy(out + n, piece, k);
    n += k;
  }
  out[n] = '\0';
}

void log_reopen() {
  if (use_syslog) return;
  int saved = errno;
  int fd = open_checked(nullptr, 0);
  if (fd >= 0) {
    int old = log_fd.load(std::memory_order_acquire);
    if (old < 0 && log_fd.compare_exchange_strong(old, fd, std::memory_order_acq_rel)) {
      errno = saved;
      return;
    }
    // old now holds the descriptor in use: the new file takes its number.
    dup3(fd, old, O_CLOEXEC);
    close(fd);
  }
  errno = saved;
}

int log_reopen_on_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = reopen_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}

void time_format(long long t, char* out) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) {
    snprintf(out, 32, "%s", "Thu, 01 Jan 1970 00:00:00 +0000");
    return;
  }
  // Years past 9999 would not fit the pattern; the text is kept to 31 bytes.
  char tmp[64];
  snprintf(tmp, sizeof tmp, "%s, %02d %s %04d %02d:%02d:%02d +0000", day_names[tm.tm_wday % 7],
           tm.tm_mday, month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  size_t n = strnlen(tmp, 31);
  memcpy(out, tmp, n);
  out[n] = '\0';
}

void do_vdebug(const char* file, const char* func, unsigned line, int level, const char* fmt,
               va_list ap) {
  if (level > max_level) return;
  const char* lname = level_name(level);
  int fd = -1;
  if (!use_syslog && (fd = open_log()) < 0) return;

  char buf[LINE_BUF];
  const size_t max_text = LINE_BUF - 2;  // room for the line end and the zero
  int n;
  if (use_syslog) {
    n = snprintf(buf, sizeof buf, "%s: %s:%u (function %s): ", lname, file ? file : "?", line, func ? func : "?");
  } else {
    char stamp[32];
    time_format(static_cast<long long>(time(nullptr)), stamp);
    unsigned tid = static_cast<unsigned>(static_cast<uint64_t>(pthread_self()) & 0xffffffffu);
    n = snprintf(buf, sizeof buf, "%s pid %u %s: %s:%u (function %s): ", stamp, tid, lname, file ? file : "?",
                 line, func ? func : "?");
  }
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len > max_text) len = max_text;
  if (len < max_text && fmt) {
    int m = vsnprintf(buf + len, max_text - len + 1, fmt, ap);
    if (m > 0) len += static_cast<size_t>(m);
    if (len > max_text) len = max_text;
  }
  if (use_syslog) {
    buf[len] = '\0';
    syslog(syslog_priority(level), "%s", buf);
    return;
  }
  buf[len++] = '\n';
  buf[len] = '\0';

  // Write errors are ignored: the log never fails towards its caller. A
  // short write to a regular file happens only when the disk is full.
  ssize_t w;
  do {
    w = write(fd, buf, len);
  } while (w < 0 && errno == EINTR);
}

void do_debug(const char* file, const char* func, unsigned line, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  do_vdebug(file, func, line, level, fmt, ap);
  va_end(ap);
}
