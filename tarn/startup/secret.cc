// The login's secrets: the token and the password live in one mapping of
// their own, apart from the heap, which a core dump leaves out
// (MADV_DONTDUMP) and which is locked into memory where the limits allow, so
// that neither a dump nor swap space ever holds them. They reach it straight
// from the command line (whose copy is overwritten at once) or from a file
// read with read(2) into it, never through a stdio buffer. The password is
// wiped after the login; the token stays, for the logins of later
// reconnections.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn/startup/startup.h"

namespace {

struct secret_page {
  char token[SECRET_MAX];
  char password[SECRET_MAX];
};

// Made on first use, on the main thread, before any other thread exists.
secret_page* page;
size_t page_bytes;

secret_page* get_page() {
  if (page) return page;
  long ps = sysconf(_SC_PAGESIZE);
  size_t unit = ps > 0 ? static_cast<size_t>(ps) : 4096;
  page_bytes = (sizeof(secret_page) + unit - 1) / unit * unit;
  void* m = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    fprintf(stderr, "mount.tarn: cannot set memory aside for the login secrets: %s\n", strerror(errno));
    exit(1);
  }
  // Without it a core dump would hold the token: refuse to go on.
  if (madvise(m, page_bytes, MADV_DONTDUMP) != 0) {
    fprintf(stderr, "mount.tarn: cannot keep the login secrets out of core dumps: %s\n", strerror(errno));
    exit(1);
  }
  page = static_cast<secret_page*>(m);
  secret_lock();
  return page;
}

}  // namespace

char* secret_token_buf() { return get_page()->token; }
char* secret_password_buf() { return get_page()->password; }

void secret_lock() {
  // Best effort: an unprivileged user's limit may not allow it, and the
  // page is still kept out of core dumps.
  if (page) mlock(page, page_bytes);
}

void secret_wipe(char* dst) { explicit_bzero(dst, SECRET_MAX); }

int secret_take(char* arg, char* dst) {
  size_t n = strlen(arg);
  int rc = 0;
  if (n >= SECRET_MAX) {
    rc = -1;
    n = 0;
  }
  secret_wipe(dst);
  memcpy(dst, arg, n);
  memset(arg, 0, strlen(arg));
  return rc;
}

// Why a secret file cannot be trusted, in err; "" when it can. Like ssh
// with its keys: whoever may rewrite the token chooses the account the
// mount writes into, so the file must be a regular file of the mounting
// user (or root) that nobody else may read or write.
static bool secret_file_trusted(const char* path, const struct stat& st, char* err, size_t errlen) {
  unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  if (S_ISDIR(st.st_mode)) {
    snprintf(err, errlen, "%s is a folder, not a file holding a secret", path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    snprintf(err, errlen, "%s is not a regular file (a pipe or a device); give a file that holds the secret, "
             "or - for standard input", path);
    return false;
  }
  uid_t me = getuid();
  if (st.st_uid != me && st.st_uid != 0) {
    snprintf(err, errlen,
             "%s belongs to another user (uid %u), who can change it; use a file of your own: chown %u %s",
             path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me), path);
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(err, errlen, "%s can be changed by other users (mode %04o); make it private first: chmod 600 %s",
             path, mode, path);
    return false;
  }
  // A secret that other users can read is no secret; the mount would
  // give it away to them.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    snprintf(err, errlen, "%s can be read by other users (mode %04o); make it private first: chmod 600 %s", path,
             mode, path);
    return false;
  }
  return true;
}

int secret_read_file(const char* path, char* dst, char* err, size_t errlen) {
  secret_wipe(dst);
  bool in = strcmp(path, "-") == 0;
  // Not blocking: a FIFO would otherwise hold the start until some writer
  // came; it is refused below, as is everything but a regular file.
  int fd = in ? 0 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    snprintf(err, errlen, "cannot open %s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (!in) {
    if (fstat(fd, &st) != 0) {
      snprintf(err, errlen, "cannot read %s: %s", path, strerror(errno));
      close(fd);
      return -1;
    }
    if (!secret_file_trusted(path, st, err, errlen)) {
      close(fd);
      return -1;
    }
  }
  // Read into the page itself, one byte more than a secret may hold so that
  // a longer one is noticed.
  size_t got = 0;
  bool too_long = false;
  for (;;) {
    if (got == SECRET_MAX - 1) {
      char probe;
      ssize_t r = read(fd, &probe, 1);
      too_long = r == 1 && probe != '\n';
      explicit_bzero(&probe, 1);
      break;
    }
    ssize_t r = read(fd, dst + got, SECRET_MAX - 1 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      snprintf(err, errlen, "cannot read %s: %s", path, strerror(errno));
      if (!in) close(fd);
      secret_wipe(dst);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    if (memchr(dst, '\n', got)) break;
  }
  if (!in) close(fd);
  // The secret is the first line; a line end (and a carriage return before
  // it) is not part of it, nor is anything after it.
  char* nl = static_cast<char*>(memchr(dst, '\n', got));
  size_t len = nl ? static_cast<size_t>(nl - dst) : got;
  if (len > 0 && dst[len - 1] == '\r') len--;
  explicit_bzero(dst + len, SECRET_MAX - len);
  if (too_long && !nl) {
    secret_wipe(dst);
    snprintf(err, errlen, "the secret in %s is longer than %d bytes", in ? "standard input" : path,
             SECRET_MAX - 1);
    return -1;
  }
  if (len == 0) {
    snprintf(err, errlen, "%s holds no secret: its first line is empty", in ? "standard input" : path);
    return -1;
  }
  return 0;
}
