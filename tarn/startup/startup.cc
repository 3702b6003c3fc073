// Startup and login: fills in the shared state (tarn/state) and owns the
// operations table; scans the command line, logs in on both
// connections (with a token, or with a token obtained from a user name and
// password through the "getdigest" exchange) and hands over to the FUSE
// library. Everything here runs on the main thread before any other thread
// exists, so nothing here takes a lock except treelock around the root node.
#include "tarn/startup/startup.h"

#include <fuse.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/cache/cache.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/tree/tree.h"

// The token that get_auth obtained: at most 71 characters and a zero byte.
static char localauth[72];


// Every slot not named here stays empty.
const fuse_operations fs_oper = [] {
  fuse_operations o{};
  o.getattr = fs_getattr;
  o.mkdir = fs_mkdir;
  o.unlink = fs_unlink;
  o.rmdir = fs_rmdir;
  o.rename = fs_rename;
  o.chmod = fs_chmod;
  o.chown = fs_chown;
  o.truncate = fs_truncate;
  o.open = fs_open;
  o.read = fs_read;
  o.write = fs_write;
  o.statfs = fs_statfs;
  o.flush = fs_flush;
  o.release = fs_release;
  o.fsync = fs_fsync;
  o.readdir = fs_readdir;
  o.init = fs_init;
  o.create = fs_creat;
  o.ftruncate = fs_ftruncate;
  o.fgetattr = fs_fgetattr;
  o.utimens = fs_utimens;
  return o;
}();

void die_with_usage() {
  fputs("Usage: mount.tarn (--auth AUTHSTR| --username USER --password PASSWORD) [options] MOUNTPOINT\n",
        stderr);
  fputs("Supported options:\n", stderr);
  fputs("\t--cache_size - cache size in bytes\n", stderr);
  fputs("\t--page_size - page size in bytes\n", stderr);
  fputs("\t--ssl - use SSL for connecting\n", stderr);
  exit(2);
}

void sha1_hex(char out[41], ...) {
  static const char hex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  va_list ap;
  va_start(ap, out);
  for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*))
    EVP_DigestUpdate(ctx, s, strlen(s));
  va_end(ap);
  EVP_DigestFinal_ex(ctx, md, &mdlen);
  EVP_MD_CTX_free(ctx);
  for (unsigned i = 0; i < 20; i++) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  out[40] = '\0';
}

// ---- Option scan ----------------------------------------------------------

// Reads a decimal number the way atoi/atoll do (leading white space, an
// optional sign, digits up to the first other byte, 0 without digits), but
// saturating at the bounds instead of overflowing.
static int64_t scan_number(const char* s, int64_t lo, int64_t hi) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    int d = *s - '0';
    if (neg) {
      v = v < (lo + d) / 10 ? lo : v * 10 - d;
    } else {
      v = v > (hi - d) / 10 ? hi : v * 10 + d;
    }
  }
  return v;
}

// Replaces a secret argument by zero bytes so that it no longer shows in the
// process's command line.
static char* take_secret(char* arg) {
  char* copy = strdup(arg);
  memset(arg, 0, strlen(arg));
  return copy;
}

// Zeroes and frees a private copy of a secret.
static void drop_secret(char* copy) {
  if (!copy) return;
  explicit_bzero(copy, strlen(copy));
  free(copy);
}

// The fixed times that --set changes, by the names of their fields.
static const struct {
  const char* name;
  std::atomic<uint64_t>* field;
} TIME_SETTINGS[] = {
    {"timeout", &fs_settings.timeout},
    {"first_wait_ms", &fs_settings.first_wait_ms},
    {"wake_wait_ms", &fs_settings.wake_wait_ms},
    {"stall_ms", &fs_settings.stall_ms},
    {"page_trust_sec", &fs_settings.page_trust_sec},
};

bool set_time_option(const char* arg) {
  const char* eq = strchr(arg, '=');
  if (!eq || eq[1] == '\0') return false;
  for (const char* d = eq + 1; *d; d++)
    if (*d < '0' || *d > '9') return false;
  size_t len = static_cast<size_t>(eq - arg);
  for (const auto& t : TIME_SETTINGS) {
    if (strlen(t.name) != len || strncmp(arg, t.name, len) != 0) continue;
    errno = 0;
    unsigned long long v = strtoull(eq + 1, nullptr, 10);
    if (errno == ERANGE) return false;
    t.field->store(v);
    return true;
  }
  return false;
}

static bool is_opt(const char* arg, const char* shortname, const char* longname) {
  return (shortname && strcmp(arg, shortname) == 0) || (longname && strcmp(arg, longname) == 0);
}

int parse_options(int argc, char** argv, startup_options* opts, char** outv) {
  int n = 0;
  for (int i = 0; i < argc; i++) {
    char* a = argv[i];
    bool has_value = i + 1 < argc;
    if (has_value && is_opt(a, "-u", "--username")) {
      opts->username = argv[++i];
    } else if (has_value && is_opt(a, "-p", "--password")) {
      drop_secret(opts->password);
      opts->password = take_secret(argv[++i]);
    } else if (has_value && is_opt(a, "-a", "--auth")) {
      drop_secret(opts->auth);
      opts->auth = take_secret(argv[++i]);
    } else if (has_value && is_opt(a, nullptr, "--set")) {
      if (!set_time_option(argv[++i])) die_with_usage();
    } else if (is_opt(a, "-s", "--ssl")) {
      opts->use_ssl = 1;
    } else if (has_value && is_opt(a, "-c", "--cache")) {
      // MiB, read as an int like atoi, multiplied as a signed 64-bit number.
      opts->cache_size = scan_number(argv[++i], INT_MIN, INT_MAX) * 1048576LL;
    } else if (has_value && is_opt(a, nullptr, "--cache_size")) {
      opts->cache_size = scan_number(argv[++i], INT64_MIN, INT64_MAX);
    } else if (has_value && is_opt(a, "-g", "--page")) {
      opts->page_size = scan_number(argv[++i], INT_MIN, INT_MAX);
    } else if (has_value && is_opt(a, nullptr, "--page_size")) {
      opts->page_size = scan_number(argv[++i], INT64_MIN, INT64_MAX);
    } else {
      outv[n++] = a;
    }
  }
  outv[n] = nullptr;
  return n;
}

// ---- Login ----------------------------------------------------------------

// The login of a connection at start; says why on standard error when it
// fails. Its lookups log under "tarn_main", the step it belongs to.
static bool login(api_socket* s) {
  api_result* res = login_on(s, 0);
  if (!res) {
    fputs("Login failed\n", stderr);
    return false;
  }
  if (login_accepted(res, "tarn_main")) {
    api_free_result(res);
    return true;
  }
  api_result* e = find_res_at(res, "error", "tarn", "tarn_main", __LINE__);
  if (e && e->type == API_STRING)
    fprintf(stderr, "Login failed (%s)\n", e->value.str);
  else
    fputs("Login failed\n", stderr);
  api_free_result(res);
  return false;
}


// Obtains a token from user name and password: the service hands out a
// digest, and the answer proves the password without sending it:
// sha1(password . sha1(lowercase(username)) . digest). On any failure the
// token stays as it was and the login that follows fails.
static void get_auth(const char* username, const char* password) {
  api_result* res = do_send_command(sock.load(), API_CMD("getdigest"), nullptr, 0, API_NO_PAYLOAD, 1);
  if (!res) return;
  api_result* d = find_res(res, "digest");
  if (!d || d->type != API_STRING) {
    api_free_result(res);
    return;
  }
  char* digest = strdup(d->value.str);
  api_free_result(res);

  char* lowered = strdup(username);
  for (char* c = lowered; *c; c++)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  char h[41], p[41];
  sha1_hex(h, lowered, static_cast<const char*>(nullptr));
  sha1_hex(p, password, h, digest, static_cast<const char*>(nullptr));
  free(lowered);

  api_param params[] = {
      P_STR("username", username, strlen(username)),
      P_STR("digest", digest, strlen(digest)),
      P_STR("passworddigest", p, 40),
      P_BOOL("getauth", true),
  };
  res = do_send_command(sock.load(), API_CMD("userinfo"), params, 4, API_NO_PAYLOAD, 1);
  free(digest);
  explicit_bzero(p, sizeof p);
  if (!res) return;
  api_result* r = find_res(res, "result");
  if (r && r->type == API_NUMBER && r->value.num == 0) {
    api_result* a = find_res(res, "auth");
    if (a && a->type == API_STRING) {
      size_t len = strnlen(a->value.str, sizeof(localauth) - 1);
      memcpy(localauth, a->value.str, len);
      localauth[len] = '\0';
      auth = localauth;
    }
  }
  api_free_result(res);
}

void apply_size_options(const startup_options* opts) {
  // Read as unsigned, so a negative size is out of bounds too.
  uint64_t cache = static_cast<uint64_t>(opts->cache_size);
  if (cache_size_in_bounds(cache)) fs_settings.cache_size = cache;
  uint64_t page = static_cast<uint64_t>(opts->page_size);
  if (page_size_in_bounds(page)) fs_settings.page_size = page;
}

int tarn_main(int argc, char** argv, startup_options* opts) {
  if (!opts->auth && (!opts->username || !opts->password)) die_with_usage();

  apply_size_options(opts);
  // Each size may be within its bounds while the pair leaves a pool on
  // which every read would fail: say so instead of mounting it.
  if (pool_check_sizes(fs_settings.page_size, fs_settings.cache_size) != 0) {
    fprintf(stderr, "A cache of %llu bytes holds fewer than %d pages of %llu bytes\n",
            (unsigned long long)fs_settings.cache_size.load(), POOL_MIN_PAGES,
            (unsigned long long)fs_settings.page_size.load());
    return 2;
  }
  fs_settings.use_ssl = opts->use_ssl;

  // Both connections are always attempted.
  api_socket* s = opts->use_ssl ? api_connect_ssl() : api_connect();
  diffsock = opts->use_ssl ? api_connect_ssl() : api_connect();
  sock = s;
  if (!s || !diffsock) {
    fputs("Cannot connect to server", stderr);
    return 57;
  }

  if (opts->username && opts->password) {
    get_auth(opts->username, opts->password);
    // Only the token is needed from here on.
    drop_secret(opts->password);
    opts->password = nullptr;
  }
  else if (opts->auth)
    auth = opts->auth;

  if (!login(s)) return 13;
  if (!login(diffsock)) return 13;

  {
    tarn_lock_guard g(treelock);
    make_rootfolder();
  }
  myuid = getuid();
  mygid = getgid();
  return fuse_main_real(argc, argv, &fs_oper, sizeof(fs_oper), nullptr);
}
