// The tarnd command line: serve a data directory, add an account, print a
// new token, import a local folder into an account.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "service/tarnd.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: tarnd serve --data DIR [--listen ADDR] [--port N] [--tls-cert FILE --tls-key FILE"
          " [--tls-port N]] [LIMIT VALUE]...\n"
          "         LIMIT: --max-connections, --max-connections-per-address, --max-open-files,\n"
          "         --max-digests, --max-digests-per-connection (counts), --idle-timeout,\n"
          "         --handshake-timeout, --request-timeout, --login-delay-max (seconds)\n"
          "       tarnd adduser --data DIR NAME [--quota BYTES]   (password on standard input)\n"
          "       tarnd token --data DIR NAME\n"
          "       tarnd import --data DIR NAME SRC\n");
  exit(2);
}

bool parse_u64(const char* s, uint64_t* out) {
  if (!*s) return false;
  uint64_t v = 0;
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    uint64_t nv = v * 10 + static_cast<uint64_t>(*p - '0');
    if (nv / 10 != v) return false;
    v = nv;
  }
  *out = v;
  return true;
}

// Seconds with up to three decimals ("2", "0.5") as milliseconds.
bool parse_ms(const char* s, unsigned* out) {
  const char* dot = strchr(s, '.');
  std::string whole(s, dot ? static_cast<size_t>(dot - s) : strlen(s));
  std::string frac = dot ? dot + 1 : "";
  uint64_t w = 0, f = 0;
  if ((whole.empty() && frac.empty()) || (!whole.empty() && !parse_u64(whole.c_str(), &w)) ||
      frac.size() > 3 || (!frac.empty() && !parse_u64(frac.c_str(), &f)))
    return false;
  while (frac.size() < 3) frac += '0', f *= 10;
  if (w > UINT32_MAX / 1000) return false;
  *out = static_cast<unsigned>(w * 1000 + f);
  return true;
}

// The limits of `serve`, each a field of tarnd_limits.
struct limit_option {
  const char* name;
  unsigned tarnd_limits::*field;
  bool seconds;
};
const limit_option limit_options[] = {
    {"--max-connections", &tarnd_limits::max_connections, false},
    {"--max-connections-per-address", &tarnd_limits::max_connections_per_address, false},
    {"--max-open-files", &tarnd_limits::max_open_files, false},
    {"--max-digests", &tarnd_limits::max_digests, false},
    {"--max-digests-per-connection", &tarnd_limits::max_digests_per_connection, false},
    {"--idle-timeout", &tarnd_limits::idle_timeout_ms, true},
    {"--handshake-timeout", &tarnd_limits::handshake_timeout_ms, true},
    {"--request-timeout", &tarnd_limits::request_timeout_ms, true},
    {"--login-delay-max", &tarnd_limits::login_delay_max_ms, true},
};

struct args {
  std::string data, listen = "127.0.0.1", cert, key;
  uint64_t port = 80, tls_port = 443, quota = 100ull << 30;
  tarnd_limits limits;
  std::vector<std::string> rest;
};

// Takes a limit option and its value; false when o is none.
bool parse_limit(const std::string& o, const char* value, tarnd_limits* l) {
  for (const limit_option& lo : limit_options) {
    if (o != lo.name) continue;
    uint64_t n = 0;
    bool ok = lo.seconds ? parse_ms(value, &(l->*lo.field))
                         : parse_u64(value, &n) && n <= UINT32_MAX;
    if (!ok) usage();
    if (!lo.seconds) l->*lo.field = static_cast<unsigned>(n);
    return true;
  }
  return false;
}

args parse(int argc, char** argv) {
  args a;
  for (int i = 2; i < argc; i++) {
    std::string o = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (o == "--data") {
      a.data = value();
    } else if (o == "--listen") {
      a.listen = value();
    } else if (o == "--tls-cert") {
      a.cert = value();
    } else if (o == "--tls-key") {
      a.key = value();
    } else if (o == "--port") {
      if (!parse_u64(value(), &a.port) || a.port > 65535) usage();
    } else if (o == "--tls-port") {
      if (!parse_u64(value(), &a.tls_port) || a.tls_port > 65535) usage();
    } else if (o == "--quota") {
      if (!parse_u64(value(), &a.quota)) usage();
    } else if (o.size() > 1 && o[0] == '-' && o[1] == '-') {
      if (!parse_limit(o, value(), &a.limits)) usage();
    } else {
      a.rest.push_back(o);
    }
  }
  if (a.data.empty()) usage();
  return a;
}

int serve(const args& a) {
  if (!a.rest.empty() || a.cert.empty() != a.key.empty()) usage();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string cmd = argv[1];
  args a = parse(argc, argv);
  if (cmd == "serve") return serve(a);
  if (cmd == "adduser") {
    if (a.rest.size() != 1) usage();
    std::string password;
    if (!std::getline(std::cin, password)) {
      fprintf(stderr, "tarnd: no password on standard input\n");
      return 1;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    int rc = tarnd_add_user(a.data, a.rest[0], password, a.quota);
    for (char& ch : password) ch = 0;
    if (rc != 0) {
      fprintf(stderr, "tarnd: cannot add account %s (it exists, or the store failed)\n",
              a.rest[0].c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "token") {
    if (a.rest.size() != 1) usage();
    std::string t = tarnd_new_token(a.data, a.rest[0]);
    if (t.empty()) {
      fprintf(stderr, "tarnd: no account %s\n", a.rest[0].c_str());
      return 1;
    }
    printf("%s\n", t.c_str());
    return 0;
  }
  if (cmd == "import") {
    if (a.rest.size() != 2) usage();
    return tarnd_import(a.data, a.rest[0], a.rest[1]) == 0 ? 0 : 1;
  }
  usage();
}
