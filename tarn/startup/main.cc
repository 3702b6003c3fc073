// The process entry of mount.tarn: ignores SIGPIPE, scans the command line
// and runs the mount.
#include <csignal>
#include <cstdlib>

#include "tarn/startup/startup.h"

// The scanned options and the FUSE library's argument vector live as long as
// the process: the token copy is sent again at every reconnection, by
// threads that are never joined. External linkage keeps the compiler from
// folding the vector's only pointer into a register, where the leak checker
// of sanitizer builds cannot see it.
startup_options mount_opts;
char** mount_argv;

int main(int argc, char** argv) {
  // A write on a closed connection then fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  mount_argv = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  int n = parse_options(argc, argv, &mount_opts, mount_argv);
  return tarn_main(n, mount_argv, &mount_opts);
}
