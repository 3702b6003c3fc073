// Startup and login: fills in the shared state (tarn/state) and owns the
// operations table; scans the command line, logs in on both
// connections (with a token, or with a token obtained from a user name and
// password through the "getdigest" exchange) and hands over to the FUSE
// library's session. Everything here runs on the main thread before any
// other thread exists, so nothing here takes a lock except treelock around
// the root node.
#include "tarn/startup/startup.h"

#include <fuse_lowlevel.h>
#include <fuse_opt.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "lib/version/version.h"
#include "tarn/cache/cache.h"
#include "tarn/disk/disk.h"
#include "tarn/files/files.h"
#include "tarn/multiplexer/multiplexer.h"
#include "tarn/namespace/namespace.h"
#include "tarn/notify/notify.h"
#include "tarn/status/status.h"
#include "tarn/tree/tree.h"


// A token that a password login obtains is cut to this many characters.
#define OBTAINED_TOKEN_MAX 71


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
  // The digest of a password is as good as the password for this login.
  explicit_bzero(md, sizeof md);
}

// ---- Login ----------------------------------------------------------------

// Whether the start was given in the helper form (SOURCE MOUNTPOINT -o ...,
// as mount(8) runs it): its messages then name the -o forms of options.
static bool helper_form = false;

// An option as the start's messages name it.
static const char* spell(const char* dash_form, const char* o_form) { return helper_form ? o_form : dash_form; }

// Says that --server may name the wrong thing, after `what`.
static void say_check_server(const char* what) {
  fprintf(stderr, "mount.tarn: %s%s names %s\n", what, spell("--server", "-o server="),
          "the tarn service (its port: 80, with TLS 443)");
}

// Where the start connects: host and port as the messages name them.
struct start_target {
  const char* host;
  const char* port;
  bool tls;
};

// Says why the first exchange on connection s (a login, or a password
// login's "getdigest") brought no answer, from what the peer did instead:
// a TLS service, an HTTP server, another protocol, or silence. The exit
// status: 57 when the peer is not the service at all (the connection
// reached the wrong thing), 13 when it said nothing.
static int say_no_answer(api_socket* s, const start_target& t) {
  const char* what = nullptr;
  const char* hint = nullptr;
  api_answer_kind kind = api_answer_of(s);
  // Inside TLS, a TLS record is just another answer that is not the protocol.
  if (t.tls && kind == API_ANSWER_TLS) kind = API_ANSWER_OTHER;
  switch (kind) {
    case API_ANSWER_TLS:
      what = "the service speaks TLS here";
      break;
    case API_ANSWER_ENDED:
      // A TLS service ends a connection that does not open with a TLS
      // hello, without a word: ask it with one.
      if (!t.tls && api_port_speaks_tls(t.port)) what = "the service speaks TLS here";
      break;
    case API_ANSWER_HTTP:
      what = "an HTTP server answers there, not a tarn service";
      hint = "";  // said below: the --server check
      break;
    case API_ANSWER_OTHER:
      what = "the answer is not the tarn protocol, not a tarn service";
      hint = "";
      break;
    case API_ANSWER_NONE:
      break;
  }
  if (what && !hint) hint = "mount.tarn: add -s / -o ssl to connect with TLS\n";
  if (!what) {
    fputs("Login failed\n", stderr);
    say_check_server("the service gave no answer to the login; check that ");
    return 13;
  }
  fprintf(stderr, "Cannot connect to server %s port %s%s: %s\n", t.host, t.port, t.tls ? " (TLS)" : "", what);
  if (*hint)
    fputs(hint, stderr);
  else
    say_check_server("check that ");
  return 57;
}

// The login of a connection at start, waiting at most stall_ms for its
// answer (a service that accepts and never answers ends the start); says
// why on standard error when it fails. Its lookups log under "tarn_main", the step it belongs to. The
// account's name in the answer ("email") becomes the status view's account
// when none is known yet. 0, or the exit status.
static int login(api_socket* s, const start_target& t) {
  api_result* res = login_on(s, login_wait_secs());
  if (!res) return say_no_answer(s, t);
  if (login_accepted(res, "tarn_main")) {
    api_result* q = find_res_quiet(res, "quota");
    if (q && q->type == API_NUMBER) account_quota = q->value.num;
    const api_result* who = find_res_quiet(res, "email");
    if (!mount_status.account[0] && who && who->type == API_STRING) status_set(account, who->value.str);
    api_free_result(res);
    return 0;
  }
  api_result* e = find_res_at(res, "error", "tarn", "tarn_main", __LINE__);
  if (e && e->type == API_STRING)
    fprintf(stderr, "Login failed (%s)\n", e->value.str);
  else
    fputs("Login failed\n", stderr);
  fprintf(stderr, "mount.tarn: check the token (%s), or the user name and password (%s)\n",
          spell("--auth-file", "-o auth_file="), spell("--password-file", "-o password_file="));
  api_free_result(res);
  return 13;
}

// One exchange of the password login on the first connection, waiting for
// its answer as long as for a login's.
static api_result* auth_exchange(const char* cmd, size_t cmdlen, const api_param* params, size_t n) {
  api_socket* s = primary_lane->sock.load();
  if (!do_send_command(s, cmd, cmdlen, params, n, API_NO_PAYLOAD, 0)) return nullptr;
  return get_result_timeout(s, login_wait_secs());
}

// Obtains a token from user name and password: the service hands out a
// digest, and the answer proves the password without sending it:
// sha1(password . sha1(lowercase(username)) . digest). The token goes into
// the secret page, cut to 71 characters. On any other failure the token
// stays as it was and the login that follows fails. False when an answer
// did not come at all (the caller says why).
static bool get_auth(const char* username, const char* password) {
  api_result* res = auth_exchange(API_CMD("getdigest"), nullptr, 0);
  if (!res) return false;
  api_result* d = find_res(res, "digest");
  if (!d || d->type != API_STRING) {
    api_free_result(res);
    return true;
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
  res = auth_exchange(API_CMD("userinfo"), params, 4);
  free(digest);
  explicit_bzero(p, sizeof p);
  // The answer carries the token: nothing of it may stay in the read-ahead.
  api_forget_received(primary_lane->sock.load());
  if (!res) return false;
  api_result* r = find_res(res, "result");
  if (r && r->type == API_NUMBER && r->value.num == 0) {
    api_result* a = find_res(res, "auth");
    if (a && a->type == API_STRING) {
      char* token = secret_token_buf();
      size_t len = strnlen(a->value.str, OBTAINED_TOKEN_MAX);
      secret_wipe(token);
      memcpy(token, a->value.str, len);
      auth = token;
      explicit_bzero(const_cast<char*>(a->value.str), a->length);
    }
  }
  api_free_result(res);
  return true;
}

void apply_size_options(const startup_options* opts) {
  // Read as unsigned, so a negative size is out of bounds too.
  uint64_t cache = static_cast<uint64_t>(opts->cache_size);
  if (cache_size_in_bounds(cache)) fs_settings.cache_size = cache;
  uint64_t page = static_cast<uint64_t>(opts->page_size);
  if (page_size_in_bounds(page)) fs_settings.page_size = page;
}

// ---- Start ------------------------------------------------------------------

// What to do after a failed connect of the kind given.
static void say_connect_hint(api_connect_fault fault, const char* host) {
  switch (fault) {
    case API_FAULT_CERT_UNTRUSTED:
      if (const char* ca = api_ca_file())
        fprintf(stderr, "mount.tarn: the certificate is not from an authority of the CA file %s\n", ca);
      else
        fputs("mount.tarn: to trust it, give the certificate of its authority (of a self-signed one: the "
              "certificate itself) with --ca-file FILE (-o ca_file=FILE), or add it to the system's trust store\n",
              stderr);
      return;
    case API_FAULT_CERT_NAME:
      fprintf(stderr, "mount.tarn: the certificate is not issued for %s; give %s the name it is issued for\n", host,
              spell("--server", "-o server="));
      return;
    case API_FAULT_CERT_OTHER:
      fputs("mount.tarn: the service's certificate cannot be used as it is; renew it at the service\n", stderr);
      return;
    case API_FAULT_NOT_TLS:
      fprintf(stderr, "mount.tarn: leave out -s / -o ssl for this port, or give the TLS port (%s)\n",
              spell("--server HOST:PORT", "-o server=HOST:PORT"));
      return;
    case API_FAULT_TLS:
      fputs("mount.tarn: check that the service's TLS allows version 1.2 or later\n", stderr);
      return;
    case API_FAULT_NETWORK:
      break;
  }
  fprintf(stderr, "mount.tarn: check that the service runs there and that %s names it\n", spell("--server", "-o server="));
}

// The disk cache's bound when --disk-cache is not given.
#define DISK_CACHE_DEFAULT (10ULL << 30)

// Opens the disk cache of this server and account under the folder given
// (made absolute: the daemon leaves the working directory when it goes to
// the background) and puts it below the pool. 0, or -1 after a message.
static int open_disk_cache(const startup_options* o) {
  char abs[4096];
  const char* dir = o->cache_dir;
  char cwd[2048];
  if (dir[0] != '/' && getcwd(cwd, sizeof cwd)) {
    snprintf(abs, sizeof abs, "%s/%s", cwd, dir);
    dir = abs;
  }
  // A cache inside the mount would be written through the daemon itself.
  char real[4096];
  std::string where;
  if (realpath(dir, real)) {
    where = real;
  } else {
    std::string d = dir;
    size_t slash = d.find_last_of('/');
    std::string parent = slash == 0 ? "/" : d.substr(0, slash);
    if (realpath(parent.c_str(), real)) where = std::string(real) + "/" + d.substr(slash + 1);
  }
  std::string mnt = mount_status.mountpoint;
  if (!where.empty() && !mnt.empty() &&
      (where == mnt || (where.compare(0, mnt.size(), mnt) == 0 && (mnt == "/" || where[mnt.size()] == '/')))) {
    fprintf(stderr, "mount.tarn: the disk cache cannot be used: %s is inside the mount point %s; give a folder outside it\n",
            o->cache_dir, mnt.c_str());
    return -1;
  }
  uint64_t bound = o->disk_cache ? o->disk_cache : DISK_CACHE_DEFAULT;
  uint32_t page = static_cast<uint32_t>(fs_settings.page_size.load());
  disk_options d;
  std::string why;
  disk_store* s = disk_store_open(dir, mount_status.server, mount_status.account, bound, page, d, &why);
  if (!s) {
    fprintf(stderr, "mount.tarn: the disk cache cannot be used: %s\n", why.c_str());
    return -1;
  }
  disk_level_start(s, page);
  debug(D_NOTICE, "disk cache in %s, at most %llu bytes", disk_store_folder(s).c_str(),
        static_cast<unsigned long long>(bound));
  return 0;
}

// Reads the secrets given as files into the secret page. 0, or -1 after a
// message on standard error.
static int read_secret_files(startup_options* o) {
  if (o->auth_file && o->password_file && strcmp(o->auth_file, "-") == 0 &&
      strcmp(o->password_file, "-") == 0) {
    fprintf(stderr, "mount.tarn: %s and %s cannot both read standard input\n",
            option_spelling(o, "--auth-file", "-o auth_file"), option_spelling(o, "--password-file", "-o password_file"));
    return -1;
  }
  char err[512];
  if (o->auth_file) {
    if (secret_read_file(o->auth_file, secret_token_buf(), err, sizeof err) != 0) {
      fprintf(stderr, "mount.tarn: token: %s\n", err);
      return -1;
    }
    o->auth = secret_token_buf();
  }
  if (o->password_file) {
    if (secret_read_file(o->password_file, secret_password_buf(), err, sizeof err) != 0) {
      fprintf(stderr, "mount.tarn: password: %s\n", err);
      return -1;
    }
    o->password = secret_password_buf();
  }
  return 0;
}

// Whether dir is a folder of the effective user that nobody else may write.
static bool own_private_folder(const char* dir) {
  struct stat st;
  return dir && dir[0] == '/' && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

// Where the log goes when the default file cannot be used (another user's
// mount made it first): $XDG_RUNTIME_DIR/tarn.log, or else
// ${XDG_CACHE_HOME:-$HOME/.cache}/tarn.log (the cache folder is made, 0700,
// when missing). False when neither is a folder of the user's own.
static bool own_log_path(char* out, size_t cap) {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run && run[0] && own_private_folder(run)) {
    snprintf(out, cap, "%s/tarn.log", run);
    return true;
  }
  char dir[3072];
  const char* cache = getenv("XDG_CACHE_HOME");
  const char* home = getenv("HOME");
  if (cache && cache[0] == '/') {
    snprintf(dir, sizeof dir, "%s", cache);
  } else if (home && home[0] == '/') {
    // Never a folder made in a home of someone else.
    struct stat hs;
    if (stat(home, &hs) != 0 || hs.st_uid != geteuid()) return false;
    snprintf(dir, sizeof dir, "%s/.cache", home);
  } else {
    return false;
  }
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  snprintf(out, cap, "%s/tarn.log", dir);
  return true;
}

// Starts the log where it was asked to go, and says once on standard error
// when it cannot be used. A relative path is made absolute: the daemon
// leaves the working directory when it goes to the background. "syslog"
// sends the lines to syslog under a tag that names the mount point. When
// the default file belongs to another user, the user's own file takes its
// place (its first line says why). SIGUSR1 opens the file again (SIGHUP
// ends the daemon).
static void start_log(const startup_options* o) {
  char path[4096];
  const char* p = o->log_path;
  // Set in either case, so that a rotation's signal never ends a mount.
  log_reopen_on_signal(SIGUSR1);
  if (p && strcmp(p, "syslog") == 0) {
    char real[4096], tag[256];
    log_syslog_tag(realpath(o->mountpoint, real) ? real : o->mountpoint, tag, sizeof tag);
    log_configure(nullptr, o->log_level);
    log_use_syslog(tag);
    return;
  }
  char cwd[2048];
  if (p && p[0] != '/' && getcwd(cwd, sizeof cwd)) {
    snprintf(path, sizeof path, "%s/%s", cwd, p);
    p = path;
  }
  log_configure(p, o->log_level);
  char why[256];
  if (log_open_now(why, sizeof why) == 0) return;
  char own[4096];
  if (!o->log_path && own_log_path(own, sizeof own)) {
    log_configure(own, 0);
    char why_own[256];
    if (log_open_now(why_own, sizeof why_own) == 0) {
      debug(D_NOTICE, "logging to %s: %s is not used (%s)", own, TARN_LOG_PATH, why);
      return;
    }
    // Neither is usable: the warning names the default.
    log_configure(TARN_LOG_PATH, 0);
  }
  fprintf(stderr, "mount.tarn: not logging to %s: %s\n", log_file_path(), why);
}

// The FUSE options that name and shape the mount: its source and type
// "fuse.tarn" (unless given), and with allow_other the kernel's own check of
// the modes the mount shows, so that other users get no more than those
// modes allow. The source is the SOURCE given in the mount-helper form, as
// mount(8) compares it with an fstab line's, and the account otherwise; the
// server is in the status view and the log.
static void add_mount_options(fuse_args* args, const startup_options* o) {
  char* opts = nullptr;
  if (!o->fsname_given) {
    char fsname[700];
    const char* source = o->source                ? o->source
                         : mount_status.account[0] ? mount_status.account
                                                   : "tarn";
    snprintf(fsname, sizeof fsname, "fsname=%s", source);
    fuse_opt_add_opt_escaped(&opts, fsname);
  }
  if (!o->subtype_given) fuse_opt_add_opt(&opts, "subtype=tarn");
  if (o->allow_other) fuse_opt_add_opt(&opts, "default_permissions");
  fuse_opt_add_arg(args, "-o");
  fuse_opt_add_arg(args, opts);
  free(opts);
}

// Runs the FUSE session on the mount point: mounts, goes to the background
// unless -f (or -d) was given, serves requests until the unmount or a
// signal, and unmounts. The library's own options (-d, -s, -f, the mount
// options) are taken from args. The loop's status: 0, or why it failed.
static int run_session(fuse_args* args) {
  fuse_cmdline_opts c;
  if (fuse_parse_cmdline(args, &c) != 0) return 1;
  int rc = 1;
  fuse_session* se = nullptr;
  if (!c.mountpoint) {
    fputs("mount.tarn: no mount point given\n", stderr);
    goto out;
  }
  se = fuse_session_new(args, &fs_ll_oper, sizeof fs_ll_oper, nullptr);
  if (!se) goto out;
  if (fuse_set_signal_handlers(se) != 0) goto out_destroy;
  if (fuse_session_mount(se, c.mountpoint) != 0) goto out_signals;
  set_fuse_session(se);
  fuse_daemonize(c.foreground);
  if (c.singlethread) {
    rc = fuse_session_loop(se);
  } else {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    if (!cfg) {
      rc = 1;
    } else {
      fuse_loop_cfg_set_clone_fd(cfg, static_cast<unsigned>(c.clone_fd));
      fuse_loop_cfg_set_max_threads(cfg, c.max_threads);
      fuse_loop_cfg_set_idle_threads(cfg, c.max_idle_threads);
      rc = fuse_session_loop_mt(se, cfg);
      fuse_loop_cfg_destroy(cfg);
    }
  }
  // Nothing may be handed to the session once it is gone.
  notify_stop();
  fuse_session_unmount(se);
out_signals:
  fuse_remove_signal_handlers(se);
out_destroy:
  fuse_session_destroy(se);
out:
  free(c.mountpoint);
  return rc;
}

int tarn_main(fuse_args* args, startup_options* opts) {
  helper_form = opts->source != nullptr;
  // A second mount on a tarn mount would hide the first (and a mount whose
  // daemon is gone must be unmounted first): refused before anything
  // connects or a secret is read (standard input stays unread), with
  // mount(8)'s status for it.
  char held_source[512], held_type[128];
  if (opts->mountpoint &&
      tarn_mounted_at("/proc/self/mounts", opts->mountpoint, opts->subtype, held_source, sizeof held_source,
                      held_type, sizeof held_type)) {
    char abs[4096];
    fprintf(stderr, "mount.tarn: %s is already mounted (%s, type %s); unmount it first\n",
            absolute_mountpoint(opts->mountpoint, abs, sizeof abs) == 0 ? abs : opts->mountpoint, held_source,
            held_type);
    return 32;
  }
  if (read_secret_files(opts) != 0) return 2;
  if (!opts->auth && (!opts->username || !opts->password)) {
    char why[256];
    if (opts->password && !opts->username)
      die_with_usage("a password needs a user name: give --username USER (or the account as SOURCE)");
    if (opts->username && !opts->password) {
      snprintf(why, sizeof why, "no password for the user name: give %s, or %s",
               option_spelling(opts, "--password-file FILE", "-o password_file=FILE"),
               option_spelling(opts, "--auth-file FILE", "-o auth_file=FILE"));
      die_with_usage(why);
    }
    snprintf(why, sizeof why, "no login given: give %s, or %s",
             option_spelling(opts, "--auth-file FILE", "-o auth_file=FILE"),
             option_spelling(opts, "--username USER and --password-file FILE", "-o password_file=FILE"));
    die_with_usage(why);
  }
  if (!opts->mountpoint) die_with_usage("no mount point given");
  struct stat mst;
  if (stat(opts->mountpoint, &mst) != 0 || !S_ISDIR(mst.st_mode)) {
    fprintf(stderr, "mount.tarn: the mount point %s is %s; make the folder first (mkdir -p %s)\n",
            opts->mountpoint, errno == ENOENT ? "missing" : "not a folder", opts->mountpoint);
    return 1;
  }

  start_log(opts);
  apply_size_options(opts);
  // Each size may be within its bounds while the pair leaves a pool on
  // which every read would fail: say so instead of mounting it.
  if (pool_check_sizes(fs_settings.page_size, fs_settings.cache_size) != 0) {
    fprintf(stderr,
            "A cache of %llu bytes holds fewer than %d pages of %llu bytes\n"
            "mount.tarn: give a larger cache (%s) or a smaller page size (%s)\n",
            (unsigned long long)fs_settings.cache_size.load(), POOL_MIN_PAGES,
            (unsigned long long)fs_settings.page_size.load(), option_spelling(opts, "-c SIZE", "-o cache=SIZE"),
            option_spelling(opts, "-g SIZE", "-o page_size=SIZE"));
    return 2;
  }
  fs_settings.use_ssl = opts->use_ssl;
  tls_from_start = opts->use_ssl != 0;
  if (opts->ca_file) {
    char why[256];
    if (!api_set_ca_file(opts->ca_file, why, sizeof why)) {
      fprintf(stderr, "mount.tarn: %s%s cannot be used: %s\n", opts->ca_file_form ? opts->ca_file_form : "--ca-file ",
              opts->ca_file, why);
      return 2;
    }
  }

  char host[256] = TARN_API_HOST, port[8] = "";
  if (opts->server) parse_server(opts->server, host, sizeof host, port, sizeof port);
  api_set_server(host, port);
  const char* used_port = api_server_port(opts->use_ssl);
  char server[320];
  snprintf(server, sizeof server, strchr(host, ':') ? "[%s]:%s" : "%s:%s", host, used_port);
  status_set(server, server);
  status_set(account, opts->username);
  char real[4096];
  status_set(mountpoint, realpath(opts->mountpoint, real) ? real : opts->mountpoint);

  // Both connections are always attempted.
  api_socket* s = opts->use_ssl ? api_connect_ssl() : api_connect();
  api_connect_fault fault = api_connect_failure();
  diffsock = opts->use_ssl ? api_connect_ssl() : api_connect();
  if (s) fault = api_connect_failure();
  primary_lane->sock = s;
  if (!s || !diffsock) {
    fprintf(stderr, "Cannot connect to server %s port %s%s: %s\n", host, used_port, opts->use_ssl ? " (TLS)" : "",
            api_connect_error());
    say_connect_hint(fault, host);
    return 57;
  }
  start_target target{host, used_port, opts->use_ssl != 0};

  if (opts->username && opts->password) {
    // A token given too is not used (and no longer kept).
    secret_wipe(secret_token_buf());
    bool answered = get_auth(opts->username, opts->password);
    // Only the token is needed from here on.
    secret_wipe(opts->password);
    opts->password = nullptr;
    if (!answered) return say_no_answer(s, target);
  } else if (opts->auth) {
    auth = opts->auth;
  }

  if (int rc = login(s, target)) return rc;
  if (int rc = login(diffsock, target)) return rc;
  if (opts->cache_dir && open_disk_cache(opts) != 0) return 1;

  {
    tarn_lock_guard g(treelock);
    make_rootfolder();
  }
  // The mount appears only with a complete mirror: a script that mounts and
  // then works sees the whole tree from its first call.
  if (!diff_first_replay()) {
    fputs("Cannot start the change stream\n", stderr);
    return 1;
  }
  myuid = getuid();
  mygid = getgid();
  request_uid = fuse_caller_uid;
  add_mount_options(args, opts);
  debug(D_NOTICE, "mount.tarn %s: account %s on %s%s, mounted at %s", TARN_VERSION, mount_status.account,
        mount_status.server, opts->use_ssl ? " (TLS)" : "", mount_status.mountpoint);
  if (opts->ignored[0]) debug(D_NOTICE, "options of the older FUSE library, ignored: %s", opts->ignored);
  int rc = run_session(args);
  // A session ended on a fault (end_mount): the daemon ends with the fault's
  // status, at once. Its own threads still run (the one that ended it waits
  // for this), and the files the kernel still held open were cut off with
  // the session and are never released: nothing is torn down under them.
  if (int ended = mount_end_status(); ended >= 0) {
    fflush(nullptr);
    _exit(ended);
  }
  // The loop ends with the number of the signal that ended it: an end
  // asked for, like an unmount.
  if (rc > 0 && fs_ending.load()) rc = 0;
  // What the disk cache's writer still holds goes to disk before the end.
  if (disk_store* s = disk_level_store()) disk_store_flush(s);
  // Once the session ran, the loop ends in error only when the kernel ended
  // the connection under it (a lazy unmount whose last file was just
  // closed reads as "connection aborted"): the file system was unmounted.
  if (rc != 0 && fs_inited.load()) {
    debug(D_NOTICE, "the kernel ended the FUSE connection: unmounted");
    rc = 0;
  }
  return rc == 0 ? 0 : 1;
}
