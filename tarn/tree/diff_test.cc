// Change stream: process_diff on decoded results (tree events, malformed
// entries, share notifications and their event records), and diff_thread
// against the scripted peer (long poll, retries, wake, reconnection).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/binapi/result_codes.h"
#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/state/state.h"
#include "tarn/tree/tree.h"
#include "tests/peer_script.h"

namespace {

using pv = peer_value;

// ---- Helpers ---------------------------------------------------------------

api_result* decode(const pv& v) {
  std::vector<uint8_t> bytes = peer_encode(v);
  return api_decode_result(bytes.data() + 4, bytes.size() - 4);
}

// A hash from key/value pairs, leaving out the key named drop.
pv hash_without(const std::vector<std::pair<std::string, pv>>& kvs, const std::string& drop = "") {
  pv h = pv::hash({});
  for (const auto& kv : kvs)
    if (kv.first != drop) h.set(kv.first, kv.second);
  return h;
}

pv tree_entry(const std::string& event, const pv& meta, uint64_t time = 1000, uint64_t diffid = 1) {
  return pv::hash({{"event", pv::str(event)}, {"time", pv::num(time)}, {"diffid", pv::num(diffid)},
                   {"metadata", meta}});
}

std::vector<std::pair<std::string, pv>> folder_meta(uint64_t id, uint64_t parent, const std::string& name) {
  return {{"name", pv::str(name)},       {"created", pv::num(11)},      {"modified", pv::num(12)},
          {"folderid", pv::num(id)},     {"parentfolderid", pv::num(parent)}};
}

std::vector<std::pair<std::string, pv>> file_meta(uint64_t id, uint64_t parent, const std::string& name,
                                                  uint64_t size = 100, uint64_t hash = 77) {
  return {{"name", pv::str(name)}, {"created", pv::num(21)},  {"modified", pv::num(22)},
          {"fileid", pv::num(id)}, {"size", pv::num(size)},   {"hash", pv::num(hash)},
          {"parentfolderid", pv::num(parent)}};
}

void apply(const pv& entry) NO_THREAD_SAFETY_ANALYSIS {
  api_result* r = decode(entry);
  ASSERT_NE(r, nullptr);
  {
    tarn_lock_guard g(treelock);
    process_diff(r);
  }
  api_free_result(r);
}

std::string read_log() {
  std::ifstream in(TARN_LOG_PATH);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void clear_log() { truncate(TARN_LOG_PATH, 0); }
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Every record now queued, oldest first, each as one open would take it.
std::vector<std::string> drain_events() {
  std::vector<std::string> out;
  for (;;) {
    char buf[4096];
    size_t len = sizeof buf;
    get_events(buf, &len);
    if (len == 0) return out;
    out.emplace_back(buf, len);
  }
}

std::string record(uint64_t id, int32_t type, const std::string& text) {
  std::string r(16, '\0');
  uint32_t len = static_cast<uint32_t>(text.size());
  memcpy(&r[0], &id, 8);
  memcpy(&r[8], &type, 4);
  memcpy(&r[12], &len, 4);
  return r + text;
}

tree_node* node(const char* path) NO_THREAD_SAFETY_ANALYSIS {
  tarn_lock_guard g(treelock);
  return get_node_by_path(path);
}

class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override NO_THREAD_SAFETY_ANALYSIS {
    tarn_lock_guard g(treelock);
    make_rootfolder();
    while (rootfolder->folder.child_count) {
      tree_node* c = rootfolder->folder.children[0];
      if (c->is_folder)
        delete_folder(c, 1);
      else
        delete_file(c, 1);
    }
    rootfolder->modified = 0;
    drain_events();
    clear_log();
  }
};

// ---- Tree events -----------------------------------------------------------

TEST_F(DiffTest, CreateModifyMoveDelete) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  apply(tree_entry("createfolder", hash_without(folder_meta(11, 0, "B")), 501));
  apply(tree_entry("createfile", hash_without(file_meta(20, 10, "f")), 502));
  tree_node* a = node("/A");
  tree_node* b = node("/B");
  tree_node* f = node("/A/f");
  ASSERT_TRUE(a && b && f);
  EXPECT_EQ(a->created, 11u);
  EXPECT_EQ(a->modified, 502u);  // the event time of its new child
  EXPECT_EQ(rootfolder->modified, 501u);
  EXPECT_EQ(f->file.size, 100u);
  EXPECT_EQ(f->file.hash, 77u);
  EXPECT_EQ(f->created, 21u);
  EXPECT_EQ(f->modified, 22u);
  EXPECT_EQ(rootfolder->folder.subfolder_count, 2u);

  // Size and hash only: same node, same place, same name.
  auto m = file_meta(20, 10, "f", 4096, 78);
  apply(tree_entry("modifyfile", hash_without(m, "name"), 503));
  EXPECT_EQ(node("/A/f"), f);
  EXPECT_EQ(f->file.size, 4096u);
  EXPECT_EQ(f->file.hash, 78u);
  EXPECT_EQ(a->modified, 502u);

  // Rename and move to B: B's time changes, A's stays.
  apply(tree_entry("modifyfile", hash_without(file_meta(20, 11, "g", 4096, 78)), 504));
  EXPECT_EQ(node("/A/f"), nullptr);
  EXPECT_EQ(node("/B/g"), f);
  EXPECT_EQ(b->modified, 504u);
  EXPECT_EQ(a->modified, 502u);
  EXPECT_EQ(a->folder.child_count, 0u);

  // Folder A moves into B and is renamed.
  apply(tree_entry("modifyfolder", hash_without(folder_meta(10, 11, "A2")), 505));
  EXPECT_EQ(node("/B/A2"), a);
  EXPECT_EQ(b->folder.subfolder_count, 1u);
  EXPECT_EQ(rootfolder->folder.subfolder_count, 1u);
  EXPECT_EQ(b->modified, 505u);
  EXPECT_EQ(rootfolder->modified, 501u);

  // A file replaced through "deletedfileid": one entry of that name.
  auto r = file_meta(21, 11, "g", 5, 79);
  r.push_back({"deletedfileid", pv::num(20)});
  apply(tree_entry("createfile", hash_without(r), 506));
  tree_node* g = node("/B/g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->id, 21u);
  EXPECT_EQ(b->folder.child_count, 2u);
  EXPECT_EQ(b->modified, 506u);
  {
    tarn_lock_guard l(treelock);
    EXPECT_EQ(find_file(20), nullptr);
  }

  // Deletions: the parent's time moves.
  apply(tree_entry("deletefile", pv::hash({{"fileid", pv::num(21)}}), 507));
  EXPECT_EQ(node("/B/g"), nullptr);
  EXPECT_EQ(b->modified, 507u);
  apply(tree_entry("deletefolder", pv::hash({{"folderid", pv::num(11)}}), 508));
  EXPECT_EQ(node("/B"), nullptr);
  EXPECT_EQ(rootfolder->modified, 508u);
  EXPECT_EQ(rootfolder->folder.child_count, 0u);
  EXPECT_EQ(rootfolder->folder.subfolder_count, 0u);
  // Only the "name" left out of the size-and-hash modify is worth a line.
  std::string log = read_log();
  EXPECT_EQ(count_of(log, "\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "(function diff_modifyfile_file): find_res could not find key name"), 1u) << log;
}

TEST_F(DiffTest, UnknownNodesAndParents) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  tree_node* a = node("/A");
  // Parent not in the mirror: discarded, no log.
  apply(tree_entry("createfolder", hash_without(folder_meta(12, 99, "X")), 501));
  apply(tree_entry("createfile", hash_without(file_meta(30, 99, "y")), 501));
  {
    tarn_lock_guard g(treelock);
    EXPECT_EQ(find_folder(12), nullptr);
    EXPECT_EQ(find_file(30), nullptr);
  }
  // Modify and delete of unknown nodes: ignored.
  apply(tree_entry("modifyfile", hash_without(file_meta(31, 10, "z")), 502));
  apply(tree_entry("deletefolder", pv::hash({{"folderid", pv::num(55)}}), 502));
  apply(tree_entry("deletefile", pv::hash({{"fileid", pv::num(56)}}), 502));
  EXPECT_EQ(a->folder.child_count, 0u);
  EXPECT_EQ(read_log(), "");

  // Moving to an unknown folder: the new name and times stay, the place too.
  auto m = folder_meta(10, 98, "A3");
  apply(tree_entry("modifyfolder", hash_without(m), 503));
  EXPECT_EQ(node("/A3"), a);
  EXPECT_EQ(count_of(read_log(), "modify folder out - no parent"), 1u);
  apply(tree_entry("createfile", hash_without(file_meta(40, 10, "h")), 504));
  apply(tree_entry("modifyfile", hash_without(file_meta(40, 97, "h2")), 505));
  EXPECT_NE(node("/A3/h2"), nullptr);
  EXPECT_EQ(count_of(read_log(), "modify file out - no parent?!?"), 1u);

  // A folder moved into its own subtree, or the root touched, changes nothing
  // in the shape of the tree.
  apply(tree_entry("createfolder", hash_without(folder_meta(13, 10, "inner")), 506));
  apply(tree_entry("modifyfolder", pv::hash({{"folderid", pv::num(10)}, {"parentfolderid", pv::num(13)}}),
                   507));
  EXPECT_EQ(node("/A3/inner")->id, 13u);
  apply(tree_entry("deletefolder", pv::hash({{"folderid", pv::num(0)}}), 508));
  EXPECT_EQ(node("/A3"), a);
  apply(tree_entry("modifyfolder", pv::hash({{"folderid", pv::num(0)}, {"name", pv::str("root")}}), 509));
  EXPECT_EQ(node("/"), rootfolder);
  EXPECT_STREQ(rootfolder->name, "");
}

// Names no local folder can hold: each entry is logged and skipped, later
// entries of the same id are skipped too, a node renamed to such a name
// leaves the mirror for good, and the folder's other entries stay listed.
TEST_F(DiffTest, NamesTheMirrorCannotShowAreSkippedAndTheirIdsRemembered) NO_THREAD_SAFETY_ANALYSIS {
  const std::string bad[] = {"", ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(256, 'n')};
  const std::string good[] = {"...", ".a", "a b", std::string(255, 'y')};
  uint64_t id = 700;
  for (const std::string& name : bad) {
    SCOPED_TRACE(testing::PrintToString(name));
    uint64_t folder = id++, file = id++, child = id++;
    clear_log();
    apply(tree_entry("createfolder", hash_without(folder_meta(folder, 0, name)), 500));
    apply(tree_entry("createfile", hash_without(file_meta(file, 0, name)), 500));
    EXPECT_EQ(count_of(read_log(), "has a name the mirror cannot show"), 2u) << read_log();
    // Later entries of the same ids, good names or not, change nothing.
    apply(tree_entry("modifyfolder", hash_without(folder_meta(folder, 0, "later")), 501));
    apply(tree_entry("modifyfile", hash_without(file_meta(file, 0, "later")), 501));
    apply(tree_entry("createfile", hash_without(file_meta(child, folder, "inside")), 501));
    tarn_lock_guard g(treelock);
    EXPECT_EQ(find_folder(folder), nullptr);
    EXPECT_EQ(find_file(file), nullptr);
    EXPECT_EQ(find_file(child), nullptr);
    EXPECT_EQ(get_node_by_path("/later"), nullptr);
  }
  for (const std::string& name : good) {
    apply(tree_entry("createfile", hash_without(file_meta(id++, 0, name)), 502));
    EXPECT_NE(node(("/" + name).c_str()), nullptr) << name;
  }
  EXPECT_EQ(rootfolder->folder.child_count, std::size(good));

  // Renamed to a bad name: out of the mirror, and a rename back is skipped.
  apply(tree_entry("createfolder", hash_without(folder_meta(id, 0, "D")), 503));
  apply(tree_entry("createfile", hash_without(file_meta(id + 1, id, "in-d")), 503));
  apply(tree_entry("createfile", hash_without(file_meta(id + 2, 0, "F")), 503));
  apply(tree_entry("modifyfolder", hash_without(folder_meta(id, 0, "x/y")), 504));
  apply(tree_entry("modifyfile", hash_without(file_meta(id + 2, 0, "..")), 504));
  EXPECT_EQ(node("/D"), nullptr);
  EXPECT_EQ(node("/F"), nullptr);
  apply(tree_entry("modifyfolder", hash_without(folder_meta(id, 0, "D")), 505));
  apply(tree_entry("modifyfile", hash_without(file_meta(id + 2, 0, "F")), 505));
  EXPECT_EQ(node("/D"), nullptr);
  EXPECT_EQ(node("/F"), nullptr);
  EXPECT_EQ(rootfolder->folder.child_count, std::size(good));
  EXPECT_EQ(rootfolder->modified, 504u);
}

// The entries of one answer, applied as the change-stream thread applies them.
void apply_answer(const std::vector<pv>& entries) NO_THREAD_SAFETY_ANALYSIS {
  api_result* r = decode(pv::array(entries));
  ASSERT_NE(r, nullptr);
  {
    tarn_lock_guard g(treelock);
    apply_entries(r);
  }
  api_free_result(r);
}

// The ids standing in folder under name, in children order.
std::vector<uint64_t> named(const tree_node* folder, const std::string& name) NO_THREAD_SAFETY_ANALYSIS {
  tarn_lock_guard g(treelock);
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < folder->folder.child_count; i++)
    if (name == folder->folder.children[i]->name) ids.push_back(folder->folder.children[i]->id);
  return ids;
}

// A folder holds one entry per name: an entry that comes to a name another
// entry of its folder holds (created, renamed or moved there, in the same
// answer or a later one) is logged and left out, with its later changes;
// the first stays, also once it is removed. A name passed through within
// one answer is no clash.
TEST_F(DiffTest, OneEntryPerNameInAFolder) NO_THREAD_SAFETY_ANALYSIS {
  apply_answer({tree_entry("createfile", hash_without(file_meta(920, 0, "twin", 1)), 500),
                tree_entry("createfile", hash_without(file_meta(921, 0, "twin", 2)), 500),
                tree_entry("createfolder", hash_without(folder_meta(910, 0, "both")), 500),
                tree_entry("createfile", hash_without(file_meta(922, 0, "both")), 500),
                tree_entry("createfile", hash_without(file_meta(923, 910, "in-both")), 500)});
  EXPECT_EQ(named(rootfolder, "twin"), std::vector<uint64_t>{920});
  EXPECT_EQ(named(rootfolder, "both"), std::vector<uint64_t>{910});
  EXPECT_NE(node("/both/in-both"), nullptr);
  EXPECT_EQ(count_of(read_log(), "in folder 0 (\"twin\"), left out"), 1u) << read_log();
  EXPECT_EQ(count_of(read_log(), "in folder 0 (\"both\"), left out"), 1u) << read_log();
  // In a later answer: a create, a rename and a move onto a taken name.
  apply_answer({tree_entry("createfolder", hash_without(folder_meta(911, 0, "twin")), 501),
                tree_entry("createfile", hash_without(file_meta(924, 0, "other")), 501),
                tree_entry("createfile", hash_without(file_meta(925, 910, "mover")), 501)});
  apply_answer({tree_entry("modifyfile", hash_without(file_meta(924, 0, "twin")), 502),
                tree_entry("modifyfile", hash_without(file_meta(925, 0, "both")), 502)});
  EXPECT_EQ(named(rootfolder, "twin"), std::vector<uint64_t>{920});
  EXPECT_EQ(named(rootfolder, "both"), std::vector<uint64_t>{910});
  EXPECT_EQ(named(rootfolder, "other"), std::vector<uint64_t>{});
  EXPECT_EQ(node("/both/mover"), nullptr);
  // Later changes of those left out change nothing, their removal neither;
  // the one kept is changed and removed as usual.
  apply_answer({tree_entry("modifyfile", hash_without(file_meta(921, 0, "twin2", 3)), 503),
                tree_entry("createfile", hash_without(file_meta(926, 911, "under-left-out")), 503),
                tree_entry("deletefile", hash_without(file_meta(922, 0, "both")), 503)});
  EXPECT_EQ(node("/twin2"), nullptr);
  {
    tarn_lock_guard g(treelock);
    EXPECT_EQ(find_file(921), nullptr);
    EXPECT_EQ(find_file(926), nullptr);
    EXPECT_EQ(find_folder(911), nullptr);
  }
  apply_answer({tree_entry("deletefile", hash_without(file_meta(920, 0, "twin")), 504)});
  EXPECT_EQ(named(rootfolder, "twin"), std::vector<uint64_t>{});
  EXPECT_EQ(named(rootfolder, "both"), std::vector<uint64_t>{910});

  // Two entries that trade names in one answer (the history of a swap) both
  // stay, each under its new name.
  apply_answer({tree_entry("createfile", hash_without(file_meta(930, 0, "a")), 505),
                tree_entry("createfile", hash_without(file_meta(931, 0, "b")), 505)});
  clear_log();
  apply_answer({tree_entry("modifyfile", hash_without(file_meta(931, 0, "a")), 506),
                tree_entry("modifyfile", hash_without(file_meta(930, 0, "b")), 506)});
  EXPECT_EQ(named(rootfolder, "a"), std::vector<uint64_t>{931});
  EXPECT_EQ(named(rootfolder, "b"), std::vector<uint64_t>{930});
  EXPECT_EQ(count_of(read_log(), "left out"), 0u) << read_log();
}

// A rename of this mount stands from the service's answer: what it replaced
// leaves the mirror; entries of the stream already on their way that name
// an older place of the entry do not move it back, the stream's entry of
// the move itself confirms it, and what comes after applies as usual.
TEST_F(DiffTest, RenamesOfThisMountStandAndOlderEntriesDoNotUndoThem) NO_THREAD_SAFETY_ANALYSIS {
  apply_answer({tree_entry("createfolder", hash_without(folder_meta(960, 0, "S")), 500),
                tree_entry("createfolder", hash_without(folder_meta(961, 0, "E")), 500),
                tree_entry("createfolder", hash_without(folder_meta(962, 0, "D")), 500),
                tree_entry("createfile", hash_without(file_meta(963, 962, "in")), 500),
                tree_entry("createfile", hash_without(file_meta(950, 0, "x")), 500),
                tree_entry("createfile", hash_without(file_meta(952, 0, "t")), 500)});
  {
    tarn_lock_guard g(treelock);
    take_renamed(find_file(950), rootfolder, "t", 600);   // replaces t
    take_renamed(find_folder(962), rootfolder, "E", 600);  // replaces the empty E
    EXPECT_EQ(find_file(952), nullptr);
    EXPECT_EQ(find_folder(961), nullptr);
  }
  EXPECT_EQ(named(rootfolder, "t"), std::vector<uint64_t>{950});
  EXPECT_EQ(named(rootfolder, "x"), std::vector<uint64_t>{});
  EXPECT_EQ(named(rootfolder, "E"), std::vector<uint64_t>{962});
  EXPECT_NE(node("/E/in"), nullptr);
  EXPECT_EQ(rootfolder->modified, 600u);
  // Older places, arriving late, are kept back.
  apply_answer({tree_entry("modifyfile", hash_without(file_meta(950, 960, "w")), 501),
                tree_entry("modifyfolder", hash_without(folder_meta(962, 960, "D-old")), 501)});
  EXPECT_EQ(named(rootfolder, "t"), std::vector<uint64_t>{950});
  EXPECT_EQ(named(rootfolder, "E"), std::vector<uint64_t>{962});
  EXPECT_EQ(node("/S")->folder.child_count, 0u);
  // The moves themselves, with the replaced ones; then a later rename by
  // another device applies.
  std::vector<std::pair<std::string, pv>> moved = file_meta(950, 0, "t");
  moved.push_back({"deletedfileid", pv::num(952)});
  apply_answer({tree_entry("modifyfile", hash_without(moved), 502),
                tree_entry("deletefolder", hash_without(folder_meta(961, 0, "E")), 502),
                tree_entry("modifyfolder", hash_without(folder_meta(962, 0, "E")), 502),
                tree_entry("modifyfile", hash_without(file_meta(950, 960, "later")), 503)});
  EXPECT_EQ(named(rootfolder, "t"), std::vector<uint64_t>{});
  EXPECT_NE(node("/S/later"), nullptr);
  EXPECT_EQ(named(rootfolder, "E"), std::vector<uint64_t>{962});
  EXPECT_NE(node("/E/in"), nullptr);
  EXPECT_EQ(count_of(read_log(), "left out"), 0u) << read_log();
}

// The stream may bring this mount's own move before the service's answer
// to the rename does. Then nothing is held back: another device's rename
// of the same entry right after it applies at once.
TEST_F(DiffTest, AMoveTheStreamBroughtFirstHoldsNothingBack) NO_THREAD_SAFETY_ANALYSIS {
  apply_answer({tree_entry("createfolder", hash_without(folder_meta(970, 0, "P")), 500),
                tree_entry("createfolder", hash_without(folder_meta(971, 0, "Q")), 500),
                tree_entry("createfolder", hash_without(folder_meta(972, 970, "s")), 500),
                tree_entry("createfile", hash_without(file_meta(973, 972, "f")), 500)});
  // The stream's entries of this mount's moves, then the answers.
  apply_answer({tree_entry("modifyfolder", hash_without(folder_meta(972, 971, "s2")), 501),
                tree_entry("modifyfile", hash_without(file_meta(973, 972, "f2")), 501)});
  {
    tarn_lock_guard g(treelock);
    take_renamed(find_folder(972), find_folder(971), "s2", 600);
    take_renamed(find_file(973), find_folder(972), "f2", 600);
  }
  EXPECT_NE(node("/Q/s2/f2"), nullptr);
  // Another device moves both on.
  apply_answer({tree_entry("modifyfile", hash_without(file_meta(973, 971, "f3")), 502),
                tree_entry("modifyfolder", hash_without(folder_meta(972, 970, "s3")), 502)});
  EXPECT_NE(node("/P/s3"), nullptr);
  EXPECT_NE(node("/Q/f3"), nullptr);
  EXPECT_EQ(node("/Q/s2"), nullptr);
}

// Ids and sizes the mirror cannot take: a create of an id it already holds
// (the root's among them) would shadow that node, a size past the largest
// file offset would show as a negative one.
TEST_F(DiffTest, CreatesOfKnownIdsAndSizesOutOfRangeAreSkipped) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(800, 0, "A")), 500));
  apply(tree_entry("createfile", hash_without(file_meta(801, 800, "f")), 500));
  apply(tree_entry("createfolder", hash_without(folder_meta(0, 0, "fake-root")), 501));
  apply(tree_entry("createfolder", hash_without(folder_meta(800, 0, "A-again")), 501));
  apply(tree_entry("createfile", hash_without(file_meta(801, 0, "f-again")), 501));
  apply(tree_entry("createfile", hash_without(file_meta(802, 0, "huge", 1ull << 63)), 501));
  EXPECT_EQ(count_of(read_log(), "is already in the mirror, entry skipped"), 3u) << read_log();
  EXPECT_EQ(count_of(read_log(), "has a size out of range"), 1u);
  {
    tarn_lock_guard g(treelock);
    EXPECT_EQ(find_folder(0), rootfolder);
    EXPECT_EQ(rootfolder->folder.child_count, 1u);
    EXPECT_EQ(find_file(802), nullptr);
  }
  EXPECT_NE(node("/A/f"), nullptr);
  // A modify with such a size leaves the file as it was.
  apply(tree_entry("modifyfile", hash_without(file_meta(801, 800, "f", UINT64_MAX)), 502));
  EXPECT_EQ(node("/A/f")->file.size, 100u);
}

// Each required key left out in turn: the entry is logged and skipped, and
// nothing half-built appears in the tree.
TEST_F(DiffTest, EntriesMissingRequiredKeysAreSkipped) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  apply(tree_entry("createfile", hash_without(file_meta(20, 10, "f")), 500));
  tree_node* f = node("/A/f");
  struct {
    const char* event;
    std::vector<std::pair<std::string, pv>> meta;
    std::vector<std::string> keys;
  } cases[] = {
      {"createfolder", folder_meta(11, 10, "new"), {"name", "created", "modified", "folderid", "parentfolderid"}},
      {"createfile", file_meta(21, 10, "new"),
       {"name", "created", "modified", "fileid", "size", "hash", "parentfolderid"}},
      {"modifyfile", file_meta(20, 0, "new", 9, 9), {"fileid", "created", "modified", "size", "hash"}},
      {"modifyfolder", folder_meta(10, 0, "new"), {"folderid"}},
      {"deletefile", {{"fileid", pv::num(20)}}, {"fileid"}},
      {"deletefolder", {{"folderid", pv::num(10)}}, {"folderid"}},
  };
  for (const auto& c : cases) {
    for (const std::string& key : c.keys) {
      clear_log();
      apply(tree_entry(c.event, hash_without(c.meta, key), 600));
      std::string log = read_log();
      EXPECT_EQ(count_of(log, "find_res could not find key " + key), 1u) << c.event << " " << key << log;
      // A wrong type counts as missing.
      auto wrong = c.meta;
      for (auto& kv : wrong)
        if (kv.first == key) kv.second = kv.first == "name" ? pv::num(5) : pv::str("5");
      apply(tree_entry(c.event, hash_without(wrong), 600));
      // Nothing changed.
      tarn_lock_guard g(treelock);
      EXPECT_EQ(find_folder(11), nullptr) << c.event << " " << key;
      EXPECT_EQ(find_file(21), nullptr) << c.event << " " << key;
      ASSERT_EQ(find_file(20), f) << c.event << " " << key;
      EXPECT_EQ(get_node_by_path("/A/f"), f);
      EXPECT_EQ(f->file.size, 100u);
      EXPECT_EQ(f->modified, 22u);
      EXPECT_EQ(find_folder(10)->modified, 500u);
      EXPECT_EQ(rootfolder->folder.child_count, 1u);
    }
  }

  // Entry-level faults: no event, event not a string, no time, unknown event.
  clear_log();
  pv meta = hash_without(folder_meta(11, 10, "new"));
  apply(pv::hash({{"time", pv::num(1)}, {"diffid", pv::num(1)}, {"metadata", meta}}));
  apply(pv::hash({{"event", pv::num(3)}, {"time", pv::num(1)}, {"diffid", pv::num(1)}, {"metadata", meta}}));
  apply(pv::hash({{"event", pv::str("createfolder")}, {"diffid", pv::num(1)}, {"metadata", meta}}));
  apply(tree_entry("renamefolder", meta));
  apply(pv::hash({{"event", pv::str("createfolder")}, {"time", pv::num(1)}, {"metadata", meta}}));
  std::string log = read_log();
  EXPECT_EQ(count_of(log, "find_res could not find key event"), 1u) << log;
  EXPECT_EQ(count_of(log, "find_res could not find key time"), 1u) << log;
  EXPECT_EQ(count_of(log, "find_res could not find key diffid"), 1u) << log;
  tarn_lock_guard g(treelock);
  // The last entry lacks only its own position: it is applied.
  EXPECT_NE(find_folder(11), nullptr);
  EXPECT_EQ(find_folder(10)->folder.child_count, 2u);
}

TEST_F(DiffTest, DeletedFolderOrphansOpenFile) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  apply(tree_entry("createfile", hash_without(file_meta(20, 10, "f")), 500));
  tree_node* f = node("/A/f");
  {
    tarn_lock_guard g(treelock);
    f->file.open_count = 1;
  }
  apply(tree_entry("deletefolder", pv::hash({{"folderid", pv::num(10)}}), 501));
  tarn_lock_guard g(treelock);
  EXPECT_EQ(get_node_by_path("/A/f"), nullptr);
  EXPECT_EQ(find_file(20), nullptr);
  EXPECT_EQ(f->orphaned, 1);
  EXPECT_EQ(f->parent, nullptr);
  EXPECT_STREQ(f->name, "f");
  f->file.open_count = 0;
  free_file_node(f);
}

// An operation waiting for its new node is woken by the create that links
// it, and finds the node when it gets the lock back.
TEST_F(DiffTest, CreateWakesWaiters) NO_THREAD_SAFETY_ANALYSIS {
  std::atomic<bool> waiting{false};
  std::atomic<bool> found{false};
  std::thread waiter([&]() NO_THREAD_SAFETY_ANALYSIS {
    tarn_lock_guard g(treelock);
    treesleep++;
    waiting = true;
    timespec deadline = deadline_after(20);
    while (!find_folder(33) && treecond.wait_until(treelock, deadline) == 0) {
    }
    found = find_folder(33) != nullptr;
    treesleep--;
  });
  while (!waiting) std::this_thread::yield();
  apply(tree_entry("createfolder", hash_without(folder_meta(33, 0, "new")), 500));
  waiter.join();
  EXPECT_TRUE(found);
}

// ---- Entries this mount created ----------------------------------------------

// The answer to this mount's create links the entry; the stream's entry for
// the same id, before or after the answer, leaves exactly one node of it.
TEST_F(DiffTest, CreatesOfThisMountStandOnceWhicheverComesFirst) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  tree_node* a = node("/A");
  enum order { ANSWER_FIRST, STREAM_FIRST, STREAM_CREATE_AND_DELETE_FIRST };
  struct {
    const char* what;
    bool folder;
    order when;
  } cases[] = {
      {"file, answer first", false, ANSWER_FIRST},
      {"file, stream first", false, STREAM_FIRST},
      {"file, stream made and removed it first", false, STREAM_CREATE_AND_DELETE_FIRST},
      {"folder, answer first", true, ANSWER_FIRST},
      {"folder, stream first", true, STREAM_FIRST},
      {"folder, stream made and removed it first", true, STREAM_CREATE_AND_DELETE_FIRST},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    id++;
    std::string name = "n" + std::to_string(id);
    pv create = c.folder ? tree_entry("createfolder", hash_without(folder_meta(id, 10, name)), 600)
                         : tree_entry("createfile", hash_without(file_meta(id, 10, name, 5, 55)), 600);
    pv remove = c.folder ? tree_entry("deletefolder", pv::hash({{"folderid", pv::num(id)}}), 601)
                         : tree_entry("deletefile", pv::hash({{"fileid", pv::num(id)}}), 601);
    uint32_t before = a->folder.child_count;
    if (c.when != ANSWER_FIRST) apply(create);
    if (c.when == STREAM_CREATE_AND_DELETE_FIRST) apply(remove);
    tree_node* got;
    {
      tarn_lock_guard g(treelock);
      got = c.folder ? take_created_folder(10, name.c_str(), id, 900, 901)
                     : take_created_file(10, name.c_str(), id, 900);
    }
    if (c.when == ANSWER_FIRST) {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(node(("/A/" + name).c_str()), got) << c.what;
      EXPECT_EQ(got->modified, c.folder ? 901u : 900u) << c.what;
      apply(create);  // the confirmation
    }
    std::string path = "/A/" + name;
    tarn_lock_guard g(treelock);
    tree_node* by_id = c.folder ? find_folder(id) : find_file(id);
    if (c.when == STREAM_CREATE_AND_DELETE_FIRST) {
      EXPECT_EQ(by_id, nullptr) << c.what;
      EXPECT_EQ(get_node_by_path(path.c_str()), nullptr) << c.what;
      EXPECT_EQ(a->folder.child_count, before) << c.what;
      if (c.folder) {
        EXPECT_EQ(got, nullptr) << c.what;
      } else {
        // The new handle still has a node, in no folder.
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_EQ(got->orphaned, 1) << c.what;
        EXPECT_EQ(got->parent, nullptr) << c.what;
        free_file_node(got);
      }
      continue;
    }
    EXPECT_EQ(by_id, got) << c.what;
    EXPECT_EQ(get_node_by_path(path.c_str()), got) << c.what;
    EXPECT_EQ(a->folder.child_count, before + 1) << c.what;
    // The stream's values, whichever came first.
    EXPECT_EQ(got->created, c.folder ? 11u : 21u) << c.what;
    EXPECT_EQ(got->modified, c.folder ? 12u : 22u) << c.what;
    if (!c.folder) {
      EXPECT_EQ(got->file.size, 5u) << c.what;
      EXPECT_EQ(got->file.hash, 55u) << c.what;
    }
  }
  EXPECT_EQ(a->folder.subfolder_count, 2u);
  EXPECT_EQ(read_log(), "");
}

// The confirmation of a created file that this mount is already writing
// keeps the written size; a confirmation naming another place (the entry was
// moved meanwhile) moves the node; a second create of the id is skipped.
TEST_F(DiffTest, ConfirmationOfACreatedFileObeysLocalChangesAndMoves) NO_THREAD_SAFETY_ANALYSIS {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500));
  apply(tree_entry("createfolder", hash_without(folder_meta(11, 0, "B")), 500));
  tree_node* f;
  {
    tarn_lock_guard g(treelock);
    f = take_created_file(10, "w", 30, 900);
    f->file.local_busy = 1;
    f->file.size = 4096;
    f->modified = 950;
  }
  apply(tree_entry("createfile", hash_without(file_meta(30, 11, "w2", 0, 66)), 600));
  // Confirmed once: a further create of the id would shadow it, and is
  // skipped like any other.
  apply(tree_entry("createfile", hash_without(file_meta(30, 10, "w3", 0, 67)), 601));
  EXPECT_EQ(count_of(read_log(), "is already in the mirror, entry skipped"), 1u) << read_log();
  tarn_lock_guard g(treelock);
  EXPECT_EQ(get_node_by_path("/A/w"), nullptr);
  EXPECT_EQ(get_node_by_path("/B/w2"), f);
  EXPECT_EQ(get_node_by_path("/A")->folder.child_count, 0u);
  EXPECT_EQ(f->file.size, 4096u);
  EXPECT_EQ(f->modified, 950u);
  EXPECT_EQ(f->file.hash, 66u);
  EXPECT_EQ(f->file.remote_size, 0u);
  EXPECT_EQ(f->file.has_pending, 1);
  f->file.local_busy = 0;
}

// ---- Share notifications -----------------------------------------------------

pv share_entry(const std::string& event, const pv& share, uint64_t diffid = 4242) {
  return pv::hash({{"event", pv::str(event)}, {"time", pv::num(1)}, {"diffid", pv::num(diffid)},
                   {"share", share}});
}

TEST_F(DiffTest, ShareSentences) {
  struct {
    const char* event;
    int32_t type;
    const char* text;
  } cases[] = {
      {"requestsharein", 1, "User from@x shared folder \"N\" with you."},
      {"acceptedshareout", 0, "User to@x accepted your share of folder \"N\"."},
      {"declinedshareout", 0, "User to@x rejected your share of folder \"N\"."},
      {"cancelledsharein", 1, "User from@x canceled share of folder \"N\" with you."},
      {"removedsharein", 1, "User from@x stopped share of folder \"N\" with you."},
      {"modifiedsharein", 1, "User from@x changed your access permissions to folder \"N\"."},
  };
  pv share = pv::hash({{"sharename", pv::str("N")}, {"frommail", pv::str("from@x")}, {"tomail", pv::str("to@x")}});
  for (const auto& c : cases) apply(share_entry(c.event, share, 4242));
  std::vector<std::string> got = drain_events();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(got[i], record(4242, cases[i].type, cases[i].text)) << cases[i].event;
    EXPECT_EQ(got[i].size(), 16 + strlen(cases[i].text));
  }
  EXPECT_EQ(read_log(), "");
}

TEST_F(DiffTest, ShareFolderNames) {
  apply(tree_entry("createfolder", hash_without(folder_meta(10, 0, "mirrored")), 500));
  // "sharename" wins over the mirror's name.
  apply(share_entry("requestsharein", pv::hash({{"sharename", pv::str("given")}, {"folderid", pv::num(10)},
                                                {"frommail", pv::str("m")}}), 7));
  // Without it, the mirror's name.
  apply(share_entry("acceptedshareout", pv::hash({{"folderid", pv::num(10)}, {"tomail", pv::str("t")}}), 8));
  // Unknown folder, no name at all, an unknown event: nothing, no log.
  apply(share_entry("requestsharein", pv::hash({{"folderid", pv::num(99)}, {"frommail", pv::str("m")}}), 9));
  apply(share_entry("requestsharein", pv::hash({{"frommail", pv::str("m")}}), 10));
  apply(share_entry("sharedsomething", pv::hash({{"sharename", pv::str("n")}, {"frommail", pv::str("m")}}), 11));
  EXPECT_EQ(read_log(), "");
  // The event id is the entry's own "diffid".
  std::vector<std::string> got = drain_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], record(7, 1, "User m shared folder \"given\" with you."));
  EXPECT_EQ(got[1], record(8, 0, "User t accepted your share of folder \"mirrored\"."));

  // Missing mail or id: logged, no record with a wrong sentence.
  apply(share_entry("requestsharein", pv::hash({{"sharename", pv::str("n")}, {"tomail", pv::str("t")}}), 12));
  apply(pv::hash({{"event", pv::str("acceptedshareout")},
                  {"share", pv::hash({{"sharename", pv::str("n")}, {"tomail", pv::str("t")}})}}));
  std::string log = read_log();
  EXPECT_EQ(count_of(log, "find_res could not find key frommail"), 1u) << log;
  EXPECT_GE(count_of(log, "find_res could not find key diffid"), 1u) << log;
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(DiffTest, LongRecordSplitsAtPageOfOpen) {
  std::string name(5000 - 16 - strlen("User m shared folder \"\" with you."), 'n');
  apply(share_entry("requestsharein", pv::hash({{"sharename", pv::str(name)}, {"frommail", pv::str("m")}}), 3));
  send_event_message(0, 2, nullptr);
  std::vector<std::string> got = drain_events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 4096u);
  EXPECT_EQ(got[1].size(), 904u);
  EXPECT_EQ(got[0] + got[1], record(3, 1, "User m shared folder \"" + name + "\" with you."));
  EXPECT_EQ(got[2], record(0, 2, ""));
}

// ---- The thread against the scripted peer --------------------------------------

struct script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<pv> answers;  // "diff" answers, handed out one per request
  int latest_conn = 0;
  int silent_logins = 0;  // logins left unanswered, the next ones first
  bool stop = false;
};
script* the_script;

void handler(peer_conn* c, const peer_request& req) {
  script* s = the_script;
  if (req.cmd == "userinfo") {
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (req.conn > s->latest_conn) s->latest_conn = req.conn;
      if (s->silent_logins > 0) {
        s->silent_logins--;
        return;
      }
    }
    peer_conn_ops::send(c, peer_answer(req));
    return;
  }
  if (req.cmd != "diff") {
    peer_conn_ops::send(c, peer_answer(req));
    return;
  }
  std::unique_lock<std::mutex> g(s->mu);
  if (req.conn > s->latest_conn) s->latest_conn = req.conn;
  // Held like a long poll until the test scripts an answer, or until a newer
  // connection replaces this one.
  while (!s->stop && req.conn == s->latest_conn && s->answers.empty())
    s->cv.wait_for(g, std::chrono::milliseconds(20));
  if (s->stop || req.conn != s->latest_conn) return;
  pv a = s->answers.front();
  s->answers.pop_front();
  g.unlock();
  peer_conn_ops::send(c, a);
}

void push(const pv& answer) {
  std::lock_guard<std::mutex> g(the_script->mu);
  the_script->answers.push_back(answer);
  the_script->cv.notify_all();
}

std::vector<peer_request> diff_requests(peer_server* p) {
  std::vector<peer_request> out;
  for (const peer_request& r : peer_requests(p))
    if (r.cmd == "diff") out.push_back(r);
  return out;
}

template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

pv diff_answer(std::vector<pv> entries, uint64_t diffid) {
  return pv::hash({{"result", pv::num(0)}, {"entries", pv::array(std::move(entries))}, {"diffid", pv::num(diffid)}});
}

// A service that refuses the token after a reconnection ends the process
// with status 1. (Runs before the test that leaves a change-stream thread
// behind in this process.)
void refusing_handler(peer_conn* c, const peer_request& req) {
  if (req.cmd == "userinfo")
    peer_conn_ops::send(c, pv::hash({{"result", pv::num(RC_LOGIN_FAILED)}, {"error", pv::str("Log in failed.")}}));
  else
    peer_conn_ops::drop(c);
}

TEST_F(DiffTest, RefusedLoginAfterReconnectEndsProcess) {
  // The peer serves from this process; the thread runs alone in the child.
  peer_server* p = peer_start(peer_options{}, refusing_handler);
  ASSERT_NE(p, nullptr);
  EXPECT_EXIT(
      {
        diffsock = api_connect();
        if (!diffsock) _exit(4);
        diff_thread(nullptr);
        _exit(5);
      },
      ::testing::ExitedWithCode(1), "");
  peer_stop(p);
  std::string log = read_log();
  EXPECT_EQ(count_of(log, "diff thread - reconnecting"), 1u) << log;
  EXPECT_EQ(count_of(log, "diff thread - failed to reconnect, quitting!"), 1u) << log;
}

TEST_F(DiffTest, FirstReplayThenThreadLongPollsRetriesAndReconnects) NO_THREAD_SAFETY_ANALYSIS {
  script s;
  the_script = &s;
  peer_server* p = peer_start(peer_options{}, handler);
  ASSERT_NE(p, nullptr);
  diffsock = api_connect();
  ASSERT_NE(diffsock, nullptr);
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.latest_conn = 1;
  }
  // The first replay asks without "block" until an answer brings nothing:
  // the history is applied up to its head before it returns.
  push(diff_answer({tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 500)}, 3));
  push(diff_answer({tree_entry("createfile", hash_without(file_meta(20, 10, "f")), 500)}, 5));
  push(diff_answer({}, 5));
  ASSERT_TRUE(diff_first_replay());
  EXPECT_NE(node("/A/f"), nullptr);
  std::vector<peer_request> d = diff_requests(p);
  ASSERT_EQ(d.size(), 3u);
  const uint64_t from[] = {0, 3, 5};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(d[i].num("diffid"), from[i]) << i;
    EXPECT_EQ(d[i].num("block"), 0u) << i;
    EXPECT_EQ(d[i].str("timeformat"), "timestamp") << i;
    EXPECT_EQ(d[i].params.size(), 3u) << i;
  }

  // The thread goes on from there with long polls.
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, diff_thread, nullptr), 0);
  pthread_detach(t);
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 4; }));
  d = diff_requests(p);
  EXPECT_EQ(d[3].num("diffid"), 5u);
  EXPECT_EQ(d[3].num("block"), 1u);

  // A failed answer and one without "result" are followed by the same request.
  push(pv::hash({{"result", pv::num(5000)}}));
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 5; }));
  push(pv::hash({{"entries", pv::array({})}}));
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 6; }));
  push(diff_answer({tree_entry("deletefile", pv::hash({{"fileid", pv::num(20)}}), 501)}, 9));
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 7; }));
  d = diff_requests(p);
  EXPECT_EQ(d[4].num("diffid"), 5u);
  EXPECT_EQ(d[5].num("diffid"), 5u);
  EXPECT_EQ(d[6].num("diffid"), 9u);
  EXPECT_EQ(node("/A/f"), nullptr);
  EXPECT_EQ(count_of(read_log(), "find_res could not find key result"), 1u);
  EXPECT_EQ(peer_connections(p), 1);
  EXPECT_TRUE(drain_events().empty());

  // One byte on the wake pipe: one warning, one reconnection, same position.
  ASSERT_GE(diffwakefd.load(), 0);
  ASSERT_EQ(write(diffwakefd, "W", 1), 1);
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 8; }));
  d = diff_requests(p);
  EXPECT_EQ(d[7].num("diffid"), 9u);
  EXPECT_EQ(d[7].conn, 2);
  std::string log = read_log();
  EXPECT_EQ(count_of(log, "diff got wake - reconnecting"), 1u) << log;
  EXPECT_EQ(count_of(log, "diff thread - reconnecting"), 1u) << log;
  ASSERT_TRUE(eventually([&] { return peer_connections(p) == 2; }));
  // Lost and back: two 16-byte records, id 0.
  std::vector<std::string> ev = drain_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], record(0, 2, ""));
  EXPECT_EQ(ev[1], record(0, 3, ""));

  // The service drops the connection: back on a new one, nothing lost or
  // applied twice.
  peer_drop_all(p);
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 9; }));
  d = diff_requests(p);
  EXPECT_EQ(d[8].num("diffid"), 9u);
  EXPECT_EQ(d[8].conn, 3);
  push(diff_answer({tree_entry("createfile", hash_without(file_meta(22, 10, "g")), 502)}, 12));
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 10; }));
  EXPECT_EQ(diff_requests(p)[9].num("diffid"), 12u);
  EXPECT_NE(node("/A/g"), nullptr);
  EXPECT_EQ(node("/A")->folder.child_count, 1u);
  ev = drain_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], record(0, 2, ""));
  EXPECT_EQ(ev[1], record(0, 3, ""));

  // A login that gets no answer: the thread logs in again on a new
  // connection after its wait (stall_ms), and asks for changes only on a
  // connection that is logged in.
  fs_settings.stall_ms = 500;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.silent_logins = 1;
  }
  peer_drop_all(p);
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= 11; }));
  d = diff_requests(p);
  EXPECT_EQ(d[10].num("diffid"), 12u);
  EXPECT_EQ(d[10].conn, 5) << "asked on the connection whose login was not answered";
  EXPECT_EQ(count_of(read_log(), "diff thread - no answer to the login"), 1u);
  fs_settings.stall_ms = 10000;

  // The service compacted its history past the stream's position: the
  // stream reads it again from 0 without "block". The nodes the snapshot
  // names stay the same nodes (moved or renamed as it says), the others
  // leave the mirror, and long polls go on from the new position.
  push(diff_answer({tree_entry("createfile", hash_without(file_meta(23, 10, "h")), 503)}, 14));
  ASSERT_TRUE(eventually([&] {
    std::vector<peer_request> q = diff_requests(p);
    return node("/A/h") != nullptr && !q.empty() && q.back().num("diffid") == 14;
  }));
  tree_node* folder_a = node("/A");
  tree_node* file_g = node("/A/g");
  size_t asked = diff_requests(p).size() - 1;
  push(pv::hash({{"result", pv::num(RC_DIFF_COMPACTED)}}));
  push(diff_answer({tree_entry("createfolder", hash_without(folder_meta(10, 0, "A")), 600),
                    tree_entry("createfile", hash_without(file_meta(22, 10, "g2")), 600),
                    tree_entry("createfile", hash_without(file_meta(24, 10, "new")), 600)},
                   40));
  push(diff_answer({}, 40));
  ASSERT_TRUE(eventually([&] { return diff_requests(p).size() >= asked + 4; }));
  d = diff_requests(p);
  EXPECT_EQ(d[asked].num("diffid"), 14u);
  EXPECT_EQ(d[asked + 1].num("diffid"), 0u);
  EXPECT_EQ(d[asked + 1].num("block"), 0u);
  EXPECT_EQ(d[asked + 3].num("diffid"), 40u);
  EXPECT_EQ(d[asked + 3].num("block"), 1u);
  EXPECT_EQ(node("/A"), folder_a);
  EXPECT_EQ(node("/A/g2"), file_g);
  EXPECT_EQ(node("/A/g"), nullptr);
  EXPECT_EQ(node("/A/h"), nullptr);
  EXPECT_NE(node("/A/new"), nullptr);
  EXPECT_EQ(node("/A")->folder.child_count, 2u);
  EXPECT_EQ(count_of(read_log(), "was compacted away at the service"), 1u);

  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stop = true;
  }
  peer_stop(p);
  the_script = nullptr;
}

}  // namespace
