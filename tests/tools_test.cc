// End-to-end tests with the tools people run in a mounted folder: git (a
// repository made, committed to and checked), tar (the system's headers
// unpacked into the mount and compared), rsync (a tree copied, then copied
// again with nothing to do) and SQLite (a database written in transactions
// and checked). Each runs in a real mount and again after a remount, where
// everything must come back from the service. A tool that is not installed
// skips its test.
#include <unistd.h>

#include <string>

#include "tests/mount_fixture.h"

namespace {

bool have(const char* tool) { return sh(std::string("command -v ") + tool + " >/dev/null") == 0; }

// Runs cmd and, when it fails, says what it printed.
::testing::AssertionResult runs(const std::string& cmd) {
  std::string out;
  int st = sh(cmd, &out);
  if (st == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "`" << cmd << "` exited " << st << ":\n" << out.substr(0, 4000);
}

}  // namespace

class Tools : public TarnMounted {};

TEST_F(Tools, GitRepositoryIsCommittedToAndChecksCleanAfterARemount) {
  if (!have("git")) GTEST_SKIP() << "git is not installed";
  std::string repo = shq(P("repo"));
  std::string git = "git -c user.name=t -c user.email=t@example.net -c init.defaultBranch=main -C " + repo;
  ASSERT_TRUE(runs("git init -q " + repo));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(runs("for f in a b c; do head -c $((1000 * " + std::to_string(i + 1) + ")) /dev/urandom > " + repo +
                     "/$f; done; mkdir -p " + repo + "/sub && date > " + repo + "/sub/d"));
    ASSERT_TRUE(runs(git + " add -A && " + git + " commit -q -m c" + std::to_string(i)));
  }
  ASSERT_TRUE(runs(git + " mv a renamed && " + git + " commit -q -m mv"));
  ASSERT_TRUE(runs(git + " gc -q"));
  ASSERT_TRUE(runs(git + " fsck --full --strict"));
  ASSERT_TRUE(Remount());
  ASSERT_TRUE(runs(git + " fsck --full --strict"));
  std::string out;
  EXPECT_EQ(0, sh(git + " status --porcelain", &out));
  EXPECT_EQ("", out);
  out.clear();
  EXPECT_EQ(0, sh(git + " rev-list --count HEAD", &out));
  EXPECT_EQ("4\n", out);
}

TEST_F(Tools, SystemHeadersUnpackedWithTarMatchTheOriginal) {
  if (access("/usr/include/stdio.h", R_OK) != 0) GTEST_SKIP() << "no /usr/include";
  // Links, hard or symbolic, become copies of the files they name: the
  // service stores files and folders.
  ASSERT_TRUE(runs("tar -C /usr -chf - --hard-dereference include | tar -C " + shq(mnt_) + " -xf -"));
  EXPECT_TRUE(runs("diff -r /usr/include " + shq(P("include"))));
  ASSERT_TRUE(Remount());
  EXPECT_TRUE(runs("diff -r /usr/include " + shq(P("include"))));
}

TEST_F(Tools, RsyncCopiesATreeAndFindsNothingToDoTheSecondTime) {
  if (!have("rsync")) GTEST_SKIP() << "rsync is not installed";
  std::string src = scratch_ + "/src";
  ASSERT_GT(make_tree(src, 3, 2, 5, 70000, 11), 0u);
  // Times are not stored, so a second run compares by content.
  ASSERT_TRUE(runs("rsync -r --checksum " + shq(src + "/") + " " + shq(P("dst/"))));
  EXPECT_EQ("", tree_diff(src, P("dst"), true));
  std::string out;
  ASSERT_EQ(0, sh("rsync -r --checksum --itemize-changes " + shq(src + "/") + " " + shq(P("dst/")), &out));
  EXPECT_EQ("", out) << "the second run changed files";
  ASSERT_TRUE(Remount());
  EXPECT_EQ("", tree_diff(src, P("dst"), true));
}

TEST_F(Tools, SqliteDatabaseWrittenInTransactionsPassesItsIntegrityCheck) {
  if (!have("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  std::string db = shq(P("t.db"));
  ASSERT_TRUE(runs("sqlite3 " + db + " 'CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)'"));
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(runs("sqlite3 " + db + " 'BEGIN; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n " +
                     "WHERE x < 200) INSERT INTO t(v) SELECT randomblob(300) FROM n; " +
                     "DELETE FROM t WHERE k % 7 = 0; COMMIT;'"));
  std::string out;
  ASSERT_EQ(0, sh("sqlite3 " + db + " 'PRAGMA integrity_check; SELECT count(*) FROM t'", &out));
  EXPECT_EQ("ok\n", out.substr(0, 3));
  std::string count = out.substr(3);
  ASSERT_TRUE(Remount());
  out.clear();
  ASSERT_EQ(0, sh("sqlite3 " + db + " 'PRAGMA integrity_check; SELECT count(*) FROM t'", &out));
  EXPECT_EQ("ok\n" + count, out);
}
