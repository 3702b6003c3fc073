// The process entry of mount.tarn: ignores SIGPIPE, scans the command line
// and runs the mount.
#include <csignal>
#include <cstdlib>

#include "tarn/startup/startup.h"

// The scanned options and the FUSE library's argument vector live as long as
// the process: the token copy is sent again at every reconnection, by
// threads that are never joined.
static startup_options opts;
static char** outv;

int main(int argc, char** argv) {
  // A write on a closed connection then fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  outv = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  int n = parse_options(argc, argv, &opts, outv);
  return tarn_main(n, outv, &opts);
}
