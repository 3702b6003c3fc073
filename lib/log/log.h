// The diagnostics log: one line per call appended to the log file
// (/tmp/tarn.log unless configured), with a UTC
// time stamp, the calling thread, the level name, the source file, line and
// function; or, when so configured, one message per call to syslog. Every
// thread logs through do_debug; it never fails towards its caller. No secret
// (token, password, digest) is ever passed to it.
#pragma once

#include <cstdarg>
#include <cstddef>

enum {
  D_BUG = 10,
  D_CRITICAL = 20,
  D_ERROR = 30,
  D_WARNING = 40,
  D_NOTICE = 50,
};

#define TARN_LOG_PATH "/tmp/tarn.log"

// The log file and the least severe level that is written (lines of a level
// number above it are dropped). Until set: TARN_LOG_PATH and every level.
// Called at start, before any other thread exists.
void log_configure(const char* path, int max_level);
const char* log_file_path();
// The level of a level's name in any case ("BUG", "CRITICAL" or
// "CRITICAL ERROR", "ERROR", "WARNING", "NOTICE"), or 0 for none.
int log_level_by_name(const char* name);
// Opens the log file now: 0, or -1 with the reason it is not used in why.
// The file is used only when it is a plain regular file with one name that
// belongs to the process's effective user.
int log_open_now(char* why, size_t cap);

// Sends every line to syslog instead of the file (facility daemon, with the
// process id), under the tag given (kept; cut to 255 bytes). Each message is
// the file's line without its time stamp and thread: "LEVEL: FILE:LINE
// (function FUNC): TEXT". Called at start, before any other thread exists.
void log_use_syslog(const char* tag);
// Whether lines go to syslog.
bool log_to_syslog();
// The syslog tag of a mount point: "mount.tarn@" and the path, with white
// space, control characters and backslashes written as \ooo (octal, as the
// mount table writes them), so the tag stays one word. Into out (cap bytes,
// always terminated).
void log_syslog_tag(const char* mountpoint, char* out, size_t cap);
// Opens the log file's path again on signal sig (for log rotation: the
// file renamed away, a new one is made at the path), from within the
// handler, so lines written after the signal go to the new file whether or
// not one comes soon. A file at the path that would not be used is not
// taken: lines go on to the old one. Ignored while lines go to syslog.
// 0, or -1 when the handler cannot be set.
int log_reopen_on_signal(int sig);
// The same reopening, outside a signal (tests).
void log_reopen();

// file: "tarn" for the daemon, "lib/binapi" for the client library.
void do_debug(const char* file, const char* func, unsigned line, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void do_vdebug(const char* file, const char* func, unsigned line, int level, const char* fmt,
               va_list ap) __attribute__((format(printf, 5, 0)));

// Log from the daemon's code, naming the calling function.
#define debug(level, ...) do_debug("tarn", __func__, __LINE__, (level), __VA_ARGS__)
// Log under an explicit function name (log lines that name a step, not the
// function that writes them).
#define debug_as(func, level, ...) do_debug("tarn", (func), __LINE__, (level), __VA_ARGS__)

// The 31-character time stamp "Www, DD Mmm YYYY HH:MM:SS +0000" of t (UTC)
// into out (at least 32 bytes). Exposed for tests.
void time_format(long long t, char* out);
