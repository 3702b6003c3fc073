// The diagnostics log: one line per call appended to /tmp/tarn.log, with a UTC
// time stamp, the calling thread, the level name, the source file, line and
// function. Every thread logs through do_debug; it never fails towards its
// caller. No secret (token, password, digest) is ever passed to it.
#pragma once

#include <cstdarg>

enum {
  D_BUG = 10,
  D_CRITICAL = 20,
  D_ERROR = 30,
  D_WARNING = 40,
  D_NOTICE = 50,
};

#define TARN_LOG_PATH "/tmp/tarn.log"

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
