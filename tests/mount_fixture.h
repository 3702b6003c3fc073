// The end-to-end fixture: tarnd runs inside the test process (one server for
// the whole test binary, on 127.0.0.1:80 and, with a certificate made at test
// time for "localhost", on :443), each test gets an account of its own, and
// mount.tarn runs as a real child process in the foreground against it. The
// mount is used with ordinary system calls and tools; TearDown unmounts with
// fusermount and reaps the daemon. /tmp is private to each test binary
// (tests/ns_run), so /tmp/tarn.log and the ports are the binary's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- The service ------------------------------------------------------------

// Starts the in-process tarnd on first use (data under /tmp/e2e/tarnd) with a
// plain and a TLS listener. False with a message when it cannot start.
bool e2e_service_start();
const std::string& e2e_data_dir();
// The PEM file of the self-signed "localhost" certificate the TLS listener
// presents (a client trusts it through SSL_CERT_FILE).
const std::string& e2e_cert_file();

// ---- Local helpers ----------------------------------------------------------

// Runs `bash -c cmd`; stdout and stderr together in *out. The exit status, or
// -1 when it could not run or ended by a signal.
int sh(const std::string& cmd, std::string* out = nullptr);
// Quotes a string for a shell command line.
std::string shq(const std::string& s);

// False with errno set when the file cannot be opened or read.
bool read_file(const std::string& path, std::string* out);
bool write_file(const std::string& path, const std::string& content);
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, uint64_t seed);
std::string md5_hex(const std::string& data);

// Sets the loopback interface of the calling process's network namespace up
// or down (down: every packet on it is dropped). False when it cannot.
bool set_loopback(bool up);

// Calls pred every 20 ms until it holds or the deadline passes.
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A mount.tarn run to its end: for command lines that must not mount.
struct run_result {
  int status = -1;   // exit status, or -1 (signal, or killed at the deadline)
  std::string err;   // standard error
  std::string out;   // standard output
};
// argv without the program; env entries "NAME=value" are added to the
// environment. Killed after `deadline`.
run_result run_mount_tarn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          std::chrono::seconds deadline = std::chrono::seconds(60),
                          bool own_network = false);

// Starts mount.tarn with args, then "-f" and the mount point, and waits
// until the mount is in /proc/self/mounts (false with a test failure that
// shows the daemon's output when it ends first or the mount does not come).
// Its stdout and stderr go to out.
bool start_daemon(const std::vector<std::string>& args, const std::string& mnt, const std::vector<std::string>& env,
                  const std::string& out, pid_t* pid);
// Unmounts with fusermount and reaps the daemon: its exit status, or -1.
int stop_daemon(const std::string& mnt, pid_t pid);

// ---- The fixture ------------------------------------------------------------

struct mount_options {
  bool ssl = false;
  bool password_login = false;          // -u/-p instead of -a
  std::vector<std::string> login;       // when given: these instead of -a/-u/-p
  std::vector<std::string> extra;       // more arguments before the mount point
};

class TarnMount : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies a local tree into the account (before or after mounting; after
  // mounting it arrives as a change from another device).
  void Import(const std::string& src);
  // Starts mount.tarn and waits until the mount is in /proc/self/mounts and
  // its root answers. False (with the daemon's output added to the failure
  // message) when the daemon ends or the mount does not appear.
  bool Mount(const mount_options& o = {});
  // Unmounts and reaps the daemon; its exit status, or -1.
  int Unmount();
  // Waits for a daemon that ends by itself; its exit status, or -1 (a
  // signal, or still running after the deadline).
  int WaitDaemon(std::chrono::seconds deadline);
  bool Remount(const mount_options& o = {});
  bool Mounted() const { return pid_ > 0; }

  // A path inside the mount ("a/b" or "/a/b").
  std::string P(const std::string& rel) const;
  // What the daemon wrote to /tmp/tarn.log since this test's first mount.
  std::string Log() const;
  // What the daemon wrote to stdout and stderr.
  std::string DaemonOutput() const;

  // Waits until the names in the mount are those at the service, folder by
  // folder: a fresh mount replays the account's history while it already
  // answers. Attributes the kernel cached during the replay may stay old for
  // its attribute timeout; tests that check attributes poll for them.
  bool WaitMirror(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // Waits until the mirror shows (or no longer shows) a path.
  bool WaitExists(const std::string& rel, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool WaitGone(const std::string& rel, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  std::string user_;
  std::string password_;
  std::string token_;
  std::string mnt_;
  std::string scratch_;  // a local folder of this test's own
  uint64_t quota_ = 1ULL << 40;
  pid_t pid_ = -1;
  std::string daemon_out_;
  long log_start_ = -1;
};

// A fixture whose account is empty and mounted before the test body runs.
class TarnMounted : public TarnMount {
 protected:
  void SetUp() override;
};

// Content-checking helpers used by several test files.
std::string file_md5(const std::string& path);  // "" when unreadable

// Builds a local tree under root: `folders` folders per level, `depth`
// levels, `files` files in each folder, sizes from 0 to max_size bytes of
// pseudo-random content (a few fixed sizes around 0 and 4096 among them).
// The number of entries made, root not counted.
size_t make_tree(const std::string& root, int folders, int depth, int files, size_t max_size, uint64_t seed);

// Compares two trees: names, kinds, file sizes and, when `contents`, file
// bytes. "" when they agree, otherwise the first differences, one a line.
std::string tree_diff(const std::string& a, const std::string& b, bool contents);

// "" when got == want, otherwise where and how they first differ.
std::string describe_diff(const std::string& got, const std::string& want);

// Sorted names in a folder, without "." and "..".
std::vector<std::string> names_in(const std::string& dir);
