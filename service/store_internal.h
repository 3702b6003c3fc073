// What the store's own files share: prepared statements, the transaction
// with its undo records and its deferred removals, the history's entry
// writer, and the metadata of nodes as entries carry it. Nothing outside
// service/store*.cc includes this.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "service/store.h"

struct sql_arg {
  enum { INT, TEXT, BLOB } kind;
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

// A statement prepared once per store (kept by the address of its text) with
// the values bound; nullptr when it cannot be prepared.
sqlite3_stmt* prep(store* s, const char* sql, std::initializer_list<sql_arg> args) REQUIRES(s->mu);
// Runs a statement to its end. false on failure, which also fails the open
// transaction; inside a transaction that already failed it runs nothing.
bool run(store* s, const char* sql, std::initializer_list<sql_arg> args) REQUIRES(s->mu);
// The first column of the first row as a number, or dflt.
uint64_t query_u64(store* s, const char* sql, std::initializer_list<sql_arg> args, uint64_t dflt)
    REQUIRES(s->mu);
std::string col_text(sqlite3_stmt* st, int i);
uint64_t now_s();
// Logs the database's last error and gives its result code (RC_QUOTA for a
// full disk, RC_STORAGE_FAILED otherwise).
int sql_failure(store* s, const char* what) REQUIRES(s->mu);

// The calling thread's next store_sync_commits covers every commit made so
// far (it is about to hand out history entries).
void store_owe_all(store* s);

// The reserve (see store.h). reserve_take: true when it is held (or none
// is kept), taking it back if it was given up. reserve_release: gives it up
// when it is held and the disk has less room left than it; true then.
bool reserve_take(store* s);
bool reserve_release(store* s);
// Runs a change that frees space (fn(s, arg): a delete, a truncation that
// shortens): on a full disk, once more with the reserve given up.
using freeing_fn = int (*)(store* s, void* arg);
int freeing_change(store* s, freeing_fn fn, void* arg) REQUIRES(s->mu);

// ---- The transaction (see store.h) -----------------------------------------

void tx_begin(store* s) REQUIRES(s->mu);
// Ends one level; the outermost commits, or rolls back and runs the undo
// records. The transaction's result code.
int tx_end(store* s) REQUIRES(s->mu);
// Fails the open transaction with a result code (the first one stays).
void tx_fail(store* s, int code) REQUIRES(s->mu);
// Records how to take back a change of memory or of a file made in the
// open transaction.
void on_undo(store* s, std::function<void()> fn) REQUIRES(s->mu);
// Sets a field of a node or an account, undone with the transaction.
template <typename T>
void set_undoable(store* s, T* field, T value) REQUIRES(s->mu) {
  T old = *field;
  *field = std::move(value);
  on_undo(s, [field, old]() mutable { *field = std::move(old); });
}
// Once the open transaction commits: the file is marked deleted, its charge
// leaves the quota and its content file goes (its "trash" row, written in
// the transaction, covers a crash before that).
void remove_after_commit(store* s, account* a, file_node* f) REQUIRES(s->mu);

// ---- Nodes and history -----------------------------------------------------

// The "metadata" hashes of entries, encoded (strings in full).
std::string folder_meta_bytes(const folder_node& f);
std::string file_meta_bytes(const file_node& f, uint64_t size, uint64_t deletedfileid);
std::string file_meta_bytes(const file_node& f);  // with its size now
// A value encoded with its strings in full.
std::string value_bytes(const wval& v);
// A new content hash: a tag that changes with every recorded change of a
// file's bytes (not a digest of them).
uint64_t new_hash(store* s) REQUIRES(s->mu);
// The file's bytes as its entries carry them.
uint64_t node_size(const file_node& f);
// The content record of a file, made on first use.
content* file_content(store* s, account* a, file_node* f) REQUIRES(s->mu);
std::string content_path(const store* s, uint64_t fileid);
// Appends an entry (event, time, and the given "metadata" or "share" hash)
// to the account's history in the open transaction.
void record(store* s, account* a, const char* event, const char* what, const std::string& body,
            uint64_t time) REQUIRES(s->mu);
// Reads the account's history position and compaction state.
bool load_history_state(store* s, account* a) REQUIRES(s->mu);
// Compacts the account's history when it has grown long enough.
void maybe_compact(store* s, account* a) REQUIRES(s->mu);
