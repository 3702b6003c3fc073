// The tarnd command line: serve a data directory, manage its accounts and
// their tokens, import a local folder into an account. Every option lives once
// in `cli_options`, which drives the parser (getopt_long), the help texts
// and the checks of which subcommand takes what; `apply_option` turns a
// value into `cli_args`.
#include <arpa/inet.h>
#include <ftw.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "lib/version/version.h"
#include "service/tarnd.h"

namespace {

// ---- The option table ------------------------------------------------------

// The subcommands, as bits of an option's `commands` mask.
enum : unsigned {
  CMD_SERVE = 1u << 0,
  CMD_ADDUSER = 1u << 1,
  CMD_TOKEN = 1u << 2,
  CMD_IMPORT = 1u << 3,
  CMD_USERS = 1u << 4,
  CMD_DELUSER = 1u << 5,
  CMD_PASSWD = 1u << 6,
  CMD_QUOTA = 1u << 7,
  CMD_TOKENS = 1u << 8,
  CMD_REVOKE = 1u << 9,
  CMD_ALL = CMD_SERVE | CMD_ADDUSER | CMD_TOKEN | CMD_IMPORT | CMD_USERS | CMD_DELUSER | CMD_PASSWD |
            CMD_QUOTA | CMD_TOKENS | CMD_REVOKE,
};

enum opt_id {
  OPT_HELP = 'h',
  OPT_VERSION = 'V',
  OPT_DATA = 256,
  OPT_LISTEN,
  OPT_PORT,
  OPT_TLS_CERT,
  OPT_TLS_KEY,
  OPT_TLS_PORT,
  OPT_QUOTA,
  OPT_ALL,
  OPT_MAX_CONNECTIONS,  // the limits of serve, in the order of limit_fields
  OPT_MAX_PER_ADDRESS,
  OPT_MAX_OPEN_FILES,
  OPT_MAX_DIGESTS,
  OPT_MAX_DIGESTS_PER_CONNECTION,
  OPT_IDLE_TIMEOUT,
  OPT_HANDSHAKE_TIMEOUT,
  OPT_REQUEST_TIMEOUT,
  OPT_LOGIN_DELAY_MAX,
  OPT_MAX_UNAUTHENTICATED,
  OPT_MAX_PER_ACCOUNT,
  OPT_MAX_OPEN_FILES_PER_ACCOUNT,
  OPT_LOGIN_LOCKOUT_AFTER,
  OPT_LOGIN_LOCKOUT,  // the last limit
};

struct cli_option {
  const char* name;   // the long name, without "--"
  int id;             // opt_id; a printable id is also the short form
  const char* value;  // the value's name in help texts; nullptr: a flag
  unsigned commands;  // the subcommands that take it
  const char* help;
};

const cli_option cli_options[] = {
    {"data", OPT_DATA, "DIR", CMD_ALL, "the data directory (required; created with mode 0700)"},
    {"listen", OPT_LISTEN, "ADDR", CMD_SERVE, "numeric IPv4 or IPv6 address to listen on (default 127.0.0.1)"},
    {"port", OPT_PORT, "N", CMD_SERVE, "plain TCP port (default 80; 0: no plain listener)"},
    {"tls-cert", OPT_TLS_CERT, "FILE", CMD_SERVE, "PEM certificate chain; with --tls-key, also serve TLS"},
    {"tls-key", OPT_TLS_KEY, "FILE", CMD_SERVE, "PEM private key of the certificate"},
    {"tls-port", OPT_TLS_PORT, "N", CMD_SERVE, "TLS port (default 443)"},
    {"quota", OPT_QUOTA, "SIZE", CMD_ADDUSER,
     "the account's quota: bytes, or with K, M, G or T (powers of 1024); default 100G"},
    {"all", OPT_ALL, nullptr, CMD_REVOKE, "revoke every token of the account"},
    {"max-connections", OPT_MAX_CONNECTIONS, "N", CMD_SERVE,
     "connections at once (default: a quarter of the descriptor limit less 64, at most 4096)"},
    {"max-connections-per-address", OPT_MAX_PER_ADDRESS, "N", CMD_SERVE,
     "connections at once from one address (default: a quarter of --max-connections, at least 8)"},
    {"max-open-files", OPT_MAX_OPEN_FILES, "N", CMD_SERVE,
     "open descriptors per connection (default: from the descriptor limit, 16 to 1024)"},
    {"max-digests", OPT_MAX_DIGESTS, "N", CMD_SERVE,
     "login digests at once (default: 2 x connections x digests per connection, at least 1000)"},
    {"max-digests-per-connection", OPT_MAX_DIGESTS_PER_CONNECTION, "N", CMD_SERVE,
     "login digests of one connection; a new one replaces its oldest (default 4)"},
    {"idle-timeout", OPT_IDLE_TIMEOUT, "SECS", CMD_SERVE,
     "close a connection that has sent nothing and not logged in (default 60; 0: never)"},
    {"handshake-timeout", OPT_HANDSHAKE_TIMEOUT, "SECS", CMD_SERVE,
     "time from a connection's first byte to TLS and login done (default 10)"},
    {"request-timeout", OPT_REQUEST_TIMEOUT, "SECS", CMD_SERVE,
     "time for a request to arrive, longest pause in a payload or answer (default 30)"},
    {"login-delay-max", OPT_LOGIN_DELAY_MAX, "SECS", CMD_SERVE,
     "cap of the delay after failed logins (default 4)"},
    {"max-unauthenticated", OPT_MAX_UNAUTHENTICATED, "N", CMD_SERVE,
     "connections not logged in at once; past it one of them is closed (default: a quarter of"
     " --max-connections, at least 8)"},
    {"max-connections-per-account", OPT_MAX_PER_ACCOUNT, "N", CMD_SERVE,
     "connections logged in to one account at once (default: half of --max-connections, at"
     " least 8)"},
    {"max-open-files-per-account", OPT_MAX_OPEN_FILES_PER_ACCOUNT, "N", CMD_SERVE,
     "open descriptors of one account (default: half of the descriptors for open files)"},
    {"login-lockout-after", OPT_LOGIN_LOCKOUT_AFTER, "N", CMD_SERVE,
     "failed password logins of an account in a row that lock it for addresses that failed"
     " (default 20; 0: never)"},
    {"login-lockout", OPT_LOGIN_LOCKOUT, "SECS", CMD_SERVE,
     "how long such a lock lasts (default 900)"},
    {"help", OPT_HELP, nullptr, CMD_ALL, "print this help and exit"},
    {"version", OPT_VERSION, nullptr, CMD_ALL, "print the version and exit"},
};

// What the options and operands of one run say.
struct cli_args {
  std::string data, listen = "127.0.0.1", cert, key;
  uint64_t port = 80, tls_port = 443, quota = 100ull << 30;
  bool all = false;
  tarnd_limits limits;
  std::vector<std::string> operands;
};

// The field of each limit option, from OPT_MAX_CONNECTIONS on; times are in
// seconds on the command line and milliseconds in the field.
struct limit_field {
  unsigned tarnd_limits::*field;
  bool seconds;
};
const limit_field limit_fields[] = {
    {&tarnd_limits::max_connections, false},
    {&tarnd_limits::max_connections_per_address, false},
    {&tarnd_limits::max_open_files, false},
    {&tarnd_limits::max_digests, false},
    {&tarnd_limits::max_digests_per_connection, false},
    {&tarnd_limits::idle_timeout_ms, true},
    {&tarnd_limits::handshake_timeout_ms, true},
    {&tarnd_limits::request_timeout_ms, true},
    {&tarnd_limits::login_delay_max_ms, true},
    {&tarnd_limits::max_unauthenticated, false},
    {&tarnd_limits::max_connections_per_account, false},
    {&tarnd_limits::max_open_files_per_account, false},
    {&tarnd_limits::login_lockout_after, false},
    {&tarnd_limits::login_lockout_ms, true},
};

struct cli_command {
  const char* name;
  unsigned bit;
  const char* synopsis;  // after "tarnd NAME "
  const char* summary;   // one line for the help texts
  size_t min_operands, max_operands;
  int (*run)(const cli_args& a);
};

int run_serve(const cli_args& a);
int run_adduser(const cli_args& a);
int run_token(const cli_args& a);
int run_import(const cli_args& a);
int run_users(const cli_args& a);
int run_deluser(const cli_args& a);
int run_passwd(const cli_args& a);
int run_quota(const cli_args& a);
int run_tokens(const cli_args& a);
int run_revoke(const cli_args& a);

const cli_command cli_commands[] = {
    {"serve", CMD_SERVE,
     "--data DIR [--listen ADDR] [--port N] [--tls-cert FILE --tls-key FILE [--tls-port N]] [LIMITS]",
     "serve the accounts of DIR until SIGTERM or SIGINT; prints \"ready\" once it accepts connections",
     0, 0, run_serve},
    {"adduser", CMD_ADDUSER, "--data DIR [--quota SIZE] NAME",
     "add the account NAME; its password is the first line of standard input", 1, 1, run_adduser},
    {"users", CMD_USERS, "--data DIR",
     "list the accounts: name, quota, bytes and files stored, tokens, creation time (UTC)", 0, 0, run_users},
    {"deluser", CMD_DELUSER, "--data DIR NAME",
     "delete the account NAME with its files and tokens; its mounts end", 1, 1, run_deluser},
    {"passwd", CMD_PASSWD, "--data DIR NAME",
     "set the password of NAME to the first line of standard input (its tokens stay valid)", 1, 1, run_passwd},
    {"quota", CMD_QUOTA, "--data DIR NAME [SIZE]",
     "show the quota and use of NAME, or set its quota to SIZE (K, M, G, T: powers of 1024)", 1, 2, run_quota},
    {"token", CMD_TOKEN, "--data DIR NAME", "print a new login token of the account NAME", 1, 1, run_token},
    {"tokens", CMD_TOKENS, "--data DIR NAME",
     "list the tokens of NAME: the id of each (never the token) and when it was made (UTC)", 1, 1,
     run_tokens},
    {"revoke", CMD_REVOKE, "--data DIR NAME {ID|TOKEN|-|--all}",
     "revoke the token of NAME with this id (or its start), this token, or the token on standard input"
     " (-); every token with --all",
     1, 2, run_revoke},
    {"import", CMD_IMPORT, "--data DIR NAME SRC",
     "copy the local folder SRC (folders and regular files) into the account NAME", 2, 2, run_import},
};

const cli_command* command_of(unsigned bit) {
  for (const cli_command& c : cli_commands)
    if (c.bit == bit) return &c;
  return nullptr;
}

// ---- Help, version and usage errors ---------------------------------------

void print_synopses(FILE* out) {
  const char* lead = "usage:";
  for (const cli_command& c : cli_commands) {
    fprintf(out, "%s tarnd %s %s\n", lead, c.name, c.synopsis);
    lead = "      ";
  }
  fprintf(out, "       tarnd [COMMAND] --help | --version\n");
}

void print_options(FILE* out, unsigned commands) {
  for (const cli_option& o : cli_options) {
    if (!(o.commands & commands)) continue;
    std::string form = o.id < 128 ? std::string("-") + static_cast<char>(o.id) + ", " : "    ";
    form += std::string("--") + o.name;
    if (o.value) form += std::string(" ") + o.value;
    if (form.size() > 22)  // a long form gets a line of its own
      fprintf(out, "  %s\n  %-22s %s\n", form.c_str(), "", o.help);
    else
      fprintf(out, "  %-22s %s\n", form.c_str(), o.help);
  }
}

void print_help(const cli_command* c) {
  if (!c) {
    print_synopses(stdout);
    printf("\ntarnd is tarn's local service: the server side of its binary protocol, with\n"
           "accounts, files and change history stored in a data directory.\n");
    for (const cli_command& k : cli_commands) {
      printf("\n%s: %s\n", k.name, k.summary);
      print_options(stdout, k.bit);
    }
    printf("\nSee tarnd(8).\n");
    return;
  }
  printf("usage: tarnd %s %s\n\n%s\n\nOptions:\n", c->name, c->synopsis, c->summary);
  print_options(stdout, c->bit);
}

void print_version() {
  printf("tarnd %s\n%s\nSQLite %s\n", TARN_VERSION, OpenSSL_version(OPENSSL_VERSION),
         sqlite3_libversion());
}

// A mistake on the command line: the reason, where to look, status 2.
[[noreturn]] void usage_error(const cli_command* c, const char* fmt, const char* what) {
  fprintf(stderr, "tarnd%s%s: ", c ? " " : "", c ? c->name : "");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\nTry 'tarnd%s%s --help'.\n", c ? " " : "", c ? c->name : "");
  exit(2);
}

// ---- Values ----------------------------------------------------------------

bool parse_u64(const char* s, uint64_t max, uint64_t* out) {
  if (!*s) return false;
  uint64_t v = 0;
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    uint64_t nv = v * 10 + static_cast<uint64_t>(*p - '0');
    if (nv / 10 != v) return false;
    v = nv;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// A size as people write it: digits with an optional K, M, G or T (powers
// of 1024, either case, an optional "iB" or "B" after it), the same as
// mount.tarn's sizes.
bool parse_size(const char* s, uint64_t* out) {
  const char* p = s;
  uint64_t v = 0;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; p++) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  unsigned shift = 0;
  switch (*p) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: break;
  }
  if (shift) {
    p++;
    if (strcasecmp(p, "ib") == 0 || strcasecmp(p, "b") == 0) p += strlen(p);
  } else if (strcasecmp(p, "b") == 0) {
    p++;
  }
  if (*p || (shift && v > (UINT64_MAX >> shift))) return false;
  *out = v << shift;
  return true;
}

// Seconds with at most three decimals ("2", "0.5") as milliseconds.
bool parse_ms(const char* s, unsigned* out) {
  const char* dot = strchr(s, '.');
  std::string whole(s, dot ? static_cast<size_t>(dot - s) : strlen(s)), frac = dot ? dot + 1 : "";
  uint64_t w = 0, f = 0;
  if ((whole.empty() && frac.empty()) || (!whole.empty() && !parse_u64(whole.c_str(), UINT32_MAX / 1000, &w)) ||
      frac.size() > 3 || (!frac.empty() && !parse_u64(frac.c_str(), 999, &f)))
    return false;
  for (size_t i = frac.size(); i < 3; i++) f *= 10;
  *out = static_cast<unsigned>(w * 1000 + f);
  return true;
}

// Stores one option's value; a value it cannot take ends the run with a
// usage error naming the option.
void apply_option(const cli_command* c, cli_args* a, const cli_option& o, const char* v) {
  bool ok = true;
  switch (o.id) {
    case OPT_DATA:
      ok = *v != 0;
      a->data = v;
      break;
    case OPT_LISTEN: {
      unsigned char addr[sizeof(in6_addr)];
      ok = inet_pton(strchr(v, ':') ? AF_INET6 : AF_INET, v, addr) == 1;
      a->listen = v;
      break;
    }
    case OPT_PORT:
      ok = parse_u64(v, 65535, &a->port);
      break;
    case OPT_TLS_CERT:
      a->cert = v;
      break;
    case OPT_TLS_KEY:
      a->key = v;
      break;
    case OPT_TLS_PORT:
      ok = parse_u64(v, 65535, &a->tls_port);
      break;
    case OPT_QUOTA:
      ok = parse_size(v, &a->quota);
      break;
    default:
      if (o.id >= OPT_MAX_CONNECTIONS && o.id <= OPT_LOGIN_LOCKOUT) {
        const limit_field& f = limit_fields[o.id - OPT_MAX_CONNECTIONS];
        uint64_t n = 0;
        ok = f.seconds ? parse_ms(v, &(a->limits.*f.field)) : parse_u64(v, UINT32_MAX, &n);
        if (ok && !f.seconds) a->limits.*f.field = static_cast<unsigned>(n);
      }
      break;
  }
  if (!ok) {
    std::string what = std::string("--") + o.name + " '" + v + "'";
    usage_error(c, "bad value for %s", what.c_str());
  }
}

// Parses argv[2...] for the subcommand c (argv[1]) into a.
void parse_args(const cli_command* c, int argc, char** argv, cli_args* a) {
  std::vector<option> longopts;
  std::string shortopts = ":";  // ':' reports a missing value apart from an unknown option
  for (const cli_option& o : cli_options) {
    if (!(o.commands & c->bit)) continue;
    longopts.push_back({o.name, o.value ? required_argument : no_argument, nullptr, o.id});
    if (o.id < 128) shortopts += static_cast<char>(o.id);
  }
  longopts.push_back({nullptr, 0, nullptr, 0});
  // getopt_long sees the subcommand as its argv[0]; it may reorder the rest
  // so that operands follow the options.
  int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  opterr = 0;
  optind = 1;
  int id, at;
  while ((id = getopt_long(sub_argc, sub_argv, shortopts.c_str(), longopts.data(), &at)) != -1) {
    const char* arg = sub_argv[optind - 1];
    if (id == '?') {
      std::string shown = optopt ? std::string("-") + static_cast<char>(optopt) : std::string(arg);
      usage_error(c, "unknown option '%s'", shown.c_str());
    }
    if (id == ':') usage_error(c, "option '%s' needs a value", arg);
    if (id == OPT_HELP) {
      print_help(c);
      exit(0);
    }
    if (id == OPT_VERSION) {
      print_version();
      exit(0);
    }
    if (id == OPT_ALL) {
      a->all = true;
      continue;
    }
    for (const cli_option& o : cli_options)
      if (o.id == id) apply_option(c, a, o, optarg);
  }
  for (int i = optind; i < sub_argc; i++) a->operands.push_back(sub_argv[i]);
  if (a->data.empty()) usage_error(c, "%s is required", "--data DIR");
  size_t max = c->max_operands;
  if (c->bit == CMD_REVOKE && a->all) max = 1;  // --all takes the place of the token
  if (c->bit == CMD_REVOKE && !a->all && a->operands.size() == 1)
    usage_error(c, "%s", "give the token's id (tarnd tokens lists them), the token, - to read it, or --all");
  if (a->operands.size() < c->min_operands || a->operands.size() > max) {
    std::string form = std::string("tarnd ") + c->name + " " + c->synopsis;
    usage_error(c, a->operands.size() < c->min_operands ? "missing operand; usage: %s" : "too many operands; usage: %s",
                form.c_str());
  }
}

// Run as root on a data directory that belongs to another user (the
// service's own, as the package installs it), a command would leave files
// that the service cannot open: it refuses and says how to run it.
bool data_dir_owner_ok(const std::string& dir) {
  struct stat sb;
  if (geteuid() != 0 || stat(dir.c_str(), &sb) != 0 || sb.st_uid == 0) return true;
  fprintf(stderr,
          "tarnd: %s belongs to user id %u; run tarnd as that user (runuser -u USER -- tarnd ...),"
          " or files that it cannot open would be left there\n",
          dir.c_str(), static_cast<unsigned>(sb.st_uid));
  return false;
}

// ---- The subcommands ---------------------------------------------------------

int run_serve(const cli_args& a) {
  if (a.cert.empty() != a.key.empty()) {
    usage_error(command_of(CMD_SERVE), "%s go together", "--tls-cert and --tls-key");
  }
  if (a.port == 0 && (a.cert.empty() || a.tls_port == 0)) {
    usage_error(command_of(CMD_SERVE), "%s leaves nothing to listen on", "--port 0 without TLS");
  }
  // Signals are taken synchronously by the main thread; every thread the
  // server starts inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Every connection and open file takes a descriptor, and the limits are
  // derived from what the process may hold: a server takes all it may.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  tarnd_config cfg;
  cfg.data_dir = a.data;
  cfg.listen_addr = a.listen;
  cfg.port_plain = static_cast<int>(a.port);
  cfg.port_tls = static_cast<int>(a.tls_port);
  cfg.tls_cert = a.cert;
  cfg.tls_key = a.key;
  cfg.limits = a.limits;
  tarnd_record_requests(false);  // nobody reads the record of a standalone server
  if (!tarnd_start(cfg)) return 1;
  printf("ready\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  tarnd_stop();
  return 0;
}

// ---- Accounts --------------------------------------------------------------

// Sizes for people: "10 GiB", "1.5 MiB", "512 B".
std::string size_text(uint64_t b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int u = 0;
  double v = static_cast<double>(b);
  while (v >= 1024 && u < 6) {
    v /= 1024;
    u++;
  }
  char buf[32];
  bool whole = u == 0 || (b & ((1ull << (10 * u)) - 1)) == 0;
  snprintf(buf, sizeof buf, whole ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// A time as the status view writes it: 2027-01-03T08:30:00Z.
std::string utc_text(uint64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Says why an account command failed, and gives its exit status. A store
// failure has been said already, with its cause, where it happened.
int account_failure(int rc, const std::string& name, const std::string& what = "") {
  switch (rc) {
    case TARND_OK: return 0;
    case TARND_EXISTS:
      fprintf(stderr, "tarnd: an account named %s exists already (names compare without regard to case)\n",
              name.c_str());
      break;
    case TARND_NO_ACCOUNT:
      fprintf(stderr, "tarnd: no account %s\n", name.c_str());
      break;
    case TARND_BAD_NAME:
      fprintf(stderr, "tarnd: an account name is 1 to 255 bytes long, without control characters\n");
      break;
    case TARND_NO_TOKEN:
      fprintf(stderr, "tarnd: no token %s of the account %s (tarnd tokens lists them)\n", what.c_str(),
              name.c_str());
      break;
    case TARND_AMBIGUOUS:
      fprintf(stderr, "tarnd: %s is the start of more than one token id of %s; give more of the id\n",
              what.c_str(), name.c_str());
      break;
    default:
      break;
  }
  return 1;
}

// The first line of standard input (a trailing carriage return dropped);
// false with the reason on stderr when there is none or it is empty.
bool read_secret(const char* what, std::string* out) {
  if (!std::getline(std::cin, *out)) {
    fprintf(stderr, "tarnd: no %s on standard input\n", what);
    return false;
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->empty()) {
    fprintf(stderr, "tarnd: the %s on standard input is empty\n", what);
    return false;
  }
  return true;
}

void wipe(std::string* secret) {
  for (char& ch : *secret) ch = 0;
}

int run_adduser(const cli_args& a) {
  const std::string& name = a.operands[0];
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f) return account_failure(TARND_BAD_NAME, name);
  std::string password;
  if (!read_secret("password", &password)) return 1;
  int rc = tarnd_add_user(a.data, name, password, a.quota);
  wipe(&password);
  return account_failure(rc, name);
}

int run_users(const cli_args& a) {
  std::vector<tarnd_account_info> users;
  if (int rc = tarnd_list_users(a.data, &users)) return account_failure(rc, "");
  size_t w = 4;
  for (const tarnd_account_info& u : users) w = std::max(w, u.name.size());
  printf("%-*s  %10s  %10s  %8s  %6s  %s\n", static_cast<int>(w), "NAME", "QUOTA", "USED", "FILES", "TOKENS",
         "CREATED");
  for (const tarnd_account_info& u : users)
    printf("%-*s  %10s  %10s  %8" PRIu64 "  %6" PRIu64 "  %s\n", static_cast<int>(w), u.name.c_str(),
           size_text(u.quota).c_str(), size_text(u.used).c_str(), u.files, u.tokens, utc_text(u.created).c_str());
  return 0;
}

int run_deluser(const cli_args& a) {
  const std::string& name = a.operands[0];
  tarnd_account_info info;
  if (int rc = tarnd_user_info(a.data, name, &info)) return account_failure(rc, name);
  if (int rc = tarnd_delete_user(a.data, name)) return account_failure(rc, name);
  printf("deleted the account %s with its %" PRIu64 " file%s (%s) and %" PRIu64 " token%s\n", info.name.c_str(),
         info.files, info.files == 1 ? "" : "s", size_text(info.used).c_str(), info.tokens,
         info.tokens == 1 ? "" : "s");
  return 0;
}

int run_passwd(const cli_args& a) {
  const std::string& name = a.operands[0];
  std::string password;
  if (!read_secret("password", &password)) return 1;
  int rc = tarnd_set_password(a.data, name, password);
  wipe(&password);
  return account_failure(rc, name);
}

int run_quota(const cli_args& a) {
  const std::string& name = a.operands[0];
  if (a.operands.size() == 2) {
    uint64_t q;
    if (!parse_size(a.operands[1].c_str(), &q)) {
      std::string what = "SIZE '" + a.operands[1] + "'";
      usage_error(command_of(CMD_QUOTA), "bad value for %s (bytes, or with K, M, G or T)", what.c_str());
    }
    if (int rc = tarnd_set_quota(a.data, name, q)) return account_failure(rc, name);
  }
  tarnd_account_info info;
  if (int rc = tarnd_user_info(a.data, name, &info)) return account_failure(rc, name);
  printf("%s: quota %s (%" PRIu64 " bytes), %s used in %" PRIu64 " file%s\n", info.name.c_str(),
         size_text(info.quota).c_str(), info.quota, size_text(info.used).c_str(), info.files,
         info.files == 1 ? "" : "s");
  if (info.used > info.quota) printf("%s is over its quota: writes that add bytes fail\n", info.name.c_str());
  return 0;
}

int run_token(const cli_args& a) {
  std::string t = tarnd_new_token(a.data, a.operands[0]);
  if (t.empty()) {
    // Either there is no such account, or the store said why it failed.
    tarnd_account_info info;
    int rc = tarnd_user_info(a.data, a.operands[0], &info);
    return account_failure(rc == TARND_OK ? TARND_STORE_FAILED : rc, a.operands[0]);
  }
  printf("%s\n", t.c_str());
  return 0;
}

int run_tokens(const cli_args& a) {
  const std::string& name = a.operands[0];
  std::vector<tarnd_token_info> tokens;
  if (int rc = tarnd_list_tokens(a.data, name, &tokens)) return account_failure(rc, name);
  if (tokens.empty()) {
    printf("%s has no tokens\n", name.c_str());
    return 0;
  }
  printf("%-12s  %s\n", "ID", "CREATED");
  for (const tarnd_token_info& t : tokens) printf("%-12s  %s\n", t.id.c_str(), utc_text(t.created).c_str());
  return 0;
}

int run_revoke(const cli_args& a) {
  const std::string& name = a.operands[0];
  std::string which, shown;
  if (!a.all) {
    which = shown = a.operands[1];
    // Only an id is repeated in a message, never a token.
    if (which.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) shown = "given";
    if (which == "-") {
      if (!read_secret("token", &which)) return 1;
      shown = "read from standard input";
    }
  }
  unsigned n = 0;
  int rc = tarnd_revoke(a.data, name, which, &n);
  wipe(&which);
  if (rc) return account_failure(rc, name, shown);
  printf("revoked %u token%s of %s\n", n, n == 1 ? "" : "s", name.c_str());
  return 0;
}

// ---- Import progress -------------------------------------------------------------
// Shown on standard error while it is a terminal: one line rewritten in place
// at most four times a second, and once more, with a newline, at the end.

struct import_display {
  uint64_t files_total = 0, bytes_total = 0;
  uint64_t files = 0, bytes = 0;
  double start = 0, last = 0;
};

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string human_bytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", b, units[u]);
  return buf;
}

void show_import(const import_display* d, bool final) {
  double secs = now_seconds() - d->start;
  double rate = secs > 0 ? static_cast<double>(d->bytes) / secs : 0;
  fprintf(stderr, "\rimport: %" PRIu64 "/%" PRIu64 " files, %s/%s, %s/s\033[K%s", d->files, d->files_total,
          human_bytes(static_cast<double>(d->bytes)).c_str(),
          human_bytes(static_cast<double>(d->bytes_total)).c_str(), human_bytes(rate).c_str(),
          final ? "\n" : "");
}

// Runs on the importing thread with the store locked: it only prints.
void import_progressed(void* arg, uint64_t files, uint64_t bytes) {
  import_display* d = static_cast<import_display*>(arg);
  d->files = files;
  d->bytes = bytes;
  double t = now_seconds();
  if (t - d->last < 0.25) return;
  d->last = t;
  show_import(d, false);
}

// The totals count what the import copies: regular files reached without
// following a symbolic link.
import_display* g_counting;  // the walk's tally; nftw takes no argument

int count_entry(const char*, const struct stat* sb, int type, FTW*) {
  if (type == FTW_F && S_ISREG(sb->st_mode)) {
    g_counting->files_total++;
    g_counting->bytes_total += static_cast<uint64_t>(sb->st_size);
  }
  return 0;
}

int run_import(const cli_args& a) {
  import_display d;
  tarnd_import_progress progress{import_progressed, &d};
  bool shown = isatty(STDERR_FILENO);
  if (shown) {
    g_counting = &d;
    nftw(a.operands[1].c_str(), count_entry, 64, FTW_PHYS);
    g_counting = nullptr;
    d.start = d.last = now_seconds();
  }
  int rc = tarnd_import(a.data, a.operands[0], a.operands[1], shown ? &progress : nullptr);
  if (shown && (rc == 0 || d.files > 0)) show_import(&d, true);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_synopses(stderr);
    return 2;
  }
  std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    print_help(nullptr);
    return 0;
  }
  if (first == "--version" || first == "-V") {
    print_version();
    return 0;
  }
  for (const cli_command& c : cli_commands) {
    if (first != c.name) continue;
    cli_args a;
    parse_args(&c, argc, argv, &a);
    if (!data_dir_owner_ok(a.data)) return 1;
    return c.run(a);
  }
  usage_error(nullptr, first[0] == '-' ? "unknown option '%s'" : "unknown command '%s'", first.c_str());
}
