// The tarnd command line as its users meet it: help, version, usage errors
// and their statuses, the import's progress display on a terminal and its
// silence elsewhere, and the refusal to leave root's files in a data
// directory that belongs to the service's user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lib/version/version.h"
#include "service/store.h"
#include "tests/mount_fixture.h"

#ifndef TARND_BIN
#error "TARND_BIN must name the tarnd binary"
#endif

namespace {

struct cli_run {
  int status;
  std::string out, err;
};

// Runs tarnd with a shell-quoted argument string; stdin from /dev/null.
cli_run tarnd(const std::string& args, const std::string& stdin_text = "") {
  static int n = 0;
  std::string base = "/tmp/tarnd_cli." + std::to_string(n++);
  std::string in = stdin_text.empty() ? "/dev/null" : base + ".in";
  if (!stdin_text.empty()) write_file(in, stdin_text);
  cli_run r;
  r.status = sh(shq(TARND_BIN) + " " + args + " <" + in + " >" + base + ".out 2>" + base + ".err");
  read_file(base + ".out", &r.out);
  read_file(base + ".err", &r.err);
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TarndCommandLine, HelpVersionAndUsageErrors) {
  struct {
    const char* args;
    int status;
    const char* out;  // "" when standard output must stay empty
    const char* err;  // "" when standard error must stay empty
  } cases[] = {
      {"", 2, "", "usage: tarnd serve --data DIR"},
      {"--help", 0, "--tls-cert FILE", ""},
      {"-h", 0, "--quota SIZE", ""},
      {"serve --help", 0, "--tls-port N", ""},
      {"serve --help", 0, "--max-unauthenticated N", ""},
      {"serve --help", 0, "--login-lockout SECS", ""},
      {"adduser -h", 0, "usage: tarnd adduser --data DIR [--quota SIZE] NAME", ""},
      {"token --help", 0, "usage: tarnd token --data DIR NAME", ""},
      {"import --help --data /nonexistent/dir", 0, "usage: tarnd import --data DIR NAME SRC", ""},
      {"--version", 0, "tarnd " TARN_VERSION "\n", ""},
      {"-V", 0, "SQLite ", ""},
      {"serve --version", 0, "OpenSSL ", ""},
      {"frob", 2, "", "unknown command 'frob'"},
      {"--frob", 2, "", "unknown option '--frob'"},
      {"serve --data /tmp/d --bogus", 2, "", "tarnd serve: unknown option '--bogus'"},
      {"serve --data /tmp/d -x", 2, "", "unknown option '-x'"},
      {"serve --data /tmp/d --quota 5", 2, "", "unknown option '--quota'"},
      {"serve --data /tmp/d --port 65536", 2, "", "bad value for --port '65536'"},
      {"serve --data /tmp/d --tls-port=x", 2, "", "bad value for --tls-port 'x'"},
      {"serve --data /tmp/d --max-connections-per-account=x", 2, "",
       "bad value for --max-connections-per-account 'x'"},
      {"serve --data /tmp/d --tls-cert c.pem", 2, "", "--tls-cert and --tls-key go together"},
      {"serve --data /tmp/d --listen localhost", 2, "", "bad value for --listen 'localhost'"},
      {"serve --data /tmp/d --listen ::1 --port 0", 2, "", "nothing to listen on"},
      {"serve --data", 2, "", "option '--data' needs a value"},
      {"serve --port 8080", 2, "", "--data DIR is required"},
      {"adduser --data /tmp/d --quota -1 alice", 2, "", "bad value for --quota '-1'"},
      {"adduser --data /tmp/d", 2, "", "missing operand"},
      {"adduser --data /tmp/d --quota 10X alice", 2, "", "bad value for --quota '10X'"},
      {"adduser --data /tmp/d --quota 1.5G alice", 2, "", "bad value for --quota '1.5G'"},
      {"adduser --data /tmp/d --quota 17179869184G alice", 2, "", "bad value for --quota '17179869184G'"},
      {"quota --data /tmp/d alice 5Q", 2, "", "bad value for SIZE '5Q'"},
      {"quota --data /tmp/d alice 5G 6G", 2, "", "too many operands"},
      {"revoke --data /tmp/d alice", 2, "", "give the token's id"},
      {"revoke --data /tmp/d --all alice 0123", 2, "", "too many operands"},
      {"users --data /tmp/d alice", 2, "", "too many operands"},
      {"deluser --data /tmp/d", 2, "", "missing operand"},
      {"token --data /tmp/d --all alice", 2, "", "unknown option '--all'"},
      {"token --data /tmp/d alice bob", 2, "", "too many operands"},
      {"import --data /tmp/d alice", 2, "", "missing operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    cli_run r = tarnd(c.args);
    EXPECT_EQ(c.status, r.status);
    if (*c.out) {
      EXPECT_TRUE(has(r.out, c.out)) << r.out;
    } else {
      EXPECT_EQ("", r.out);
    }
    if (*c.err) {
      EXPECT_TRUE(has(r.err, c.err)) << r.err;
    } else {
      EXPECT_EQ("", r.err);
    }
    if (c.status == 2 && *c.args) {
      EXPECT_TRUE(has(r.err, "--help'.")) << r.err;
    }
  }
  // Help and usage errors touch no data directory.
  struct stat sb;
  EXPECT_NE(0, stat("/nonexistent/dir", &sb));
  EXPECT_NE(0, stat("/tmp/d", &sb));
}

TEST(TarndCommandLine, EveryOptionIsInTheHelp) {
  cli_run r = tarnd("--help");
  for (const char* o : {"--data DIR", "--listen ADDR", "--port N", "--tls-cert FILE", "--tls-key FILE",
                        "--tls-port N", "--quota SIZE", "--help", "--version", "--max-connections N",
                        "--max-connections-per-address N", "--max-open-files N", "--max-digests N",
                        "--max-digests-per-connection N", "--idle-timeout SECS", "--handshake-timeout SECS",
                        "--request-timeout SECS", "--login-delay-max SECS"}) {
    EXPECT_TRUE(has(r.out, o)) << o;
  }
  for (const char* c : {"serve:", "adduser:", "token:", "import:", "users:", "deluser:", "passwd:", "quota:",
                        "tokens:", "revoke:", "--all"})
    EXPECT_TRUE(has(r.out, c)) << c;
}

TEST(TarndCommandLine, OptionsAndOperandsInAnyOrder) {
  EXPECT_EQ(0, tarnd("adduser alice --quota=1000 --data /tmp/order", "pw\n").status);
  cli_run r = tarnd("token alice --data=/tmp/order");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(41u, r.out.size()) << r.out;  // 40 characters and a newline
  EXPECT_EQ(1, tarnd("token --data /tmp/order nobody").status);
}

// The manual's example: a data directory made with `mkdir -p` is 0755, and
// adduser refuses it naming the mode and the fix (not "it exists"); every
// other failure of an account command names its own cause.
TEST(TarndAccounts, EveryFailureSaysItsCause) {
  ASSERT_EQ(0, sh("rm -rf /tmp/causes && umask 022 && mkdir -p /tmp/causes/srv"));
  cli_run r = tarnd("adduser --data /tmp/causes/srv alice", "secret\n");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(has(r.err, "/tmp/causes/srv can be read or written by others (mode 755)")) << r.err;
  EXPECT_TRUE(has(r.err, "chmod 700")) << r.err;
  EXPECT_FALSE(has(r.err, "exists")) << r.err;
  EXPECT_FALSE(has(r.err, "cannot add")) << r.err;
  for (const char* cmd : {"users --data /tmp/causes/srv", "token --data /tmp/causes/srv alice",
                          "tokens --data /tmp/causes/srv alice", "quota --data /tmp/causes/srv alice 1G",
                          "deluser --data /tmp/causes/srv alice"}) {
    r = tarnd(cmd);
    EXPECT_EQ(1, r.status) << cmd;
    EXPECT_TRUE(has(r.err, "(mode 755)")) << cmd << ": " << r.err;
    EXPECT_FALSE(has(r.err, "no account")) << cmd << ": " << r.err;
  }

  // As the manual now makes it: private from the start.
  ASSERT_EQ(0, sh("rm -rf /tmp/causes/srv && mkdir -m 0700 -p /tmp/causes/srv"));
  ASSERT_EQ(0, tarnd("adduser --data /tmp/causes/srv alice", "secret\n").status);
  struct {
    const char* args;
    const char* in;
    int status;
    const char* err;
  } cases[] = {
      {"adduser --data /tmp/causes/srv ALICE", "pw\n", 1, "an account named ALICE exists already"},
      {"adduser --data /tmp/causes/srv bob", "", 1, "no password on standard input"},
      {"adduser --data /tmp/causes/srv bob", "\n", 1, "the password on standard input is empty"},
      {"adduser --data /tmp/causes/srv $'b\\tob'", "pw\n", 1, "without control characters"},
      {"passwd --data /tmp/causes/srv bob", "pw\n", 1, "no account bob"},
      {"passwd --data /tmp/causes/srv alice", "", 1, "no password on standard input"},
      {"quota --data /tmp/causes/srv bob 1G", "", 1, "no account bob"},
      {"quota --data /tmp/causes/srv bob", "", 1, "no account bob"},
      {"deluser --data /tmp/causes/srv bob", "", 1, "no account bob"},
      {"token --data /tmp/causes/srv bob", "", 1, "no account bob"},
      {"tokens --data /tmp/causes/srv bob", "", 1, "no account bob"},
      {"revoke --data /tmp/causes/srv bob 0123", "", 1, "no account bob"},
      {"revoke --data /tmp/causes/srv alice 0123", "", 1, "no token 0123 of the account alice"},
      {"revoke --data /tmp/causes/srv alice NotAToken", "", 1, "no token given of the account alice"},
      {"revoke --data /tmp/causes/srv alice -", "", 1, "no token on standard input"},
  };
  for (const auto& c : cases) {
    r = tarnd(c.args, c.in);
    EXPECT_EQ(c.status, r.status) << c.args;
    EXPECT_TRUE(has(r.err, c.err)) << c.args << ": " << r.err;
  }
  r = tarnd("users --data /tmp/causes/srv");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(has(r.out, "bob")) << r.out;
}

// Sizes with K, M, G and T (powers of 1024, either case, "iB" or "B" after
// them) wherever tarnd takes a size.
TEST(TarndAccounts, QuotasTakeSizesAsPeopleWriteThem) {
  ASSERT_EQ(0, sh("rm -rf /tmp/sizes"));
  struct {
    const char* size;
    uint64_t bytes;
  } cases[] = {{"10G", 10ull << 30}, {"10g", 10ull << 30}, {"10GiB", 10ull << 30}, {"10GB", 10ull << 30},
               {"512K", 512ull << 10}, {"3m", 3ull << 20}, {"2T", 2ull << 40}, {"4096", 4096},
               {"4096B", 4096}, {"16777215T", 16777215ull << 40}};
  int n = 0;
  for (const auto& c : cases) {
    std::string user = "u" + std::to_string(n++);
    cli_run r = tarnd("adduser --data /tmp/sizes --quota " + std::string(c.size) + " " + user, "pw\n");
    ASSERT_EQ(0, r.status) << c.size << ": " << r.err;
    r = tarnd("quota --data /tmp/sizes " + user);
    EXPECT_TRUE(has(r.out, "(" + std::to_string(c.bytes) + " bytes)")) << c.size << ": " << r.out;
    r = tarnd("quota --data /tmp/sizes " + user + " " + c.size);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "(" + std::to_string(c.bytes) + " bytes)")) << c.size << ": " << r.out;
  }
  cli_run r = tarnd("adduser --data /tmp/sizes dflt", "pw\n");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(has(tarnd("quota --data /tmp/sizes dflt").out, "quota 100 GiB (107374182400 bytes)"));
}

// A data directory (or its database) given through a symbolic link is
// refused, and the message says that, not a mode the link happens to have.
TEST(TarndCommandLine, ASymbolicLinkInPlaceOfTheDataIsRefusedAndNamed) {
  ASSERT_EQ(0, sh("mkdir -p /tmp/linked"));
  ASSERT_EQ(0, tarnd("adduser --data /tmp/linked/real alice", "pw\n").status);
  ASSERT_EQ(0, sh("ln -s /tmp/linked/real /tmp/linked/link && mkdir -m 700 /tmp/linked/db &&"
                  " ln -s /tmp/linked/real/tarnd.db /tmp/linked/db/tarnd.db"));
  for (const char* dir : {"/tmp/linked/link", "/tmp/linked/db"}) {
    SCOPED_TRACE(dir);
    for (const std::string& cmd : {std::string("token --data ") + dir + " alice",
                                   std::string("serve --data ") + dir + " --port 8080"}) {
      cli_run r = tarnd(cmd);
      EXPECT_EQ(1, r.status) << cmd;
      EXPECT_TRUE(has(r.err, "is a symbolic link")) << r.err;
      EXPECT_FALSE(has(r.err, "mode 777")) << r.err;
    }
  }
  // The directory itself is served as before.
  EXPECT_EQ(0, tarnd("token --data /tmp/linked/real alice").status);
}

pid_t spawn_tarnd(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(TARND_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARND_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

size_t entries_in(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// An import killed part way leaves content files that no file refers to
// (those of its last transaction, and those made ahead for it); the next
// start of the service removes them, and only them.
TEST(TarndImport, ARestartAfterAKilledImportLeavesNoOrphanedContent) {
  const std::string data = "/tmp/killed/data";
  // More files than one transaction of the import holds, so that a kill
  // finds some committed and some not.
  ASSERT_EQ(0, sh("mkdir -p /tmp/killed/src && cd /tmp/killed/src &&"
                  " head -c 25000000 /dev/urandom | split -b 1000 -a 5 - f"));
  const size_t kill_at[] = {1000, 21500};  // content files made
  int killed = 0;
  for (int round = 0; round < 2; round++) {
    std::string user = "alice" + std::to_string(round);
    ASSERT_EQ(0, tarnd("adduser --data " + data + " " + user, "pw\n").status);
    size_t before = entries_in(data + "/content");
    pid_t imp = spawn_tarnd({"import", "--data", data, user, "/tmp/killed/src"}, "/tmp/killed/import.out");
    ASSERT_GT(imp, 0);
    // Killed once it is well under way (or it ran to its end first); the
    // folder is listed only now and then, it holds tens of thousands.
    for (int i = 0; i < 3000 && entries_in(data + "/content") < before + kill_at[round]; i++) {
      int status;
      if (waitpid(imp, &status, WNOHANG) == imp) {
        imp = -1;
        break;
      }
      usleep(20 * 1000);
    }
    if (imp < 0) continue;
    kill(imp, SIGKILL);
    int status = 0;
    waitpid(imp, &status, 0);
    killed += WIFSIGNALED(status);
  }
  EXPECT_GT(killed, 0) << "every import ended before it was killed";
  pid_t srv = spawn_tarnd({"serve", "--data", data, "--port", "8080"}, "/tmp/killed/serve.out");
  std::string out;
  EXPECT_TRUE(poll_until([&] { return read_file("/tmp/killed/serve.out", &out) && has(out, "ready"); },
                         std::chrono::seconds(30)))
      << out;
  kill(srv, SIGTERM);
  waitpid(srv, nullptr, 0);

  store* s = store_open(data, false);
  ASSERT_NE(nullptr, s);
  std::set<std::string> referenced;
  for (const char* user : {"alice0", "alice1"}) {
    uint64_t uid = store_find_user(s, user);
    tarn_lock_guard g(s->mu);
    account* a = store_account(s, uid);
    ASSERT_NE(nullptr, a);
    for (const auto& [id, f] : a->files) referenced.insert(std::to_string(id));
  }
  store_close(s);
  std::vector<std::string> orphans;
  size_t kept = 0;
  if (DIR* d = opendir((data + "/content").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (referenced.count(e->d_name)) kept++;
      else orphans.push_back(e->d_name);
    }
    closedir(d);
  }
  EXPECT_EQ(0u, orphans.size()) << orphans.size() << " content files no file refers to, e.g. "
                                << (orphans.empty() ? "" : orphans[0]);
  EXPECT_EQ(referenced.size(), kept) << "a file lost its content";
  printf("%zu files imported before the kills, %zu content files in all\n", referenced.size(),
         kept + orphans.size());
}

// Runs argv on a pseudo-terminal; everything it printed, as printed (the
// terminal does not turn newlines into carriage return and newline).
std::string run_on_terminal(const std::vector<std::string>& args, int* status) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    termios t;
    tcgetattr(STDIN_FILENO, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t k = read(master, buf, sizeof buf);
    if (k <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<size_t>(k));
  }
  close(master);
  waitpid(pid, status, 0);
  return out;
}

TEST(TarndImport, ProgressOnATerminalAndQuietElsewhere) {
  ASSERT_EQ(0, sh("mkdir -p /tmp/imp/src/sub && head -c 300000 /dev/zero > /tmp/imp/src/a"
                  " && echo hi > /tmp/imp/src/sub/b && ln -s a /tmp/imp/src/link"));
  ASSERT_EQ(0, tarnd("adduser --data /tmp/imp/data alice", "pw\n").status);

  int status = -1;
  std::string shown = run_on_terminal({TARND_BIN, "import", "--data", "/tmp/imp/data", "alice", "/tmp/imp/src"},
                                      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // The last state, in place, then a newline: both files (the symbolic link
  // is not copied) and all their bytes, of the totals counted first.
  size_t last = shown.rfind('\r');
  ASSERT_NE(std::string::npos, last) << shown;
  std::string final_line = shown.substr(last + 1);
  EXPECT_TRUE(has(final_line, "import: 2/2 files, 293.0 KiB/293.0 KiB, ")) << final_line;
  EXPECT_TRUE(has(final_line, "/s")) << final_line;
  EXPECT_EQ('\n', shown.back());

  // Standard error a file, standard output a terminal or not: nothing shown.
  cli_run r = tarnd("import --data /tmp/imp/data alice /tmp/imp/src");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST(TarndCommandLine, RootLeavesNoFilesInAnotherUsersDataDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, sh("mkdir -p /tmp/owned && chown 4321:4321 /tmp/owned"));
  for (const char* args : {"adduser --data /tmp/owned alice", "token --data /tmp/owned alice",
                           "serve --data /tmp/owned --port 8080", "import --data /tmp/owned alice /tmp"}) {
    SCOPED_TRACE(args);
    cli_run r = tarnd(args, "pw\n");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "/tmp/owned belongs to user id 4321; run tarnd as that user")) << r.err;
  }
  std::string listing;
  EXPECT_EQ(0, sh("ls -A /tmp/owned", &listing));
  EXPECT_EQ("", listing);
}

}  // namespace
