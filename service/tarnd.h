// tarnd, the local service: the server side of the binary protocol with
// durable storage (SQLite for tree, accounts, tokens and change history; one
// file per remote file), TLS, and what tests need beyond a real service:
// changes "from another device", a record of the requests received, and
// fault injection. The same functions back the tarnd command line and the
// in-process server of the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Server ----------------------------------------------------------------

// What one client may take of a serving tarnd. A count of 0 is derived at
// start from the descriptor limit (tarnd_derive_limits); a time of 0 means
// no limit. The README's tarnd section gives the defaults and their reasons.
struct tarnd_limits {
  unsigned max_connections = 0;              // open at once; more are refused at accept
  unsigned max_connections_per_address = 0;  // open at once from one peer address
  unsigned max_open_files = 0;               // descriptors ("file_open") per connection
  unsigned max_digests = 0;                  // login digests held at once, overall
  unsigned max_digests_per_connection = 4;   // a further "getdigest" evicts the oldest
  unsigned idle_timeout_ms = 60000;          // not logged in and nothing sent yet
  unsigned handshake_timeout_ms = 10000;     // from the first byte to TLS and login done
  unsigned request_timeout_ms = 30000;       // a started request must arrive in whole; the
                                             // longest pause in a payload or in taking an answer
  unsigned login_delay_max_ms = 4000;        // cap of the delay after failed logins
  unsigned max_unauthenticated = 0;          // not logged in at once; past it one of them goes
  unsigned max_connections_per_account = 0;  // logged in to one account at once
  unsigned max_open_files_per_account = 0;   // descriptors of one account, all connections
  unsigned login_lockout_after = 20;         // failed password logins of an account in a row
                                             // that lock it for addresses that failed; 0: none
  unsigned login_lockout_ms = 900000;        // how long that lock lasts
};

struct tarnd_config {
  std::string data_dir;                // created with mode 0700 when missing
  std::string listen_addr = "127.0.0.1";
  int port_plain = 80;                 // 0: no plain listener
  int port_tls = 443;                  // used only with a certificate and key
  std::string tls_cert;                // PEM files; empty: no TLS listener
  std::string tls_key;
  // The change history is compacted once an account holds more entries
  // after its last compaction than this (or than twice its tree's entries).
  uint64_t history_min = 10000;
  tarnd_limits limits;
};

// The limits with every 0 count replaced by its default for a process that
// may hold `nofile` descriptors. false with a message on stderr when the
// given counts leave no descriptors for open files.
bool tarnd_derive_limits(uint64_t nofile, tarnd_limits* limits);

// Opens (or creates) the store in cfg.data_dir and starts listening. Returns
// false with a message on stderr when the store or a listener cannot be set
// up. One server per process.
bool tarnd_start(const tarnd_config& cfg);
// Stops listening, closes every connection and the store. Pending long polls
// end without an answer.
void tarnd_stop();

// ---- Store operations (work with or without a running server) ------------
// Each opens data_dir's store for the call when no server runs in this process.

// What an account command gives: 0, or why it failed. The store's own
// failures (it cannot be opened, a mode open to others, a database error)
// are TARND_STORE_FAILED, with the cause on stderr.
enum tarnd_account_result {
  TARND_OK = 0,
  TARND_STORE_FAILED = -1,
  TARND_EXISTS = -2,       // an account of that name (case folded) exists
  TARND_NO_ACCOUNT = -3,   // no account of that name
  TARND_BAD_NAME = -4,     // a name must be 1 to 255 bytes, without NUL
  TARND_NO_TOKEN = -5,     // no token of the account matches
  TARND_AMBIGUOUS = -6,    // the token id is the start of several tokens' ids
};

// Adds an account; a tarnd_account_result.
int tarnd_add_user(const std::string& data_dir, const std::string& name, const std::string& password,
                   uint64_t quota);
// A new login token for the account, or "" when there is no such account.
std::string tarnd_new_token(const std::string& data_dir, const std::string& name);

// Account management, also on the data directory of a running `serve` (in
// this process or another): the service reads the account and token rows
// at every login, so a new password or a revoked token counts from the
// next login; it looks at the accounts table at least every
// tarnd_account_check_ms, so a new quota counts from then and a deleted
// account's connections are ended then (its logins fail at once). A
// deleted account's folders, files, history and tokens go with it: at
// once when no serve runs, else by the serve. Each gives a
// tarnd_account_result.
constexpr unsigned tarnd_account_check_ms = 250;
int tarnd_delete_user(const std::string& data_dir, const std::string& name);
int tarnd_set_password(const std::string& data_dir, const std::string& name, const std::string& password);
int tarnd_set_quota(const std::string& data_dir, const std::string& name, uint64_t quota);

struct tarnd_account_info {
  std::string name;
  uint64_t quota = 0;
  uint64_t used = 0;     // bytes of its files as last recorded
  uint64_t files = 0;
  uint64_t tokens = 0;
  uint64_t created = 0;  // seconds since the epoch
};
// Every account, in name order.
int tarnd_list_users(const std::string& data_dir, std::vector<tarnd_account_info>* out);
int tarnd_user_info(const std::string& data_dir, const std::string& name, tarnd_account_info* out);

// A token as it is listed: its id (the first 12 hex digits of the SHA-256
// digest that is all the store keeps of it) and when it was made.
struct tarnd_token_info {
  std::string id;
  uint64_t created = 0;
};
// The account's tokens, oldest first.
int tarnd_list_tokens(const std::string& data_dir, const std::string& name, std::vector<tarnd_token_info>* out);
// Revokes the token of the account whose id starts with `which` (hex
// digits), or whose text is `which`; every token of the account when
// `which` is empty. *revoked counts them.
int tarnd_revoke(const std::string& data_dir, const std::string& name, const std::string& which,
                 unsigned* revoked);

// Progress of an import: fn(arg, files, bytes) runs on the importing thread,
// with the store locked, after each chunk of content stored and after each
// file, with the regular files and content bytes done so far.
struct tarnd_import_progress {
  void (*fn)(void* arg, uint64_t files, uint64_t bytes);
  void* arg;
};
// Copies the local tree src (folders and regular files) into the account's
// root folder, recording the changes; progress may be nullptr. 0, or -1.
int tarnd_import(const std::string& data_dir, const std::string& name, const std::string& src,
                 const tarnd_import_progress* progress = nullptr);

// ---- Another device -------------------------------------------------------
// Changes made as if by another client of the same account, recorded in the
// change history and announced to waiting "diff" polls at once. Paths are
// absolute in the account ("/a/b.txt"). 0, or a service result code (2002
// parent missing, 2004 exists, ...) on failure.

int tarnd_remote_mkdir(const std::string& user, const std::string& path);
// Creates the file or replaces its whole content.
int tarnd_remote_write(const std::string& user, const std::string& path, const std::string& content);
// Writes bytes at offset into an existing file (extending it when needed).
int tarnd_remote_pwrite(const std::string& user, const std::string& path, uint64_t offset,
                        const std::string& bytes);
int tarnd_remote_delete(const std::string& user, const std::string& path);  // file or empty folder
int tarnd_remote_rename(const std::string& user, const std::string& from, const std::string& to);
// Appends a share notification entry ("event" name, and the "share" hash with
// the given string keys and numbers) to the account's change history.
int tarnd_remote_share_event(const std::string& user, const std::string& event,
                             const std::vector<std::pair<std::string, std::string>>& strings,
                             const std::vector<std::pair<std::string, uint64_t>>& numbers);

// ---- Inspection -----------------------------------------------------------

// The stored content of a file, false when there is no such file.
bool tarnd_read_file(const std::string& user, const std::string& path, std::string* out);
// 1 folder, 2 file, 0 none.
int tarnd_stat(const std::string& user, const std::string& path);
// Names in a folder, sorted; empty when missing.
std::vector<std::string> tarnd_list(const std::string& user, const std::string& path);

// One request as the server received it.
struct tarnd_request {
  uint64_t connection;  // server-side connection number, from 1
  std::string command;
  // Parameters as text: numbers in decimal, booleans "true"/"false".
  std::vector<std::pair<std::string, std::string>> params;
  uint64_t payload_length;  // 0 without payload
};
std::vector<tarnd_request> tarnd_requests();
void tarnd_clear_requests();
// Recording is on by default; `tarnd serve` turns it off.
void tarnd_record_requests(bool on);
// Number of connections accepted so far and open now.
uint64_t tarnd_connections_accepted();
uint64_t tarnd_connections_open();

// ---- Fault injection --------------------------------------------------------

enum tarnd_fault_action {
  TARND_FAULT_ERROR,  // answer "result" = code (and "error" text), do nothing
  TARND_FAULT_DROP,   // close the connection on receipt, without an answer
  TARND_FAULT_STALL,  // never answer this request; the connection stays open and goes silent
  TARND_FAULT_DELAY,  // execute and answer after delay_ms
  TARND_FAULT_HOLD,   // execute (change-stream polls hear of it at once), answer after delay_ms
  TARND_FAULT_SHORT,  // file_pread(_ifmod): announce the data, send half of it, close
};

struct tarnd_fault {
  std::string command;  // "" matches every command except "nop"
  tarnd_fault_action action;
  int count = 1;        // how many matching requests it hits; -1: all until cleared
  uint64_t code = 0;    // for TARND_FAULT_ERROR
  unsigned delay_ms = 0;
};

void tarnd_add_fault(const tarnd_fault& f);
void tarnd_clear_faults();
// Closes every open connection now (the daemon sees a broken connection).
void tarnd_drop_connections();
// New connections are accepted and closed at once for the next ms
// milliseconds.
void tarnd_refuse_connections(unsigned ms);
// Revokes one token (0, or -1 when unknown), or every token of an account
// (0, or -1 when there is no such account). Connections already logged in
// stay logged in; the next login with the token fails.
int tarnd_revoke_token(const std::string& token);
int tarnd_revoke_user_tokens(const std::string& user);
// How long a login digest from "getdigest" stays valid (300 s by default).
void tarnd_set_digest_lifetime(unsigned seconds);
// The running server's store fails its nth database step from now (a
// statement or a commit; 1: the next) as a disk would with errno `err`
// (ENOSPC: full, anything else: an I/O error). 0 clears it.
void tarnd_fail_store(unsigned nth, int err);
// Compacts an account's change history now. 0, or a result code.
int tarnd_compact_history(const std::string& user);
