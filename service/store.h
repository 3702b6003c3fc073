// The service's store: accounts, tokens, each account's folder tree and
// change history in SQLite (WAL), and one content file per remote file under
// DIR/content, named by the file's id. The tree and the history of every
// account that has been used are mirrored in memory; SQLite is written
// through in the same step, so a restart (also after SIGKILL) rebuilds the
// same state.
//
// Locking: one store lock `mu` guards the database handle, the accounts and
// everything in them except what a content record guards itself. A content
// record's `mu` guards its size and its descriptor count; it is taken after
// the store lock when both are needed. Reads and writes of content bytes
// happen without the store lock, on a descriptor that a user reference keeps
// open.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/binapi/result_codes.h"
#include "lib/sync/sync.h"
#include "service/wire.h"

const char* result_text(uint64_t code);

enum { O_CREATE_BIT = 0x40, O_EXCL_BIT = 0x80, O_TRUNC_BIT = 0x200 };

constexpr size_t max_name_length = 1024;

struct account;

// The bytes of one file. Shared by the file's node and every open
// descriptor; it outlives the node when the file is deleted while open.
struct content {
  uint64_t fileid = 0;
  std::string path;  // DIR/content/<fileid>
  account* acct = nullptr;
  tarn_mutex mu = TARN_MUTEX_INIT;
  int fd GUARDED_BY(mu) = -1;  // open while users > 0
  int users GUARDED_BY(mu) = 0;
  uint64_t size GUARDED_BY(mu) = 0;
  // Written through a descriptor since the last recorded change; the
  // change is recorded when a descriptor of the file is closed or the file
  // is truncated. Mirrored in the files table so a restart records it.
  std::atomic<bool> dirty{false};
  std::atomic<bool> deleted{false};
};

struct child_ref {
  bool is_folder;
  uint64_t id;
};

struct folder_node {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string name;
  uint64_t created = 0, modified = 0;
  std::map<std::string, child_ref> children;  // names are unique across both kinds
};

struct file_node {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string name;
  uint64_t created = 0, modified = 0;
  uint64_t hash = 0;
  std::shared_ptr<content> c;
};

struct hist_entry {
  uint64_t diffid;
  wval entry;  // "event", "time", "diffid", and "metadata" or "share"
};

struct account {
  uint64_t userid = 0;
  std::string name;
  std::atomic<uint64_t> quota{0};
  std::atomic<int64_t> used{0};  // sum of the sizes of the live files
  std::unordered_map<uint64_t, folder_node> folders;  // 0 is the root
  std::unordered_map<uint64_t, file_node> files;
  std::vector<hist_entry> history;  // in rising diffid order
};

struct store {
  std::string dir;
  tarn_mutex mu = TARN_MUTEX_INIT;
  // Broadcast by store_announce once the change that grew a history is
  // committed and mu is free again (a waiter woken while mu is still held
  // would only block on it): hist_grew marks that one is owed.
  tarn_cond histcond = TARN_COND_INIT;
  std::atomic<bool> hist_grew{false};
  sqlite3* db GUARDED_BY(mu) = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts GUARDED_BY(mu);
  std::unordered_map<uint64_t, account*> accounts GUARDED_BY(mu);
  int tx_depth GUARDED_BY(mu) = 0;
  bool tx_failed GUARDED_BY(mu) = false;
  bool durable_next GUARDED_BY(mu) = false;  // next commit with a synced WAL
};

// Opens or creates the store. nullptr with a message on stderr on failure.
store* store_open(const std::string& dir);
void store_close(store* s);
// Wakes the change-stream waiters when a history has grown since the last
// call. Called with mu free, after each request and each change made from
// outside a request.
void store_announce(store* s) EXCLUDES(s->mu);

// ---- Accounts and tokens (read from the database each time, so that an
// account or token made by another process is seen at once) -----------------

int store_add_user(store* s, const std::string& name, const std::string& password, uint64_t quota);
// userid, or 0 when there is no such account. Names compare with ASCII case
// folded.
uint64_t store_find_user(store* s, const std::string& name);
// Checks passworddigest = SHA-1(password, SHA-1 hex of the lower-cased name,
// digest). userid, or 0.
uint64_t store_check_password(store* s, const std::string& name, const std::string& digest,
                              const std::string& pwdigest);
std::string store_new_token(store* s, uint64_t userid);
uint64_t store_token_user(store* s, const std::string& token);
int store_revoke_token(store* s, const std::string& token);
int store_revoke_user_tokens(store* s, uint64_t userid);

// The in-memory account, loaded on first use. nullptr when unknown.
account* store_account(store* s, uint64_t userid) REQUIRES(s->mu);
// Loads every account of the database into memory (a serving tarnd does it
// before it says "ready", so a first login never waits for a large tree and
// history to come off the disk).
void store_load_accounts(store* s) REQUIRES(s->mu);

// ---- Tree operations; each records its change. Result code. ----------------

int st_createfolder(store* s, account* a, uint64_t parent, const std::string& name, uint64_t* id)
    REQUIRES(s->mu);
int st_deletefolder(store* s, account* a, uint64_t id) REQUIRES(s->mu);
int st_deletefile(store* s, account* a, uint64_t id) REQUIRES(s->mu);
int st_renamefile(store* s, account* a, uint64_t id, const std::string& topath) REQUIRES(s->mu);
int st_renamefolder(store* s, account* a, uint64_t id, const std::string& topath) REQUIRES(s->mu);
// Opens (and with the create bit makes) a file; gives its content with a user
// reference taken (release with content_release).
int st_open(store* s, account* a, uint64_t flags, bool by_id, uint64_t fileid, uint64_t folderid,
            const std::string& name, uint64_t* out_fileid, std::shared_ptr<content>* out)
    REQUIRES(s->mu);
// Records a "modifyfile" for a content change (new hash, size, modified).
// Does nothing for a deleted file.
void st_file_changed(store* s, content* c) REQUIRES(s->mu);
// Sets the file's size (its content is cut or extended with zeros) and
// records the change. Result code.
int st_truncate(store* s, content* c, uint64_t length) REQUIRES(s->mu);
// Marks the file as written-to in the database before the first write is
// acknowledged.
void st_mark_dirty(store* s, content* c) REQUIRES(s->mu);
// Groups the changes that follow into one transaction (nestable).
void store_begin(store* s) REQUIRES(s->mu);
void store_commit(store* s) REQUIRES(s->mu);
// Resolves a destination path to its parent folder and last name; a path
// ending in "/" keeps own_name. Result code.
int st_resolve_dest(account* a, const std::string& topath, const std::string& own_name,
                    uint64_t* parent, std::string* name);
// Appends a share entry to the history.
// The "metadata" hash of a folder, as history entries and answers carry it.
wval folder_meta(const folder_node& f);
void st_share_event(store* s, account* a, const std::string& event, const wval& share)
    REQUIRES(s->mu);

// Path lookup in the account: 1 folder, 2 file, 0 none; id set.
int st_lookup(account* a, const std::string& path, uint64_t* id);  // store lock held

// ---- Content -----------------------------------------------------------------

// Takes a user reference: opens the content file when it is the first.
bool content_acquire(content* c);
void content_release(content* c);
// The open descriptor of an acquired content.
int content_fd(content* c);
uint64_t content_size(content* c);
// Before a write that ends at `end`: extends the size when needed, within
// the quota. false: over quota.
bool content_reserve(content* c, uint64_t end);

// A random 64-bit number (content hashes) and random text for tokens and
// digests.
uint64_t random_u64();
std::string random_text(size_t n);
std::string sha1_hex(const std::string& s);
std::string md5_hex(const void* data, size_t len);

// Time of an entry in the format asked for: seconds, or the text form.
std::string time_text(uint64_t t);
