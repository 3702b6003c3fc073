// Tree mirror: path lookup, child arrays, removal and orphans, and the name
// index checked against a plain model of the children array (first match in
// children order, the last child moved into the hole).
#include "tarn/tree/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>


namespace {

// Stands for a page list in the nodes of these tests: the tree keeps it but
// never looks into it (no pool is built here, so no page is handed back).
cache_page* page_marker() {
  static uint64_t marker;
  return reinterpret_cast<cache_page*>(&marker);
}

tree_node* make_node(const std::string& name, uint64_t id, bool folder) REQUIRES(treelock) {
  tree_node* n = static_cast<tree_node*>(calloc(1, sizeof(tree_node)));
  n->name = strdup(name.c_str());
  n->id = id;
  n->is_folder = folder ? 1 : 0;
  return n;
}

tree_node* add(tree_node* parent, const std::string& name, uint64_t id, bool folder)
    REQUIRES(treelock) {
  tree_node* n = make_node(name, id, folder);
  EXPECT_TRUE(reserve_child(parent));
  add_child(parent, n);
  if (folder)
    link_folder(n);
  else
    link_file(n);
  return n;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override NO_THREAD_SAFETY_ANALYSIS {
    treelock.lock();
    make_rootfolder();
    clear_root();
  }
  void TearDown() override NO_THREAD_SAFETY_ANALYSIS {
    clear_root();
    treelock.unlock();
  }
  static void clear_root() NO_THREAD_SAFETY_ANALYSIS {
    while (rootfolder->folder.child_count) {
      tree_node* c = rootfolder->folder.children[0];
      if (c->is_folder)
        delete_folder(c, 1);
      else
        delete_file(c, 1);
    }
  }
  uint64_t next_id = 1;
  tree_node* folder(tree_node* p, const std::string& name) REQUIRES(treelock) {
    return add(p, name, next_id++, true);
  }
  tree_node* file(tree_node* p, const std::string& name) REQUIRES(treelock) {
    return add(p, name, next_id++, false);
  }
};

TEST_F(TreeTest, PathLookup) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* a = folder(rootfolder, "a");
  tree_node* ax_file = file(a, "x");
  tree_node* ax_dir = folder(a, "x");
  tree_node* axy = file(ax_dir, "y");
  tree_node* b = file(rootfolder, "b");
  tree_node* ab = folder(a, "b");

  struct {
    const char* path;
    tree_node* want;
  } cases[] = {
      {"/", rootfolder},
      {"", nullptr},
      {"a/b", nullptr},
      {"a", nullptr},
      {"/a", a},
      {"/a/", nullptr},  // empty last component: only an empty name matches
      {"/a/x", ax_file},  // the file comes first in children
      {"/a/x/y", axy},    // a file is passed over on the way down
      {"/a/x/z", nullptr},
      {"/a/b", ab},
      {"/b", b},
      {"/b/c", nullptr},  // a file is no folder
      {"//a", nullptr},
      {"/a//x", nullptr},
      {"/ax", nullptr},
      {"/a/xy", nullptr},
      {"/no/such", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(get_node_by_path(c.path), c.want) << c.path;

  struct {
    const char* path;
    tree_node* want;
    const char* last;
  } parents[] = {
      {"/f", rootfolder, "f"},
      {"/a/x/c", ax_file, "c"},  // may be a file; callers check is_folder
      {"/a/x/y/c", axy, "c"},
      {"/a/", a, ""},
      {"/no/such", nullptr, "such"},
  };
  for (const auto& c : parents) {
    const char* last = nullptr;
    EXPECT_EQ(get_parent_folder(c.path, &last), c.want) << c.path;
    EXPECT_STREQ(last, c.last) << c.path;
  }

  // A node with the empty name is what "/a/" names.
  tree_node* empty = file(a, "");
  EXPECT_EQ(get_node_by_path("/a/"), empty);
}

TEST_F(TreeTest, LookupFollowsRenameAndRemoval) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* d = folder(rootfolder, "d");
  tree_node* f1 = file(d, "same");
  tree_node* f2 = file(d, "same");
  EXPECT_EQ(get_node_by_path("/d/same"), f1);
  set_node_name(f1, "other", 5);
  EXPECT_EQ(get_node_by_path("/d/same"), f2);
  EXPECT_EQ(get_node_by_path("/d/other"), f1);
  EXPECT_STREQ(f1->name, "other");
  // f2 moves into slot 0 when f1 goes; a third "same" added later stays second.
  tree_node* f3 = file(d, "same");
  delete_file(f1, 1);
  EXPECT_EQ(d->folder.children[0], f3);
  EXPECT_EQ(d->folder.children[1], f2);
  EXPECT_EQ(get_node_by_path("/d/same"), f3);
  EXPECT_EQ(get_node_by_path("/d/other"), nullptr);
  // A moved folder is found under its new parent only.
  tree_node* e = folder(rootfolder, "e");
  remove_child(rootfolder, d);
  EXPECT_TRUE(reserve_child(e));
  add_child(e, d);
  EXPECT_EQ(get_node_by_path("/d/same"), nullptr);
  EXPECT_EQ(get_node_by_path("/e/d/same"), f3);
  EXPECT_EQ(e->folder.subfolder_count, 1u);
  EXPECT_EQ(rootfolder->folder.subfolder_count, 1u);
}

// An entry deleted on the service is gone for path lookups at once, before
// the change stream takes its node out; a newer entry of the same name (made
// meanwhile) is the one found, and nothing below a removed folder is found.
TEST_F(TreeTest, RemovedNodesAreNotFoundByPath) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* d = folder(rootfolder, "d");
  tree_node* old = file(d, "f");
  tree_node* sub = folder(d, "sub");
  file(sub, "inner");
  old->removed = 1;
  EXPECT_EQ(get_node_by_path("/d/f"), nullptr);
  tree_node* fresh = file(d, "f");
  EXPECT_EQ(get_node_by_path("/d/f"), fresh);
  EXPECT_EQ(find_file(old->id), old);  // the change stream still finds it by id
  sub->removed = 1;
  EXPECT_EQ(get_node_by_path("/d/sub"), nullptr);
  EXPECT_EQ(get_node_by_path("/d/sub/inner"), nullptr);
  const char* last = nullptr;
  EXPECT_EQ(get_parent_folder("/d/sub/x", &last), nullptr);
}

TEST_F(TreeTest, ChildArrayGrowthAndRemovalOrder) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* d = folder(rootfolder, "d");
  EXPECT_EQ(d->folder.child_capacity, 0u);
  EXPECT_EQ(d->folder.children, nullptr);
  std::vector<tree_node*> kids;
  kids.push_back(file(d, "c0"));
  EXPECT_EQ(d->folder.child_capacity, 64u);
  for (int i = 1; i < 64; i++) kids.push_back(file(d, "c" + std::to_string(i)));
  EXPECT_EQ(d->folder.child_capacity, 64u);
  kids.push_back(folder(d, "c64"));
  EXPECT_EQ(d->folder.child_capacity, 128u);
  EXPECT_EQ(d->folder.child_count, 65u);
  EXPECT_EQ(d->folder.subfolder_count, 1u);
  for (int i = 0; i < 65; i++) EXPECT_EQ(d->folder.children[i], kids[i]);

  tree_node* e = folder(rootfolder, "e");
  tree_node* x = file(e, "x");
  tree_node* y = folder(e, "y");
  tree_node* z = file(e, "z");
  remove_child(e, x);
  ASSERT_EQ(e->folder.child_count, 2u);
  EXPECT_EQ(e->folder.children[0], z);
  EXPECT_EQ(e->folder.children[1], y);
  EXPECT_EQ(x->parent, nullptr);
  // A node that is not a child changes nothing, counts included.
  remove_child(e, x);
  remove_child(d, y);
  EXPECT_EQ(e->folder.child_count, 2u);
  EXPECT_EQ(e->folder.subfolder_count, 1u);
  EXPECT_EQ(d->folder.subfolder_count, 1u);
  delete_file(x, 1);  // still in files; out of the tree already
  EXPECT_EQ(e->folder.child_count, 2u);
}

TEST_F(TreeTest, OpenFileIsOrphanedWithItsPages) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* d = folder(rootfolder, "d");
  tree_node* f = file(d, "f");
  tree_node* g = file(d, "g");
  f->file.pages = page_marker();
  f->file.open_count = 2;
  uint64_t id = f->id;

  delete_file(f, 1);
  EXPECT_EQ(f->orphaned, 1);
  EXPECT_EQ(f->parent, nullptr);
  EXPECT_EQ(f->file.pages, page_marker()) << "an open file keeps its pages";
  EXPECT_EQ(get_node_by_path("/d/f"), nullptr);
  EXPECT_EQ(find_file(id), nullptr);
  EXPECT_EQ(d->folder.child_count, 1u);
  EXPECT_EQ(d->folder.children[0], g);
  // The last release frees it.
  f->file.pages = nullptr;
  free_file_node(f);
}

TEST_F(TreeTest, DeleteFolderFreesSubtreeAndOrphansOpenFile) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* top = folder(rootfolder, "top");
  tree_node* keep = file(top, "keep");
  tree_node* d = folder(top, "d");
  tree_node* sub = folder(d, "sub");
  file(sub, "deep");
  file(d, "closed");
  tree_node* open = file(d, "open");
  open->file.open_count = 1;
  open->file.pages = page_marker();
  uint64_t sub_id = sub->id, d_id = d->id, open_id = open->id;

  delete_folder(d, 1);
  EXPECT_EQ(top->folder.child_count, 1u);
  EXPECT_EQ(top->folder.subfolder_count, 0u);
  EXPECT_EQ(top->folder.children[0], keep);
  EXPECT_EQ(find_folder(d_id), nullptr);
  EXPECT_EQ(find_folder(sub_id), nullptr);
  EXPECT_EQ(find_file(open_id), nullptr);
  EXPECT_EQ(get_node_by_path("/top/d/open"), nullptr);
  EXPECT_EQ(get_node_by_path("/top/keep"), keep);
  EXPECT_EQ(open->orphaned, 1);
  EXPECT_EQ(open->parent, nullptr);
  EXPECT_EQ(open->file.pages, page_marker());
  open->file.pages = nullptr;
  free_file_node(open);

  // The root is never removed.
  delete_folder(rootfolder, 1);
  EXPECT_EQ(find_folder(0), rootfolder);
  EXPECT_EQ(get_node_by_path("/top/keep"), keep);
}

TEST_F(TreeTest, IdTablesPutNewNodesFirst) NO_THREAD_SAFETY_ANALYSIS {
  // Same bucket: ids that differ by the table size.
  tree_node* a = add(rootfolder, "a", 5, false);
  tree_node* b = add(rootfolder, "b", 5 + TREE_BUCKETS, false);
  tree_node* c = add(rootfolder, "c", 5 + 2 * TREE_BUCKETS, true);  // the other table
  EXPECT_EQ(files[5], b);
  EXPECT_EQ(b->hash_next, a);
  EXPECT_EQ(find_file(5), a);
  EXPECT_EQ(find_file(5 + TREE_BUCKETS), b);
  EXPECT_EQ(find_folder(5 + 2 * TREE_BUCKETS), c);
  EXPECT_EQ(find_file(5 + 2 * TREE_BUCKETS), nullptr);
  delete_file(b, 1);
  EXPECT_EQ(files[5], a);
  EXPECT_EQ(a->hash_pprev, &files[5]);
  EXPECT_EQ(find_file(5), a);
}

// ---- The name index against a plain linear scan ----------------------------

// The children array as a plain linear scan sees it.
struct model_child {
  tree_node* node;
  std::string name;
  bool folder;
};

tree_node* model_lookup(const std::vector<model_child>& m, const std::string& name, bool want_folder) {
  for (const model_child& c : m)
    if (c.name == name && (!want_folder || c.folder)) return c.node;
  return nullptr;
}

void model_remove(std::vector<model_child>& m, tree_node* n) {
  for (size_t i = 0; i < m.size(); i++) {
    if (m[i].node == n) {
      m[i] = m.back();
      m.pop_back();
      return;
    }
  }
}

// The same for a big model, with each node's position kept aside.
void model_remove_at(std::vector<model_child>& m, std::unordered_map<tree_node*, size_t>& pos,
                     tree_node* n) {
  size_t i = pos[n];
  m[i] = m.back();
  pos[m[i].node] = i;
  m.pop_back();
  pos.erase(n);
}

void expect_same_order(tree_node* d, const std::vector<model_child>& m) NO_THREAD_SAFETY_ANALYSIS {
  ASSERT_EQ(d->folder.child_count, m.size());
  uint32_t subfolders = 0;
  for (size_t i = 0; i < m.size(); i++) {
    ASSERT_EQ(d->folder.children[i], m[i].node) << "slot " << i;
    subfolders += m[i].folder;
  }
  EXPECT_EQ(d->folder.subfolder_count, subfolders);
}

// Random adds (with many repeated names, files and folders mixed), removals,
// renames and moves out of and back into the folder: after each step the
// array order and every lookup equal the model's.
TEST_F(TreeTest, NameIndexMatchesLinearScan) NO_THREAD_SAFETY_ANALYSIS {
  tree_node* d = folder(rootfolder, "d");
  tree_node* elsewhere = folder(rootfolder, "elsewhere");
  std::vector<model_child> m;
  std::mt19937 rng(12345);
  auto pick_name = [&] { return "n" + std::to_string(rng() % 40); };
  for (int step = 0; step < 4000; step++) {
    unsigned op = rng() % 10;
    if (op < 5 || m.empty()) {
      bool is_folder = rng() % 3 == 0;
      std::string name = pick_name();
      tree_node* n = is_folder ? folder(d, name) : file(d, name);
      if (is_folder) file(n, "in");
      m.push_back({n, name, is_folder});
    } else if (op < 7) {
      tree_node* n = m[rng() % m.size()].node;
      model_remove(m, n);
      if (n->is_folder)
        delete_folder(n, 1);
      else
        delete_file(n, 1);
    } else if (op < 9) {
      size_t i = rng() % m.size();
      std::string name = pick_name();
      set_node_name(m[i].node, name.data(), name.size());
      m[i].name = name;
    } else {
      // Out to another folder and back: lands at the end.
      model_child c = m[rng() % m.size()];
      remove_child(d, c.node);
      model_remove(m, c.node);
      ASSERT_TRUE(reserve_child(elsewhere));
      add_child(elsewhere, c.node);
      remove_child(elsewhere, c.node);
      ASSERT_TRUE(reserve_child(d));
      add_child(d, c.node);
      m.push_back(c);
    }
    expect_same_order(d, m);
    for (int k = 0; k < 40; k++) {
      std::string name = "n" + std::to_string(k);
      std::string path = "/d/" + name;
      ASSERT_EQ(get_node_by_path(path.c_str()), model_lookup(m, name, false)) << path << " step " << step;
      // On the way down only folders count.
      tree_node* dir = model_lookup(m, name, true);
      tree_node* inner = get_node_by_path((path + "/in").c_str());
      ASSERT_EQ(inner, dir ? dir->folder.children[0] : nullptr) << path;
      const char* last;
      EXPECT_EQ(get_parent_folder((path + "/x").c_str(), &last), model_lookup(m, name, false));
    }
  }
}

// A folder of 100,000 entries: lookups give the linear scan's answers, and
// removing every entry in random order keeps the array exactly as moving the
// last child into each hole does.
TEST_F(TreeTest, HundredThousandEntryFolder) NO_THREAD_SAFETY_ANALYSIS {
  const int count = 100000;
  tree_node* d = folder(rootfolder, "big");
  std::vector<model_child> m;
  m.reserve(count);
  for (int i = 0; i < count; i++) {
    // Every 1000th name repeats an earlier one, files and folders mixed.
    std::string name = i % 1000 == 999 ? "f" + std::to_string(i / 2) : "f" + std::to_string(i);
    bool is_folder = i % 7 == 0;
    tree_node* n = is_folder ? folder(d, name) : file(d, name);
    m.push_back({n, name, is_folder});
  }
  expect_same_order(d, m);
  EXPECT_EQ(d->folder.child_capacity, 100032u);
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; k++) {
    std::string name = "f" + std::to_string(rng() % (count + 100));
    ASSERT_EQ(get_node_by_path(("/big/" + name).c_str()), model_lookup(m, name, false)) << name;
  }
  std::vector<tree_node*> order;
  std::unordered_map<tree_node*, size_t> pos;
  for (size_t i = 0; i < m.size(); i++) {
    order.push_back(m[i].node);
    pos[m[i].node] = i;
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size(); i++) {
    tree_node* n = order[i];
    std::string name = n->name;
    model_remove_at(m, pos, n);
    if (n->is_folder)
      delete_folder(n, 1);
    else
      delete_file(n, 1);
    if (i % 10007 == 0) {
      expect_same_order(d, m);
      ASSERT_EQ(get_node_by_path(("/big/" + name).c_str()), model_lookup(m, name, false));
    }
  }
  EXPECT_EQ(d->folder.child_count, 0u);
  EXPECT_EQ(d->folder.subfolder_count, 0u);
  EXPECT_EQ(get_node_by_path("/big/f1"), nullptr);
}

}  // namespace
