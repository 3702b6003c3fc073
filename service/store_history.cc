// The change history on disk: the entries as they are stored (a wire-encoded
// hash per row, without its "diffid", which the row's key holds), reading
// them back for "diff" along an account's path, and compaction (the layout
// is drawn in store.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service/store_internal.h"

// ---- Entries ---------------------------------------------------------------------

// The metadata are written straight as the encoded hashes that entries
// hold, strings in full (an entry is copied on its own into answers).
namespace {

// A node's metadata hash, begun, with the fields both kinds share.
template <typename node>
void node_fields(wencoder* e, const char* idkey, const node& f) {
  e->refs = false;
  e->begin_hash();
  e->string(idkey);
  e->number(f.id);
  e->string("parentfolderid");
  e->number(f.parent);
  e->string("name");
  e->string(f.name);
  e->string("created");
  e->number(f.created);
  e->string("modified");
  e->number(f.modified);
}

}  // namespace

std::string folder_meta_bytes(const folder_node& f) {
  wencoder e;
  node_fields(&e, "folderid", f);
  e.string("isfolder");
  e.boolean(true);
  e.end();
  return e.out;
}

wval folder_meta(const folder_node& f) {
  std::string b = folder_meta_bytes(f);
  wval v;
  wire_decode_value(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v);
  return v;
}

std::string file_meta_bytes(const file_node& f, uint64_t size, uint64_t deletedfileid) {
  wencoder e;
  node_fields(&e, "fileid", f);
  e.string("size");
  e.number(size);
  e.string("hash");
  e.number(f.hash);
  e.string("isfolder");
  e.boolean(false);
  if (deletedfileid) {
    e.string("deletedfileid");
    e.number(deletedfileid);
  }
  e.end();
  return e.out;
}

std::string file_meta_bytes(const file_node& f) { return file_meta_bytes(f, node_size(f), 0); }

void record(store* s, account* a, const char* event, const char* what, const std::string& body, uint64_t time) {
  // A change that raced with the account's deletion: nothing of it stays.
  if (a->gone) {
    tx_fail(s, RC_LOGIN_REQUIRED);
    return;
  }
  wencoder enc;
  enc.refs = false;
  enc.begin_hash();
  enc.string("event");
  enc.string(event);
  enc.string("time");
  enc.number(time);
  enc.string(what);
  enc.out += body;
  enc.end();
  uint64_t diffid = s->next_diffid++;
  run(s, "INSERT INTO history(diffid, userid, entry) VALUES(?,?,?)",
      {diffid, a->userid, sql_arg::blob(enc.out)});
  uint64_t head = a->head, live = a->live;
  a->head = diffid;
  a->live++;
  on_undo(s, [a, head, live] {
    a->head = head;
    a->live = live;
  });
  if (s->tx_grown.empty() || s->tx_grown.back() != a) s->tx_grown.push_back(a);
  a->recorded++;
  if (!a->wake_owed.exchange(true)) {
    tarn_lock_guard g(s->announce_mu);
    s->announce_due.push_back(a);
  }
  s->hist_grew.store(true);
}

std::string value_bytes(const wval& v) {
  wencoder e;
  e.refs = false;
  e.value(v);
  return e.out;
}

namespace {

void wake_account(account* a) {
  tarn_lock_guard g(a->wake_mu);
  a->wake_seq++;
  a->wake.broadcast();
}

}  // namespace

// A waiter reads wake_seq under mu with its look at the history, and
// record() runs under mu: an entry it did not see was recorded after that
// read, so the raise of wake_seq that follows the entry is one it has not
// seen. An account's flag is cleared before its raise: an entry recorded
// while the flag still stood (and so not put on the list again) is covered
// by that raise.
void store_announce(store* s) {
  if (!s->hist_grew.exchange(false)) return;
  std::vector<account*> due;
  {
    tarn_lock_guard g(s->announce_mu);
    due.swap(s->announce_due);
  }
  for (account* a : due) {
    a->wake_owed.store(false);
    wake_account(a);
  }
}

void store_wake_all(store* s) {
  std::vector<account*> all;
  {
    tarn_lock_guard g(s->mu);
    for (auto& [id, a] : s->accounts) all.push_back(a);
  }
  for (account* a : all) wake_account(a);
}

bool load_history_state(store* s, account* a) {
  a->head = query_u64(s, "SELECT max(diffid) FROM history WHERE userid=?", {a->userid}, 0);
  sqlite3_stmt* st =
      prep(s, "SELECT floor, snap_lo, snap_hi, bridge_hi FROM compaction WHERE userid=?", {a->userid});
  if (!st) return false;
  if (sqlite3_step(st) == SQLITE_ROW) {
    a->floor = sqlite3_column_int64(st, 0);
    a->snap_lo = sqlite3_column_int64(st, 1);
    a->snap_hi = sqlite3_column_int64(st, 2);
    a->bridge_hi = sqlite3_column_int64(st, 3);
  }
  sqlite3_reset(st);
  a->live = query_u64(s, "SELECT count(*) FROM history WHERE userid=? AND diffid>?",
                      {a->userid, a->snap_hi}, 0);
  return true;
}

// ---- Reading ---------------------------------------------------------------------

namespace {

constexpr uint64_t no_bound = INT64_MAX;

// The text form of an entry's times: its "time", and its metadata's
// "created" and "modified".
bool time_as_text(void*, wencoder* e, const std::vector<std::string_view>& path, uint64_t v) {
  bool is_time = (path.size() == 1 && path[0] == "time") ||
                 (path.size() == 2 && path[0] == "metadata" && (path[1] == "created" || path[1] == "modified"));
  if (!is_time) return false;
  e->string(time_text(v));
  return true;
}

// One entry as an answer carries it: the stored hash with its "diffid", and
// with the text form of times unless timestamps were asked for.
bool encode_entry(wencoder* e, const uint8_t* blob, size_t len, uint64_t diffid, bool timestamp) {
  wire_copy_hooks hooks;
  if (!timestamp) hooks.number = time_as_text;
  // Only a store written by something else could hold a malformed entry;
  // it is left out rather than sent half.
  if (!wire_copy_hash(blob, len, e, hooks, true)) return false;
  e->string("diffid");
  e->number(diffid);
  e->end();
  return true;
}

// What an answer may still take: entries, and bytes once it holds one.
struct answer_room {
  uint64_t entries;
  size_t max_bytes;
  bool any = false;
  bool full(const wencoder* e) const { return entries == 0 || (any && e->out.size() >= max_bytes); }
};

// Encodes the account's rows with lo < diffid < hi while there is room.
int encode_range(store* s, account* a, uint64_t lo, uint64_t hi, answer_room* room, bool timestamp,
                 wencoder* e, uint64_t* last) REQUIRES(s->mu) {
  if (room->full(e)) return RC_OK;
  sqlite3_stmt* st = prep(s,
                          "SELECT diffid, entry FROM history WHERE userid=? AND diffid>? AND diffid<?"
                          " ORDER BY diffid LIMIT ?",
                          {a->userid, lo, hi, room->entries});
  if (!st) return RC_STORAGE_FAILED;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    uint64_t diffid = sqlite3_column_int64(st, 0);
    const uint8_t* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
    if (!encode_entry(e, b, static_cast<size_t>(sqlite3_column_bytes(st, 1)), diffid, timestamp)) {
      fprintf(stderr, "tarnd: history entry %llu is malformed; left out\n",
              static_cast<unsigned long long>(diffid));
      continue;
    }
    *last = diffid;
    room->entries--;
    room->any = true;
    if (room->full(e)) {
      rc = SQLITE_DONE;  // the rest waits for the next answer
      break;
    }
  }
  int code = rc == SQLITE_DONE ? RC_OK : sql_failure(s, "reading the history");
  sqlite3_reset(st);
  return code;
}

}  // namespace

bool st_history_after(const account* a, uint64_t from) {
  if (from != 0 && from < a->floor) return false;
  if (!a->snap_lo) return a->head > from;
  if (from == 0) return a->head >= a->snap_lo;
  if (from >= a->snap_lo) return a->head > from;
  return from < a->bridge_hi || a->head > a->snap_hi;
}

int st_history(store* s, account* a, uint64_t from, uint64_t limit, size_t max_bytes, bool timestamp,
               wencoder* e, uint64_t* last) {
  *last = from;
  store_owe_all(s);  // entries go out only once their changes are durable
  if (from != 0 && from < a->floor) return RC_DIFF_COMPACTED;
  answer_room room{limit, max_bytes};
  if (!a->snap_lo || from >= a->snap_lo) return encode_range(s, a, from, no_bound, &room, timestamp, e, last);
  if (from == 0) return encode_range(s, a, a->snap_lo - 1, no_bound, &room, timestamp, e, last);
  // On the bridge: its rest, then what came after the snapshot.
  int rc = encode_range(s, a, from, a->snap_lo, &room, timestamp, e, last);
  if (rc == RC_OK) rc = encode_range(s, a, a->snap_hi, no_bound, &room, timestamp, e, last);
  return rc;
}

// ---- Compaction -------------------------------------------------------------------

namespace {

// The share entries on the path from 0 up to `upto`, in their order.
bool share_entries(store* s, account* a, uint64_t upto, std::vector<wval>* out) REQUIRES(s->mu) {
  uint64_t from = a->snap_lo ? a->snap_lo : 1;
  sqlite3_stmt* st = prep(s,
                          "SELECT entry FROM history WHERE userid=? AND diffid>=? AND diffid<=?"
                          " ORDER BY diffid",
                          {a->userid, from, upto});
  if (!st) return false;
  static const char key[] = "\x69share";  // the key "share" as a short string
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const void* b = sqlite3_column_blob(st, 0);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 0));
    if (!b || !memmem(b, n, key, sizeof key - 1)) continue;
    wval e;
    if (wire_decode_value(static_cast<const uint8_t*>(b), n, &e) && e.get("share"))
      out->push_back(std::move(e));
  }
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

// Writes the tree as a snapshot: each folder's entries, parents first. Each
// entry's "time" is its folder's own modification time (the root's: now),
// so a client that sets a folder's time from its children's entries ends at
// the folder's time.
void write_snapshot(store* s, account* a) REQUIRES(s->mu) {
  uint64_t now = now_s();
  std::vector<uint64_t> queue{0};
  for (size_t i = 0; i < queue.size(); i++) {
    const folder_node& parent = a->folders[queue[i]];
    uint64_t t = parent.id == 0 ? now : parent.modified;
    for (const auto& [name, ref] : parent.children) {
      if (ref.is_folder) {
        record(s, a, "createfolder", "metadata", folder_meta_bytes(a->folders[ref.id]), t);
        queue.push_back(ref.id);
      } else {
        record(s, a, "createfile", "metadata", file_meta_bytes(a->files[ref.id]), t);
      }
    }
  }
}

// Replaces the path up to the newest entry by a snapshot, keeping the
// newest `keep` entries before it as the bridge.
int compact(store* s, account* a, uint64_t keep) REQUIRES(s->mu) {
  if (!s->owner || a->live == 0) return RC_OK;
  uint64_t head = a->head;
  uint64_t floor = a->snap_hi;
  if (a->live > keep)
    floor = query_u64(s,
                      "SELECT diffid FROM history WHERE userid=? AND diffid>? ORDER BY diffid DESC"
                      " LIMIT 1 OFFSET ?",
                      {a->userid, a->snap_hi, keep}, a->snap_hi);
  std::vector<wval> shares;
  if (!share_entries(s, a, head, &shares)) return sql_failure(s, "reading the history");
  tx_begin(s);
  uint64_t lo = s->next_diffid;
  write_snapshot(s, a);
  for (const wval& e : shares)
    record(s, a, e.str_of("event").c_str(), "share", value_bytes(*e.get("share")), e.num_of("time"));
  uint64_t hi = s->next_diffid - 1;
  if (hi < lo) hi = lo = s->next_diffid++;  // an empty snapshot still has its place
  if (floor > 0) run(s, "DELETE FROM history WHERE userid=? AND diffid<=?", {a->userid, floor});
  run(s,
      "INSERT OR REPLACE INTO compaction(userid, floor, snap_lo, snap_hi, bridge_hi) VALUES(?,?,?,?,?)",
      {a->userid, floor, lo, hi, head});
  set_undoable(s, &a->floor, floor);
  set_undoable(s, &a->snap_lo, lo);
  set_undoable(s, &a->snap_hi, hi);
  set_undoable(s, &a->bridge_hi, head);
  set_undoable(s, &a->live, uint64_t{0});
  return tx_end(s);
}

}  // namespace

void maybe_compact(store* s, account* a) {
  uint64_t tree = a->folders.size() + a->files.size();
  uint64_t limit = std::max(s->history_min, 2 * tree);
  if (a->live <= limit) return;
  if (int rc = compact(s, a, limit / 2))
    fprintf(stderr, "tarnd: the history of %s could not be compacted (%d)\n", a->name.c_str(), rc);
}

int st_compact(store* s, account* a) { return compact(s, a, s->history_min / 2); }
