// The store's core: the SQLite schema and statements, the transaction with
// its undo records, opening a data directory (its modes checked, what a
// crash left cleaned up, the id counters read), accounts and tokens, and
// loading an account's tree into memory. The tree operations are in
// store_tree.cc, the history in store_history.cc.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "service/store_internal.h"

const char* result_text(uint64_t code) {
  switch (code) {
    case RC_OK: return "";
    case RC_LOGIN_REQUIRED: return "Log in required.";
    case RC_BAD_PARAM: return "Missing or invalid parameter.";
    case RC_NO_FILEID: return "No fileid or folderid and name provided.";
    case RC_BAD_FD: return "Invalid or closed file descriptor.";
    case RC_UNKNOWN_COMMAND: return "Invalid command.";
    case RC_LOGIN_FAILED: return "Log in failed.";
    case RC_BAD_NAME: return "Invalid file/folder name.";
    case RC_PARENT_MISSING: return "A component of parent directory does not exist.";
    case RC_ACCESS: return "Access denied.";
    case RC_EXISTS: return "File or folder already exists.";
    case RC_NO_FOLDER: return "Directory does not exist.";
    case RC_NOT_EMPTY: return "Directory is not empty.";
    case RC_ROOT: return "Cannot delete or move the root folder.";
    case RC_QUOTA: return "User is over quota.";
    case RC_NO_FILE: return "File not found.";
    case RC_BAD_PATH: return "Invalid path.";
    case RC_DIFF_COMPACTED:
      return "The change history no longer reaches back to this diffid; replay it from diffid 0.";
    case RC_INTO_ITSELF: return "Cannot move a folder into itself.";
    case RC_WRITE_FAILED: return "Write error.";
    case RC_READ_FAILED: return "Read error.";
    case RC_STORAGE_FAILED: return "The service could not store the change.";
    default: return "Error.";
  }
}

// ---- Helpers -------------------------------------------------------------------

uint64_t random_u64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // RAND_bytes only fails without an entropy source; never hand out a
    // predictable value silently.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = 0;
      close(fd);
    }
  }
  return v;
}

std::string random_text(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) {
      uint64_t v = random_u64();
      memcpy(b, &v, 8);
      for (int i = 8; i < 64; i++) b[i] = 255;  // only the first 8 used
    }
    for (unsigned char x : b) {
      if (x >= 248) continue;  // 248 = 4 * 62: keeps the choice uniform
      out.push_back(alphabet[x % 62]);
      if (out.size() == n) break;
    }
  }
  return out;
}

static std::string digest_hex(const EVP_MD* md, const void* data, size_t len) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  EVP_Digest(data, len, d, &dl, md, nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < dl; i++) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

std::string sha1_hex(const std::string& s) { return digest_hex(EVP_sha1(), s.data(), s.size()); }
std::string md5_hex(const void* data, size_t len) { return digest_hex(EVP_md5(), data, len); }
static std::string sha256_hex(const std::string& s) {
  return digest_hex(EVP_sha256(), s.data(), s.size());
}

std::string time_text(uint64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

static std::string lower(const std::string& s) {
  std::string o = s;
  for (char& ch : o)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return o;
}

uint64_t now_s() { return static_cast<uint64_t>(time(nullptr)); }

// splitmix64 over a random start: distinct for 2^64 steps, and no system
// call per file (an import makes a million).
uint64_t new_hash(store* s) {
  uint64_t z = (s->hash_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int storage_errno_code(int err) {
  return err == ENOSPC || err == EDQUOT ? RC_QUOTA : RC_STORAGE_FAILED;
}

// ---- SQL -----------------------------------------------------------------------

// Every value goes in through a bound parameter.
sqlite3_stmt* prep(store* s, const char* sql, std::initializer_list<sql_arg> args) {
  sqlite3_stmt* st;
  auto it = s->stmts.find(sql);
  if (it != s->stmts.end()) {
    st = it->second;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  } else {
    if (sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      fprintf(stderr, "tarnd: SQL prepare failed: %s\n", sqlite3_errmsg(s->db));
      return nullptr;
    }
    s->stmts.emplace(sql, st);
  }
  int i = 1;
  for (const sql_arg& a : args) {
    switch (a.kind) {
      case sql_arg::INT: sqlite3_bind_int64(st, i, a.i); break;
      case sql_arg::TEXT:
        sqlite3_bind_text(st, i, a.s->data(), static_cast<int>(a.s->size()), SQLITE_TRANSIENT);
        break;
      case sql_arg::BLOB:
        sqlite3_bind_blob(st, i, a.s->data(), static_cast<int>(a.s->size()), SQLITE_TRANSIENT);
        break;
    }
    i++;
  }
  return st;
}

int sql_failure(store* s, const char* what) {
  int code = sqlite3_errcode(s->db);
  int err = sqlite3_system_errno(s->db);
  fprintf(stderr, "tarnd: %s failed: %s\n", what, sqlite3_errmsg(s->db));
  if (code == SQLITE_FULL || err == ENOSPC || err == EDQUOT) return RC_QUOTA;
  return RC_STORAGE_FAILED;
}

// The commits this thread made (or whose history entries it read) and has
// not yet seen made durable: the count of `commits` they need.
static thread_local uint64_t t_owed = 0;

static void note_commit(store* s) { t_owed = ++s->commits; }

void store_owe_all(store* s) { t_owed = s->commits.load(); }

// A failure that a test asked for, as the disk would give it.
static bool injected_failure(store* s, const char* what, int* code) REQUIRES(s->mu) {
  if (s->fail_in == 0 || --s->fail_in > 0) return false;
  fprintf(stderr, "tarnd: %s failed: %s (injected)\n", what, strerror(s->fail_errno));
  *code = storage_errno_code(s->fail_errno);
  return true;
}

bool run(store* s, const char* sql, std::initializer_list<sql_arg> args) {
  if (s->tx_depth > 0 && s->tx_error) return false;
  int injected;
  if (injected_failure(s, "SQL", &injected)) {
    if (s->tx_depth > 0) tx_fail(s, injected);
    return false;
  }
  sqlite3_stmt* st = prep(s, sql, args);
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    int code = sql_failure(s, "SQL");
    if (st) sqlite3_reset(st);
    if (s->tx_depth > 0) tx_fail(s, code);
    return false;
  }
  sqlite3_reset(st);
  if (s->tx_depth == 0) note_commit(s);
  return true;
}

uint64_t query_u64(store* s, const char* sql, std::initializer_list<sql_arg> args, uint64_t dflt) {
  sqlite3_stmt* st = prep(s, sql, args);
  if (!st) return dflt;
  uint64_t v = dflt;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    v = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return v;
}

std::string col_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "";
}

// ---- Transactions ----------------------------------------------------------------

namespace {

// Records the changes that could not be recorded before, each in its own
// transaction, before a new change begins; stops at the first that fails.
void retry_unrecorded(store* s) REQUIRES(s->mu) {
  // Not with a change that frees space: the room of the reserve is for it.
  if (s->unrecorded.empty() || s->retrying || s->freeing) return;
  s->retrying = true;
  std::vector<std::shared_ptr<content>> todo = std::move(s->unrecorded);
  s->unrecorded.clear();
  size_t i = 0;
  for (; i < todo.size(); i++)
    if (st_file_changed(s, todo[i].get()) != RC_OK) break;
  // The one that failed is back in the list already; the rest wait with it.
  for (i++; i < todo.size(); i++) s->unrecorded.push_back(todo[i]);
  s->retrying = false;
}

}  // namespace

void tx_fail(store* s, int code) {
  if (s->tx_depth > 0 && s->tx_error == 0) s->tx_error = code;
}

void on_undo(store* s, std::function<void()> fn) { s->tx_undo.push_back(std::move(fn)); }

// The statements that open and end a transaction, prepared once like the
// rest (one of each per change).
static bool run_control(store* s, const char* sql) REQUIRES(s->mu) {
  sqlite3_stmt* st = prep(s, sql, {});
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (st) sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

void tx_begin(store* s) {
  if (s->tx_depth == 0) retry_unrecorded(s);
  if (s->tx_depth++ > 0) return;
  s->tx_error = 0;
  // Room that the reserve has not got back is left for the changes that
  // free space.
  if (!s->freeing && !reserve_take(s)) tx_fail(s, RC_QUOTA);
  if (!run_control(s, "BEGIN IMMEDIATE")) tx_fail(s, sql_failure(s, "begin"));
  s->trash_taken = s->trash_gone.size();
  for (uint64_t id : s->trash_gone) run(s, "DELETE FROM trash WHERE fileid=?", {id});
}

void remove_after_commit(store* s, account* a, file_node* f) {
  run(s, "INSERT OR IGNORE INTO trash(fileid) VALUES(?)", {f->id});
  s->tx_removals.push_back(tx_removal{a, f->c, f->id, f->c ? 0 : f->size});
}

int tx_end(store* s) {
  if (--s->tx_depth > 0) return s->tx_error;
  int rc = s->tx_error;
  if (rc == RC_OK && !injected_failure(s, "commit", &rc) && !run_control(s, "COMMIT"))
    rc = sql_failure(s, "commit");
  if (rc == RC_OK) note_commit(s);
  std::vector<tx_removal> removals = std::move(s->tx_removals);
  s->tx_removals.clear();
  if (rc != RC_OK) {
    // Nothing of the transaction stays: not its rows, not its memory.
    if (!sqlite3_get_autocommit(s->db)) run_control(s, "ROLLBACK");
    for (size_t i = s->tx_undo.size(); i-- > 0;) s->tx_undo[i]();
  }
  s->tx_undo.clear();  // keeps its room for the next transaction
  if (rc == RC_OK) {
    for (const tx_removal& r : removals) {
      int64_t charge = static_cast<int64_t>(r.size);
      if (r.c) {
        // Open descriptors keep the bytes, and their charge, until the
        // last of them closes (content_release).
        tarn_lock_guard g(r.c->mu);
        charge = 0;
        r.c->deleted = true;
        if (r.c->users == 0) {
          charge = static_cast<int64_t>(std::max(r.c->size, r.c->reserved));
          r.c->uncharged = true;
        }
      }
      r.a->used -= charge;
      // Open descriptors keep the bytes until they close.
      unlinkat(s->content_dir, std::to_string(r.fileid).c_str(), 0);
    }
    // Their trash rows go with the next transaction.
    s->trash_gone.erase(s->trash_gone.begin(), s->trash_gone.begin() + static_cast<ptrdiff_t>(s->trash_taken));
    for (const tx_removal& r : removals) s->trash_gone.push_back(r.fileid);
  }
  s->trash_taken = 0;
  std::vector<account*> grown = std::move(s->tx_grown);
  s->tx_grown.clear();
  s->tx_error = 0;
  if (rc == RC_OK)
    for (account* a : grown) maybe_compact(s, a);
  return rc;
}

void store_begin(store* s) { tx_begin(s); }
int store_commit(store* s) { return tx_end(s); }

// ---- The reserve ----------------------------------------------------------------------

bool reserve_take(store* s) {
  if (s->reserve_fd < 0 || s->reserve_held) return true;
  tarn_lock_guard g(s->reserve_mu);
  if (s->reserve_held) return true;
  int err = posix_fallocate(s->reserve_fd, 0, static_cast<off_t>(s->reserve_bytes));
  if (err) {
    if (ftruncate(s->reserve_fd, 0) != 0) {
    }
    return false;
  }
  s->reserve_held = true;
  if (s->reserve_given_up)
    fprintf(stderr, "tarnd: the reserve of %llu bytes is held again\n",
            static_cast<unsigned long long>(s->reserve_bytes));
  s->reserve_given_up = false;
  return true;
}

bool reserve_release(store* s) {
  if (s->reserve_fd < 0) return false;
  // An injected failure, or another cause, on a disk with room: nothing to
  // give up for it.
  struct statvfs vs;
  if (fstatvfs(s->reserve_fd, &vs) == 0 &&
      static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize >= s->reserve_bytes)
    return false;
  tarn_lock_guard g(s->reserve_mu);
  if (!s->reserve_held) return false;
  if (ftruncate(s->reserve_fd, 0) != 0) return false;
  s->reserve_held = false;
  s->reserve_given_up = true;
  fprintf(stderr, "tarnd: the disk is full: the reserve of %llu bytes is given up for a change that"
          " frees space\n", static_cast<unsigned long long>(s->reserve_bytes));
  return true;
}

int freeing_change(store* s, freeing_fn fn, void* arg) {
  bool outer = s->tx_depth == 0, was = s->freeing;
  s->freeing = true;
  int rc = fn(s, arg);
  if (rc == RC_QUOTA && outer && reserve_release(s)) rc = fn(s, arg);
  s->freeing = was;
  if (outer) reserve_take(s);
  return rc;
}

namespace {

// DIR/reserve, of 1/64 of the file system, from 256 KiB to 8 MiB: room for
// the journal of a few deletes.
void open_reserve(store* s) {
  std::string path = s->dir + "/reserve";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    fprintf(stderr, "tarnd: cannot keep a reserve in %s: %s; deletes may fail while the disk is full\n",
            path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  if ((sb.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
  }
  struct statvfs vs;
  uint64_t total = fstatvfs(fd, &vs) == 0 ? static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize : 0;
  s->reserve_bytes = std::clamp<uint64_t>(total / 64, 256 << 10, 8 << 20);
  s->reserve_fd = fd;
  // Held when it is as large as it should be; taken (again) otherwise.
  s->reserve_held = static_cast<uint64_t>(sb.st_size) >= s->reserve_bytes &&
                    static_cast<uint64_t>(sb.st_blocks) * 512 >= s->reserve_bytes;
  if (!s->reserve_held && !reserve_take(s))
    fprintf(stderr, "tarnd: the disk has no room for the reserve of %llu bytes yet; it is taken once"
            " there is\n", static_cast<unsigned long long>(s->reserve_bytes));
}

}  // namespace

// ---- Durability ---------------------------------------------------------------------
// The database runs in WAL mode with synchronous=NORMAL: a commit appends
// its frames to the WAL without a sync of its own, and a checkpoint syncs
// the WAL before it copies pages into the database and the database before
// the WAL starts over. What makes a commit durable is an fdatasync of the
// WAL after it; store_sync_commits does one for every commit counted before
// it began (a group commit: the threads that arrive meanwhile wait for that
// sync, or share the next one), so many changes at once cost one sync.

namespace {

// fdatasync of the WAL (and once of the data directory, which holds the
// WAL's entry). 0, or the errno. The content folder is synced with the
// bytes of its files (content_sync): a new file's row needs no content file
// while it is empty.
int sync_files(store* s, bool sync_dir) {
  int err = 0;
  int fd = open((s->dir + "/tarnd.db-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    if (fdatasync(fd) != 0) err = errno;
    close(fd);
  } else if (errno != ENOENT) {  // no WAL: every commit is in the database, synced
    err = errno;
  }
  if (err == 0 && sync_dir) {
    int d = open(s->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0) err = errno;
    if (d >= 0) close(d);
  }
  return err;
}

}  // namespace

bool store_sync_commits(store* s) {
  uint64_t want = std::min(t_owed, s->commits.load());
  if (want <= s->synced_upto.load()) return true;  // most answers: nothing new to sync
  tarn_lock_guard g(s->syncmu);
  while (s->synced < want) {
    if (s->syncing) {
      s->synccond.wait(s->syncmu);
      continue;
    }
    s->syncing = true;
    uint64_t upto = s->commits.load();  // every one of these has written its frames
    bool sync_dir = !s->dir_synced;
    s->syncmu.unlock();
    int err = sync_files(s, sync_dir);
    s->syncmu.lock();
    s->syncing = false;
    s->synccond.broadcast();
    if (err) {
      fprintf(stderr, "tarnd: cannot make the changes durable: %s\n", strerror(err));
      return false;
    }
    if (sync_dir) s->dir_synced = true;
    s->synced = std::max(s->synced, upto);
    s->synced_upto = s->synced;
  }
  return true;
}

bool store_sync_all(store* s) {
  bool ok = store_sync_commits(s);
  if (syncfs(s->content_dir) != 0) {
    fprintf(stderr, "tarnd: cannot sync %s: %s\n", s->dir.c_str(), strerror(errno));
    ok = false;
  }
  return ok;
}

// The content syncer: every content_sync_period_ms, an fdatasync of each
// file written since the last round and still open (a closed one was synced
// at its close; a deleted one's bytes are gone anyway).
static void* syncer_main(void* arg) {
  store* s = static_cast<store*>(arg);
  tarn_lock_guard g(s->syncmu);
  while (!s->syncer_stop) {
    timespec dl = deadline_after_ms(content_sync_period_ms);
    while (!s->syncer_stop && s->syncer_cond.wait_until(s->syncmu, dl) != ETIMEDOUT) {
    }
    std::vector<std::weak_ptr<content>> todo = std::move(s->unsynced);
    s->unsynced.clear();
    s->syncmu.unlock();
    for (const std::weak_ptr<content>& w : todo) {
      std::shared_ptr<content> c = w.lock();
      if (!c) continue;
      c->unsynced = false;  // a write from now on puts it back on the list
      if (c->deleted) continue;
      if (int err = content_sync(s, c.get()))
        fprintf(stderr, "tarnd: cannot sync %s: %s\n", c->path.c_str(), strerror(err));
    }
    s->syncmu.lock();
  }
  return nullptr;
}

void content_written(store* s, const std::shared_ptr<content>& c) {
  if (c->unsynced.exchange(true)) return;
  tarn_lock_guard g(s->syncmu);
  s->unsynced.push_back(c);
  if (!s->syncer_running && !s->syncer_stop &&
      pthread_create(&s->syncer, nullptr, syncer_main, s) == 0)
    s->syncer_running = true;
}

static void stop_syncer(store* s) {
  bool running;
  {
    tarn_lock_guard g(s->syncmu);
    s->syncer_stop = true;
    s->syncer_cond.broadcast();
    running = s->syncer_running;
  }
  if (running) pthread_join(s->syncer, nullptr);
}

// ---- Schema ------------------------------------------------------------------------

namespace {

// The trees' ids come from the store's counters (never from SQLite, whose
// AUTOINCREMENT hands a rolled-back id out again); the AUTOINCREMENT of the
// older data directories stays harmless. `trash` lists content files whose
// file is deleted but that may still be on disk; `compaction` holds each
// compacted history's positions.
const char* schema =
    "CREATE TABLE IF NOT EXISTS accounts(userid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL, lname TEXT NOT NULL UNIQUE, password TEXT NOT NULL,"
    " quota INTEGER NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, userid INTEGER NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(folderid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " userid INTEGER NOT NULL, parentid INTEGER NOT NULL, name TEXT NOT NULL,"
    " created INTEGER NOT NULL, modified INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS folders_user ON folders(userid);"
    "CREATE TABLE IF NOT EXISTS files(fileid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " userid INTEGER NOT NULL, parentid INTEGER NOT NULL, name TEXT NOT NULL,"
    " created INTEGER NOT NULL, modified INTEGER NOT NULL, size INTEGER NOT NULL,"
    " hash INTEGER NOT NULL, dirty INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS files_user ON files(userid);"
    "CREATE TABLE IF NOT EXISTS history(diffid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " userid INTEGER NOT NULL, entry BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_user ON history(userid, diffid);"
    "CREATE TABLE IF NOT EXISTS trash(fileid INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS compaction(userid INTEGER PRIMARY KEY, floor INTEGER NOT NULL,"
    " snap_lo INTEGER NOT NULL, snap_hi INTEGER NOT NULL, bridge_hi INTEGER NOT NULL);";

// The next id of a table: above every id it holds and every id SQLite's
// sequence ever gave.
uint64_t next_id(store* s, const char* max_sql, const char* table) REQUIRES(s->mu) {
  uint64_t hi = query_u64(s, max_sql, {}, 0);
  std::string t = table;
  uint64_t seq = query_u64(s, "SELECT seq FROM sqlite_sequence WHERE name=?", {t}, 0);
  return std::max(hi, seq) + 1;
}

// Content files of deleted files that a crash kept from going.
void empty_trash(store* s) REQUIRES(s->mu) {
  std::vector<uint64_t> ids;
  sqlite3_stmt* st = prep(s, "SELECT fileid FROM trash", {});
  while (st && sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  if (st) sqlite3_reset(st);
  for (uint64_t id : ids) {
    if (query_u64(s, "SELECT count(*) FROM files WHERE fileid=?", {id}, 1) == 0)
      unlinkat(s->content_dir, std::to_string(id).c_str(), 0);
    run(s, "DELETE FROM trash WHERE fileid=?", {id});
  }
}

// Content files that no file refers to: made for a change that never
// committed (a killed import leaves its last batch and the files it made
// ahead), or of a deleted file whose removal a crash cut short. Nothing
// else changes the data directory while its owner opens it, so every
// such file goes. Names that are not ids are left alone.
void remove_orphans(store* s) REQUIRES(s->mu) {
  std::unordered_set<uint64_t> live;
  live.reserve(query_u64(s, "SELECT count(*) FROM files", {}, 0));
  sqlite3_stmt* st = prep(s, "SELECT fileid FROM files", {});
  int rc = SQLITE_ERROR;
  while (st && (rc = sqlite3_step(st)) == SQLITE_ROW) live.insert(sqlite3_column_int64(st, 0));
  if (st) sqlite3_reset(st);
  if (rc != SQLITE_DONE) return;  // without the whole list, nothing is removed
  int fd = dup(s->content_dir);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return;
  }
  uint64_t removed = 0, bytes = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    errno = 0;
    unsigned long long id = strtoull(e->d_name, &end, 10);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || *end || errno || live.count(id)) continue;
    struct stat sb;
    if (fstatat(s->content_dir, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
      continue;
    if (unlinkat(s->content_dir, e->d_name, 0) == 0) {
      removed++;
      bytes += static_cast<uint64_t>(sb.st_size);
    }
  }
  closedir(d);
  if (removed)
    fprintf(stderr, "tarnd: removed %llu content files (%llu bytes) that no file refers to\n",
            static_cast<unsigned long long>(removed), static_cast<unsigned long long>(bytes));
}

// The data directory, its content folder and the database hold passwords,
// tokens and every account's files: none of them may be open to anyone but
// the service's user. false with a message when one is.
bool private_enough(const std::string& path, bool must_exist) {
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT && !must_exist) return true;
    fprintf(stderr, "tarnd: cannot check %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (S_ISLNK(sb.st_mode)) {
    // Refused rather than followed: whoever can change the link could
    // point the service at another directory.
    fprintf(stderr,
            "tarnd: %s is a symbolic link; give the %s itself (its path without symbolic links:"
            " readlink -f %s)\n",
            path.c_str(), must_exist ? "data directory" : "file", path.c_str());
    return false;
  }
  if ((sb.st_mode & 077) != 0) {
    fprintf(stderr,
            "tarnd: %s can be read or written by others (mode %03o); it must be %s to the"
            " service's user (chmod %s)\n",
            path.c_str(), static_cast<unsigned>(sb.st_mode & 0777),
            S_ISDIR(sb.st_mode) ? "0700" : "0600", S_ISDIR(sb.st_mode) ? "700" : "600");
    return false;
  }
  return true;
}

// Makes a directory 0700, or checks the one there.
bool private_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return chmod(path.c_str(), 0700) == 0;
  if (errno != EEXIST) {
    fprintf(stderr, "tarnd: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return private_enough(path, true);
}

}  // namespace

namespace {
void purge_leftovers(store* s) REQUIRES(s->mu);
}  // namespace

// ---- Open and close ------------------------------------------------------------

store* store_open(const std::string& dir, bool owner) {
  // SQLite's allocation statistics take a global lock on every allocation;
  // nothing reads them. (Refused once SQLite runs: then it stays as it is.)
  static bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  std::string cdir = dir + "/content", dbpath = dir + "/tarnd.db";
  if (!private_dir(dir) || !private_dir(cdir)) return nullptr;
  for (const char* suffix : {"", "-wal", "-shm"})
    if (!private_enough(dbpath + suffix, false)) return nullptr;
  // The database holds the passwords: it is made 0600 before SQLite opens
  // it, and SQLite gives its WAL and shared-memory files the same mode.
  int fd = open(dbpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fprintf(stderr, "tarnd: cannot open %s: %s\n", dbpath.c_str(), strerror(errno));
    return nullptr;
  }
  close(fd);
  store* s = new store;
  s->dir = dir;
  s->owner = owner;
  s->content_dir = open(cdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (s->content_dir < 0) {
    fprintf(stderr, "tarnd: cannot open %s: %s\n", cdir.c_str(), strerror(errno));
    delete s;
    return nullptr;
  }
  tarn_lock_guard g(s->mu);
  // The store lock serializes every use of the connection: SQLite's own
  // locking per call is not needed.
  if (sqlite3_open_v2(dbpath.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fprintf(stderr, "tarnd: cannot open the database: %s\n", sqlite3_errmsg(s->db));
    sqlite3_close(s->db);
    s->db = nullptr;
    close(s->content_dir);
    delete s;
    return nullptr;
  }
  sqlite3_busy_timeout(s->db, 10000);
  sqlite3_extended_result_codes(s->db, 0);
  char* err = nullptr;
  if (sqlite3_exec(s->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   &err) != SQLITE_OK ||
      sqlite3_exec(s->db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "tarnd: cannot set up the database: %s\n", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(s->db);
    s->db = nullptr;
    close(s->content_dir);
    delete s;
    return nullptr;
  }
  s->hash_state = random_u64();
  if (owner) {
    s->next_folderid = next_id(s, "SELECT max(folderid) FROM folders", "folders");
    s->next_fileid = next_id(s, "SELECT max(fileid) FROM files", "files");
    s->next_diffid = next_id(s, "SELECT max(diffid) FROM history", "history");
    empty_trash(s);
    purge_leftovers(s);
    remove_orphans(s);
    open_reserve(s);
  }
  return s;
}

void store_close(store* s) {
  stop_syncer(s);
  {
    tarn_lock_guard g(s->mu);
    st_bulk_end(s);
    for (auto& [sql, st] : s->stmts) sqlite3_finalize(st);
    s->stmts.clear();
    for (auto& [id, a] : s->accounts) delete a;
    s->accounts.clear();
    s->unrecorded.clear();
    sqlite3_close(s->db);
    s->db = nullptr;
  }
  close(s->content_dir);
  if (s->reserve_fd >= 0) close(s->reserve_fd);
  delete s;
}

// ---- Accounts and tokens -------------------------------------------------------

namespace {

// The account's id by its name (case folded); 0 when none.
uint64_t find_user_locked(store* s, const std::string& name) REQUIRES(s->mu) {
  std::string ln = lower(name);
  return query_u64(s, "SELECT userid FROM accounts WHERE lname=?", {ln}, 0);
}

// A statement that changes rows, outside any transaction: TARND_OK, or
// TARND_STORE_FAILED (run logged the cause).
int run_account(store* s, const char* sql, std::initializer_list<sql_arg> args) REQUIRES(s->mu) {
  return run(s, sql, args) ? TARND_OK : TARND_STORE_FAILED;
}

}  // namespace

int store_add_user(store* s, const std::string& name, const std::string& password, uint64_t quota) {
  if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos) return TARND_BAD_NAME;
  tarn_lock_guard g(s->mu);
  std::string ln = lower(name);
  sqlite3_stmt* st = prep(s, "SELECT userid FROM accounts WHERE lname=?", {ln});
  if (!st) return TARND_STORE_FAILED;
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc == SQLITE_ROW) return TARND_EXISTS;
  if (rc != SQLITE_DONE) {
    sql_failure(s, "account lookup");
    return TARND_STORE_FAILED;
  }
  uint64_t now = now_s();
  // AUTOINCREMENT: an id is never given again, so nothing of a deleted
  // account can come back under a new one.
  return run_account(s, "INSERT INTO accounts(name, lname, password, quota, created) VALUES(?,?,?,?,?)",
                     {name, ln, password, quota, now});
}

int store_delete_user(store* s, const std::string& name, uint64_t* userid) {
  tarn_lock_guard g(s->mu);
  uint64_t uid = find_user_locked(s, name);
  if (!uid) return TARND_NO_ACCOUNT;
  *userid = uid;
  // The account row and its tokens together: from this commit no login of
  // it succeeds, in this process or in a serve that shares the database.
  bool ok = run_control(s, "BEGIN IMMEDIATE") && run(s, "DELETE FROM tokens WHERE userid=?", {uid}) &&
            run(s, "DELETE FROM accounts WHERE userid=?", {uid}) && run_control(s, "COMMIT");
  if (!ok) {
    sql_failure(s, "deleting the account");
    if (!sqlite3_get_autocommit(s->db)) run_control(s, "ROLLBACK");
    return TARND_STORE_FAILED;
  }
  if (s->owner) store_purge_account(s, uid);
  return TARND_OK;
}

int store_set_password(store* s, const std::string& name, const std::string& password) {
  tarn_lock_guard g(s->mu);
  uint64_t uid = find_user_locked(s, name);
  if (!uid) return TARND_NO_ACCOUNT;
  return run_account(s, "UPDATE accounts SET password=? WHERE userid=?", {password, uid});
}

int store_set_quota(store* s, const std::string& name, uint64_t quota) {
  tarn_lock_guard g(s->mu);
  uint64_t uid = find_user_locked(s, name);
  if (!uid) return TARND_NO_ACCOUNT;
  int rc = run_account(s, "UPDATE accounts SET quota=? WHERE userid=?", {quota, uid});
  auto it = s->accounts.find(uid);
  if (rc == TARND_OK && it != s->accounts.end()) it->second->quota = quota;
  return rc;
}

int store_list_users(store* s, const std::string& only, std::vector<tarnd_account_info>* out) {
  tarn_lock_guard g(s->mu);
  std::string ln = lower(only);
  const char* sql =
      "SELECT a.name, a.quota, a.created,"
      " (SELECT count(*) FROM files f WHERE f.userid=a.userid),"
      " (SELECT coalesce(sum(f.size), 0) FROM files f WHERE f.userid=a.userid),"
      " (SELECT count(*) FROM tokens t WHERE t.userid=a.userid)"
      " FROM accounts a WHERE ?='' OR a.lname=? ORDER BY a.lname";
  sqlite3_stmt* st = prep(s, sql, {ln, ln});
  if (!st) return TARND_STORE_FAILED;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    tarnd_account_info i;
    i.name = col_text(st, 0);
    i.quota = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    i.created = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
    i.files = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
    i.used = static_cast<uint64_t>(sqlite3_column_int64(st, 4));
    i.tokens = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
    out->push_back(std::move(i));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    sql_failure(s, "listing the accounts");
    return TARND_STORE_FAILED;
  }
  if (!only.empty() && out->empty()) return TARND_NO_ACCOUNT;
  return TARND_OK;
}

std::string token_id_of_hash(const std::string& hash) { return hash.substr(0, 12); }

namespace {

// The digests of the account's tokens with their creation times, oldest
// first.
int account_tokens(store* s, uint64_t uid, std::vector<std::pair<std::string, uint64_t>>* out)
    REQUIRES(s->mu) {
  sqlite3_stmt* st = prep(s, "SELECT hash, created FROM tokens WHERE userid=? ORDER BY created, hash", {uid});
  if (!st) return TARND_STORE_FAILED;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out->emplace_back(col_text(st, 0), static_cast<uint64_t>(sqlite3_column_int64(st, 1)));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    sql_failure(s, "listing the tokens");
    return TARND_STORE_FAILED;
  }
  return TARND_OK;
}

}  // namespace

int store_list_tokens(store* s, const std::string& name, std::vector<tarnd_token_info>* out) {
  tarn_lock_guard g(s->mu);
  uint64_t uid = find_user_locked(s, name);
  if (!uid) return TARND_NO_ACCOUNT;
  std::vector<std::pair<std::string, uint64_t>> tokens;
  if (int rc = account_tokens(s, uid, &tokens)) return rc;
  for (auto& [hash, created] : tokens) out->push_back(tarnd_token_info{token_id_of_hash(hash), created});
  return TARND_OK;
}

int store_revoke(store* s, const std::string& name, const std::string& which, unsigned* revoked) {
  *revoked = 0;
  tarn_lock_guard g(s->mu);
  uint64_t uid = find_user_locked(s, name);
  if (!uid) return TARND_NO_ACCOUNT;
  if (which.empty()) {
    if (!run(s, "DELETE FROM tokens WHERE userid=?", {uid})) return TARND_STORE_FAILED;
    *revoked = static_cast<unsigned>(sqlite3_changes(s->db));
    return TARND_OK;
  }
  std::vector<std::pair<std::string, uint64_t>> tokens;
  if (int rc = account_tokens(s, uid, &tokens)) return rc;
  // An id is lower-case hex; anything else, or a text that is a token of
  // the account, is taken as the token itself.
  std::string hex = lower(which), h = sha256_hex(which), match;
  bool is_hex = hex.size() <= 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  size_t found = 0;
  for (auto& [hash, created] : tokens) {
    if (hash == h) {
      match = hash;
      found = 1;
      break;
    }
    if (is_hex && hash.compare(0, hex.size(), hex) == 0) {
      match = hash;
      found++;
    }
  }
  if (found == 0) return TARND_NO_TOKEN;
  if (found > 1) return TARND_AMBIGUOUS;
  if (!run(s, "DELETE FROM tokens WHERE hash=? AND userid=?", {match, uid})) return TARND_STORE_FAILED;
  *revoked = static_cast<unsigned>(sqlite3_changes(s->db));
  return TARND_OK;
}

uint64_t store_find_user(store* s, const std::string& name) {
  tarn_lock_guard g(s->mu);
  std::string ln = lower(name);
  return query_u64(s, "SELECT userid FROM accounts WHERE lname=?", {ln}, 0);
}

uint64_t store_check_password(store* s, const std::string& name, const std::string& digest,
                              const std::string& pwdigest) {
  tarn_lock_guard g(s->mu);
  std::string ln = lower(name);
  sqlite3_stmt* st = prep(s, "SELECT userid, password FROM accounts WHERE lname=?", {ln});
  if (!st) return 0;
  uint64_t id = 0;
  std::string password;
  if (sqlite3_step(st) == SQLITE_ROW) {
    id = sqlite3_column_int64(st, 0);
    password = col_text(st, 1);
  }
  sqlite3_reset(st);
  if (!id) return 0;
  std::string want = sha1_hex(password + sha1_hex(ln) + digest);
  std::string got = lower(pwdigest);
  // Compared in constant time: the digest is the only proof of the password.
  unsigned diff = want.size() ^ got.size();
  for (size_t i = 0; i < want.size() && i < got.size(); i++) diff |= want[i] ^ got[i];
  for (char& ch : password) ch = 0;
  return diff == 0 ? id : 0;
}

std::string store_new_token(store* s, uint64_t userid) {
  std::string token = random_text(40);
  tarn_lock_guard g(s->mu);
  // Only a digest of the token is kept, so the database does not hand out
  // working tokens to whoever reads it.
  std::string h = sha256_hex(token);
  uint64_t now = now_s();
  if (!run(s, "INSERT INTO tokens(hash, userid, created) VALUES(?,?,?)", {h, userid, now}))
    return "";
  return token;
}

uint64_t store_token_user(store* s, const std::string& token) {
  if (token.empty() || token.size() > 64) return 0;
  tarn_lock_guard g(s->mu);
  std::string h = sha256_hex(token);
  return query_u64(s, "SELECT userid FROM tokens WHERE hash=?", {h}, 0);
}

int store_revoke_token(store* s, const std::string& token) {
  tarn_lock_guard g(s->mu);
  std::string h = sha256_hex(token);
  if (!run(s, "DELETE FROM tokens WHERE hash=?", {h})) return -1;
  return sqlite3_changes(s->db) > 0 ? 0 : -1;
}

int store_revoke_user_tokens(store* s, uint64_t userid) {
  tarn_lock_guard g(s->mu);
  return run(s, "DELETE FROM tokens WHERE userid=?", {userid}) ? 0 : -1;
}

// ---- Accounts in memory ----------------------------------------------------------

namespace {

account* load_account_row(store* s, uint64_t userid) REQUIRES(s->mu) {
  sqlite3_stmt* st = prep(s, "SELECT name, quota FROM accounts WHERE userid=?", {userid});
  if (!st) return nullptr;
  if (sqlite3_step(st) != SQLITE_ROW) {
    sqlite3_reset(st);
    return nullptr;
  }
  account* a = new account;
  a->userid = userid;
  a->name = col_text(st, 0);
  a->quota = sqlite3_column_int64(st, 1);
  sqlite3_reset(st);
  a->folders[0].id = 0;
  return a;
}

bool load_folders(store* s, account* a) REQUIRES(s->mu) {
  sqlite3_stmt* st = prep(
      s, "SELECT folderid, parentid, name, created, modified FROM folders WHERE userid=?", {a->userid});
  if (!st) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    folder_node f;
    f.id = sqlite3_column_int64(st, 0);
    f.parent = sqlite3_column_int64(st, 1);
    f.name = col_text(st, 2);
    f.created = sqlite3_column_int64(st, 3);
    f.modified = sqlite3_column_int64(st, 4);
    a->folders[f.id] = std::move(f);
  }
  sqlite3_reset(st);
  for (auto& [id, f] : a->folders)
    if (id != 0) a->folders[f.parent].children[f.name] = child_ref{true, id};
  return rc == SQLITE_DONE;
}

// Loads the files and charges their sizes; the ids of those written through
// a descriptor that never closed go to *dirty.
bool load_files(store* s, account* a, std::vector<uint64_t>* dirty) REQUIRES(s->mu) {
  a->files.reserve(query_u64(s, "SELECT count(*) FROM files WHERE userid=?", {a->userid}, 0));
  sqlite3_stmt* st = prep(s,
                          "SELECT fileid, parentid, name, created, modified, size, hash, dirty FROM files"
                          " WHERE userid=?",
                          {a->userid});
  if (!st) return false;
  int64_t used = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    uint64_t id = sqlite3_column_int64(st, 0);
    file_node& f = a->files[id];
    f.id = id;
    f.parent = sqlite3_column_int64(st, 1);
    f.name = col_text(st, 2);
    f.created = sqlite3_column_int64(st, 3);
    f.modified = sqlite3_column_int64(st, 4);
    f.size = sqlite3_column_int64(st, 5);
    f.hash = sqlite3_column_int64(st, 6);
    if (sqlite3_column_int64(st, 7)) {
      // The content file is the truth about bytes written through a
      // descriptor that never closed: they were acknowledged before their
      // size was recorded.
      struct stat sb;
      if (fstatat(s->content_dir, std::to_string(id).c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
        f.size = static_cast<uint64_t>(sb.st_size);
      dirty->push_back(id);
    }
    a->folders[f.parent].children[f.name] = child_ref{false, id};
    used += static_cast<int64_t>(f.size);
  }
  sqlite3_reset(st);
  a->used = used;
  return rc == SQLITE_DONE;
}

}  // namespace

void store_load_accounts(store* s) {
  std::vector<uint64_t> ids;
  sqlite3_stmt* st = prep(s, "SELECT userid FROM accounts", {});
  if (!st) return;
  while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
  sqlite3_reset(st);
  for (uint64_t id : ids) store_account(s, id);
}

account* store_account(store* s, uint64_t userid) {
  auto it = s->accounts.find(userid);
  if (it != s->accounts.end()) return it->second->gone ? nullptr : it->second;
  account* a = load_account_row(s, userid);
  if (!a) return nullptr;
  std::vector<uint64_t> dirty;
  if (!load_folders(s, a) || !load_files(s, a, &dirty) || !load_history_state(s, a)) {
    fprintf(stderr, "tarnd: cannot load the account %s: %s\n", a->name.c_str(), sqlite3_errmsg(s->db));
    delete a;
    return nullptr;
  }
  s->accounts[userid] = a;
  // Content changed through descriptors that were never closed (the service
  // was stopped or killed meanwhile): record the change now.
  if (s->owner)
    for (uint64_t id : dirty) st_file_changed(s, file_content(s, a, &a->files[id]));
  return a;
}

// ---- Deleted accounts ---------------------------------------------------------------

namespace {

// The tables that hold an account's tree, history and tokens.
const char* const account_tables[] = {"folders", "files", "history", "compaction", "tokens"};

// Removes the content files of these file ids (their rows are gone).
void remove_contents(store* s, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) unlinkat(s->content_dir, std::to_string(id).c_str(), 0);
}

// Rows of accounts that are no longer there (a purge that a crash cut
// short, a change that raced with a deletion), and their content files:
// removed when the owner opens the store, before the orphaned content
// files are looked for.
void purge_leftovers(store* s) REQUIRES(s->mu) {
  const char* any =
      "SELECT count(*) FROM (SELECT userid FROM folders UNION SELECT userid FROM files UNION"
      " SELECT userid FROM history UNION SELECT userid FROM tokens) WHERE userid NOT IN"
      " (SELECT userid FROM accounts)";
  if (query_u64(s, any, {}, 0) == 0) return;
  bool ok = run_control(s, "BEGIN IMMEDIATE");
  for (const char* t : account_tables) {
    std::string sql = std::string("DELETE FROM ") + t + " WHERE userid NOT IN (SELECT userid FROM accounts)";
    char* err = nullptr;
    if (ok && sqlite3_exec(s->db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "tarnd: cannot remove what deleted accounts left: %s\n", err ? err : "?");
      ok = false;
    }
    sqlite3_free(err);
  }
  if (ok && run_control(s, "COMMIT")) {
    note_commit(s);
    fprintf(stderr, "tarnd: removed the folders, files and history that deleted accounts left\n");
  } else if (!sqlite3_get_autocommit(s->db)) {
    run_control(s, "ROLLBACK");
  }
}

}  // namespace

void store_purge_account(store* s, uint64_t userid) {
  auto it = s->accounts.find(userid);
  if (it != s->accounts.end()) {
    account* a = it->second;
    a->gone = true;
    // What its open descriptors still hold is freed at their close, as a
    // deleted file's is; nothing of it is recorded any more.
    for (auto& [id, f] : a->files)
      if (f.c) f.c->deleted = true;
    s->unrecorded.erase(std::remove_if(s->unrecorded.begin(), s->unrecorded.end(),
                                       [a](const std::shared_ptr<content>& c) { return c->acct == a; }),
                        s->unrecorded.end());
    a->files.clear();
    a->folders.clear();
    a->folders[0].id = 0;
    a->head = a->floor = a->snap_lo = a->snap_hi = a->bridge_hi = a->live = 0;
  }
  std::vector<uint64_t> ids;
  sqlite3_stmt* st = prep(s, "SELECT fileid FROM files WHERE userid=?", {userid});
  int rc = SQLITE_ERROR;
  while (st && (rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  if (st) sqlite3_reset(st);
  bool ok = rc == SQLITE_DONE && run_control(s, "BEGIN IMMEDIATE");
  for (const char* t : account_tables) {
    std::string sql = std::string("DELETE FROM ") + t + " WHERE userid=" + std::to_string(userid);
    char* err = nullptr;
    if (ok && sqlite3_exec(s->db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ok = false;
    sqlite3_free(err);
  }
  if (ok && run_control(s, "COMMIT")) {
    note_commit(s);
    remove_contents(s, ids);
    return;
  }
  // Left for the next open of the store (purge_leftovers).
  fprintf(stderr, "tarnd: cannot remove the files of a deleted account now: %s; they go at the next start\n",
          sqlite3_errmsg(s->db));
  if (!sqlite3_get_autocommit(s->db)) run_control(s, "ROLLBACK");
}

void store_refresh_accounts(store* s, std::vector<uint64_t>* gone) {
  sqlite3_stmt* st = prep(s, "PRAGMA data_version", {});
  if (!st) return;
  uint64_t v = sqlite3_step(st) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(st, 0)) : 0;
  sqlite3_reset(st);
  if (v == 0 || v == s->data_version) return;
  std::unordered_map<uint64_t, uint64_t> quotas;
  st = prep(s, "SELECT userid, quota FROM accounts", {});
  if (!st) return;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    quotas[static_cast<uint64_t>(sqlite3_column_int64(st, 0))] = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return;  // looked at again at the next call
  s->data_version = v;
  std::vector<uint64_t> deleted;
  for (auto& [id, a] : s->accounts) {
    if (a->gone) continue;
    auto q = quotas.find(id);
    if (q == quotas.end())
      deleted.push_back(id);
    else
      a->quota = q->second;
  }
  for (uint64_t id : deleted) {
    store_purge_account(s, id);
    gone->push_back(id);
  }
}
