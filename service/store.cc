// The store: SQLite schema and statements, accounts and tokens, the
// in-memory tree of each account with its change history, and the content
// files. Every change of a tree is written to the database and appended to
// the history in one transaction, then announced on `histcond` (store_announce)
// once the store lock is free.
#include "service/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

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
    case RC_INTO_ITSELF: return "Cannot move a folder into itself.";
    case RC_WRITE_FAILED: return "Write error.";
    case RC_READ_FAILED: return "Read error.";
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

static uint64_t now_s() { return static_cast<uint64_t>(time(nullptr)); }

// ---- SQL -----------------------------------------------------------------------

namespace {

struct sql_arg {
  enum { INT, TEXT, BLOB, NUL } kind;
  int64_t i = 0;
  const std::string* s = nullptr;
  sql_arg(int64_t v) : kind(INT), i(v) {}
  sql_arg(uint64_t v) : kind(INT), i(static_cast<int64_t>(v)) {}
  sql_arg(int v) : kind(INT), i(v) {}
  sql_arg(const std::string& v) : kind(TEXT), s(&v) {}
  static sql_arg blob(const std::string& v) {
    sql_arg a(v);
    a.kind = BLOB;
    return a;
  }
};

// Statements are prepared once per store and kept by the address of their
// text; every value goes in through a bound parameter.
sqlite3_stmt* prep(store* s, const char* sql, std::initializer_list<sql_arg> args)
    REQUIRES(s->mu) {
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
      case sql_arg::NUL: sqlite3_bind_null(st, i); break;
    }
    i++;
  }
  return st;
}

bool run(store* s, const char* sql, std::initializer_list<sql_arg> args) REQUIRES(s->mu) {
  sqlite3_stmt* st = prep(s, sql, args);
  if (!st) {
    s->tx_failed = true;
    return false;
  }
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "tarnd: SQL failed: %s\n", sqlite3_errmsg(s->db));
    s->tx_failed = true;
    return false;
  }
  return true;
}

std::string col_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "";
}

void tx_begin(store* s) REQUIRES(s->mu) {
  if (s->tx_depth++ == 0) {
    s->tx_failed = false;
    if (s->durable_next) sqlite3_exec(s->db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(s->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
}

void tx_end(store* s) REQUIRES(s->mu) {
  if (--s->tx_depth == 0) {
    if (sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      fprintf(stderr, "tarnd: commit failed: %s\n", sqlite3_errmsg(s->db));
    if (s->durable_next) {
      sqlite3_exec(s->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      s->durable_next = false;
    }
  }
}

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
    "CREATE INDEX IF NOT EXISTS history_user ON history(userid, diffid);";

}  // namespace

// ---- Open and close ------------------------------------------------------------

store* store_open(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "tarnd: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return nullptr;
  }
  std::string cdir = dir + "/content";
  if (mkdir(cdir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "tarnd: cannot create %s: %s\n", cdir.c_str(), strerror(errno));
    return nullptr;
  }
  // The database holds the passwords: it is made 0600 before SQLite opens
  // it, and SQLite gives its WAL and shared-memory files the same mode.
  std::string dbpath = dir + "/tarnd.db";
  int fd = open(dbpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "tarnd: cannot open %s: %s\n", dbpath.c_str(), strerror(errno));
    return nullptr;
  }
  fchmod(fd, 0600);
  close(fd);
  store* s = new store;
  s->dir = dir;
  tarn_lock_guard g(s->mu);
  if (sqlite3_open_v2(dbpath.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    fprintf(stderr, "tarnd: cannot open the database: %s\n", sqlite3_errmsg(s->db));
    sqlite3_close(s->db);
    s->db = nullptr;
    delete s;
    return nullptr;
  }
  sqlite3_busy_timeout(s->db, 10000);
  char* err = nullptr;
  if (sqlite3_exec(s->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   &err) != SQLITE_OK ||
      sqlite3_exec(s->db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "tarnd: cannot set up the database: %s\n", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(s->db);
    s->db = nullptr;
    delete s;
    return nullptr;
  }
  return s;
}

void store_close(store* s) {
  {
    tarn_lock_guard g(s->mu);
    for (auto& [sql, st] : s->stmts) sqlite3_finalize(st);
    s->stmts.clear();
    for (auto& [id, a] : s->accounts) delete a;
    s->accounts.clear();
    sqlite3_close(s->db);
    s->db = nullptr;
  }
  delete s;
}

// ---- Accounts and tokens -------------------------------------------------------

int store_add_user(store* s, const std::string& name, const std::string& password, uint64_t quota) {
  if (name.empty() || name.size() > 255) return -1;
  tarn_lock_guard g(s->mu);
  std::string ln = lower(name);
  sqlite3_stmt* st = prep(s, "SELECT userid FROM accounts WHERE lname=?", {ln});
  bool exists = st && sqlite3_step(st) == SQLITE_ROW;
  if (st) sqlite3_reset(st);
  if (!st || exists) return -1;
  uint64_t now = now_s();
  return run(s, "INSERT INTO accounts(name, lname, password, quota, created) VALUES(?,?,?,?,?)",
             {name, ln, password, quota, now})
             ? 0
             : -1;
}

uint64_t store_find_user(store* s, const std::string& name) {
  tarn_lock_guard g(s->mu);
  std::string ln = lower(name);
  sqlite3_stmt* st = prep(s, "SELECT userid FROM accounts WHERE lname=?", {ln});
  uint64_t id = 0;
  if (st && sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
  if (st) sqlite3_reset(st);
  return id;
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
  sqlite3_stmt* st = prep(s, "SELECT userid FROM tokens WHERE hash=?", {h});
  uint64_t id = 0;
  if (st && sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
  if (st) sqlite3_reset(st);
  return id;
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

// ---- History -------------------------------------------------------------------

wval folder_meta(const folder_node& f) {
  wval m = wval::hash();
  m.set("folderid", wval::num(f.id));
  m.set("parentfolderid", wval::num(f.parent));
  m.set("name", wval::str(f.name));
  m.set("created", wval::num(f.created));
  m.set("modified", wval::num(f.modified));
  m.set("isfolder", wval::boolean(true));
  return m;
}

static wval file_meta(const file_node& f) {
  wval m = wval::hash();
  m.set("fileid", wval::num(f.id));
  m.set("parentfolderid", wval::num(f.parent));
  m.set("name", wval::str(f.name));
  m.set("created", wval::num(f.created));
  m.set("modified", wval::num(f.modified));
  m.set("size", wval::num(content_size(f.c.get())));
  m.set("hash", wval::num(f.hash));
  m.set("isfolder", wval::boolean(false));
  return m;
}

// Appends an entry (event, time, and the given "metadata" or "share" hash).
static void record(store* s, account* a, const char* event, const char* what, wval body)
    REQUIRES(s->mu) {
  wval e = wval::hash();
  e.set("event", wval::str(event));
  e.set("time", wval::num(now_s()));
  e.set(what, std::move(body));
  wencoder enc;
  enc.value(e);
  std::string blob = enc.out;
  run(s, "INSERT INTO history(userid, entry) VALUES(?,?)", {a->userid, sql_arg::blob(blob)});
  uint64_t diffid = static_cast<uint64_t>(sqlite3_last_insert_rowid(s->db));
  e.set("diffid", wval::num(diffid));
  a->history.push_back(hist_entry{diffid, std::move(e)});
  s->hist_grew.store(true);
}

// A waiter checks its history under mu before it waits, and record() runs
// under mu: a broadcast after mu is released reaches every waiter that has
// not yet seen the new entry.
void store_announce(store* s) {
  if (s->hist_grew.exchange(false)) s->histcond.broadcast();
}

// ---- Accounts in memory ----------------------------------------------------------

static std::shared_ptr<content> make_content(store* s, account* a, uint64_t fileid, uint64_t size) {
  auto c = std::make_shared<content>();
  c->fileid = fileid;
  c->path = s->dir + "/content/" + std::to_string(fileid);
  c->acct = a;
  tarn_lock_guard g(c->mu);
  c->size = size;
  return c;
}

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
  if (it != s->accounts.end()) return it->second;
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

  folder_node& root = a->folders[0];
  root.id = 0;
  st = prep(s, "SELECT folderid, parentid, name, created, modified FROM folders WHERE userid=?",
            {userid});
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    folder_node f;
    f.id = sqlite3_column_int64(st, 0);
    f.parent = sqlite3_column_int64(st, 1);
    f.name = col_text(st, 2);
    f.created = sqlite3_column_int64(st, 3);
    f.modified = sqlite3_column_int64(st, 4);
    a->folders[f.id] = std::move(f);
  }
  if (st) sqlite3_reset(st);
  std::vector<uint64_t> dirty;
  st = prep(s,
            "SELECT fileid, parentid, name, created, modified, size, hash, dirty FROM files"
            " WHERE userid=?",
            {userid});
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    file_node f;
    f.id = sqlite3_column_int64(st, 0);
    f.parent = sqlite3_column_int64(st, 1);
    f.name = col_text(st, 2);
    f.created = sqlite3_column_int64(st, 3);
    f.modified = sqlite3_column_int64(st, 4);
    uint64_t size = sqlite3_column_int64(st, 5);
    f.hash = sqlite3_column_int64(st, 6);
    if (sqlite3_column_int64(st, 7)) dirty.push_back(f.id);
    f.c = make_content(s, a, f.id, size);
    a->files[f.id] = std::move(f);
  }
  if (st) sqlite3_reset(st);
  for (auto& [id, f] : a->folders)
    if (id != 0) a->folders[f.parent].children[f.name] = child_ref{true, id};
  int64_t used = 0;
  for (auto& [id, f] : a->files) {
    a->folders[f.parent].children[f.name] = child_ref{false, id};
    // The content file is the truth about the bytes: writes acknowledged
    // before a crash are in it even when their size was not yet recorded.
    struct stat sb;
    uint64_t size = 0;
    if (stat(f.c->path.c_str(), &sb) == 0) {
      size = static_cast<uint64_t>(sb.st_size);
    } else {
      int fd = open(f.c->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    tarn_lock_guard g(f.c->mu);
    if (f.c->size != size) dirty.push_back(id);
    f.c->size = size;
    used += static_cast<int64_t>(size);
  }
  a->used = used;
  st = prep(s, "SELECT diffid, entry FROM history WHERE userid=? ORDER BY diffid", {userid});
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    hist_entry h;
    h.diffid = sqlite3_column_int64(st, 0);
    const uint8_t* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
    if (!wire_decode_value(b, sqlite3_column_bytes(st, 1), &h.entry)) continue;
    h.entry.set("diffid", wval::num(h.diffid));
    a->history.push_back(std::move(h));
  }
  if (st) sqlite3_reset(st);
  s->accounts[userid] = a;
  // Content changed through descriptors that were never closed (the service
  // was stopped or killed meanwhile): record the change now.
  if (!dirty.empty()) {
    tx_begin(s);
    for (uint64_t id : dirty) {
      auto fit = a->files.find(id);
      if (fit != a->files.end()) st_file_changed(s, fit->second.c.get());
    }
    tx_end(s);
  }
  return a;
}

// ---- Content -----------------------------------------------------------------------

bool content_acquire(content* c) {
  tarn_lock_guard g(c->mu);
  if (c->users == 0) {
    c->fd = open(c->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (c->fd < 0) {
      fprintf(stderr, "tarnd: cannot open content %s: %s\n", c->path.c_str(), strerror(errno));
      return false;
    }
  }
  c->users++;
  return true;
}

void content_release(content* c) {
  tarn_lock_guard g(c->mu);
  if (--c->users == 0) {
    close(c->fd);
    c->fd = -1;
  }
}

int content_fd(content* c) {
  tarn_lock_guard g(c->mu);
  return c->fd;
}

uint64_t content_size(content* c) {
  tarn_lock_guard g(c->mu);
  return c->size;
}

bool content_reserve(content* c, uint64_t end) {
  tarn_lock_guard g(c->mu);
  if (end <= c->size) return true;
  uint64_t delta = end - c->size;
  if (!c->deleted) {
    account* a = c->acct;
    int64_t used = a->used.load();
    if (static_cast<uint64_t>(used) + delta > a->quota.load()) return false;
    a->used += static_cast<int64_t>(delta);
  }
  c->size = end;
  return true;
}

// ---- Tree ------------------------------------------------------------------------------

static bool valid_name(const std::string& n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (char ch : n)
    if (ch == '/' || ch == '\0') return false;
  return true;
}

static int name_code(const std::string& n) {
  if (n.size() > max_name_length) return RC_BAD_NAME;
  return valid_name(n) ? RC_OK : RC_BAD_NAME;
}

// Splits an absolute path into components; false for a relative path or
// a "." or ".." component.
static bool split_path(const std::string& path, std::vector<std::string>* parts, bool* trailing) {
  if (path.empty() || path[0] != '/') return false;
  parts->clear();
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    if (!comp.empty()) {
      if (comp == "." || comp == "..") return false;
      parts->push_back(comp);
    }
    i = j + 1;
  }
  *trailing = path.size() > 1 && path.back() == '/';
  return true;
}

int st_lookup(account* a, const std::string& path, uint64_t* id) {
  std::vector<std::string> parts;
  bool trailing;
  if (!split_path(path, &parts, &trailing)) return 0;
  uint64_t cur = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    folder_node& f = a->folders[cur];
    auto it = f.children.find(parts[i]);
    if (it == f.children.end()) return 0;
    if (!it->second.is_folder) {
      if (i + 1 != parts.size() || trailing) return 0;
      *id = it->second.id;
      return 2;
    }
    cur = it->second.id;
  }
  *id = cur;
  return 1;
}

// Resolves a destination path to (parent folder, name). A path ending in "/"
// names a folder into which the entry keeps `own_name`.
int st_resolve_dest(account* a, const std::string& topath, const std::string& own_name,
                        uint64_t* parent, std::string* name) {
  std::vector<std::string> parts;
  bool trailing;
  if (!split_path(topath, &parts, &trailing)) return RC_BAD_PATH;
  if (trailing || parts.empty()) {
    *name = own_name;
  } else {
    *name = parts.back();
    parts.pop_back();
  }
  uint64_t cur = 0;
  for (const std::string& p : parts) {
    auto it = a->folders[cur].children.find(p);
    if (it == a->folders[cur].children.end() || !it->second.is_folder) return RC_PARENT_MISSING;
    cur = it->second.id;
  }
  *parent = cur;
  return name_code(*name);
}

static void touch_folder(store* s, account* a, uint64_t id, uint64_t t) REQUIRES(s->mu) {
  if (id == 0) return;
  folder_node& f = a->folders[id];
  f.modified = t;
  run(s, "UPDATE folders SET modified=? WHERE folderid=?", {t, id});
}

int st_createfolder(store* s, account* a, uint64_t parent, const std::string& name, uint64_t* id) {
  auto pit = a->folders.find(parent);
  if (pit == a->folders.end()) return RC_PARENT_MISSING;
  if (int rc = name_code(name)) return rc;
  if (pit->second.children.count(name)) return RC_EXISTS;
  uint64_t t = now_s();
  tx_begin(s);
  run(s, "INSERT INTO folders(userid, parentid, name, created, modified) VALUES(?,?,?,?,?)",
      {a->userid, parent, name, t, t});
  folder_node f;
  f.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(s->db));
  f.parent = parent;
  f.name = name;
  f.created = f.modified = t;
  *id = f.id;
  a->folders[parent].children[name] = child_ref{true, f.id};
  touch_folder(s, a, parent, t);
  wval meta = folder_meta(f);
  a->folders[f.id] = std::move(f);
  record(s, a, "createfolder", "metadata", std::move(meta));
  tx_end(s);
  return RC_OK;
}

int st_deletefolder(store* s, account* a, uint64_t id) {
  if (id == 0) return RC_ROOT;
  auto it = a->folders.find(id);
  if (it == a->folders.end()) return RC_NO_FOLDER;
  if (!it->second.children.empty()) return RC_NOT_EMPTY;
  uint64_t t = now_s();
  tx_begin(s);
  run(s, "DELETE FROM folders WHERE folderid=?", {id});
  wval meta = folder_meta(it->second);
  uint64_t parent = it->second.parent;
  a->folders[parent].children.erase(it->second.name);
  a->folders.erase(it);
  touch_folder(s, a, parent, t);
  record(s, a, "deletefolder", "metadata", std::move(meta));
  tx_end(s);
  return RC_OK;
}

// Removes a file from the tree and the database; its content file goes too
// (open descriptors keep the bytes until they close).
static void drop_file(store* s, account* a, uint64_t id) REQUIRES(s->mu) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return;
  content* c = it->second.c.get();
  {
    tarn_lock_guard g(c->mu);
    c->deleted = true;
    a->used -= static_cast<int64_t>(c->size);
  }
  unlink(c->path.c_str());
  run(s, "DELETE FROM files WHERE fileid=?", {id});
  a->folders[it->second.parent].children.erase(it->second.name);
  a->files.erase(it);
}

int st_deletefile(store* s, account* a, uint64_t id) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return RC_NO_FILE;
  uint64_t t = now_s();
  tx_begin(s);
  wval meta = file_meta(it->second);
  uint64_t parent = it->second.parent;
  drop_file(s, a, id);
  touch_folder(s, a, parent, t);
  record(s, a, "deletefile", "metadata", std::move(meta));
  tx_end(s);
  return RC_OK;
}

int st_renamefile(store* s, account* a, uint64_t id, const std::string& topath) {
  auto it = a->files.find(id);
  if (it == a->files.end()) return RC_NO_FILE;
  uint64_t parent;
  std::string name;
  if (int rc = st_resolve_dest(a, topath, it->second.name, &parent, &name)) return rc;
  file_node& f = it->second;
  uint64_t replaced = 0;
  auto cit = a->folders[parent].children.find(name);
  if (cit != a->folders[parent].children.end()) {
    if (cit->second.is_folder) return RC_EXISTS;
    if (cit->second.id == id) return RC_OK;  // onto itself
    replaced = cit->second.id;
  }
  uint64_t t = now_s();
  tx_begin(s);
  if (replaced) drop_file(s, a, replaced);
  uint64_t oldparent = f.parent;
  a->folders[f.parent].children.erase(f.name);
  f.parent = parent;
  f.name = name;
  a->folders[parent].children[name] = child_ref{false, id};
  run(s, "UPDATE files SET parentid=?, name=? WHERE fileid=?", {parent, name, id});
  touch_folder(s, a, oldparent, t);
  if (parent != oldparent) touch_folder(s, a, parent, t);
  wval meta = file_meta(f);
  if (replaced) meta.set("deletedfileid", wval::num(replaced));
  record(s, a, "modifyfile", "metadata", std::move(meta));
  tx_end(s);
  return RC_OK;
}

int st_renamefolder(store* s, account* a, uint64_t id, const std::string& topath) {
  if (id == 0) return RC_ROOT;
  auto it = a->folders.find(id);
  if (it == a->folders.end()) return RC_NO_FOLDER;
  uint64_t parent;
  std::string name;
  if (int rc = st_resolve_dest(a, topath, it->second.name, &parent, &name)) return rc;
  for (uint64_t p = parent;; p = a->folders[p].parent) {
    if (p == id) return RC_INTO_ITSELF;
    if (p == 0) break;
  }
  folder_node& f = it->second;
  uint64_t replaced = 0;
  auto cit = a->folders[parent].children.find(name);
  if (cit != a->folders[parent].children.end()) {
    if (!cit->second.is_folder) return RC_EXISTS;
    if (cit->second.id == id) return RC_OK;
    // Like rename(2): an empty folder in the way is replaced, a full one is
    // not. The replaced folder's removal is recorded first, so a client that
    // replays the history never sees two entries of one name.
    if (!a->folders[cit->second.id].children.empty()) return RC_NOT_EMPTY;
    replaced = cit->second.id;
  }
  uint64_t t = now_s();
  tx_begin(s);
  if (replaced) st_deletefolder(s, a, replaced);
  uint64_t oldparent = f.parent;
  a->folders[f.parent].children.erase(f.name);
  f.parent = parent;
  f.name = name;
  a->folders[parent].children[name] = child_ref{true, id};
  run(s, "UPDATE folders SET parentid=?, name=? WHERE folderid=?", {parent, name, id});
  touch_folder(s, a, oldparent, t);
  if (parent != oldparent) touch_folder(s, a, parent, t);
  record(s, a, "modifyfolder", "metadata", folder_meta(a->folders[id]));
  tx_end(s);
  return RC_OK;
}

static file_node* node_of(account* a, content* c) {
  auto it = a->files.find(c->fileid);
  if (it == a->files.end() || it->second.c.get() != c) return nullptr;
  return &it->second;
}

void st_file_changed(store* s, content* c) {
  if (c->deleted) return;
  account* a = c->acct;
  file_node* f = node_of(a, c);
  if (!f) return;
  uint64_t t = now_s();
  f->hash = random_u64();
  f->modified = t;
  c->dirty = false;
  uint64_t size = content_size(c);
  tx_begin(s);
  run(s, "UPDATE files SET size=?, hash=?, modified=?, dirty=0 WHERE fileid=?",
      {size, f->hash, t, f->id});
  record(s, a, "modifyfile", "metadata", file_meta(*f));
  tx_end(s);
}

void st_mark_dirty(store* s, content* c) {
  if (c->dirty || c->deleted) return;
  c->dirty = true;
  run(s, "UPDATE files SET dirty=1 WHERE fileid=?", {c->fileid});
}

int st_truncate(store* s, content* c, uint64_t length) {
  {
    tarn_lock_guard g(c->mu);
    if (length > c->size && !c->deleted &&
        static_cast<uint64_t>(c->acct->used.load()) + (length - c->size) > c->acct->quota.load())
      return RC_QUOTA;
    int fd = c->fd;
    bool temp = fd < 0;
    if (temp) fd = open(c->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = fd >= 0 ? ftruncate(fd, static_cast<off_t>(length)) : -1;
    if (temp && fd >= 0) close(fd);
    if (rc != 0) return RC_WRITE_FAILED;
    if (!c->deleted) c->acct->used += static_cast<int64_t>(length) - static_cast<int64_t>(c->size);
    c->size = length;
  }
  st_file_changed(s, c);
  return RC_OK;
}

int st_open(store* s, account* a, uint64_t flags, bool by_id, uint64_t fileid, uint64_t folderid,
            const std::string& name, uint64_t* out_fileid, std::shared_ptr<content>* out) {
  file_node* f = nullptr;
  if (by_id) {
    auto it = a->files.find(fileid);
    if (it == a->files.end()) return RC_NO_FILE;
    f = &it->second;
  } else {
    auto pit = a->folders.find(folderid);
    if (pit == a->folders.end()) return RC_PARENT_MISSING;
    if (int rc = name_code(name)) return rc;
    auto cit = pit->second.children.find(name);
    if (cit != pit->second.children.end()) {
      if (cit->second.is_folder) return RC_EXISTS;
      if ((flags & O_CREATE_BIT) && (flags & O_EXCL_BIT)) return RC_EXISTS;
      f = &a->files[cit->second.id];
    } else {
      if (!(flags & O_CREATE_BIT)) return RC_NO_FILE;
      uint64_t t = now_s();
      tx_begin(s);
      file_node n;
      n.parent = folderid;
      n.name = name;
      n.created = n.modified = t;
      n.hash = random_u64();
      run(s,
          "INSERT INTO files(userid, parentid, name, created, modified, size, hash) "
          "VALUES(?,?,?,?,?,0,?)",
          {a->userid, folderid, name, t, t, n.hash});
      n.id = static_cast<uint64_t>(sqlite3_last_insert_rowid(s->db));
      n.c = make_content(s, a, n.id, 0);
      int fd = open(n.c->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      a->folders[folderid].children[name] = child_ref{false, n.id};
      touch_folder(s, a, folderid, t);
      wval meta = file_meta(n);
      uint64_t id = n.id;
      a->files[id] = std::move(n);
      f = &a->files[id];
      record(s, a, "createfile", "metadata", std::move(meta));
      tx_end(s);
      flags &= ~static_cast<uint64_t>(O_TRUNC_BIT);
    }
  }
  if (!content_acquire(f->c.get())) return RC_READ_FAILED;
  if ((flags & O_TRUNC_BIT) && content_size(f->c.get()) > 0) st_truncate(s, f->c.get(), 0);
  *out_fileid = f->id;
  *out = f->c;
  return RC_OK;
}

void st_share_event(store* s, account* a, const std::string& event, const wval& share) {
  tx_begin(s);
  record(s, a, event.c_str(), "share", share);
  tx_end(s);
}

void store_begin(store* s) { tx_begin(s); }
void store_commit(store* s) { tx_end(s); }
