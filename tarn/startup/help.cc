// The texts of mount.tarn's command line: the usage (standard error, on a
// command line that cannot mount), the help with every option (standard
// output) and the version lines.
#include <fuse_lowlevel.h>

#include <cstdio>
#include <cstdlib>

#include "lib/log/log.h"
#include "lib/version/version.h"
#include "tarn/startup/startup.h"

#ifndef TARN_FUSE_BUILD_VERSION
// Fallback for a build that passes no value: the version lines then read "built with ?" and the
// file still compiles. A build that does define it has to give a quoted string, since
// print_version hands it to a %s conversion.
#define TARN_FUSE_BUILD_VERSION "?"
#endif

// Kept apart from the option list because a command line error prints only these lines, while the
// help prints both texts. It goes out through fputs, so it carries its own line ends.
static const char usage_lines[] =
    "Usage: mount.tarn (--auth AUTHSTR| --username USER --password PASSWORD) [options] MOUNTPOINT\n"
    "       mount.tarn ACCOUNT MOUNTPOINT -o auth_file=FILE[,option...]   (as mount(8) runs it)\n";

// One literal, joined by the compiler from adjacent pieces; TARN_API_HOST and TARN_LOG_PATH must
// therefore be macros that expand to string literals, as a pointer variable in their place would
// not compile. The text may only be written unformatted: the "%" in "5% of its file system" would
// start a conversion if this were a printf format. Defaults, ranges and exit statuses are plain
// words here, so a change to one of them in the code has to be repeated by hand. The leading line
// end makes the blank line after the usage.
static const char option_text[] =
    "\n"
    "Login (the file forms keep secrets out of the process list; a file that\n"
    "group or others can read or write, of another user, or not a regular file\n"
    "is refused; FILE \"-\" is standard input):\n"
    "  --auth-file FILE        -o auth_file=FILE       read the token from FILE\n"
    "  --password-file FILE    -o password_file=FILE   read the password from FILE\n"
    "  -u, --username USER     -o username=USER        user name (in the second form: ACCOUNT)\n"
    "  -a, --auth TOKEN                                the token itself (seen by others while starting)\n"
    "  -p, --password PASSWORD                         the password itself (the same)\n"
    "\n"
    "Service:\n"
    "  --server HOST[:PORT]    -o server=HOST[:PORT]   the service (default " TARN_API_HOST
    ", port 80, with TLS 443)\n"
    "  -s, --ssl               -o ssl                  connect with TLS; the certificate must name HOST\n"
    "  --ca-file FILE          -o ca_file=FILE         trust the authorities in FILE (PEM) instead of\n"
    "                                                  the system's: a service with its own authority\n"
    "  --data-connections N    -o data_connections=N   data connections, 1 to 8 (default 4): files\n"
    "                                                  opened read-only spread over them\n"
    "\n"
    "Cache (a SIZE is bytes, or digits with K, M, G or T: powers of 1024, as 64K, 512M, 2G):\n"
    "  -c, --cache SIZE        -o cache=SIZE           page cache size: a bare number is MiB; at most\n"
    "                                                  16G (default 1G)\n"
    "  --cache-size SIZE       -o cache_size=SIZE      page cache size: a bare number is bytes\n"
    "  -g, --page-size SIZE    -o page_size=SIZE       cache page size: a power of two from 1K to 4M\n"
    "                                                  (default 64K)\n"
    "  --cache-dir DIR         -o cache_dir=DIR        keep read pages on disk too, in DIR (private\n"
    "                                                  to you, 0700): they survive remounts and serve\n"
    "                                                  reads while the service is away\n"
    "  --disk-cache SIZE       -o disk_cache=SIZE      bound of the disk cache, at least 16M\n"
    "                                                  (default 10G; 5% of its file system stays free)\n"
    "  (--cache_size, --page_size and --page are older names, still taken)\n"
    "\n"
    "Log:\n"
    "  --log FILE              -o log=FILE             diagnostics log (default " TARN_LOG_PATH ")\n"
    "                                                  or syslog; SIGUSR1 opens the file again\n"
    "  --log-level LEVEL       -o log_level=LEVEL      BUG, CRITICAL, ERROR, WARNING or NOTICE: the\n"
    "                                                  least severe level written (default: all)\n"
    "\n"
    "FUSE and mount(8):\n"
    "  -f                      stay in the foreground\n"
    "  -d                      FUSE debug output (implies -f)\n"
    "  -o allow_other          let other users in; the kernel then checks the modes shown\n"
    "                          (files 0644, folders 0755, owned by the mounting user)\n"
    "  -o ro                   read-only\n"
    "  -o uid=N, -o gid=N      owner and group shown for every entry (not .tarn_settings)\n"
    "  -o umask=M              mode bits taken away from 0777 for every entry (octal)\n"
    "  -o entry_timeout=S, -o attr_timeout=S, -o negative_timeout=S\n"
    "                          seconds the kernel keeps names, attributes and missing names\n"
    "                          (default 3600; the mount tells the kernel of every change)\n"
    "  -o _netdev,nofail,noauto,defaults,x-systemd.*,...  mount(8)'s own options: accepted, not used\n"
    "  -o default_permissions, allow_root, auto_unmount, nosuid, noexec, noatime, sync, fsname=,\n"
    "     subtype=, max_read=, ...  the FUSE library's other options, passed on\n"
    "An option that neither tarn nor the FUSE library knows ends the start with status 2,\n"
    "naming it (and the nearest known option).\n"
    "\n"
    "Waits for the service (tests shorten them):\n"
    "  --set NAME=VALUE        -o NAME=VALUE           NAME one of timeout (s, default 30, 0: none),\n"
    "                          first_wait_ms (3000), wake_wait_ms (15000), stall_ms (10000),\n"
    "                          reconnect_min_ms (100), reconnect_max_ms (30000); stall_ms and\n"
    "                          wake_wait_ms at least 100, first_wait_ms and reconnect_min_ms at\n"
    "                          least 1 (-o timeout=30, -o stall_ms=5000)\n"
    "\n"
    "Other:\n"
    "  -h, --help              this text\n"
    "  -V, --version           tarn's version and the FUSE library's\n"
    "\n"
    "Every -o option may also be given in an fstab line, for example\n"
    "  alice  /mnt/alice  tarn  auth_file=/etc/tarn/alice.token,_netdev  0 0\n"
    "A running mount shows what it does in MOUNTPOINT/.tarn_settings/status.\n"
    "\n"
    "Exit status: 0 unmounted, 2 usage, 32 already mounted, 57 cannot connect,\n"
    "13 login failed, 1 login refused during a reconnection or a FUSE failure.\n";

// The caller picks the stream, and control returns to it, so the exit status is the caller's
// choice too. fputs adds no line end, which is why the two texts join exactly as written.
void print_help(FILE* out) {
  fputs(usage_lines, out);
  fputs(option_text, out);
}

// fuse_version() asks the library loaded at run time, while the build version and FUSE_USE_VERSION
// were fixed at compile time, so the two can differ after the shared library is replaced. The
// number is split as major times 100 plus minor: 316 gives 316 / 100 = 3 and 316 % 100 = 16,
// printed as "3.16".
void print_version(FILE* out) {
  int v = fuse_version();
  fprintf(out, "mount.tarn %s\nFUSE library %d.%d (built with %s, API %d)\n", TARN_VERSION, v / 100, v % 100,
          TARN_FUSE_BUILD_VERSION, FUSE_USE_VERSION);
}

// Does not return: exit(2) ends the process with the status the help text lists for usage errors,
// running the exit handlers on the way. A null why leaves out the reason line and prints the usage
// and hint alone. The reason is passed as an argument to "%s", never as the format, so a percent
// sign in it is printed as it stands. USAGE_HINT is written as is and has to bring its own line
// end.
void die_with_usage(const char* why) {
  if (why) fprintf(stderr, "mount.tarn: %s\n", why);
  fputs(usage_lines, stderr);
  fputs(USAGE_HINT, stderr);
  exit(2);
}
