// The service's store: accounts, tokens, each account's folder tree and
// change history in SQLite (WAL), and one content file per remote file under
// DIR/content, named by the file's id. The tree of every account that has
// been used is mirrored in memory; the history stays on disk (a "diff" reads
// it from there) and is compacted once it is much longer than the tree.
//
// Changes. Every change of a tree is one SQLite transaction: its rows, its
// history entry and the memory that mirrors them. Memory is changed as the
// statements run and every such step leaves an undo record; when a statement
// or the commit fails, the transaction is rolled back and the undo records
// run backwards, so the tree, the history position, the quota and the
// content files are exactly as before, and the caller answers 2008 (disk or
// quota full) or 5005. Ids (folder, file, diffid) come from counters that
// never step back, so a failed change burns its ids and a later one never
// reuses them. A new file's content file is created with O_EXCL before its
// row commits (and removed when the transaction fails); a deleted file's
// content file is removed only once its deletion has committed (a "trash"
// row covers a crash in between).
//
// History. Entries live in the history table, in rising diffid order along
// the account's path from diffid 0. Compaction replaces the path up to the
// newest entry H by a snapshot of the tree (one create entry per folder and
// file, parents first, and every share entry) under fresh diffids above H,
// and keeps the newest entries before H as a bridge for the clients that
// follow closely:
//
//     0 -> [snapshot snap_lo..snap_hi] -+-> entries after snap_hi ...
//     floor -> [bridge ..H] ------------+
//
// A client at 0 or inside the snapshot reads on through the snapshot; one at
// or after `floor` and before the snapshot reads the bridge and then the
// entries after the snapshot; one before `floor` has been compacted away and
// gets RC_DIFF_COMPACTED.
//
// Locking: one store lock `mu` guards the database handle, the accounts and
// everything in them except what a content record guards itself. A content
// record's `mu` guards its size, its reservation and its descriptor count;
// it is taken after the store lock when both are needed. The announce lock
// comes after the store lock; an account's wake lock is taken alone. Reads
// and writes of content bytes happen without the store lock, on a descriptor
// that a user reference keeps open.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/binapi/result_codes.h"
#include "lib/sync/sync.h"
#include "service/tarnd.h"
#include "service/wire.h"

const char* result_text(uint64_t code);

enum { O_CREATE_BIT = 0x40, O_EXCL_BIT = 0x80, O_TRUNC_BIT = 0x200 };

constexpr size_t max_name_length = 1024;

struct account;
struct store;
struct content_maker;

// The bytes of one file, made when the file is first opened. Shared by the
// file's node and every open descriptor; it outlives the node when the file
// is deleted while open.
//
// Quota: a live content is charged max(size, reserved): the bytes stored,
// or more while a write that may extend the file is in flight. A write
// reserves its end first (content_begin_write), raises `size` as its bytes
// land (content_stored) and gives back what it did not store when it ends
// (content_end_write), so a payload cut short costs only what reached the
// file.
struct content {
  store* st = nullptr;
  uint64_t fileid = 0;
  std::string path;  // DIR/content/<fileid>
  account* acct = nullptr;
  tarn_mutex mu = TARN_MUTEX_INIT;
  int fd GUARDED_BY(mu) = -1;  // open while users > 0
  int users GUARDED_BY(mu) = 0;
  uint64_t size GUARDED_BY(mu) = 0;      // bytes stored
  uint64_t reserved GUARDED_BY(mu) = 0;  // highest end of the writes in flight
  int writers GUARDED_BY(mu) = 0;        // writes in flight
  uint64_t completed GUARDED_BY(mu) = 0;  // writes and truncations done
  // The charge has left the quota: the file is deleted and its last
  // descriptor closed. A file deleted while open keeps its charge (its
  // bytes stay on disk), and its writes keep meeting the quota, until then.
  bool uncharged GUARDED_BY(mu) = false;
  // Written through a descriptor since the last recorded change; the
  // change is recorded when a descriptor of the file is closed or the file
  // is truncated. Mirrored in the files table so a restart records it.
  std::atomic<bool> dirty{false};
  std::atomic<bool> deleted{false};
  // Written since the content syncer last made it durable (it is on the
  // syncer's list).
  std::atomic<bool> unsynced{false};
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
  uint64_t size = 0;  // while `c` is not made; after that c->size holds it
  std::shared_ptr<content> c;
};

// A file deleted in the open transaction: what happens once it commits.
struct tx_removal {
  account* a;
  std::shared_ptr<content> c;  // null when the file was never opened
  uint64_t fileid;
  uint64_t size;  // its charge when there is no content record
};

struct account {
  uint64_t userid = 0;
  std::string name;
  // Deleted (store_purge_account): kept in memory, empty, for the
  // connections that still point at it; nothing is served from it.
  std::atomic<bool> gone{false};
  std::atomic<uint64_t> quota{0};
  std::atomic<int64_t> used{0};  // what the live files are charged
  std::unordered_map<uint64_t, folder_node> folders;  // 0 is the root
  std::unordered_map<uint64_t, file_node> files;
  // The history on disk (see the top of this file). 0 where there is none.
  uint64_t head = 0;  // the newest diffid of the account
  uint64_t floor = 0, snap_lo = 0, snap_hi = 0, bridge_hi = 0;
  uint64_t live = 0;  // entries after the snapshot (all, before a compaction)
  // The account's held "diff" polls wait on `wake` under `wake_mu`, never
  // under the store lock, so a change of another account (or a poll's own
  // periodic look at its peer) costs them nothing and they cost it nothing.
  // store_announce raises wake_seq (under wake_mu) and broadcasts once a
  // change of this account is committed; a poll reads wake_seq under the
  // store lock with its look at the history, and waits while it stays.
  // `recorded` counts the entries ever recorded (also rolled back ones): a
  // poll that sees it move looks again at its next periodic wake, so a
  // change that no announce follows is still heard.
  tarn_mutex wake_mu = TARN_MUTEX_INIT;
  tarn_cond wake = TARN_COND_INIT;
  std::atomic<uint64_t> wake_seq{0};
  std::atomic<uint64_t> recorded{0};
  std::atomic<bool> wake_owed{false};  // on the store's announce_due list
};

struct store {
  std::string dir;
  int content_dir = -1;  // DIR/content, for the content files' names
  bool owner = false;    // holds the data directory's lock: may change trees
  tarn_mutex mu = TARN_MUTEX_INIT;
  // Accounts whose history grew since the last store_announce, which wakes
  // their polls once the change is committed and mu is free again (a poll
  // woken while mu is still held would only block on it): hist_grew marks
  // that the list is not empty. announce_mu is taken after mu, or alone.
  std::atomic<bool> hist_grew{false};
  tarn_mutex announce_mu = TARN_MUTEX_INIT;
  std::vector<account*> announce_due GUARDED_BY(announce_mu);
  sqlite3* db GUARDED_BY(mu) = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts GUARDED_BY(mu);
  std::unordered_map<uint64_t, account*> accounts GUARDED_BY(mu);
  // Id counters: the next id to hand out; they never step back.
  uint64_t next_folderid GUARDED_BY(mu) = 1;
  uint64_t next_fileid GUARDED_BY(mu) = 1;
  uint64_t next_diffid GUARDED_BY(mu) = 1;
  uint64_t hash_state GUARDED_BY(mu) = 0;  // content hashes, seeded at random
  content_maker* maker GUARDED_BY(mu) = nullptr;  // during a bulk change
  // The open transaction.
  int tx_depth GUARDED_BY(mu) = 0;
  int tx_error GUARDED_BY(mu) = 0;  // first failure's result code
  std::vector<std::function<void()>> tx_undo GUARDED_BY(mu);    // run backwards on rollback
  std::vector<tx_removal> tx_removals GUARDED_BY(mu);          // done once committed
  std::vector<account*> tx_grown GUARDED_BY(mu);  // accounts whose history grew in it
  // Trash rows whose content files are gone already: deleted in the next
  // transaction rather than in a commit of their own (a row left standing
  // only has a restart look for a file that is not there).
  std::vector<uint64_t> trash_gone GUARDED_BY(mu);
  size_t trash_taken GUARDED_BY(mu) = 0;  // how many of them the open transaction deletes
  // Durability (store_sync_commits). Commits run without a sync of their
  // own; `commits` counts them, and one sync of the WAL makes every commit
  // counted before it began durable. Lock order: mu, then syncmu.
  std::atomic<uint64_t> commits{0};
  std::atomic<bool> content_dir_changed{false};  // a content file made since the folder's last sync
  tarn_mutex syncmu = TARN_MUTEX_INIT;
  tarn_cond synccond = TARN_COND_INIT;  // a sync ended, or the syncer is to stop
  uint64_t synced GUARDED_BY(syncmu) = 0;  // commits known durable
  std::atomic<uint64_t> synced_upto{0};      // the same, read without syncmu
  bool syncing GUARDED_BY(syncmu) = false;
  bool dir_synced GUARDED_BY(syncmu) = false;  // the data directory's entries are on disk
  // The content syncer: contents written since it last ran, and its thread
  // (started by the first write).
  std::vector<std::weak_ptr<content>> unsynced GUARDED_BY(syncmu);
  bool syncer_running GUARDED_BY(syncmu) = false;
  bool syncer_stop GUARDED_BY(syncmu) = false;
  tarn_cond syncer_cond = TARN_COND_INIT;
  pthread_t syncer;
  // The reserve: DIR/reserve holds reserve_bytes of the disk back, so that
  // a change that frees space (a delete, a truncation that shortens) can
  // still commit on a full disk: when one fails for lack of space, the
  // reserve is given up and the change tried again; it is taken back after
  // that change and before any other. Only the owner keeps one (fd -1
  // otherwise). Lock order: mu, then reserve_mu.
  int reserve_fd = -1;
  uint64_t reserve_bytes = 0;
  tarn_mutex reserve_mu = TARN_MUTEX_INIT;
  std::atomic<bool> reserve_held{false};
  bool reserve_given_up GUARDED_BY(reserve_mu) = false;  // for a change that frees space
  bool freeing GUARDED_BY(mu) = false;  // the open change frees space
  // Contents whose change could not be recorded (the disk was full): their
  // "modifyfile" is recorded at the next change that commits.
  std::vector<std::shared_ptr<content>> unrecorded GUARDED_BY(mu);
  bool retrying GUARDED_BY(mu) = false;  // the unrecorded ones are being recorded
  // A history is compacted once it holds more entries after its snapshot
  // than max(history_min, 2 x the tree's entries); half of that stays as
  // the bridge.
  uint64_t history_min GUARDED_BY(mu) = 10000;
  // PRAGMA data_version at the last store_refresh_accounts.
  uint64_t data_version GUARDED_BY(mu) = 0;
  // Tests: the fail_in-th database step from now fails with fail_errno.
  unsigned fail_in GUARDED_BY(mu) = 0;
  int fail_errno GUARDED_BY(mu) = 0;
};

// Opens or creates the store. `owner`: the caller holds the data directory's
// lock (server_lock_data_dir), so the store may change trees and clean up
// what a crash left. nullptr with a message on stderr on failure, also when
// the directory, the database or the content folder can be read or written
// by others than the owner.
store* store_open(const std::string& dir, bool owner);
void store_close(store* s);
// Wakes the change-stream waiters of each account whose history has grown
// since the last call, and only those. Called with mu free, after each
// request and each change made from outside a request.
void store_announce(store* s) EXCLUDES(s->mu);
// Wakes every waiter of every account (the server stops).
void store_wake_all(store* s) EXCLUDES(s->mu);

// ---- Durability ----------------------------------------------------------------
// A change is durable when it is answered: the server calls
// store_sync_commits before an answer leaves, which makes every change the
// calling thread committed (and every history entry it read) durable. Calls
// that arrive together share one fdatasync of the WAL. Bytes written to an
// open file are made durable by the content syncer within
// content_sync_bound_ms, and at the file's close.
constexpr unsigned content_sync_period_ms = 200;
constexpr unsigned content_sync_bound_ms = 1000;  // what the manual promises
// false when the sync failed (logged): what was committed may not be on
// disk, and the answers must not go out.
bool store_sync_commits(store* s) EXCLUDES(s->syncmu);
// Every change and every content file of the store on disk (the end of an
// import). false when the sync failed.
bool store_sync_all(store* s);
// Bytes were written to c: the content syncer makes them durable.
void content_written(store* s, const std::shared_ptr<content>& c) EXCLUDES(s->syncmu);
// fdatasync of a content's file while a descriptor keeps it open (nothing
// to do once closed: the close synced it), and of the content folder when
// a content file was made since its last sync. 0, or the errno.
int content_sync(store* s, content* c);

// ---- Accounts and tokens (read from the database each time, so that an
// account or token made by another process is seen at once) -----------------

// Each gives a tarnd_account_result (service/tarnd.h).
int store_add_user(store* s, const std::string& name, const std::string& password, uint64_t quota);
// Deletes the account row and its tokens in one transaction (its logins
// fail from then on); the owner also purges the account (below) at once.
// *userid: the id it had.
int store_delete_user(store* s, const std::string& name, uint64_t* userid);
int store_set_password(store* s, const std::string& name, const std::string& password);
// Also the loaded account's quota, at once.
int store_set_quota(store* s, const std::string& name, uint64_t quota);
int store_list_users(store* s, const std::string& only, std::vector<tarnd_account_info>* out);
int store_list_tokens(store* s, const std::string& name, std::vector<tarnd_token_info>* out);
int store_revoke(store* s, const std::string& name, const std::string& which, unsigned* revoked);
// The id a token is listed under: the start of the digest kept of it.
std::string token_id_of_hash(const std::string& hash);
// Owner only. Takes a deleted account out of memory and off the disk: the
// loaded account is marked gone (its connections' requests are refused,
// any change still made to it fails, its contents count as deleted) and
// emptied; its folder, file, history, compaction and token rows go in one
// transaction, its content files after it commits (a crash in between
// leaves files that the next open removes).
void store_purge_account(store* s, uint64_t userid) REQUIRES(s->mu);
// Owner only. When another process has committed to the database since the
// last call (PRAGMA data_version): every loaded account takes its quota
// from its row, and one whose row is gone is purged and its id added to
// *gone. Cheap when nothing changed.
void store_refresh_accounts(store* s, std::vector<uint64_t>* gone) REQUIRES(s->mu);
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

// The in-memory account, loaded on first use. nullptr when unknown or gone.
account* store_account(store* s, uint64_t userid) REQUIRES(s->mu);
// Loads every account of the database into memory (a serving tarnd does it
// before it says "ready", so a first login never waits for a large tree to
// come off the disk).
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
// Whether the calling thread's last st_open cut the file's bytes (O_TRUNC
// on a file that had some): its content is to be synced before the answer.
bool st_open_cut();
// Makes a new file at (parent, name) whose bytes `fill` writes into the new
// content file first (fd open for writing; it sets *size), so one
// "createfile" entry records it whole. Result code (fill's own code when it
// fails; nothing is left then).
using st_fill_fn = int (*)(int fd, void* arg, uint64_t* size);
int st_create_file(store* s, account* a, uint64_t parent, const std::string& name, st_fill_fn fill,
                   void* arg, uint64_t* id) REQUIRES(s->mu);
// Records a "modifyfile" for a content change (new hash, size, modified).
// Does nothing for a deleted file. When it cannot be recorded, the change
// is kept and recorded with the next change that commits; the code says why.
int st_file_changed(store* s, content* c) REQUIRES(s->mu);
// Sets the file's size (its content is cut or extended with zeros) and
// records the change. Result code; on failure nothing changed.
int st_truncate(store* s, content* c, uint64_t length) REQUIRES(s->mu);
// Marks the file as written-to in the database before the first write is
// acknowledged. Result code; the write must not go on without it.
int st_mark_dirty(store* s, content* c) REQUIRES(s->mu);
// Around many changes that make files (an import): their content files are
// made ahead on a helper thread. st_bulk_end removes those left unused.
void st_bulk_begin(store* s) REQUIRES(s->mu);
void st_bulk_end(store* s) REQUIRES(s->mu);
// Groups the changes that follow into one transaction (nestable). The
// outermost commit gives the transaction's result code; a change inside it
// that failed has already given its code, and everything since the
// outermost begin is rolled back.
void store_begin(store* s) REQUIRES(s->mu);
int store_commit(store* s) REQUIRES(s->mu);
// Resolves a destination path to its parent folder and last name; a path
// ending in "/" keeps own_name. Result code.
int st_resolve_dest(account* a, const std::string& topath, const std::string& own_name,
                    uint64_t* parent, std::string* name);
// The "metadata" hash of a folder, as history entries and answers carry it.
wval folder_meta(const folder_node& f);
// Appends a share entry to the history. Result code.
int st_share_event(store* s, account* a, const std::string& event, const wval& share)
    REQUIRES(s->mu);

// Path lookup in the account: 1 folder, 2 file, 0 none; id set.
int st_lookup(account* a, const std::string& path, uint64_t* id);  // store lock held

// ---- History -----------------------------------------------------------------

// Encodes the account's entries after diffid `from` (at most `limit`, and
// none more once e holds max_bytes, the first always) as the items of an
// array into e, each with its "diffid"; times as numbers, or as text unless
// `timestamp`. *last is the position after them (from when there are none).
// RC_OK, RC_DIFF_COMPACTED, or a storage failure.
int st_history(store* s, account* a, uint64_t from, uint64_t limit, size_t max_bytes, bool timestamp,
               wencoder* e, uint64_t* last) REQUIRES(s->mu);
// Whether entries after `from` exist (false also for a compacted position).
bool st_history_after(const account* a, uint64_t from);  // store lock held
// Compacts the account's history now, whatever its length (tests). Result
// code.
int st_compact(store* s, account* a) REQUIRES(s->mu);

// ---- Content -----------------------------------------------------------------

// Takes a user reference: opens the content file when it is the first.
bool content_acquire(content* c);
void content_release(content* c);
// Why this thread's last failed content_acquire failed, for the error text
// of its answer ("" when the result code's own text says it).
const char* content_failure_text();
// The open descriptor of an acquired content.
int content_fd(content* c);
uint64_t content_size(content* c);
// Before a write of [.., end): reserves the growth within the quota.
// RC_OK or RC_QUOTA; on RC_OK, content_end_write must follow. *mark is what
// content_end_write needs to undo a failed write's growth.
struct write_mark {
  uint64_t size = 0, completed = 0;
};
int content_begin_write(content* c, uint64_t end, write_mark* mark);
// Bytes up to `end` are in the content file.
void content_stored(content* c, uint64_t end);
// The write ended: the reservation beyond what was stored is given back. A
// failed write that was the only one in flight takes back the growth it
// stored (the file is cut to its size before the write).
void content_end_write(content* c, bool failed, const write_mark& mark);
// The result code of a failed write or sync of content bytes (errno).
int storage_errno_code(int err);

// A random 64-bit number (content hashes) and random text for tokens and
// digests.
uint64_t random_u64();
std::string random_text(size_t n);
std::string sha1_hex(const std::string& s);
std::string md5_hex(const void* data, size_t len);

// Time of an entry in the format asked for: seconds, or the text form.
std::string time_text(uint64_t t);
