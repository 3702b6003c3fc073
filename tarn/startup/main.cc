// The process entry of mount.tarn: ignores SIGPIPE, scans the command line
// and runs the mount.
#include <fuse_opt.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tarn/startup/startup.h"

// The scanned options and the FUSE library's arguments live as long as the
// process: the token is sent again at every reconnection, by threads that
// are never joined. External linkage keeps the compiler from folding their
// only pointers into registers, where the leak checker of sanitizer builds
// cannot see them.
startup_options mount_opts;
fuse_args mount_args;

int main(int argc, char** argv) {
  // OpenSSL frees its state at exit by default. The receive threads are
  // never joined and may be in a TLS handshake when the process ends (an
  // unmount right after the mount): they must not meet a library torn down
  // under them. The system takes everything back at exit anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // A write on a closed connection then fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) die_with_usage(nullptr);
  if (parse_options(argc, argv, &mount_opts, &mount_args) != 0) {
    fprintf(stderr, "mount.tarn: %s\n" USAGE_HINT, mount_opts.error);
    return 2;
  }
  if (mount_opts.help) {
    print_help(stdout);
    return 0;
  }
  if (mount_opts.version) {
    print_version(stdout);
    return 0;
  }
  return tarn_main(&mount_args, &mount_opts);
}
